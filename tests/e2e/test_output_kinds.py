"""End-to-end suite OutputKinds: what the output's name holds: directories,
links of every kind, devices, FIFOs, hard links; the rights a new or
replaced output gets.

One CTest test, e2e.OutputKinds; the harness is harness.py."""

import os
import stat
import threading
import unittest

from harness import (
    NO_SUCH_DIRECTORY, WINDOWS, E2ETestCase, expected_target, failure, main,
    needs_linux, needs_posix, needs_root, source_image)


class OutputKindsTest(E2ETestCase):
    def setUp(self):
        super().setUp()
        self.source = source_image(8)
        self.write("in.bin", self.source)

    def test_directory_as_output(self):
        os.mkdir(self.path("out"))
        self.assertRun(self.run_program("in.bin", "out"), 1,
                       failure("Output file is a directory."))
        self.assertEqual(self.listing(), ["in.bin", "out"])
        self.assertEqual(self.listing(self.path("out")), [])

    def test_output_directory_missing(self):
        self.assertRun(
            self.run_program("in.bin", "no/such/dir/out.bin"), 1,
            failure(f"Cannot create output file ({NO_SUCH_DIRECTORY})."))
        self.assertEqual(self.listing(), ["in.bin"])

    @needs_posix("symbolic links need privileges there")
    def test_link_to_a_file_is_replaced_and_lends_its_mode(self):
        self.write("target.bin", b"link target")
        os.chmod(self.path("target.bin"), 0o640)
        os.symlink("target.bin", self.path("out.bin"))
        self.assertRun(self.run_program("in.bin", "out.bin"), 0, b"")
        self.assertFalse(os.path.islink(self.path("out.bin")))
        self.assertFile("out.bin", expected_target(self.source))
        self.assertEqual(stat.S_IMODE(os.stat(self.path("out.bin")).st_mode),
                         0o640)
        self.assertFile("target.bin", b"link target")
        self.assertEqual(self.listing(), ["in.bin", "out.bin", "target.bin"])

    @needs_posix("symbolic links need privileges there")
    def test_dangling_link_is_replaced(self):
        os.symlink("nowhere/target.bin", self.path("out.bin"))
        self.assertRun(self.run_program("in.bin", "out.bin"), 0, b"")
        self.assertFalse(os.path.islink(self.path("out.bin")))
        self.assertFile("out.bin", expected_target(self.source))
        self.assertEqual(self.listing(), ["in.bin", "out.bin"])

    @needs_posix("symbolic links need privileges there")
    def test_link_to_a_directory_is_refused(self):
        os.mkdir(self.path("dir"))
        os.symlink("dir", self.path("out"))
        self.assertRun(self.run_program("in.bin", "out"), 1,
                       failure("Output file is a directory."))
        self.assertTrue(os.path.islink(self.path("out")))
        self.assertEqual(self.listing(), ["dir", "in.bin", "out"])
        self.assertEqual(self.listing(self.path("dir")), [])

    @needs_linux("mknod makes the device")
    @needs_root("mknod")
    def test_link_to_a_device_is_written_through(self):
        # Links to private nodes: were a link replaced, only these would
        # suffer, never the machine's own /dev/stdout or /dev/null.
        os.mknod(self.path("null"), 0o666 | stat.S_IFCHR, os.makedev(1, 3))
        os.mknod(self.path("full"), 0o666 | stat.S_IFCHR, os.makedev(1, 7))
        os.symlink("null", self.path("to-null"))
        os.symlink(self.path("full"), self.path("to-full"))
        self.assertRun(self.run_program("in.bin", "to-null"), 0, b"")
        self.assertRun(self.run_program("in.bin", "to-full"), 1,
                       failure("Cannot write output file "
                               "(No space left on device)."))
        for link in ("to-null", "to-full"):
            self.assertTrue(os.path.islink(self.path(link)))
            self.assertTrue(stat.S_ISCHR(os.stat(self.path(link)).st_mode))
        self.assertEqual(self.listing(),
                         ["full", "in.bin", "null", "to-full", "to-null"])

    @needs_posix("no FIFOs")
    def test_link_to_a_fifo_is_written_through(self):
        os.mkfifo(self.path("pipe"))
        os.symlink("pipe", self.path("out.bin"))
        received = self.drain_fifo_while(
            lambda: self.assertRun(self.run_program("in.bin", "out.bin"), 0,
                                   b""))
        self.assertImage(received, expected_target(self.source), "received")
        self.assertTrue(os.path.islink(self.path("out.bin")))
        self.assertTrue(stat.S_ISFIFO(os.lstat(self.path("pipe")).st_mode))
        self.assertEqual(self.listing(), ["in.bin", "out.bin", "pipe"])

    @needs_linux("/proc/self/fd and private mount namespaces")
    def test_link_to_standard_output_writes_the_image_there(self):
        # The same kind of link as /dev/stdout, made here so that a fault
        # could replace only this one; and, as every case that leads the
        # program into /proc or /dev, run with a /dev of its own.
        os.symlink("/proc/self/fd/1", self.path("stdout"))
        self.assertRun(self.in_namespace("exec $EXE in.bin stdout",
                                         own_dev=True),
                       0, expected_target(self.source))
        self.assertTrue(os.path.islink(self.path("stdout")))
        self.assertEqual(self.listing(), ["in.bin", "stdout"])

    def drain_fifo_while(self, action):
        """Reads the FIFO "pipe" to its end while `action` runs."""
        received = []

        def drain():
            with open(self.path("pipe"), "rb") as pipe:
                received.append(pipe.read())

        reader = threading.Thread(target=drain)
        reader.start()
        action()
        reader.join(timeout=60)
        self.assertEqual(len(received), 1)
        return received[0]

    def test_hard_link_is_replaced_and_the_other_name_keeps_the_old(self):
        self.write("out.bin", b"old")
        os.link(self.path("out.bin"), self.path("other.bin"))
        self.assertRun(self.run_program("in.bin", "out.bin"), 0, b"")
        self.assertFile("out.bin", expected_target(self.source))
        self.assertFile("other.bin", b"old")
        self.assertEqual(self.listing(), ["in.bin", "other.bin", "out.bin"])

    @needs_posix("permission bits and umask")
    def test_new_output_gets_the_umask_permissions(self):
        # As any new file: 0666 less the umask; but never more than the
        # source has (a private source stays private), and never execute
        # or set-ID bits.
        cases = ((0o666, 0o022, 0o644), (0o666, 0o077, 0o600),
                 (0o666, 0o002, 0o664), (0o600, 0o002, 0o600),
                 (0o6777, 0o000, 0o666))
        for source_mode, mask, mode in cases:
            with self.subTest(source=oct(source_mode), umask=oct(mask)):
                os.chmod(self.path("in.bin"), source_mode)
                self.assertRun(
                    self.run_program("in.bin", "out.bin",
                                     preexec_fn=lambda m=mask: os.umask(m)),
                    0, b"")
                self.assertEqual(
                    stat.S_IMODE(os.stat(self.path("out.bin")).st_mode), mode)
                self.assertEqual(self.listing(), ["in.bin", "out.bin"])
                os.remove(self.path("out.bin"))

    @needs_posix("permission bits and umask")
    def test_replaced_output_keeps_its_permissions_but_never_wider(self):
        # The new file takes the old one's bits, the umask aside, but never
        # more than the source has: a private source stays private.
        cases = (  # name, old mode, source mode, umask, new mode
            ("out.bin", 0o600, 0o644, 0o022, 0o600),
            ("out.bin", 0o640, 0o644, 0o077, 0o640),
            ("out.bin", 0o755, 0o644, 0o000, 0o644),
            ("out.bin", 0o666, 0o600, 0o000, 0o600),
            ("out.bin", 0o4755, 0o755, 0o022, 0o755),
            ("out.bin", 0o6755, 0o4755, 0o022, 0o755),
            ("in.bin", 0o600, 0o600, 0o022, 0o600))
        for name, mode, source_mode, mask, expected in cases:
            with self.subTest(name=name, mode=oct(mode),
                              source=oct(source_mode), umask=oct(mask)):
                self.write("in.bin", self.source)
                self.write("out.bin", b"old")
                os.chmod(self.path(name), mode)
                os.chmod(self.path("in.bin"), source_mode)
                self.assertRun(
                    self.run_program("in.bin", name,
                                     preexec_fn=lambda m=mask: os.umask(m)),
                    0, b"")
                self.assertFile(name, expected_target(self.source))
                self.assertEqual(
                    stat.S_IMODE(os.stat(self.path(name)).st_mode), expected)
                self.assertEqual(self.listing(), ["in.bin", "out.bin"])

    @needs_posix("owners and groups")
    @needs_root("chown to another user")
    def test_replaced_output_keeps_its_owner_and_group(self):
        # Root converts user 1234's own image in that user's own directory,
        # over that user's output: it stays theirs, with its bits.
        os.chmod(self.dir, 0o755)
        os.mkdir(self.path("home"))
        self.write("home/in.bin", self.source)
        self.write("home/out.bin", b"old")
        for name in ("home", "home/in.bin", "home/out.bin"):
            os.chown(self.path(name), 1234, 5678)
        os.chmod(self.path("home/out.bin"), 0o640)
        self.assertRun(self.run_program("home/in.bin", "home/out.bin"), 0,
                       b"")
        status = os.stat(self.path("home/out.bin"))
        self.assertEqual((status.st_uid, status.st_gid), (1234, 5678))
        self.assertEqual(stat.S_IMODE(status.st_mode), 0o640)
        self.assertFile("home/out.bin", expected_target(self.source))
        self.assertEqual(self.listing(self.path("home")),
                         ["in.bin", "out.bin"])
        # A file that user made in root's directory lends nothing: the new
        # output is root's, with the umask's bits.
        self.write("out.bin", b"old")
        os.chown(self.path("out.bin"), 1234, 5678)
        os.chmod(self.path("out.bin"), 0o666)
        self.assertRun(self.run_program("in.bin", "out.bin"), 0, b"")
        status = os.stat(self.path("out.bin"))
        self.assertEqual((status.st_uid, status.st_gid, stat.S_IMODE(
            status.st_mode)), (0, 0, 0o644))
        self.assertFile("out.bin", expected_target(self.source))
        self.assertEqual(self.listing(), ["home", "in.bin", "out.bin"])

    def test_empty_output_name_is_refused_before_writing(self):
        if WINDOWS:
            # There "" on a command line is a skipped pair of quotes, and a
            # lone quote cannot be passed from here; the unit tests cover it.
            self.skipTest("an empty argument cannot reach the program")
        self.assertRun(self.run_program("in.bin", ""), 1,
                       failure("Cannot create output file "
                               "(the name is empty)."))
        self.assertEqual(self.listing(), ["in.bin"])

    @needs_linux("mknod makes the device")
    @needs_root("mknod")
    def test_device_output_is_written_into_not_replaced(self):
        # Private nodes: never aim at the machine's own /dev/null or /dev/full.
        os.mknod(self.path("null"), 0o666 | stat.S_IFCHR, os.makedev(1, 3))
        os.mknod(self.path("full"), 0o666 | stat.S_IFCHR, os.makedev(1, 7))
        self.assertRun(self.run_program("in.bin", "null"), 0, b"")
        self.assertRun(self.run_program("in.bin", "full"), 1,
                       failure("Cannot write output file "
                               "(No space left on device)."))
        for node in ("null", "full"):
            self.assertTrue(stat.S_ISCHR(os.lstat(self.path(node)).st_mode))
        self.assertEqual(self.listing(), ["full", "in.bin", "null"])

    @unittest.skipUnless(WINDOWS, "a Windows device name")
    def test_nul_device_output_is_written_into(self):
        self.assertRun(self.run_program("in.bin", "NUL"), 0, b"")
        self.assertEqual(self.listing(), ["in.bin"])

    @needs_posix("no FIFOs")
    def test_fifo_output_is_written_into(self):
        os.mkfifo(self.path("pipe"))
        received = self.drain_fifo_while(
            lambda: self.assertRun(self.run_program("in.bin", "pipe"), 0,
                                   b""))
        self.assertImage(received, expected_target(self.source), "received")
        self.assertTrue(stat.S_ISFIFO(os.lstat(self.path("pipe")).st_mode))
        self.assertEqual(self.listing(), ["in.bin", "pipe"])


if __name__ == "__main__":
    main()
