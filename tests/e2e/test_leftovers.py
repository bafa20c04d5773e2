"""End-to-end suite Leftovers: what a run does with an old output left
moved aside, <name>.Velmorix-old-<tag of the image>, and with the lock on
an output's name, as root and as other local users, on tmpfs and on the
stand-in file system that cannot rename over a file.

A run acts on such a file only where it shows it to be its own leftover
for this very name: the caller's (or, for root, the directory owner's in
a directory nobody else may write), a plain file with one link, not the
run's source, reached through no refused link; put back where the name is
empty, removed where the name holds exactly this image in such a file.
Anything else stays as it was; a run that would make a new file at an
empty name beside such a file of the caller's own refuses, naming it,
and beside anyone else's (planted there, say) goes on. A run that only
reads a file changes nothing in its directory.

Root's permission bits stop nobody, so the other users are real ones
(setpriv); the file systems are mounted in a private mount namespace.

One CTest test, e2e.Leftovers; the harness is harness.py."""

import fcntl
import os
import shlex
import shutil
import signal
import subprocess
import time
import unittest

from harness import (
    EXE, LINUX_HOST, NOBODY, RENAMEAT, TARGET_SIZE, WINDOWS, E2ETestCase, expected_target, failure, image_difference,
    main, moved_aside_name, needs_linux, needs_root, replace_lock_name,
    run_command, source_image, stand_in_mounted, untraced_environment,
    wait_for)

ALICE, BOB = 1234, 1235
OLD = b"the only copy of alice's old output"

# What a case's directory holds, and what it holds at the end: name ->
# (what, owner, mode); what is one of the files in $D below.
SOURCE, OTHER_SOURCE, IMAGE, OTHER_IMAGE = "in", "in2", "image", "image2"

VOLUMES = [
    ("tmpfs", 'mount -t tmpfs -o size=32m none "$M"'),
    ("no rename over", stand_in_mounted("--no-rename-over")),
    # Where chattr +i works: an immutable output makes the replace fail.
    ("ext4", 'truncate -s 64M "$W/image"; mkfs.ext4 -q -F "$W/image"; '
             'mount -o loop "$W/image" "$M" || exit 99'),
]


def as_user(uid):
    return "" if uid == 0 else (f"setpriv --reuid={uid} --regid={uid} "
                                "--clear-groups ")


@needs_linux("owners, setpriv, mount namespaces")
@needs_root("the cases give files to other users and run as them")
class LeftoversTest(E2ETestCase):
    def setUp(self):
        super().setUp()
        if shutil.which("setpriv") is None:
            self.skipTest("setpriv is not installed (Debian package "
                          "util-linux)")
        os.chmod(self.dir, 0o755)
        self.source = source_image(27)
        self.other_source = source_image(28)
        self.image = expected_target(self.source)
        self.other_image = expected_target(self.other_source)
        self.aside = moved_aside_name("out.bin", self.image)
        self.contents = {SOURCE: self.source, OTHER_SOURCE: self.other_source,
                         IMAGE: self.image, OTHER_IMAGE: self.other_image,
                         "old": OLD}
        for what, data in self.contents.items():
            self.write(what, data)
            os.chmod(self.path(what), 0o644)
        # A copy that the other users may run, wherever the build is.
        self.exe = shutil.copy(EXE, self.path("Velmorix"))
        os.chmod(self.exe, 0o755)

    def run_cases(self, volume, mount, cases):
        """Runs each case in a directory of its own on the volume, in one
        namespace; gives, per case, the runs' (status, stdout) and what the
        directory holds at the end: name -> (bytes, uid)."""
        work = self.path("work-" + volume.replace(" ", "-"))
        # The copy the other users may run, through the launcher where the
        # build needs one (qemu-user for a cross build).
        program = shlex.join(self.command(exe=self.exe))
        os.mkdir(work)
        lines = [f'W="{work}"; M="$W/mnt"; mkdir "$M"',
                 f"trap 'umount \"$M\" 2>/dev/null || true' EXIT; {mount}"]
        for number, case in enumerate(cases):
            c = f'"$M/c{number}"'
            lines.append(f"mkdir {c}; chmod {case['mode']:o} {c}; "
                         f"chown {case.get('owner', 0)} {c}")
            for name, (what, owner) in case["files"].items():
                lines.append(f'cp "$D/{what}" {c}/{shlex.quote(name)}; '
                             f"chown {owner}:{owner} {c}/{shlex.quote(name)}")
            for extra in case.get("setup", []):
                lines.append(extra.replace("$C", c))
            for run, (uid, arguments) in enumerate(case["runs"]):
                out = f'"$W/c{number}.{run}"'
                lines.append(
                    f"( cd {c} && status=0; {as_user(uid)}{program} "
                    f"{arguments} > {out}.stdout || status=$?; "
                    f"echo $status > {out}.status )")
            # Each name with its owner; a regular file's bytes beside it.
            lines.append(f'mkdir "$W/c{number}.files"; '
                         f'for f in $(ls -A {c}); do '
                         f'stat -c %u {c}/"$f" > "$W/c{number}.files/$f.uid"; '
                         f'if [ -f {c}/"$f" ] && [ ! -L {c}/"$f" ]; then '
                         f'cp {c}/"$f" "$W/c{number}.files/$f"; fi; done')
            for extra in case.get("cleanup", []):
                lines.append(extra.replace("$C", c))
        result = self.in_namespace("\n".join(lines))
        self.assertEqual(result.returncode, 0, result.stderr)
        ends = []
        for number, case in enumerate(cases):
            runs = []
            for run in range(len(case["runs"])):
                with open(f"{work}/c{number}.{run}.status") as status:
                    code = int(status.read())
                with open(f"{work}/c{number}.{run}.stdout", "rb") as stdout:
                    runs.append((code, stdout.read()))
            files = {}
            held = f"{work}/c{number}.files"
            for entry in os.listdir(held):
                if not entry.endswith(".uid"):
                    continue
                name = entry[:-len(".uid")]
                with open(os.path.join(held, entry)) as uid:
                    owner = int(uid.read())
                what = None  # not a regular file
                if os.path.exists(os.path.join(held, name)):
                    with open(os.path.join(held, name), "rb") as data:
                        what = self.what(data.read())
                files[name] = (what, owner)
            ends.append((runs, files))
        return ends

    def what(self, data):
        """Which of the cases' files DATA is, by digest; or a description
        of bytes that none of them holds."""
        for what, contents in self.contents.items():
            if image_difference(data, contents) is None:
                return what
        return f"{len(data)} unknown bytes"

    def left_beside(self, why):
        return failure(f"Cannot replace output file ({self.aside} is left "
                       f"beside it: {why}).")

    def cases(self, volume):
        """(title, case, runs' endings, what is left) for VOLUME."""
        rename_over = volume != "no rename over"
        refused = self.left_beside(
            "the program cannot show it to be the old output its own run "
            "left there, and leaves it alone")
        # In a sticky directory, a rename over another user's file is
        # refused by the kernel, before any file system is asked.
        sticky_refusal = failure(
            "Cannot replace output file (Operation not permitted).")
        aside_taken = failure(
            "Cannot replace output file (the old one cannot be moved aside: "
            f"{self.aside} exists).")
        immutable = [] if volume != "ext4" else [
            ("the run's source under the aside name, the output immutable: "
             "the run fails and the source stays",
             {"mode": 0o755,
              "files": {self.aside: (SOURCE, 0), "out.bin": ("old", 0)},
              "setup": ["chattr +i $C/out.bin"],
              "runs": [(0, f"{self.aside} out.bin")],
              "cleanup": ["chattr -i $C/out.bin"]},
             [(1, failure(
                 "Cannot replace output file (Operation not permitted)."))],
             {self.aside: (SOURCE, 0), "out.bin": ("old", 0)}),
        ]
        # A name too long to take ".Velmorix-old-<tag>" within 255 bytes:
        # its aside name is cut short, and found again by that name.
        long_name = "L" * 236 + ".bin"
        long_aside = moved_aside_name(long_name, self.image)
        return immutable + [
            ("a long name's leftover, the name empty: put back, replaced",
             {"mode": 0o755,
              "files": {"in.bin": (SOURCE, 0), long_aside: ("old", 0)},
              "runs": [(0, f"in.bin {long_name}")]},
             [(0, b"")], {"in.bin": (SOURCE, 0), long_name: (IMAGE, 0)}),
            ("a long name replaced, the old one moved aside where it must",
             {"mode": 0o755,
              "files": {"in.bin": (SOURCE, 0), long_name: ("old", 0)},
              "runs": [(0, f"in.bin {long_name}")]},
             [(0, b"")], {"in.bin": (SOURCE, 0), long_name: (IMAGE, 0)}),
            ("an in-place run stopped with its source aside: the next run "
             "names the file, and leaves it",
             {"mode": 0o755,
              "files": {moved_aside_name("in.bin", self.image):
                        (SOURCE, 0)},
              "runs": [(0, "in.bin in.bin")]},
             [(1, failure(
                 "Bad source file size (it is missing, and "
                 f"{moved_aside_name('in.bin', self.image)} beside it is a "
                 "file a stopped run moved aside from its name: rename it "
                 "back)."))],
             {moved_aside_name("in.bin", self.image): (SOURCE, 0)}),
            ("the run's source under the aside name: never removed",
             {"mode": 0o755,
              "files": {self.aside: (SOURCE, 0), "out.bin": ("old", 0)},
              "runs": [(0, f"{self.aside} out.bin")]},
             [(0, b"")] if rename_over else [(1, aside_taken)],
             {self.aside: (SOURCE, 0),
              "out.bin": (IMAGE if rename_over else "old", 0)}),
            ("a run that only reads leaves its directory as it was",
             {"mode": 0o755,
              "files": {"in.bin": (SOURCE, 0),
                        moved_aside_name("in.bin", self.image): ("old", 0)},
              "setup": ["mkdir $C/b"],
              "runs": [(0, "in.bin b/out.bin")]},
             [(0, b"")],
             {"in.bin": (SOURCE, 0),
              moved_aside_name("in.bin", self.image): ("old", 0),
              "b": (None, 0)}),
            ("alice's own leftover, the name empty: put back, replaced",
             {"mode": 0o755, "owner": ALICE,
              "files": {"in.bin": (SOURCE, ALICE), self.aside: ("old", ALICE)},
              "runs": [(ALICE, "in.bin out.bin")]},
             [(0, b"")], {"in.bin": (SOURCE, ALICE),
                          "out.bin": (IMAGE, ALICE)}),
            ("alice's leftover beside her own file of another image of "
             "the same size at the name: the leftover stays",
             {"mode": 0o755, "owner": ALICE,
              "files": {"in.bin": (SOURCE, ALICE), self.aside: ("old", ALICE),
                        "out.bin": (OTHER_IMAGE, ALICE)},
              "runs": [(ALICE, "in.bin out.bin")]},
             [(0, b"")] if rename_over else [(1, aside_taken)],
             {"in.bin": (SOURCE, ALICE), self.aside: ("old", ALICE),
              "out.bin": (IMAGE if rename_over else OTHER_IMAGE, ALICE)}),
            ("alice's run beside bob's leftover in bob's own directory: "
             "not hers to settle, however the directory is kept (her run "
             "goes on, and may not create the output there)",
             {"mode": 0o755, "owner": BOB,
              "files": {"in.bin": (SOURCE, BOB), self.aside: ("old", BOB)},
              "runs": [(ALICE, "in.bin out.bin")]},
             [(1, failure("Cannot create output file (Permission denied)."))],
             {"in.bin": (SOURCE, BOB), self.aside: ("old", BOB)}),
            ("root settles alice's leftover in alice's own directory",
             {"mode": 0o755, "owner": ALICE,
              "files": {"in.bin": (SOURCE, ALICE), self.aside: ("old", ALICE),
                        "out.bin": (IMAGE, ALICE)},
              "runs": [(0, "in.bin out.bin")]},
             [(0, b"")], {"in.bin": (SOURCE, ALICE),
                          "out.bin": (IMAGE, ALICE)}),
            ("alice's leftover in a sticky directory survives another "
             "user's copy of the image at the name",
             {"mode": 0o1777,
              "files": {"in.bin": (SOURCE, ALICE), self.aside: ("old", ALICE),
                        "out.bin": (IMAGE, NOBODY)},
              "runs": [(ALICE, "in.bin out.bin"), (0, "in.bin out.bin"),
                       (0, "out.bin other.bin")]},
             [(1, sticky_refusal),
              (0, b"") if rename_over else (1, aside_taken),
              (1, failure("Bad source file size."))],
             {"in.bin": (SOURCE, ALICE), self.aside: ("old", ALICE),
              "out.bin": (IMAGE, 0 if rename_over else NOBODY)}),
            # A file at the aside name that is not the caller's own (here
            # alice's, or anyone's planted there) never stops another
            # user's run, and is left as it is.
            ("another user's run of the same image beside alice's "
             "leftover goes on and leaves it",
             {"mode": 0o1777,
              "files": {"in.bin": (SOURCE, ALICE), self.aside: ("old", ALICE)},
              "runs": [(BOB, "in.bin out.bin"), (0, "in.bin out.bin")]},
             [(0, b""), (0, b"") if rename_over else (1, aside_taken)],
             {"in.bin": (SOURCE, ALICE), self.aside: ("old", ALICE),
              "out.bin": (IMAGE, 0 if rename_over else BOB)}),
            ("root's run into a new name beside a file another user "
             "planted at the aside name goes on and leaves it",
             {"mode": 0o1777,
              "files": {"in.bin": (SOURCE, 0), self.aside: ("old", NOBODY)},
              "runs": [(0, "in.bin out.bin")]},
             [(0, b"")],
             {"in.bin": (SOURCE, 0), self.aside: ("old", NOBODY),
              "out.bin": (IMAGE, 0)}),
            ("another user's run of another image takes the name; alice's "
             "next run leaves her leftover and says why it stops",
             {"mode": 0o1777,
              "files": {"in.bin": (SOURCE, ALICE),
                        "in2.bin": (OTHER_SOURCE, BOB),
                        self.aside: ("old", ALICE)},
              "runs": [(BOB, "in2.bin out.bin"), (ALICE, "in.bin out.bin")]},
             [(0, b""), (1, sticky_refusal)],
             {"in.bin": (SOURCE, ALICE), "in2.bin": (OTHER_SOURCE, BOB),
              self.aside: ("old", ALICE), "out.bin": (OTHER_IMAGE, BOB)}),
            ("a second link to the leftover: left, and the run refuses",
             {"mode": 0o755,
              "files": {"in.bin": (SOURCE, 0), self.aside: ("old", 0)},
              "setup": [f"ln $C/{self.aside} $C/kept.bin"],
              "runs": [(0, "in.bin out.bin")]},
             [(1, refused)],
             {"in.bin": (SOURCE, 0), self.aside: ("old", 0),
              "kept.bin": ("old", 0)}),
        ]

    def check(self, volume, mount):
        cases = self.cases(volume)
        ends = self.run_cases(volume, mount, [case for _, case, _, _ in cases])
        for (title, _, runs, left), (made, files) in zip(cases, ends):
            with self.subTest(volume=volume, case=title):
                self.assertEqual(made, runs)
                self.assertEqual(files, left)

    def test_on_tmpfs(self):
        self.check(*VOLUMES[0])

    def test_on_a_file_system_that_cannot_rename_over_a_file(self):
        self.check(*VOLUMES[1])

    def test_on_ext4(self):
        for tool in ("mkfs.ext4", "chattr"):
            if shutil.which(tool) is None:
                self.skipTest(f"{tool} is not installed (Debian package "
                              "e2fsprogs)")
        self.check(*VOLUMES[2])

    def test_a_failed_put_back_refuses(self):
        # The put-back is the run's first renameat2; it fails. The old
        # output stays aside, the name empty, and the line names the file.
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed (Debian package strace)")
        self.write(self.aside, OLD)
        result = self.run_program(
            "in", "out.bin",
            prefix=["strace", "-f", "-qq", "-o", "/dev/null",
                    "-e", "inject=renameat2:error=EIO:when=1"])
        self.assertRun(result, 1, self.left_beside("Input/output error"))
        self.assertEqual(self.read(self.aside), OLD)
        self.assertFalse(os.path.exists(self.path("out.bin")))

    def test_another_users_lease_on_the_name_does_not_stall_the_run(self):
        # In a sticky directory another user plants a file at the aside
        # name and one at the output's name, and holds a write lease on
        # the latter, ignoring the signal that asks them to let go: an
        # open for reading that waits for a lease to break waits the
        # kernel's lease-break-time (45 s by default). Looking at what the
        # name holds must not wait for anyone.
        shared = self.path("shared")
        os.mkdir(shared)
        os.chmod(shared, 0o1777)
        shutil.copy(self.path(SOURCE), os.path.join(shared, "in.bin"))
        ready, told = os.pipe()
        holder = os.fork()
        if holder == 0:  # the other user
            try:
                os.close(ready)
                signal.signal(signal.SIGIO, signal.SIG_IGN)
                os.chdir(shared)
                os.setgroups([])
                os.setgid(NOBODY)
                os.setuid(NOBODY)
                for name, data in ((self.aside, b"nobody's"),
                                   ("out.bin", b"nobody's output")):
                    with open(name, "wb") as planted:
                        planted.write(data)
                held = os.open("out.bin", os.O_RDONLY)
                fcntl.fcntl(held, fcntl.F_SETLEASE, fcntl.F_WRLCK)
                os.write(told, b"held")
                time.sleep(120)
            finally:
                os._exit(0)
        os.close(told)
        self.addCleanup(os.waitpid, holder, 0)
        self.addCleanup(os.kill, holder, signal.SIGKILL)
        self.assertEqual(os.read(ready, 4), b"held")
        os.close(ready)
        started = time.monotonic()
        result = self.run_program("shared/in.bin", "shared/out.bin")
        took = time.monotonic() - started
        # Nobody's aside file is not the run's to settle: it stays, and
        # the output's name is replaced as in any sticky directory.
        self.assertRun(result, 0, b"")
        self.assertFile("shared/out.bin", self.image)
        self.assertEqual(self.read(f"shared/{self.aside}"), b"nobody's")
        self.assertLess(took, 20, "the run waited for another user's lease")


@needs_linux("flock(1), signals and /proc")
class NameLockTest(E2ETestCase):
    """The lock is on an output's name, never on its directory, and held
    only around the rename and the look after it."""

    def setUp(self):
        super().setUp()
        self.source = source_image(29)
        self.write("in.bin", self.source)
        os.mkdir(self.path("sub"))

    def test_a_wrappers_lock_on_the_directory_does_not_stall_the_run(self):
        if shutil.which("flock") is None:
            self.skipTest("flock is not installed (Debian package "
                          "util-linux)")
        started = time.monotonic()
        result = run_command(
            ["flock", self.path("sub"), *self.command("in.bin",
                                                      "sub/out.bin")],
            cwd=self.dir, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, timeout=60)
        took = time.monotonic() - started
        self.assertRun(result, 0, b"")
        self.assertFile("sub/out.bin", expected_target(self.source))
        # Far below the 10 s a run may wait for a lock (a lock on the
        # directory would have kept it waiting that long).
        self.assertLess(took, 5, "the run waited for its caller's lock")

    def test_runs_of_one_user_into_one_name_take_turns(self):
        # One run held for six seconds just after its rename (its lock on
        # sub/out.bin taken); a run of the same user into that name,
        # started once the lock is seen bound, waits until it is let go.
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed (Debian package strace)")
        later = source_image(33)
        self.write("later.bin", later)
        directory = os.stat(self.path("sub"))
        name = replace_lock_name(os.geteuid(), directory.st_dev,
                                 directory.st_ino, "out.bin")
        held = self.start(
            ["strace", "-f", "-qq", "-o", "/dev/null", "-e",
             f"inject={RENAMEAT}:delay_exit=6000000:when=1",
             *self.command("in.bin", "sub/out.bin")],
            cwd=self.dir, env=untraced_environment(), stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        wait_for(lambda: name in bound_lock_names())
        seen = time.monotonic()
        other = self.run_program("later.bin", "sub/out.bin")
        waited = time.monotonic() - seen
        self.assertRun(other, 0, b"")
        stdout, stderr = held.communicate(timeout=60)
        self.assertEqual((held.returncode, stdout), (0, b""), stderr)
        # The held run lets go six seconds after its rename, which came
        # after its lock was bound: a run that did not wait would have
        # ended within a moment.
        self.assertGreater(waited, 3, "the run did not wait for the lock")
        self.assertEqual(self.listing(self.path("sub")), ["out.bin"])
        self.assertFile("sub/out.bin", expected_target(later))

    def test_runs_into_other_names_do_not_wait(self):
        # One run held just after its rename (its lock on sub/one.bin
        # taken); a run into sub/two.bin of the same directory, started
        # then, ends while the first is still held.
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed (Debian package strace)")
        held = self.start(
            ["strace", "-f", "-qq", "-o", "/dev/null", "-e",
             "inject=renameat,renameat2:delay_exit=6000000:when=1",
             *self.command("in.bin", "sub/one.bin")],
            cwd=self.dir, env=untraced_environment(), stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(held.kill)
        wait_for(lambda: os.path.exists(self.path("sub/one.bin")))
        started = time.monotonic()
        other = self.run_program("in.bin", "sub/two.bin")
        took = time.monotonic() - started
        self.assertRun(other, 0, b"")
        self.assertIsNone(held.poll(), "the held run ended first")
        self.assertLess(took, 4)
        stdout, stderr = held.communicate(timeout=60)
        self.assertEqual((held.returncode, stdout), (0, b""), stderr)
        self.assertEqual(self.listing(self.path("sub")),
                         ["one.bin", "two.bin"])


# A process that takes the abstract socket name argv[2] as a squatter of
# the kind argv[1] would, prints its effective uid once it holds it, and
# holds it until its standard input closes.
SQUATTER = r"""
import os, socket, sys
kind, name = sys.argv[1], b"\0" + sys.argv[2].encode()
held = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
held.bind(name)
knocks = []
if kind == "listening":
    held.listen(1024)  # never full while a run asks it
elif kind == "full":
    held.listen(0)
    while True:
        knock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        knock.setblocking(False)
        try:
            knock.connect(name)
        except BlockingIOError:
            break
        knocks.append(knock)
print(os.geteuid(), flush=True)
sys.stdin.read()
"""


def bound_lock_names():
    """The lock names (without their "@") bound in this network namespace,
    as anyone may read them."""
    with open("/proc/net/unix") as sockets:
        return {line.split()[-1][1:] for line in sockets
                if line.split()[-1].startswith("@Velmorix-replace-")}


@needs_linux("abstract Unix sockets, setpriv and user namespaces")
@needs_root("the squatters are other users (setpriv)")
class SquattedNameLockTest(E2ETestCase):
    """The lock on an output's name is an abstract Unix socket, which
    anyone in the network namespace may bind and see in /proc/net/unix.
    Its name is a digest of the caller's uid, the directory's device and
    inode and the folded leaf: it shows none of them, yet anyone who can
    look at the directory can compute it, and so can these tests
    (replace_lock_name, written again from its description). One case
    holds a real run of root's at its rename under strace and finds
    exactly that name bound, so the squatters of the other bind the very
    name a run of root's into sub/out.bin takes: another user squats on it
    (uid 1234, directly and as root of its own user namespace sharing the
    network namespace) as a listening socket, one only bound, and one
    whose queue is full. Root's run into the name is not
    kept waiting by any of them: it ends as a run with nothing in the way
    does, correct, in less than half a second more than such a run took
    (where it waited, it would take ten seconds)."""

    def setUp(self):
        super().setUp()
        for tool, package in (("setpriv", "util-linux"),
                              ("unshare", "util-linux"),
                              ("strace", "strace")):
            if shutil.which(tool) is None:
                self.skipTest(f"{tool} is not installed (Debian package "
                              f"{package})")
        self.source = source_image(34)
        self.write("in.bin", self.source)
        os.mkdir(self.path("sub"))
        directory = os.stat(self.path("sub"))
        self.name = replace_lock_name(os.geteuid(), directory.st_dev,
                                      directory.st_ino, "out.bin")

    def test_the_lock_is_the_named_digest(self):
        # Its leaf in another case shares it (the name is folded).
        held = self.start(
            ["strace", "-f", "-qq", "-o", "/dev/null", "-e",
             f"inject={RENAMEAT}:delay_exit=1000000:when=1",
             *self.command("in.bin", "sub/OUT.bin")],
            cwd=self.dir, env=untraced_environment(), stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        wait_for(lambda: self.name in bound_lock_names())
        stdout, stderr = held.communicate(timeout=60)
        self.assertEqual((held.returncode, stdout), (0, b""), stderr)
        self.assertNotIn(self.name, bound_lock_names())
        self.assertEqual(self.listing(self.path("sub")), ["OUT.bin"])
        self.assertFile("sub/OUT.bin", expected_target(self.source))

    def test_another_users_squat_costs_a_run_nothing(self):
        started = time.monotonic()
        self.assertRun(self.run_program("in.bin", "sub/alone.bin"), 0, b"")
        alone = time.monotonic() - started
        image = expected_target(self.source)
        other = ["setpriv", f"--reuid={ALICE}", f"--regid={ALICE}",
                 "--clear-groups"]
        own_namespace = [*other, "unshare", "--user", "--map-root-user"]
        for kind, prefix, uid in (
                ("listening", other, ALICE),
                ("bound", other, ALICE),
                ("full", other, ALICE),
                ("listening", own_namespace, 0),
                ("full", own_namespace, 0)):
            with self.subTest(kind=kind, namespace=prefix is own_namespace):
                with self.start(
                        [*prefix, "python3", "-c", SQUATTER, kind, self.name],
                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                        stderr=subprocess.PIPE) as squatter:
                    told = squatter.stdout.readline()
                    if (prefix is own_namespace and told == b""
                            and squatter.wait(timeout=60) != 0):
                        self.skipTest("no user namespaces for ordinary users "
                                      "here: " + squatter.stderr.read().decode(
                                          errors="replace"))
                    self.assertEqual(told, f"{uid}\n".encode())
                    self.assertIn(self.name, bound_lock_names())
                    started = time.monotonic()
                    result = self.run_program("in.bin", "sub/out.bin")
                    took = time.monotonic() - started
                    squatter.stdin.close()
                    self.assertEqual(squatter.wait(timeout=60), 0)
                self.assertRun(result, 0, b"")
                self.assertFile("sub/out.bin", image)
                self.assertEqual(self.listing(self.path("sub")),
                                 ["alone.bin", "out.bin"])
                self.assertLess(took, alone + 0.5,
                                "the run waited for the squatter")


@needs_linux("strace, mount namespaces")
@needs_root("/proc is unmounted in a private mount namespace")
@unittest.skipIf("ASAN_OPTIONS" in os.environ,
                 "not under the sanitizers: their runtime reads /proc before "
                 "the program starts")
class WithoutProcTest(E2ETestCase):
    """The look after the rename needs no lock where the file system
    renames over files; without /proc it cannot tell a later file renamed
    over the new one from one swapped in, but where the directory is the
    caller's alone only a later run can have done it (status 0), and
    anywhere else the run says it cannot tell (status 1)."""

    def test_a_later_file_renamed_over_the_new_one(self):
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed (Debian package strace)")
        self.write("in.bin", source_image(31))
        later = expected_target(source_image(32))
        self.write("later.bin", later)
        os.mkdir(self.path("private"), 0o755)
        os.mkdir(self.path("shared"))
        os.chmod(self.path("shared"), 0o777)
        result = self.in_namespace(f"""
            umount -l /proc || exit 99
            for dir in private shared; do
                strace -f -qq -o /dev/null \
                    -e inject={RENAMEAT}:delay_exit=1500000:when=1 \
                    $EXE "$D/in.bin" "$D/$dir/out.bin" > "$D/$dir.stdout" &
                pid=$!
                until [ "$(stat -c %s "$D/$dir/out.bin" 2>/dev/null)" = \
                        {TARGET_SIZE} ]; do sleep 0.02; done
                cp "$D/later.bin" "$D/$dir/later"
                mv "$D/$dir/later" "$D/$dir/out.bin"
                status=0; wait $pid || status=$?
                echo $status > "$D/$dir.status"
            done""")
        self.assertEqual(result.returncode, 0, result.stderr)
        untold = failure("Cannot check output file (another file has its "
                         "name now, and whether the new one had it first "
                         "cannot be told here).")
        for directory, status, stdout in (("private", b"0\n", b""),
                                          ("shared", b"1\n", untold)):
            with self.subTest(directory=directory):
                self.assertEqual((self.read(f"{directory}.status"),
                                  self.read(f"{directory}.stdout")),
                                 (status, stdout))
                self.assertEqual(self.listing(self.path(directory)),
                                 ["out.bin"])
                self.assertFile(f"{directory}/out.bin", later)


@unittest.skipUnless(WINDOWS and LINUX_HOST, "Windows under Wine only: two "
                     "names that differ only in case, made on Linux")
class WineCaseCollisionTest(E2ETestCase):
    """A folder holding a.bin and A.BIN (made here on Linux; a
    case-sensitive folder on Windows): Wine's ReplaceFileW moves a.bin
    aside, and neither it nor a plain move can then give the new file the
    name, which A.BIN holds to Wine's case-blind eye. The old a.bin is never
    removed for it: it is put back, or left aside and named."""

    def test_the_old_file_survives_a_name_that_differs_in_case(self):
        source = source_image(30)
        image = expected_target(source)
        self.write("in.bin", source)
        self.write("a.bin", b"old a")
        self.write("A.BIN", b"old A")
        result = self.run_program("in.bin", "a.bin")
        # Wine's ReplaceFileW moved a.bin aside; the new file cannot take
        # the name (A.BIN holds it, as Wine sees names), nor can a.bin go
        # back: it is left aside, and the line names it.
        aside = moved_aside_name("a.bin", image)
        self.assertRun(result, 1, failure(
            "Cannot replace output file (File already exists; the old one "
            f"is left as {aside})."))
        self.assertEqual(self.listing(), sorted(["A.BIN", aside, "in.bin"]))
        self.assertFile(aside, b"old a")
        self.assertFile("A.BIN", b"old A")
        self.assertFile("in.bin", source)
        # The same run again: the name a.bin now reaches A.BIN, stored
        # under another spelling, beside a.bin's old file. It refuses, as
        # where the name is empty, and both files stay as they are.
        result = self.run_program("in.bin", "a.bin")
        self.assertRun(result, 1, failure(
            f"Cannot replace output file ({aside} is left beside it: the "
            "program cannot show it to be the old output its own run left "
            "there, and leaves it alone)."))
        self.assertEqual(self.listing(), sorted(["A.BIN", aside, "in.bin"]))
        self.assertFile(aside, b"old a")
        self.assertFile("A.BIN", b"old A")
        self.assertFile("in.bin", source)


if __name__ == "__main__":
    main()
