"""End-to-end suite Interruptions: runs killed at each step of both replace
sequences and at random moments, each signal while the new file takes the
output's place, and signals ignored from the start.

One CTest test, e2e.Interruptions; the harness is harness.py."""

import os
import random
import shutil
import signal
import subprocess
import time

from harness import (
    BAD_SIZE, NO_RENAMEAT, RENAMEAT, TARGET_SIZE, E2ETestCase,
    expected_target, failure, image_difference, is_temporary_leaf_name,
    main, moved_aside_name, needs_linux, program_of, source_image,
    stopped_at, untraced_environment)

OLD_OUTPUT = b"the only copy of yesterday's output"

# strace arguments that make the program's first rename fail as on a file
# system that cannot rename a file over another (EEXIST): the old output
# is then moved aside first (with renameat2), the new file renamed into
# its place, and the old one removed (unlinkat). Where the first rename is
# a renameat2 too, the cases that hold the move aside cannot be told.
MOVED_ASIDE = ["-e", "inject=renameat:error=EEXIST:when=1"]


def skip_moved_aside(case, strace_args):
    """Skips the case (a subtest) if it holds the move aside apart from the
    rename over a file where strace cannot tell them."""
    if strace_args[:len(MOVED_ASIDE)] == MOVED_ASIDE and RENAMEAT != "renameat":
        case.skipTest(NO_RENAMEAT)


@needs_linux("strace and signals")
class InterruptionsTest(E2ETestCase):
    """Whatever the moment a run is killed, the output's name holds the old
    output or the new image, or, only while the old output is moved aside,
    the old output is under <name>.Velmorix-old-<tag of the image>, which
    the next run placing that image into the name puts back (or removes,
    where the new image has the name) before it writes anything. A signal that arrives once the output's name has
    changed lets the run finish (status 0), and a signal ignored from the
    start stays ignored."""

    def setUp(self):
        super().setUp()
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed (Debian package strace)")
        self.source = source_image(20)
        self.image = expected_target(self.source)
        self.write("in.bin", self.source)
        os.mkdir(self.path("sub"))

    def start_traced(self, strace_args, inFile, outFile, wrapper=()):
        return self.start(
            [*wrapper, "strace", "-f", "-qq", "-o", "/dev/null", *strace_args,
             *self.command(inFile, outFile)],
            cwd=self.dir, stdin=subprocess.DEVNULL,
            env=untraced_environment(), stdout=subprocess.PIPE,
            stderr=subprocess.PIPE)

    def state(self, leaf):
        """What sub/ holds besides the new file's temporaries: the name and
        what is aside from it, each as "old", "new" or None."""
        def kind(name):
            if not os.path.exists(self.path(name)):
                return None
            data = self.read(name)
            if image_difference(data, self.image) is None:
                return "new"
            old = self.source if leaf == "img.bin" else OLD_OUTPUT
            if image_difference(data, old) is None:
                return "old"
            self.fail(f"{name} holds neither the old file nor the image: "
                      f"{image_difference(data, self.image)}")
        aside = moved_aside_name(leaf, self.image)
        others = [name for name in self.listing(self.path("sub"))
                  if name not in (leaf, aside)
                  and not is_temporary_leaf_name(name)]
        self.assertEqual(others, [])
        return kind(f"sub/{leaf}"), kind(f"sub/{aside}")

    def temporaries(self):
        return [name for name in self.listing(self.path("sub"))
                if is_temporary_leaf_name(name)]

    def prepare(self, in_place):
        """A fresh sub/ with the old output; the run's arguments."""
        shutil.rmtree(self.path("sub"))
        os.mkdir(self.path("sub"))
        if in_place:
            self.write("sub/img.bin", self.source)
            return "sub/img.bin", "sub/img.bin", "img.bin"
        self.write("sub/out.bin", OLD_OUTPUT)
        return "in.bin", "sub/out.bin", "out.bin"

    def test_kills_at_each_step(self):
        steps = [
            # (step, strace arguments, what the name and the name aside
            # hold after the kill; the kill comes from strace itself, or
            # from the test while the run is held with the name aside)
            ("before the rename",
             ["-e", f"inject={RENAMEAT}:signal=SIGKILL:when=1"],
             ("old", None)),
            ("after the rename, before the directory's sync",
             # The first fsync is the new file's, the second the
             # directory's (the new file is synced again only where its
             # directory entry holds its size, FAT and FUSE).
             ["-e", "inject=fsync:signal=SIGKILL:when=2"], ("new", None)),
            ("before the old output is moved aside",
             [*MOVED_ASIDE, "-e", "inject=renameat2:signal=SIGKILL:when=1"],
             ("old", None)),
            ("with the old output aside, the name empty",
             # Held just after the move aside, killed by the test.
             MOVED_ASIDE, (None, "old")),
            ("with the new image in place, the old output not yet removed",
             [*MOVED_ASIDE, "-e", "inject=unlinkat:signal=SIGKILL:when=1"],
             ("new", "old")),
        ]
        for in_place in (False, True):
            for step, strace_args, left in steps:
                with self.subTest(step=step, in_place=in_place):
                    skip_moved_aside(self, strace_args)
                    in_file, out_file, leaf = self.prepare(in_place)
                    aside = f"sub/{moved_aside_name(leaf, self.image)}"
                    if left == (None, "old"):
                        def kill(program):
                            self.assertTrue(os.path.exists(self.path(aside)))
                            os.kill(program, signal.SIGKILL)

                        with stopped_at(self, None, "renameat2",
                                        kill) as held:
                            result = self.run_program(
                                in_file, out_file,
                                prefix=[*held.prefix, *strace_args])
                    else:
                        result = self.run_program(
                            in_file, out_file,
                            prefix=["strace", "-f", "-qq", "-o", "/dev/null",
                                    *strace_args])
                    self.assertEqual((result.returncode, result.stdout),
                                     (-signal.SIGKILL, b""), result.stderr)
                    self.assertEqual(self.state(leaf), left)
                    # The new file is left only until it takes the name,
                    # and then whole: never the only copy of anything.
                    temporaries = self.temporaries()
                    self.assertEqual(len(temporaries),
                                     0 if left[0] == "new" else 1)
                    for name in temporaries:
                        self.assertFile(f"sub/{name}", self.image)

                    # The next run placing the image into the name settles
                    # what was left before it writes: even though it fails
                    # later (its flush), the old output is back at its
                    # name, or, where the new image had it, no longer
                    # aside. In place, where the source's name no longer
                    # holds the source, the run reads nothing and changes
                    # nothing: the source aside is the user's to rename,
                    # and where the name is empty the line names it.
                    retry = self.run_program(
                        in_file, out_file,
                        prefix=["strace", "-f", "-qq", "-o", "/dev/null",
                                "-e", "inject=fsync:error=EIO:when=1"])
                    unread = in_place and left[0] != "old"
                    named = failure(
                        "Bad source file size (it is missing, and "
                        f"{moved_aside_name(leaf, self.image)} beside it is "
                        "a file a stopped run moved aside from its name: "
                        "rename it back).")
                    self.assertRun(retry, 1, failure(
                        "Cannot flush output file to disk (Input/output "
                        "error).") if not unread
                        else named if left[0] is None else BAD_SIZE)
                    if unread:
                        self.assertEqual(self.state(leaf), left)
                        continue
                    self.assertEqual(self.state(leaf),
                                     (left[0] or left[1], None))
                    # And a clean run writes the image.
                    self.assertRun(self.run_program(in_file, out_file), 0,
                                   b"")
                    self.assertEqual(self.state(leaf), ("new", None))
                    self.assertEqual(self.temporaries(), temporaries)

    def test_random_kills(self):
        # Runs killed at random moments, one after the other, into the same
        # name, with each of the two replace sequences; after each, what
        # the name (and the name aside) holds. The name gets the old output
        # again before the next run, unless something is aside, which that
        # run must settle first. At the end, a clean run.
        rounds = 40
        chance = random.Random(20)
        for sequence, strace_args in (("rename over", []),
                                      ("moved aside", MOVED_ASIDE)):
            with self.subTest(sequence=sequence):
                skip_moved_aside(self, strace_args)
                in_file, out_file, leaf = self.prepare(in_place=False)
                started = time.monotonic()
                self.assertRun(self.run_program(
                    in_file, out_file,
                    prefix=["strace", "-f", "-qq", "-o", "/dev/null",
                            *strace_args]), 0, b"")
                duration = time.monotonic() - started
                self.write(out_file, OLD_OUTPUT)
                seen = {}
                for _ in range(rounds):
                    tracer = self.start_traced(strace_args, in_file, out_file)
                    time.sleep(chance.uniform(0, duration))
                    program = program_of(tracer.pid)
                    if program is not None:  # else not started or ended
                        try:
                            os.kill(program, signal.SIGKILL)
                        except ProcessLookupError:
                            pass  # it had ended
                    stdout, stderr = tracer.communicate(timeout=60)
                    self.assertIn((tracer.returncode, stdout),
                                  [(0, b""), (-signal.SIGKILL, b"")], stderr)
                    at_name, aside = self.state(leaf)
                    # The old output may be aside only while the name is
                    # empty or already holds the new image.
                    self.assertIn((at_name, aside),
                                  [("old", None), ("new", None),
                                   (None, "old"), (None, "new"),
                                   ("new", "old"), ("new", "new")])
                    if tracer.returncode == 0:
                        self.assertEqual((at_name, aside), ("new", None))
                    key = ((at_name, aside),
                           "ended" if tracer.returncode == 0 else "killed")
                    seen[key] = seen.get(key, 0) + 1
                    if aside is None:
                        self.write(out_file, OLD_OUTPUT)
                print(f"\n{sequence}: {seen}")
                self.assertRun(self.run_program(in_file, out_file), 0, b"")
                self.assertEqual(self.state(leaf), ("new", None))

    def test_signals_once_the_name_has_changed(self):
        # SIGINT, SIGTERM or SIGHUP while the new file is renamed into
        # place (the rename held on its way back), or while the old output
        # is moved aside: ending then could not leave the output as it was,
        # so the run finishes, and says so with status 0.
        cases = [
            # (sequence, strace arguments, the call after which the run is
            # held, what shows the name has changed)
            ("rename over", [], RENAMEAT,
             lambda: os.path.getsize(self.path("sub/out.bin")) == TARGET_SIZE),
            ("moved aside", MOVED_ASIDE, "renameat2",
             lambda: os.path.exists(self.path(
                 "sub/" + moved_aside_name("out.bin", self.image)))),
        ]
        for sequence, strace_args, held_after, changed in cases:
            for signal_number in (signal.SIGINT, signal.SIGTERM,
                                  signal.SIGHUP):
                with self.subTest(sequence=sequence,
                                  signal=signal_number.name):
                    skip_moved_aside(self, strace_args)
                    in_file, out_file, _ = self.prepare(in_place=False)

                    def interrupt(program):
                        self.assertTrue(changed())
                        os.kill(program, signal_number)

                    with stopped_at(self, None, held_after,
                                    interrupt) as held:
                        result = self.run_program(
                            in_file, out_file,
                            prefix=[*held.prefix, *strace_args])
                    self.assertRun(result, 0, b"")
                    self.assertEqual(self.listing(self.path("sub")),
                                     ["out.bin"])
                    self.assertFile("sub/out.bin", self.image)

    def test_signals_ignored_from_the_start(self):
        # As nohup or trap '' leave them (and a daemon's child): a signal
        # that arrives as the new file's flush returns is not the run's end.
        for signal_number in (signal.SIGHUP, signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=signal_number.name):
                in_file, out_file, _ = self.prepare(in_place=False)
                name = signal_number.name[3:]
                # Held just after the new file's flush.
                with stopped_at(self, None, "fsync",
                                lambda program, number=signal_number:
                                os.kill(program, number)) as held:
                    result = self.run_program(
                        in_file, out_file,
                        prefix=["sh", "-c", f"trap '' {name}; exec \"$@\"",
                                "sh", *held.prefix])
                self.assertRun(result, 0, b"")
                self.assertEqual(self.listing(self.path("sub")), ["out.bin"])
                self.assertFile("sub/out.bin", self.image)


if __name__ == "__main__":
    main()
