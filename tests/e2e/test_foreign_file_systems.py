"""End-to-end suite ForeignFileSystems: FAT, exFAT and NTFS through their
FUSE drivers, and a FUSE stand-in for what none of them shows here (a
rename that refuses an existing target, reads in short pieces).

One CTest test, e2e.ForeignFileSystems; the harness is harness.py."""

import os
import re
import shutil

from harness import (
    RECORDING_RUN, E2ETestCase, expected_target, failure, main, needs_linux,
    needs_root, source_image, stand_in_mounted)
from volumes import FOREIGN, Volume


@needs_linux("FUSE file systems and private mount namespaces")
@needs_root("mounts")
class ForeignFileSystemsTest(E2ETestCase):
    """FAT, exFAT and NTFS, as a user's stick or card is, through their
    FUSE drivers: they store no Unix owners or modes, and say so (ENOSYS,
    EPERM). A new output, a replaced one, one converted in place and the
    default name all work there, and on a file system whose rename cannot
    replace a file. A source that comes in short pieces is read whole."""

    def on_volume(self, volume, work, script):
        """Runs the shell SCRIPT in a mount namespace with VOLUME made (16 MB)
        in the test's directory WORK, of its own so that one that fails
        leaves nothing to the next, and mounted at $M ($W is WORK, $IMG
        the volume's image); its result."""
        os.mkdir(self.path(work))
        return self.in_namespace(f"""
            W="$D/{work}"; IMG="$W/image"; M="$W/mnt"
            mkdir -p "$M"
            {volume.made("16M")}
            {volume.mounted()} || exit 99
            {script}""")

    def test_conversions(self):
        source = source_image(17)
        image = expected_target(source)
        self.write("in.bin", source)
        for volume in FOREIGN:
            with self.subTest(volume.name):
                volume.skip_unless_usable(self)
                # Each file system in a directory of its own, so that one
                # that fails leaves nothing to the next.
                work = volume.name.replace(" ", "-")
                result = self.on_volume(volume, work, f"""
                    {RECORDING_RUN}
                    run "$D/in.bin" "$M/new.bin"       # a new output
                    run "$D/in.bin" "$M/new.bin"       # replacing it
                    cp "$D/in.bin" "$M/img"
                    run "$M/img" "$M/img"              # in place
                    cp "$D/in.bin" "$M/dump.bin"
                    run "$M/dump.bin"                  # the default name
                    run "$M/dump.bin"                  # ... again
                    ls -A "$M" > "$W/listing"
                    for f in new.bin img dump_raw.bin; do
                        cp "$M/$f" "$W/out-$f"
                    done
                """)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(self.read(f"{work}/stdout"), b"")
                self.assertEqual(self.read(f"{work}/status"), b"0\n" * 5)
                self.assertEqual(self.read(f"{work}/listing").split(),
                                 [b"dump.bin", b"dump_raw.bin", b"img",
                                  b"new.bin"])
                for name in ("new.bin", "img", "dump_raw.bin"):
                    self.assertFile(f"{work}/out-{name}", image)

    def test_syncs_of_a_clean_conversion(self):
        # Where a file's size lives in its directory entry (FAT, through
        # fusefat here), the new file is synced once more where the rename
        # put it: three syncs, the file's, that one and the directory's;
        # so through exfat-fuse too, whose device mount is a "fuseblk".
        # A FUSE file system whose driver /proc's mount table names, and
        # that is none of FAT's, exFAT's or NTFS's, gets two; one it names
        # not at all (a plain "fuse") might be any of them: three. Without
        # statx's mount id (before Linux 5.8) the descriptor's fdinfo tells
        # the mount; without /proc nothing does: three.
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed (Debian package strace)")
        source = source_image(23)
        self.write("in.bin", source)
        named = Volume("named driver", {}, "",
                       stand_in_mounted("--subtype velmorix-stand-in"))
        cases = [  # (volume, what else, strace's further arguments, syncs)
            (FOREIGN[0], "", "", 3),
            (FOREIGN[1], "", "", 3),  # exfat-fuse: "fuseblk", unnamed
            (named, "", "", 2),
            (Volume("unnamed driver", {}, "", stand_in_mounted("")), "", "",
             3),
            (named, "", "-e inject=statx:error=ENOSYS", 2),
            (named, "umount -l /proc || exit 99", "", 3),
        ]
        for number, (volume, before, tracing, syncs) in enumerate(cases):
            with self.subTest(volume.name, before=before, tracing=tracing):
                volume.skip_unless_usable(self)
                if "/proc" in before and "ASAN_OPTIONS" in os.environ:
                    self.skipTest("not under the sanitizers: their runtime "
                                  "reads /proc before the program starts")
                work = f"case-{number}"
                result = self.on_volume(volume, work, f"""
                    {before}
                    export ASAN_OPTIONS="${{ASAN_OPTIONS:+$ASAN_OPTIONS:}}detect_leaks=0"
                    status=0
                    strace -f -qq -o "$W/trace" \
                        -e trace=fsync,fdatasync,syncfs,statx {tracing} \
                        $EXE "$D/in.bin" "$M/out.bin" > "$W/stdout" || status=$?
                    echo $status > "$W/status"
                    cp "$M/out.bin" "$W/out.bin"
                """)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual((self.read(f"{work}/status"),
                                  self.read(f"{work}/stdout")), (b"0\n", b""))
                self.assertFile(f"{work}/out.bin", expected_target(source))
                calls = [line for line in
                         self.read(f"{work}/trace").decode().splitlines()
                         if re.search(r"\b(fsync|fdatasync|syncfs)\(", line)]
                self.assertEqual(len(calls), syncs, calls)

    def test_a_name_the_file_system_cannot_hold(self):
        # ":" in a name on FAT and exFAT: no output was there, so the
        # failure says the output could not be created, whatever each
        # driver's errno, and never "replace". Debian 13's fusefat refuses
        # even the look at such a name (EIO): the output cannot be
        # accessed then. Nothing is left.
        source = source_image(31)
        self.write("in.bin", source)
        for volume in FOREIGN[:2]:
            with self.subTest(volume.name):
                volume.skip_unless_usable(self)
                work = volume.name.replace(" ", "-")
                result = self.on_volume(volume, work, f"""
                    {RECORDING_RUN}
                    run "$D/in.bin" "$M/a:b.bin"
                    ls -A "$M" > "$W/listing"
                """)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(self.read(f"{work}/status"), b"1\n")
                self.assertRegex(
                    self.read(f"{work}/stdout").decode(),
                    r"^Exception: ERROR: Cannot (create|access) output file "
                    r"\(.+\)\.\r\n$")
                self.assertEqual(self.read(f"{work}/listing"), b"")

    def test_full_stick_keeps_its_space(self):
        # Several runs at once into a FAT32 stick (fusefat) with room for
        # only a few outputs: those that find it full fail, and remove
        # their temporaries only once they hold no descriptor of them
        # (fusefat loses the clusters of a file removed while open). The
        # stick is then clean to fsck, and holds no temporary.
        volume = FOREIGN[0]
        volume.skip_unless_usable(self)
        if shutil.which("fsck.vfat") is None:
            self.skipTest("not installed: fsck.vfat (Debian package "
                          "dosfstools)")
        source = source_image(29)
        self.write("in.bin", source)
        self.write("expected", expected_target(source))
        result = self.in_namespace(f"""
            IMG="$D/image"; export M="$D/mnt"
            mkdir -p "$M"
            truncate -s 40M "$IMG"; mkfs.fat -F 32 "$IMG" >/dev/null
            # Its free bytes: clusters not in use, times their size.
            eval "$(fsck.fat -n -v "$IMG" | sed -nE \
                -e 's/^ *([0-9]+) bytes per cluster$/cluster=\\1/p' \
                -e 's/^.* ([0-9]+)\\/([0-9]+) clusters$/used=\\1 all=\\2/p')"
            # In the foreground, so that its end (the image written back
            # whole) can be waited for after the unmount.
            fusefat -f -o rw+ "$IMG" "$M" >/dev/null 2>&1 &
            driver=$!
            trap 'umount "$M" 2>/dev/null || true' EXIT
            tries=0
            until mountpoint -q "$M"; do
                tries=$((tries + 1))
                kill -0 $driver 2>/dev/null && [ $tries -le 400 ] || {{
                    echo "fusefat did not mount the image" >&2; exit 99; }}
                sleep 0.05
            done
            # Full but for room for about three outputs. Debian 13's
            # fusefat writes a few hundred KiB a second (minutes for the
            # stick, on a loaded machine) but grows a file by truncate at
            # once; Debian 12's refuses that, and writes fast.
            if ! truncate -s $(( (all - used) * cluster - 2700000 )) \
                    "$M/filler" 2>/dev/null; then
                cat /dev/zero > "$M/filler" 2>/dev/null || true
                truncate -s -2700000 "$M/filler"
            fi
            # Three rounds, each filling the stick afresh.
            for round in 1 2 3; do
                seq 1 16 | xargs -P 4 -I N sh -c \
                    '$EXE "$D/in.bin" "$M/outN.bin" >> "$D/stdout"; \
                     echo $? >> "$D/status"'
                ls -A "$M" >> "$D/listing"
                for f in "$M"/out*.bin; do
                    [ ! -e "$f" ] || cmp -s "$f" "$D/expected" || \
                        echo "$f" >> "$D/wrong"
                done
                rm -f "$M"/out*.bin
            done
            umount "$M"
            wait $driver
            fsck.vfat -n "$IMG" > "$D/fsck" 2>&1 || echo "fsck: $?" >> "$D/fsck"
        """)
        self.assertEqual(result.returncode, 0, result.stderr)
        statuses = self.read("status").split()
        self.assertEqual(len(statuses), 48)
        failed = statuses.count(b"1")
        self.assertEqual(failed + statuses.count(b"0"), 48, statuses)
        self.assertGreater(failed, 0, "the stick never filled up")
        # fusefat says EPERM where the stick is full, even for a new name
        # in a directory that cannot grow.
        lines = self.read("stdout").decode().splitlines()
        self.assertEqual(len(lines), failed, lines)
        for line in lines:
            self.assertRegex(line, r"^Exception: ERROR: Cannot (create|write|"
                                   r"flush|close) output file \(.+\)\.$")
        # Every run that succeeded left its output, and none a temporary.
        listing = self.read("listing").decode().split()
        self.assertEqual(len(listing), 3 + 48 - failed, listing)
        self.assertEqual(listing.count("filler"), 3, listing)
        for name in listing:
            self.assertRegex(name, r"^(filler|out\d+\.bin)$")
        self.assertFalse(os.path.exists(self.path("wrong")))
        self.assertNotIn("fsck:", self.read("fsck").decode())

    def test_source_served_in_short_pieces(self):
        # Some network and FUSE file systems answer a read with part of
        # what was asked (here 1000 bytes at most, read without the page
        # cache): the source is read on until it is whole.
        if not os.path.exists("/dev/fuse"):
            self.skipTest("no /dev/fuse here")
        source = source_image(19)
        self.write("in.bin", source)
        result = self.in_namespace(f"""
            M="$D/mnt"; mkdir "$M"
            trap 'umount "$M"' EXIT
            {stand_in_mounted("--pieces 1000")}
            cp "$D/in.bin" "$M/in.bin"
            status=0
            $EXE "$M/in.bin" "$D/out.bin" > "$D/stdout" || status=$?
            echo $status > "$D/status"
        """)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual((self.read("status"), self.read("stdout")),
                         (b"0\n", b""))
        self.assertFile("out.bin", expected_target(source))

    def test_temporary_removed_once_the_server_knows_it_closed(self):
        # FUSE tells the server of a file's last close after close() has
        # returned, so a failed run's removal of its temporary may find it
        # still open there: Debian 13's fusefat then refuses the removal on
        # a full stick. The stand-in refuses each file's first three
        # removals so; a write past the file size limit fails the run, and
        # its temporary is still removed.
        if not os.path.exists("/dev/fuse"):
            self.skipTest("no /dev/fuse here")
        prlimit = self.prlimit()
        source = source_image(31)
        self.write("in.bin", source)
        result = self.in_namespace(f"""
            M="$D/mnt"; mkdir "$M"
            trap 'umount "$M"' EXIT
            {stand_in_mounted("--late-releases 3")}
            status=0
            {prlimit} --fsize=200000 $EXE "$D/in.bin" "$M/out.bin" \
                > "$D/stdout" || status=$?
            echo $status > "$D/status"
            ls -A "$M" > "$D/listing"
        """)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(
            (self.read("status"), self.read("stdout"), self.read("listing")),
            (b"1\n", failure("Cannot write output file (File too large)."),
             b""))


if __name__ == "__main__":
    main()
