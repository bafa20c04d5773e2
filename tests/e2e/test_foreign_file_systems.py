"""End-to-end suite ForeignFileSystems: FAT, exFAT and NTFS through their
FUSE drivers, and a FUSE stand-in for what none of them shows here (a
rename that refuses an existing target, reads in short pieces).

One CTest test, e2e.ForeignFileSystems; the harness is harness.py."""

import os
import shutil

from harness import (
    E2ETestCase, expected_target, main, needs_linux, needs_root, source_image,
    stand_in_mounted)


@needs_linux("FUSE file systems and private mount namespaces")
@needs_root("mounts")
class ForeignFileSystemsTest(E2ETestCase):
    """FAT, exFAT and NTFS, as a user's stick or card is, through their
    FUSE drivers: they store no Unix owners or modes, and say so (ENOSYS,
    EPERM). A new output, a replaced one, one converted in place and the
    default name all work there, and on a file system whose rename cannot
    replace a file. A source that comes in short pieces is read whole."""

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
        # A rename that refuses an existing target (EEXIST), as Debian 13's
        # fusefat does (Debian 12's renames over files): the old output is
        # moved aside for the moment of the replace.
        "no rename over": ({}, "", stand_in_mounted("--no-rename-over")),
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
                work = system.replace(" ", "-")
                os.mkdir(self.path(work))
                result = self.in_namespace(f"""
                    W="$D/{work}"; IMG="$W/image"; M="$W/mnt"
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
                self.assertEqual(self.read(f"{work}/stdout"), b"")
                self.assertEqual(self.read(f"{work}/status"), b"0\n" * 5)
                self.assertEqual(self.read(f"{work}/listing").split(),
                                 [b"dump.bin", b"dump_raw.bin", b"img",
                                  b"new.bin"])
                for name in ("new.bin", "img", "dump_raw.bin"):
                    self.assertFile(f"{work}/out-{name}", image)

    def test_source_served_in_short_pieces(self):
        # Some network and FUSE file systems answer a read with part of
        # what was asked (here 1000 bytes at most, read without the page
        # cache): the source is read on until it is whole.
        if not os.path.exists("/dev/fuse"):
            self.skipTest("no /dev/fuse here")
        source = source_image(19)
        self.write("in.bin", source)
        result = self.in_namespace(f"""
            M="$D/mnt"; mkdir "$M"
            trap 'umount "$M"' EXIT
            {stand_in_mounted("--pieces 1000")}
            cp "$D/in.bin" "$M/in.bin"
            status=0
            $EXE "$M/in.bin" "$D/out.bin" > "$D/stdout" || status=$?
            echo $status > "$D/status"
        """)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual((self.read("status"), self.read("stdout")),
                         (b"0\n", b""))
        self.assertFile("out.bin", expected_target(source))


if __name__ == "__main__":
    main()
