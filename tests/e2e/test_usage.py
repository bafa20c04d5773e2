"""End-to-end suite Usage: the usage text, --help, --version, a file named
like an option, a full standard output.

One CTest test, e2e.Usage; the harness is harness.py."""

import os
import stat

from harness import (
    BAD_SIZE, USAGE, VERSION, WINDOWS, E2ETestCase, expected_target, main,
    needs_linux, needs_root, source_image)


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
        self.assertFile("--version", expected_target(source))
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


if __name__ == "__main__":
    main()
