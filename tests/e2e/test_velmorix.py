"""End-to-end tests: the built executable, run as a user would run it.

Each test runs the program in a fresh temporary directory and checks its
exit status, the exact bytes of its standard output and the files it left.
Expected images are assembled here from slices of the source, never by the
program's own code.

VELMORIX_EXE names the executable; VELMORIX_LAUNCHER, if set, is the command
that runs it (e.g. "wine" for the Windows build). Cases that cannot exist on
the platform under test are skipped with the reason.

CI runs as root, and permission bits do not stop root: the fault cases use
mechanisms that do (a small tmpfs for a full disk, chattr +i, a read-only
bind mount, RLIMIT_FSIZE, private device nodes, and strace's fault
injection, which makes a chosen system call fail with a chosen errno).
"""

import fcntl
import functools
import os
import re
import shlex
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "support"))
# The sizes, the expected image (assembled from slices of the source) and
# the temporary's name, shared with the other tests.
from velmorix_images import (  # noqa: E402
    BLOCK, SOURCE_SIZE, TARGET_SIZE, TEMPORARY, expected_target,
    source_image)

EXE = os.environ["VELMORIX_EXE"]
LAUNCHER = shlex.split(os.environ.get("VELMORIX_LAUNCHER", ""))
WINDOWS = EXE.lower().endswith(".exe")
LINUX_HOST = sys.platform.startswith("linux")
LINUX = LINUX_HOST and not WINDOWS
IS_ROOT = os.geteuid() == 0


USAGE = (b"Velmorix converts a raw image of 786,432 bytes into the "
         b"851,968-byte layout.\r\n"
         b"\r\n"
         b"Usage: Velmorix.exe inFile [outFile]\r\n")
BAD_SIZE = b"Exception: ERROR: Bad source file size.\r\n"
VERSION = (b"Velmorix " + os.environ["VELMORIX_VERSION"].encode()
           + b"\r\n")

# The system's words for the reasons the tests provoke.
if WINDOWS:
    # Wine's wording; Windows itself says "The system cannot find the path
    # specified".
    NO_SUCH_DIRECTORY = "Path not found"
else:
    NO_SUCH_DIRECTORY = "No such file or directory"


def failure(text):
    return b"Exception: ERROR: " + text.encode() + b"\r\n"


@functools.lru_cache(maxsize=None)
def mount_namespace_problem():
    """Why no private mount namespace can be made here, or None. unshare
    fails without CAP_SYS_ADMIN (some containers), and its propagation
    change fails where the root is not a mount point (a plain chroot)."""
    if shutil.which("unshare") is None:
        return "unshare is not installed (Debian package util-linux)"
    probe = subprocess.run(
        ["unshare", "-m", "--propagation", "private", "true"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE, timeout=60)
    if probe.returncode != 0:
        return ("no private mount namespace here: "
                + probe.stderr.decode(errors="replace").strip())
    return None


def needs_posix(reason):
    return unittest.skipIf(WINDOWS, f"not on Windows: {reason}")


def needs_linux(reason):
    """Linux's own mechanisms and numbers (device numbers, /proc, mount
    namespaces, chattr, prlimit, strace, a PATH_MAX of 4096)."""
    return unittest.skipUnless(LINUX, f"Linux only: {reason}")


def needs_root(reason):
    return unittest.skipUnless(IS_ROOT, f"needs root: {reason}")


class E2ETestCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="velmorix-e2e-")
        self.addCleanup(self._remove_dir)

    def _remove_dir(self):
        shutil.rmtree(self.dir)

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as out:
            out.write(data)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def listing(self, directory=None):
        return sorted(os.listdir(directory or self.dir))

    def command(self, *args, exe=EXE):
        return [*LAUNCHER, exe, *args]

    def run_program(self, *args, prefix=(), exe=EXE, **options):
        if "strace" in prefix:
            options.setdefault("env", untraced_environment())
        options.setdefault("stdout", subprocess.PIPE)
        result = subprocess.run([*prefix, *self.command(*args, exe=exe)],
                                cwd=self.dir,
                                stdin=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, timeout=120,
                                **options)
        return result

    def assertRun(self, result, status, stdout):
        self.assertEqual(
            (result.returncode, result.stdout), (status, stdout),
            f"stderr: {result.stderr.decode(errors='replace')}")

    def assertNoTemporary(self, directory=None):
        for name in self.listing(directory):
            self.assertIsNone(TEMPORARY.match(name), name)

    def in_namespace(self, script, *args):
        """Runs a shell script in a private mount namespace; $EXE is the
        program's command, $D the test's directory."""
        problem = mount_namespace_problem()
        if problem:
            self.skipTest(problem)
        env = dict(os.environ, D=self.dir, EXE=shlex.join(self.command()))
        result = subprocess.run(
            ["unshare", "-m", "--propagation", "private", "sh", "-ec", script,
             "sh", *args], env=env, cwd=self.dir, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
        if result.returncode == 99:
            self.skipTest(result.stderr.decode(errors="replace"))
        return result

    def chattr(self, flag, path):
        """Sets an attribute, and takes it off again before the directory
        is removed."""
        if shutil.which("chattr") is None:
            self.skipTest("chattr is not installed (Debian package "
                          "e2fsprogs)")
        result = subprocess.run(["chattr", flag, path],
                                stderr=subprocess.PIPE)
        if result.returncode != 0:
            self.skipTest("chattr does not work here: "
                          + result.stderr.decode(errors="replace"))
        undo = "-" + flag[1:]
        self.addCleanup(subprocess.run, ["chattr", undo, path], check=True)

    def prlimit(self):
        if shutil.which("prlimit") is None:
            self.skipTest("prlimit is not installed (Debian package "
                          "util-linux)")
        return "prlimit"


class UsageTest(E2ETestCase):
    def test_no_argument_prints_usage_and_touches_nothing(self):
        self.write("in.bin", source_image(1))
        self.assertRun(self.run_program(), 0, USAGE)
        self.assertEqual(self.listing(), ["in.bin"])

    def test_help_and_version(self):
        self.write("in.bin", source_image(1))
        cases = [(["--help"], USAGE), (["--help", "in.bin"], USAGE),
                 (["--version"], VERSION)]
        if WINDOWS:
            cases.append((["/?"], USAGE))
        for args, stdout in cases:
            with self.subTest(args=args):
                self.assertRun(self.run_program(*args), 0, stdout)
                self.assertEqual(self.listing(), ["in.bin"])

    def test_a_file_named_like_an_option(self):
        # Only the first argument can be an option, and only those two: a
        # file really named --help is reached as ./--help.
        source = source_image(1)
        self.write("--help", source)
        self.assertRun(self.run_program("./--help", "--version"), 0, b"")
        self.assertEqual(self.read("--version"), expected_target(source))
        self.assertRun(self.run_program("-h"), 1, BAD_SIZE)
        self.assertEqual(self.listing(), ["--help", "--version"])

    @needs_linux("mknod makes the full device")
    @needs_root("mknod")
    def test_usage_on_a_full_standard_output_fails(self):
        full = self.path("full")
        os.mknod(full, 0o666 | stat.S_IFCHR, os.makedev(1, 7))
        with open(full, "wb") as out:
            result = self.run_program(stdout=out)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(self.listing(), ["full"])


class ConversionTest(E2ETestCase):
    def test_default_output_name(self):
        source = source_image(2)
        self.write("dump.bin", source)
        self.assertRun(self.run_program("dump.bin"), 0, b"")
        self.assertEqual(self.listing(), ["dump.bin", "dump_raw.bin"])
        self.assertEqual(self.read("dump_raw.bin"), expected_target(source))
        self.assertEqual(self.read("dump.bin"), source)

    def test_given_output_name_and_extra_arguments_ignored(self):
        source = source_image(3)
        self.write("in.bin", source)
        self.assertRun(
            self.run_program("in.bin", "out.img", "extra", "in.bin"), 0, b"")
        self.assertEqual(self.listing(), ["in.bin", "out.img"])
        self.assertEqual(self.read("out.img"), expected_target(source))
        self.assertEqual(self.read("in.bin"), source)

    def test_absolute_names_in_other_directories(self):
        source = source_image(4)
        os.mkdir(self.path("a.d"))
        os.mkdir(self.path("b"))
        self.write("a.d/dump", source)
        self.assertRun(self.run_program(self.path("a.d/dump"),
                                        self.path("b/x.bin")), 0, b"")
        self.assertEqual(self.read("b/x.bin"), expected_target(source))
        # The default name stays in the source's directory.
        self.assertRun(self.run_program(self.path("a.d/dump")), 0, b"")
        self.assertEqual(self.listing(self.path("a.d")),
                         ["dump", "dump_raw.bin"])
        self.assertEqual(self.read("a.d/dump_raw.bin"), expected_target(source))

    def test_existing_output_is_replaced(self):
        source = source_image(5)
        self.write("in.bin", source)
        for old in (b"", b"x" * 100, os.urandom(2 * TARGET_SIZE)):
            with self.subTest(old_size=len(old)):
                self.write("out.bin", old)
                self.assertRun(self.run_program("in.bin", "out.bin"), 0, b"")
                self.assertEqual(self.read("out.bin"), expected_target(source))
                self.assertEqual(self.listing(), ["in.bin", "out.bin"])

    def test_in_place_conversion(self):
        source = source_image(6)
        self.write("img", source)
        self.assertRun(self.run_program("img", "img"), 0, b"")
        self.assertEqual(self.listing(), ["img"])
        self.assertEqual(self.read("img"), expected_target(source))


class BadSourceTest(E2ETestCase):
    OLD_OUTPUT = b"old output, must survive"

    def assertRefused(self, source_name, timeout=None):
        self.write("in_raw.bin", self.OLD_OUTPUT)
        before = self.listing()
        self.assertRun(self.run_program(source_name), 1, BAD_SIZE)
        self.assertEqual(self.listing(), before)
        self.assertEqual(self.read("in_raw.bin"), self.OLD_OUTPUT)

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
        self.assertEqual(self.read("out.bin"), expected_target(self.source))
        self.assertEqual(stat.S_IMODE(os.stat(self.path("out.bin")).st_mode),
                         0o640)
        self.assertEqual(self.read("target.bin"), b"link target")
        self.assertEqual(self.listing(), ["in.bin", "out.bin", "target.bin"])

    @needs_posix("symbolic links need privileges there")
    def test_dangling_link_is_replaced(self):
        os.symlink("nowhere/target.bin", self.path("out.bin"))
        self.assertRun(self.run_program("in.bin", "out.bin"), 0, b"")
        self.assertFalse(os.path.islink(self.path("out.bin")))
        self.assertEqual(self.read("out.bin"), expected_target(self.source))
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
        self.assertEqual(received, expected_target(self.source))
        self.assertTrue(os.path.islink(self.path("out.bin")))
        self.assertTrue(stat.S_ISFIFO(os.lstat(self.path("pipe")).st_mode))
        self.assertEqual(self.listing(), ["in.bin", "out.bin", "pipe"])

    @needs_linux("/proc/self/fd")
    def test_link_to_standard_output_writes_the_image_there(self):
        # The same kind of link as /dev/stdout, made here so that a fault
        # could replace only this one.
        os.symlink("/proc/self/fd/1", self.path("stdout"))
        self.assertRun(self.run_program("in.bin", "stdout"), 0,
                       expected_target(self.source))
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
        self.assertEqual(self.read("out.bin"), expected_target(self.source))
        self.assertEqual(self.read("other.bin"), b"old")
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
                self.assertEqual(self.read(name),
                                 expected_target(self.source))
                self.assertEqual(
                    stat.S_IMODE(os.stat(self.path(name)).st_mode), expected)
                self.assertEqual(self.listing(), ["in.bin", "out.bin"])

    @needs_posix("owners and groups")
    @needs_root("chown to another user")
    def test_replaced_output_keeps_its_owner_and_group(self):
        self.write("out.bin", b"old")
        os.chown(self.path("out.bin"), 1234, 5678)
        os.chmod(self.path("out.bin"), 0o640)
        self.assertRun(self.run_program("in.bin", "out.bin"), 0, b"")
        status = os.stat(self.path("out.bin"))
        self.assertEqual((status.st_uid, status.st_gid), (1234, 5678))
        self.assertEqual(stat.S_IMODE(status.st_mode), 0o640)
        self.assertEqual(self.read("out.bin"), expected_target(self.source))
        self.assertEqual(self.listing(), ["in.bin", "out.bin"])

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
        self.assertEqual(received, expected_target(self.source))
        self.assertTrue(stat.S_ISFIFO(os.lstat(self.path("pipe")).st_mode))
        self.assertEqual(self.listing(), ["in.bin", "pipe"])


@needs_posix("SIGPIPE is a POSIX signal")
class BrokenPipeTest(E2ETestCase):
    """A reader that quits early makes the write fail with EPIPE; the run
    must report it and exit with status 1, not die of SIGPIPE (the test
    runner starts the program with SIGPIPE's default action)."""

    def setUp(self):
        super().setUp()
        self.source = source_image(13)
        self.write("in.bin", self.source)

    def test_fifo_whose_reader_quits(self):
        os.mkfifo(self.path("pipe"))

        def read_one_byte():
            with open(self.path("pipe"), "rb") as pipe:
                pipe.read(1)

        reader = threading.Thread(target=read_one_byte)
        reader.start()
        result = self.run_program("in.bin", "pipe")
        reader.join(timeout=60)
        self.assertRun(result, 1, failure("Cannot write output file "
                                          "(Broken pipe)."))
        self.assertEqual(self.listing(), ["in.bin", "pipe"])

    @needs_linux("/proc/self/fd")
    def test_image_into_standard_output_whose_reader_quits(self):
        os.symlink("/proc/self/fd/1", self.path("stdout"))
        process = subprocess.Popen(self.command("in.bin", "stdout"),
                                   cwd=self.dir, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        first = process.stdout.read(1)
        process.stdout.close()
        status = process.wait(timeout=60)
        process.stderr.close()
        # The failure line has nowhere to go either; the status tells.
        self.assertEqual((status, first), (1, expected_target(self.source)[:1]))
        self.assertTrue(os.path.islink(self.path("stdout")))
        self.assertEqual(self.listing(), ["in.bin", "stdout"])

    def test_usage_into_a_closed_pipe(self):
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            result = self.run_program(stdout=write_end)
        finally:
            os.close(write_end)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(self.listing(), ["in.bin"])


class NamesTest(E2ETestCase):
    def convert_and_check(self, in_name, out_name, *args):
        source = source_image(9)
        self.write(in_name, source)
        self.assertRun(self.run_program(*args), 0, b"")
        self.assertEqual(self.listing(), sorted({in_name, out_name}))
        self.assertEqual(self.read(out_name), expected_target(source))

    def test_default_names(self):
        cases = [
            ("dump.tar.gz", "dump.tar_raw.bin"),
            ("dump", "dump_raw.bin"),
            (".bin", "_raw.bin"),
            ("-h", "-h_raw.bin"),  # no options: a file name
            ("my dump.bin", "my dump_raw.bin"),
            ("caf\u00e9 \u65e5\u672c.bin", "caf\u00e9 \u65e5\u672c_raw.bin"),
        ]
        if not WINDOWS:
            # Windows drops a trailing dot from every name it opens.
            cases.append(("dump.", "dump_raw.bin"))
        for in_name, out_name in cases:
            with self.subTest(in_name=in_name):
                self.convert_and_check(in_name, out_name, in_name)
                os.remove(self.path(in_name))
                os.remove(self.path(out_name))

    def test_non_ascii_output_name(self):
        self.convert_and_check("in.bin", "\u00e9t\u00e9 \u0416.bin",
                               "in.bin", "\u00e9t\u00e9 \u0416.bin")

    def test_longest_output_name(self):
        longest = "o" * 251 + ".bin"  # NAME_MAX, 255 bytes
        self.convert_and_check("in.bin", longest, "in.bin", longest)

    @needs_linux("PATH_MAX and ./ components")
    def test_output_path_just_under_path_max(self):
        # 4,077 bytes: valid, but a temporary named beside it by its full
        # path would pass PATH_MAX (4,096 with the NUL).
        long_name = "./" * 2038 + "o"
        self.assertEqual(len(long_name), 4077)
        self.convert_and_check("in.bin", "o", "in.bin", long_name)

    def test_path_longer_than_windows_classic_limit(self):
        # Over 260 characters in all: Windows needs the long-path form.
        # (Wine does not enforce the limit; there this shows only that the
        # long form works.)
        deep = os.path.join(*["d" * 60] * 5)
        os.makedirs(self.path(deep))
        source = source_image(12)
        self.write(os.path.join(deep, "in.bin"), source)
        self.assertRun(self.run_program(self.path(os.path.join(deep,
                                                               "in.bin"))),
                       0, b"")
        self.assertEqual(self.listing(self.path(deep)),
                         ["in.bin", "in_raw.bin"])
        self.assertEqual(self.read(os.path.join(deep, "in_raw.bin")),
                         expected_target(source))

    def test_empty_argument(self):
        if WINDOWS:
            # On Windows "" is a skipped pair of quotes: no argument at all.
            self.assertRun(self.run_program(""), 0, USAGE)
        else:
            self.assertRun(self.run_program(""), 1, BAD_SIZE)
        self.assertEqual(self.listing(), [])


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
        self.assertEqual(self.read("after"), self.source)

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
                self.assertEqual(self.read("out.bin"), self.OLD_OUTPUT)
                self.assertEqual(self.listing(), ["in.bin", "out.bin"])

    def test_immutable_output_is_left_as_it_was(self):
        self.write("out.bin", self.OLD_OUTPUT)
        self.chattr("+i", self.path("out.bin"))
        self.assertRun(self.run_program("in.bin", "out.bin"), 1,
                       failure("Cannot replace output file "
                               "(Operation not permitted)."))
        self.assertEqual(self.read("out.bin"), self.OLD_OUTPUT)
        self.assertEqual(self.listing(), ["in.bin", "out.bin"])

    def test_immutable_directory(self):
        os.mkdir(self.path("locked"))
        self.write("locked/out.bin", self.OLD_OUTPUT)
        self.chattr("+i", self.path("locked"))
        self.assertRun(self.run_program("in.bin", "locked/out.bin"), 1,
                       failure("Cannot create output file "
                               "(Operation not permitted)."))
        self.assertEqual(self.listing(self.path("locked")), ["out.bin"])
        self.assertEqual(self.read("locked/out.bin"), self.OLD_OUTPUT)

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
        self.assertEqual(self.read("rw/out.bin"), self.OLD_OUTPUT)


@needs_linux("strace is a Linux tool")
class InjectedFaultsTest(E2ETestCase):
    """Failures injected at the system-call level with strace, below the
    program's own filters of errno values, and the calls themselves checked
    against what a durable replace needs."""

    OLD_OUTPUT = b"the only copy of yesterday's output"

    def setUp(self):
        super().setUp()
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed (Debian package strace)")
        self.source = source_image(14)
        self.write("in.bin", self.source)
        os.mkdir(self.path("sub"))
        self.write("sub/out.bin", self.OLD_OUTPUT)

    def run_traced(self, *strace_args, output="sub/out.bin"):
        return self.run_program(
            "in.bin", output,
            prefix=["strace", "-f", "-qq", "-o", self.path("trace"),
                    *strace_args])

    def call_number(self, syscall, fd_pattern):
        """The number (from 1) of the first `syscall` of a clean run that
        acts on a file whose path matches `fd_pattern`: where to aim a
        fault when a runtime (a sanitizer's, say) makes calls of its own."""
        self.assertRun(self.run_traced("-y", "-e", f"trace={syscall}"), 0,
                       b"")
        with open(self.path("trace")) as trace_file:
            calls = [line for line in trace_file
                     if re.search(rf"\b{syscall}\(", line)]
        os.remove(self.path("trace"))
        for number, line in enumerate(calls, 1):
            if re.search(rf"\(\d+<[^>]*{fd_pattern}", line):
                return number
        self.fail(f"no {syscall} on {fd_pattern}: {calls}")

    def test_system_calls_of_a_clean_conversion(self):
        # Run from the test directory into sub/: the new file is created
        # afresh (never an existing name) relative to a descriptor of sub/,
        # written, flushed and closed; renamed over out.bin relative to that
        # same descriptor; and then sub/ itself is synced, last. How the
        # descriptors are opened, and what else the run asks on the way, is
        # no part of this.
        result = self.run_traced(
            "-y", "-e", "trace=openat,open,creat,write,fsync,fdatasync,"
            "syncfs,close,rename,renameat,renameat2,unlink,unlinkat")
        self.assertRun(result, 0, b"")
        with open(self.path("trace")) as trace_file:
            trace = [line.split(" ", 1)[1].strip() for line in trace_file]
        os.remove(self.path("trace"))
        self.assertEqual(self.listing(self.path("sub")), ["out.bin"])
        self.assertEqual(self.read("sub/out.bin"),
                         expected_target(self.source))

        sub = re.escape(os.path.realpath(self.path("sub")))
        text = "\n".join(trace)

        create = re.search(
            rf'^openat\((\d+)<{sub}>, "(\.Velmorix-[a-z0-9]{{8}}\.tmp)", '
            rf'[^)]*O_CREAT\|O_EXCL[^)]*\) = (\d+)<', text, re.M)
        self.assertIsNotNone(create, text)
        directory, leaf, new = create.groups()
        # Each step after the one before it.
        at = 0
        for step in (re.escape(create.group(0)),
                     rf"^write\({new}<",
                     rf"^fsync\({new}<",
                     rf"^close\({new}<",
                     rf'^renameat2?\({directory}<{sub}>, "{re.escape(leaf)}", '
                     rf'{directory}<{sub}>, "out.bin"',
                     rf"^fsync\(\d+<{sub}>\) += 0$"):
            found = [i for i, line in enumerate(trace)
                     if i >= at and re.search(step, line)]
            self.assertTrue(found, f"no {step} after line {at} of\n{text}")
            at = found[0] + 1
        syncs = [line for line in trace if re.match(r"(fsync|syncfs)\(", line)]
        self.assertRegex(syncs[-1], rf"^fsync\(\d+<{sub}>\) += 0$")
        # Nothing but the new file was ever removed or renamed.
        for line in trace:
            if re.match(r"(unlink|rename)", line):
                self.assertIn(leaf, line)

    def test_failures_injected_into_system_calls(self):
        flush = "Cannot flush output file to disk ({})."
        image_write = self.call_number("write", r"\.Velmorix-")
        cases = [
            # (strace arguments, failure line or None, output replaced)
            (["-e", "inject=fsync:error=EIO:when=1"],
             flush.format("Input/output error"), False),
            # A regular file that cannot be synced is never flushed, even
            # with the errno that devices and pipes give.
            (["-e", "inject=fsync:error=EINVAL:when=1"],
             flush.format("Invalid argument"), False),
            (["-e", "inject=fsync:error=EROFS:when=1"],
             flush.format("Read-only file system"), False),
            (["-e", "inject=fsync:error=EIO:when=2"],
             "Cannot sync output directory (Input/output error).", True),
            # File systems that cannot sync a directory need not.
            (["-e", "inject=fsync:error=EINVAL:when=2"], None, True),
            (["-e", "inject=fsync:error=EOPNOTSUPP:when=2"], None, True),
            (["-e", "inject=renameat,renameat2:error=EIO"],
             "Cannot replace output file (Input/output error).", False),
            # Busy twice (100 ms apart), then given up; busy once, retried.
            (["-e", "inject=renameat,renameat2:error=EBUSY"],
             "Cannot replace output file (Device or resource busy).", False),
            (["-e", "inject=renameat,renameat2:error=EBUSY:when=1"],
             None, True),
            # A file system that cannot rename over a file (FAT through
            # some FUSE drivers): the old file is moved aside first, and
            # back if the new one cannot take its place.
            (["-e", "inject=renameat,renameat2:error=EEXIST:when=1"],
             None, True),
            (["-e", "inject=renameat,renameat2:error=EEXIST"],
             "Cannot replace output file (File exists).", False),
            (["-e", "inject=renameat,renameat2:error=EEXIST:when=1+2"],
             "Cannot replace output file (File exists).", False),
            (["-e", f"inject=write:error=ENOSPC:when={image_write}"],
             "Cannot write output file (No space left on device).", False),
            (["-P", "in.bin", "-e", "inject=read:error=EIO"],
             "Cannot read source file (Input/output error).", False),
            (["-P", "sub", "-e", "inject=openat:error=EACCES:when=1"],
             "Cannot create output file (Permission denied).", False),
            # Rights a file system cannot store are no failure (FAT through
            # FUSE says ENOSYS); any other error of fchmod is one.
            (["-e", "inject=fchmod:error=ENOSYS"], None, True),
            (["-e", "inject=fchmod:error=EPERM"], None, True),
            (["-e", "inject=fchown,fchmod:error=EOPNOTSUPP"], None, True),
            (["-e", "inject=fchmod:error=EIO"],
             "Cannot set output file permissions (Input/output error).",
             False),
            # The source's close, once it has been read, does not matter.
            (["-P", "in.bin", "-e", "inject=close:error=EIO"], None, True),
        ]
        for strace_args, line, replaced in cases:
            with self.subTest(strace=" ".join(strace_args)):
                self.write("sub/out.bin", self.OLD_OUTPUT)
                os.chmod(self.path("sub/out.bin"), 0o644)
                result = self.run_traced(*strace_args)
                os.remove(self.path("trace"))
                self.assertRun(result, 1 if line else 0,
                               failure(line) if line else b"")
                self.assertEqual(self.read("sub/out.bin"),
                                 expected_target(self.source) if replaced
                                 else self.OLD_OUTPUT)
                self.assertEqual(self.read("in.bin"), self.source)
                self.assertEqual(self.listing(), ["in.bin", "sub"])
                self.assertEqual(self.listing(self.path("sub")), ["out.bin"])

    def test_in_place_conversion_whose_flush_fails(self):
        os.chmod(self.path("in.bin"), 0o600)
        result = self.run_traced("-e", "inject=fsync:error=EINVAL:when=1",
                                 output="in.bin")
        os.remove(self.path("trace"))
        self.assertRun(result, 1, failure("Cannot flush output file to disk "
                                          "(Invalid argument)."))
        self.assertEqual(self.read("in.bin"), self.source)
        self.assertEqual(self.listing(), ["in.bin", "sub"])

    @needs_root("chown to another user")
    def test_owner_that_cannot_be_kept_still_keeps_the_mode(self):
        # As an unprivileged user would find, or a file system that stores
        # no owners: the owner and group cannot be given away, the
        # permission bits still are kept.
        for error in ("EPERM", "ENOSYS"):
            with self.subTest(error=error):
                self.write("sub/out.bin", self.OLD_OUTPUT)
                os.chown(self.path("sub/out.bin"), 1234, 5678)
                os.chmod(self.path("sub/out.bin"), 0o640)
                result = self.run_traced("-e", f"inject=fchown:error={error}")
                os.remove(self.path("trace"))
                self.assertRun(result, 0, b"")
                status = os.stat(self.path("sub/out.bin"))
                self.assertEqual(stat.S_IMODE(status.st_mode), 0o640)
                self.assertEqual((status.st_uid, status.st_gid),
                                 (os.geteuid(), os.getegid()))
                self.assertEqual(self.read("sub/out.bin"),
                                 expected_target(self.source))

    @needs_root("mknod")
    def test_device_whose_flush_fails(self):
        # A device takes the image in place; a flush error it reports is a
        # failure like any other (only EINVAL and EROFS, which say that
        # there is nothing to flush, are not).
        os.mknod(self.path("null"), 0o666 | stat.S_IFCHR, os.makedev(1, 3))
        for error, line in (("EIO", failure("Cannot flush output file to "
                                            "disk (Input/output error).")),
                            ("EINVAL", b"")):
            with self.subTest(error=error):
                result = self.run_traced("-e", f"inject=fsync:error={error}",
                                         output="null")
                os.remove(self.path("trace"))
                self.assertRun(result, 1 if line else 0, line)
                self.assertTrue(stat.S_ISCHR(os.lstat(self.path("null"))
                                             .st_mode))
                self.assertEqual(self.listing(), ["in.bin", "null", "sub"])

    def test_fifo_swapped_for_a_file_after_it_was_inspected(self):
        # The name is inspected as a FIFO, then (while the run is held just
        # after that look) replaced by a regular file: the run writes into
        # the FIFO it inspected, never into the file in place.
        os.mkfifo(self.path("pipe"))
        reader = os.open(self.path("pipe"), os.O_RDONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, reader)
        self.write("decoy", b"someone's file, must stay as it is")

        def swap():
            time.sleep(0.3)
            os.rename(self.path("decoy"), self.path("pipe"))

        swapper = threading.Thread(target=swap, daemon=True)
        swapper.start()
        received = bytearray()
        drainer = threading.Thread(target=drain, args=(reader, received),
                                   daemon=True)
        drainer.start()
        # Held right after the first look at the name, however it is made.
        result = self.run_traced(
            "-P", "pipe", "-P", self.path("pipe"), "-e",
            "inject=openat,%stat,%lstat,%fstat:delay_exit=700000:when=1",
            output="pipe")
        swapper.join()
        drainer.join(timeout=60)
        self.assertRun(result, 0, b"")
        self.assertEqual(self.read("pipe"),
                         b"someone's file, must stay as it is")
        self.assertEqual(bytes(received), expected_target(self.source))

    def test_new_file_swapped_before_the_rename(self):
        # Whoever may write the output's directory replaces the finished
        # new file with one of their own while the rename is held back:
        # the run must not take that file for its own.
        decoy = b"not the image"

        def swap():
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                for name in os.listdir(self.path("sub")):
                    path = os.path.join(self.path("sub"), name)
                    if (TEMPORARY.match(name)
                            and os.path.getsize(path) == TARGET_SIZE):
                        time.sleep(0.1)  # written and flushed by now
                        os.remove(path)
                        with open(path, "wb") as out:
                            out.write(decoy)
                        return
                time.sleep(0.01)

        swapper = threading.Thread(target=swap, daemon=True)
        swapper.start()
        result = self.run_traced(
            "-e", "inject=renameat,renameat2:delay_enter=1000000")
        swapper.join()
        self.assertRun(result, 1, failure(
            "Cannot replace output file (another file was put in the new "
            "one's place before it was renamed)."))
        self.assertEqual(self.read("in.bin"), self.source)
        self.assertEqual(self.listing(self.path("sub")), ["out.bin"])

    def test_directory_swapped_after_the_source_was_opened(self):
        # The default output goes into the directory the source was read
        # from, even if its name leads elsewhere by the time the output is
        # made (here: to a directory standing in for /etc).
        os.mkdir(self.path("etc"))
        self.write("sub/dump.bin", self.source)

        def swap():
            time.sleep(0.3)
            os.rename(self.path("sub"), self.path("real"))
            os.symlink(self.path("etc"), self.path("sub"))

        swapper = threading.Thread(target=swap, daemon=True)
        swapper.start()
        result = self.run_program(
            "sub/dump.bin",
            prefix=["strace", "-f", "-qq", "-o", "/dev/null",
                    "-P", self.path("sub/dump.bin"),
                    "-e", "inject=read:delay_enter=700000:when=1"])
        swapper.join()
        self.assertRun(result, 0, b"")
        self.assertEqual(self.listing(self.path("etc")), [])
        self.assertEqual(self.listing(self.path("real")),
                         ["dump.bin", "dump_raw.bin", "out.bin"])
        self.assertEqual(self.read("real/dump_raw.bin"),
                         expected_target(self.source))

    def test_interruptions_during_the_flush(self):
        # SIGINT, SIGTERM and SIGHUP while the new file is flushed: the
        # temporary is removed, the old output stays, and the process ends
        # by that signal, as a shell reports it (128 + n).
        for signal_number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=signal_number.name):
                self.write("sub/out.bin", self.OLD_OUTPUT)
                tracer = subprocess.Popen(
                    ["strace", "-f", "-qq", "-o", "/dev/null",
                     "-e", "inject=fsync:delay_enter=1500000:when=1",
                     *self.command("in.bin", "sub/out.bin")],
                    cwd=self.dir, stdin=subprocess.DEVNULL,
                    env=untraced_environment(),
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                wait_for(lambda: any(TEMPORARY.match(n) for n in
                                     self.listing(self.path("sub"))))
                program = child_of(tracer.pid)
                time.sleep(0.3)  # in the held flush by now
                os.kill(program, signal_number)
                stdout, _ = tracer.communicate(timeout=60)
                self.assertEqual((tracer.returncode, stdout),
                                 (-signal_number, b""))
                self.assertEqual(self.listing(self.path("sub")), ["out.bin"])
                self.assertEqual(self.read("sub/out.bin"), self.OLD_OUTPUT)
                self.assertEqual(self.read("in.bin"), self.source)


def untraced_environment():
    """The environment for a program run under strace: LeakSanitizer
    cannot work under ptrace (the other tests check for leaks)."""
    asan = os.environ.get("ASAN_OPTIONS", "")
    return dict(os.environ,
                ASAN_OPTIONS=(asan + ":" if asan else "") + "detect_leaks=0")


def drain(descriptor, into):
    """Reads a non-blocking pipe into `into` until its writer is gone."""
    opened = False
    while True:
        try:
            chunk = os.read(descriptor, 65536)
        except BlockingIOError:
            time.sleep(0.01)
            continue
        if chunk:
            opened = True
            into.extend(chunk)
        elif opened:
            return
        else:
            time.sleep(0.01)


def wait_for(condition, timeout=30):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("timed out")
        time.sleep(0.01)


def child_of(pid):
    """The process that `pid` (strace) runs, once it runs the program."""
    children = f"/proc/{pid}/task/{pid}/children"

    def program():
        for child in open(children).read().split():
            with open(f"/proc/{child}/cmdline", "rb") as cmdline:
                if EXE.encode() in cmdline.read():
                    return int(child)
        return None

    wait_for(program)
    return program()


NOBODY = 65534  # the other local user, the attacker in these cases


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
        self.assertEqual(self.read(name), expected_target(self.source))

    def test_link_to_a_disk_is_replaced_not_written(self):
        if shutil.which("losetup") is None:
            self.skipTest("losetup is not installed (Debian package "
                          "util-linux)")
        self.write("disk.img", bytes(TARGET_SIZE + BLOCK))
        attached = subprocess.run(
            ["losetup", "--find", "--show", self.path("disk.img")],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if attached.returncode != 0:
            self.skipTest(f"no loop device here: {attached.stderr.strip()}")
        loop = attached.stdout.strip()
        self.addCleanup(subprocess.run, ["losetup", "--detach", loop],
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
                self.assertEqual(self.read("tool"), b"root's tool")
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
        # well be a shell), and a FIFO that would keep root waiting.
        captured = self.path("captured")
        with open(captured, "wb") as sink:
            reader = subprocess.Popen(["cat"], stdin=subprocess.PIPE,
                                      stdout=sink)
        self.plant_link(f"/proc/{reader.pid}/fd/0")
        try:
            self.assertRun(self.run_program(self.path("home/dump.bin")), 0,
                           b"")
        finally:
            reader.stdin.close()
            reader.wait(timeout=60)
        self.assertEqual(self.read("captured"), b"")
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
        writer = subprocess.Popen(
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
        return subprocess.run(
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
        self.assertEqual(self.read("etc/passwd"), b"root:x:0:0")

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
                self.assertEqual(self.read("home/out.bin"),
                                 expected_target(self.source))
                self.assertEqual(self.listing(self.home),
                                 ["dump.bin", "out.bin"])
                if traced:
                    calls = result.stderr.decode().splitlines()
                    renamed = next(i for i, c in enumerate(calls)
                                   if re.search(r"\brenameat2?\(", c))
                    self.assertTrue(any(re.search(r"\bsyncfs\(.*= 0$", c)
                                        for c in calls[renamed:]), calls)


@needs_linux("/proc/self/fd and private mount namespaces")
@needs_root("a private /dev in a mount namespace")
class OwnDescriptorsTest(E2ETestCase):
    """/dev/stdout, /dev/fd/N, /proc/self/fd/N and links to them name a
    file the caller already has open: the image goes into that descriptor,
    as with any redirection, and the link is never replaced. Each run has a
    /dev of its own, so that a fault could never touch the machine's."""

    def setUp(self):
        super().setUp()
        self.source = source_image(16)
        self.write("in.bin", self.source)

    def run_with_own_dev(self, command):
        return self.in_namespace("""
            mount -t tmpfs -o size=64k,mode=755 none /dev || exit 99
            ln -s /proc/self/fd /dev/fd
            ln -s /proc/self/fd/1 /dev/stdout
            ln -s /proc/self/fd/2 /dev/stderr
            mknod -m 666 /dev/null c 1 3
            ln -s /dev/stdout "$D/mine"
            """ + command + """
            ls -l /dev > "$D/dev-after"
        """)

    def test_image_into_an_open_file(self):
        image = expected_target(self.source)
        cases = (  # output name, redirection, what the file holds before
            ("/dev/stdout", ">", b"old"),
            ("/dev/stdout", ">>", b"old"),
            ("/proc/self/fd/1", ">", b""),
            ("/dev/fd/1", ">", b""),
            ("mine", ">", b""),
            ("/dev/stderr", "2>", b""))
        for name, redirection, before in cases:
            with self.subTest(name=name, redirection=redirection):
                self.write("out.bin", before)
                result = self.run_with_own_dev(
                    f'$EXE "$D/in.bin" {name} {redirection} "$D/out.bin"')
                self.assertEqual((result.returncode, result.stdout), (0, b""),
                                 result.stderr)
                expected = before + image if redirection == ">>" else image
                self.assertEqual(self.read("out.bin"), expected)
                after = self.read("dev-after").decode()
                self.assertRegex(after, r"stdout -> /proc/self/fd/1")
                self.assertEqual(self.listing(),
                                 ["dev-after", "in.bin", "mine", "out.bin"])
                os.remove(self.path("mine"))

    @unittest.skipIf("ASAN_OPTIONS" in os.environ,
                     "not under the sanitizers: their runtime reads /proc "
                     "before the program starts")
    def test_without_proc(self):
        # Where /proc is missing, /dev/stdout leads nowhere: the link must
        # not be taken for a dangling one and replaced.
        result = self.run_with_own_dev(
            'umount -l /proc || exit 99\n'
            '$EXE "$D/in.bin" /dev/stdout > "$D/out.bin" || true')
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.read("out.bin"), failure(
            "Cannot access output file (/proc is not available)."))
        self.assertRegex(self.read("dev-after").decode(),
                         r"stdout -> /proc/self/fd/1")

    def test_closed_or_non_blocking_standard_output(self):
        # Closed: /dev/stdout names no open file, and the run fails
        # (its line has nowhere to go). Non-blocking (shared with a program
        # that set it so): the run waits for the reader instead of failing.
        result = self.run_with_own_dev(
            'status=0; $EXE "$D/in.bin" /dev/stdout >&- || status=$?\n'
            'echo $status > "$D/closed"')
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.read("closed"), b"1\n")
        os.remove(self.path("closed"))
        read_end, write_end = os.pipe()
        fcntl.fcntl(write_end, fcntl.F_SETFL, os.O_NONBLOCK)
        process = subprocess.Popen(self.command("in.bin", "/dev/stdout"),
                                   cwd=self.dir, stdin=subprocess.DEVNULL,
                                   stdout=write_end, stderr=subprocess.PIPE)
        os.close(write_end)
        time.sleep(0.3)  # the pipe fills, and the writer must wait
        with os.fdopen(read_end, "rb") as reader:
            received = reader.read()
        self.assertEqual(process.wait(timeout=60), 0, process.stderr.read())
        process.stderr.close()
        self.assertEqual(received, expected_target(self.source))

    def test_a_closed_descriptor(self):
        result = self.run_with_own_dev('$EXE "$D/in.bin" /dev/fd/7 7>&-')
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(result.stdout, failure(
            "Cannot access output file (Bad file descriptor)."))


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
                    self.assertEqual(self.read(f"{system}/out-{name}"), image,
                                     name)


@unittest.skipUnless(WINDOWS and LINUX_HOST, "Windows under Wine only: the "
                     "links are made on Linux, where Wine shows them as "
                     "plain files")
class WineLinksTest(E2ETestCase):
    """A symbolic link in the output's place, made here on Linux: Wine
    shows it to the program as a plain file, with no attribute that marks
    a link. Replacing it must never rename, change or remove what it
    points to, not even the source itself."""

    def setUp(self):
        super().setUp()
        self.source = source_image(18)
        self.write("in.bin", self.source)
        os.mkdir(self.path("other"))
        self.write("other/precious.bin", b"precious")

    def test_link_in_the_outputs_place(self):
        cases = (("in.bin", 0, b""),
                 ("other/precious.bin", 0, b""),
                 ("other", 1, failure("Output file is a directory.")))
        for target, status, stdout in cases:
            with self.subTest(target=target):
                os.symlink(target, self.path("link"))
                self.assertRun(self.run_program("in.bin", "link"), status,
                               stdout)
                self.assertEqual(self.read("in.bin"), self.source)
                self.assertEqual(self.read("other/precious.bin"),
                                 b"precious")
                self.assertEqual(self.listing(self.path("other")),
                                 ["precious.bin"])
                self.assertEqual(self.listing(), ["in.bin", "link", "other"])
                if status == 0:
                    self.assertFalse(os.path.islink(self.path("link")))
                    self.assertEqual(self.read("link"),
                                     expected_target(self.source))
                os.remove(self.path("link"))


@unittest.skipUnless(os.environ.get("VELMORIX_MEMCHECK"),
                     "memcheck runs only where the build asks for it")
@unittest.skipUnless(shutil.which("valgrind"),
                     "valgrind is not installed (Debian package valgrind)")
class MemcheckTest(E2ETestCase):
    HEAP_LIMIT = 128 * 1024  # image data never goes to the heap

    def test_conversion_is_clean_and_keeps_the_heap_small(self):
        source = source_image(11)
        self.write("in.bin", source)
        result = self.run_program(
            "in.bin", "out.bin",
            prefix=["valgrind", "--tool=memcheck", "--error-exitcode=99",
                    "--suppressions=" + os.path.join(
                        os.path.dirname(os.path.abspath(__file__)),
                        "memcheck.supp"),
                    "--leak-check=full", "--show-leak-kinds=all",
                    "--errors-for-leak-kinds=all"])
        report = result.stderr.decode(errors="replace")
        self.assertRun(result, 0, b"")
        self.assertIn("ERROR SUMMARY: 0 errors", report)
        self.assertEqual(self.read("out.bin"), expected_target(source))
        usage = re.search(r"total heap usage: ([\d,]+) allocs, ([\d,]+) "
                          r"frees, ([\d,]+) bytes allocated", report)
        self.assertIsNotNone(usage, report)
        allocated = int(usage.group(3).replace(",", ""))
        print(f"\nheap: {usage.group(0)}")
        self.assertLess(allocated, self.HEAP_LIMIT, report)


SKIPPED = 77  # CTest's SKIP_RETURN_CODE for these tests

if __name__ == "__main__":
    # A suite whose every case was skipped (no root, a tool missing) is
    # reported as skipped, not as passed; the reasons are in the output.
    outcome = unittest.main(exit=False).result
    if not outcome.wasSuccessful() or outcome.testsRun == 0:
        sys.exit(1)
    # Whole tests skipped; a skip inside a subtest leaves its test run.
    skipped = {test.id() for test, _ in outcome.skipped
               if not hasattr(test, "test_case")}
    sys.exit(SKIPPED if len(skipped) == outcome.testsRun else 0)
