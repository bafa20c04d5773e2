"""Writes the Windows installer from a directory holding the zip's files,
with wixl and msibuild (Debian packages wixl and msitools), so that it
depends only on the version and the files: cmake/velmorix.wxs with codes
derived from them, the cabinet's file times and the package's own times
the given one, in UTC.

    python3 write-msi.py OUTPUT.msi DIRECTORY VERSION SOURCE_DATE_EPOCH
"""

import hashlib
import os
import shutil
import struct
import subprocess
import sys
import uuid

WXS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "velmorix.wxs")
# The files the installer puts into Program Files\Velmorix.
FILES = ("Velmorix.exe", "Velmorix-manual.txt", "LICENSE.txt")
# Names the product and package codes, which are derived from the version
# and the contents (each its own way), in the same way in every build.
NAMESPACE = uuid.UUID("0E4AE48C-F1B6-4720-8C27-B48A414D169D")
TOOLS = {"wixl": "wixl", "msibuild": "msitools", "msiinfo": "msitools"}

# Adds the installation folder to the machine's PATH (the "*" of "=-*")
# and takes it out again on removal ("-"), with only this entry appended
# to the value ("[~];"): a row of the Environment table, and its two
# standard actions where the Windows Installer documentation sequences
# them. Newer wixl (Debian 13's) makes the table, and may sequence the
# actions, itself; what is there already is not made again.
ENVIRONMENT_TABLE = (
    "CREATE TABLE `Environment` (`Environment` CHAR(72) NOT NULL, "
    "`Name` CHAR(255) NOT NULL LOCALIZABLE, `Value` CHAR(255) LOCALIZABLE, "
    "`Component_` CHAR(72) NOT NULL PRIMARY KEY `Environment`)")
PATH_ENTRY = (
    "INSERT INTO `Environment` (`Environment`, `Name`, `Value`, `Component_`) "
    "VALUES ('PATH', '=-*PATH', '[~];[INSTALLDIR]', 'Program')")
ACTIONS = {"RemoveEnvironmentStrings": 3300, "WriteEnvironmentStrings": 5200}
# The major upgrade's row that finds the versions it replaces: up to this
# one, this one included (a build of the same version that changed a
# file is another product, and replaces it), as WiX's
# AllowSameVersionUpgrades makes it; wixl knows no such attribute.
UPGRADE_ROW = "WIX_UPGRADE_DETECTED"
VERSION_MAX_INCLUSIVE = 0x200


def main(output, directory, version, epoch):
    epoch = int(epoch)
    for tool, package in TOOLS.items():
        if shutil.which(tool) is None:
            sys.exit(f"{tool} was not found, so the .msi cannot be made: "
                     f"install {package}")
    with open(WXS, "rb") as f:
        digest = hashlib.sha256(f.read())
    digest.update(version.encode())
    for name in FILES:
        path = os.path.join(directory, name)
        with open(path, "rb") as f:
            digest.update(name.encode() + b"\0" + f.read())
        # The cabinet keeps each file's time (as local time: TZ below).
        os.utime(path, (epoch, epoch))
    # A product of its own for each build that changes a file (or the
    # version): the Windows Installer takes a package with another
    # ProductCode for another product, which the major upgrade replaces.
    product = uuid.uuid5(NAMESPACE, f"Velmorix product {digest.hexdigest()}")
    package = uuid.uuid5(NAMESPACE, digest.hexdigest())

    partial = os.path.abspath(output + ".partial")
    # wixl finds the files by their names, from the current directory.
    run(["wixl", "--arch", "x64", "--output", partial,
         "--define", f"Version={version}",
         "--define", f"ProductCode={str(product).upper()}", WXS],
        directory)
    queries = []
    if "Environment" not in msiinfo("tables", partial).split():
        queries.append(ENVIRONMENT_TABLE)
    queries.append(PATH_ENTRY)
    sequence = msiinfo("export", partial, "InstallExecuteSequence")
    sequenced = {line.split("\t")[0] for line in sequence.splitlines()}
    for action, number in ACTIONS.items():
        if action not in sequenced:
            queries.append("INSERT INTO `InstallExecuteSequence` "
                           f"(`Action`, `Sequence`) VALUES ('{action}', "
                           f"{number})")
    command = ["msibuild", partial]
    for query in queries:
        command += ["-q", query]
    run(command)
    include_this_version(partial)
    with open(partial, "r+b") as msi:
        set_summary(msi, "{" + str(package).upper() + "}", epoch)
    os.replace(partial, output)


def include_this_version(msi):
    """Makes the major upgrade replace the same version too: the upper
    bound of its Upgrade row inclusive. The table is exported, changed and
    imported again (msibuild's SQL has no UPDATE)."""
    lines = msiinfo("export", msi, "Upgrade").splitlines()
    columns = lines[0].split("\t")
    attributes = columns.index("Attributes")
    action = columns.index("ActionProperty")
    changed = 0
    for i, line in enumerate(lines[3:], start=3):
        fields = line.split("\t")
        if len(fields) != len(columns):
            raise ValueError(f"an Upgrade row of {len(fields)} fields, not "
                             f"{len(columns)}: {line!r}")
        if fields[action] == UPGRADE_ROW:
            fields[attributes] = str(int(fields[attributes])
                                     | VERSION_MAX_INCLUSIVE)
            lines[i] = "\t".join(fields)
            changed += 1
    if changed != 1:
        raise ValueError(f"{changed} Upgrade rows named {UPGRADE_ROW}")
    directory = os.path.dirname(os.path.abspath(msi))
    table = os.path.join(directory, "Upgrade.idt")
    with open(table, "w", newline="\r\n") as f:
        f.write("\n".join(lines) + "\n")
    try:
        run(["msibuild", msi, "-i", table])
    finally:
        os.remove(table)


def msiinfo(*arguments):
    return subprocess.run(["msiinfo", *arguments], check=True,
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          text=True).stdout


def run(command, directory=None):
    environment = dict(os.environ, TZ="UTC", LC_ALL="C.UTF-8")
    subprocess.run(command, env=environment, check=True, cwd=directory,
                   stdin=subprocess.DEVNULL)


def set_summary(msi, package_code, epoch):
    """Sets the package code and the creation and last-save times in the
    package's summary information, in place. wixl makes a new random
    package code and takes the current time; both have fixed sizes, so
    the bytes are replaced where they are in the compound file."""
    stream = CompoundFile(msi).stream("\x05SummaryInformation")
    data = stream.read()
    # A property set: its header, then one section with (id, offset)
    # pairs, each offset from the section's start.
    section = struct.unpack_from("<I", data, 44)[0]
    count = struct.unpack_from("<I", data, section + 4)[0]
    found = set()
    filetime = (epoch + 11644473600) * 10**7  # 100 ns ticks from 1601
    for i in range(count):
        pid, offset = struct.unpack_from("<II", data, section + 8 + 8 * i)
        at = section + offset
        kind = struct.unpack_from("<I", data, at)[0]
        if pid == 9 and kind == 30:  # the revision number: the package code
            size = struct.unpack_from("<I", data, at + 4)[0]
            value = package_code.encode() + b"\0"
            if size != len(value):
                raise ValueError(f"package code of {size} bytes, not "
                                 f"{len(value)}")
            stream.write(at + 8, value)
        elif pid in (12, 13) and kind == 64:  # created, last saved
            stream.write(at + 4, struct.pack("<Q", filetime))
        else:
            continue
        found.add(pid)
    if found != {9, 12, 13}:
        raise ValueError(f"summary information without {({9, 12, 13} - found)}")


class CompoundFile:
    """Just enough of the compound file format (the container of an .msi)
    to find a stream's bytes in the file and overwrite them."""

    def __init__(self, f):
        self.f = f
        header = self.read_at(0, 512)
        if header[:8] != b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1":
            raise ValueError("not a compound file")
        self.sector = 1 << struct.unpack_from("<H", header, 30)[0]
        self.mini = 1 << struct.unpack_from("<H", header, 32)[0]
        (fat_count, directory, _, self.cutoff, minifat, minifat_count,
         difat, difat_count) = struct.unpack_from("<IIIIIIII", header, 44)
        fat_sectors = list(struct.unpack_from("<109I", header, 76))
        while difat_count:
            block = self.read_sector(difat)
            entries = struct.unpack(f"<{self.sector // 4}I", block)
            fat_sectors += entries[:-1]
            difat = entries[-1]
            difat_count -= 1
        self.fat = []
        for sector in fat_sectors[:fat_count]:
            self.fat += struct.unpack(f"<{self.sector // 4}I",
                                      self.read_sector(sector))
        self.entries = b"".join(self.read_sector(s)
                                for s in self.chain(directory, self.fat))
        self.minifat = []
        for sector in self.chain(minifat, self.fat):
            self.minifat += struct.unpack(f"<{self.sector // 4}I",
                                          self.read_sector(sector))
        # The root entry's stream holds the small streams.
        self.ministream = [self.offset(s) for s in
                           self.chain(self.entry(0)[1], self.fat)]

    def read_at(self, offset, size):
        self.f.seek(offset)
        return self.f.read(size)

    def offset(self, sector):
        return (sector + 1) * self.sector

    def read_sector(self, sector):
        return self.read_at(self.offset(sector), self.sector)

    @staticmethod
    def chain(start, table):
        sectors = []
        while start < 0xFFFFFFFA:
            sectors.append(start)
            start = table[start]
        return sectors

    def entry(self, index):
        """(name, first sector, size) of a directory entry."""
        raw = self.entries[index * 128:(index + 1) * 128]
        length = struct.unpack_from("<H", raw, 64)[0]
        name = raw[:max(length - 2, 0)].decode("utf-16-le")
        start, size = struct.unpack_from("<IQ", raw, 116)
        if self.sector == 512:
            size &= 0xFFFFFFFF  # version 3: the high half may be junk
        return name, start, size

    def stream(self, name):
        for index in range(len(self.entries) // 128):
            found, start, size = self.entry(index)
            if found != name:
                continue
            if size < self.cutoff:
                mini_per_sector = self.sector // self.mini
                places = [self.ministream[s // mini_per_sector]
                          + (s % mini_per_sector) * self.mini
                          for s in self.chain(start, self.minifat)]
                return Stream(self.f, places, self.mini, size)
            return Stream(self.f, [self.offset(s) for s in
                                   self.chain(start, self.fat)],
                          self.sector, size)
        raise ValueError(f"no stream {name!r}")


class Stream:
    """A stream's bytes, in blocks of BLOCK bytes at the given offsets."""

    def __init__(self, f, places, block, size):
        self.f, self.places, self.block, self.size = f, places, block, size

    def read(self):
        data = b""
        for place in self.places:
            self.f.seek(place)
            data += self.f.read(self.block)
        return data[:self.size]

    def write(self, at, data):
        if at + len(data) > self.size:
            raise ValueError("write past the stream's end")
        for i, byte in enumerate(data):
            place = self.places[(at + i) // self.block] + (at + i) % self.block
            self.f.seek(place)
            self.f.write(bytes([byte]))


if __name__ == "__main__":
    main(*sys.argv[1:])
