"""End-to-end suite ForeignFileSystems: FAT, exFAT and NTFS through their
FUSE drivers.

One CTest test, e2e.ForeignFileSystems; the harness is harness.py."""

import os
import shutil

from harness import (
    E2ETestCase, expected_target, main, needs_linux, needs_root, source_image)


@needs_linux("FUSE file systems and private mount namespaces")
@needs_root("mounts")
class ForeignFileSystemsTest(E2ETestCase):
    """FAT, exFAT and NTFS, as a user's stick or card is, through their
    FUSE drivers: they store no Unix owners or modes, and say so (ENOSYS,
    EPERM). A new output, a replaced one, one converted in place and the
    default name all work there."""

    SYSTEMS = {
        # name: (tools and their packages, making it, mounting it)
        "fat": ({"mkfs.fat": "dosfstools", "fusefat": "fusefat"},
                'mkfs.fat "$IMG" >/dev/null',
                'fusefat -o rw+ "$IMG" "$M" >/dev/null'),
        "exfat": ({"mkfs.exfat": "exfatprogs",
                   "mount.exfat-fuse": "exfat-fuse",
                   "losetup": "util-linux"},
                  'mkfs.exfat "$IMG" >/dev/null',
                  'L=$(losetup --find --show "$IMG") || exit 99; '
                  'trap \'umount "$M"; losetup --detach "$L"\' EXIT; '
                  'mount.exfat-fuse "$L" "$M" >/dev/null 2>&1'),
        "ntfs": ({"mkntfs": "ntfs-3g", "ntfs-3g": "ntfs-3g"},
                 'mkntfs -q -F -f "$IMG" >/dev/null 2>&1',
                 'ntfs-3g "$IMG" "$M"'),
    }

    def test_conversions(self):
        source = source_image(17)
        image = expected_target(source)
        self.write("in.bin", source)
        for system, (tools, make, mount) in self.SYSTEMS.items():
            with self.subTest(system):
                missing = [f"{tool} (Debian package {package})"
                           for tool, package in tools.items()
                           if shutil.which(tool) is None]
                if missing:
                    self.skipTest("not installed: " + ", ".join(missing))
                if not os.path.exists("/dev/fuse"):
                    self.skipTest("no /dev/fuse here")
                # Each file system in a directory of its own, so that one
                # that fails leaves nothing to the next.
                os.mkdir(self.path(system))
                result = self.in_namespace(f"""
                    W="$D/{system}"; IMG="$W/image"; M="$W/mnt"
                    truncate -s 16M "$IMG"; mkdir -p "$M"
                    {make}
                    trap 'umount "$M"' EXIT
                    {mount} || exit 99
                    run() {{
                        status=0
                        $EXE "$@" >> "$W/stdout" || status=$?
                        echo $status >> "$W/status"
                    }}
                    run "$D/in.bin" "$M/new.bin"       # a new output
                    run "$D/in.bin" "$M/new.bin"       # replacing it
                    cp "$D/in.bin" "$M/img"
                    run "$M/img" "$M/img"              # in place
                    cp "$D/in.bin" "$M/dump.bin"
                    run "$M/dump.bin"                  # the default name
                    run "$M/dump.bin"                  # ... again
                    ls -A "$M" > "$W/listing"
                    for f in new.bin img dump_raw.bin; do
                        cp "$M/$f" "$W/out-$f"
                    done
                """)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(self.read(f"{system}/stdout"), b"")
                self.assertEqual(self.read(f"{system}/status"), b"0\n" * 5)
                self.assertEqual(self.read(f"{system}/listing").split(),
                                 [b"dump.bin", b"dump_raw.bin", b"img",
                                  b"new.bin"])
                for name in ("new.bin", "img", "dump_raw.bin"):
                    self.assertFile(f"{system}/out-{name}", image)


if __name__ == "__main__":
    main()
