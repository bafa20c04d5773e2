"""Power cuts: no cut at any point of a conversion loses data.

For each file system (ext4 mounted with noauto_da_alloc, so that its
rename heuristic cannot hide a missing fsync; XFS; btrfs) and each case (a
new output, an existing output replaced, inFile = outFile, and the last
two again with the program's first rename refused with EEXIST, as a file
system that cannot rename a file over another refuses it, so that the old
output is moved aside first), the built
executable converts an image on a file system whose device records every
write and cache flush it receives (recording_disk.py: a FUSE file served
by a helper process, under a loop device). The program runs under ptrace
and is stopped before each of its system calls; at each stop the test
notes how much of the device's log exists. That is a cut:

  sent     the device keeps everything the file system had sent it;
  flushed  it keeps only what was followed by a cache flush.

A second pass forces a metadata commit without data writeback before each
call (ext4, XFS: fsync of another file on the same file system, whose
times were just changed; btrfs: a transaction commit). That is the state a
periodic journal commit leaves seconds before the data is written. After a
call that cannot change any file (a read, a seek, a read-only open, ...),
the next cut is the same state and no commit is forced.

One more cut is taken after the program exited with status 0.

Each distinct state is rebuilt (the image before the log plus a prefix of
the log), mounted (which replays the journal) and judged by the rule of
tests/support/power_cut_cases.py, which the vm test shares: the source is
unchanged; the output is the old one (absent for a new output) or exactly
the new image, assembled here from slices of the source, or, only where
the old one is moved aside, the name is empty and
<name>.Velmorix-old-<tag> holds the old one (which the next run placing
the same image puts back); after exit 0, it is the
new image, and nothing is aside. A left-over temporary is allowed and
counted, and so is a left-over old output aside beside the new image.

Everything happens in a private mount namespace, on a tmpfs mounted over
the test's own temporary directory; every mount is undone on every path
(failure, signal, the test's own deadline), and the loop devices, set up
by mount(8) with autoclear, go with them.

Needs root. Exits 77 (skipped) with the reason when the machine cannot run
it. VELMORIX_EXE, or the first argument, names the executable.
"""

import bisect
import contextlib
import ctypes
import errno
import fcntl
import itertools
import os
import platform
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "support")]
import recording_disk  # noqa: E402
import power_cut_cases  # noqa: E402
from power_cut_cases import OUTCOMES, judge  # noqa: E402
from velmorix_images import BLOCK, digest  # noqa: E402

SKIP = 77
# Half a minute before CTest's limit (tests/CMakeLists.txt), to undo the
# mounts in time.
DEADLINE_SECONDS = 870

libc = ctypes.CDLL(None, use_errno=True)
libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p,
                        ctypes.c_void_p]
libc.ptrace.restype = ctypes.c_long
libc.mount.argtypes = [ctypes.c_char_p] * 3 + [ctypes.c_ulong,
                                               ctypes.c_char_p]
libc.unshare.argtypes = [ctypes.c_int]
libc.syncfs.argtypes = [ctypes.c_int]

CLONE_NEWNS = 0x00020000
MS_REC, MS_PRIVATE = 0x4000, 1 << 18
PTRACE_TRACEME, PTRACE_SYSCALL, PTRACE_SETOPTIONS = 0, 24, 0x4200
PTRACE_GETREGS, PTRACE_SETREGS = 12, 13
PTRACE_GET_SYSCALL_INFO = 0x420E
PTRACE_O_TRACESYSGOOD, PTRACE_O_EXITKILL = 1, 0x100000
SYSCALL_INFO_ENTRY, SYSCALL_INFO_EXIT = 1, 2
AUDIT_ARCH_X86_64, AUDIT_ARCH_AARCH64 = 0xC000003E, 0xC00000B7

BTRFS_IOC_START_SYNC = 0x80089418
BTRFS_IOC_WAIT_SYNC = 0x40089416


# System calls by name: number on x86_64, number on aarch64 (the generic
# table), indices of the arguments that are paths, index of an fd argument.
SYSCALL_TABLE = """
read 0 63 - 0           write 1 64 - 0          open 2 - 0 -
close 3 57 - 0          stat 4 - 0 -            fstat 5 80 - 0
lstat 6 - 0 -           poll 7 - - -            lseek 8 62 - 0
mmap 9 222 - -          mprotect 10 226 - -     munmap 11 215 - -
brk 12 214 - -          rt_sigaction 13 134 - - rt_sigprocmask 14 135 - -
ioctl 16 29 - 0         pread64 17 67 - 0       pwrite64 18 68 - 0
readv 19 65 - 0         writev 20 66 - 0        access 21 - 0 -
mremap 25 216 - -       madvise 28 233 - -      dup 32 23 - 0
dup2 33 - - 0           nanosleep 35 101 - -    getpid 39 172 - -
uname 63 160 - -        fcntl 72 25 - 0         flock 73 32 - 0
fsync 74 82 - 0         fdatasync 75 83 - 0     truncate 76 - 0 -
ftruncate 77 46 - 0     getcwd 79 17 - -        rename 82 - 0,1 -
mkdir 83 - 0 -          unlink 87 - 0 -         readlink 89 - 0 -
fchmod 91 52 - 0        fchown 93 55 - 0        umask 95 166 - -
getuid 102 174 - -      getgid 104 176 - -      geteuid 107 175 - -
getegid 108 177 - -     getppid 110 173 - -     sigaltstack 131 132 - -
statfs 137 43 0 -       fstatfs 138 44 - 0      arch_prctl 158 - - -
sync 162 81 - -         gettid 186 178 - -      futex 202 98 - -
sched_getaffinity 204 123 - -                   getdents64 217 61 - 0
set_tid_address 218 96 - -                      clock_gettime 228 113 - -
clock_getres 229 114 - -                        clock_nanosleep 230 115 - -
exit_group 231 94 - -   openat 257 56 1 -       mkdirat 258 34 1 -
fchownat 260 54 1 -     newfstatat 262 79 1 -   unlinkat 263 35 1 -
renameat 264 38 1,3 -   linkat 265 37 1,3 -     symlinkat 266 36 0,2 -
readlinkat 267 78 1 -   fchmodat 268 53 1 -     faccessat 269 48 1 -
set_robust_list 273 99 - -                      utimensat 280 88 1 -
fallocate 285 47 - 0    dup3 292 24 - 0         preadv 295 69 - 0
pwritev 296 70 - 0      prlimit64 302 261 - -   syncfs 306 267 - 0
renameat2 316 276 1,3 - getrandom 318 278 - -   statx 332 291 1 -
rseq 334 293 - -        preadv2 327 286 - 0     pwritev2 328 287 - 0
close_range 436 436 - - openat2 437 437 1 -     faccessat2 439 439 1 -
"""

# Calls that cannot change any file or directory. (close can: XFS and
# btrfs may start writeback or free preallocated space when a file is
# released.) open and openat count when they open for reading only.
READ_ONLY = set("""
read pread64 readv preadv preadv2 lseek fstat stat lstat newfstatat statx
mmap mprotect munmap madvise mremap brk rt_sigaction rt_sigprocmask
sigaltstack access faccessat faccessat2 getpid gettid getppid getuid geteuid
getgid getegid arch_prctl set_tid_address set_robust_list rseq prlimit64
getrandom clock_gettime clock_getres clock_nanosleep nanosleep uname
readlink readlinkat futex sched_getaffinity getcwd flock fcntl getdents64
poll statfs fstatfs dup umask
""".split())
O_ACCMODE, O_CREAT, O_TRUNC, O_TMPFILE = 0o3, 0o100, 0o1000, 0o20000000


class Syscall:
    def __init__(self, name, paths, fd):
        self.name = name
        self.paths = [int(i) for i in paths.split(",")] if paths != "-" else []
        self.fd = int(fd) if fd != "-" else None


def syscall_tables():
    fields = SYSCALL_TABLE.split()
    tables = {AUDIT_ARCH_X86_64: {}, AUDIT_ARCH_AARCH64: {}}
    for at in range(0, len(fields), 5):
        name, x86, generic, paths, fd = fields[at:at + 5]
        for arch, number in ((AUDIT_ARCH_X86_64, x86),
                             (AUDIT_ARCH_AARCH64, generic)):
            if number != "-":
                tables[arch][int(number)] = Syscall(name, paths, fd)
    return tables


SYSCALLS = syscall_tables()


class Skip(Exception):
    pass


class Interrupted(Exception):
    pass


# --- cases (power_cut_cases.py) -------------------------------------------

# A call is refused through x86_64's registers (see refuse_call).
CASES = [case for case in power_cut_cases.CASES
         if not case.refuse_rename or platform.machine() == "x86_64"]


# --- processes, mounts ----------------------------------------------------

def run(*command, **options):
    result = subprocess.run(command, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            timeout=60, **options)
    if result.returncode != 0:
        raise RuntimeError(f"{' '.join(command)} failed: "
                           f"{result.stdout.decode(errors='replace')}")
    return result.stdout


class Mounts:
    """Every mount made, undone in reverse order."""

    def __init__(self):
        self.points = []

    def mount(self, *command, point):
        run("mount", *command, point)
        self.points.append(point)

    def unmount(self, point):
        run("umount", point)
        self.points.remove(point)

    def undo(self, *points):
        for point in points:
            if point in self.points:
                self.points.remove(point)
                if subprocess.run(["umount", point],
                                  stderr=subprocess.DEVNULL).returncode != 0:
                    subprocess.run(["umount", "-l", point],
                                   stderr=subprocess.DEVNULL)

    def undo_all(self):
        self.undo(*reversed(self.points))


def private_mount_namespace():
    if libc.unshare(CLONE_NEWNS) != 0:
        raise Skip("cannot make a private mount namespace: "
                   + os.strerror(ctypes.get_errno()))
    if libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None) != 0:
        # EINVAL where the root is not a mount point (a plain chroot).
        raise Skip("cannot make the mounts private: "
                   + os.strerror(ctypes.get_errno()))


def data_ranges(fd, size):
    """The (start, end) ranges of a file that are not holes."""
    at = 0
    while at < size:
        try:
            data = os.lseek(fd, at, os.SEEK_DATA)
        except OSError as error:
            if error.errno == errno.ENXIO:
                return
            raise
        at = os.lseek(fd, data, os.SEEK_HOLE)
        yield data, at


def sparse_copy(source, target, skip_zeros=False):
    """Copies only the data of a file, leaving its holes holes; with
    skip_zeros, blocks of zeros become holes too (mkfs writes a lot of
    them)."""
    with open(source, "rb") as src, open(target, "wb") as dst:
        size = os.fstat(src.fileno()).st_size
        dst.truncate(size)
        for start, end in data_ranges(src.fileno(), size):
            if skip_zeros:
                for at in range(start, end, BLOCK):
                    chunk = os.pread(src.fileno(), min(BLOCK, end - at), at)
                    if chunk.count(0) != len(chunk):
                        os.pwrite(dst.fileno(), chunk, at)
                continue
            at = start
            while at < end:
                at += os.copy_file_range(src.fileno(), dst.fileno(),
                                         end - at, at, at)


# --- file systems ----------------------------------------------------------

MIB = 1 << 20


class FileSystem:
    def __init__(self, name, size, mkfs, options, commit):
        self.name = name
        self.size = size
        self.mkfs = mkfs
        self.options = options
        self.commit = commit


MARKER = "commit-marker"
marker_times = itertools.count(1_000_000_000)


def commit_by_fsync(root):
    """A journal commit without data writeback: a change of another file's
    times, made durable with fsync, commits all pending metadata."""
    fd = os.open(os.path.join(root, MARKER), os.O_RDONLY)
    try:
        stamp = next(marker_times) * 10**9
        os.utime(fd, ns=(stamp, stamp))
        os.fsync(fd)
    finally:
        os.close(fd)


def commit_transaction(root):
    """A btrfs transaction commit; it writes no file data unless mounted
    with flushoncommit."""
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    try:
        transaction = bytearray(8)
        fcntl.ioctl(fd, BTRFS_IOC_START_SYNC, transaction)
        fcntl.ioctl(fd, BTRFS_IOC_WAIT_SYNC, transaction)
    finally:
        os.close(fd)


FILE_SYSTEMS = [
    FileSystem("ext4", 64 * MIB,
               ["mkfs.ext4", "-q", "-F", "-b", "4096", "-E",
                "lazy_itable_init=0,lazy_journal_init=0,nodiscard"],
               "noauto_da_alloc", commit_by_fsync),
    # mkfs.xfs wants at least 300 MB; the file is sparse.
    FileSystem("xfs", 320 * MIB, ["mkfs.xfs", "-q", "-f", "-K"], "",
               commit_by_fsync),
    FileSystem("btrfs", 256 * MIB, ["mkfs.btrfs", "-q", "-f", "-K"],
               "nodiscard", commit_transaction),
]

PASSES = [("as run", False), ("commit before each call", True)]
VARIANTS = ("sent", "flushed")


# --- tracing ---------------------------------------------------------------

class SyscallInfo(ctypes.Structure):
    _fields_ = [("op", ctypes.c_uint8), ("pad", ctypes.c_uint8 * 3),
                ("arch", ctypes.c_uint32), ("ip", ctypes.c_uint64),
                ("sp", ctypes.c_uint64), ("nr", ctypes.c_uint64),
                ("args", ctypes.c_uint64 * 6), ("extra", ctypes.c_uint64 * 4)]


def ptrace(request, pid, address=0, data=0):
    result = libc.ptrace(request, pid, ctypes.c_void_p(address),
                         ctypes.c_void_p(data) if isinstance(data, int)
                         else data)
    if result == -1 and ctypes.get_errno() != 0:
        raise OSError(ctypes.get_errno(), f"ptrace {request:#x}")
    return result


def read_string(pid, address):
    if address == 0:
        return "NULL"
    with open(f"/proc/{pid}/mem", "rb", buffering=0) as memory:
        text = b""
        while len(text) < 4096:
            chunk_end = (address + 256) & ~255
            memory.seek(address)
            chunk = memory.read(chunk_end - address)
            if not chunk:
                break
            text += chunk
            address += len(chunk)
            if b"\0" in chunk:
                break
    return text.split(b"\0")[0].decode(errors="replace")


def describe(pid, info):
    """The call at a syscall-entry stop, e.g. `rename("a", "b")`."""
    call = SYSCALLS.get(info.arch, {}).get(info.nr)
    if call is None:
        return f"syscall {info.nr}", False
    arguments = [f'"{read_string(pid, info.args[i])}"' for i in call.paths]
    if call.fd is not None:
        arguments.insert(0, str(ctypes.c_int(info.args[call.fd]).value))
    read_only = call.name in READ_ONLY
    if call.name in ("open", "openat", "openat2"):
        flags = info.args[1 if call.name == "open" else 2]
        if call.name == "openat2":
            read_only = False  # its flags are behind a pointer
        else:
            read_only = (flags & O_ACCMODE == os.O_RDONLY
                         and not flags & (O_CREAT | O_TRUNC | O_TMPFILE))
        if flags & O_CREAT:
            arguments.append("O_CREAT")
    return f"{call.name}({', '.join(arguments)})", read_only


# x86_64's user_regs_struct: 27 registers, rax and orig_rax among them.
X86_64_REGISTERS = ctypes.c_uint64 * 27
X86_64_RAX, X86_64_ORIG_RAX = 10, 15


def refuse_call(pid, stage):
    """Makes the call at this stop fail with EEXIST: at its entry the
    system call is skipped (number -1), at its exit the result replaced.
    x86_64 only."""
    registers = X86_64_REGISTERS()
    ptrace(PTRACE_GETREGS, pid, 0, ctypes.byref(registers))
    if stage == SYSCALL_INFO_ENTRY:
        registers[X86_64_ORIG_RAX] = ctypes.c_uint64(-1).value
    else:
        registers[X86_64_RAX] = ctypes.c_uint64(-errno.EEXIST).value
    ptrace(PTRACE_SETREGS, pid, 0, ctypes.byref(registers))


class Cut:
    def __init__(self, index, what, position, after_exit=False):
        self.index = index
        self.what = what
        self.position = position
        self.after_exit = after_exit


def traced_run(executable, directory, arguments, stdout_path, log_fd,
               force_commit, refuse_rename=False):
    """Runs the program stopped before each system call; returns the cuts,
    its exit status and what it printed. With `refuse_rename`, its first
    rename fails with EEXIST."""
    with open(stdout_path, "wb") as stdout:
        pid = os.fork()
        if pid == 0:
            try:
                os.chdir(directory)
                null = os.open(os.devnull, os.O_RDONLY)
                os.dup2(null, 0)
                os.dup2(stdout.fileno(), 1)
                os.closerange(3, 1 << 16)
                if libc.ptrace(PTRACE_TRACEME, 0, None, None) != 0:
                    os._exit(126)
                os.execv(executable, [executable, *arguments])
            finally:
                os._exit(127)
    cuts = []
    previous_read_only = False
    refusing = False
    try:
        _, status = os.waitpid(pid, 0)
        if os.WIFEXITED(status) and os.WEXITSTATUS(status) == 126:
            raise Skip("ptrace is not permitted here")
        if not os.WIFSTOPPED(status):
            raise RuntimeError(f"{executable} did not start (status {status})")
        ptrace(PTRACE_SETOPTIONS, pid, 0,
               PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL)
        signal_to_pass = 0
        while True:
            ptrace(PTRACE_SYSCALL, pid, 0, signal_to_pass)
            signal_to_pass = 0
            _, status = os.waitpid(pid, 0)
            if os.WIFEXITED(status) or os.WIFSIGNALED(status):
                break
            stop = os.WSTOPSIG(status)
            if stop != signal.SIGTRAP | 0x80:
                signal_to_pass = stop
                continue
            info = SyscallInfo()
            ptrace(PTRACE_GET_SYSCALL_INFO, pid, ctypes.sizeof(info),
                   ctypes.byref(info))
            if info.op != SYSCALL_INFO_ENTRY:
                if refusing and info.op == SYSCALL_INFO_EXIT:
                    refuse_call(pid, SYSCALL_INFO_EXIT)
                    refusing = False
                continue
            what, read_only = describe(pid, info)
            if refuse_rename and what.startswith(("rename(", "renameat(")):
                refuse_call(pid, SYSCALL_INFO_ENTRY)
                refuse_rename, refusing = False, True
            if force_commit is not None and not previous_read_only:
                force_commit()
            previous_read_only = read_only
            cuts.append(Cut(len(cuts) + 1, what,
                            os.fstat(log_fd).st_size))
    except BaseException:
        with contextlib.suppress(OSError):
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        raise
    exit_status = (os.WEXITSTATUS(status) if os.WIFEXITED(status)
                   else -os.WTERMSIG(status))
    if exit_status == 0:
        cuts.append(Cut(len(cuts) + 1, "after exit 0",
                        os.fstat(log_fd).st_size, after_exit=True))
    with open(stdout_path, "rb") as printed:
        return cuts, exit_status, printed.read()


# --- one file system -------------------------------------------------------

class Run:
    def __init__(self, case, pass_title, forced, directory):
        self.case = case
        self.pass_title = pass_title
        self.forced = forced
        self.directory = directory
        self.cuts = []
        self.problems = []


def record_runs(fs, executable, work, mounts):
    """Makes the file system, runs every case in both passes on it, and
    returns the runs and the paths of the base image and the log."""
    image = os.path.join(work, f"{fs.name}.img")
    base = os.path.join(work, f"{fs.name}.base")
    log = os.path.join(work, f"{fs.name}.log")
    with open(image, "wb") as f:
        f.truncate(fs.size)
    run(*fs.mkfs, image)
    sparse_copy(image, base, skip_zeros=True)

    served = os.path.join(work, "served")
    root = os.path.join(work, "mnt")
    os.makedirs(served, exist_ok=True)
    os.makedirs(root, exist_ok=True)
    daemon = subprocess.Popen(
        [sys.executable, recording_disk.__file__, image, served, log],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
    try:
        if daemon.stdout.readline() != b"ready\n":
            raise RuntimeError("the recording disk did not start")
        mounts.points.append(served)
        options = "loop" + (f",{fs.options}" if fs.options else "")
        try:
            mounts.mount("-t", fs.name, "-o", options,
                         os.path.join(served, "disk"), point=root)
        except RuntimeError as error:
            with open("/proc/filesystems") as known:
                if fs.name not in known.read().split():
                    raise Skip(f"{fs.name}: the kernel does not support "
                               "it") from error
            raise
        runs = []
        with open(os.path.join(root, MARKER), "wb"):
            pass
        for pass_number, (pass_title, forced) in enumerate(PASSES, 1):
            for case in CASES:
                directory = os.path.join(root, f"{pass_number}-{case.key}")
                os.mkdir(directory)
                for name, data in case.files().items():
                    with open(os.path.join(directory, name), "wb") as out:
                        out.write(data)
                runs.append(Run(case, pass_title, forced, directory))
        sync_fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
        try:
            libc.syncfs(sync_fd)
        finally:
            os.close(sync_fd)

        log_fd = os.open(log, os.O_RDONLY)
        try:
            for number, one in enumerate(runs):
                commit = (lambda: fs.commit(root)) if one.forced else None
                cuts, status, printed = traced_run(
                    executable, one.directory, one.case.arguments,
                    os.path.join(work, f"stdout-{number}"), log_fd, commit,
                    one.case.refuse_rename)
                one.cuts = cuts
                if (status, printed) != (0, b""):
                    one.problems.append(
                        f"exit status {status}, printed {printed!r}")
                # What the run left, before any cut.
                held = snapshot(one.directory)
                outcome, reason, left = judge(one.case, held, True)
                if outcome != "new" or left:
                    listing = sorted(held) if isinstance(held, dict) else ""
                    one.problems.append(
                        f"left behind: {outcome} {reason} {listing}")
        finally:
            os.close(log_fd)
        mounts.unmount(root)
        mounts.unmount(served)
        daemon.wait(timeout=30)
    finally:
        daemon.stdout.close()
        if daemon.poll() is None:
            # A failure: stopping the disk first fails every request still
            # waiting on it, so that the unmounts that follow cannot hang.
            daemon.kill()
            daemon.wait()
            mounts.undo(root, served)
    os.unlink(image)
    return runs, base, log


def snapshot(directory):
    """What a directory holds, as judge() takes it: name -> (digest, size)
    ((None, 0) for anything but a regular file)."""
    try:
        names = os.listdir(directory)
    except OSError as error:
        return f"the directory cannot be read: {os.strerror(error.errno)}"
    held = {}
    for name in names:
        path = os.path.join(directory, name)
        if os.path.isfile(path) and not os.path.islink(path):
            with open(path, "rb") as f:
                data = f.read()
            held[name] = (digest(data), len(data))
        else:
            held[name] = (None, 0)
    return held


def replay(fs, runs, base, log, work, mounts):
    """Rebuilds and mounts every distinct state; returns, for each state
    (records kept) and run directory, what the directory held."""
    records = recording_disk.read_log(log)
    ends = [record[3] for record in records]
    flushed_before = []  # records kept when only flushed ones survive
    last_flush = 0
    for count, record in enumerate(records, 1):
        if record[0] == recording_disk.FLUSH:
            last_flush = count
        flushed_before.append(last_flush)

    def kept(position, variant):
        count = bisect.bisect_right(ends, position)
        if variant == "flushed":
            return flushed_before[count - 1] if count else 0
        return count

    wanted = {}
    for one in runs:
        for cut in one.cuts:
            cut.states = {variant: kept(cut.position, variant)
                          for variant in VARIANTS}
            for state in cut.states.values():
                wanted.setdefault(state, set()).add(one.directory)

    root = os.path.join(work, "mnt")
    work_image = os.path.join(work, f"{fs.name}.work")
    state_image = os.path.join(work, f"{fs.name}.state")
    sparse_copy(base, work_image)
    seen = {}
    applied = 0
    fd = os.open(work_image, os.O_RDWR)
    try:
        for state in sorted(wanted):
            while applied < state:
                kind, offset, payload, _ = records[applied]
                recording_disk.apply_record(fd, kind, offset, payload)
                applied += 1
            sparse_copy(work_image, state_image)
            try:
                mounts.mount("-t", fs.name, "-o", "loop", state_image,
                             point=root)
            except RuntimeError as error:
                for directory in wanted[state]:
                    seen[state, directory] = ("the file system cannot be "
                                              f"mounted: {error}")
                continue
            try:
                # The runs' directories are at the same place as when they
                # were recorded.
                for directory in wanted[state]:
                    seen[state, directory] = snapshot(directory)
            finally:
                mounts.unmount(root)
    finally:
        os.close(fd)
        for path in (work_image, state_image):
            with contextlib.suppress(FileNotFoundError):
                os.unlink(path)
    return seen, len(wanted)


# --- the whole test ----------------------------------------------------------

def check_machine():
    if os.geteuid() != 0:
        raise Skip("needs root (loop devices, mounts, FUSE)")
    for tool in ("mount", "umount"):
        if shutil.which(tool) is None:
            raise Skip(f"{tool} is missing (util-linux)")
    if not os.path.exists("/dev/fuse"):
        raise Skip("no /dev/fuse")
    if not os.path.exists("/dev/loop-control"):
        raise Skip("no loop devices")


def usable_file_systems():
    usable, missing = [], []
    for fs in FILE_SYSTEMS:
        if shutil.which(fs.mkfs[0]) is None:
            missing.append(f"{fs.name} ({fs.mkfs[0]} is missing)")
        else:
            usable.append(fs)
    return usable, missing


def print_table(rows):
    header = ("file system", "case", "pass", "variant", "cuts", "states",
              *OUTCOMES, "temporary or aside left", "new from cut")
    widths = [max(len(str(row[i])) for row in [header, *rows])
              for i in range(len(header))]
    for row in [header, *rows]:
        print("  ".join(str(cell).ljust(width)
                        if i < 4 or i == len(header) - 1
                        else str(cell).rjust(width)
                        for i, (cell, width) in enumerate(zip(row, widths)))
              .rstrip())
    print("Cut N is taken just before the program's N-th system call (the "
          "last one after it\nexited); each cut counts once per variant. "
          "\"new from cut\" is the first cut that\nkeeps the new image.")


def tabulate(fs, runs, seen):
    """The table's rows for one file system, and every cut that lost data."""
    rows, failures = [], []
    for one in runs:
        where = f"{fs.name}, {one.case.title}, {one.pass_title}"
        failures += [f"{where}: {problem}" for problem in one.problems]
        for variant in VARIANTS:
            counts = dict.fromkeys(OUTCOMES, 0)
            temporaries = 0
            first_new = "-"
            for cut in one.cuts:
                outcome, reason, left = judge(
                    one.case, seen[cut.states[variant], one.directory],
                    cut.after_exit)
                counts[outcome] += 1
                temporaries += left
                if outcome == "new" and first_new == "-":
                    first_new = f"{cut.index} {cut.what}"
                if outcome in ("lost", "not durable"):
                    when = cut.what if cut.after_exit else f"before {cut.what}"
                    failures.append(f"{where}, {variant}: cut {cut.index} "
                                    f"{when}: {outcome} ({reason})")
            states = {cut.states[variant] for cut in one.cuts}
            rows.append((fs.name, one.case.title, one.pass_title, variant,
                         len(one.cuts), len(states), *counts.values(),
                         temporaries, first_new))
    return rows, failures


def main(argv):
    executable = os.path.abspath(
        argv[1] if len(argv) > 1 else os.environ["VELMORIX_EXE"])
    started = time.monotonic()
    check_machine()
    file_systems, skipped = usable_file_systems()
    if not file_systems:
        raise Skip("no file system can be made: " + ", ".join(skipped))
    private_mount_namespace()
    work = tempfile.mkdtemp(prefix="velmorix-powercut-")
    mounts = Mounts()
    rows, failures = [], []
    try:
        # Images, logs and states live in memory, and vanish with the
        # namespace even if the test itself is killed.
        mounts.mount("-t", "tmpfs", "-o", "size=1g,mode=0700", "velmorix",
                     point=work)
        for fs in file_systems:
            try:
                runs, base, log = record_runs(fs, executable, work, mounts)
            except Skip as reason:
                skipped.append(str(reason))
                continue
            seen, state_count = replay(fs, runs, base, log, work, mounts)
            for path in (base, log):
                os.unlink(path)
            fs_rows, fs_failures = tabulate(fs, runs, seen)
            rows += fs_rows
            failures += fs_failures
            print(f"{fs.name}: {state_count} distinct states mounted "
                  f"({time.monotonic() - started:.0f} s so far)", flush=True)
    finally:
        mounts.undo_all()
        with contextlib.suppress(OSError):
            os.rmdir(work)
    if not rows:
        raise Skip("; ".join(skipped))
    print()
    print_table(rows)
    for reason in skipped:
        print(f"skipped: {reason}")
    print(f"\n{time.monotonic() - started:.1f} s")
    if failures:
        print(f"\n{len(failures)} failures:")
        for line in failures:
            print(f"  {line}")
        return 1
    return 0


def interrupted(number, frame):
    del frame
    raise Interrupted(f"stopped by signal {number}")


if __name__ == "__main__":
    for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP,
                   signal.SIGALRM):
        signal.signal(number, interrupted)
    signal.alarm(DEADLINE_SECONDS)
    try:
        sys.exit(main(sys.argv))
    except Skip as reason:
        print(f"skipped: {reason}")
        sys.exit(SKIP)
    except Interrupted as reason:
        print(f"{reason}; every mount undone")
        sys.exit(1)
