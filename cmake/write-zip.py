"""Writes a zip of a directory tree that depends only on the files' names,
contents and executable bits: sorted members, every time the given one (in
UTC), no owners, fixed permissions.

    python3 write-zip.py OUTPUT.zip DIRECTORY SOURCE_DATE_EPOCH
"""

import os
import sys
import time
import zipfile


def main(output, directory, epoch):
    stamp = time.gmtime(max(int(epoch), 315532800))[:6]  # zip: 1980 on
    names = []
    for root, dirs, files in os.walk(directory):
        dirs.sort()
        for name in dirs:
            names.append(os.path.join(root, name) + "/")
        names.extend(os.path.join(root, name) for name in files)
    with zipfile.ZipFile(output, "w") as archive:
        for path in sorted(names):
            member = os.path.relpath(path, directory).replace(os.sep, "/")
            info = zipfile.ZipInfo(member, date_time=stamp)
            info.create_system = 3  # Unix, for the permissions below
            if path.endswith("/"):
                info.filename += "/"
                info.external_attr = (0o40755 << 16) | 0x10
                archive.writestr(info, b"")
                continue
            executable = os.access(path, os.X_OK)
            info.external_attr = (0o100755 if executable else 0o100644) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            with open(path, "rb") as source:
                archive.writestr(info, source.read(), compresslevel=9)


if __name__ == "__main__":
    main(*sys.argv[1:])
