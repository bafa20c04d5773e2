"""Power cuts on a Debian kernel's own drivers, in qemu.

On each file system the kernel has (vfat as FAT32, exfat, ntfs3 where the
kernel has it, ext4 with noauto_da_alloc, and so again with
data=writeback, XFS, btrfs), made here with its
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

A second boot replays the log, in two models of what a power cut
leaves:

  prefix       for each case, the state before its run and the state
               after each write from then until the next run, that is
               the disk as a power cut at that request boundary leaves it
               (every flush boundary is one of them)
  drive cache  a drive's cache writes back in any order between two
               flushes, and may tear a write: for each span of writes
               between two flushes, from the flush that follows the run's
               start mark to the next run's (for the last run, the end
               mark before the unmount), every subset of the span's
               writes on top of all flushed before it (a seeded random
               sample beyond FULL_SPAN writes), and torn writes: states
               where a write of several blocks reached the medium only in
               its first or its last blocks (the seed is printed;
               VELMORIX_VM_SEED sets it)

Each state is mounted, which replays a journal;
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

import copy
import hashlib
import os
import random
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


def writeback(ext4):
    """ext4 once more, with data=writeback: a file's data is not written
    before the metadata that points to it is committed."""
    fs = copy.copy(ext4)
    fs.name = "ext4-wb"  # short: the disks' serials keep 20 bytes
    fs.mount_options = f"{ext4.mount_options},data=writeback"
    return fs


# What the case's directory is taken to hold where it cannot be looked at.
UNMOUNTABLE = "the file system cannot be mounted"
GONE = "the case's directory is gone"


# --- recording ------------------------------------------------------------------

GUEST_HELPERS = r"""
# mark FS NUMBER TEXT [fsync]: a block past the file system, written
# straight to the disk, so that the log shows where a run started and
# ended; with fsync, the disk's cache flushed after it (sync alone sends
# no flush on FAT), so that all before it is on the medium.
mark() {
    device=$(readlink "/dev/disk-$1")
    blocks=$(( $(cat "/sys/block/${device##*/}/size") / 8 ))
    echo "VMX-MARK $3" | dd of="/dev/disk-$1" bs=4096 count=1 \
        seek=$((blocks - 1 - $2)) conv=sync,notrunc${4:+,$4} oflag=direct \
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
        lines.append(f"must mount -t {fs.type} {options} /dev/disk-{fs.name}"
                     f" {root}")
        for case in CASES:
            lines.append(f"must mkdir {root}/{case.key}")
            for name, blob in case.files().items():
                lines.append(f"must cp /data/{data_keys[digest(blob)]} "
                             f"{root}/{case.key}/{name}")
        lines.append("sync")
        for number, case in enumerate(CASES):
            lines += [f"mark {fs.name} {2 * number} 'start {case.key}' fsync",
                      f"cd {root}/{case.key}",
                      f"say '@@ case {fs.name} {case.key}'",
                      "convert " + " ".join(case.arguments),
                      "cd /",
                      f"mark {fs.name} {2 * number + 1} 'exit {case.key}'",
                      "sync"]
        # The drive-cache model ends the last run's writeback here, before
        # the unmount.
        lines.append(f"mark {fs.name} {2 * len(CASES)} end fsync")
        lines.append(f"must umount {root}")
    return "\n".join(lines) + "\n"


# --- replaying ------------------------------------------------------------------

class State:
    """The disk after the first COUNT records of the log, and, in the
    drive-cache model, the pieces of later writes in OVERLAY on top:
    (record index, first sector, sectors) in the order sent."""

    def __init__(self, count, case, durable, what, overlay=None, key=None):
        self.count = count
        self.case = case
        self.durable = durable  # holds every flush before the exit
        self.what = what
        self.overlay = overlay
        self.model = "prefix" if overlay is None else "cache"
        self.key = key or str(count)  # its name in the replay's lines
        self.views = {}         # view -> what the case's directory held,
                                # as judge() takes it
        self.fsck = None


# The drive-cache model: between two flushes the drive may write back any
# of the writes it was sent, in any order, and tear one that spans
# blocks. For each span of writes between two flushes, every subset of
# them on top of all that was flushed before, where the span has up to
# FULL_SPAN writes; else SAMPLE subsets drawn at random. And for each
# write of more than one block, up to TORN_PER_WRITE states in which only
# its first or only its last blocks reached the medium (cut between two
# blocks it changes), beside a random subset of the span's other writes.
# A block is what the file system writes as one: a 512-byte sector of FAT
# and exFAT (their tables and directories are written sector by sector),
# 4 KiB elsewhere (the block of ext4, XFS and btrfs, the cluster of NTFS:
# each checksums or guards a block it writes as one, as a drive's sector
# or flash page of 4 KiB keeps it whole). States that leave the same disk
# are looked at once.
FULL_SPAN = 8
SAMPLE = 128
TORN_PER_WRITE = 4
SECTOR = 512
TEAR_UNIT = {"vfat": 512, "exfat": 512}  # else 4096
SEED = int(os.environ.get("VELMORIX_VM_SEED", "4242"))


class Sectors:
    """The disk sector by sector as the records applied leave it, over
    the base file."""

    def __init__(self, path):
        self.path = path
        self.changed = {}

    def __enter__(self):
        self.file = open(self.path, "rb")
        return self

    def __exit__(self, *_):
        self.file.close()

    def read(self, sector):
        if sector in self.changed:
            return self.changed[sector]
        self.file.seek(sector * SECTOR)
        return self.file.read(SECTOR).ljust(SECTOR, b"\0")

    def apply(self, record):
        self.changed.update(sectors_written(record))


def sectors_written(record):
    """What the write RECORD puts on the disk: sector -> content (zeros
    where the log kept no data: a discard)."""
    data = record.data or bytes(record.length)
    first = record.offset // SECTOR
    return {first + i: data[i * SECTOR:(i + 1) * SECTOR]
            for i in range(record.length // SECTOR)}


def disk_key(case, state_disk, at_start):
    """What tells one state of CASE's disk from another: the sectors of
    STATE_DISK (sector -> content) that differ from AT_START, the disk as
    the run of CASE found them."""
    digest_of = hashlib.sha256()
    for sector in sorted(state_disk):
        if state_disk[sector] != at_start[sector]:
            digest_of.update(sector.to_bytes(8, "little"))
            digest_of.update(state_disk[sector])
    return (case.key, digest_of.digest())


def subsets(count, rng):
    """The subsets of COUNT writes to look at, as bit masks."""
    if count <= FULL_SPAN:
        return list(range(1 << count))
    chosen = {0, (1 << count) - 1}
    while len(chosen) < SAMPLE + 2:
        chosen.add(rng.getrandbits(count))
    return sorted(chosen)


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
        self.cache_states = self.drive_cache(marks, one)
        self.states += self.cache_states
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

    def drive_cache(self, marks, one):
        """The drive-cache model's states of each case: from the flush
        after its start mark to the next run's start mark (for the last,
        the end mark, before the unmount)."""
        fs, records = self.fs, self.records
        if "end" not in marks:
            raise vm.Failure(f"{fs.name}: no mark 'end' in the log")
        rng = random.Random(f"{SEED} {fs.name}")
        states, seen = [], set()
        bounds = [marks[f"start {case.key}"] for case in CASES]
        bounds.append(marks["end"])
        # The states at a request's boundary run on to the next start.
        ends = bounds[1:-1] + [len(records)]
        with Sectors(self.base) as disk:
            applied = self.first
            for number, case in enumerate(CASES):
                start, end = bounds[number], bounds[number + 1]
                # A subset made of a span's first writes in their order
                # (none of them, and all of them, included) leaves the disk
                # of a state at a request's boundary, replayed already.
                seen |= self.boundary_keys(case, disk, applied, start,
                                           ends[number])
                exit_mark = marks[f"exit {case.key}"]
                if not records[start + 1].flush:
                    raise vm.Failure(f"{fs.name}: no flush after the mark "
                                     f"'start {case.key}'")
                last_flush = max(i for i in range(exit_mark)
                                 if records[i].flush)
                status = one.runs.get(case.key, (None,))[0]
                spans, span = [], [start + 1]
                for index in range(start + 2, end):
                    if records[index].flush:
                        spans.append(span)
                        span = [index]
                    elif records[index].offset < fs.size:
                        span.append(index)
                spans.append(span)
                at_start = {}  # sector -> as the run started
                since = {}     # sector -> as written since
                for flush, *writes in spans:
                    while applied <= flush:
                        record = records[applied]
                        if not record.flush and record.offset < fs.size:
                            written = sectors_written(record)
                            for sector in written:
                                at_start.setdefault(sector,
                                                    disk.read(sector))
                            disk.apply(record)
                            since.update(written)
                        applied += 1
                    for index in writes:
                        record = records[index]
                        for sector in range(record.offset // SECTOR, (
                                record.offset + record.length) // SECTOR):
                            at_start.setdefault(sector, disk.read(sector))
                    durable = status == 0 and flush >= last_flush
                    for overlay, what in self.span_overlays(
                            writes, disk, rng, start):
                        state_disk = dict(since)
                        for index, first, count in overlay:
                            record = records[index]
                            data = record.data or bytes(record.length)
                            base = record.offset // SECTOR
                            for i in range(first, first + count):
                                state_disk[base + i] = data[
                                    i * SECTOR:(i + 1) * SECTOR]
                        key = disk_key(case, state_disk, at_start)
                        if key in seen:
                            continue
                        seen.add(key)
                        states.append(State(
                            flush + 1, case, durable,
                            f"span from request {flush - start}, {what}",
                            overlay, key=f"c{len(states)}"))
        return states

    def boundary_keys(self, case, disk, applied, start, end):
        """The keys (as drive_cache makes them) of the states at a request's
        boundary of CASE, which start at START and end at END: the disk
        before its run and after each write since, as DISK leaves it with
        the records before APPLIED on it (DISK is not changed)."""
        records, size = self.records, self.fs.size
        at_start, since, keys = {}, {}, set()
        counts = {start + 1} | {index + 1 for index in range(start + 1, end)
                                if not records[index].flush
                                and records[index].offset < size}
        if applied in counts:
            keys.add(disk_key(case, since, at_start))
        for index in range(applied, end):
            record = records[index]
            if not record.flush and record.offset < size:
                written = sectors_written(record)
                for sector in written:
                    at_start.setdefault(sector, disk.read(sector))
                since.update(written)
            if index + 1 in counts:
                keys.add(disk_key(case, since, at_start))
        return keys

    def span_overlays(self, writes, disk, rng, start):
        """The overlays of one span (WRITES, the indexes of its writes, on
        DISK as the flush before them left it), each with what it is."""
        records = self.records
        whole = [(index, 0, records[index].length // SECTOR)
                 for index in writes]

        def named(pieces):
            return ",".join(
                str(index - start) if count == records[index].length
                // SECTOR else f"{index - start}[{first}+{count}]"
                for index, first, count in pieces) or "none"

        for mask in subsets(len(writes), rng):
            pieces = [piece for bit, piece in enumerate(whole)
                      if mask >> bit & 1]
            yield pieces, f"writes {named(pieces)}"
        unit = TEAR_UNIT.get(self.fs.name, 4096) // SECTOR
        for position, index in enumerate(writes):
            record = records[index]
            sectors = record.length // SECTOR
            data = record.data or bytes(record.length)
            base = record.offset // SECTOR
            # The blocks it changes, by their last sector in the write.
            changed = sorted({min(sectors, (base + i) // unit * unit + unit
                                  - base) - 1 for i in range(sectors)
                              if data[i * SECTOR:(i + 1) * SECTOR]
                              != disk.read(base + i)})
            # A cut between two blocks it changes: the first part landed,
            # or the last.
            variants = [(cut, head) for cut in
                        (changed[j] + 1 for j in range(len(changed) - 1))
                        for head in (True, False)]
            if len(variants) > TORN_PER_WRITE:
                variants = rng.sample(variants, TORN_PER_WRITE)
            for cut, head in variants:
                torn = (index, 0, cut) if head else (index, cut,
                                                     sectors - cut)
                mask = rng.getrandbits(len(writes))
                pieces = [torn if bit == position else piece
                          for bit, piece in enumerate(whole)
                          if bit == position or mask >> bit & 1]
                yield pieces, f"torn: writes {named(pieces)}"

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
        options = (fs.mount_options or "rw") if fs.type in JOURNALED else "ro"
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
            prefix = [s for s in by_count[count] if s.overlay is None]
            looks = [(str(count), prefix, [])] if prefix else []
            looks += [(s.key, [s], s.overlay) for s in by_count[count]
                      if s.overlay is not None]
            for key, states, overlay in looks:
                lines.append(': > "$T/state"')
                lines += [f"copy $T/work $T/state {start} {end - start}"
                          for start, end in self.ranges]
                for index, first, sectors in overlay:
                    record = self.records[index]
                    at = record.offset + first * SECTOR
                    if index in self.payload_at:
                        lines.append(
                            f"copy /dev/disk-payload-{fs.name} $T/state {at}"
                            f" {sectors * SECTOR} "
                            f"{self.payload_at[index] + first * SECTOR}")
                    else:
                        lines.append(f"zero $T/state {at} "
                                     f"{sectors * SECTOR}")
                cases = " ".join(s.case.key for s in states)
                lines.append(f"inspect {fs.name} {fs.type} {options} "
                             f"'{check}' '{repair}' {key} {cases}")
        return "\n".join(lines) + "\n"


def read_states(plans, lines):
    """Fills in each state's views from the replay's result lines."""
    by_key = {}
    for plan in plans:
        for state in plan.states:
            key = state.key if state.overlay is not None else str(state.count)
            by_key[plan.fs.name, key, state.case.key] = state
    for line in lines:
        fields = line.split(" ")
        if fields[:2] == ["@@", "time"]:
            print(f"{fields[2]}: replayed {fields[3]} s after the boot")
        elif fields[:2] == ["@@", "fsck"]:
            for key, state in by_key.items():
                if key[:2] == (fields[2], fields[3]):
                    state.fsck = (int(fields[4]), bytes.fromhex(
                        fields[5] if len(fields) > 5 else "").decode(
                            errors="replace"))
        elif fields[:2] == ["@@", "unmountable"]:
            for key, state in by_key.items():
                if key[:2] == (fields[2], fields[3]):
                    state.views[fields[4]] = UNMOUNTABLE
        elif fields[1] in ("entry", "sum", "gone"):
            state = by_key[fields[2], fields[3], fields[4]]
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
        states = [s for s in plan.states
                  if s.case is case and s.model == "prefix"]
        cached = dict.fromkeys(("old", "new", "lost", "not durable"), 0)
        for state in plan.cache_states:
            if state.case is not case:
                continue
            outcome, reason, left = judge(
                case, state.views.get("as-is", UNMOUNTABLE), state.durable)
            cached[outcome] += 1
            if outcome in ("lost", "not durable"):
                line = (f"{kernel_title}, {fs.name}, {case.title}, drive "
                        f"cache, {state.what}: {outcome}"
                        f"{' (' + reason + ')' if reason else ''}")
                findings = fsck_findings(state)
                if findings:
                    line += f"; fsck: {' / '.join(findings)[:160]}"
                failures.append(line)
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
            journaled = fs.type in JOURNALED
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
        rows.append(row + [first_new, sum(cached.values()),
                           *cached.values()])
    return rows, failures, notes


HEADER = ("file system", "case", "states", "old", "new", "lost",
          "not durable", "temporary left", "fsck errors",
          "after fsck o/n/l/nd", "new from", "cache states", "old", "new",
          "lost", "not durable")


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
        systems += [writeback(fs) for fs in systems if fs.name == "ext4"]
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
                  f"{len(plan.states) - len(plan.cache_states)} states at "
                  f"a request's boundary and {len(plan.cache_states)} of "
                  f"the drive cache (seed {SEED}) to replay, copied in "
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
                             timeout=1500,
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
