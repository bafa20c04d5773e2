"""End-to-end suite WineExplorer: (Windows build under Wine) the program
started the way Explorer starts it when files are dropped onto it, and
the same arguments typed into a console.

One CTest test, e2e.WineExplorer; the harness is harness.py. The stand-in
for Explorer is tests/support/explorer.cpp, built as explorer.exe
(VELMORIX_EXPLORER).

Under Wine a console of a program's own is a window, and a window needs
an X display: the suite starts Xvfb, and a Wine prefix of its own beside
the build's (VELMORIX_WINEPREFIX with "-display"), booted with that
display and with a Wine server of its own for the suite's length. The
build's prefix will not do: it was booted without a display, and Wine's
desktop process, once started so, makes no window (the new console is
then missing, and the program finds no console of its own)."""

import os
import shutil
import subprocess
import time
import unittest

from harness import (
    EXE, LINUX_HOST, WINDOWS, E2ETestCase, expected_target, main,
    moved_aside_name, source_image)

EXPLORER = os.environ.get("VELMORIX_EXPLORER", "")
HOLD_LOCKS = os.environ.get("VELMORIX_HOLD_LOCKS", "")
PREFIX = os.environ.get("VELMORIX_WINEPREFIX", "") + "-display"
PROMPT = b"\r\nPress any key to close this window.\r\n"
BAD_SIZE = "Exception: ERROR: Bad source file size."
# The outcome of a file whose output would be another of the files given.
GIVEN = "given"
GIVEN_LINE = ("Exception: ERROR: Cannot replace output file (it is one of "
              "the files given, and none of them is written into).")
# The outcome of a file whose output an earlier file of the run made.
EARLIER = "earlier"
EARLIER_LINE = ("Exception: ERROR: Cannot replace output file (an earlier "
                "file of this run was converted to it, and it is kept).")
# A drive letter that the suite's prefix maps to a test's folder.
OTHER_DRIVE = "v:"


def windows_name(path):
    """`path`, a name of this machine, as Wine's drive Z: shows it."""
    return "Z:" + path.replace("/", "\\")


@unittest.skipUnless(WINDOWS and LINUX_HOST and EXPLORER,
                     "Windows under Wine only, with the stand-in for "
                     "Explorer")
class WineExplorerTest(E2ETestCase):

    @classmethod
    def setUpClass(cls):
        if shutil.which("Xvfb") is None:
            raise unittest.SkipTest("needs Xvfb (xvfb): Wine makes a new "
                                    "console only on a display")
        reader, writer = os.pipe()
        xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(writer), "-nolisten", "tcp",
             "-screen", "0", "640x480x24"],
            pass_fds=(writer,), stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(writer)
        cls.addClassCleanup(xvfb.wait)
        cls.addClassCleanup(xvfb.terminate)
        with os.fdopen(reader) as display:
            number = display.readline().strip()
        if not number:
            raise unittest.SkipTest("Xvfb could not start")
        cls.environment = dict(
            os.environ, DISPLAY=":" + number, WINEPREFIX=PREFIX,
            WINEDEBUG="-all", LC_ALL="C.UTF-8",
            WINEDLLOVERRIDES="winedbg.exe,mscoree,mshtml=d")
        # The prefix's Wine server, and every program left in it, ended
        # with the suite, before the display (cleanups run last first).
        cls.addClassCleanup(subprocess.run, ["wineserver", "-w"],
                            env=cls.environment, timeout=60, check=False)
        cls.addClassCleanup(subprocess.run, ["wineserver", "-k"],
                            env=cls.environment, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, timeout=60,
                            check=False)
        # Made on the first run (some 20 s), booted on every other.
        subprocess.run(["wineboot", "-i"], env=cls.environment,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=300, check=True)

    def wine(self, *command):
        return subprocess.run(["wine", *command], cwd=self.dir,
                              env=self.environment,
                              stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=120)

    def drop(self, wait, *names):
        """Starts the program as Explorer does for the files `names`
        dropped onto it (as Explorer passes them), and presses a key at its
        prompt once `wait` is there."""
        return self.wine(EXPLORER, windows_name(self.path(wait)),
                         windows_name(os.path.abspath(EXE)), *names)

    def short_name(self, leaf):
        """The 8.3 name Wine shows for `leaf` (dir /x)."""
        listing = self.wine("cmd", "/c", "dir", "/x",
                            windows_name(self.dir)).stdout.decode()
        for line in listing.splitlines():
            if line.endswith(" " + leaf):
                return line[:-len(leaf) - 1].split()[-1]
        self.fail(f"no short name for {leaf} in {listing!r}")

    def other_drive(self):
        """Maps the drive letter OTHER_DRIVE to the test's folder, as a
        subst'ed drive would show it, for the test's length."""
        link = os.path.join(PREFIX, "dosdevices", OTHER_DRIVE)
        if not os.path.islink(link):
            os.symlink(self.dir, link)
            self.addCleanup(os.remove, link)
        return OTHER_DRIVE.upper() + "\\"

    def test_each_dropped_file_is_converted_beside_itself(self):
        """One, two or five dumps, or a shortcut whose target names an
        output with a dump dropped on it: every argument is a source,
        converted beside itself in turn; none is ever written into,
        whatever name reaches it, nor is an output made from an earlier
        one replaced; and each gets its line."""
        five = ("a.bin", "b.bin", "c.bin", "d d.bin", "e.img")
        long_dump = "existing-dump.bin"
        long_output = "existing-dump_raw.bin"
        upper = "\u00c4pfel.bin"
        lower = "\u00e4pfel_raw.bin"
        # The name a.bin's old output would have aside while its image
        # (from seed 40, the first image of a row) took its place.
        aside = moved_aside_name("a_raw.bin",
                                 expected_target(source_image(40)))
        # An argument is a leaf, passed by its full name, or a leaf and
        # how it is passed: a function of the test.
        short = (long_output, lambda: windows_name(self.path("")) +
                 self.short_name(long_output))
        drive = ("a_raw.bin", lambda: self.other_drive() + "a_raw.bin")
        linked = ("a_raw.bin",
                  lambda: windows_name(self.path("linked")) + "\\a_raw.bin")
        relative = ("a_raw.bin", lambda: "a_raw.bin")
        cases = (
            ("one dump", ("a.bin",), ("a.bin",), ("a_raw.bin",)),
            ("two dumps", ("a.bin", "b.bin"), ("a.bin", "b.bin"),
             ("a_raw.bin", "b_raw.bin")),
            ("five dumps", five, five,
             ("a_raw.bin", "b_raw.bin", "c_raw.bin", "d d_raw.bin",
              "e_raw.bin")),
            ("a shortcut that names an output", ("a.bin",),
             ("out.bin", "a.bin"), (None, "a_raw.bin")),
            # Whatever the order, a file given is never another's output:
            # a_raw.bin's dump is converted, never replaced by a.bin's.
            ("a dump dropped with one under its output's name",
             ("a.bin", "a_raw.bin"), ("a.bin", "a_raw.bin"),
             (GIVEN, "a_raw_raw.bin")),
            # The same, the other file given by another name that reaches
            # it: whatever name, it is never written into.
            ("the output given by its short name",
             (long_dump, long_output), (long_dump, short),
             (GIVEN, "existing-dump_raw_raw.bin")),
            ("the output given in other Unicode case",
             (upper, lower), (upper, lower),
             (GIVEN, "\u00e4pfel_raw_raw.bin")),
            ("the output given through another drive letter",
             ("a.bin", "a_raw.bin"), ("a.bin", drive),
             (GIVEN, "a_raw_raw.bin")),
            ("the output given through a linked folder",
             ("a.bin", "a_raw.bin"), ("a.bin", linked),
             (GIVEN, "a_raw_raw.bin")),
            ("the output given by a shortcut's relative name",
             ("a.bin", "a_raw.bin"), ("a.bin", relative),
             (GIVEN, "a_raw_raw.bin")),
            # The name a.bin's old output would be moved aside to holds a
            # dump given: it is neither moved nor removed.
            ("a dump under the output's backup name",
             ("a.bin", aside), ("a.bin", aside),
             (GIVEN, "a_raw.bin_raw.bin")),
            # The first one's output is kept, and the lines say so.
            ("dumps that share their output's name",
             ("img.001", "img.002", "img"), ("img.001", "img.002", "img"),
             ("img_raw.bin", EARLIER, EARLIER)),
        )
        for name, images, arguments, outputs in cases:
            with self.subTest(name):
                for leaf in os.listdir(self.dir):
                    os.remove(self.path(leaf))
                os.symlink(".", self.path("linked"))
                before = {leaf: source_image(40 + n)
                          for n, leaf in enumerate(images)}
                before["out.bin"] = b"an older output"
                for leaf, data in before.items():
                    self.write(leaf, data)
                expected = dict(before)
                lines = b""
                passed = []
                for argument, output in zip(arguments, outputs):
                    leaf, spelled = (argument if isinstance(argument, tuple)
                                     else (argument, None))
                    passed.append(spelled() if spelled
                                  else windows_name(self.path(leaf)))
                    line = passed[-1] + ": "
                    if output is None:
                        line += BAD_SIZE
                    elif output is GIVEN:
                        line += GIVEN_LINE
                    elif output is EARLIER:
                        line += EARLIER_LINE
                    else:
                        line += "converted to " + output
                        expected[output] = expected_target(before[leaf])
                    lines += line.encode() + b"\r\n"
                status = 0 if all(output not in (None, GIVEN, EARLIER)
                                  for output in outputs) else 1
                made = [output for output in outputs
                        if output not in (None, GIVEN, EARLIER)]

                result = self.drop(made[-1], *passed)

                self.assertRun(result, status, lines + PROMPT)
                self.assertEqual(self.listing(),
                                 sorted([*expected, "linked"]))
                for leaf, data in expected.items():
                    self.assertFile(leaf, data)

    @unittest.skipUnless(HOLD_LOCKS, "needs the helper that holds locks")
    def test_one_wait_for_the_locks_of_all_files(self):
        """Three dumps dropped together while another process holds the
        locks of all three outputs' names: the run waits at most 10 s for
        them in all, not for each, then converts each without it."""
        dumps = ("a.bin", "b.bin", "c.bin")
        outputs = ("a_raw.bin", "b_raw.bin", "c_raw.bin")
        lines = b""
        for n, leaf in enumerate(dumps):
            self.write(leaf, source_image(60 + n))
            lines += (windows_name(self.path(leaf)) + ": converted to "
                      + outputs[n]).encode() + b"\r\n"

        def timed_drop():
            for leaf in outputs:
                if os.path.exists(self.path(leaf)):
                    os.remove(self.path(leaf))
            started = time.monotonic()
            result = self.drop(outputs[-1], *(windows_name(self.path(leaf))
                                             for leaf in dumps))
            self.assertRun(result, 0, lines + PROMPT)
            return time.monotonic() - started

        free = timed_drop()
        ready = self.path("ready")
        holder = subprocess.Popen(
            ["wine", HOLD_LOCKS, windows_name(ready),
             *(windows_name(self.path(leaf)) for leaf in outputs)],
            cwd=self.dir, env=self.environment, stdin=subprocess.PIPE,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 60
            while not os.path.exists(ready) and holder.poll() is None \
                    and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertTrue(os.path.exists(ready), "the locks were not taken")
            held = timed_drop()
        finally:
            holder.stdin.close()
            holder.wait(timeout=60)
        self.assertEqual(holder.returncode, 0)
        os.remove(ready)
        # The one bound, once: the whole 10 s waited (load only makes it
        # longer), and nothing like three times that over a run without
        # the locks (their difference, not a tight figure, as a loaded
        # machine stretches both runs).
        self.assertGreaterEqual(held, 9.5, (free, held))
        self.assertLess(held - free, 20, (free, held))
        self.assertEqual(self.listing(), sorted([*dumps, *outputs]))
        for n, leaf in enumerate(outputs):
            self.assertFile(leaf, expected_target(source_image(60 + n)))

    def test_typed_arguments_keep_their_meaning(self):
        """In a console (cmd in a window of its own, as `start` opens it),
        with redirected input and output (from Explorer too), or in a
        console of its own that another program than Explorer made, the
        second argument is the output and a third is ignored; a clean
        conversion prints nothing and does not wait."""
        a = source_image(50)
        b = source_image(51)
        exe = windows_name(os.path.abspath(EXE))
        # The stand-in for Explorer under another name: the program's
        # parent is then no Explorer.
        launcher = os.path.join(self.dir, "bin", "launcher.exe")
        os.mkdir(os.path.dirname(launcher))
        shutil.copyfile(EXPLORER, launcher)
        runs = (
            ("in a console", "b.bin",
             ("start", "/wait", "cmd", "/c", exe, "a.bin", "b.bin", "c.bin")),
            ("redirected", "b.bin", (exe, "a.bin", "b.bin", "c.bin")),
            ("from Explorer, redirected", "b.bin",
             (EXPLORER, "--redirected", exe, "a.bin", "b.bin", "c.bin")),
            # A console of its own, and its input that console: the
            # redirected output alone keeps the typed meaning (a wait for a
            # key nobody can see asked for would hang the caller).
            ("from Explorer, only the output redirected", "b.bin",
             (EXPLORER, "--output-redirected", exe, "a.bin", "b.bin",
              "c.bin")),
            # Waits for the new output, which only a run that took it for
            # the output makes (the old one's name is there from the
            # start).
            ("in a console of its own, not from Explorer", "new.bin",
             (launcher, windows_name(self.path("new.bin")), exe,
              windows_name(self.path("a.bin")),
              windows_name(self.path("new.bin")),
              windows_name(self.path("c.bin")))),
        )
        for name, output, command in runs:
            with self.subTest(name):
                for leaf in os.listdir(self.dir):
                    if leaf != "bin":
                        os.remove(self.path(leaf))
                self.write("a.bin", a)
                self.write("b.bin", b)
                self.write("c.bin", b"not an image")
                result = self.wine(*command)
                self.assertEqual(result.returncode, 0, result.stderr)
                # What cmd's console showed is not seen from here; the
                # stand-in reports a console's text only at a prompt.
                if name != "in a console":
                    self.assertEqual(result.stdout, b"")
                expected = {"a.bin": a, "b.bin": b, "c.bin": b"not an image",
                            output: expected_target(a)}
                self.assertEqual(self.listing(), sorted([*expected, "bin"]))
                for leaf, data in expected.items():
                    self.assertFile(leaf, data)

if __name__ == "__main__":
    main()
