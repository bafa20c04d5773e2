"""The FUSE protocol, spoken straight over /dev/fuse, for the tests' own
file systems (tests/support/stand_in_fs.py, tests/powercut/recording_disk.py).

Such a file system answers each request with handle(opcode, node, uid, gid,
body): the reply's body, Later(seconds, body) for a reply sent only after
that time (other requests are served meanwhile), or OSError for an error
reply. serve() mounts it and runs the loop around it; the reply helpers
here pack what several requests answer with.

Import it with tests/support on sys.path.
"""

import ctypes
import errno
import heapq
import itertools
import os
import select
import signal
import struct
import time

# Request codes (linux/fuse.h).
LOOKUP, FORGET, GETATTR, SETATTR, READLINK, SYMLINK = 1, 2, 3, 4, 5, 6
MKNOD, MKDIR, UNLINK, RMDIR, RENAME, LINK = 8, 9, 10, 11, 12, 13
OPEN, READ, WRITE, STATFS, RELEASE, FSYNC = 14, 15, 16, 17, 18, 20
FLUSH, INIT, OPENDIR, READDIR, RELEASEDIR, FSYNCDIR = 25, 26, 27, 28, 29, 30
ACCESS, CREATE, INTERRUPT, DESTROY, BATCH_FORGET, FALLOCATE = (
    34, 35, 36, 38, 42, 43)
RENAME2 = 45
NO_REPLY = {FORGET, BATCH_FORGET, INTERRUPT}

FUSE_BIG_WRITES = 1 << 5
FUSE_MAX_PAGES = 1 << 22
FOPEN_DIRECT_IO = 1 << 0

IN_HEADER = struct.Struct("<IIQQIIIHH")
OUT_HEADER = struct.Struct("<IiQ")
# fuse_attr: node, size, blocks, three times in seconds and nanoseconds,
# mode, links, owner, group, rdev, block size, flags.
ATTR = struct.Struct("<QQQQQQIIIIIIIIII")

libc = ctypes.CDLL(None, use_errno=True)
libc.mount.argtypes = [ctypes.c_char_p] * 3 + [ctypes.c_ulong, ctypes.c_char_p]
libc.prctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_ulong,
                       ctypes.c_ulong, ctypes.c_ulong]
MS_NOSUID, MS_NODEV = 2, 4
PR_SET_PDEATHSIG = 1


class Later:
    """A reply that is sent SECONDS after its request came, while the loop
    goes on serving other requests: a slow operation of one process that
    holds up no other (a slow disk's sync, say)."""

    def __init__(self, seconds, body=b""):
        self.seconds = seconds
        self.body = body


def init_reply(body, max_write):
    """The answer to INIT: protocol 7.31, writes of up to MAX_WRITE bytes
    where the kernel offers them."""
    _, _, readahead, flags = struct.unpack_from("<IIII", body)
    wanted = flags & (FUSE_BIG_WRITES | FUSE_MAX_PAGES)
    return struct.pack("<IIIIHHIIHHI7I", 7, 31, readahead, wanted,
                       16, 12, max_write, 1, max_write // 4096, 0, 0,
                       *([0] * 7))


def entry_reply(node, attr, seconds=0):
    """The answer to a look-up or a creation: NODE with its attributes
    (ATTR packed), which the kernel may cache for SECONDS."""
    return struct.pack("<QQQQII", node, 0, seconds, seconds, 0, 0) + attr


def attr_reply(attr, seconds=0):
    """The answer to GETATTR and SETATTR."""
    return struct.pack("<QII", seconds, 0, 0) + attr


def open_reply(flags=0):
    """The answer to OPEN, OPENDIR and (after the entry) CREATE: no handle
    of its own, FOPEN_* FLAGS."""
    return struct.pack("<QII", 0, flags, 0)


def read_request(body):
    """The offset and size of a READ or READDIR."""
    _, offset, size = struct.unpack_from("<QQI", body)
    return offset, size


def write_request(body):
    """The offset and data of a WRITE."""
    _, offset, size = struct.unpack_from("<QQI", body)
    return offset, body[40:40 + size]


def write_reply(count):
    """The answer to a WRITE of COUNT bytes."""
    return struct.pack("<II", count, 0)


def statfs_reply(blocks, free, files, free_files):
    """The answer to STATFS, in blocks of 4096 bytes, names of up to 255."""
    return struct.pack("<QQQQQIIII6I", blocks, free, free, files, free_files,
                       4096, 255, 4096, 0, *([0] * 6))


def serve(source, mountpoint, handle, max_write, options="", user_id=0,
          subtype=""):
    """Mounts a file system whose requests HANDLE answers at MOUNTPOINT
    (root's, open to every user, nosuid and nodev, with the further mount
    OPTIONS; of type "fuse", or "fuse.SUBTYPE" in /proc's mount table, as
    FUSE drivers name themselves), prints "ready" and serves until it is
    unmounted. The process is killed with its parent. USER_ID is the user
    the kernel takes to have mounted it (mountinfo's user_id=): another
    than root stands for a server that user runs."""
    # Nothing may outlive the test that started it.
    libc.prctl(PR_SET_PDEATHSIG, int(signal.SIGKILL), 0, 0, 0)
    device = os.open("/dev/fuse", os.O_RDWR | os.O_CLOEXEC)
    all_options = (f"fd={device},rootmode=40000,user_id={user_id},group_id=0,"
                   f"allow_other{',' + options if options else ''}").encode()
    kind = f"fuse.{subtype}" if subtype else "fuse"
    if libc.mount(source.encode(), mountpoint.encode(), kind.encode(),
                  MS_NOSUID | MS_NODEV, all_options) != 0:
        raise OSError(ctypes.get_errno(), f"mount of {source}")
    print("ready", flush=True)
    buffer_size = max_write + 64 * 1024
    # The replies put off by Later: (when, order, request's id, body).
    pending = []
    order = itertools.count()
    poller = select.poll()
    poller.register(device, select.POLLIN)
    while True:
        while pending and pending[0][0] <= time.monotonic():
            _, _, unique, reply = heapq.heappop(pending)
            if not _reply(device, unique, 0, reply):
                return
        if pending:
            wait = max(0.0, pending[0][0] - time.monotonic())
            if not poller.poll(int(wait * 1000) + 1):
                continue
        try:
            request = os.read(device, buffer_size)
        except OSError as error:
            if error.errno in (errno.EINTR, errno.EAGAIN, errno.ENOENT):
                continue
            if error.errno == errno.ENODEV:  # unmounted
                return
            raise
        length, opcode, unique, node, uid, gid = \
            IN_HEADER.unpack_from(request)[:6]
        body = request[IN_HEADER.size:length]
        if opcode in NO_REPLY:
            continue
        try:
            reply, status = handle(opcode, node, uid, gid, body), 0
        except OSError as error:
            reply, status = b"", -(error.errno or errno.EIO)
        if isinstance(reply, Later):
            heapq.heappush(pending, (time.monotonic() + reply.seconds,
                                     next(order), unique, reply.body))
        elif not _reply(device, unique, status, reply):
            return


def _reply(device, unique, status, reply):
    """Sends REPLY to the request UNIQUE; False once the file system is
    unmounted."""
    try:
        os.write(device, OUT_HEADER.pack(OUT_HEADER.size + len(reply),
                                         status, unique) + reply)
    except OSError as error:
        # The request was interrupted and is gone, or the file system
        # was unmounted meanwhile.
        if error.errno == errno.ENODEV:
            return False
        if error.errno != errno.ENOENT:
            raise
    return True
