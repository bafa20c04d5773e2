"""A disk that remembers the order in which it was written.

This is a FUSE file system, spoken directly over /dev/fuse
(tests/support/fuse_protocol.py), that serves a single file, `disk`, backed
by an image file. A loop device on `disk` gives a block device whose every
write and cache flush reaches this process as it is issued, and is appended
to a log before it is acknowledged:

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

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "support"))
import fuse_protocol as fuse  # noqa: E402

RECORD = struct.Struct("<c7xQQ")
WRITE, FLUSH, ZERO = b"W", b"F", b"Z"

ROOT_NODE = 1
DISK_NODE = 2
DISK_NAME = b"disk"

FALLOC_FL_KEEP_SIZE = 0x01
FALLOC_FL_PUNCH_HOLE = 0x02
FALLOC_FL_ZERO_RANGE = 0x10

MAX_WRITE = 1 << 20
SECOND = 3600  # how long the kernel may cache names and attributes

libc = ctypes.CDLL(None, use_errno=True)
libc.fallocate.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_int64,
                           ctypes.c_int64]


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
            return fuse.ATTR.pack(ROOT_NODE, 0, 0, 0, 0, 0, 0, 0, 0,
                                  0o040755, 2, 0, 0, 0, 4096, 0)
        return fuse.ATTR.pack(DISK_NODE, self.size, (self.size + 511) // 512,
                              0, 0, 0, 0, 0, 0, 0o100600, 1, 0, 0, 0, 4096,
                              0)

    def entry(self, node):
        return fuse.entry_reply(node, self.attr(node), SECOND)

    def handle(self, opcode, node, uid, gid, body):
        """The reply's body for one request; OSError gives an error reply."""
        del uid, gid  # the disk is root's
        if opcode == fuse.INIT:
            return fuse.init_reply(body, MAX_WRITE)
        if opcode == fuse.LOOKUP:
            if node == ROOT_NODE and body.rstrip(b"\0") == DISK_NAME:
                return self.entry(DISK_NODE)
            raise OSError(errno.ENOENT, "lookup")
        if opcode in (fuse.GETATTR, fuse.SETATTR):
            # Nothing about the disk can be changed; a change of its size
            # or times is answered with the unchanged attributes.
            return fuse.attr_reply(self.attr(node), SECOND)
        if opcode in (fuse.OPEN, fuse.OPENDIR):
            return fuse.open_reply(
                fuse.FOPEN_DIRECT_IO if opcode == fuse.OPEN else 0)
        if opcode == fuse.READ:
            offset, size = fuse.read_request(body)
            return os.pread(self.image, size, offset)
        if opcode == fuse.WRITE:
            offset, data = fuse.write_request(body)
            self.record(WRITE, offset, len(data), data)
            os.pwrite(self.image, data, offset)
            return fuse.write_reply(len(data))
        if opcode == fuse.FSYNC:
            self.record(FLUSH, 0, 0)
            return b""
        if opcode == fuse.FALLOCATE:
            _, offset, length, mode = struct.unpack_from("<QQQI", body)
            if mode & (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE):
                self.record(ZERO, offset, length)
                punch(self.image, offset, length)
            return b""
        if opcode == fuse.STATFS:
            return fuse.statfs_reply(0, 0, 0, 0)
        if opcode in (fuse.FLUSH, fuse.RELEASE, fuse.RELEASEDIR,
                      fuse.DESTROY):
            return b""
        raise OSError(errno.ENOSYS, "not served")


def serve(image, mountpoint, log):
    disk = Disk(image, log)
    fuse.serve("velmorix-disk", mountpoint, disk.handle, MAX_WRITE)


if __name__ == "__main__":
    serve(*sys.argv[1:4])
