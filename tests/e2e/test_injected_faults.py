"""End-to-end suite InjectedFaults: failures injected into system calls
with strace, the system calls of a clean run in their durability order,
races widened by holding the program at a call, signals as the flush
returns.

One CTest test, e2e.InjectedFaults; the harness is harness.py."""

import os
import re
import shutil
import signal
import stat
import threading

from harness import (
    NO_RENAMEAT, RENAMEAT, TARGET_SIZE, TEMPORARY_LEAF_PATTERN, E2ETestCase,
    drain, expected_target, failure, is_temporary_leaf_name, main,
    moved_aside_name, needs_linux, needs_root, source_image, stopped_at)


@needs_linux("strace is a Linux tool")
class InjectedFaultsTest(E2ETestCase):
    """Failures injected at the system-call level with strace, below the
    program's own filters of errno values, and the calls themselves checked
    against what a durable replace needs."""

    OLD_OUTPUT = b"the only copy of yesterday's output"

    def setUp(self):
        super().setUp()
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed (Debian package strace)")
        self.source = source_image(14)
        self.write("in.bin", self.source)
        os.mkdir(self.path("sub"))
        self.write("sub/out.bin", self.OLD_OUTPUT)

    def run_traced(self, *strace_args, output="sub/out.bin"):
        return self.run_program(
            "in.bin", output,
            prefix=["strace", "-f", "-qq", "-o", self.path("trace"),
                    *strace_args])

    def call_number(self, syscall, fd_pattern):
        """The number (from 1) of the first `syscall` of a clean run that
        acts on a file whose path matches `fd_pattern`: where to aim a
        fault when a runtime (a sanitizer's, say) makes calls of its own."""
        self.assertRun(self.run_traced("-y", "-e", f"trace={syscall}"), 0,
                       b"")
        with open(self.path("trace")) as trace_file:
            calls = [line for line in trace_file
                     if re.search(rf"\b{syscall}\(", line)]
        os.remove(self.path("trace"))
        for number, line in enumerate(calls, 1):
            if re.search(rf"\(\d+<[^>]*{fd_pattern}", line):
                return number
        self.fail(f"no {syscall} on {fd_pattern}: {calls}")

    def test_system_calls_of_a_clean_conversion(self):
        # Run from the test directory into sub/: the new file is created
        # afresh (never an existing name) relative to a descriptor of sub/,
        # written, flushed and closed; renamed over out.bin relative to that
        # same descriptor; and then sub/ itself is synced, last. The new
        # file is synced again where the rename put it only on file systems
        # whose directory entry holds its size (FAT, exFAT, and FUSE drivers
        # that may: ForeignFileSystems counts those), not on this one. How the descriptors are opened, and what else the run
        # asks on the way, is no part of this.
        result = self.run_traced(
            "-y", "-e", "trace=openat,open,creat,write,fsync,fdatasync,"
            "syncfs,close,rename,renameat,renameat2,unlink,unlinkat")
        self.assertRun(result, 0, b"")
        with open(self.path("trace")) as trace_file:
            trace = [line.split(" ", 1)[1].strip() for line in trace_file]
        os.remove(self.path("trace"))
        self.assertEqual(self.listing(self.path("sub")), ["out.bin"])
        self.assertFile("sub/out.bin", expected_target(self.source))

        sub = re.escape(os.path.realpath(self.path("sub")))
        text = "\n".join(trace)

        create = re.search(
            rf'^openat\((\d+)<{sub}>, "({TEMPORARY_LEAF_PATTERN})", '
            rf'[^)]*O_CREAT\|O_EXCL[^)]*\) = (\d+)<', text, re.M)
        self.assertIsNotNone(create, text)
        directory, leaf, new = create.groups()
        # Each step after the one before it.
        at = 0
        for step in (re.escape(create.group(0)),
                     rf"^write\({new}<",
                     rf"^fsync\({new}<",
                     rf"^close\({new}<",
                     rf'^renameat2?\({directory}<{sub}>, "{re.escape(leaf)}", '
                     rf'{directory}<{sub}>, "out.bin"',
                     rf"^fsync\(\d+<{sub}>\) += 0$"):
            found = [i for i, line in enumerate(trace)
                     if i >= at and re.search(step, line)]
            self.assertTrue(found, f"no {step} after line {at} of\n{text}")
            at = found[0] + 1
        syncs = [line for line in trace if re.match(r"(fsync|syncfs)\(", line)]
        self.assertEqual(len(syncs), 2, syncs)
        self.assertRegex(syncs[-1], rf"^fsync\(\d+<{sub}>\) += 0$")
        # Nothing but the new file was ever removed or renamed.
        for line in trace:
            if re.match(r"(unlink|rename)", line):
                self.assertIn(leaf, line)

    def test_failures_injected_into_system_calls(self):
        flush = "Cannot flush output file to disk ({})."
        image_write = self.call_number("write", TEMPORARY_LEAF_PATTERN)
        cases = [
            # (strace arguments, failure line or None, output replaced)
            (["-e", "inject=fsync:error=EIO:when=1"],
             flush.format("Input/output error"), False),
            # A regular file that cannot be synced is never flushed, even
            # with the errno that devices and pipes give.
            (["-e", "inject=fsync:error=EINVAL:when=1"],
             flush.format("Invalid argument"), False),
            (["-e", "inject=fsync:error=EROFS:when=1"],
             flush.format("Read-only file system"), False),
            # The directory, once the new file has the output's name: the
            # image is in place, but may not last.
            (["-e", "inject=fsync:error=EIO:when=2"],
             "Cannot sync output directory (Input/output error).", True),
            # File systems that cannot sync a directory need not.
            (["-e", "inject=fsync:error=EINVAL:when=2"], None, True),
            (["-e", "inject=fsync:error=EOPNOTSUPP:when=2"], None, True),
            (["-e", "inject=renameat,renameat2:error=EIO"],
             "Cannot replace output file (Input/output error).", False),
            # Busy twice (100 ms apart), then given up; busy once, retried.
            (["-e", "inject=renameat,renameat2:error=EBUSY"],
             "Cannot replace output file (Device or resource busy).", False),
            (["-e", "inject=renameat,renameat2:error=EBUSY:when=1"],
             None, True),
            # A file system that cannot rename over a file (FAT through
            # some FUSE drivers): the old file is moved aside first, then
            # the new one renamed in, both never over anything (renameat2),
            # and the old one back if the new one cannot take its place.
            (["-e", f"inject={RENAMEAT}:error=EEXIST:when=1"], None, True),
            (["-e", "inject=renameat,renameat2:error=EEXIST"],
             "Cannot replace output file (the old one cannot be moved "
             "aside: " + moved_aside_name(
                 "out.bin", expected_target(self.source)) + " exists).",
             False),
            # (Where the first rename is a renameat2 too, strace cannot
            # fail the move aside alone: skipped there.)
            (["-e", "inject=renameat:error=EEXIST:when=1",
              "-e", "inject=renameat2:error=EIO"],
             "Cannot replace output file (Input/output error).", False),
            (["-e", "inject=renameat:error=EEXIST:when=1",
              "-e", "inject=renameat2:error=EIO:when=2"],
             "Cannot replace output file (Input/output error).", False),
            # No name for the old one to be moved aside to fits the file
            # system: nothing moves, and the line says why.
            (["-e", "inject=renameat:error=EEXIST:when=1",
              "-e", "inject=renameat2:error=ENAMETOOLONG:when=1"],
             "Cannot replace output file (the name is too long to replace "
             "safely).", False),
            (["-e", f"inject=write:error=ENOSPC:when={image_write}"],
             "Cannot write output file (No space left on device).", False),
            (["-P", "in.bin", "-e", "inject=read:error=EIO"],
             "Cannot read source file (Input/output error).", False),
            # The seek back to the source's start after its size was
            # measured (the third lseek) fails, or says it got there
            # without moving: a source that cannot be seeked, not one whose
            # size changed while it was read.
            (["-P", "in.bin", "-e", "inject=lseek:error=EIO:when=3"],
             "Bad source file size.", False),
            (["-P", "in.bin", "-e", "inject=lseek:retval=0:when=3"],
             "Bad source file size.", False),
            (["-P", "sub", "-e", "inject=openat:error=EACCES:when=1"],
             "Cannot create output file (Permission denied).", False),
            # Another run's replace took the output's node away between
            # its opening and the first look at it (FUSE drivers that find
            # nodes by name, such as ntfs-3g, then say ENOENT): the name is
            # looked at again, and holds the newer file.
            (["-P", "sub/out.bin", "-e", "inject=%fstat:error=ENOENT:when=1"],
             None, True),
            # Rights a file system cannot store are no failure (FAT through
            # FUSE says ENOSYS); any other error of fchmod is one.
            (["-e", "inject=fchmod:error=ENOSYS"], None, True),
            (["-e", "inject=fchmod:error=EPERM"], None, True),
            (["-e", "inject=fchown,fchmod:error=EOPNOTSUPP"], None, True),
            (["-e", "inject=fchmod:error=EIO"],
             "Cannot set output file permissions (Input/output error).",
             False),
            # The source's close, once it has been read, does not matter.
            (["-P", "in.bin", "-e", "inject=close:error=EIO"], None, True),
            # A look at the name the old output would be moved aside to,
            # refused as an invalid name (Debian 13's fusefat for a long
            # one): that name holds nothing, and the run goes on.
            (["-P", moved_aside_name("out.bin", expected_target(self.source)),
              "-e", "inject=%stat,%fstat,statx:error=EINVAL"], None, True),
            (["-P", moved_aside_name("out.bin", expected_target(self.source)),
              "-e", "inject=%stat,%fstat,statx:error=EIO"], None, True),
        ]
        for strace_args, line, replaced in cases:
            with self.subTest(strace=" ".join(strace_args)):
                if (any(arg.startswith(("inject=renameat2:error=EIO",
                                        "inject=renameat2:error=ENAMETOOLONG"))
                        for arg in strace_args)
                        and RENAMEAT != "renameat"):
                    self.skipTest(NO_RENAMEAT)
                self.write("sub/out.bin", self.OLD_OUTPUT)
                os.chmod(self.path("sub/out.bin"), 0o644)
                result = self.run_traced(*strace_args)
                os.remove(self.path("trace"))
                self.assertRun(result, 1 if line else 0,
                               failure(line) if line else b"")
                self.assertFile("sub/out.bin",
                                expected_target(self.source) if replaced
                                else self.OLD_OUTPUT)
                self.assertFile("in.bin", self.source)
                self.assertEqual(self.listing(), ["in.bin", "sub"])
                self.assertEqual(self.listing(self.path("sub")), ["out.bin"])

    def test_no_descriptor_of_the_temporary_is_open_at_its_removal(self):
        # A FUSE file system hides a file removed while it is open and
        # frees it only at its last close (fusefat then loses its
        # clusters): every descriptor of the temporary is closed before
        # its name is removed, after a failed write and on an interruption.
        cases = [
            (["-e", "inject=write:error=ENOSPC:when="
              f"{self.call_number('write', TEMPORARY_LEAF_PATTERN)}"],
             1, failure("Cannot write output file (No space left on "
                        "device).")),
            (["-e", "inject=fsync:signal=SIGTERM:when=1"],
             -signal.SIGTERM, b""),
        ]
        for strace_args, status, stdout in cases:
            with self.subTest(strace=" ".join(strace_args)):
                self.write("sub/out.bin", self.OLD_OUTPUT)
                result = self.run_traced(
                    "-y", "-e", "trace=openat,open,fcntl,dup,dup2,dup3,close,"
                    "unlink,unlinkat,write,fsync", *strace_args)
                self.assertEqual((result.returncode, result.stdout),
                                 (status, stdout), result.stderr)
                with open(self.path("trace")) as trace_file:
                    trace = [line.split(" ", 1)[1].strip()
                             for line in trace_file]
                os.remove(self.path("trace"))
                self.assertEqual(self.listing(self.path("sub")), ["out.bin"])
                self.assertFile("sub/out.bin", self.OLD_OUTPUT)
                # The descriptors of the temporary open at each moment.
                held = set()
                removed = False
                for line in trace:
                    made = re.search(rf"= (\d+)<[^>]*{TEMPORARY_LEAF_PATTERN}"
                                     r"[^>]*>$", line)
                    if made and not line.startswith("close("):
                        held.add(made.group(1))
                    closed = re.match(r"close\((\d+)<", line)
                    if closed:
                        held.discard(closed.group(1))
                    if re.match(rf'unlinkat\(\d+<[^>]*>, "'
                                rf'{TEMPORARY_LEAF_PATTERN}"', line):
                        self.assertEqual(held, set(), "\n".join(trace))
                        removed = True
                self.assertTrue(removed, "\n".join(trace))

    def test_in_place_conversion_whose_flush_fails(self):
        os.chmod(self.path("in.bin"), 0o600)
        result = self.run_traced("-e", "inject=fsync:error=EINVAL:when=1",
                                 output="in.bin")
        os.remove(self.path("trace"))
        self.assertRun(result, 1, failure("Cannot flush output file to disk "
                                          "(Invalid argument)."))
        self.assertFile("in.bin", self.source)
        self.assertEqual(self.listing(), ["in.bin", "sub"])

    @needs_root("chown to another user")
    def test_owner_that_cannot_be_kept_still_keeps_the_mode(self):
        # As an unprivileged user would find, or a file system that stores
        # no owners: the owner and group cannot be given away, the
        # permission bits still are kept. Root converts user 1234's own
        # image in that user's own directory, over that user's output: the
        # one case where a file of another user lends its owner.
        os.chmod(self.dir, 0o755)
        for name in ("in.bin", "sub"):
            os.chown(self.path(name), 1234, 5678)
        for error in ("EPERM", "ENOSYS"):
            with self.subTest(error=error):
                self.write("sub/out.bin", self.OLD_OUTPUT)
                os.chown(self.path("sub/out.bin"), 1234, 5678)
                os.chmod(self.path("sub/out.bin"), 0o640)
                result = self.run_traced("-e", f"inject=fchown:error={error}")
                os.remove(self.path("trace"))
                self.assertRun(result, 0, b"")
                status = os.stat(self.path("sub/out.bin"))
                self.assertEqual(stat.S_IMODE(status.st_mode), 0o640)
                self.assertEqual((status.st_uid, status.st_gid),
                                 (os.geteuid(), os.getegid()))
                self.assertFile("sub/out.bin", expected_target(self.source))

    @needs_root("mknod")
    def test_device_whose_flush_fails(self):
        # A device takes the image in place; a flush error it reports is a
        # failure like any other (only EINVAL and EROFS, which say that
        # there is nothing to flush, are not).
        os.mknod(self.path("null"), 0o666 | stat.S_IFCHR, os.makedev(1, 3))
        for error, line in (("EIO", failure("Cannot flush output file to "
                                            "disk (Input/output error).")),
                            ("EINVAL", b"")):
            with self.subTest(error=error):
                result = self.run_traced("-e", f"inject=fsync:error={error}",
                                         output="null")
                os.remove(self.path("trace"))
                self.assertRun(result, 1 if line else 0, line)
                self.assertTrue(stat.S_ISCHR(os.lstat(self.path("null"))
                                             .st_mode))
                self.assertEqual(self.listing(), ["in.bin", "null", "sub"])

    def test_fifo_swapped_for_a_file_after_it_was_inspected(self):
        # The name is inspected as a FIFO, then (while the run is held just
        # after that look) replaced by a regular file: the run writes into
        # the FIFO it inspected, never into the file in place.
        os.mkfifo(self.path("pipe"))
        reader = os.open(self.path("pipe"), os.O_RDONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, reader)
        self.write("decoy", b"someone's file, must stay as it is")

        def swap(_program):
            os.rename(self.path("decoy"), self.path("pipe"))

        received = bytearray()
        drainer = threading.Thread(target=drain, args=(reader, received),
                                   daemon=True)
        drainer.start()
        # Held right after the first look at the name, however it is made.
        with stopped_at(self, "pipe", "openat,%stat,%lstat,%fstat",
                        swap) as held:
            result = self.run_program("in.bin", "pipe", prefix=[
                *held.prefix, "-P", self.path("pipe")])
        drainer.join(timeout=60)
        self.assertRun(result, 0, b"")
        self.assertFile("pipe", b"someone's file, must stay as it is")
        self.assertImage(bytes(received), expected_target(self.source),
                         "received")

    def test_new_file_swapped_before_the_rename(self):
        # Whoever may write the output's directory replaces the finished
        # new file with one of their own while the rename is held back:
        # the run must not take that file for its own.
        decoy = b"not the image"

        def swap(_program):
            temporaries = [name for name in os.listdir(self.path("sub"))
                           if is_temporary_leaf_name(name)]
            self.assertEqual(len(temporaries), 1, temporaries)
            path = os.path.join(self.path("sub"), temporaries[0])
            self.assertEqual(os.path.getsize(path), TARGET_SIZE)
            os.remove(path)
            with open(path, "wb") as out:
                out.write(decoy)

        # Held once the new file is written and flushed (the run's first
        # fsync), before its rename.
        with stopped_at(self, None, "fsync", swap) as held:
            result = self.run_program("in.bin", "sub/out.bin",
                                      prefix=held.prefix)
        self.assertRun(result, 1, failure(
            "Cannot replace output file (another file was put in the new "
            "one's place before it was renamed)."))
        self.assertFile("in.bin", self.source)
        self.assertEqual(self.listing(self.path("sub")), ["out.bin"])

    def test_later_file_renamed_over_the_new_one(self):
        # Another run into the same name renames its file over the new one
        # while this run is held just after its own rename, before it
        # checks where its file went: the last one wins, and this run,
        # whose image did take the name, is no failure.
        later = expected_target(source_image(15))

        def rename_over(_program):
            self.assertEqual(os.path.getsize(self.path("sub/out.bin")),
                             TARGET_SIZE)
            self.write("later.bin", later)
            os.rename(self.path("later.bin"), self.path("sub/out.bin"))

        # Held just after the rename over out.bin, before any look at
        # where the new file went.
        with stopped_at(self, "out.bin", "renameat,renameat2",
                        rename_over) as held:
            result = self.run_program("in.bin", "sub/out.bin",
                                      prefix=held.prefix)
        self.assertRun(result, 0, b"")
        self.assertFile("sub/out.bin", later)
        self.assertEqual(self.listing(), ["in.bin", "sub"])
        self.assertEqual(self.listing(self.path("sub")), ["out.bin"])

    def test_directory_swapped_after_the_source_was_opened(self):
        # The default output goes into the directory the source was read
        # from, even if its name leads elsewhere by the time the output is
        # made (here: to a directory standing in for /etc).
        os.mkdir(self.path("etc"))
        self.write("sub/dump.bin", self.source)

        def swap(_program):
            os.rename(self.path("sub"), self.path("real"))
            os.symlink(self.path("etc"), self.path("sub"))

        # Held just after the source was read.
        with stopped_at(self, self.path("sub/dump.bin"), "read",
                        swap) as held:
            result = self.run_program("sub/dump.bin", prefix=held.prefix)
        self.assertRun(result, 0, b"")
        self.assertEqual(self.listing(self.path("etc")), [])
        self.assertEqual(self.listing(self.path("real")),
                         ["dump.bin", "dump_raw.bin", "out.bin"])
        self.assertFile("real/dump_raw.bin", expected_target(self.source))

    def test_interruptions_during_the_flush(self):
        # SIGINT, SIGTERM and SIGHUP as the new file's flush returns: the
        # temporary is removed, the old output stays, and the process ends
        # by that signal, as a shell reports it (128 + n).
        for signal_number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=signal_number.name):
                self.write("sub/out.bin", self.OLD_OUTPUT)
                # Held just after the new file's flush.
                with stopped_at(self, None, "fsync",
                                lambda program, number=signal_number:
                                os.kill(program, number)) as held:
                    result = self.run_program("in.bin", "sub/out.bin",
                                              prefix=held.prefix)
                self.assertEqual((result.returncode, result.stdout),
                                 (-signal_number, b""))
                self.assertEqual(self.listing(self.path("sub")), ["out.bin"])
                self.assertFile("sub/out.bin", self.OLD_OUTPUT)
                self.assertFile("in.bin", self.source)


if __name__ == "__main__":
    main()
