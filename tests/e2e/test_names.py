"""End-to-end suite Names: odd, non-ASCII, long and very deep names.

One CTest test, e2e.Names; the harness is harness.py."""

import os

from harness import (
    BAD_SIZE, USAGE, WINDOWS, E2ETestCase, expected_target, main, needs_linux,
    source_image)


class NamesTest(E2ETestCase):
    def convert_and_check(self, in_name, out_name, *args):
        source = source_image(9)
        self.write(in_name, source)
        self.assertRun(self.run_program(*args), 0, b"")
        self.assertEqual(self.listing(), sorted({in_name, out_name}))
        self.assertFile(out_name, expected_target(source))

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
        self.assertFile(os.path.join(deep, "in_raw.bin"),
                        expected_target(source))

    def test_empty_argument(self):
        if WINDOWS:
            # On Windows "" is a skipped pair of quotes: no argument at all.
            self.assertRun(self.run_program(""), 0, USAGE)
        else:
            self.assertRun(self.run_program(""), 1, BAD_SIZE)
        self.assertEqual(self.listing(), [])


if __name__ == "__main__":
    main()
