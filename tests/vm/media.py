"""The media cases on a Debian kernel's own drivers, in qemu.

On each file system the kernel has (vfat as FAT32, exfat, ntfs3 where the
kernel has it, ext4, XFS, btrfs), each made here with its mkfs and mounted
only inside the machine, the static Velmorix converts:

  new              a new output
  replaced         an existing output replaced
  in place         inFile = outFile
  default name     dump.bin into dump_raw.bin, twice (the second replaces)
  longest name     a source whose name has the most the file system takes
                   (255 bytes, or 255 UTF-16 units on FAT, exFAT, NTFS,
                   of a three-byte character), into a name as long; then
                   with the default name, which is too long
  Unicode name     a name with accents, Cyrillic, kana and a character
                   beyond the BMP (a surrogate pair in UTF-16), default name
  other case       outFile that differs from an existing file only in
                   case: on FAT and exFAT, whose names ignore case, that
                   file is replaced (and with inFile's name in another case,
                   the conversion is in place); elsewhere it is a new file
  read-only        the file system mounted read-only: a replace and an
                   in-place conversion are refused, nothing changes
  full             the file system filled to less than an image's room:
                   a new output and a replace fail, nothing is left

Each case is checked by its exit status, the exact bytes it printed and
every file left in its directory (by SHA-256 of the content, with the first
differing byte where one differs), against images assembled from slices
of the source (tests/support/velmorix_images.py).

python3 media.py --release bookworm|trixie --cache DIR --exe VELMORIX
"""

import hashlib
import os
import sys

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "support")]
import vm  # noqa: E402
from velmorix_images import (  # noqa: E402
    expected_target, is_temporary_leaf_name, source_image)


def failure(text):
    return f"Exception: ERROR: {text}\r\n".encode()


NO_SPACE = failure("Cannot write output file (No space left on device).")
READ_ONLY = failure("Cannot create output file (Read-only file system).")
NAME_TOO_LONG = failure("Cannot access output file (File name too long).")
# vfat looks a name up whatever its length, and refuses a long one only
# when the new file is renamed to it: no output was there, so none could
# be created.
NAME_TOO_LONG_AT_RENAME = failure(
    "Cannot create output file (File name too long).")


class Data:
    """The images of the cases, each under a short key in /data."""

    def __init__(self):
        self.blobs = {}

    def key(self, blob):
        key = hashlib.sha256(blob).hexdigest()[:16]
        self.blobs[key] = blob
        return key


class Case:
    """A directory of its own: FILES before, RUNS (argv, status, stdout),
    and the files expected after."""

    def __init__(self, name, files, runs, after):
        self.name = name
        self.files = files
        self.runs = runs
        self.after = after


SOURCE = source_image(24)
OLD = expected_target(source_image(1024))  # an earlier conversion
NEW = expected_target(SOURCE)

UNICODE_STEM = "Ünïcødé 🎞 дамп ダンプ"


def longest_stem(fs):
    """A name stem that, with a four-character extension, is the longest
    name FS takes (255 units), mostly of a three-byte character."""
    if fs.utf16_names:
        return "ダ" * 251
    return "ダ" * 83 + "xx"  # 251 bytes


def cases(fs):
    """The read-write cases, the read-only ones, the full-volume ones."""
    long_name = longest_stem(fs)
    insensitive = fs.case_insensitive
    rw = [
        Case("new", {"in.bin": SOURCE}, [(["in.bin", "out.bin"], 0, b"")],
             {"in.bin": SOURCE, "out.bin": NEW}),
        Case("replaced", {"in.bin": SOURCE, "out.bin": OLD},
             [(["in.bin", "out.bin"], 0, b"")],
             {"in.bin": SOURCE, "out.bin": NEW}),
        Case("in-place", {"img.bin": SOURCE},
             [(["img.bin", "img.bin"], 0, b"")], {"img.bin": NEW}),
        Case("default-name", {"dump.bin": SOURCE},
             [(["dump.bin"], 0, b""), (["dump.bin"], 0, b"")],
             {"dump.bin": SOURCE, "dump_raw.bin": NEW}),
        Case("longest-name", {long_name + ".bin": SOURCE},
             [([long_name + ".bin", long_name + ".out"], 0, b""),
              ([long_name + ".bin"], 1,
               NAME_TOO_LONG_AT_RENAME if fs.name == "vfat"
               else NAME_TOO_LONG)],
             {long_name + ".bin": SOURCE, long_name + ".out": NEW}),
        Case("unicode-name", {UNICODE_STEM + ".bin": SOURCE},
             [([UNICODE_STEM + ".bin"], 0, b"")],
             {UNICODE_STEM + ".bin": SOURCE, UNICODE_STEM + "_raw.bin": NEW}),
        # Where names ignore case, the replaced file's entry keeps its own
        # name.
        Case("other-case", {"in.bin": SOURCE, "out.bin": OLD},
             [(["in.bin", "OUT.BIN"], 0, b"")],
             {"in.bin": SOURCE, "out.bin": NEW} if insensitive else
             {"in.bin": SOURCE, "out.bin": OLD, "OUT.BIN": NEW}),
        Case("other-case-in-place", {"img.bin": SOURCE},
             [(["img.bin", "IMG.BIN"], 0, b"")],
             {"img.bin": NEW} if insensitive
             else {"img.bin": SOURCE, "IMG.BIN": NEW}),
    ]
    read_only = [
        Case("read-only-replace", {"in.bin": SOURCE, "out.bin": OLD},
             [(["in.bin", "out.bin"], 1, READ_ONLY)],
             {"in.bin": SOURCE, "out.bin": OLD}),
        Case("read-only-in-place", {"img.bin": SOURCE},
             [(["img.bin", "img.bin"], 1, READ_ONLY)], {"img.bin": SOURCE}),
    ]
    full = [
        Case("full-new", {"in.bin": SOURCE},
             [(["in.bin", "out.bin"], 1, NO_SPACE)], {"in.bin": SOURCE}),
        Case("full-replace", {"in.bin": SOURCE, "out.bin": OLD},
             [(["in.bin", "out.bin"], 1, NO_SPACE)],
             {"in.bin": SOURCE, "out.bin": OLD}),
    ]
    return rw, read_only, full


# Room left on a full volume: less than an image, more than nothing, so
# that the first part of the write succeeds.
LEFT_ON_FULL = 400 * 1024
# The full volumes are small, so that filling them is quick, but no
# smaller than mkfs allows.
FULL_SIZE = {"xfs": 320 * vm.MIB, "btrfs": 128 * vm.MIB}


def job(systems, data):
    """The guest's shell for every file system and case: two file systems
    at once."""
    groups = vm.balanced(systems, lambda fs: 2 if fs.name == "vfat" else 1)
    return vm.in_parallel([job_for(group, data) for group in groups])


def job_for(systems, data):
    """The guest's shell for SYSTEMS, one after the other."""
    lines = []

    def setup(fs, root, case):
        lines.append(f"must mkdir -p {root}/{case.name}")
        for name, blob in case.files.items():
            lines.append(f"must cp /data/{data.key(blob)} "
                         f"{root}/{case.name}/{vm.quote(name)}")

    def execute(fs, root, case):
        lines.append(f"say '@@ case {fs.name} {case.name}'")
        lines.append(f"cd {root}/{case.name}")
        for argv, _, _ in case.runs:
            lines.append("convert " + " ".join(vm.quote(a) for a in argv))
        lines.append(f"contents {fs.name}/{case.name} .")
        for name, blob in case.after.items():
            lines.append(f"expect {root}/{case.name} {vm.quote(name)} "
                         f"/data/{data.key(blob)} "
                         f"{hashlib.sha256(blob).hexdigest()}")

    for fs in systems:
        rw, read_only, full = cases(fs)
        root = f"/mnt/{fs.name}"
        options = f"-o {fs.mount_options}" if fs.mount_options else ""
        lines.append(f"must mkdir -p {root} {root}-full")
        lines.append(f"must mount -t {fs.name} {options} /dev/disk-{fs.name}"
                     f" {root}")
        for case in rw + read_only:
            setup(fs, root, case)
        for case in rw:
            execute(fs, root, case)
        lines.append(f"must mount -o remount,ro {root}")
        for case in read_only:
            execute(fs, root, case)
        lines.append(f"must umount {root}")
        full_root = f"{root}-full"
        lines.append(f"must mount -t {fs.name} {options} "
                     f"/dev/disk-{fs.name}-full {full_root}")
        for case in full:
            setup(fs, full_root, case)
        lines.append(f"fill {full_root} {LEFT_ON_FULL}")
        lines.append(f"room {fs.name} {full_root}")
        for case in full:
            execute(fs, full_root, case)
        lines.append(f"must umount {full_root}")
        lines.append(f"say \"@@ time {fs.name} $(cut -d' ' -f1 /proc/uptime)\"")
    return "\n".join(lines) + "\n"


GUEST_HELPERS = r"""
# free_bytes DIR: the bytes an ordinary file may still take there.
# (Free blocks, not those available: root may use the reserved ones.)
free_bytes() { stat -f -c '%f %S' "$1" | { read -r f s; echo $((f * s)); }; }

# fill DIR LEFT: files that leave about LEFT bytes free on DIR's volume.
# fallocate, in ever smaller pieces where the free space is an estimate
# (btrfs); zeros where it is not supported (FAT, exFAT).
fill() {
    piece=$((64 << 20)) number=0
    while [ "$piece" -ge 65536 ]; do
        size=$(( $(free_bytes "$1") - $2 ))
        [ "$size" -lt 65536 ] && break
        [ "$piece" -gt "$size" ] && piece=$((size / 65536 * 65536))
        number=$((number + 1))
        if ! fallocate -l "$piece" "$1/fill$number" 2>/dev/null; then
            rm -f "$1/fill$number"
            [ -z "$zeros" ] && fallocate -l 4096 "$1/probe" 2>/dev/null ||
                zeros=1
            rm -f "$1/probe"
            if [ -n "$zeros" ]; then
                dd if=/dev/zero of="$1/fill$number" bs=64k \
                    count=$((size / 65536)) status=none 2>/dev/null
                break
            fi
            piece=$((piece / 2))
        fi
        sync
    done
    zeros=
    sync
}

# room FS DIR: whether an image still fits on DIR's volume (it must not),
# and the free space the volume shows.
room() {
    if dd if=/dev/zero of="$2/probe" bs=64k count=13 status=none \
            2>/dev/null; then
        fits=image
    else
        fits=none
    fi
    rm -f "$2/probe"
    sync
    say "@@ room $1 $fits $(free_bytes "$2")"
}
"""


def judge(systems, lines):
    """Every fault found in the guest's result lines."""
    faults = []
    seen = {}
    current = None
    for line in lines:
        fields = line.split(" ")
        if fields[:2] == ["@@", "case"]:
            current = {"runs": [], "files": {}, "differs": []}
            seen[fields[2], fields[3]] = current
        elif fields[:2] == ["@@", "run"] and current is not None:
            current["runs"].append((int(fields[2]), unhex(fields[3]),
                                    unhex(fields[4])))
        elif fields[:2] == ["@@", "entry"] and current is not None:
            kind, size, name = line.split(" ", 3)[3].split("|", 2)
            current["files"][name] = ("file" if kind == "regular file"
                                      else kind, int(size), None)
        elif fields[:2] == ["@@", "sum"] and current is not None:
            name = line.split(" ", 4)[4]
            kind, size, _ = current["files"].get(name, ("?", 0, None))
            current["files"][name] = (kind, size, fields[3])
        elif fields[:2] == ["@@", "differs"] and current is not None:
            current["differs"].append(
                f"{unhex(fields[2]).decode(errors='replace')}: "
                + " ".join(fields[3:]))
        elif fields[:2] == ["@@", "time"]:
            print(f"{fields[2]}: done {fields[3]} s after the boot")
        elif fields[:2] == ["@@", "room"]:
            print(f"{fields[2]}: the full volume shows "
                  f"{int(fields[4]) // 1024} KiB free")
            if fields[3] != "none":
                faults.append(f"{fields[2]}: the full volume has room for an "
                              "image")
    for fs in systems:
        rw, read_only, full = cases(fs)
        for case in rw + read_only + full:
            where = f"{fs.name}, {case.name}"
            got = seen.get((fs.name, case.name))
            if got is None:
                faults.append(f"{where}: no result")
                continue
            expected_runs = [(status, stdout, b"")
                             for _, status, stdout in case.runs]
            if got["runs"] != expected_runs:
                faults.append(f"{where}: runs gave {got['runs']}, expected "
                              f"{expected_runs}")
            wanted = {name: ("file", len(blob),
                             hashlib.sha256(blob).hexdigest())
                      for name, blob in case.after.items()}
            if got["files"] != wanted:
                faults.append(f"{where}: left {describe(got['files'])}, "
                              f"expected {describe(wanted)}"
                              + "".join(f"; {d}" for d in got["differs"]))
    return faults


def describe(files):
    names = {NEW: "the new image", OLD: "the old output", SOURCE: "the source"}
    by_digest = {hashlib.sha256(blob).hexdigest(): text
                 for blob, text in names.items()}
    parts = []
    for name, (kind, size, digest) in sorted(files.items()):
        shown = name if len(name) < 40 else f"{name[:12]}…({len(name)} chars)"
        if is_temporary_leaf_name(name):
            shown += " (a temporary)"
        what = (by_digest.get(digest, f"{size} bytes of something else")
                if kind == "file" else kind)
        parts.append(f"{shown} = {what}")
    return "{" + ", ".join(parts) + "}"


def unhex(text):
    return b"" if text == "-" else bytes.fromhex(text)


def main():
    args = vm.options(sys.argv[1:], __doc__)
    arch = vm.ARCHES[args.arch]
    kernel = vm.debian_kernel(args.release, args.arch, args.cache)
    machine = vm.Machine(kernel, arch, os.path.abspath(args.exe),
                         vm.work_directory("media"))
    try:
        systems, notes = vm.file_systems(kernel)
        disks = []
        for fs in systems:
            for suffix in ("", "-full"):
                path = os.path.join(machine.work, f"{fs.name}{suffix}.img")
                fs.make(path, FULL_SIZE.get(fs.name, 40 * vm.MIB)
                        if suffix else None)
                disks.append(vm.Disk(fs.name + suffix, path))
        data = Data()
        script = GUEST_HELPERS + job(systems, data)
        lines = machine.boot(
            vm.modules_for(kernel, systems), script, disks,
            files=[(f"data/{key}", blob) for key, blob in data.blobs.items()],
            name=f"media-{args.release}")
    finally:
        vm.remove_work(machine.work)
    for note in notes:
        print(note)
    faults = judge(systems, lines)
    count = sum(len(c) for fs in systems for c in cases(fs))
    print(f"{vm.RELEASES[args.release]} ({args.release}), {kernel.package}: "
          f"{count} cases "
          f"on {', '.join(fs.name for fs in systems)}")
    return vm.verdict(faults, "faults")


if __name__ == "__main__":
    vm.finish(main)
