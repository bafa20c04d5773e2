"""A file system in memory that stands in for two kinds the program meets.

This is a FUSE file system, spoken directly over /dev/fuse
(fuse_protocol.py, as tests/powercut/recording_disk.py is), that holds its
files and directories in this process's memory and can behave in two ways
that no file system of the test machine shows on its own, and a third
that the benchmark (bench/run) needs:

    --no-rename-over   a rename whose target exists fails with EEXIST,
                       as on Debian 13's fusefat (Debian 12's renames over
                       files); a rename with RENAME_NOREPLACE is served
    --pieces N         every read is answered with at most N bytes, and
                       files are opened for direct I/O, so that a program
                       sees the short reads of some network and FUSE file
                       systems
    --fsync-delay MS   every sync of a file is answered MS milliseconds
                       late, as on a slow disk or network; other requests,
                       other syncs among them, are served meanwhile
    --dir-fsync-delay MS
                       the same for the sync of a directory; the kernel
                       holds the directory's lock through it (FUSE does),
                       so that nothing else is created, renamed or synced
                       in that directory meanwhile
    --user-id UID      the user the kernel takes to have mounted it (root
                       by default): another user's server, whose word on
                       owners is that user's alone
    --late-releases N  the first N removals of each file fail with EACCES,
                       as where the news of the file's last close is still
                       on its way: FUSE sends it after close() returns, and
                       a server that takes the file to be open hides it by
                       a rename, which fails where the directory cannot
                       grow (Debian 13's fusefat on a full stick)

Nothing is cached by the kernel (names and attributes time out at once),
so that several processes see each other's changes as they happen. Locks
are left to the kernel. Owners and modes are kept, and checked by the
kernel (default_permissions).

Run as root, in a private mount namespace:
    stand_in_fs.py MOUNTPOINT [--no-rename-over] [--pieces N]
                   [--fsync-delay MS] [--dir-fsync-delay MS] [--user-id UID]
                   [--late-releases N]
It prints "ready" once mounted and serves until the file system is
unmounted, or its parent ends.
"""

import argparse
import errno
import stat
import struct
import sys
import time

import fuse_protocol as fuse
from fuse_protocol import (
    ACCESS, CREATE, DESTROY, FLUSH, FSYNC, FSYNCDIR, GETATTR, INIT, LINK,
    LOOKUP, MKDIR, MKNOD, OPEN, OPENDIR, READ, READDIR, READLINK, RELEASE,
    RELEASEDIR, RENAME, RENAME2, RMDIR, SETATTR, STATFS, SYMLINK, UNLINK,
    WRITE)

ROOT_NODE = 1

RENAME_NOREPLACE = 1 << 0
FATTR_MODE, FATTR_UID, FATTR_GID, FATTR_SIZE = 1, 2, 4, 8

MAX_WRITE = 1 << 17


class Node:
    def __init__(self, mode, uid, gid):
        self.mode = mode
        self.uid = uid
        self.gid = gid
        self.nlink = 2 if stat.S_ISDIR(mode) else 1
        self.data = bytearray()
        self.children = {} if stat.S_ISDIR(mode) else None
        self.target = b""  # a symbolic link's text
        self.time = time.time()


def name_of(body):
    return body.split(b"\0", 1)[0]


class FileSystem:
    def __init__(self, no_rename_over, pieces, sync_delays=None,
                 late_releases=0):
        self.no_rename_over = no_rename_over
        self.pieces = pieces
        # Removals still to be refused, per file.
        self.late_releases = late_releases
        self.refusals = {}
        # Seconds before FSYNC's or FSYNCDIR's reply.
        self.sync_delays = sync_delays or {}
        self.nodes = {ROOT_NODE: Node(stat.S_IFDIR | 0o755, 0, 0)}
        self.next_node = ROOT_NODE + 1

    def node(self, number):
        try:
            return self.nodes[number]
        except KeyError:
            raise OSError(errno.ENOENT, "no such node") from None

    def directory(self, number):
        node = self.node(number)
        if node.children is None:
            raise OSError(errno.ENOTDIR, "not a directory")
        return node

    def attr(self, number):
        node = self.node(number)
        size = len(node.target) if stat.S_ISLNK(node.mode) else len(node.data)
        seconds = int(node.time)
        nanoseconds = int((node.time - seconds) * 1e9)
        return fuse.ATTR.pack(number, size, (size + 511) // 512, seconds,
                              seconds, seconds, nanoseconds, nanoseconds,
                              nanoseconds, node.mode, node.nlink, node.uid,
                              node.gid, 0, 4096, 0)

    def entry(self, number):
        # Nothing is cached: every look-up comes here.
        return fuse.entry_reply(number, self.attr(number))

    def make(self, parent, name, mode, uid, gid):
        directory = self.directory(parent)
        if name in directory.children:
            raise OSError(errno.EEXIST, "exists")
        number = self.next_node
        self.next_node += 1
        self.nodes[number] = Node(mode, uid, gid)
        directory.children[name] = number
        if stat.S_ISDIR(mode):
            directory.nlink += 1
        directory.time = time.time()
        return number

    def remove(self, parent, name, want_directory):
        directory = self.directory(parent)
        number = directory.children.get(name)
        if number is None:
            raise OSError(errno.ENOENT, "no such name")
        node = self.node(number)
        if want_directory != (node.children is not None):
            raise OSError(errno.ENOTDIR if want_directory else errno.EISDIR,
                          "kind")
        if want_directory and node.children:
            raise OSError(errno.ENOTEMPTY, "not empty")
        del directory.children[name]
        node.nlink -= 2 if want_directory else 1
        if want_directory:
            directory.nlink -= 1
        directory.time = node.time = time.time()

    def rename(self, parent, old, new_parent, new, flags):
        source = self.directory(parent)
        target = self.directory(new_parent)
        number = source.children.get(old)
        if number is None:
            raise OSError(errno.ENOENT, "no such name")
        if flags & ~RENAME_NOREPLACE:
            raise OSError(errno.EINVAL, "flags")
        replaced = target.children.get(new)
        if replaced == number:
            return
        if replaced is not None:
            if self.no_rename_over or flags & RENAME_NOREPLACE:
                raise OSError(errno.EEXIST, "target exists")
            self.remove(new_parent, new,
                        self.node(replaced).children is not None)
        del source.children[old]
        target.children[new] = number
        source.time = target.time = time.time()

    def handle(self, opcode, number, uid, gid, body):
        """The reply's body for one request; OSError gives an error reply."""
        if opcode == INIT:
            return fuse.init_reply(body, MAX_WRITE)
        if opcode == LOOKUP:
            child = self.directory(number).children.get(name_of(body))
            if child is None:
                raise OSError(errno.ENOENT, "lookup")
            return self.entry(child)
        if opcode == GETATTR:
            return fuse.attr_reply(self.attr(number))
        if opcode == SETATTR:
            (valid, _, _, size, _, _, _, _, _, _, _, mode, _, uid_set,
             gid_set, _) = struct.unpack_from("<IIQQQQQQIIIIIIII", body)
            node = self.node(number)
            if valid & FATTR_MODE:
                node.mode = stat.S_IFMT(node.mode) | stat.S_IMODE(mode)
            if valid & FATTR_UID:
                node.uid = uid_set
            if valid & FATTR_GID:
                node.gid = gid_set
            if valid & FATTR_SIZE:
                del node.data[size:]
                node.data.extend(bytes(size - len(node.data)))
            node.time = time.time()
            return fuse.attr_reply(self.attr(number))
        if opcode == READLINK:
            return self.node(number).target
        if opcode == SYMLINK:
            name, target = body.split(b"\0")[:2]
            child = self.make(number, name, stat.S_IFLNK | 0o777, uid, gid)
            self.nodes[child].target = target
            return self.entry(child)
        if opcode in (MKNOD, MKDIR, CREATE):
            layout = {MKNOD: "<IIII", MKDIR: "<II", CREATE: "<IIII"}[opcode]
            fields = struct.unpack_from(layout, body)
            # Where each request keeps its mode and umask.
            mode_at, umask_at = {MKNOD: (0, 2), MKDIR: (0, 1),
                                 CREATE: (1, 2)}[opcode]
            mode, umask = fields[mode_at], fields[umask_at]
            if opcode == MKDIR:
                mode |= stat.S_IFDIR
            if opcode != MKDIR and not stat.S_ISREG(mode):
                raise OSError(errno.EPERM, "only regular files")
            name = name_of(body[struct.calcsize(layout):])
            child = self.make(number, name, mode & ~umask, uid, gid)
            reply = self.entry(child)
            if opcode == CREATE:
                reply += fuse.open_reply(self.open_flags())
            return reply
        if opcode == UNLINK and self.late_releases:
            child = self.directory(number).children.get(name_of(body))
            left = self.refusals.get(child, self.late_releases)
            if child is not None and left:
                self.refusals[child] = left - 1
                raise OSError(errno.EACCES, "still open here")
        if opcode in (UNLINK, RMDIR):
            self.remove(number, name_of(body), opcode == RMDIR)
            return b""
        if opcode in (RENAME, RENAME2):
            if opcode == RENAME:
                (new_parent,) = struct.unpack_from("<Q", body)
                flags, names = 0, body[8:]
            else:
                new_parent, flags, _ = struct.unpack_from("<QII", body)
                names = body[16:]
            old, new = names.split(b"\0")[:2]
            self.rename(number, old, new_parent, new, flags)
            return b""
        if opcode == LINK:
            (old,) = struct.unpack_from("<Q", body)
            directory = self.directory(number)
            name = name_of(body[8:])
            if name in directory.children:
                raise OSError(errno.EEXIST, "exists")
            node = self.node(old)
            if node.children is not None:
                raise OSError(errno.EPERM, "directory")
            directory.children[name] = old
            node.nlink += 1
            return self.entry(old)
        if opcode == OPEN:
            self.node(number)
            return fuse.open_reply(self.open_flags())
        if opcode == OPENDIR:
            self.directory(number)
            return fuse.open_reply()
        if opcode == READ:
            offset, size = fuse.read_request(body)
            if self.pieces:
                size = min(size, self.pieces)
            return bytes(self.node(number).data[offset:offset + size])
        if opcode == WRITE:
            offset, data = fuse.write_request(body)
            node = self.node(number)
            if offset > len(node.data):
                node.data.extend(bytes(offset - len(node.data)))
            node.data[offset:offset + len(data)] = data
            node.time = time.time()
            return fuse.write_reply(len(data))
        if opcode == READDIR:
            offset, size = fuse.read_request(body)
            directory = self.directory(number)
            entries = [(b".", number), (b"..", number)] + \
                sorted(directory.children.items())
            reply = b""
            for index, (name, child) in enumerate(entries[offset:], offset):
                kind = stat.S_IFMT(self.node(child).mode) >> 12
                record = struct.pack("<QQII", child, index + 1, len(name),
                                     kind) + name
                record += bytes(-len(record) % 8)
                if len(reply) + len(record) > size:
                    break
                reply += record
            return reply
        if opcode == STATFS:
            return fuse.statfs_reply(1 << 20, 1 << 19, 1 << 20, 1 << 19)
        if opcode == ACCESS:
            raise OSError(errno.ENOSYS, "the kernel checks")
        if self.sync_delays.get(opcode):
            return fuse.Later(self.sync_delays[opcode])
        if opcode in (FLUSH, RELEASE, RELEASEDIR, FSYNC, FSYNCDIR, DESTROY):
            return b""
        raise OSError(errno.ENOSYS, "not served")

    def open_flags(self):
        return fuse.FOPEN_DIRECT_IO if self.pieces else 0


def serve(mountpoint, no_rename_over, pieces, sync_delays=None, user_id=0,
          subtype="", late_releases=0):
    fs = FileSystem(no_rename_over, pieces, sync_delays, late_releases)
    fuse.serve("velmorix-stand-in", mountpoint, fs.handle, MAX_WRITE,
               "default_permissions", user_id=user_id, subtype=subtype)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("mountpoint")
    parser.add_argument("--no-rename-over", action="store_true")
    parser.add_argument("--pieces", type=int, default=0)
    parser.add_argument("--fsync-delay", type=float, default=0.0,
                        metavar="MS")
    parser.add_argument("--dir-fsync-delay", type=float, default=0.0,
                        metavar="MS")
    parser.add_argument("--user-id", type=int, default=0, metavar="UID")
    # The driver's name in /proc's mount table ("fuse.NAME"); without it
    # the mount is a plain "fuse", whose driver cannot be told.
    parser.add_argument("--subtype", default="")
    parser.add_argument("--late-releases", type=int, default=0, metavar="N")
    arguments = parser.parse_args(argv)
    serve(arguments.mountpoint, arguments.no_rename_over, arguments.pieces,
          {FSYNC: arguments.fsync_delay / 1000,
           FSYNCDIR: arguments.dir_fsync_delay / 1000}, arguments.user_id,
          arguments.subtype, arguments.late_releases)


if __name__ == "__main__":
    main(sys.argv[1:])
