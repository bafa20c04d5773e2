"""The file systems that end-to-end suites convert on, each made in an
image file, $IMG, and mounted at $M by a script that runs in a private
mount namespace (E2ETestCase.in_namespace) and sets those two names.

FOREIGN holds the ones a user's stick, card or Windows disk has, as this
machine reaches them through FUSE: FAT (fusefat), exFAT (exfat-fuse), NTFS
(ntfs-3g), and the stand-in whose rename refuses an existing target (as
Debian 13's fusefat does). A suite takes those it needs, and may add
volumes of its own.
"""

import os
import shutil

from harness import stand_in_mounted


class Volume:
    """A file system: the tools it needs (name -> Debian package), whether
    it is served through /dev/fuse, the shell lines that make it in $IMG
    (none where it needs no image) and those that mount it at $M; `loop`:
    mounted from a loop device on $IMG, $L, as exfat-fuse wants a block
    device; `size`: the image's size, where the file system wants a
    larger one than a suite's."""

    def __init__(self, name, tools, make, mount, fuse=True, loop=False,
                 size=None):
        self.name = name
        self.tools = tools
        self.make = make
        self.mount = mount
        self.fuse = fuse
        self.loop = loop
        self.size = size

    def skip_unless_usable(self, test):
        """Skips TEST (or its subtest) where a tool is missing, or
        /dev/fuse for a FUSE file system."""
        missing = [f"{tool} (Debian package {package})"
                   for tool, package in self.tools.items()
                   if shutil.which(tool) is None]
        if missing:
            test.skipTest("not installed: " + ", ".join(missing))
        if self.fuse and not os.path.exists("/dev/fuse"):
            test.skipTest("no /dev/fuse here")

    def made(self, size):
        """Shell lines that make the file system in a new image file $IMG
        of SIZE (truncate's units), or of its own size."""
        if not self.make:
            return ""
        return f'truncate -s {self.size or size} "$IMG"; {self.make}'

    def mounted(self, undo='umount "$M"'):
        """Shell lines that mount the made file system at $M and have the
        script's exit undo it: UNDO (the unmount, and whatever must come
        before it), then what the volume itself set up (a loop device).
        The mount comes last, so that `|| exit 99` may follow: the undoing
        never fails the script (under `sh -e` a failing command in an exit
        trap would replace its status), so that a volume that could not be
        mounted is the skip that status 99 asks for, not a failure."""
        if self.loop:
            return ('L=$(losetup --find --show "$IMG") || exit 99; '
                    f"trap '{{ {undo}; }} 2>/dev/null || true; "
                    f"losetup --detach \"$L\" || true' EXIT; "
                    f"{self.mount}")
        return f"trap '{{ {undo}; }} 2>/dev/null || true' EXIT; {self.mount}"


FOREIGN = [
    Volume("fat", {"mkfs.fat": "dosfstools", "fusefat": "fusefat"},
           'mkfs.fat "$IMG" >/dev/null',
           'fusefat -o rw+ "$IMG" "$M" >/dev/null 2>&1'),
    Volume("exfat", {"mkfs.exfat": "exfatprogs",
                     "mount.exfat-fuse": "exfat-fuse",
                     "losetup": "util-linux"},
           'mkfs.exfat "$IMG" >/dev/null',
           'mount.exfat-fuse "$L" "$M" >/dev/null 2>&1', loop=True),
    Volume("ntfs", {"mkntfs": "ntfs-3g", "ntfs-3g": "ntfs-3g"},
           'mkntfs -q -F -f "$IMG" >/dev/null 2>&1',
           'ntfs-3g "$IMG" "$M"'),
    # A rename that refuses an existing target (EEXIST), as Debian 13's
    # fusefat does (Debian 12's renames over files): the program moves the
    # old output aside for the moment of the replace.
    Volume("no rename over", {}, "", stand_in_mounted("--no-rename-over")),
]
