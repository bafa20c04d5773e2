"""End-to-end suite WineVolumes: (Windows build under Wine) conversions
onto FAT and exFAT volumes made drives of Wine's.

One CTest test, e2e.WineVolumes; the harness is harness.py."""

import os
import unittest

from harness import (
    LAUNCHER, LINUX_HOST, RECORDING_RUN, WINDOWS, E2ETestCase,
    expected_target, main, needs_root, source_image)
from volumes import FOREIGN

# The Wine prefix that the launcher runs the program in.
PREFIX = os.environ.get("VELMORIX_WINEPREFIX", "")


@unittest.skipUnless(WINDOWS and LINUX_HOST and PREFIX and LAUNCHER,
                     "Windows under Wine only: the volumes are mounted on "
                     "Linux and made drives of Wine's")
@needs_root("mounts")
class WineVolumesTest(E2ETestCase):
    """A FAT or exFAT volume, as a Windows user's stick or card is one: an
    image mounted through its FUSE driver, its mount point made drive Q:
    of Wine's (a link in the prefix's dosdevices). Under Wine such a volume
    stores no file attributes (every SetFileAttributesW fails, "General
    failure", from ENOSYS underneath) and no hard links. A new output, a
    replaced one, one converted in place and the default output, made and
    then replaced, all work there.

    Everything happens in a private mount namespace: the volume, and an
    overlay over the Wine prefix that takes the new drive, so that the
    machine's mounts and the prefix itself stay as they were. The Wine
    server, which renames and removes files for the program, must see the
    volume: the overlay is another directory to Wine, which starts a
    server of the namespace's own for it; it is stopped at the end."""

    VOLUMES = [volume for volume in FOREIGN
               if volume.name in ("fat", "exfat")]

    RUNS = (
        (r"Q:\in.bin", r"Q:\new.bin"),  # a new output
        (r"Q:\in.bin", r"Q:\new.bin"),  # replacing it
        (r"Q:\img", r"Q:\img"),         # in place
        (r"Q:\dump.bin",),              # the default output
        (r"Q:\dump.bin",),              # ... replaced
    )

    def test_conversions(self):
        source = source_image(19)
        image = expected_target(source)
        self.write("in.bin", source)
        runs = "\n".join("run " + " ".join(f"'{name}'" for name in names)
                         for names in self.RUNS)
        for volume in self.VOLUMES:
            system = volume.name
            with self.subTest(system):
                volume.skip_unless_usable(self)
                os.mkdir(self.path(system))
                # $1 is the launcher, which stops the namespace's server
                # before the volume is unmounted.
                undo = '"$1" --stop >/dev/null 2>&1; umount "$M"'
                result = self.in_namespace(f"""
                    W="$D/{system}"; IMG="$W/image"; M="$W/mnt"
                    P="$VELMORIX_WINEPREFIX"
                    mkdir "$W/upper" "$W/work" "$M"
                    if [ -e "$P/dosdevices/q:" ]; then
                        echo "the prefix has a drive Q: already" >&2; exit 99
                    fi
                    mount -t overlay overlay \\
                        -o "lowerdir=$P,upperdir=$W/upper,workdir=$W/work" \\
                        "$P" || {{ echo "no overlay mount here" >&2; exit 99; }}
                    {volume.made("16M")}
                    {volume.mounted(undo)} || exit 99
                    ln -s "$M" "$P/dosdevices/q:"
                    for f in in.bin img dump.bin; do cp "$D/in.bin" "$M/$f"; done
                    {RECORDING_RUN}
                    {runs}
                    ls -A "$M" > "$W/listing"
                    # What is missing shows in the listing.
                    for f in new.bin img dump_raw.bin in.bin dump.bin; do
                        cp "$M/$f" "$W/out-$f" 2>/dev/null || true
                    done
                """, LAUNCHER[0])
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(
                    (self.read(f"{system}/status"),
                     self.read(f"{system}/stdout")),
                    (b"0\n" * len(self.RUNS), b""))
                self.assertEqual(self.read(f"{system}/listing").split(),
                                 [b"dump.bin", b"dump_raw.bin", b"img",
                                  b"in.bin", b"new.bin"])
                for name in ("new.bin", "img", "dump_raw.bin"):
                    self.assertFile(f"{system}/out-{name}", image)
                for name in ("in.bin", "dump.bin"):
                    self.assertFile(f"{system}/out-{name}", source)


if __name__ == "__main__":
    main()
