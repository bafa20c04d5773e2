"""End-to-end suite Conversion: default and given names, other directories,
replacing, in place.

One CTest test, e2e.Conversion; the harness is harness.py."""

import os

from harness import (
    TARGET_SIZE, E2ETestCase, expected_target, main, source_image)


class ConversionTest(E2ETestCase):
    def test_default_output_name(self):
        source = source_image(2)
        self.write("dump.bin", source)
        self.assertRun(self.run_program("dump.bin"), 0, b"")
        self.assertEqual(self.listing(), ["dump.bin", "dump_raw.bin"])
        self.assertFile("dump_raw.bin", expected_target(source))
        self.assertFile("dump.bin", source)

    def test_given_output_name_and_extra_arguments_ignored(self):
        source = source_image(3)
        self.write("in.bin", source)
        self.assertRun(
            self.run_program("in.bin", "out.img", "extra", "in.bin"), 0, b"")
        self.assertEqual(self.listing(), ["in.bin", "out.img"])
        self.assertFile("out.img", expected_target(source))
        self.assertFile("in.bin", source)

    def test_absolute_names_in_other_directories(self):
        source = source_image(4)
        os.mkdir(self.path("a.d"))
        os.mkdir(self.path("b"))
        self.write("a.d/dump", source)
        self.assertRun(self.run_program(self.path("a.d/dump"),
                                        self.path("b/x.bin")), 0, b"")
        self.assertFile("b/x.bin", expected_target(source))
        # The default name stays in the source's directory.
        self.assertRun(self.run_program(self.path("a.d/dump")), 0, b"")
        self.assertEqual(self.listing(self.path("a.d")),
                         ["dump", "dump_raw.bin"])
        self.assertFile("a.d/dump_raw.bin", expected_target(source))

    def test_existing_output_is_replaced(self):
        source = source_image(5)
        self.write("in.bin", source)
        for old in (b"", b"x" * 100, os.urandom(2 * TARGET_SIZE)):
            with self.subTest(old_size=len(old)):
                self.write("out.bin", old)
                self.assertRun(self.run_program("in.bin", "out.bin"), 0, b"")
                self.assertFile("out.bin", expected_target(source))
                self.assertEqual(self.listing(), ["in.bin", "out.bin"])

    def test_in_place_conversion(self):
        source = source_image(6)
        self.write("img", source)
        self.assertRun(self.run_program("img", "img"), 0, b"")
        self.assertEqual(self.listing(), ["img"])
        self.assertFile("img", expected_target(source))


if __name__ == "__main__":
    main()
