"""End-to-end suite OwnDescriptors: /dev/stdout, /dev/fd/N, /proc/self/fd/N
and links to them: the caller's own descriptors.

One CTest test, e2e.OwnDescriptors; the harness is harness.py."""

import fcntl
import os
import subprocess
import time
import unittest

from harness import (
    E2ETestCase, expected_target, failure, main, needs_linux, needs_root,
    source_image)


@needs_linux("/proc/self/fd and private mount namespaces")
@needs_root("a private /dev in a mount namespace")
class OwnDescriptorsTest(E2ETestCase):
    """/dev/stdout, /dev/fd/N, /proc/self/fd/N and links to them name a
    file the caller already has open: the image goes into that descriptor,
    as with any redirection, and the link is never replaced. Each run has a
    /dev of its own, so that a fault could never touch the machine's."""

    def setUp(self):
        super().setUp()
        self.source = source_image(16)
        self.write("in.bin", self.source)

    def run_with_own_dev(self, command):
        # -f: a case that failed before removing its link leaves it.
        return self.in_namespace("""
            ln -sf /dev/stdout "$D/mine"
            """ + command + """
            ls -l /dev > "$D/dev-after"
        """, own_dev=True)

    def test_image_into_an_open_file(self):
        image = expected_target(self.source)
        cases = (  # output name, redirection, what the file holds before
            ("/dev/stdout", ">", b"old"),
            ("/dev/stdout", ">>", b"old"),
            ("/proc/self/fd/1", ">", b""),
            ("/dev/fd/1", ">", b""),
            ("mine", ">", b""),
            ("/dev/stderr", "2>", b""))
        for name, redirection, before in cases:
            with self.subTest(name=name, redirection=redirection):
                self.write("out.bin", before)
                result = self.run_with_own_dev(
                    f'$EXE "$D/in.bin" {name} {redirection} "$D/out.bin"')
                self.assertEqual((result.returncode, result.stdout), (0, b""),
                                 result.stderr)
                expected = before + image if redirection == ">>" else image
                self.assertFile("out.bin", expected)
                after = self.read("dev-after").decode()
                self.assertRegex(after, r"stdout -> /proc/self/fd/1")
                self.assertEqual(self.listing(),
                                 ["dev-after", "in.bin", "mine", "out.bin"])
                os.remove(self.path("mine"))

    @unittest.skipIf("ASAN_OPTIONS" in os.environ,
                     "not under the sanitizers: their runtime reads /proc "
                     "before the program starts")
    def test_without_proc(self):
        # Where /proc is missing, /dev/stdout leads nowhere: the link must
        # not be taken for a dangling one and replaced.
        result = self.run_with_own_dev(
            'umount -l /proc || exit 99\n'
            '$EXE "$D/in.bin" /dev/stdout > "$D/out.bin" || true')
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertFile("out.bin", failure(
            "Cannot access output file (/proc is not available)."))
        self.assertRegex(self.read("dev-after").decode(),
                         r"stdout -> /proc/self/fd/1")

    def test_closed_or_non_blocking_standard_output(self):
        # Closed: /dev/stdout names no open file, and the run fails
        # (its line has nowhere to go). Non-blocking (shared with a program
        # that set it so): the run waits for the reader instead of failing.
        result = self.run_with_own_dev(
            'status=0; $EXE "$D/in.bin" /dev/stdout >&- || status=$?\n'
            'echo $status > "$D/closed"')
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.read("closed"), b"1\n")
        os.remove(self.path("closed"))
        read_end, write_end = os.pipe()
        fcntl.fcntl(write_end, fcntl.F_SETFL, os.O_NONBLOCK)
        process = self.start_in_namespace(
            'status=0; $EXE "$D/in.bin" /dev/stdout || status=$?\n'
            'ls -l /dev > "$D/dev-after"; exit $status', own_dev=True,
            stdout=write_end, stderr=subprocess.PIPE)
        os.close(write_end)
        time.sleep(0.3)  # the pipe fills, and the writer must wait
        with os.fdopen(read_end, "rb") as reader:
            received = reader.read()
        status = process.wait(timeout=60)
        stderr = process.stderr.read()
        process.stderr.close()
        self.skip_if_unmade(status, stderr)
        self.assertEqual(status, 0, stderr)
        self.assertImage(received, expected_target(self.source), "received")
        self.assertRegex(self.read("dev-after").decode(),
                         r"stdout -> /proc/self/fd/1")

    def test_no_default_name_after_a_descriptor(self):
        # A source named by an open descriptor, without outFile: no output
        # is named after it (/dev/stdin_raw.bin, /proc/self/fd/0_raw.bin),
        # and the run says to name one. With outFile it converts.
        names = ("/dev/stdin", "/dev/fd/0", "/proc/self/fd/0", "/dev/fd/5")
        for name in names:
            with self.subTest(name=name):
                redirection = "5<" if name.endswith("/5") else "<"
                result = self.run_with_own_dev(
                    f'status=0; $EXE {name} {redirection} "$D/in.bin" '
                    f'> "$D/stdout" || status=$?; echo $status > "$D/status"')
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(
                    (self.read("status"), self.read("stdout")),
                    (b"1\n", failure(
                        "Cannot name output file (the source is an open "
                        "descriptor, whose name gives none: name "
                        "outFile).")))
                self.assertNotIn("raw", self.read("dev-after").decode())
                self.assertEqual(self.listing(),
                                 ["dev-after", "in.bin", "mine", "status",
                                  "stdout"])
                for made in ("mine", "status", "stdout"):
                    os.remove(self.path(made))
        result = self.run_with_own_dev(
            '$EXE /dev/stdin "$D/out.bin" < "$D/in.bin"')
        self.assertEqual((result.returncode, result.stdout), (0, b""),
                         result.stderr)
        self.assertFile("out.bin", expected_target(self.source))

    def test_a_closed_descriptor(self):
        result = self.run_with_own_dev('$EXE "$D/in.bin" /dev/fd/7 7>&-')
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(result.stdout, failure(
            "Cannot access output file (Bad file descriptor)."))


if __name__ == "__main__":
    main()
