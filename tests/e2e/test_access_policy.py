"""End-to-end suite AccessPolicy: which nodes the program trusts and where
the new output's owner, group, bits and access list come from, as root
and as ordinary users, in user namespaces and without /proc.

One CTest test, e2e.AccessPolicy; the harness is harness.py. Every rule is
shown by a table of facts in the unit tests (access_policy_test.cpp); the
cases here are the ways people and attackers meet them.

The users: the program runs as root or as ALICE (1234); BOB (1235) is her
team mate and CAROL (1236) another member of their group TEAM (2000);
nobody (65534) is the other local user who plants things. Root's own
permission bits stop nobody from reading, so every "cannot read" is
checked as the user in question (setpriv)."""

import os
import resource
import shlex
import shutil
import stat
import subprocess
import threading
import unittest

from harness import (
    EXE, LAUNCHER, NOBODY, E2ETestCase, expected_target, failure, main,
    needs_linux, needs_root, source_image, untraced_environment)

ALICE, BOB, CAROL = 1234, 1235, 1236
TEAM = 2000


def as_user(uid, groups=(), umask=None):
    """The command prefix that runs the rest as `uid` (its own group
    `uid`), with `groups` as its other groups and `umask`."""
    prefix = ["setpriv", f"--reuid={uid}", f"--regid={uid}"]
    prefix += ([f"--groups={','.join(map(str, groups))}"] if groups
               else ["--clear-groups"])
    if umask is not None:
        prefix += ["sh", "-c", f'umask {umask:03o}; exec "$@"', "sh"]
    return prefix


@needs_linux("owners, access lists, namespaces and setpriv")
@needs_root("the cases give files to other users and run as them")
class AccessPolicyTest(E2ETestCase):
    def setUp(self):
        super().setUp()
        if shutil.which("setpriv") is None:
            self.skipTest("setpriv is not installed (Debian package "
                          "util-linux)")
        # The other users pass through the test's directory.
        os.chmod(self.dir, 0o755)
        self.source = source_image(21)
        self.image = expected_target(self.source)
        # A copy that the other users may run, wherever the build is.
        self.exe = shutil.copy(EXE, self.path("Velmorix"))
        os.chmod(self.exe, 0o755)

    def mkdir(self, name, mode, owner=0, group=None):
        os.mkdir(self.path(name))
        os.chown(self.path(name), owner, owner if group is None else group)
        os.chmod(self.path(name), mode)

    def put(self, name, data, mode, owner=0, group=None):
        self.write(name, data)
        os.chown(self.path(name), owner, owner if group is None else group)
        os.chmod(self.path(name), mode)

    def run_as(self, uid, *args, groups=(), umask=0o022):
        return self.run_program(*args, prefix=as_user(uid, groups, umask),
                                exe=self.exe)

    def can_read(self, uid, name, groups=()):
        """Whether `uid` can read the file `name` (its own permissions)."""
        return subprocess.run(
            as_user(uid, groups) + ["cat", self.path(name)],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL).returncode == 0

    def assertOutput(self, name, mode, owner=0, group=None):
        status = os.lstat(self.path(name))
        self.assertTrue(stat.S_ISREG(status.st_mode), oct(status.st_mode))
        self.assertEqual((stat.S_IMODE(status.st_mode), status.st_uid),
                         (mode, owner))
        if group is not None:
            self.assertEqual(status.st_gid, group)
        self.assertFile(name, self.image)

    def in_user_namespace(self, script):
        """Runs `script` as ALICE in a user namespace of her own, where she
        is root (as podman or docker make a rootless container), with a
        mount and PID namespace and a /proc of its own. $EXE is the
        program, $D the test's directory."""
        if shutil.which("unshare") is None:
            self.skipTest("unshare is not installed (Debian package "
                          "util-linux)")
        result = subprocess.run(
            as_user(ALICE) + [
                "unshare", "--user", "--map-root-user", "--mount", "--pid",
                "--fork", "--mount-proc", "sh", "-ec", script],
            env=self.namespace_environment(), cwd=self.dir,
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, timeout=120)
        if result.returncode == 1 and b"unshare" in result.stderr:
            self.skipTest("no user namespaces for ordinary users here: "
                          + result.stderr.decode(errors="replace"))
        self.skip_if_unmade(result.returncode, result.stderr)
        return result

    # -- A file at the output's name lends nothing but the caller's own.

    def test_a_planted_file_lends_no_owner(self):
        # Case 1: root converts its own world-readable image in a sticky
        # world-writable directory, as /tmp is, with the default output,
        # whose name nobody had taken first. The new output is root's, with
        # root's umask: nobody cannot rewrite the image root goes on to use.
        self.mkdir("tmp", 0o1777)
        self.put("tmp/dump.bin", self.source, 0o644)
        self.put("tmp/dump_raw.bin", b"nobody's", 0o666, owner=NOBODY)
        self.assertRun(self.run_program("tmp/dump.bin"), 0, b"")
        self.assertOutput("tmp/dump_raw.bin", 0o644)
        self.assertNotEqual(subprocess.run(
            as_user(NOBODY) + ["sh", "-c", 'echo x >> "$0"',
                               self.path("tmp/dump_raw.bin")],
            stderr=subprocess.DEVNULL).returncode, 0)
        # Case 2: a 0644 image in root's private directory, a strict umask,
        # and nobody's file at the output's name: the output is root's, and
        # nobody, who could never reach the image, cannot read it.
        self.mkdir("private", 0o700)
        self.put("private/secret.bin", self.source, 0o644)
        self.put("tmp/out.bin", b"nobody's", 0o644, owner=NOBODY)
        result = self.run_program("private/secret.bin", "tmp/out.bin",
                                  preexec_fn=lambda: os.umask(0o077))
        self.assertRun(result, 0, b"")
        self.assertOutput("tmp/out.bin", 0o600)
        self.assertFalse(self.can_read(NOBODY, "tmp/out.bin"))

    def test_a_team_mates_file_does_not_override_the_umask(self):
        # Case 3: Alice, umask 077, converts her private image (0644 in her
        # private directory) into a set-group-ID team directory where Bob
        # made a 0666 file first.
        self.mkdir("team", 0o2775, group=TEAM)
        self.mkdir("alice", 0o700, owner=ALICE)
        self.put("alice/mine.bin", self.source, 0o644, owner=ALICE)
        self.put("team/out.bin", b"Bob's", 0o666, owner=BOB, group=TEAM)
        result = self.run_as(ALICE, self.path("alice/mine.bin"),
                             self.path("team/out.bin"), groups=[TEAM],
                             umask=0o077)
        self.assertRun(result, 0, b"")
        self.assertOutput("team/out.bin", 0o600, owner=ALICE, group=TEAM)
        self.assertFalse(self.can_read(BOB, "team/out.bin", groups=[TEAM]))

    def test_a_users_own_output_in_her_own_directory_stays_hers(self):
        # Root converts Alice's own dump in her own directory: the output
        # she had stays hers, with its bits and group. Where a directory on
        # the way keeps her from the dump, it does not.
        self.mkdir("alice", 0o755, owner=ALICE)
        self.put("alice/dump.bin", self.source, 0o644, owner=ALICE)
        self.put("alice/dump_raw.bin", b"hers", 0o640, owner=ALICE,
                 group=TEAM)
        self.assertRun(self.run_program("alice/dump.bin"), 0, b"")
        self.assertOutput("alice/dump_raw.bin", 0o640, owner=ALICE,
                          group=TEAM)
        self.put("alice/dump_raw.bin", b"hers", 0o640, owner=ALICE)
        os.chmod(self.dir, 0o700)
        self.assertRun(self.run_program("alice/dump.bin"), 0, b"")
        self.assertOutput("alice/dump_raw.bin", 0o644)

    # -- Access lists.

    def setfacl(self, *args):
        if shutil.which("setfacl") is None:
            self.skipTest("setfacl is not installed (Debian package acl)")
        result = subprocess.run(["setfacl", *args], stderr=subprocess.PIPE)
        if result.returncode != 0:
            self.skipTest("no access lists here: "
                          + result.stderr.decode(errors="replace"))

    def getfacl(self, name):
        return subprocess.run(
            ["getfacl", "--omit-header", "--numeric", self.path(name)],
            stdout=subprocess.PIPE, check=True, text=True).stdout.split()

    def test_an_access_list_is_carried(self):
        # Case 4: a 0644 image whose access list keeps nobody out.
        self.put("in.bin", self.source, 0o644)
        self.setfacl("-m", f"u:{NOBODY}:---", self.path("in.bin"))
        self.assertRun(self.run_program("in.bin", "out.bin"), 0, b"")
        self.assertFile("out.bin", self.image)
        self.assertIn(f"user:{NOBODY}:---", self.getfacl("out.bin"))
        self.assertFalse(self.can_read(NOBODY, "out.bin"))
        self.assertTrue(self.can_read(BOB, "out.bin"))

    def test_group_bits_that_are_a_mask_give_the_group_nothing(self):
        # Case 5: Alice's image is 0600, and its access list lets Bob read
        # it (ls shows 0640: the group bits are the list's mask). Made in a
        # set-group-ID team directory, the output belongs to the team, and
        # still only Bob of the team may read it.
        self.mkdir("team", 0o2775, group=TEAM)
        self.put("team/dump.bin", self.source, 0o600, owner=ALICE, group=TEAM)
        self.setfacl("-m", f"u:{BOB}:r", self.path("team/dump.bin"))
        result = self.run_as(ALICE, self.path("team/dump.bin"),
                             groups=[TEAM])
        self.assertRun(result, 0, b"")
        self.assertFile("team/dump_raw.bin", self.image)
        status = os.stat(self.path("team/dump_raw.bin"))
        self.assertEqual(status.st_gid, TEAM)
        self.assertEqual(stat.S_IMODE(status.st_mode), 0o640)
        listed = self.getfacl("team/dump_raw.bin")
        self.assertIn("group::---", listed)
        self.assertIn(f"user:{BOB}:r--", listed)
        self.assertTrue(self.can_read(BOB, "team/dump_raw.bin"))
        self.assertFalse(self.can_read(CAROL, "team/dump_raw.bin",
                                       groups=[TEAM]))

    # -- Links, FIFOs and devices.

    def test_long_link_chains_cost_milliseconds(self):
        # Case 6: nobody lays out 79 links of 4 KiB, each "d/../d/../..."
        # and then the next link, in their own directory. The kernel refuses
        # such a chain after 40 links, in a few milliseconds; so does the
        # program, both as the output's and as the source's directory.
        self.mkdir("home", 0o755, owner=NOBODY)
        self.mkdir("home/d", 0o755, owner=NOBODY)
        count = 79
        for number in range(1, count + 1):
            last = f"l{number + 1}" if number < count else "d"
            link = self.path(f"home/l{number}")
            os.symlink("d/../" * 800 + last, link)
            os.lchown(link, NOBODY, NOBODY)
        self.put("in.bin", self.source, 0o644)
        loop = failure("Cannot create output file (Too many levels of "
                       "symbolic links).")
        for args, expected in ((("in.bin", "home/l1/out.bin"), loop),
                               (("home/l1/in.bin",),
                                b"Exception: ERROR: Bad source file "
                                b"size.\r\n")):
            with self.subTest(args=args):
                # Started directly: the harness's own check of the names
                # would follow the chain in Python, which takes longer.
                # Measured in processor time, which a loaded machine does
                # not stretch as it stretches the time on the clock.
                before = resource.getrusage(resource.RUSAGE_CHILDREN)
                result = subprocess.run(
                    [*LAUNCHER, self.exe, *args], cwd=self.dir,
                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE, timeout=120)
                after = resource.getrusage(resource.RUSAGE_CHILDREN)
                used = ((after.ru_utime + after.ru_stime)
                        - (before.ru_utime + before.ru_stime))
                self.assertRun(result, 1, expected)
                self.assertLess(used, 0.5)

    def test_without_openat2_names_cost_milliseconds(self):
        # Where the system refuses openat2 (kernels before 5.6; the seccomp
        # filters of some container runtimes answer ENOSYS or EPERM), the
        # program walks each component by itself: strace refuses it here.
        # The 79 links of the case above still cost milliseconds, and so
        # do deep names: 20000 components of "d/../", and a tree 1500
        # directories deep. Measured in processor time, strace's own
        # included; an emulator's time is not the program's.
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed (Debian package strace)")
        self.mkdir("home", 0o755, owner=NOBODY)
        self.mkdir("home/d", 0o755, owner=NOBODY)
        for number in range(1, 80):
            link = self.path(f"home/l{number}")
            os.symlink("d/../" * 800 + (f"l{number + 1}" if number < 79
                                         else "d"), link)
            os.lchown(link, NOBODY, NOBODY)
        self.put("in.bin", self.source, 0o644)
        os.makedirs(self.path("deep/d"))
        tree = "tree/" + "a/" * 1500
        os.mkdir(self.path("tree"))
        # Deeper than Python's own removal of a tree recurses.
        self.addCleanup(subprocess.run, ["rm", "-rf", self.path("tree")],
                        check=True)
        level = os.open(self.path("tree"), os.O_PATH)
        for _ in range(1500):
            os.mkdir("a", dir_fd=level)
            below = os.open("a", os.O_PATH, dir_fd=level)
            os.close(level)
            level = below
        os.close(level)
        loop = failure("Cannot create output file (Too many levels of "
                       "symbolic links).")
        cases = (
            (("in.bin", "home/l1/out.bin"), 1, loop, None),
            (("home/l1/in.bin",), 1,
             b"Exception: ERROR: Bad source file size.\r\n", None),
            (("in.bin", "deep/" + "d/../" * 20000 + "out.bin"), 0, b"",
             "deep/out.bin"),
            (("in.bin", tree + "out.bin"), 0, b"", tree + "out.bin"),
        )
        for refusal in ("ENOSYS", "EPERM"):
            for args, status, expected, output in cases:
                with self.subTest(refusal=refusal, args=args[-1][:40]):
                    before = resource.getrusage(resource.RUSAGE_CHILDREN)
                    result = subprocess.run(
                        ["strace", "-f", "-qq", "--seccomp-bpf",
                         "-e", "trace=openat2",
                         "-e", f"inject=openat2:error={refusal}",
                         "-o", self.path("trace"),
                         *LAUNCHER, self.exe, *args],
                        cwd=self.dir, env=untraced_environment(),
                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                        stderr=subprocess.PIPE, timeout=120)
                    after = resource.getrusage(resource.RUSAGE_CHILDREN)
                    used = ((after.ru_utime + after.ru_stime)
                            - (before.ru_utime + before.ru_stime))
                    self.assertRun(result, status, expected)
                    # The program asked for openat2 and was refused.
                    with open(self.path("trace"), encoding="utf-8") as trace:
                        self.assertIn(f"= -1 {refusal} ", trace.read())
                    os.remove(self.path("trace"))
                    if output is not None:
                        self.assertOutput(output, 0o644)
                        os.remove(self.path(output))
                    if not LAUNCHER:
                        self.assertLess(used, 0.1)
        self.assertEqual(self.listing(), [
            "Velmorix", "deep", "home", "in.bin", "tree"])
        self.assertEqual(self.listing(self.path("deep")), ["d"])
        self.assertEqual(self.listing(self.path(tree)), [])

    def test_rules_not_shown_elsewhere(self):
        # Case 7. Root's own link, to a device, in root's directory that a
        # group with other members (or everyone) may write without the
        # sticky bit: a member could have renamed it there, so it is
        # replaced, not followed. (A private null device: followed, the
        # link would stay and the image go into it.)
        os.mknod(self.path("null"), 0o666 | stat.S_IFCHR, os.makedev(1, 3))
        self.put("in.bin", self.source, 0o644)
        for mode in (0o775, 0o777):
            with self.subTest(mode=oct(mode)):
                self.mkdir("shared", mode, group=TEAM)
                os.symlink(self.path("null"), self.path("shared/o.bin"))
                self.assertRun(self.run_program("in.bin", "shared/o.bin"), 0,
                               b"")
                self.assertOutput("shared/o.bin", 0o644)
                self.assertTrue(
                    stat.S_ISCHR(os.lstat(self.path("null")).st_mode))
                shutil.rmtree(self.path("shared"))
        # Root's own FIFO in a sticky 1777 directory is root's: written.
        self.mkdir("tmp", 0o1777)
        os.mkfifo(self.path("tmp/fifo"), 0o600)
        received = []
        reader = threading.Thread(target=lambda: received.append(
            self.read("tmp/fifo")))
        reader.start()
        result = self.run_program("in.bin", "tmp/fifo")
        if result.returncode != 0:
            # Refused: the reader still waits for a writer.
            os.close(os.open(self.path("tmp/fifo"), os.O_WRONLY))
        reader.join(timeout=60)
        self.assertRun(result, 0, b"")
        self.assertImage(received[0], self.image, "the FIFO")
        # A device node in another user's directory: refused, untouched.
        self.mkdir("home", 0o755, owner=NOBODY)
        os.mknod(self.path("home/full"), 0o666 | stat.S_IFCHR,
                 os.makedev(1, 7))
        self.assertRun(self.run_program("in.bin", "home/full"), 1, failure(
            "Cannot access output file (full is a device under another "
            "user's control)."))
        self.assertTrue(stat.S_ISCHR(os.lstat(self.path("home/full")).st_mode))

    def test_a_users_links_within_her_own_directory(self):
        # Nobody's own link in nobody's own directory, to nobody's own
        # directory, is followed as the kernel would; where it leads out of
        # theirs, it is refused as before.
        self.mkdir("home", 0o755, owner=NOBODY)
        self.mkdir("home/v2", 0o755, owner=NOBODY)
        self.mkdir("etc", 0o755)
        for name, target in (("home/current", "v2"), ("home/etc", "../etc")):
            os.symlink(target, self.path(name))
            os.lchown(self.path(name), NOBODY, NOBODY)
        self.put("in.bin", self.source, 0o644)
        self.assertRun(self.run_program("in.bin", "home/current/out.bin"), 0,
                       b"")
        self.assertOutput("home/v2/out.bin", 0o644)
        self.assertRun(self.run_program("in.bin", "home/etc/out.bin"), 1,
                       failure("Cannot access output file (home/etc is a "
                               "symbolic link under another user's "
                               "control)."))
        self.assertEqual(self.listing(self.path("etc")), [])
        # Nobody's link leads to nobody's own image, in nobody's own
        # directory, but behind root's private one: nobody could never
        # read it, so the output root makes of it is root's alone.
        self.mkdir("private", 0o700)
        self.mkdir("private/hers", 0o755, owner=NOBODY)
        self.put("private/hers/img.bin", self.source, 0o644, owner=NOBODY)
        os.symlink("../private/hers/img.bin", self.path("home/img"))
        os.lchown(self.path("home/img"), NOBODY, NOBODY)
        self.assertRun(self.run_program("home/img", "out.bin"), 0, b"")
        self.assertOutput("out.bin", 0o600)
        self.assertFalse(self.can_read(NOBODY, "out.bin"))

    def private_group_script(self, members):
        """A shell script that gives the namespace an /etc/group and
        /etc/passwd of its own, where ALICE's group ALICE holds `members`
        besides her, and runs the rest as ALICE with umask 002."""
        self.write("group", (f"root:x:0:\nalice:x:{ALICE}:{members}\n"
                             f"team:x:{TEAM}:\n").encode())
        self.write("passwd", (f"root:x:0:0::/root:/bin/sh\n"
                              f"alice:x:{ALICE}:{ALICE}::/:/bin/sh\n"
                              f"bob:x:{BOB}:{TEAM}::/:/bin/sh\n").encode())
        return ('mount --bind "$D/group" /etc/group\n'
                'mount --bind "$D/passwd" /etc/passwd\n'
                'exec ' + shlex.join(as_user(ALICE, umask=0o002)) + ' sh -c '
                + shlex.quote('cd "$D/work"; $EXE in.bin current/out.bin; '
                              'cat fifo > got & $EXE in.bin fifo || : > fifo; '
                              'wait'))

    def test_a_user_private_group(self):
        # Case 9: Alice's group holds her alone, her umask is 002 and her
        # directory 0775: her own link (current -> v2) and her own FIFO are
        # hers. Where her group holds Bob too, he could have renamed them
        # there, and they are refused.
        self.mkdir("work", 0o775, owner=ALICE)
        self.mkdir("work/v2", 0o775, owner=ALICE)
        self.put("work/in.bin", self.source, 0o664, owner=ALICE)
        os.symlink("v2", self.path("work/current"))
        os.lchown(self.path("work/current"), ALICE, ALICE)
        os.mkfifo(self.path("work/fifo"), 0o664)
        os.chown(self.path("work/fifo"), ALICE, ALICE)
        result = self.in_namespace(self.private_group_script(""))
        self.assertEqual((result.returncode, result.stdout), (0, b""),
                         result.stderr)
        self.assertOutput("work/v2/out.bin", 0o664, owner=ALICE)
        self.assertFile("work/got", self.image)
        os.remove(self.path("work/got"))
        result = self.in_namespace(self.private_group_script("bob"))
        self.assertEqual(result.stdout, failure(
            "Cannot access output file (current is a symbolic link under "
            "another user's control).") + failure(
            "Cannot access output file (fifo is a FIFO under another "
            "user's control)."), result.stderr)

    # -- Containers, chroots and few descriptors.

    def test_a_rootless_container(self):
        # Case 8: in a user namespace where Alice is root, with a /proc and
        # a tmpfs /dev of its own into which a null device of the host's is
        # bind-mounted, as podman and docker make them: the host's root
        # shows as the overflow id there, and /proc and the device are the
        # system's. (The device is the test's own node, made by root: the
        # machine's own is never named.)
        self.mkdir("c", 0o755, owner=ALICE)
        self.put("c/in.bin", self.source, 0o644, owner=ALICE)
        os.mknod(self.path("null"), 0o666 | stat.S_IFCHR, os.makedev(1, 3))
        os.chmod(self.path("null"), 0o666)  # whatever the umask
        result = self.in_user_namespace("""
            cd "$D/c"
            mount -t tmpfs -o size=64k,mode=755 none /dev || exit 99
            touch /dev/null
            mount --bind "$D/null" /dev/null || exit 99
            ln -s /proc/self/fd /dev/fd
            ln -s /proc/self/fd/1 /dev/stdout
            n=0
            for name in /dev/stdout /dev/fd/1 /proc/self/fd/1; do
                n=$((n + 1))
                $EXE in.bin $name > out-$n
            done
            $EXE in.bin /dev/null
            ls -ln /dev > dev-after
        """)
        self.assertEqual((result.returncode, result.stdout), (0, b""),
                         result.stderr)
        for number in (1, 2, 3):
            self.assertFile(f"c/out-{number}", self.image)
        after = self.read("c/dev-after").decode()
        self.assertRegex(after, r"(?m)^c.* 65534 +65534 +1, +3 .* null$")
        self.assertRegex(after, r"stdout -> /proc/self/fd/1")

    @unittest.skipIf("ASAN_OPTIONS" in os.environ,
                     "not under the sanitizers: their runtime reads /proc "
                     "before the program starts")
    def test_without_proc(self):
        # Case 10: a chroot or minimal container without /proc. Root
        # converts a dump in nobody's directory; Alice one in her own 0775
        # directory; root writes into a device: each by name in the
        # directory held, checked to be the file inspected.
        self.mkdir("home", 0o755, owner=NOBODY)
        self.put("home/dump.bin", self.source, 0o644, owner=NOBODY)
        self.mkdir("alice", 0o775, owner=ALICE)
        self.put("alice/mine.bin", self.source, 0o664, owner=ALICE)
        self.put("in.bin", self.source, 0o644)
        os.mknod(self.path("null"), 0o666 | stat.S_IFCHR, os.makedev(1, 3))
        result = self.in_namespace(
            'umount -l /proc || exit 99\n'
            '$EXE "$D/home/dump.bin"\n'
            '$EXE "$D/in.bin" "$D/null"\n'
            + shlex.join(as_user(ALICE, umask=0o002))
            + ' $EXE "$D/alice/mine.bin"\n')
        self.assertEqual((result.returncode, result.stdout), (0, b""),
                         result.stderr)
        self.assertOutput("home/dump_raw.bin", 0o644)
        self.assertOutput("alice/mine_raw.bin", 0o664, owner=ALICE)
        self.assertTrue(stat.S_ISCHR(os.lstat(self.path("null")).st_mode))

    def test_few_free_descriptors(self):
        # Case 11: with few descriptors free, /dev/stdout fails with the
        # real reason, not as if /proc were missing; with enough, it works.
        self.put("in.bin", self.source, 0o644)
        lines = []
        for limit in (7, 8, 16):
            result = self.in_namespace(
                f'prlimit --nofile={limit} $EXE "$D/in.bin" /dev/stdout '
                f'> "$D/out-{limit}" || true', own_dev=True)
            self.assertEqual(result.returncode, 0, result.stderr)
            lines.append(self.read(f"out-{limit}"))
        self.assertEqual(lines[:2], [failure(
            "Cannot access output file (Too many open files).")] * 2)
        self.assertImage(lines[2], self.image, "standard output")

    def namespace_environment(self):
        # The copy that the other users may run.
        return dict(super().namespace_environment(),
                    EXE=shlex.join(self.command(exe=self.exe)))


if __name__ == "__main__":
    main()
