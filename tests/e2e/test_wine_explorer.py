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
import unittest

from harness import (
    EXE, LINUX_HOST, WINDOWS, E2ETestCase, expected_target, main,
    source_image)

EXPLORER = os.environ.get("VELMORIX_EXPLORER", "")
PREFIX = os.environ.get("VELMORIX_WINEPREFIX", "") + "-display"
PROMPT = b"\r\nPress any key to close this window.\r\n"
BAD_SIZE = "Exception: ERROR: Bad source file size."
# The outcome of a file whose output would be another of the files given.
GIVEN = "given"
GIVEN_LINE = ("Exception: ERROR: Cannot replace output file (it is one of "
              "the files given, and none of them is written into).")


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

    def drop(self, wait, *leaves):
        """Starts the program as Explorer does for the files `leaves`
        dropped onto it (their full names, as Explorer passes them), and
        presses a key at its prompt once `wait` is there."""
        return self.wine(EXPLORER, windows_name(self.path(wait)),
                         windows_name(os.path.abspath(EXE)),
                         *(windows_name(self.path(leaf)) for leaf in leaves))

    def test_each_dropped_file_is_converted_beside_itself(self):
        """One, two or five dumps, or a shortcut whose target names an
        output with a dump dropped on it: every argument is a source,
        converted beside itself in turn; none is ever written into, and
        each gets its line."""
        five = ("a.bin", "b.bin", "c.bin", "d d.bin", "e.img")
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
        )
        for name, images, arguments, outputs in cases:
            with self.subTest(name):
                for leaf in os.listdir(self.dir):
                    os.remove(self.path(leaf))
                before = {leaf: source_image(40 + n)
                          for n, leaf in enumerate(images)}
                before["out.bin"] = b"an older output"
                for leaf, data in before.items():
                    self.write(leaf, data)
                expected = dict(before)
                lines = b""
                for leaf, output in zip(arguments, outputs):
                    line = windows_name(self.path(leaf)) + ": "
                    if output is None:
                        line += BAD_SIZE
                    elif output is GIVEN:
                        line += GIVEN_LINE
                    else:
                        line += "converted to " + output
                        expected[output] = expected_target(before[leaf])
                    lines += line.encode() + b"\r\n"
                status = 0 if None not in outputs and GIVEN not in outputs \
                    else 1

                result = self.drop(outputs[-1], *arguments)

                self.assertRun(result, status, lines + PROMPT)
                self.assertEqual(self.listing(), sorted(expected))
                for leaf, data in expected.items():
                    self.assertFile(leaf, data)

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
