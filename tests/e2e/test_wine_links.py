"""End-to-end suite WineLinks: (Windows build under Wine) links made on
Linux in the output's place.

One CTest test, e2e.WineLinks; the harness is harness.py."""

import os
import unittest

from harness import (
    LINUX_HOST, WINDOWS, E2ETestCase, expected_target, failure, main,
    source_image)


@unittest.skipUnless(WINDOWS and LINUX_HOST, "Windows under Wine only: the "
                     "links are made on Linux, where Wine shows them as "
                     "plain files")
class WineLinksTest(E2ETestCase):
    """A symbolic link in the output's place, made here on Linux: Wine
    shows it to the program as a plain file, with no attribute that marks
    a link. Replacing it must never rename, change or remove what it
    points to, not even the source itself."""

    def setUp(self):
        super().setUp()
        self.source = source_image(18)
        self.write("in.bin", self.source)
        os.mkdir(self.path("other"))
        self.write("other/precious.bin", b"precious")

    def test_link_in_the_outputs_place(self):
        cases = (("in.bin", 0, b""),
                 ("other/precious.bin", 0, b""),
                 ("other", 1, failure("Output file is a directory.")))
        for target, status, stdout in cases:
            with self.subTest(target=target):
                os.symlink(target, self.path("link"))
                self.assertRun(self.run_program("in.bin", "link"), status,
                               stdout)
                self.assertFile("in.bin", self.source)
                self.assertFile("other/precious.bin", b"precious")
                self.assertEqual(self.listing(self.path("other")),
                                 ["precious.bin"])
                self.assertEqual(self.listing(), ["in.bin", "link", "other"])
                if status == 0:
                    self.assertFalse(os.path.islink(self.path("link")))
                    self.assertFile("link", expected_target(self.source))
                os.remove(self.path("link"))


if __name__ == "__main__":
    main()
