"""End-to-end suite HostileDirectories: root converting a dump in a
directory that another user controls.

One CTest test, e2e.HostileDirectories; the harness is harness.py."""

import os
import re
import shutil
import stat
import struct
import subprocess
import time

from harness import (
    BAD_SIZE, BLOCK, EXE, NOBODY, TARGET_SIZE, E2ETestCase, expected_target,
    failure, main, needs_linux, needs_root, run_command, source_image)


@needs_linux("the attacks use /proc, loop devices and setpriv")
@needs_root("the program runs as root on the files of another user")
class HostileDirectoriesTest(E2ETestCase):
    """Root converts a dump in a directory that another local user
    (nobody) controls, usually with the default output name, which the
    program chooses itself. Whatever that user planted, the run does the
    safe thing or refuses with a clear line, and no file outside the
    output's name changes: no disk written, no set-ID file handed out, no
    secret published, nothing written into another process."""

    def setUp(self):
        super().setUp()
        self.source = source_image(15)
        self.home = self.path("home")  # the other user's directory
        os.mkdir(self.home)
        os.chown(self.home, NOBODY, NOBODY)
        self.write("home/dump.bin", self.source)
        os.chown(self.path("home/dump.bin"), NOBODY, NOBODY)

    def plant_link(self, target, name="home/dump_raw.bin"):
        os.symlink(target, self.path(name))
        os.lchown(self.path(name), NOBODY, NOBODY)

    def assertNewOutput(self, name="home/dump_raw.bin", mode=0o644):
        """`name` is now a new regular file of root's, with the image."""
        status = os.lstat(self.path(name))
        self.assertTrue(stat.S_ISREG(status.st_mode), oct(status.st_mode))
        self.assertEqual((status.st_uid, status.st_nlink), (0, 1))
        self.assertEqual(stat.S_IMODE(status.st_mode), mode)
        self.assertFile(name, expected_target(self.source))

    def test_link_to_a_disk_is_replaced_not_written(self):
        if shutil.which("losetup") is None:
            self.skipTest("losetup is not installed (Debian package "
                          "util-linux)")
        self.write("disk.img", bytes(TARGET_SIZE + BLOCK))
        attached = run_command(
            ["losetup", "--find", "--show", self.path("disk.img")],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if attached.returncode != 0:
            self.skipTest(f"no loop device here: {attached.stderr.strip()}")
        loop = attached.stdout.strip()
        self.addCleanup(run_command, ["losetup", "--detach", loop],
                        check=True)
        # A node of our own for it: the test never names the machine's.
        os.mknod(self.path("disk"), 0o600 | stat.S_IFBLK,
                 os.stat(loop).st_rdev)
        self.plant_link(self.path("disk"))
        self.assertRun(self.run_program(self.path("home/dump.bin")), 0, b"")
        self.assertNewOutput()
        with open(loop, "rb") as disk:
            self.assertEqual(disk.read(), bytes(TARGET_SIZE + BLOCK))

    def test_no_set_id_file_is_handed_out(self):
        # A root-owned set-user-ID program, reached through a link, a hard
        # link (where protected_hardlinks is 0) or a link in a sticky
        # world-writable directory, at the output's name.
        os.mkdir(self.path("tmp"))
        os.chmod(self.path("tmp"), 0o1777)
        self.write("tool", b"root's tool")
        os.chmod(self.path("tool"), 0o4755)
        cases = (("link", "home/dump_raw.bin", "home/dump.bin"),
                 ("hard link", "home/dump_raw.bin", "home/dump.bin"),
                 ("link in a sticky directory", "tmp/out.bin", None))
        for what, planted, argument in cases:
            with self.subTest(what):
                if what == "hard link":
                    os.link(self.path("tool"), self.path(planted))
                else:
                    self.plant_link(self.path("tool"), planted)
                args = ([self.path(argument)] if argument else
                        [self.path("home/dump.bin"), self.path(planted)])
                self.assertRun(self.run_program(*args), 0, b"")
                self.assertNewOutput(planted)
                self.assertFile("tool", b"root's tool")
                status = os.stat(self.path("tool"))
                self.assertEqual((stat.S_IMODE(status.st_mode),
                                  status.st_nlink), (0o4755, 1))
                os.remove(self.path(planted))

    def test_no_secret_is_published(self):
        # The user's dump.bin is a link to a root-only image of the right
        # size: root may read it, but the output must stay root's, and as
        # private as that image, even over a file the user made first. The
        # image's own bits say 0644: the private directory it is in is what
        # keeps it from the user, and the user's link is what gives it away.
        os.mkdir(self.path("root-only"), 0o700)
        self.write("root-only/secret.bin", self.source)
        os.chmod(self.path("root-only/secret.bin"), 0o644)
        os.remove(self.path("home/dump.bin"))
        self.plant_link(self.path("root-only/secret.bin"), "home/dump.bin")
        for made_first in (False, True):
            with self.subTest(made_first=made_first):
                if made_first:
                    self.write("home/dump_raw.bin", b"mine")
                    os.chown(self.path("home/dump_raw.bin"), NOBODY, NOBODY)
                    os.chmod(self.path("home/dump_raw.bin"), 0o666)
                self.assertRun(self.run_program(self.path("home/dump.bin")),
                               0, b"")
                self.assertNewOutput(mode=0o600)
                self.assertEqual(self.as_nobody(["cat", self.path(
                    "home/dump_raw.bin")]).returncode, 1)

    def test_sticky_directory_with_planted_nodes(self):
        # Root converts its own private image into a shared directory where
        # the user has planted a file or a FIFO at the output's name.
        os.mkdir(self.path("tmp"))
        os.chmod(self.path("tmp"), 0o1777)
        self.write("mine.bin", self.source)
        os.chmod(self.path("mine.bin"), 0o600)
        self.write("tmp/out.bin", b"the user's file")
        os.chown(self.path("tmp/out.bin"), NOBODY, NOBODY)
        self.assertRun(self.run_program("mine.bin", "tmp/out.bin"), 0, b"")
        self.assertNewOutput("tmp/out.bin", mode=0o600)

        os.mkfifo(self.path("tmp/fifo"))
        os.chown(self.path("tmp/fifo"), NOBODY, NOBODY)
        result = self.run_program("mine.bin", "tmp/fifo")
        self.assertRun(result, 1, failure(
            "Cannot access output file (fifo is a FIFO under another user's "
            "control)."))
        self.assertEqual(self.listing(self.path("tmp")), ["fifo", "out.bin"])

    def test_link_into_another_directory(self):
        # The user's ~/sub is a link to a directory standing in for /etc.
        os.mkdir(self.path("etc"))
        self.plant_link(self.path("etc"), "home/sub")
        result = self.run_program(self.path("home/dump.bin"),
                                  self.path("home/sub/out.bin"))
        self.assertRun(result, 1, failure(
            f"Cannot access output file ({self.path('home/sub')} is a symbolic "
            "link under another user's control)."))
        self.assertEqual(self.listing(self.path("etc")), [])
        # Also as the source's directory, for the default output.
        self.write("etc/dump.bin", self.source)
        result = self.run_program(self.path("home/sub/dump.bin"))
        self.assertRun(result, 1, failure(
            f"Cannot access output file ({self.path('home/sub')} is a symbolic "
            "link under another user's control)."))
        self.assertEqual(self.listing(self.path("etc")), ["dump.bin"])

    def test_no_image_written_into_another_process(self):
        # A link to another process's pipe (root's `cat`, which could as
        # well be a shell), and a FIFO that would keep root waiting. The
        # link leads into /proc: run with a /dev of its own, as every such
        # case.
        captured = self.path("captured")
        with open(captured, "wb") as sink:
            reader = self.start(["cat"], stdin=subprocess.PIPE, stdout=sink)
        self.plant_link(f"/proc/{reader.pid}/fd/0")
        try:
            self.assertRun(self.in_namespace('exec $EXE "$D/home/dump.bin"',
                                             own_dev=True), 0, b"")
        finally:
            reader.stdin.close()
            reader.wait(timeout=60)
        self.assertFile("captured", b"")
        self.assertNewOutput()

        os.remove(self.path("home/dump_raw.bin"))
        os.mkfifo(self.path("home/dump_raw.bin"))
        os.chown(self.path("home/dump_raw.bin"), NOBODY, NOBODY)
        self.assertRun(self.run_program(self.path("home/dump.bin")), 1,
                       failure("Cannot access output file (dump_raw.bin is "
                               "a FIFO under another user's control)."))

    def test_source_that_is_no_file_is_never_opened(self):
        # Opening a device can have effects (a watchdog, a tape). A FIFO
        # shows them: a writer waiting for its reader gets one as soon as
        # anything opens the FIFO for reading. The user's dump.bin leads to
        # such a FIFO; the run must refuse it without opening it.
        os.mkfifo(self.path("fifo"))
        os.remove(self.path("home/dump.bin"))
        self.plant_link(self.path("fifo"), "home/dump.bin")
        writer = self.start(
            ["sh", "-c", 'exec 3>"$0"; echo opened > "$1"',
             self.path("fifo"), self.path("flag")])
        try:
            time.sleep(0.2)  # the writer waits in its open
            self.assertRun(self.run_program(self.path("home/dump.bin")), 1,
                           BAD_SIZE)
            time.sleep(0.2)
            self.assertFalse(os.path.exists(self.path("flag")))
        finally:
            # Let the writer go.
            os.close(os.open(self.path("fifo"), os.O_RDONLY | os.O_NONBLOCK))
            writer.wait(timeout=60)
        self.assertEqual(self.listing(self.path("home")), ["dump.bin"])

    def as_nobody(self, command):
        """Runs `command` as the other user; its result."""
        if shutil.which("setpriv") is None:
            self.skipTest("setpriv is not installed (Debian package "
                          "util-linux)")
        os.chmod(self.dir, 0o711)
        return run_command(
            ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}",
             "--clear-groups", *command], stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def test_no_group_or_access_list_reads_a_secret(self):
        # A set-group-ID directory gives new files its group, and a default
        # access list names whoever its owner likes: neither may open the
        # image of a source that only root's group could read.
        self.write("home/dump.bin", self.source)
        os.chown(self.path("home/dump.bin"), 0, 0)
        os.chmod(self.path("home/dump.bin"), 0o640)
        os.chmod(self.home, 0o2755)
        self.assertRun(self.run_program(self.path("home/dump.bin")), 0, b"")
        self.assertNewOutput(mode=0o600)
        self.assertEqual(os.stat(self.path("home/dump_raw.bin")).st_gid,
                         NOBODY)
        os.remove(self.path("home/dump_raw.bin"))

        # user_obj rw-, user nobody rw-, group_obj r--, mask rwx, other ---
        entries = [(0x01, 6, 0xFFFFFFFF), (0x02, 6, NOBODY),
                   (0x04, 4, 0xFFFFFFFF), (0x10, 7, 0xFFFFFFFF),
                   (0x20, 0, 0xFFFFFFFF)]
        acl = struct.pack("<I", 2) + b"".join(
            struct.pack("<HHI", *entry) for entry in entries)
        os.chmod(self.home, 0o755)
        try:
            os.setxattr(self.home, "system.posix_acl_default", acl)
        except OSError as error:
            self.skipTest(f"no access lists here: {error}")
        os.chown(self.path("home/dump.bin"), 0, NOBODY)
        self.assertRun(self.run_program(self.path("home/dump.bin")), 0, b"")
        self.assertEqual(self.as_nobody(["cat", self.path(
            "home/dump_raw.bin")]).returncode, 1)
        with self.assertRaises(OSError):
            os.getxattr(self.path("home/dump_raw.bin"),
                        "system.posix_acl_access")

    def test_roots_own_nodes_in_the_users_directory(self):
        # A link of root's (say, unpacked there by root) that the user has
        # renamed to the output's name, and a hard link to a FIFO of root's:
        # the place is the user's, so neither is followed or written into.
        os.mkdir(self.path("etc"))
        os.symlink(self.path("etc/passwd"), self.path("home/dump_raw.bin"))
        self.write("etc/passwd", b"root:x:0:0")
        self.assertRun(self.run_program(self.path("home/dump.bin")), 0, b"")
        self.assertNewOutput()
        self.assertFile("etc/passwd", b"root:x:0:0")

        os.remove(self.path("home/dump_raw.bin"))
        os.mkfifo(self.path("fifo"), 0o666)
        os.link(self.path("fifo"), self.path("home/dump_raw.bin"))
        self.assertRun(self.run_program(self.path("home/dump.bin")), 1,
                       failure("Cannot access output file (dump_raw.bin is "
                               "a FIFO under another user's control)."))

    def test_write_only_directory_as_an_ordinary_user(self):
        # A user may create files in a directory they cannot list (0333);
        # the run works there as it would anywhere, and still makes the
        # rename durable (the directory cannot be opened to sync it, so its
        # file system is).
        if shutil.which("setpriv") is None:
            self.skipTest("setpriv is not installed (Debian package "
                          "util-linux)")
        os.chmod(self.dir, 0o711)
        # A copy that nobody may run, wherever the build is (/root is
        # private).
        exe = shutil.copy(EXE, self.path("Velmorix"))
        os.chmod(exe, 0o755)
        self.write("in.bin", self.source)
        os.chmod(self.path("in.bin"), 0o644)
        os.chmod(self.home, 0o333)
        as_nobody = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}",
                     "--clear-groups"]
        traced = shutil.which("strace") is not None
        for existing in (False, True):
            with self.subTest(existing=existing):
                if existing:
                    # Its rights (none) pass to the new file, which then
                    # cannot be opened to sync its file system.
                    os.chmod(self.path("home/out.bin"), 0)
                # The trace goes to standard error: nobody may write here.
                prefix = as_nobody + (
                    ["strace", "-f", "-qq",
                     "-e", "trace=renameat,renameat2,fsync,syncfs"]
                    if traced else [])
                result = self.run_program(self.path("in.bin"),
                                          self.path("home/out.bin"),
                                          prefix=prefix, exe=exe)
                self.assertRun(result, 0, b"")
                self.assertFile("home/out.bin", expected_target(self.source))
                self.assertEqual(self.listing(self.home),
                                 ["dump.bin", "out.bin"])
                if traced:
                    calls = result.stderr.decode().splitlines()
                    renamed = next(i for i, c in enumerate(calls)
                                   if re.search(r"\brenameat2?\(", c))
                    self.assertTrue(any(re.search(r"\bsyncfs\(.*= 0$", c)
                                        for c in calls[renamed:]), calls)


if __name__ == "__main__":
    main()
