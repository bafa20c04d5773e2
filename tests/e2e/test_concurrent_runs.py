"""End-to-end suite ConcurrentRuns: several runs converting into one name
at once, on every kind of file system the tests use.

One CTest test, e2e.ConcurrentRuns; the harness is harness.py."""

import os
import subprocess

from harness import (
    E2ETestCase, expected_target, image_difference, main, needs_linux,
    needs_root, source_image)
from volumes import FOREIGN, Volume

WRITERS = 8
# The time all but one of the writers may take on a volume, by one run's
# time alone there: under a third of a run's ten-second bound on waiting.
TURNS_MS = 3000


class ConcurrentRunsTest(E2ETestCase):
    """Several scripts converting into the same name at once: each run ends
    with status 0 (they take turns at the replace, and a run whose image a
    later run's replaced is no failure), the name holds one whole image of
    one of them, and no run leaves a file behind.

    A run waits for the others' turns for at most ten seconds in all, and
    goes on without its turn after that: on a file system that cannot
    rename over a file, it may then fail (keeping every file). So as many
    writers start at once as the volume lets finish well within that
    bound, measured by one run alone on it (a slow FUSE driver, an
    emulator and a loaded machine lengthen every turn alike)."""

    def setUp(self):
        super().setUp()
        self.images = []
        for writer in range(WRITERS):
            source = source_image(300 + writer)
            self.write(f"in{writer}.bin", source)
            self.images.append(expected_target(source))

    def assertOneOfTheImages(self, data, what):
        if not any(image_difference(data, image) is None
                   for image in self.images):
            self.fail(f"{what}: none of the runs' images: "
                      f"{image_difference(data, self.images[0])}")

    def test_writers_in_the_tests_directory(self):
        # Here on Linux, and on Windows (under Wine) where the backup of
        # ReplaceFileW and the check after it once raced.
        os.mkdir(self.path("sub"))
        for round_number in range(3):
            with self.subTest(round=round_number):
                runs = [self.start(
                    self.command(f"in{writer}.bin", "sub/out.bin"),
                    cwd=self.dir, stdin=subprocess.DEVNULL,
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                    for writer in range(WRITERS)]
                for writer, run in enumerate(runs):
                    stdout, stderr = run.communicate(timeout=120)
                    self.assertEqual((run.returncode, stdout), (0, b""),
                                     f"writer {writer}: {stderr!r}")
                self.assertEqual(self.listing(self.path("sub")), ["out.bin"])
                self.assertOneOfTheImages(self.read("sub/out.bin"),
                                          "sub/out.bin")

    # This machine's own file systems, and the foreign ones.
    VOLUMES = [
        Volume("tmpfs", {}, "", 'mount -t tmpfs -o size=32m none "$M"',
               fuse=False),
        Volume("ext4", {"mkfs.ext4": "e2fsprogs"}, 'mkfs.ext4 -q -F "$IMG"',
               'mount -o loop "$IMG" "$M" || exit 99', fuse=False,
               size="64M"),
        Volume("xfs", {"mkfs.xfs": "xfsprogs"}, 'mkfs.xfs -q -f "$IMG"',
               'mount -o loop "$IMG" "$M" || exit 99', fuse=False,
               size="320M"),
        Volume("btrfs", {"mkfs.btrfs": "btrfs-progs"},
               'mkfs.btrfs -q -f "$IMG"',
               'mount -o loop "$IMG" "$M" || exit 99', fuse=False,
               size="128M"),
        *FOREIGN,
    ]

    @needs_linux("mounts in a private mount namespace")
    @needs_root("mounts")
    def test_writers_on_every_file_system(self):
        rounds = 2
        for volume in self.VOLUMES:
            with self.subTest(volume.name):
                volume.skip_unless_usable(self)
                work = self.path(volume.name.replace(" ", "-"))
                os.mkdir(work)
                result = self.in_namespace(f"""
                    W="{work}"; IMG="$W/image"; M="$W/mnt"; mkdir "$M"
                    {volume.made("32M")}
                    {volume.mounted()}
                    started=$(date +%s%N)
                    $EXE "$D/in0.bin" "$M/out.bin" > "$W/stdout.alone"
                    ms=$(( ($(date +%s%N) - started) / 1000000 + 1 ))
                    rm "$M/out.bin"
                    writers=$(( 1 + {TURNS_MS} / ms ))
                    [ $writers -le {WRITERS} ] || writers={WRITERS}
                    [ $writers -ge 2 ] || writers=2
                    echo $writers > "$W/writers"
                    for round in $(seq {rounds}); do
                        pids=""
                        for writer in $(seq 0 $((writers - 1))); do
                            (
                                status=0
                                $EXE "$D/in$writer.bin" "$M/out.bin" \\
                                    > "$W/stdout.$round.$writer" || status=$?
                                echo $status > "$W/status.$round.$writer"
                            ) &
                            pids="$pids $!"
                        done
                        wait $pids
                        ls -A "$M" > "$W/listing.$round"
                        cp "$M/out.bin" "$W/out.$round"
                    done
                """)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(self.read(f"{work}/stdout.alone"), b"")
                writers = int(self.read(f"{work}/writers"))
                for round_number in range(1, rounds + 1):
                    for writer in range(writers):
                        ending = (self.read(f"{work}/status.{round_number}."
                                            f"{writer}"),
                                  self.read(f"{work}/stdout.{round_number}."
                                            f"{writer}"))
                        self.assertEqual(ending, (b"0\n", b""),
                                         f"round {round_number}, "
                                         f"writer {writer} of {writers}")
                    # (ext4's own lost+found aside)
                    listing = self.read(f"{work}/listing.{round_number}")
                    self.assertEqual(
                        [name for name in listing.split()
                         if name != b"lost+found"],
                        [b"out.bin"], f"round {round_number}")
                    self.assertOneOfTheImages(
                        self.read(f"{work}/out.{round_number}"),
                        f"round {round_number}")


if __name__ == "__main__":
    main()
