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
import time
import unittest

from harness import (
    EXE, LAUNCHER, NOBODY, E2ETestCase, expected_target, failure,
    is_temporary_leaf_name, main, needs_linux, needs_root, run_command,
    running_program, source_image, stand_in_mounted, untraced_environment)

ALICE, BOB, CAROL = 1234, 1235, 1236
TEAM = 2000
# A user whose account comes from a network directory: no line in
# /etc/passwd or /etc/group gives the user or the user's own group; and a
# group of that directory granted besides it.
NETWORK_USER, NETWORK_GROUP = 52001, 52002


def as_user(uid, groups=(), umask=None):
    """The command prefix that runs the rest as `uid` (its own group
    `uid`), with `groups` as its other groups and `umask`."""
    prefix = ["setpriv", f"--reuid={uid}", f"--regid={uid}"]
    prefix += ([f"--groups={','.join(map(str, groups))}"] if groups
               else ["--clear-groups"])
    if umask is not None:
        prefix += ["sh", "-c", f'umask {umask:03o}; exec "$@"', "sh"]
    return prefix


# Runs the command after "--" as the user argv[1], with the group argv[2]
# and the further groups that follow.
SWITCH_USER = """
import os, sys
end = sys.argv.index("--")
uid, gid, *groups = map(int, sys.argv[1:end])
os.setgroups(groups)
os.setgid(gid)
os.setuid(uid)
os.execvp(sys.argv[end + 1], sys.argv[end + 1:])
"""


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
        return run_command(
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
        result = run_command(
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
        self.assertNotEqual(run_command(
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
        result = run_command(["setfacl", *args], stderr=subprocess.PIPE)
        if result.returncode != 0:
            self.skipTest("no access lists here: "
                          + result.stderr.decode(errors="replace"))

    def getfacl(self, name):
        return run_command(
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
                result = run_command(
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
        self.addCleanup(run_command, ["rm", "-rf", self.path("tree")],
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
        # The sanitizers' runtime checks every access (0.105 s once for
        # the link chain); a walk that is not linear costs seconds.
        bound = 0.3 if "ASAN_OPTIONS" in os.environ else 0.1
        for refusal in ("ENOSYS", "EPERM"):
            for args, status, expected, output in cases:
                with self.subTest(refusal=refusal, args=args[-1][:40]):
                    # The cost the bound is for is the walk's own; a run
                    # that a loaded machine slowed past it is tried once
                    # more, and the cheaper of the two counts.
                    used = []
                    for _ in range(2):
                        before = resource.getrusage(resource.RUSAGE_CHILDREN)
                        result = run_command(
                            ["strace", "-f", "-qq", "--seccomp-bpf",
                             "-e", "trace=openat2",
                             "-e", f"inject=openat2:error={refusal}",
                             "-o", self.path("trace"),
                             *LAUNCHER, self.exe, *args],
                            cwd=self.dir, env=untraced_environment(),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, timeout=120)
                        after = resource.getrusage(resource.RUSAGE_CHILDREN)
                        used.append((after.ru_utime + after.ru_stime)
                                    - (before.ru_utime + before.ru_stime))
                        self.assertRun(result, status, expected)
                        # The program asked for openat2 and was refused.
                        # An emulator that knows no openat2 (qemu-user
                        # before 8) refuses it itself, without asking the
                        # host: the trace then holds none, and the walk
                        # without it ran all the same.
                        with open(self.path("trace"),
                                  encoding="utf-8") as trace:
                            text = trace.read()
                        if not LAUNCHER or "openat2(" in text:
                            self.assertIn(f"= -1 {refusal} ", text)
                        os.remove(self.path("trace"))
                        if output is not None:
                            self.assertOutput(output, 0o644)
                            os.remove(self.path(output))
                        if LAUNCHER or used[-1] < bound:
                            break
                    if not LAUNCHER:
                        self.assertLess(min(used), bound)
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

    def own_etc(self, passwd, group):
        """The lines of an /etc/passwd and /etc/group of the test's own,
        and the script lines that put them over the machine's in a private
        mount namespace (a file of the machine's is never changed)."""
        self.write("passwd", passwd.encode())
        self.write("group", group.encode())
        return ('mount --bind "$D/passwd" /etc/passwd\n'
                'mount --bind "$D/group" /etc/group\n')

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

    # -- Groups as the system computes them.

    def test_a_group_on_two_lines(self):
        # The system gives a user's sessions the groups of every line that
        # names them: with team on two lines, one naming nobody and then one
        # naming root, nobody is as much a member as root (and so for crew,
        # nobody's and Alice's). A 0775 directory of such a group is one
        # nobody may write, so a FIFO of the caller's at the output's name
        # may be nobody's doing (renamed there, to keep the run waiting):
        # refused at once, for root in root's directory of team and for
        # Alice in hers of crew.
        crew = TEAM + 1
        script = self.own_etc(
            f"root:x:0:0::/root:/bin/sh\nnobody:x:{NOBODY}:{NOBODY}::/:/bin/sh"
            f"\nalice:x:{ALICE}:{ALICE}::/:/bin/sh\n",
            f"root:x:0:\nteam:x:{TEAM}:nobody\ncrew:x:{crew}:nobody\n"
            f"alice:x:{ALICE}:\nteam:x:{TEAM}:root\ncrew:x:{crew}:alice\n")
        self.put("in.bin", self.source, 0o644)
        self.mkdir("root", 0o775, group=TEAM)
        self.mkdir("alice", 0o775, owner=ALICE, group=crew)
        for owner, directory in ((0, "root"), (ALICE, "alice")):
            os.mkfifo(self.path(f"{directory}/out.bin"), 0o664)
            os.chown(self.path(f"{directory}/out.bin"), owner, owner)
        # Bounded, so that a run that waits for a reader ends the case.
        run = 'timeout 20 $EXE "$D/in.bin" "$D/{}/out.bin" || echo $?\n'
        result = self.in_namespace(
            script + run.format("root") + shlex.join(as_user(ALICE, [crew]))
            + " " + run.format("alice"))
        refused = failure("Cannot access output file (out.bin is a FIFO "
                          "under another user's control).")
        self.assertEqual((result.returncode, result.stdout),
                         (0, (refused + b"1\n") * 2), result.stderr)
        for directory in ("root", "alice"):
            self.assertEqual(self.listing(self.path(directory)), ["out.bin"])
            self.assertTrue(stat.S_ISFIFO(
                os.lstat(self.path(f"{directory}/out.bin")).st_mode))

    def test_large_account_lists_are_read_in_linear_time(self):
        # An /etc/passwd and an /etc/group of 2 MiB each, as a user may
        # mount in a namespace of theirs: 70,000 users whose primary group
        # is crowd, crowd on 150,000 lines, and nobody's own group. The runs
        # that ask who is in crowd (root's FIFO in root's 0775 directory of
        # that group: refused) and who is in nobody's group (nobody's link
        # in nobody's 0775 directory of it: followed as nobody's) read each
        # line once: well under a second of processor time, where a parse
        # that copied the group's primary members for each line took
        # minutes. Measured in processor time, as the link-chain case does.
        # Past 4 MiB the lists are not read: nothing is known of any
        # group, and nobody's link is refused, as one that any member of
        # a group nobody can tell could have renamed into place.
        crowd = 3000
        self.put("in.bin", self.source, 0o644)
        self.mkdir("shared", 0o775, group=crowd)
        os.mkfifo(self.path("shared/out.bin"), 0o600)
        self.mkdir("home", 0o775, owner=NOBODY)
        self.mkdir("home/v2", 0o755, owner=NOBODY)
        os.symlink("v2", self.path("home/current"))
        os.lchown(self.path("home/current"), NOBODY, NOBODY)
        fifo = failure("Cannot access output file (out.bin is a FIFO under "
                       "another user's control).") + b"1\n"
        link = failure("Cannot access output file (home/current is a "
                       "symbolic link under another user's control).")
        for users, lines, followed in ((70000, 150000, True),
                                       (70000, 350000, False)):
            passwd = "".join(
                ["root:x:0:0::/root:/bin/sh\n",
                 f"nobody:x:{NOBODY}:{NOBODY}::/:/bin/sh\n"]
                + [f"u{number}:x:{10000 + number}:{crowd}::/:/bin/sh\n"
                   for number in range(users)])
            group = (f"nogroup:x:{NOBODY}:\n"
                     + f"crowd:x:{crowd}:\n" * lines)
            with self.subTest(size=len(group)):
                self.assertGreater(min(len(passwd), len(group)), 2 << 20)
                self.assertEqual(len(group) > 4 << 20, not followed)
                before = resource.getrusage(resource.RUSAGE_CHILDREN)
                result = self.in_namespace(
                    self.own_etc(passwd, group)
                    + 'cd "$D"\n'
                    'prlimit --cpu=20 $EXE in.bin shared/out.bin || echo $?\n'
                    'prlimit --cpu=20 $EXE in.bin home/current/out.bin'
                    ' || echo $?\n')
                after = resource.getrusage(resource.RUSAGE_CHILDREN)
                used = ((after.ru_utime + after.ru_stime)
                        - (before.ru_utime + before.ru_stime))
                self.assertEqual(
                    (result.returncode, result.stdout),
                    (0, fifo + (b"" if followed else link + b"1\n")),
                    result.stderr)
                if followed:
                    self.assertOutput("home/v2/out.bin", 0o644)
                    os.remove(self.path("home/v2/out.bin"))
                self.assertEqual(self.listing(self.path("home/v2")), [])
                # The sanitizers' runtime checks every access, and an
                # emulator translates the program as it runs (1.1 s once
                # under qemu-user): each costs the parse some times over.
                # A parse that is not linear costs minutes, under them or
                # not.
                self.assertLess(
                    used, 3.0 if "ASAN_OPTIONS" in os.environ
                    else 5.0 if LAUNCHER else 1.0)

    # -- Accounts from a network directory.

    def test_a_network_account_follows_its_own_links(self):
        # A user whose account, and whose own group, no line of the
        # machine's lists holds (the namespace's own /etc makes sure of
        # it), umask 002, in her own 0775 directory of her own group (of
        # her own id, as SSSD's and FreeIPA's private groups are): her
        # own link latest -> run42 is hers, as the kernel and chase() take
        # it, and for her as root of a user namespace of her own. In a
        # directory of a shared network group granted to her session
        # (setpriv --groups), hers or root's, another member could have
        # renamed her own link, or root's, into place: refused, as is
        # another user's link that any member could have planted.
        script = self.own_etc(f"root:x:0:0::/root:/bin/sh\n"
                              f"nobody:x:{NOBODY}:{NOBODY}::/:/bin/sh\n",
                              f"root:x:0:\nnogroup:x:{NOBODY}:\n")
        refused = failure("Cannot access output file (latest is a symbolic "
                          "link under another user's control).") + b"1\n"
        cases = (
            # (directory, its owner (who runs) and group, the link's owner,
            #  what the run writes, the output's bits: where its group is
            #  not the dump's, one nobody can list, the group gets what
            #  everyone got)
            ("own", NETWORK_USER, NETWORK_USER, NETWORK_USER, b"", 0o664),
            ("granted", NETWORK_USER, NETWORK_GROUP, NETWORK_USER, refused,
             None),
            ("roots", 0, NETWORK_GROUP, 0, refused, None),
            ("contained", NETWORK_USER, NETWORK_USER, NETWORK_USER, b"",
             0o664),
            ("planted", NETWORK_USER, NETWORK_USER, NOBODY, refused, None),
        )
        runs = ""
        for directory, owner, group, linker, _, _ in cases:
            self.mkdir(directory, 0o775, owner=owner, group=group)
            self.mkdir(f"{directory}/run42", 0o775, owner=owner, group=group)
            self.put(f"{directory}/dump.bin", self.source, 0o664, owner=owner,
                     group=group)
            link = self.path(f"{directory}/latest")
            os.symlink("run42", link)
            os.lchown(link, linker, linker)
            prefix = ["setpriv", f"--reuid={owner}", f"--regid={owner}",
                      f"--groups={NETWORK_GROUP}"]
            if directory == "contained":
                prefix += ["unshare", "--user", "--map-root-user"]
            prefix += ["sh", "-c",
                      'umask 002; cd "$0"; exec "$@"',
                      self.path(directory)]
            runs += (f'{{ {shlex.join(prefix)} $EXE dump.bin latest/out.bin '
                     f'|| echo $?; }} > "$D/{directory}.out"\n')
        result = self.in_namespace(script + runs)
        self.assertEqual(result.returncode, 0, result.stderr)
        for directory, owner, _, _, expected, mode in cases:
            with self.subTest(directory=directory):
                if (directory == "contained" and b"unshare" in result.stderr
                        and self.read("contained.out") != b""):
                    self.skipTest("no user namespaces for ordinary users "
                                  "here: "
                                  + result.stderr.decode(errors="replace"))
                self.assertEqual(self.read(f"{directory}.out"), expected)
                if expected:
                    self.assertEqual(
                        self.listing(self.path(f"{directory}/run42")), [])
                    continue
                status = os.lstat(self.path(f"{directory}/run42/out.bin"))
                self.assertEqual(
                    (stat.S_IMODE(status.st_mode), status.st_uid),
                    (mode, owner))
                self.assertFile(f"{directory}/run42/out.bin", self.image)
                self.assertTrue(
                    os.path.islink(self.path(f"{directory}/latest")))

    # -- Who else may rename the caller's own nodes into place.

    def account_lists(self, kind, passwd, group):
        """The script lines that give a namespace the account lists
        `passwd` and `group`: as they are ("read"), or in a form the
        program cannot read whole: past its 4 MiB bound (padded with
        comment lines, which the system skips), or /etc/passwd a FIFO or a
        directory (an /etc of the test's own then, holding only the lists;
        the loader finds the libraries without its cache)."""
        padding = "#" * 63 + "\n"
        past = padding * ((4 << 20) // len(padding) + 1)
        if kind == "group past 4 MiB":
            return self.own_etc(passwd, group + past)
        if kind == "passwd past 4 MiB":
            return self.own_etc(passwd + past, group)
        if kind == "passwd a FIFO":
            os.mkfifo(self.path("passwd.fifo"))
            return (self.own_etc(passwd, group)
                    + 'mount --bind "$D/passwd.fifo" /etc/passwd\n')
        if kind == "passwd a directory":
            os.makedirs(self.path("etc/passwd"))
            with open(self.path("etc/group"), "w", encoding="utf-8") as f:
                f.write(group)
            return 'mount --bind "$D/etc" /etc\n'
        self.assertEqual(kind, "read")
        return self.own_etc(passwd, group)

    def test_who_else_may_rename_the_callers_own_nodes(self):
        # The caller's own FIFO (0644, as umask 022 makes it) and the
        # caller's own link to a directory of theirs, in a directory that
        # someone else may write, but not by its permission bits alone: an
        # access list, a group nobody lists, lists the program cannot read,
        # lines the system's C library reads otherwise than a strict
        # reader, a group the caller's user namespace does not map. The
        # other user (here the attacker, who may write there) renames the
        # FIFO to the output's name and reads from it, and renames the link
        # to a directory on the output's way. Converting the caller's
        # private image (0600), each run refuses: the reader gets nothing
        # and the link's target keeps the caller's own file. Where only the
        # owner's own private group may write, nobody else could: both are
        # the caller's, and the image goes where the caller meant it.
        passwd = (f"root:x:0:0::/root:/bin/sh\n"
                  f"nobody:x:{NOBODY}:{NOBODY}::/:/bin/sh\n"
                  f"alice:x:{ALICE}:{ALICE}::/:/bin/sh\n"
                  f"bob:x:{BOB}:{TEAM}::/:/bin/sh\n")
        lines = (f"root:x:0:\nalice:x:{ALICE}:\nbob:x:{BOB}:\n")
        nogroup = f"nogroup:x:{NOBODY}:\n"
        shared = f"team:x:{TEAM}:alice,bob\n"
        # Alice in the team (her session's groups, as the network or
        # newgrp give them); Bob, the team's, whose primary group it is.
        alice, bob = (ALICE, ALICE, [TEAM]), (BOB, TEAM, [])
        root, nobody = (0, 0, []), (NOBODY, NOBODY, [])
        list_of = {"nobody": f"u:{NOBODY}:rwx", "nogroup": f"g:{NOBODY}:rwx",
                   "alice's group": f"g:{ALICE}:rwx"}
        rows = (
            # (title, the lists and how they are read, the directory's
            #  owner, group, mode and access list, the caller, who renames
            #  the caller's nodes (none: the test puts them there), whether
            #  the caller runs as root of a user namespace of their own,
            #  whether the runs refuse)
            ("an access list lets nobody write", "read", lines + nogroup,
             (0, 0, 0o755, "nobody"), root, nobody, False, True),
            ("an access list lets nogroup write", "read", lines + nogroup,
             (0, 0, 0o755, "nogroup"), root, nobody, False, True),
            ("an access list lets only the owner's private group write",
             "read", lines + nogroup, (ALICE, ALICE, 0o755, "alice's group"),
             (ALICE, ALICE, []), None, False, False),
            ("a network group", "read", lines + nogroup,
             (ALICE, NETWORK_GROUP, 0o2770, None),
             (ALICE, ALICE, [NETWORK_GROUP]), (BOB, BOB, [NETWORK_GROUP]),
             False, True),
            *((f"a listed group, {kind}", kind, lines + nogroup + shared,
               (ALICE, TEAM, 0o775, None), alice, bob, False, True)
              for kind in ("group past 4 MiB", "passwd past 4 MiB",
                           "passwd a FIFO", "passwd a directory")),
            # Bob's primary group, on a line of three fields (the system
            # reads it as one with no members listed), or with no members.
            *((f"another account's primary group: {line!r}", "read",
               lines + nogroup + line, (ALICE, TEAM, 0o775, None), alice,
               bob, False, True)
              for line in (f"team:x:{TEAM}\n", f"team:x:{TEAM}:\n")),
            # An id the system reads as the team's, written otherwise.
            *((f"the team's id written {gid!r}", "read",
               lines + nogroup + f"team:x:{gid}:alice,bob\n",
               (ALICE, TEAM, 0o775, None), alice, bob, False, True)
              for gid in (f" {TEAM}", f"+{TEAM}")),
            # In Alice's own namespace the team is not mapped: it shows as
            # the overflow id, as does every group not mapped, with a line
            # of its own or none.
            ("an unmapped group, no line for the overflow id", "read",
             lines + shared, (ALICE, TEAM, 0o775, None), alice, bob, True,
             True),
            ("an unmapped group, nogroup listed", "read",
             lines + nogroup + shared, (ALICE, TEAM, 0o775, None), alice,
             bob, True, True),
        )
        fifo_refused = failure("Cannot access output file (out.bin is a "
                               "FIFO under another user's control).") + b"1\n"
        link_refused = failure("Cannot access output file (d/sub is a "
                               "symbolic link under another user's "
                               "control).") + b"1\n"
        own = b"the caller's own file"

        # As setpriv does, without its look-up of the ids in /etc/passwd,
        # which would wait for a writer where that is a FIFO.
        def prefix(uid, gid, groups):
            return shlex.join(["python3", "-I", "-c", SWITCH_USER, str(uid),
                               str(gid), *map(str, groups), "--"]) + " "

        for number, (title, kind, group, place, caller, attacker,
                     contained, refused) in enumerate(rows):
            with self.subTest(title):
                owner, directory_group, mode, listed = place
                row = f"r{number}"
                self.mkdir(row, 0o755)
                self.mkdir(f"{row}/d", mode, owner=owner,
                           group=directory_group)
                if listed is not None:
                    self.setfacl("-m", list_of[listed],
                                 self.path(f"{row}/d"))
                user = caller[0]
                self.put(f"{row}/secret.bin", self.source, 0o600, owner=user)
                self.mkdir(f"{row}/target", 0o755, owner=user)
                self.put(f"{row}/target/out.bin", own, 0o644, owner=user)
                os.mkfifo(self.path(f"{row}/d/fifo"), 0o644)
                os.chown(self.path(f"{row}/d/fifo"), user, user)
                os.symlink("../target", self.path(f"{row}/d/link"))
                os.lchown(self.path(f"{row}/d/link"), user, user)
                mover = prefix(*attacker) if attacker else ""
                run = prefix(*caller) + (
                    "unshare --user --map-root-user " if contained else "")
                result = self.in_namespace(
                    self.account_lists(kind, passwd, group)
                    + f'cd "$D/{row}"\n'
                    f"{mover}mv d/fifo d/out.bin\n"
                    f"{mover}mv d/link d/sub\n"
                    f"{prefix(*(attacker or caller))}cat d/out.bin > got &\n"
                    f"{run}$EXE secret.bin d/out.bin"
                    " || { echo $?; : > d/out.bin; }\n"
                    "wait\n"
                    f"{run}$EXE secret.bin d/sub/out.bin || echo $?\n")
                if contained and b"unshare" in result.stderr:
                    self.skipTest("no user namespaces for ordinary users "
                                  "here: "
                                  + result.stderr.decode(errors="replace"))
                self.assertEqual(
                    (result.returncode, result.stdout),
                    (0, fifo_refused + link_refused if refused else b""),
                    result.stderr)
                self.assertEqual(self.read(f"{row}/got"),
                                 b"" if refused else self.image)
                self.assertFile(f"{row}/target/out.bin",
                                own if refused else self.image)
                self.assertEqual(self.listing(self.path(f"{row}/d")),
                                 ["out.bin", "sub"])
                self.assertEqual(self.listing(self.path(f"{row}/target")),
                                 ["out.bin"])

    # -- Another user's file system.

    def test_owners_on_another_users_fuse_file_system(self):
        # Alice runs a FUSE server of her own (user_allow_other lets root
        # in), whose root directory and whose link out -> a directory of
        # root's outside it it says are root's, 0755. Root converts the
        # dump there into out/dump_raw.bin: every owner there is Alice's
        # word, so the link is hers and leads out of what is hers, and
        # root's own file beyond it is never replaced. On a FUSE file
        # system root itself mounted, owners are as it says: the same link
        # is root's, followed.
        if not os.path.exists("/dev/fuse"):
            self.skipTest("no /dev/fuse here")
        self.put("dump.bin", self.source, 0o644)
        for mounter, status, stdout in (
                (ALICE, 1, failure("Cannot access output file (mnt/out is a "
                                   "symbolic link under another user's "
                                   "control).")),
                (0, 0, b"")):
            with self.subTest(mounter=mounter):
                row = f"by{mounter}"
                self.mkdir(row, 0o755)
                self.mkdir(f"{row}/system", 0o755)
                self.put(f"{row}/system/dump_raw.bin", b"root's own", 0o644)
                os.mkdir(self.path(f"{row}/mnt"))
                result = self.in_namespace(f"""
                    cd "$D/{row}"
                    M="$PWD/mnt"
                    trap 'umount "$M"' EXIT
                    {stand_in_mounted(f"--user-id {mounter}")}
                    cp "$D/dump.bin" mnt/dump.bin
                    ln -s "$PWD/system" mnt/out
                    grep -q " $M .*[ ,]user_id={mounter}\\(,\\|$\\)" \\
                        /proc/self/mountinfo
                    stat -c '%u %a' mnt mnt/out mnt/dump.bin > owners
                    status=0
                    $EXE mnt/dump.bin mnt/out/dump_raw.bin > stdout \\
                        || status=$?
                    echo $status > status
                """)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(self.read(f"{row}/owners"),
                                 b"0 755\n0 777\n0 644\n")
                self.assertEqual((self.read(f"{row}/status"),
                                  self.read(f"{row}/stdout")),
                                 (b"%d\n" % status, stdout))
                self.assertEqual(self.listing(self.path(f"{row}/system")),
                                 ["dump_raw.bin"])
                if status:
                    self.assertEqual(self.read(f"{row}/system/dump_raw.bin"),
                                     b"root's own")
                else:
                    self.assertOutput(f"{row}/system/dump_raw.bin", 0o644)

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

    def test_an_unmapped_owners_directory_vouches_for_nothing(self):
        # Nobody's link home/u/out -> ../../etc in nobody's own directory
        # leads out of what is nobody's, and is refused on the host. In a
        # user namespace that maps root alone (or Alice alone, in hers),
        # nobody, root and Alice outside it all show as one overflow id:
        # the directory's owner no longer tells who put the link there, and
        # it is refused the same. So it is where a user mounted a /proc of
        # their own, or bound the first process's map over their own, to
        # make the overflow id look mapped: the map is believed only from
        # procfs, through no other mount.
        if shutil.which("unshare") is None:
            self.skipTest("unshare is not installed (Debian package "
                          "util-linux)")
        self.mkdir("home", 0o755, owner=NOBODY)
        self.mkdir("home/u", 0o755, owner=NOBODY)
        self.put("home/u/dump.bin", self.source, 0o644, owner=NOBODY)
        os.symlink("../../etc", self.path("home/u/out"))
        os.lchown(self.path("home/u/out"), NOBODY, NOBODY)
        self.mkdir("etc", 0o777, owner=ALICE)
        namespace = ["unshare", "--user", "--map-root-user"]
        forged_proc = namespace + ["--mount", "sh", "-ec", """
            mkdir -p "$0/self"
            echo '         0          0 4294967295' > "$0/self/uid_map"
            mount -t tmpfs -o size=64k none /proc || exit 99
            cp -R "$0/." /proc
            exec "$@"
        """, self.path("proc")]
        # A real procfs file: the map of the first process, which maps
        # every id, bound over the run's own.
        bound_map = namespace + ["--mount", "sh", "-ec", """
            mount --bind /proc/1/uid_map /proc/$$/uid_map || exit 99
            exec "$@"
        """, "sh"]
        # A forged map of a file system of the user's own bound over the
        # run's own map, in the kernel's /proc: where there is no openat2
        # to refuse the mount on the way (refused here by strace), the map
        # read must still be on procfs.
        forged_map = namespace + ["--mount", "sh", "-ec", """
            mkdir -p "$0"
            echo '         0          0 4294967295' > "$0/uid_map"
            mount --bind "$0/uid_map" /proc/$$/uid_map || exit 99
            exec "$@"
        """, self.path("proc")]
        no_openat2 = ["strace", "-f", "-o", "/dev/null",
                      "-e", "inject=openat2:error=ENOSYS"]
        for who, prefix in (("root on the host", []),
                            ("Alice on the host", as_user(ALICE)),
                            ("root in a namespace", namespace),
                            ("Alice in hers", as_user(ALICE) + namespace),
                            ("a forged /proc", forged_proc),
                            ("another process's map", bound_map),
                            ("a forged map", forged_map),
                            ("a forged map, no openat2",
                             no_openat2 + forged_map)):
            with self.subTest(who=who):
                if "strace" in prefix and shutil.which("strace") is None:
                    self.skipTest("strace is not installed")
                if prefix is bound_map and LAUNCHER:
                    self.skipTest("under an emulator without openat2, a "
                                  "map is believed where it is on procfs, "
                                  "as another process's is")
                if prefix is forged_proc and "ASAN_OPTIONS" in os.environ:
                    self.skipTest("not under the sanitizers: their runtime "
                                  "reads /proc before the program starts")
                result = self.run_program("home/u/dump.bin",
                                          "home/u/out/crontab", prefix=prefix,
                                          exe=self.exe)
                if result.returncode == 1 and b"unshare" in result.stderr:
                    self.skipTest("no user namespaces here: "
                                  + result.stderr.decode(errors="replace"))
                self.skip_if_unmade(result.returncode, result.stderr)
                self.assertRun(result, 1, failure(
                    "Cannot access output file (home/u/out is a symbolic "
                    "link under another user's control)."))
                self.assertEqual(self.listing(self.path("etc")), [])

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


# Opens, as the user it runs as, every temporary that appears in the
# directory argv[1], until the file argv[2] exists; then reads what each
# opened one holds by then (the whole image, where the open was let
# through) and prints how many it opened and the bytes it read.
SPINNER = r"""
import os, sys
directory, stop = sys.argv[1:]
opened = []
rounds = 0
while rounds % 64 or not os.path.exists(stop):
    rounds += 1
    for name in os.listdir(directory):
        if name.startswith(".Velmorix-") and name.endswith(".tmp"):
            try:
                opened.append(os.open(os.path.join(directory, name),
                                      os.O_RDONLY | os.O_NONBLOCK))
            except OSError:
                pass
read = sum(len(os.pread(fd, 1 << 21, 0)) for fd in opened)
print(len(opened), read, rounds)
"""


# Answers each name read from standard input with whether the user it runs
# as can open that file for reading now: "opened", or why not.
OPENER = r"""
import os, sys
for line in sys.stdin:
    try:
        os.close(os.open(line.rstrip("\n"), os.O_RDONLY | os.O_NONBLOCK))
        print("opened", flush=True)
    except OSError as error:
        print(error.strerror, flush=True)
"""


@needs_linux("owners, access lists, namespaces and setpriv")
@needs_root("the cases give directories to other users and run as them")
class AppliedRightsTest(E2ETestCase):
    """The new file's rights, as they are while it is written: nobody
    outside its final rights can open it at any moment, whatever the
    directory hands down."""

    # The same files and users as AccessPolicyTest's cases.
    mkdir = AccessPolicyTest.mkdir
    put = AccessPolicyTest.put
    can_read = AccessPolicyTest.can_read
    setfacl = AccessPolicyTest.setfacl
    getfacl = AccessPolicyTest.getfacl
    in_user_namespace = AccessPolicyTest.in_user_namespace

    def setUp(self):
        super().setUp()
        if shutil.which("setpriv") is None:
            self.skipTest("setpriv is not installed (Debian package "
                          "util-linux)")
        os.chmod(self.dir, 0o755)
        self.source = source_image(22)
        self.image = expected_target(self.source)
        self.exe = shutil.copy(EXE, self.path("Velmorix"))
        os.chmod(self.exe, 0o755)

    def namespace_environment(self):
        return dict(super().namespace_environment(),
                    EXE=shlex.join(self.command(exe=self.exe)))

    def private_source_and_open_directory(self, owner=0):
        """A 0644 image with an access list (Bob may read it) in a 0700
        directory, and an output directory whose default list lets nobody
        read and write whatever is made in it."""
        self.mkdir("private", 0o700, owner=owner)
        self.put("private/in.bin", self.source, 0o644, owner=owner)
        self.setfacl("-m", f"u:{BOB}:r", self.path("private/in.bin"))
        self.mkdir("out", 0o755, owner=owner)
        self.setfacl("-d", "-m", f"u:{NOBODY}:rw", self.path("out"))

    def test_nobody_the_directory_names_opens_the_temporary(self):
        # Root, umask 027, converts its private image into a directory
        # whose default list names nobody, again and again, while nobody
        # opens every temporary the moment it appears. A list handed down
        # lives for as long as the new file keeps it; one moment in which
        # it let nobody in is enough to open the file and read the image
        # written afterwards.
        self.private_source_and_open_directory()
        stop = self.path("stop")
        spinner = self.start(
            as_user(NOBODY) + ["python3", "-c", SPINNER, self.path("out"),
                               stop],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE)
        try:
            runs = 300
            result = run_command(
                ["sh", "-ec", 'umask 027\n'
                 f'for n in $(seq {runs}); do\n'
                 '  $EXE "$D/private/in.bin" "$D/out/o.bin"\n'
                 'done\n'],
                env=self.namespace_environment(), cwd=self.dir,
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                stderr=subprocess.PIPE, timeout=600)
            # Once more, every call that changes the new file's rights
            # held for 200 ms after it returns: whichever moment would
            # let nobody in lasts long enough for any spinner to see it.
            held = "fchown,fchmod,fsetxattr,fremovexattr"
            traced = None
            if shutil.which("strace") is not None:
                traced = self.run_program(
                    "private/in.bin", "out/o.bin",
                    prefix=["strace", "-f", "-qq", "-o", self.path("trace"),
                            "-e", f"trace={held}",
                            "-e", f"inject={held}:delay_exit=200000"],
                    preexec_fn=lambda: os.umask(0o027))
        finally:
            with open(stop, "wb"):
                pass
            found, errors = spinner.communicate(timeout=120)
        self.assertEqual((result.returncode, result.stdout), (0, b""),
                         result.stderr)
        self.assertEqual(spinner.returncode, 0, errors)
        opened, read, rounds = map(int, found.split())
        self.assertGreater(rounds, runs, "the spinner hardly ran")
        self.assertEqual((opened, read), (0, 0))
        if traced is not None:
            self.assertRun(traced, 0, b"")
            self.assertNotEqual(self.read("trace"), b"", "nothing was held")
            os.remove(self.path("trace"))
        # As it ends: the source's list, narrowed by the umask, and
        # nothing of the directory's.
        self.assertEqual(self.listing(self.path("out")), ["o.bin"])
        self.assertFile("out/o.bin", self.image)
        status = os.stat(self.path("out/o.bin"))
        self.assertEqual(stat.S_IMODE(status.st_mode), 0o640)
        listed = self.getfacl("out/o.bin")
        self.assertIn(f"user:{BOB}:r--", listed)
        self.assertNotIn(f"user:{NOBODY}:rw-", listed)
        self.assertFalse(self.can_read(NOBODY, "out/o.bin"))
        self.assertTrue(self.can_read(BOB, "out/o.bin"))

    def test_the_list_handed_down_is_gone_before_the_final_bits(self):
        # A plain 0644 image with no list of its own, root's umask 027, and
        # a directory whose default list gives nobody rw: the new file is
        # made private (0600: the list's mask, its group bits, lets no
        # entry in), and its final bits are 0640. Set while the list is
        # still there, those bits would be its mask and let nobody's entry
        # read. The run is held (strace) before the list is removed and
        # just after the bits are set; at every moment it is held, nobody
        # tries to open the temporary, and cannot. The moment of the final
        # bits must be among them.
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed (Debian package strace)")
        self.put("in.bin", self.source, 0o644)
        self.mkdir("out", 0o755)
        self.setfacl("-d", "-m", f"u:{NOBODY}:rw", self.path("out"))
        opener = self.start(
            as_user(NOBODY) + ["python3", "-c", OPENER],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(opener.communicate)

        def rights(name):
            try:
                mode = stat.S_IMODE(os.stat(name).st_mode)
            except FileNotFoundError:
                return None
            try:
                os.getxattr(name, "system.posix_acl_access")
                return mode, True
            except OSError:
                return mode, False

        def held_run(held):
            """The run, each call held `held` microseconds, and (bits,
            whether the list is there) -> what nobody's open got, at each
            moment the run was held and stayed held while nobody tried."""
            run = self.start(
                ["strace", "-f", "-qq", "--seccomp-bpf", "-o", "/dev/null",
                 "-e", "trace=fchmod,fremovexattr",
                 "-e", f"inject=fremovexattr:delay_enter={held}",
                 "-e", f"inject=fchmod:delay_exit={held}",
                 *self.command("in.bin", "out/o.bin")],
                cwd=self.dir, env=untraced_environment(),
                preexec_fn=lambda: os.umask(0o027), stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            program = running_program(run.pid)

            def held_now():
                try:
                    with open(f"/proc/{program}/stat") as status:
                        state = status.read().rsplit(")", 1)[1].split()[0]
                        return state == "t"
                except (FileNotFoundError, ProcessLookupError):
                    return False

            seen = {}
            while run.poll() is None:
                made = [name for name in self.listing(self.path("out"))
                        if is_temporary_leaf_name(name)]
                if not made or not held_now():
                    time.sleep(0.01)
                    continue
                name = self.path(f"out/{made[0]}")
                before = rights(name)
                if before is None or before in seen:
                    time.sleep(0.01)
                    continue
                opener.stdin.write(name + "\n")
                opener.stdin.flush()
                answer = opener.stdout.readline().strip()
                if held_now() and rights(name) == before:
                    seen[before] = answer
            stdout, stderr = run.communicate(timeout=60)
            self.assertEqual((run.returncode, stdout), (0, b""), stderr)
            return seen

        # A machine too loaded to let nobody try within the moment held
        # has the run held longer, once more.
        for held in (2000000, 10000000):
            seen = held_run(held)
            self.assertEqual([(oct(mode), listed)
                              for (mode, listed), answer in seen.items()
                              if answer == "opened"], [], "nobody opened it")
            if 0o640 in [mode for mode, _ in seen]:
                break
            os.remove(self.path("out/o.bin"))
        self.assertIn(0o640, [mode for mode, _ in seen],
                      f"the final bits were not held: {seen}")
        self.assertEqual(self.listing(self.path("out")), ["o.bin"])
        self.assertFile("out/o.bin", self.image)
        self.assertEqual(stat.S_IMODE(os.stat(self.path("out/o.bin")).st_mode),
                         0o640)
        self.assertNotIn(f"user:{NOBODY}:rw-", self.getfacl("out/o.bin"))
        self.assertFalse(self.can_read(NOBODY, "out/o.bin"))

    def test_an_entry_naming_the_sources_owner_gives_nothing(self):
        # Nobody's dump, whose list names nobody (an entry that does
        # nothing there: the owner's own entry decides for the owner), is
        # converted over root's own 0664 output in root's directory: the
        # output stays root's, and nobody may not write it, just as with
        # the same dump without that entry.
        if shutil.which("setfacl") is None or shutil.which("getfacl") is None:
            self.skipTest("setfacl is not installed (Debian package acl)")
        self.mkdir("d", 0o755)
        for listed in (True, False):
            with self.subTest(listed=listed):
                self.put("d/dump.bin", self.source, 0o664, owner=NOBODY)
                if listed:
                    self.setfacl("-m", f"u:{NOBODY}:rw",
                                 self.path("d/dump.bin"))
                self.put("d/out.bin", b"root's", 0o664)
                self.assertRun(self.run_program("d/dump.bin", "d/out.bin"),
                               0, b"")
                self.assertFile("d/out.bin", self.image)
                status = os.stat(self.path("d/out.bin"))
                self.assertEqual(
                    (stat.S_IMODE(status.st_mode), status.st_uid),
                    (0o664, 0))
                self.assertNotIn(f"user:{NOBODY}:rw-",
                                 self.getfacl("d/out.bin"))
                self.assertNotEqual(run_command(
                    as_user(NOBODY) + ["sh", "-c", 'echo x >> "$0"',
                                       self.path("d/out.bin")],
                    stderr=subprocess.DEVNULL).returncode, 0)
                for name in ("d/dump.bin", "d/out.bin"):
                    os.remove(self.path(name))

    def test_a_list_the_namespace_cannot_store(self):
        # In a user namespace where Alice is root, her image's list names
        # Bob, whom the namespace does not map: the list cannot be written
        # there (EINVAL). The output keeps nothing of the list its
        # directory hands down: bits no wider than the list's narrowest
        # entry, and nobody is one of the others.
        self.private_source_and_open_directory(owner=ALICE)
        result = self.in_user_namespace(
            'umask 027\n'
            '$EXE "$D/private/in.bin" "$D/out/o.bin"\n')
        self.assertEqual((result.returncode, result.stdout), (0, b""),
                         result.stderr)
        self.assertEqual(self.listing(self.path("out")), ["o.bin"])
        self.assertFile("out/o.bin", self.image)
        status = os.stat(self.path("out/o.bin"))
        self.assertEqual((stat.S_IMODE(status.st_mode), status.st_uid),
                         (0o640, ALICE))
        self.assertEqual(
            [entry for entry in self.getfacl("out/o.bin")
             if entry.startswith(("user:", "group:", "mask:"))
             and entry.count(":") == 2 and entry.split(":")[1]],
            [])
        self.assertFalse(self.can_read(NOBODY, "out/o.bin"))


if __name__ == "__main__":
    main()
