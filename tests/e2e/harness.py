"""The harness of the end-to-end tests: the built executable, run as a user
would run it.

Each suite is a module of its own here, test_<suite>.py, run by CTest as
e2e.<Suite> (`python3 test_usage.py -v`); this module holds what they
share: the program's command and texts, the platform checks and the
needs_* decorators, the E2ETestCase base class, the helpers of the cases
that trace the program or act as another user, and main(), which reports a
suite whose every case was skipped as skipped (exit status 77).

Each test runs the program in a fresh temporary directory and checks its
exit status, the exact bytes of its standard output and the files it left.
Expected images are assembled from slices of the source
(tests/support/velmorix_images.py, whose names this module passes on),
never by the program's own code, and compared by digest (assertFile,
assertImage).

VELMORIX_EXE names the executable (an absolute name), VELMORIX_VERSION the
version it prints; VELMORIX_LAUNCHER, if set, is the command that runs it
(e.g. "wine" for the Windows build). Cases that cannot exist on the
platform under test are skipped with the reason.

CI runs as root, and permission bits do not stop root: the fault cases use
mechanisms that do (a small tmpfs for a full disk, chattr +i, a read-only
bind mount, RLIMIT_FSIZE, private device nodes, and strace's fault
injection, which makes a chosen system call fail with a chosen errno).

Nothing a test starts outlives it: every command runs in a process group
of its own (run_command(), E2ETestCase.start()), killed whole when the
command returns, times out or the test ends, with whatever it started (a
shell's program blocked on a FIFO, strace's tracee, a user's process
started through setpriv). A race is widened by holding the program where
the test acts (stopped_at()), for as long as the test needs, never for a
guessed delay; a wait for an event is bounded only generously (wait_for).
"""

import functools
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "support"))
# The sizes, the expected image (assembled from slices of the source), the
# temporary's name and the name of an old output moved aside, shared with
# the other tests; the suites take them from here.
from velmorix_images import (  # noqa: E402,F401
    BLOCK, SOURCE_SIZE, TARGET_SIZE, TEMPORARY_LEAF_PATTERN, expected_target,
    image_difference, is_temporary_leaf_name, moved_aside_name,
    replace_lock_name, source_image)


def _setting(name):
    """The environment's NAME, which CTest sets for every suite. Run by
    hand without it, the suite stops at once, saying what to set."""
    value = os.environ.get(name, "")
    if value and (name != "VELMORIX_EXE" or os.path.isabs(value)):
        return value
    top = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
    try:
        with open(os.path.join(top, "CMakeLists.txt"), encoding="utf-8") as f:
            version = re.search(r"^project\(Velmorix VERSION ([0-9.]+)",
                                f.read(), re.M).group(1)
    except (OSError, AttributeError):
        version = "VERSION"
    problem = f"'{value}', not an absolute name" if value else "not set"
    sys.exit(f"{os.path.basename(sys.argv[0])}: {name} is {problem}. The "
             "end-to-end tests run the program that VELMORIX_EXE names, by "
             "its absolute name, and expect it to print VELMORIX_VERSION; "
             "for the test build (build it first):\n"
             f"  export VELMORIX_EXE={top}/build/test/Velmorix "
             f"VELMORIX_VERSION={version}\n"
             "or build and run through CTest, which sets both: "
             "tools/test -R e2e.Usage")


EXE = _setting("VELMORIX_EXE")
LAUNCHER = shlex.split(os.environ.get("VELMORIX_LAUNCHER", ""))
WINDOWS = EXE.lower().endswith(".exe")
LINUX_HOST = sys.platform.startswith("linux")
LINUX = LINUX_HOST and not WINDOWS
IS_ROOT = os.geteuid() == 0


def _machine(path):
    """The ELF machine number of the executable at `path` (None if it is
    not a little-endian ELF file, as a Windows build is not)."""
    try:
        with open(path, "rb") as f:
            header = f.read(20)
    except OSError:
        return None
    if len(header) < 20 or header[:4] != b"\x7fELF" or header[5] != 1:
        return None
    return int.from_bytes(header[18:20], "little")


# The system call that the program's rename reaches the kernel as, as
# strace sees it. Architectures with no renameat (RISC-V, LoongArch) have
# only renameat2, for the rename over a file and the move aside alike; under
# qemu-user the host is asked with that call too.
RENAMEAT = "renameat2" if _machine(EXE) in (243, 258) else "renameat"
# The reason for cases that must tell the two renames apart by their calls.
NO_RENAMEAT = ("no renameat on this architecture: the rename over a file "
               "and the move aside are one system call to strace")


USAGE = (b"Velmorix converts a raw image of 786,432 bytes into the "
         b"851,968-byte layout.\r\n"
         b"\r\n"
         b"Usage: Velmorix.exe inFile [outFile]\r\n")
BAD_SIZE = b"Exception: ERROR: Bad source file size.\r\n"
VERSION = (b"Velmorix " + _setting("VELMORIX_VERSION").encode()
           + b"\r\n")

# The system's words for the reasons the tests provoke.
if WINDOWS:
    # Wine's wording; Windows itself says "The system cannot find the path
    # specified".
    NO_SUCH_DIRECTORY = "Path not found"
else:
    NO_SUCH_DIRECTORY = "No such file or directory"


# The program's options, which name no file.
OPTIONS = ("--help", "--version", "/?")

# Longer standard output than this is an image, and compared as one.
TEXT_LIMIT = 4096


def failure(text):
    return b"Exception: ERROR: " + text.encode() + b"\r\n"


@functools.lru_cache(maxsize=None)
def mount_namespace_problem():
    """Why no private mount namespace can be made here, or None. unshare
    fails without CAP_SYS_ADMIN (some containers), and its propagation
    change fails where the root is not a mount point (a plain chroot)."""
    if shutil.which("unshare") is None:
        return "unshare is not installed (Debian package util-linux)"
    probe = run_command(
        ["unshare", "-m", "--propagation", "private", "true"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE, timeout=60)
    if probe.returncode != 0:
        return ("no private mount namespace here: "
                + probe.stderr.decode(errors="replace").strip())
    return None


# The start of a script that names the system's device files (/dev/stdout,
# /dev/fd/N) or leads the program there: in its private mount namespace it
# mounts a /dev of its own, a small tmpfs holding only the usual links into
# /proc/self/fd and a null device. A build that replaced or wrote such a
# name could change only this /dev, which is gone with the namespace; the
# machine's own /dev is never reached. Nothing runs if the mount fails.
OWN_DEV = """
    mount -t tmpfs -o size=64k,mode=755 none /dev || exit 99
    ln -s /proc/self/fd /dev/fd
    ln -s /proc/self/fd/0 /dev/stdin
    ln -s /proc/self/fd/1 /dev/stdout
    ln -s /proc/self/fd/2 /dev/stderr
    mknod -m 666 /dev/null c 1 3
"""


# The stand-in file system (tests/support/stand_in_fs.py): FUSE, in this
# process's memory, with a rename that refuses an existing target or reads
# answered in short pieces. stand_in_mounted(options) is the part of a
# namespace script (see in_namespace) that mounts it at $M and waits until
# it serves.
STAND_IN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                        "support", "stand_in_fs.py")


def stand_in_mounted(options):
    return f"""
    python3 {shlex.quote(STAND_IN)} "$M" {options} > /dev/null &
    tries=0
    until mountpoint -q "$M"; do
        tries=$((tries + 1))
        if [ $tries -gt 400 ]; then
            echo "the stand-in file system was not mounted" >&2; exit 98
        fi
        sleep 0.05
    done"""


# A shell function for the namespace scripts that run the program several
# times and go on whatever it does: run ARGUMENTS appends its standard
# output to $W/stdout and its exit status to $W/status.
RECORDING_RUN = """
    run() {
        status=0
        $EXE "$@" >> "$W/stdout" || status=$?
        echo $status >> "$W/status"
    }"""


def needs_posix(reason):
    return unittest.skipIf(WINDOWS, f"not on Windows: {reason}")


def needs_linux(reason):
    """Linux's own mechanisms and numbers (device numbers, /proc, mount
    namespaces, chattr, prlimit, strace, a PATH_MAX of 4096)."""
    return unittest.skipUnless(LINUX, f"Linux only: {reason}")


def needs_root(reason):
    return unittest.skipUnless(IS_ROOT, f"needs root: {reason}")


# The bound on a wait for an event, and the default one on a command: far
# beyond what either takes on a loaded machine or under qemu-user. Only a
# test that has already failed ever reaches it; what a test waits for ends
# its wait.
GENEROUS = 600


def end_group(process):
    """Kills the process group that `process` leads (started by
    run_command() or start()), whatever is left of it, and reaps `process`."""
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass  # the whole group has ended
    process.wait()


def run_command(command, *, input=None, timeout=GENEROUS, check=False,
                **options):
    """subprocess.run(), in a process group of its own that is killed when
    the command returns or times out: nothing it started is left running,
    not even what was started in the background or blocked on a FIFO."""
    if input is not None:
        options["stdin"] = subprocess.PIPE
    with subprocess.Popen(command, start_new_session=True,
                          **options) as process:
        try:
            stdout, stderr = process.communicate(input, timeout=timeout)
        finally:
            end_group(process)
    result = subprocess.CompletedProcess(command, process.returncode,
                                         stdout, stderr)
    if check:
        result.check_returncode()
    return result


class E2ETestCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="velmorix-e2e-")
        self.addCleanup(self._remove_dir)

    def start(self, command, **options):
        """subprocess.Popen(), in a process group of its own that is killed
        when the test ends (passed, failed or timed out in a wait), with
        everything the command started."""
        process = subprocess.Popen(command, start_new_session=True,
                                   **options)
        self.addCleanup(end_group, process)
        return process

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
        for name in args:
            self.assertConfined(name)
        return [*LAUNCHER, exe, *args]

    def assertConfined(self, name):
        """The program, given `name` outside a private namespace, finds it
        in the test's directory: a name or a link that led it elsewhere (a
        device, /dev/stdout, into /proc) would let a broken build replace
        or write one of the machine's own files. Such a case runs the
        program with in_namespace(own_dev=True) instead."""
        if name in OPTIONS:
            return
        home = os.path.realpath(self.dir)
        # Followed as far as it exists, links included.
        reached = os.path.realpath(os.path.join(self.dir, name))
        if os.path.commonpath([home, reached]) != home:
            self.fail(f"{name!r} leads to {reached}, outside the test's "
                      "directory: run the program with "
                      "in_namespace(own_dev=True)")

    def run_program(self, *args, prefix=(), exe=EXE, **options):
        if "strace" in prefix:
            options.setdefault("env", untraced_environment())
        options.setdefault("stdout", subprocess.PIPE)
        options.setdefault("timeout", 120)
        return run_command([*prefix, *self.command(*args, exe=exe)],
                           cwd=self.dir, stdin=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, **options)

    def assertRun(self, result, status, stdout):
        """The run ended with `status` and wrote exactly `stdout`; an image
        there is compared as images are."""
        stderr = f"stderr: {result.stderr.decode(errors='replace')}"
        if max(len(result.stdout), len(stdout)) <= TEXT_LIMIT:
            self.assertEqual((result.returncode, result.stdout),
                             (status, stdout), stderr)
        else:
            self.assertEqual(result.returncode, status, stderr)
            self.assertImage(result.stdout, stdout, "standard output")

    def assertImage(self, actual, expected, what):
        """`actual` holds exactly the bytes of `expected`. Compared by
        digest, and a difference told by the sizes and the first offset
        where they differ: unittest's own account of two unequal images is
        a diff of them, which takes minutes."""
        difference = image_difference(actual, expected)
        if difference is not None:
            self.fail(f"{what}: {difference}")

    def assertFile(self, name, expected):
        """The file `name` (in the test's directory) holds exactly
        `expected`, compared as images are."""
        self.assertImage(self.read(name), expected, name)

    def assertNoTemporary(self, directory=None):
        for name in self.listing(directory):
            self.assertFalse(is_temporary_leaf_name(name), name)

    def in_namespace(self, script, *args, own_dev=False):
        """Runs a shell script in a private mount namespace, with a /dev of
        its own if `own_dev` (see OWN_DEV); $EXE is the program's command,
        $D the test's directory. The script exits with 99 to have the test
        skipped, its standard error giving the reason."""
        result = run_command(
            self.namespace_command(script, *args, own_dev=own_dev),
            env=self.namespace_environment(), cwd=self.dir,
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, timeout=GENEROUS)
        self.skip_if_unmade(result.returncode, result.stderr)
        return result

    def start_in_namespace(self, script, *args, own_dev=False, **options):
        """Starts the script as in_namespace does, and returns its Popen
        (`options` for Popen); its status and standard error go to
        skip_if_unmade once it has ended."""
        return self.start(
            self.namespace_command(script, *args, own_dev=own_dev),
            env=self.namespace_environment(), cwd=self.dir,
            stdin=subprocess.DEVNULL, **options)

    def namespace_command(self, script, *args, own_dev=False):
        problem = mount_namespace_problem()
        if problem:
            self.skipTest(problem)
        return ["unshare", "-m", "--propagation", "private", "sh", "-ec",
                (OWN_DEV if own_dev else "") + script, "sh", *args]

    def namespace_environment(self):
        return dict(os.environ, D=self.dir, EXE=shlex.join(self.command()))

    def skip_if_unmade(self, status, stderr):
        if status == 99:
            self.skipTest(stderr.decode(errors="replace"))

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


def wait_for(condition, timeout=GENEROUS, what=None):
    """Waits until `condition()` holds. The bound is only against a test
    that has already failed: a loaded machine may take many times as long
    as an idle one to get there."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(
                f"waited {timeout} s for {what or condition.__name__}")
        time.sleep(0.01)


def _runs_program(pid):
    """Whether process `pid` runs the program now (not a child that strace
    has made and not yet turned into the program). Told by its command
    line, which starts with the launcher (qemu-user for a cross build) and
    the executable once it runs; before that it is strace's own."""
    started = [*LAUNCHER, EXE]
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
            words = [w.decode(errors="replace")
                     for w in cmdline.read().split(b"\0")]
    except (FileNotFoundError, ProcessLookupError):
        return False  # gone meanwhile
    return words[:len(started)] == started


def program_of(tracer):
    """The program that strace `tracer` runs, if it runs it now."""
    try:
        with open(f"/proc/{tracer}/task/{tracer}/children") as children:
            for child in children.read().split():
                if _runs_program(child):
                    return int(child)
    except (FileNotFoundError, ProcessLookupError):
        pass  # gone meanwhile
    return None


def running_program(tracer):
    """The program that strace `tracer` runs, once it runs it."""
    wait_for(lambda: program_of(tracer) is not None)
    return program_of(tracer)


class stopped_at:  # noqa: N801 (used as a context manager, like a function)
    """Holds a run where a test acts on it, for as long as the test needs:
    strace (`prefix`, put before the program's command) stops the program
    with SIGSTOP just after its first system call of `calls` (strace's -e
    syntax) on `path` (on any file where `path` is None); once the trace
    says it stopped, `action(pid)` runs in a thread of its own, given the
    stopped program's process id, then the program goes on (SIGCONT), as
    it does after any later stop. However slow the machine, the action
    happens while the program waits at that point; a guessed delay instead
    lets a loaded machine act too late.

        with stopped_at(self, path, "read", swap) as held:
            result = self.run_program(..., prefix=held.prefix)

    The action's failure, or its never running, fails the test."""

    STOPPED = "--- stopped by SIGSTOP ---"

    def __init__(self, test, path, calls, action):
        handle, self.trace = tempfile.mkstemp(prefix="velmorix-stops-")
        os.close(handle)
        test.addCleanup(os.remove, self.trace)
        self.test = test
        self.action = action
        self.prefix = ["strace", "-f", "-qq", "-o", self.trace,
                       *(["-P", path] if path is not None else []),
                       "-e", f"inject={calls}:signal=SIGSTOP:when=1"]
        self.done = threading.Event()
        self.acted = False
        self.failure = None
        self.thread = threading.Thread(target=self._follow, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc_info):
        self.done.set()
        self.thread.join()
        if exc_info[0] is None:
            if self.failure is not None:
                raise self.failure
            self.test.assertTrue(self.acted, "the program never stopped at "
                                 "the call: " + " ".join(self.prefix))
        return False

    def _follow(self):
        seen = 0
        while not self.done.is_set():
            with open(self.trace, errors="replace") as trace:
                stops = [line.split()[0] for line in trace
                         if self.STOPPED in line]
            for pid in stops[seen:]:
                try:
                    if not self.acted:
                        self.acted = True
                        self.action(int(pid))
                except BaseException as failure:  # reported by __exit__
                    self.failure = failure
                finally:
                    try:
                        os.kill(int(pid), signal.SIGCONT)
                    except ProcessLookupError:
                        pass
            seen = len(stops)
            time.sleep(0.01)


# fsync's number on this machine: the host's, which qemu-user uses for the
# program's own fsync too.
_FSYNC = {"x86_64": 74, "aarch64": 82, "riscv64": 82, "loongarch64": 82,
          "armv7l": 118, "armv8l": 118}.get(os.uname().machine)


def wait_until_flushing(program):
    """Waits until `program`, held by strace, waits in fsync (as
    /proc/PID/syscall shows the call of a stopped process). Where that
    cannot be read, it waits a moment instead, by when a run on an idle
    machine is there."""
    def flushing():
        with open(f"/proc/{program}/syscall") as call:
            return call.read().split(" ", 1)[0] == str(_FSYNC)

    try:
        if _FSYNC is not None:
            wait_for(flushing)
            return
    except PermissionError:
        pass
    time.sleep(0.3)


NOBODY = 65534  # the other local user, the attacker in these cases


SKIPPED = 77  # CTest's SKIP_RETURN_CODE for these tests


def main():
    """Runs the suite of the module run as a script. A suite whose every
    case was skipped (no root, a tool missing) is reported as skipped, not
    as passed; the reasons are in the output."""
    outcome = unittest.main(exit=False).result
    if not outcome.wasSuccessful() or outcome.testsRun == 0:
        sys.exit(1)
    # Whole tests skipped; a skip inside a subtest leaves its test run.
    skipped = {test.id() for test, _ in outcome.skipped
               if not hasattr(test, "test_case")}
    sys.exit(SKIPPED if len(skipped) == outcome.testsRun else 0)
