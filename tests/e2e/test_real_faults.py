"""End-to-end suite RealFaults: a full disk, a file size limit, immutable
files and directories, a read-only file system (root).

One CTest test, e2e.RealFaults; the harness is harness.py."""

import os

from harness import (
    E2ETestCase, failure, main, needs_linux, needs_root, source_image)


@needs_linux("the mechanisms are Linux ones")
@needs_root("mount, chattr and mknod")
class RealFaultsTest(E2ETestCase):
    OLD_OUTPUT = b"the only copy of yesterday's output"

    def setUp(self):
        super().setUp()
        self.source = source_image(10)
        self.write("in.bin", self.source)

    def test_full_disk_in_place_keeps_the_source(self):
        # 1200 KiB: the 768 KiB source fits, the 832 KiB image beside it
        # does not, and the disk fills part-way through the write.
        result = self.in_namespace("""
            mkdir "$D/mnt"
            mount -t tmpfs -o size=1200k tmpfs "$D/mnt" || exit 99
            trap 'umount "$D/mnt"' EXIT
            cp "$D/in.bin" "$D/mnt/img"
            set +e
            $EXE "$D/mnt/img" "$D/mnt/img" > "$D/stdout"
            status=$?
            set -e
            ls -A "$D/mnt" > "$D/listing"
            cp "$D/mnt/img" "$D/after"
            exit $status
        """)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(self.read("stdout"), failure(
            "Cannot write output file (No space left on device)."))
        self.assertEqual(self.read("listing"), b"img\n")
        self.assertFile("after", self.source)

    def test_file_size_limit_is_reported(self):
        # SIGXFSZ, which would kill the process at the limit, is ignored:
        # the write fails with EFBIG instead, and the run says so.
        self.write("out.bin", self.OLD_OUTPUT)
        for prefix in ([self.prlimit(), "--fsize=200000"],
                       ["bash", "-c", "trap '' XFSZ; exec prlimit "
                        "--fsize=200000 \"$@\"", "bash"]):
            with self.subTest(prefix=prefix[0]):
                result = self.run_program("in.bin", "out.bin", prefix=prefix)
                self.assertRun(result, 1, failure("Cannot write output file "
                                                  "(File too large)."))
                self.assertFile("out.bin", self.OLD_OUTPUT)
                self.assertEqual(self.listing(), ["in.bin", "out.bin"])

    def test_immutable_output_is_left_as_it_was(self):
        self.write("out.bin", self.OLD_OUTPUT)
        self.chattr("+i", self.path("out.bin"))
        self.assertRun(self.run_program("in.bin", "out.bin"), 1,
                       failure("Cannot replace output file "
                               "(Operation not permitted)."))
        self.assertFile("out.bin", self.OLD_OUTPUT)
        self.assertEqual(self.listing(), ["in.bin", "out.bin"])

    def test_immutable_directory(self):
        os.mkdir(self.path("locked"))
        self.write("locked/out.bin", self.OLD_OUTPUT)
        self.chattr("+i", self.path("locked"))
        self.assertRun(self.run_program("in.bin", "locked/out.bin"), 1,
                       failure("Cannot create output file "
                               "(Operation not permitted)."))
        self.assertEqual(self.listing(self.path("locked")), ["out.bin"])
        self.assertFile("locked/out.bin", self.OLD_OUTPUT)

    def test_read_only_file_system(self):
        os.mkdir(self.path("rw"))
        os.mkdir(self.path("ro"))
        self.write("rw/out.bin", self.OLD_OUTPUT)
        result = self.in_namespace("""
            mount --bind -o ro "$D/rw" "$D/ro" || exit 99
            trap 'umount "$D/ro"' EXIT
            $EXE "$D/in.bin" "$D/ro/out.bin"
        """)
        self.assertRun(result, 1, failure("Cannot create output file "
                                          "(Read-only file system)."))
        self.assertEqual(self.listing(self.path("rw")), ["out.bin"])
        self.assertFile("rw/out.bin", self.OLD_OUTPUT)


if __name__ == "__main__":
    main()
