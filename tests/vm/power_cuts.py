"""Power cuts on a Debian kernel's own drivers, in qemu.

On each file system the kernel has (vfat as FAT32, exfat, ntfs3 where the
kernel has it, ext4 with noauto_da_alloc, XFS, btrfs), made here with its
mkfs, the static Velmorix converts in a machine booted from the release's
kernel, in three cases, each in a directory of its own:

  new        in.bin into a new out.bin
  existing   in.bin over an existing out.bin (an earlier conversion)
  same       img.bin in place (inFile = outFile)

The disk is a qemu blklogwrites device: qemu writes every request the
guest sends it (each write with its data, each cache flush) to a log, in
the order it receives them. The guest marks where each run starts and
where it has exited by writes past the end of the file system, and syncs
between the runs.

A second boot replays the log: for each case, the state before its run
and the state after each write from then until the next run, that is the
disk as a power cut at that request boundary leaves it (every flush
boundary is one of them). Each state is mounted, which replays a journal;
FAT and exFAT are checked first with fsck.fat -n / fsck.exfat -n, and,
where that finds errors, looked at again after fsck repaired them. Each
state is judged by the rule tests/powercut/powercut.py judges its cuts by
(tests/support/power_cut_cases.py):

  old          the output is the old one (none, for a new output)
  new          the output is exactly the new image (assembled here from
               slices of the source)
  lost         anything else: the source changed, the output missing or
               neither old nor new, a stranger file, an unmountable disk
  not durable  the old output, in a state that holds everything the
               device had been asked to flush before the program exited
               with status 0

A left-over temporary is allowed and counted. The test fails where a state
is lost or not durable, on every file system. It prints each state of the
file systems without a journal (FAT, exFAT, NTFS as ntfs3 writes it),
with what fsck found and what its repair left.

python3 power_cuts.py --release bookworm|trixie --cache DIR --exe VELMORIX
"""

import os
import re
import sys

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "support")]
import power_cut_cases  # noqa: E402
import vm  # noqa: E402
from power_cut_cases import judge  # noqa: E402
from velmorix_images import digest  # noqa: E402

MARK = b"VMX-MARK "
MARK_ROOM = vm.MIB  # past the file system, for the marks
JOURNALED = {"ext4", "xfs", "btrfs"}


# The guest's kernels rename over a file on each of these file systems,
# and nothing here refuses a call: the cases with a refused rename are the
# ptrace test's.
CASES = [case for case in power_cut_cases.CASES if not case.refuse_rename]

# What the case's directory is taken to hold where it cannot be looked at.
UNMOUNTABLE = "the file system cannot be mounted"
GONE = "the case's directory is gone"


# --- recording ------------------------------------------------------------------

GUEST_HELPERS = r"""
# mark FS NUMBER TEXT: a block past the file system, written straight to
# the disk, so that the log shows where a run started and ended.
mark() {
    device=$(readlink "/dev/disk-$1")
    blocks=$(( $(cat "/sys/block/${device##*/}/size") / 8 ))
    echo "VMX-MARK $3" | dd of="/dev/disk-$1" bs=4096 count=1 \
        seek=$((blocks - 1 - $2)) conv=sync,notrunc oflag=direct \
        status=none || fail "mark $1 $3"
}

# copy FROM TO START LENGTH: bytes from one file or disk to another, at the
# same offset (FROM's offset AT with a fifth argument).
copy() {
    dd if="$1" of="$2" bs=256k iflag=skip_bytes,count_bytes \
        oflag=seek_bytes conv=notrunc skip="${5:-$3}" seek="$3" count="$4" \
        status=none || fail "copy $*"
}

# zero FILE START LENGTH
zero() {
    dd if=/dev/zero of="$1" bs=256k iflag=count_bytes oflag=seek_bytes \
        conv=notrunc seek="$2" count="$3" status=none || fail "zero $*"
}

# inspect FS TYPE OPTIONS CHECK REPAIR STATE CASES...: the state in
# $T/state checked (where CHECK is not -), mounted through this group's
# loop device and looked at; where the check found more than the dirty
# flag, once more after REPAIR. (The loop device keeps no cache of the
# last state: it is closed between mounts.)
inspect() {
    fs=$1 type=$2 options=$3 check=$4 repair=$5 state=$6
    shift 6
    views=as-is
    if [ "$check" != - ]; then
        status=0
        $check $T/state > $T/fsck 2>&1 || status=$?
        say "@@ fsck $fs $state $status $(head -c 4000 $T/fsck | xxd -p | tr -d '\n')"
        # Repaired only where fsck found more than the dirty flag.
        [ "$status" != 0 ] && grep -v -E "^ *($HARMLESS)" $T/fsck |
            grep -q . && views="as-is repaired"
    fi
    for view in $views; do
        if [ "$view" = repaired ]; then
            $repair $T/state > $T/fsck 2>&1
            say "@@ repair $fs $state $? $(head -c 4000 $T/fsck | xxd -p | tr -d '\n')"
        fi
        if mount -t "$type" -o "$options" /dev/loop$GROUP /mnt/state$GROUP \
                2>$T/mount; then
            for case in "$@"; do
                contents "$fs $state $case $view" "/mnt/state$GROUP/$case"
            done
            umount /mnt/state$GROUP || fail "umount $state"
        else
            say "@@ unmountable $fs $state $view $(xxd -p $T/mount | tr -d '\n')"
        fi
    done
}
"""


class Recorded:
    """One file system's run: its disk, log and what the guest said."""

    def __init__(self, fs, work):
        self.fs = fs
        self.image = os.path.join(work, f"{fs.name}.img")
        self.pristine = os.path.join(work, f"{fs.name}.pristine")
        self.log = os.path.join(work, f"{fs.name}.log")
        self.runs = {}


def record_job(recorded, data_keys):
    lines = ["must mkdir -p /mnt/state"]
    for one in recorded:
        fs = one.fs
        root = f"/mnt/{fs.name}"
        options = f"-o {fs.mount_options}" if fs.mount_options else ""
        lines.append(f"must mkdir -p {root}")
        lines.append(f"must mount -t {fs.name} {options} /dev/disk-{fs.name}"
                     f" {root}")
        for case in CASES:
            lines.append(f"must mkdir {root}/{case.key}")
            for name, blob in case.files().items():
                lines.append(f"must cp /data/{data_keys[digest(blob)]} "
                             f"{root}/{case.key}/{name}")
        lines.append("sync")
        for number, case in enumerate(CASES):
            lines += [f"mark {fs.name} {2 * number} 'start {case.key}'",
                      f"cd {root}/{case.key}",
                      f"say '@@ case {fs.name} {case.key}'",
                      "convert " + " ".join(case.arguments),
                      "cd /",
                      f"mark {fs.name} {2 * number + 1} 'exit {case.key}'",
                      "sync"]
        lines.append(f"must umount {root}")
    return "\n".join(lines) + "\n"


# --- replaying ------------------------------------------------------------------

class State:
    """The disk after the first COUNT records of the log."""

    def __init__(self, count, case, durable, what):
        self.count = count
        self.case = case
        self.durable = durable  # holds every flush before the exit
        self.what = what
        self.views = {}         # view -> what the case's directory held,
                                # as judge() takes it
        self.fsck = None


class Plan:
    """What the replay does for one file system: the base (the disk as the
    first run started), the records after it, the states to look at."""

    def __init__(self, one, work):
        fs = one.fs
        self.fs = fs
        self.records = vm.read_log(one.log, fs.size + MARK_ROOM)
        marks = {}
        for index, record in enumerate(self.records):
            if record.offset >= fs.size and record.data.startswith(MARK):
                text = record.data[len(MARK):].split(b"\n")[0].decode()
                marks[text] = index
        for case in CASES:
            for phase in ("start", "exit"):
                if f"{phase} {case.key}" not in marks:
                    raise vm.Failure(f"{fs.name}: no mark '{phase} "
                                     f"{case.key}' in the log")
        self.first = marks[f"start {CASES[0].key}"]
        self.base = os.path.join(work, f"{fs.name}.base")
        vm.sparse_copy(one.pristine, self.base)
        with open(self.base, "r+b") as base:
            base.truncate(fs.size)
            for record in self.records[:self.first]:
                self.apply(base, record)
        self.states = []
        starts = [marks[f"start {case.key}"] for case in CASES]
        ends = starts[1:] + [len(self.records)]
        for case, start, end in zip(CASES, starts, ends):
            exit_mark = marks[f"exit {case.key}"]
            # After an exit with status 0 the device may have kept no more
            # than what it was asked to flush before: every state from the
            # last flush before the exit on must hold the new image (and if
            # the run flushed nothing, the state before it too).
            flushes = [i for i in range(exit_mark) if self.records[i].flush]
            durable_from = flushes[-1] + 1 if flushes else 0
            status = one.runs.get(case.key, (None,))[0]
            writes = [i for i, r in enumerate(self.records)
                      if r.offset < fs.size and not r.flush]

            def durable(count):
                # The state after COUNT records is the disk until the next
                # write: durable if that comes after the last flush.
                following = next((i for i in writes if i >= count),
                                 len(self.records))
                return status == 0 and following >= durable_from

            self.states.append(State(start + 1, case, durable(start + 1),
                                     "before the run"))
            for index in range(start + 1, end):
                record = self.records[index]
                if record.offset >= fs.size or record.flush:
                    continue
                count = index + 1
                when = ("after exit" if index > exit_mark else "during the run")
                self.states.append(State(
                    count, case, durable(count),
                    f"{when}, write {index - start} "
                    f"({record.length // 1024} KiB at {record.offset:#x})"))
        self.payload = os.path.join(work, f"{fs.name}.payload")
        self.payload_at = {}
        written = []
        with open(self.payload, "wb") as payload:
            for index in range(self.first, len(self.records)):
                record = self.records[index]
                if record.offset >= fs.size or record.flush:
                    continue
                written.append((record.offset, record.offset + record.length))
                if record.data:
                    self.payload_at[index] = payload.tell()
                    payload.write(record.data)
            payload.write(b"\0" * (-payload.tell() % 512 or 512))
        # Ranges less than 1 MiB apart are copied as one: under emulation,
        # starting dd once more costs about as much as copying 1 MiB.
        self.base_ranges = vm.merge(vm.nonzero_blocks(self.base), 1 << 20)
        # What the states may hold beyond zeros, and the last block, which
        # gives the state's file its size.
        self.ranges = vm.merge(self.base_ranges + written
                               + [(fs.size - 4096, fs.size)], 1 << 20)

    def apply(self, f, record):
        if record.offset >= self.fs.size or record.flush:
            return
        f.seek(record.offset)
        f.write(record.data if record.data else bytes(record.length))

    def job(self):
        fs = self.fs
        check, repair = ("-", "-")
        if fs.fsck is not None:
            check, repair = " ".join(fs.fsck[0]), " ".join(fs.fsck[1])
        # FAT, exFAT and NTFS (as ntfs3 writes it) have no journal to
        # replay: they are looked at read-only (ntfs3 refuses to mount a
        # volume marked dirty for writing), and fsck's repair is a view of
        # its own.
        options = (fs.mount_options or "rw") if fs.name in JOURNALED else "ro"
        lines = ['must mkdir -p "/mnt/state$GROUP"', 'rm -f "$T/work"',
                 f'truncate -s {fs.size} "$T/work"',
                 # Each state is rewritten into the same file, behind the
                 # same loop device, emptied first: the last range ends at
                 # the file system's end.
                 f'truncate -s {fs.size} "$T/state"',
                 'losetup -d /dev/loop$GROUP 2>/dev/null',
                 'must losetup /dev/loop$GROUP "$T/state"']
        for start, end in self.base_ranges:
            lines.append(f"copy /dev/disk-base-{fs.name} $T/work {start} "
                         f"{end - start}")
        applied = self.first
        by_count = {}
        for state in self.states:
            by_count.setdefault(state.count, []).append(state)
        for count in sorted(by_count):
            while applied < count:
                record = self.records[applied]
                if applied in self.payload_at:
                    lines.append(f"copy /dev/disk-payload-{fs.name} $T/work "
                                 f"{record.offset} {record.length} "
                                 f"{self.payload_at[applied]}")
                elif record.discard and record.offset < fs.size:
                    lines.append(f"zero $T/work {record.offset} "
                                 f"{record.length}")
                applied += 1
            lines.append(': > "$T/state"')
            lines += [f"copy $T/work $T/state {start} {end - start}"
                      for start, end in self.ranges]
            cases = " ".join(s.case.key for s in by_count[count])
            lines.append(f"inspect {fs.name} {fs.name} {options} '{check}' "
                         f"'{repair}' {count} {cases}")
        return "\n".join(lines) + "\n"


def read_states(plans, lines):
    """Fills in each state's views from the replay's result lines."""
    by_key = {(plan.fs.name, state.count, state.case.key): state
              for plan in plans for state in plan.states}
    for line in lines:
        fields = line.split(" ")
        if fields[:2] == ["@@", "time"]:
            print(f"{fields[2]}: replayed {fields[3]} s after the boot")
        elif fields[:2] == ["@@", "fsck"]:
            for key, state in by_key.items():
                if key[:2] == (fields[2], int(fields[3])):
                    state.fsck = (int(fields[4]), bytes.fromhex(
                        fields[5] if len(fields) > 5 else "").decode(
                            errors="replace"))
        elif fields[:2] == ["@@", "unmountable"]:
            for key, state in by_key.items():
                if key[:2] == (fields[2], int(fields[3])):
                    state.views[fields[4]] = UNMOUNTABLE
        elif fields[1] in ("entry", "sum", "gone"):
            state = by_key[fields[2], int(fields[3]), fields[4]]
            view = state.views.setdefault(fields[5], {})
            if fields[1] == "gone":
                state.views[fields[5]] = GONE
            elif fields[1] == "entry":
                # (digest, size): the digest follows on a sum line.
                kind, size, name = line.split(" ", 6)[6].split("|", 2)
                view[name] = (None if kind == "regular file" else kind,
                              int(size))
            else:
                name = line.split(" ", 7)[7]
                if name in view and view[name][0] is None:
                    view[name] = (fields[6], view[name][1])


# What fsck.fat says of any FAT that was mounted when the power went: the
# dirty flag Linux sets while it is mounted (also the one byte in which the
# boot sector then differs from its backup), and the free-cluster count,
# which is only a hint. Anything else is damage it repairs.
FSCK_HARMLESS = (
    r"fsck\.fat |Cannot initialize conversion|Using internal CP850|"
    r"Dirty bit is set|Automatically removing dirty bit|There are differences"
    r" between boot sector and its backup|This is mostly harmless|"
    r"Differences: |[0-9]+:[0-9a-f]{2}/[0-9a-f]{2}$|Not automatically fixing"
    r" this|Free cluster summary wrong|Auto-correcting|Leaving filesystem "
    r"unchanged|/tmp/g[0-9]*/state: |exfatprogs version")
HARMLESS = re.compile(FSCK_HARMLESS)


def fsck_findings(state):
    """What fsck found wrong in a state, beyond a mounted file system's
    dirty flag (empty if nothing, None if it was not checked)."""
    if state.fsck is None:
        return None
    status, text = state.fsck
    if status == 0:
        return []
    return [line.strip() for line in text.splitlines()
            if line.strip() and not HARMLESS.match(line.strip())]


def tabulate(plan, kernel_title):
    rows, failures, notes = [], [], []
    fs = plan.fs
    for case in CASES:
        states = [s for s in plan.states if s.case is case]
        counts = dict.fromkeys(("old", "new", "lost", "not durable"), 0)
        repaired = dict.fromkeys(("old", "new", "lost", "not durable"), 0)
        temporaries = damaged = 0
        first_new = "-"
        for state in states:
            outcome, reason, left = judge(
                case, state.views.get("as-is", UNMOUNTABLE), state.durable)
            counts[outcome] += 1
            temporaries += left
            if outcome == "new" and first_new == "-":
                first_new = state.what
            where = (f"{kernel_title}, {fs.name}, {case.title}, state "
                     f"{state.count} ({state.what})")
            line = f"{outcome}{' (' + reason + ')' if reason else ''}"
            if left:
                line += ", a temporary left"
            findings = fsck_findings(state)
            if findings:
                damaged += 1
                after, after_reason, _ = judge(
                    case, state.views.get("repaired", UNMOUNTABLE),
                    state.durable)
                repaired[after] += 1
                line += (f"; fsck: {' / '.join(findings)[:160]}; after its "
                         f"repair: {after}"
                         f"{' (' + after_reason + ')' if after_reason else ''}")
            elif findings is not None:
                repaired[outcome] += 1
            journaled = fs.name in JOURNALED
            if not journaled:
                notes.append(f"{where}: {line}")
            if outcome in ("lost", "not durable"):
                failures.append(f"{where}: {line}")
        row = [fs.name, case.title, len(states), *counts.values(),
               temporaries]
        if fs.fsck is not None:
            row += [damaged, "/".join(str(v) for v in repaired.values())]
        else:
            row += ["-", "-"]
        rows.append(row + [first_new])
    return rows, failures, notes


HEADER = ("file system", "case", "states", "old", "new", "lost",
          "not durable", "temporary left", "fsck errors",
          "after fsck o/n/l/nd", "new from")


def print_table(rows):
    widths = [max(len(str(row[i])) for row in [HEADER, *rows])
              for i in range(len(HEADER))]
    for row in [HEADER, *rows]:
        print("  ".join(str(cell).ljust(width) if i in (0, 1, 10)
                        else str(cell).rjust(width)
                        for i, (cell, width) in enumerate(zip(row, widths)))
              .rstrip())


def main():
    args = vm.options(sys.argv[1:], __doc__)
    arch = vm.ARCHES[args.arch]
    kernel = vm.debian_kernel(args.release, args.arch, args.cache)
    title = f"{vm.RELEASES[args.release]} ({args.release})"
    work = vm.work_directory("powercut")
    machine = vm.Machine(kernel, arch, os.path.abspath(args.exe), work)
    programs = []
    try:
        systems, notes = vm.file_systems(kernel)
        recorded = []
        for fs in systems:
            one = Recorded(fs, work)
            fs.make(one.image)
            vm.sparse_copy(one.image, one.pristine)
            with open(one.image, "r+b") as image:
                image.truncate(fs.size + MARK_ROOM)
            recorded.append(one)
            if fs.fsck is not None:
                programs.append((fs.fsck[0][0], fs.fsck[2]))
        blobs = {digest(b): b for case in CASES for b in case.files().values()}
        keys = {d: d[:16] for d in blobs}
        modules = vm.modules_for(kernel, systems)
        lines = machine.boot(
            modules, GUEST_HELPERS + record_job(recorded, keys),
            [vm.Disk(one.fs.name, one.image, log=one.log) for one in recorded],
            files=[(f"data/{keys[d]}", b) for d, b in blobs.items()],
            name=f"powercut-record-{args.release}")
        for line in lines:
            fields = line.split(" ")
            if fields[:2] == ["@@", "case"]:
                current = (fields[2], fields[3])
            elif fields[:2] == ["@@", "run"]:
                one = next(r for r in recorded if r.fs.name == current[0])
                one.runs[current[1]] = (int(fields[2]), fields[3])
        failures = []
        for one in recorded:
            for case in CASES:
                if one.runs.get(case.key) != (0, "-"):
                    failures.append(f"{one.fs.name}, {case.title}: the run "
                                    f"gave {one.runs.get(case.key)}")
        plans = [Plan(one, work) for one in recorded]
        for plan in plans:
            print(f"{plan.fs.name}: {len(plan.records)} requests logged, "
                  f"{len(plan.states)} states to replay, copied in "
                  f"{len(plan.ranges)} ranges", flush=True)
        disks = []
        for plan in plans:
            disks += [vm.Disk(f"base-{plan.fs.name}", plan.base,
                              read_only=True),
                      vm.Disk(f"payload-{plan.fs.name}", plan.payload,
                              read_only=True)]
        # Each file system's states one after the other, two file systems
        # at once (FAT's fsck and btrfs take longest).
        groups = vm.balanced(plans, lambda plan: len(plan.states) * (
            3 if plan.fs.fsck else 2 if plan.fs.name == "btrfs" else 1))
        job = vm.in_parallel(
            ["\n".join(plan.job() + f"say \"@@ time {plan.fs.name} $(cut "
                       "-d' ' -f1 /proc/uptime)\"" for plan in group)
             for group in groups])
        lines = machine.boot(modules, GUEST_HELPERS + "HARMLESS="
                             + vm.quote(FSCK_HARMLESS) + "\n" + job, disks,
                             programs=programs if args.arch == "amd64" else (),
                             timeout=600,
                             name=f"powercut-replay-{args.release}")
        read_states(plans, lines)
    finally:
        vm.remove_work(work)
    rows, measured = [], []
    for plan in plans:
        fs_rows, fs_failures, fs_notes = tabulate(plan, title)
        rows += fs_rows
        failures += fs_failures
        measured += fs_notes
    print(f"\n{title}, {kernel.package}: every write boundary from each "
          "run's start to the next run")
    print_table(rows)
    print("\"after fsck\" counts each state as it is once fsck repaired it "
          "where it found errors\n(old/new/lost/not durable); \"new from\" "
          "is the first state that holds the new image.")
    for note in notes:
        print(note)
    if measured:
        print("\nEach state of the file systems without a journal:")
        for line in measured:
            print(f"  {line}")
    return vm.verdict(failures, "failures")


if __name__ == "__main__":
    vm.finish(main)
