"""End-to-end suite ForeignFileSystems: FAT, exFAT and NTFS through their
FUSE drivers, and a FUSE stand-in for what none of them shows here (a
rename that refuses an existing target, reads in short pieces).

One CTest test, e2e.ForeignFileSystems; the harness is harness.py."""

import os

from harness import (
    RECORDING_RUN, E2ETestCase, expected_target, main, needs_linux,
    needs_root, source_image, stand_in_mounted)
from volumes import FOREIGN


@needs_linux("FUSE file systems and private mount namespaces")
@needs_root("mounts")
class ForeignFileSystemsTest(E2ETestCase):
    """FAT, exFAT and NTFS, as a user's stick or card is, through their
    FUSE drivers: they store no Unix owners or modes, and say so (ENOSYS,
    EPERM). A new output, a replaced one, one converted in place and the
    default name all work there, and on a file system whose rename cannot
    replace a file. A source that comes in short pieces is read whole."""

    def test_conversions(self):
        source = source_image(17)
        image = expected_target(source)
        self.write("in.bin", source)
        for volume in FOREIGN:
            with self.subTest(volume.name):
                volume.skip_unless_usable(self)
                # Each file system in a directory of its own, so that one
                # that fails leaves nothing to the next.
                work = volume.name.replace(" ", "-")
                os.mkdir(self.path(work))
                result = self.in_namespace(f"""
                    W="$D/{work}"; IMG="$W/image"; M="$W/mnt"
                    mkdir -p "$M"
                    {volume.made("16M")}
                    {volume.mounted()} || exit 99
                    {RECORDING_RUN}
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
