"""A disk that remembers the order in which it was written.

This is a FUSE file system, spoken directly over /dev/fuse, that serves a
single file, `disk`, backed by an image file. A loop device on `disk` gives
a block device whose every write and cache flush reaches this process as
it is issued, and is appended to a log before it is acknowledged:

    header: kind (1 byte), 7 bytes padding, offset (8), length (8)
    W  a write; `length` bytes of data follow the header
    F  a cache flush (fsync of `disk`): everything before it is durable
    Z  a range discarded or zeroed; it reads as zeros afterwards

So the image as it was before the log started, plus any prefix of the log
that ends on a record boundary, is a state the device may be left in by a
power cut; a prefix that ends at an F record is one it must at least keep.

The files are opened without page caching (direct I/O), so no write is held
back here and every read comes from the image.

Run as: recording_disk.py IMAGE MOUNTPOINT LOG. It prints "ready" once
mounted and serves until the file system is unmounted.
"""

import ctypes
import errno
import os
import struct
import sys

RECORD = struct.Struct("<c7xQQ")
WRITE, FLUSH, ZERO = b"W", b"F", b"Z"

ROOT_NODE = 1
DISK_NODE = 2
DISK_NAME = b"disk"

# Request codes and flags of the FUSE protocol (linux/fuse.h).
LOOKUP, FORGET, GETATTR, SETATTR = 1, 2, 3, 4
OPEN, READ, WRITE_OP, STATFS, RELEASE, FSYNC = 14, 15, 16, 17, 18, 20
FLUSH_OP, INIT, OPENDIR, RELEASEDIR = 25, 26, 27, 29
INTERRUPT, DESTROY, BATCH_FORGET, FALLOCATE = 36, 38, 42, 43
NO_REPLY = {FORGET, BATCH_FORGET, INTERRUPT}

FUSE_BIG_WRITES = 1 << 5
FUSE_MAX_PAGES = 1 << 22
FOPEN_DIRECT_IO = 1 << 0

FALLOC_FL_KEEP_SIZE = 0x01
FALLOC_FL_PUNCH_HOLE = 0x02
FALLOC_FL_ZERO_RANGE = 0x10

MAX_WRITE = 1 << 20
IN_HEADER = struct.Struct("<IIQQIIIHH")
OUT_HEADER = struct.Struct("<IiQ")
ATTR = struct.Struct("<QQQQQQIIIIIIIIII")
SECOND = 3600  # how long the kernel may cache names and attributes

libc = ctypes.CDLL(None, use_errno=True)
libc.mount.argtypes = [ctypes.c_char_p] * 3 + [ctypes.c_ulong, ctypes.c_char_p]
libc.fallocate.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_int64,
                           ctypes.c_int64]
libc.prctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_ulong,
                       ctypes.c_ulong, ctypes.c_ulong]
MS_NOSUID, MS_NODEV = 2, 4
PR_SET_PDEATHSIG = 1


def punch(fd, offset, length):
    """Makes a range of a file read as zeros."""
    if libc.fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                      offset, length) != 0:
        raise OSError(ctypes.get_errno(), "fallocate")


def apply_record(fd, kind, offset, data_or_length):
    """Applies one logged write or zeroing to an image."""
    if kind == WRITE:
        os.pwrite(fd, data_or_length, offset)
    elif kind == ZERO:
        punch(fd, offset, data_or_length)


def read_log(path):
    """The records of a log: (kind, offset, data or length, end offset)."""
    with open(path, "rb") as log:
        content = log.read()
    records = []
    at = 0
    while at + RECORD.size <= len(content):
        kind, offset, length = RECORD.unpack_from(content, at)
        at += RECORD.size
        if kind == WRITE:
            if at + length > len(content):
                break
            payload = content[at:at + length]
            at += length
        else:
            payload = length
        records.append((kind, offset, payload, at))
    return records


class Disk:
    def __init__(self, image, log):
        self.image = os.open(image, os.O_RDWR)
        self.size = os.fstat(self.image).st_size
        self.log = os.open(log, os.O_WRONLY | os.O_CREAT | os.O_TRUNC
                           | os.O_APPEND, 0o600)

    def record(self, kind, offset, length, data=b""):
        # One write per record, so that a reader sees whole records but
        # for the last one, which it can recognise as short.
        os.write(self.log, RECORD.pack(kind, offset, length) + data)

    def attr(self, node):
        if node == ROOT_NODE:
            return ATTR.pack(ROOT_NODE, 0, 0, 0, 0, 0, 0, 0, 0,
                             0o040755, 2, 0, 0, 0, 4096, 0)
        return ATTR.pack(DISK_NODE, self.size, (self.size + 511) // 512,
                         0, 0, 0, 0, 0, 0, 0o100600, 1, 0, 0, 0, 4096, 0)

    def entry(self, node):
        return struct.pack("<QQQQII", node, 0, SECOND, SECOND, 0, 0) + \
            self.attr(node)

    def handle(self, opcode, node, body):
        """The reply's body for one request; OSError gives an error reply."""
        if opcode == INIT:
            major, minor, readahead, flags = struct.unpack_from("<IIII", body)
            wanted = flags & (FUSE_BIG_WRITES | FUSE_MAX_PAGES)
            return struct.pack("<IIIIHHIIHHI7I", 7, 31, readahead, wanted,
                               16, 12, MAX_WRITE, 1, MAX_WRITE // 4096, 0, 0,
                               *([0] * 7))
        if opcode == LOOKUP:
            if node == ROOT_NODE and body.rstrip(b"\0") == DISK_NAME:
                return self.entry(DISK_NODE)
            raise OSError(errno.ENOENT, "lookup")
        if opcode in (GETATTR, SETATTR):
            # Nothing about the disk can be changed; a change of its size
            # or times is answered with the unchanged attributes.
            return struct.pack("<QII", SECOND, 0, 0) + self.attr(node)
        if opcode in (OPEN, OPENDIR):
            return struct.pack("<QII", 0,
                               FOPEN_DIRECT_IO if opcode == OPEN else 0, 0)
        if opcode == READ:
            _, offset, size = struct.unpack_from("<QQI", body)
            return os.pread(self.image, size, offset)
        if opcode == WRITE_OP:
            _, offset, size = struct.unpack_from("<QQI", body)
            data = body[40:40 + size]
            self.record(WRITE, offset, len(data), data)
            os.pwrite(self.image, data, offset)
            return struct.pack("<II", len(data), 0)
        if opcode == FSYNC:
            self.record(FLUSH, 0, 0)
            return b""
        if opcode == FALLOCATE:
            _, offset, length, mode = struct.unpack_from("<QQQI", body)
            if mode & (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE):
                self.record(ZERO, offset, length)
                punch(self.image, offset, length)
            return b""
        if opcode == STATFS:
            return struct.pack("<QQQQQIIII6I", 0, 0, 0, 0, 0, 4096, 255,
                               4096, 0, *([0] * 6))
        if opcode in (FLUSH_OP, RELEASE, RELEASEDIR, DESTROY):
            return b""
        raise OSError(errno.ENOSYS, "not served")


def serve(image, mountpoint, log):
    # Nothing may outlive the test that started it.
    libc.prctl(PR_SET_PDEATHSIG, 9, 0, 0, 0)
    disk = Disk(image, log)
    device = os.open("/dev/fuse", os.O_RDWR | os.O_CLOEXEC)
    options = (f"fd={device},rootmode=40000,user_id=0,group_id=0,"
               "allow_other").encode()
    if libc.mount(b"velmorix-disk", mountpoint.encode(), b"fuse",
                  MS_NOSUID | MS_NODEV, options) != 0:
        raise OSError(ctypes.get_errno(), "mount of the recording disk")
    print("ready", flush=True)
    buffer_size = MAX_WRITE + 64 * 1024
    while True:
        try:
            request = os.read(device, buffer_size)
        except OSError as error:
            if error.errno in (errno.EINTR, errno.EAGAIN, errno.ENOENT):
                continue
            if error.errno == errno.ENODEV:  # unmounted
                return
            raise
        length, opcode, unique, node = IN_HEADER.unpack_from(request)[:4]
        body = request[IN_HEADER.size:length]
        if opcode in NO_REPLY:
            continue
        try:
            reply, status = disk.handle(opcode, node, body), 0
        except OSError as error:
            reply, status = b"", -(error.errno or errno.EIO)
        try:
            os.write(device, OUT_HEADER.pack(OUT_HEADER.size + len(reply),
                                             status, unique) + reply)
        except OSError as error:
            # The request was interrupted and is gone, or the file system
            # was unmounted meanwhile.
            if error.errno == errno.ENODEV:
                return
            if error.errno != errno.ENOENT:
                raise


if __name__ == "__main__":
    serve(*sys.argv[1:4])
