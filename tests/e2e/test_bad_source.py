"""End-to-end suite BadSource: sources of the wrong size, missing, a
directory, a FIFO, a device, a locked source: refused, and the old output
left as it was.

One CTest test, e2e.BadSource; the harness is harness.py."""

import fcntl
import os
import stat

from harness import (
    BAD_SIZE, SOURCE_SIZE, TARGET_SIZE, E2ETestCase, main, needs_linux,
    needs_posix, needs_root, source_image)


class BadSourceTest(E2ETestCase):
    OLD_OUTPUT = b"old output, must survive"

    def assertRefused(self, source_name, timeout=None):
        self.write("in_raw.bin", self.OLD_OUTPUT)
        before = self.listing()
        self.assertRun(self.run_program(source_name), 1, BAD_SIZE)
        self.assertEqual(self.listing(), before)
        self.assertFile("in_raw.bin", self.OLD_OUTPUT)

    def test_wrong_sizes(self):
        for size in (0, 1, SOURCE_SIZE - 1, SOURCE_SIZE + 1, TARGET_SIZE):
            with self.subTest(size=size):
                self.write("in.bin", os.urandom(size))
                self.assertRefused("in.bin")

    def test_missing_source(self):
        self.assertRefused("in.bin")

    def test_directory_as_source(self):
        os.mkdir(self.path("in.bin"))
        self.assertRefused("in.bin")

    @needs_posix("no FIFOs")
    def test_fifo_as_source_never_blocks(self):
        os.mkfifo(self.path("in.bin"))
        self.assertRefused("in.bin")

    @needs_linux("mknod makes the device")
    @needs_root("mknod")
    def test_device_as_source(self):
        # A private zero device: reads never end, and seeking says 0.
        os.mknod(self.path("in.bin"), 0o666 | stat.S_IFCHR, os.makedev(1, 5))
        self.assertRefused("in.bin")

    @needs_posix("advisory locks are the POSIX rendering of sharing")
    def test_source_being_written_by_a_locking_writer(self):
        self.write("in.bin", source_image(7))
        with open(self.path("in.bin"), "r+b") as writer:
            fcntl.flock(writer, fcntl.LOCK_EX)
            self.assertRefused("in.bin")


if __name__ == "__main__":
    main()
