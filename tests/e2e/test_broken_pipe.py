"""End-to-end suite BrokenPipe: a reader that quits: status 1, not death by
SIGPIPE.

One CTest test, e2e.BrokenPipe; the harness is harness.py."""

import os
import subprocess
import threading

from harness import (
    E2ETestCase, expected_target, failure, main, needs_linux, needs_posix,
    source_image)


@needs_posix("SIGPIPE is a POSIX signal")
class BrokenPipeTest(E2ETestCase):
    """A reader that quits early makes the write fail with EPIPE; the run
    must report it and exit with status 1, not die of SIGPIPE (the test
    runner starts the program with SIGPIPE's default action)."""

    def setUp(self):
        super().setUp()
        self.source = source_image(13)
        self.write("in.bin", self.source)

    def test_fifo_whose_reader_quits(self):
        os.mkfifo(self.path("pipe"))

        def read_one_byte():
            with open(self.path("pipe"), "rb") as pipe:
                pipe.read(1)

        reader = threading.Thread(target=read_one_byte)
        reader.start()
        result = self.run_program("in.bin", "pipe")
        reader.join(timeout=60)
        self.assertRun(result, 1, failure("Cannot write output file "
                                          "(Broken pipe)."))
        self.assertEqual(self.listing(), ["in.bin", "pipe"])

    @needs_linux("/proc/self/fd and private mount namespaces")
    def test_image_into_standard_output_whose_reader_quits(self):
        # Run with a /dev of its own, as every case that leads the program
        # into /proc or /dev.
        os.symlink("/proc/self/fd/1", self.path("stdout"))
        process = self.start_in_namespace(
            "exec $EXE in.bin stdout", own_dev=True,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        first = process.stdout.read(1)
        process.stdout.close()
        status = process.wait(timeout=60)
        stderr = process.stderr.read()
        process.stderr.close()
        self.skip_if_unmade(status, stderr)
        # The failure line has nowhere to go either; the status tells.
        self.assertEqual((status, first), (1, expected_target(self.source)[:1]))
        self.assertTrue(os.path.islink(self.path("stdout")))
        self.assertEqual(self.listing(), ["in.bin", "stdout"])

    def test_usage_into_a_closed_pipe(self):
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            result = self.run_program(stdout=write_end)
        finally:
            os.close(write_end)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(self.listing(), ["in.bin"])


if __name__ == "__main__":
    main()
