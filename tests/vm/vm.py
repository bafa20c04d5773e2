"""A Debian kernel in qemu, for the tests that need real file-system drivers.

The machine's own kernel may lack a driver (vfat, exfat, ntfs3) or differ
from the one a user runs; these tests take the kernel of a Debian release
instead and boot it under qemu, in software emulation (no KVM needed):

  1. the kernel package that linux-image-<arch> depends on in the release
     (with its updates and security archive), fetched with apt-get from the
     Debian archive this machine's apt uses, through an apt state of its
     own (nothing of the machine's own apt is changed);
  2. the kernel and the modules a test needs, unpacked from it;
  3. an initramfs: the static busybox (this machine's, Debian package
     busybox-static; for another architecture the release's own), the
     static Velmorix under test, guest/init.sh, the test's own job script
     and data, and (x86-64 only) a few of the machine's own programs with
     their libraries (fsck.fat, fsck.exfat);
  4. one boot, amd64 (qemu-system-x86_64) or arm64 (qemu-system-aarch64):
     disks as virtio-blk devices named by their serial, results back on
     the second serial port or a virtio console, one line each.

Downloads and unpacked kernels are cached in the directory given (the build
directory), per release and architecture; delete it to fetch anew.

A missing tool or an unreachable archive is a skip, with its reason, but a
failure where CI=true (CI, and tools/fresh-machine, which fails on any
skip).
"""

import contextlib
import fcntl
import glob
import lzma
import os
import re
import shutil
import struct
import subprocess
import sys
import tarfile
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SKIP = 77

RELEASES = {"bookworm": "Debian 12", "trixie": "Debian 13"}


class Skip(Exception):
    """The machine cannot run the test (a tool, the archive)."""


class Failure(Exception):
    """The test ran and found a fault."""


def finish(main):
    """Runs MAIN and exits: 0, 1 on a failure, 77 on a skip (1 in CI)."""
    try:
        status = main()
    except Skip as reason:
        if os.environ.get("CI") == "true":
            print(f"FAILED: cannot run here: {reason} (a skip is a failure "
                  "in CI)")
            sys.exit(1)
        print(f"skipped: {reason}")
        sys.exit(SKIP)
    except Failure as failure:
        print(f"FAILED: {failure}")
        sys.exit(1)
    sys.exit(status)


def verdict(faults, what):
    """Prints the FAULTS a test found, if any, under a line that counts
    them ("3 WHAT:"); the status for main() to return: 1 with faults, 0
    without."""
    if not faults:
        return 0
    print(f"\n{len(faults)} {what}:")
    for fault in faults:
        print(f"  {fault}")
    return 1


def run(argv, **options):
    """Runs a host command; its output, or Failure with it."""
    result = subprocess.run(argv, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            check=False, **options)
    if result.returncode != 0:
        raise Failure(f"{' '.join(argv)} failed ({result.returncode}): "
                      + result.stdout.decode(errors="replace").strip())
    return result.stdout.decode(errors="replace")


def quote(text):
    """TEXT as one word of the guest's shell."""
    return "'" + text.replace("'", "'\\''") + "'"


def need(tool, package):
    path = shutil.which(tool)
    if path is None:
        raise Skip(f"{tool} is missing (Debian package {package})")
    return path


# --- architectures ----------------------------------------------------------

class Arch:
    def __init__(self, name, qemu, qemu_package, machine, console, elf,
                 libdir, loader, results, modules):
        self.name = name            # Debian's name
        self.qemu = qemu
        self.qemu_package = qemu_package
        self.machine = machine      # qemu's arguments for the board
        self.console = console      # the kernel's name of the first UART
        self.elf = elf              # e_machine of its executables
        self.libdir = libdir
        self.loader = loader
        # How the results come back: a second UART, or (where the board
        # has only one) a virtio console.
        self.results = results
        self.modules = modules      # what that needs


ARCHES = {
    "amd64": Arch("amd64", "qemu-system-x86_64", "qemu-system-x86",
                  ["-machine", "q35", "-accel", "tcg", "-cpu", "max"],
                  "ttyS0", 62, "/lib/x86_64-linux-gnu",
                  "/lib64/ld-linux-x86-64.so.2", "ttyS1", []),
    "arm64": Arch("arm64", "qemu-system-aarch64", "qemu-system-arm",
                  ["-machine", "virt", "-accel", "tcg", "-cpu", "max"],
                  "ttyAMA0", 183, "/lib/aarch64-linux-gnu",
                  "/lib/ld-linux-aarch64.so.1", "hvc0", ["virtio_console"]),
}
HOST_ARCH = {"x86_64": "amd64", "aarch64": "arm64"}.get(os.uname().machine)


def elf_facts(path):
    """(e_machine, static) of an ELF executable, or None."""
    with open(path, "rb") as f:
        head = f.read(64)
        if head[:4] != b"\x7fELF" or head[4] != 2:
            return None
        machine = struct.unpack_from("<H", head, 18)[0]
        phoff = struct.unpack_from("<Q", head, 32)[0]
        phentsize, phnum = struct.unpack_from("<HH", head, 54)
        f.seek(phoff)
        table = f.read(phentsize * phnum)
    interpreter = any(struct.unpack_from("<I", table, i * phentsize)[0] == 3
                      for i in range(phnum))
    return machine, not interpreter


# --- the kernel package ---------------------------------------------------

def apt_archives():
    """The Debian archive and its security archive as this machine's apt
    names them (the first http URI of each), or Debian's own."""
    uris = []
    for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                if line.startswith("URIs:"):
                    uris += line[len("URIs:"):].split()
    for path in ["/etc/apt/sources.list",
                 *sorted(glob.glob("/etc/apt/sources.list.d/*.list"))]:
        with contextlib.suppress(FileNotFoundError):
            with open(path, encoding="utf-8", errors="replace") as f:
                for line in f:
                    found = re.match(r"deb (?:\[[^]]*\] )?(\S+) ", line)
                    if found:
                        uris.append(found.group(1))
    mirror = next((u for u in uris if re.fullmatch(r"http://.*/debian/?", u)),
                  "http://deb.debian.org/debian").rstrip("/")
    security = next((u for u in uris
                     if re.fullmatch(r"http://.*/debian-security/?", u)),
                    mirror[:mirror.rfind("/debian")] + "/debian-security")
    return mirror, security.rstrip("/")


KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"

# What is unpacked of the package's modules: enough for disks, loop devices,
# the file systems and what they need.
MODULE_TREES = ("fs/", "lib/", "crypto/", "arch/", "drivers/block/",
                "drivers/virtio/", "drivers/md/")


class Kernel:
    def __init__(self, directory):
        self.directory = directory
        with open(os.path.join(directory, "package"), encoding="utf-8") as f:
            self.package = f.read().strip()
        self.image = os.path.join(directory, "vmlinuz")
        self.config = {}
        with open(os.path.join(directory, "config"), encoding="utf-8") as f:
            for line in f:
                name, _, value = line.strip().partition("=")
                if name.startswith("CONFIG_"):
                    self.config[name] = value
        with open(os.path.join(directory, "modules.builtin"),
                  encoding="utf-8") as f:
            self.builtin = {module_name(line) for line in f if line.strip()}
        self.modules = {}
        for path in glob.glob(os.path.join(directory, "modules", "**", "*.ko*"),
                              recursive=True):
            self.modules[module_name(path)] = path

    def has(self, option):
        return self.config.get(option) in ("y", "m")

    def load_order(self, wanted):
        """The modules to load for WANTED, each after those it depends on,
        as (name, content); built-in ones are left out."""
        order, seen, blobs = [], set(), {}

        def visit(name):
            if name in seen or name in self.builtin:
                return
            seen.add(name)
            if name not in self.modules:
                raise Failure(f"{self.package} has no module {name}")
            blob = read_module(self.modules[name])
            found = re.search(rb"\0depends=([^\0]*)\0", b"\0" + blob)
            for dependency in (found.group(1).split(b",") if found else []):
                if dependency:
                    visit(module_name(dependency.decode()))
            blobs[name] = blob
            order.append(name)

        for name in wanted:
            visit(name)
        return [(name, blobs[name]) for name in order]


def module_name(path):
    base = os.path.basename(path.strip()).split(".ko")[0]
    return base.replace("-", "_")


def read_module(path):
    with open(path, "rb") as f:
        data = f.read()
    if path.endswith(".xz"):
        return lzma.decompress(data)
    if path.endswith(".zst"):
        return subprocess.run(["zstd", "-dc", path], stdout=subprocess.PIPE,
                              check=True).stdout
    return data


class Apt:
    """apt-get and apt-cache with a state of their own in DIRECTORY, for
    one release and architecture."""

    def __init__(self, directory, release, arch):
        self.directory = directory
        os.makedirs(os.path.join(directory, "lists", "partial"),
                    exist_ok=True)
        os.makedirs(os.path.join(directory, "archives", "partial"),
                    exist_ok=True)
        os.makedirs(os.path.join(directory, "empty"), exist_ok=True)
        mirror, security = apt_archives()
        signed = f"[arch={arch} signed-by={KEYRING}]"
        with open(os.path.join(directory, "sources.list"), "w",
                  encoding="utf-8") as f:
            f.write(f"deb {signed} {mirror} {release} main\n"
                    f"deb {signed} {mirror} {release}-updates main\n"
                    f"deb {signed} {security} {release}-security main\n")
        open(os.path.join(directory, "status"), "w").close()
        settings = {
            "Dir::Etc::SourceList": f"{directory}/sources.list",
            "Dir::Etc::SourceParts": f"{directory}/empty",
            "Dir::Etc::Preferences": f"{directory}/empty/none",
            "Dir::Etc::PreferencesParts": f"{directory}/empty",
            "Dir::State": directory,
            "Dir::State::Lists": f"{directory}/lists",
            "Dir::State::status": f"{directory}/status",
            "Dir::Cache": directory,
            "Dir::Cache::archives": f"{directory}/archives",
            "APT::Architecture": arch,
            "APT::Architectures": arch,
            "Acquire::Languages": "none",
            "Acquire::Retries": "3",
        }
        if os.geteuid() == 0:
            # The download goes to a directory apt's own user may not reach.
            settings["APT::Sandbox::User"] = "root"
        self.options = [f"-o{key}={value}" for key, value in settings.items()]
        self.mirror = mirror

    def __call__(self, tool, *arguments, cwd=None):
        return run([tool, "-q", *self.options, *arguments], cwd=cwd)


def debian_kernel(release, arch, cache):
    """The unpacked kernel of RELEASE for ARCH, fetched into CACHE once."""
    if release not in RELEASES:
        raise Failure(f"no release {release} ({' '.join(RELEASES)})")
    directory = os.path.join(cache, f"{release}-{arch}")
    kernel_dir = os.path.join(directory, "kernel")
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, "lock"), "w") as lock:
        # Two tests of one build may want the same kernel at once.
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.exists(os.path.join(kernel_dir, "package")):
            return Kernel(kernel_dir)
        for tool, package in (("apt-get", "apt"), ("apt-cache", "apt"),
                              ("dpkg-deb", "dpkg")):
            need(tool, package)
        if not os.path.exists(KEYRING):
            raise Skip(f"{KEYRING} is missing (Debian package "
                       "debian-archive-keyring)")
        apt = Apt(os.path.join(directory, "apt"), release, arch)
        started = time.monotonic()
        try:
            # Without --error-on=any, an archive not reached is only a
            # warning.
            apt("apt-get", "update", "--error-on=any")
        except Failure as failure:
            raise Skip(f"the Debian archive ({apt.mirror}) cannot be "
                       f"reached: {failure}") from failure
        shown = apt("apt-cache", "show", "--no-all-versions",
                    f"linux-image-{arch}")
        found = re.search(r"^Depends: (linux-image-[^ ,]+)", shown, re.M)
        if not found:
            raise Failure(f"linux-image-{arch} of {release} names no kernel:"
                          f"\n{shown}")
        package = found.group(1)
        downloads = os.path.join(directory, "download")
        shutil.rmtree(downloads, ignore_errors=True)
        os.makedirs(downloads)
        try:
            apt("apt-get", "download", package, cwd=downloads)
        except Failure as failure:
            raise Skip(f"{package} cannot be downloaded: {failure}") \
                from failure
        debs = glob.glob(os.path.join(downloads, "*.deb"))
        if len(debs) != 1:
            raise Failure(f"apt-get download {package} left {debs}")
        version = os.path.basename(debs[0]).split("_")[1].replace("%3a", ":")
        unpack(debs[0], kernel_dir + ".partial", f"{package} {version}")
        if arch != HOST_ARCH:
            # This machine's static busybox cannot run there: the release's.
            apt("apt-get", "download", "busybox-static", cwd=downloads)
            busybox_deb = glob.glob(os.path.join(downloads,
                                                 "busybox-static_*.deb"))
            extract_one(busybox_deb[0], "bin/busybox",
                        os.path.join(kernel_dir + ".partial", "busybox"))
        os.rename(kernel_dir + ".partial", kernel_dir)
        shutil.rmtree(downloads)
        print(f"{release}: {package} {version} fetched and unpacked in "
              f"{time.monotonic() - started:.1f} s", flush=True)
        return Kernel(kernel_dir)


def extract_one(deb, name, target):
    """One file of a package's data."""
    with subprocess.Popen(["dpkg-deb", "--fsys-tarfile", deb],
                          stdout=subprocess.PIPE) as tar_stream:
        with tarfile.open(fileobj=tar_stream.stdout, mode="r|") as tar:
            for member in tar:
                path = member.name.lstrip("./")
                if path in (name, "usr/" + name) and member.isfile():
                    with tar.extractfile(member) as source, \
                            open(target, "wb") as out:
                        shutil.copyfileobj(source, out)
                    break
    if not os.path.exists(target):
        raise Failure(f"{deb} has no {name}")
    os.chmod(target, 0o755)


def unpack(deb, partial, package):
    """The kernel image, its configuration and the modules of
    MODULE_TREES, from the package's data, into PARTIAL."""
    shutil.rmtree(partial, ignore_errors=True)
    shutil.rmtree(partial[:-len(".partial")], ignore_errors=True)
    os.makedirs(os.path.join(partial, "modules"))
    found = set()
    with subprocess.Popen(["dpkg-deb", "--fsys-tarfile", deb],
                          stdout=subprocess.PIPE) as tar_stream:
        with tarfile.open(fileobj=tar_stream.stdout, mode="r|") as tar:
            for member in tar:
                name = member.name.lstrip("./")
                name = name[4:] if name.startswith("usr/") else name
                target = None
                if re.fullmatch(r"boot/(vmlinuz|vmlinux|Image)-.*", name):
                    target = "vmlinuz"
                elif re.fullmatch(r"boot/config-.*", name):
                    target = "config"
                elif re.fullmatch(r"lib/modules/[^/]+/modules\.builtin", name):
                    target = "modules.builtin"
                else:
                    inside = re.fullmatch(r"lib/modules/[^/]+/kernel/(.*)",
                                          name)
                    if inside and member.isfile() and inside.group(1) \
                            .startswith(MODULE_TREES):
                        target = os.path.join("modules", inside.group(1))
                if target is None or not member.isfile():
                    continue
                path = os.path.join(partial, target)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with tar.extractfile(member) as source, \
                        open(path, "wb") as out:
                    shutil.copyfileobj(source, out)
                found.add(target.split("/")[0])
        if tar_stream.wait() != 0:
            raise Failure(f"dpkg-deb --fsys-tarfile {deb} failed")
    missing = {"vmlinuz", "config", "modules.builtin", "modules"} - found
    if missing:
        raise Failure(f"{deb} has no {', '.join(sorted(missing))}")
    with open(os.path.join(partial, "package"), "w", encoding="utf-8") as f:
        f.write(package + "\n")


# --- the initramfs --------------------------------------------------------

class Initramfs:
    """A cpio archive (newc) built in memory."""

    def __init__(self):
        self.entries = []
        self.directories = set()

    def directory(self, name):
        parts = name.strip("/").split("/")
        for end in range(1, len(parts) + 1):
            path = "/".join(parts[:end])
            if path not in self.directories:
                self.directories.add(path)
                self.entries.append((path, 0o040755, b""))

    def file(self, name, data, mode=0o100644):
        name = name.strip("/")
        self.directory(os.path.dirname(name))
        self.entries.append((name, mode, data))

    def host_file(self, name, path, mode=None):
        with open(path, "rb") as f:
            data = f.read()
        self.file(name, data, mode or (0o100755 if os.access(path, os.X_OK)
                                       else 0o100644))

    def symlink(self, name, target):
        self.directory(os.path.dirname(name.strip("/")))
        self.entries.append((name.strip("/"), 0o120777, target.encode()))

    def write(self, path):
        with open(path, "wb") as out:
            for number, (name, mode, data) in enumerate(
                    [*self.entries, ("TRAILER!!!", 0, b"")], 1):
                encoded = name.encode() + b"\0"
                fields = (number, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0,
                          len(encoded), 0)
                header = b"070701" + b"".join(b"%08X" % v for v in fields)
                out.write(header + encoded)
                out.write(b"\0" * (-(len(header) + len(encoded)) % 4))
                out.write(data)
                out.write(b"\0" * (-len(data) % 4))


def host_program(initramfs, tool, package, arch):
    """A dynamically linked program of this machine, with the libraries it
    loads, as /opt/bin/TOOL (x86-64 guests only)."""
    path = need(tool, package)
    initramfs.host_file(f"opt/bin/{tool}", path, 0o100755)
    listing = run(["ldd", path])
    for line in listing.splitlines():
        found = re.search(r"(/\S+) \(0x", line)
        if not found:
            continue
        library = found.group(1)
        real = os.path.realpath(library)
        name = (arch.loader if "ld-linux" in library
                else os.path.join(arch.libdir, os.path.basename(library)))
        if name.strip("/") not in (e[0] for e in initramfs.entries):
            initramfs.host_file(name, real, 0o100755)


# --- the machine ------------------------------------------------------------

class Disk:
    """A raw image as a virtio-blk disk, /dev/disk-NAME in the guest; with
    LOG, every write and flush the guest sends it is recorded there by
    qemu's blklogwrites driver (the dm-log-writes format)."""

    def __init__(self, name, path, log=None, read_only=False):
        self.name = name
        self.path = path
        self.log = log
        self.read_only = read_only

    def arguments(self, number):
        node = f"disk{number}"
        image = (f"driver=file,filename={self.path},node-name={node}-file"
                 f"{',read-only=on' if self.read_only else ''}")
        arguments = ["-blockdev", image]
        top = f"{node}-file"
        if self.log is not None:
            open(self.log, "wb").close()
            arguments += [
                "-blockdev",
                f"driver=file,filename={self.log},node-name={node}-log",
                "-blockdev",
                f"driver=blklogwrites,file={node}-file,log={node}-log,"
                f"log-sector-size=512,node-name={node}"]
            top = node
        arguments += ["-device",
                      f"virtio-blk-pci,drive={top},serial={self.name},"
                      f"write-cache=on"]
        return arguments


class Machine:
    """One boot of KERNEL with MODULES, running JOB (shell, in guest
    syntax) after guest/init.sh; FILES are put into the initramfs."""

    MEMORY_MIB = 1024

    def __init__(self, kernel, arch, executable, work):
        self.kernel = kernel
        self.arch = arch
        self.executable = executable
        self.work = work
        self.qemu = need(arch.qemu, arch.qemu_package)
        busybox = os.path.join(kernel.directory, "busybox")
        if not os.path.exists(busybox):
            busybox = need("busybox", "busybox-static")
        facts = elf_facts(busybox)
        if facts != (arch.elf, True):
            raise Skip(f"{busybox} is not a static {arch.name} busybox "
                       "(Debian package busybox-static)")
        self.busybox = busybox
        facts = elf_facts(executable)
        if facts is None or facts[0] != arch.elf:
            raise Failure(f"{executable} is no {arch.name} executable")
        if not facts[1]:
            raise Failure(f"{executable} is not statically linked (the "
                          "vm preset builds it so)")

    def boot(self, modules, job, disks, files=(), programs=(),
             timeout=300, name="boot"):
        """Boots, runs JOB, and returns the result lines the guest wrote
        (without the final "@@ end"); Failure if it did not get there."""
        initramfs = Initramfs()
        initramfs.host_file("bin/busybox", self.busybox, 0o100755)
        for directory in ("dev", "proc", "sys", "tmp", "mnt", "data"):
            initramfs.directory(directory)
        order = self.kernel.load_order([*modules, *self.arch.modules])
        for number, (module, blob) in enumerate(order):
            initramfs.file(f"lib/modules/{number:03d}-{module}.ko", blob)
        initramfs.host_file("velmorix", self.executable, 0o100755)
        initramfs.host_file("init", os.path.join(HERE, "guest", "init.sh"),
                            0o100755)
        initramfs.file("job.sh", job.encode(), 0o100755)
        for file_name, data in files:
            initramfs.file(file_name, data)
        for tool, package in programs:
            host_program(initramfs, tool, package, self.arch)
        image = os.path.join(self.work, f"{name}.initrd")
        initramfs.write(image)
        console = os.path.join(self.work, f"{name}.console")
        results = os.path.join(self.work, f"{name}.results")
        argv = [self.qemu, *self.arch.machine, "-m", str(self.MEMORY_MIB),
                "-smp", str(CPUS), "-nodefaults", "-no-user-config",
                "-display", "none", "-monitor", "none", "-no-reboot",
                "-serial", f"file:{console}",
                "-kernel", self.kernel.image, "-initrd", image,
                "-append", f"console={self.arch.console} panic=-1 quiet "
                           f"loglevel=4 velmorix.results={self.arch.results}"]
        if self.arch.results.startswith("ttyS"):
            argv += ["-serial", f"file:{results}"]
        else:
            argv += ["-device", "virtio-serial-pci",
                     "-chardev", f"file,id=results,path={results}",
                     "-device", "virtconsole,chardev=results"]
        for number, disk in enumerate(disks):
            argv += disk.arguments(number)
        started = time.monotonic()
        with subprocess.Popen(argv, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT) as qemu:
            try:
                output, _ = qemu.communicate(timeout=timeout)
            except subprocess.TimeoutExpired:
                qemu.kill()
                qemu.communicate()
                raise Failure(f"{name}: no end after {timeout} s; the "
                              f"console's last lines:\n{tail(console)}") \
                    from None
        took = time.monotonic() - started
        with open(results, "rb") as f:
            lines = f.read().decode("utf-8", errors="replace").replace(
                "\r", "").splitlines()
        if qemu.returncode != 0 or not lines or lines[-1] != "@@ end":
            raise Failure(
                f"{name}: qemu ended with {qemu.returncode} before the job "
                f"was done: {output.decode(errors='replace').strip()}\n"
                f"the console's last lines:\n{tail(console)}\n"
                f"the last results:\n" + "\n".join(lines[-10:]))
        errors = [line for line in lines if line.startswith("@@ error")]
        if errors:
            raise Failure(f"{name}: the guest failed: " + "; ".join(errors)
                          + f"\nthe console's last lines:\n{tail(console)}")
        print(f"{name}: {self.kernel.package} booted and ran in {took:.1f} s",
              flush=True)
        return lines[:-1]


CPUS = 2


def in_parallel(groups):
    """Guest shell that runs each of GROUPS (shell text) at once, on the
    machine's CPUS processors; each group has $GROUP (0, 1, ...) and its
    own results, sent in the groups' order once all have ended."""
    lines = []
    for number, group in enumerate(groups):
        lines += [f"( GROUP={number} T=/tmp/g{number}",
                  '  mkdir -p "$T"',
                  f"  say() {{ echo \"$*\" >> /tmp/results-{number}; }}",
                  group, f") > /tmp/output-{number} 2>&1 &"]
    lines.append("wait")
    for number in range(len(groups)):
        lines += [f"cat /tmp/output-{number} >&2",
                  f"[ -f /tmp/results-{number} ] && cat /tmp/results-{number}"
                  " >&3"]
    return "\n".join(lines) + "\n"


def balanced(items, cost, count=CPUS):
    """ITEMS in COUNT groups of about equal COST, each in ITEMS' order."""
    groups = [[] for _ in range(count)]
    totals = [0] * count
    for item in sorted(items, key=cost, reverse=True):
        at = totals.index(min(totals))
        groups[at].append(item)
        totals[at] += cost(item)
    return [[i for i in items if i in g] for g in groups if g]


def tail(path, count=25):
    with contextlib.suppress(OSError):
        with open(path, "rb") as f:
            text = f.read().decode(errors="replace").replace("\r", "")
        return "\n".join(text.splitlines()[-count:])
    return "(none)"


def work_directory(prefix):
    return tempfile.mkdtemp(prefix=f"velmorix-vm-{prefix}-")


def remove_work(path):
    """Removes a work directory, unless VELMORIX_VM_KEEP asks to keep it
    for a look."""
    if os.environ.get("VELMORIX_VM_KEEP"):
        print(f"kept: {path}")
        return
    shutil.rmtree(path, ignore_errors=True)


# --- file systems -------------------------------------------------------------

MIB = 1 << 20


class FileSystem:
    """A file system as the tests make and mount it: made here on an image
    file (mkfs needs no driver), mounted only inside the machine."""

    def __init__(self, name, option, modules, size, mkfs, package,
                 mount_options="", case_insensitive=False, utf16_names=False,
                 fsck=None):
        self.name = name            # the tests' name of it
        self.type = name            # the kernel's name of it (mount -t)
        self.option = option        # its CONFIG_ option
        self.modules = modules
        self.size = size
        self.mkfs = mkfs            # argv; the image is appended
        self.package = package
        self.mount_options = mount_options
        self.case_insensitive = case_insensitive
        # Names of up to 255 UTF-16 units, whatever their UTF-8 length
        # (else 255 bytes).
        self.utf16_names = utf16_names
        # (check argv, repair argv, package) of its fsck, where its power
        # cuts are checked with one.
        self.fsck = fsck

    def make(self, path, size=None):
        need(self.mkfs[0], self.package)
        with open(path, "wb") as f:
            f.truncate(size or self.size)
        run([*self.mkfs, path])


FILE_SYSTEMS = [
    # SD cards and USB sticks of 4 GiB and more come as FAT32.
    FileSystem("vfat", "CONFIG_VFAT_FS",
               ["vfat", "nls_cp437", "nls_ascii", "nls_utf8"], 64 * MIB,
               ["mkfs.fat", "-F", "32"], "dosfstools", case_insensitive=True,
               utf16_names=True,
               fsck=(["fsck.fat", "-n"], ["fsck.fat", "-a", "-w"],
                     "dosfstools")),
    FileSystem("exfat", "CONFIG_EXFAT_FS", ["exfat", "nls_utf8"], 64 * MIB,
               ["mkfs.exfat"], "exfatprogs", case_insensitive=True,
               utf16_names=True,
               fsck=(["fsck.exfat", "-n"], ["fsck.exfat", "-y"],
                     "exfatprogs")),
    FileSystem("ntfs3", "CONFIG_NTFS3_FS", ["ntfs3", "nls_utf8"], 64 * MIB,
               ["mkntfs", "-q", "-F", "-f"], "ntfs-3g", utf16_names=True),
    # As the host's power-cut test has them: ext4 without the rename
    # heuristic that could hide a missing fsync, no discards.
    FileSystem("ext4", "CONFIG_EXT4_FS", ["crc32c_generic", "ext4"],
               64 * MIB,
               ["mkfs.ext4", "-q", "-F", "-b", "4096", "-E",
                "lazy_itable_init=0,lazy_journal_init=0,nodiscard"],
               "e2fsprogs", mount_options="noauto_da_alloc"),
    # mkfs.xfs wants at least 300 MB; the image is sparse.
    FileSystem("xfs", "CONFIG_XFS_FS", ["crc32c_generic", "xfs"], 320 * MIB,
               ["mkfs.xfs", "-q", "-f", "-K"], "xfsprogs"),
    FileSystem("btrfs", "CONFIG_BTRFS_FS",
               ["crc32c_generic", "xxhash_generic", "btrfs"], 256 * MIB,
               ["mkfs.btrfs", "-q", "-f", "-K"], "btrfs-progs",
               mount_options="nodiscard"),
]

BASE_MODULES = ["virtio_pci", "virtio_blk", "loop"]


def file_systems(kernel):
    """The file systems KERNEL has, and a note for each it has not."""
    present, notes = [], []
    for fs in FILE_SYSTEMS:
        if kernel.has(fs.option):
            present.append(fs)
        else:
            notes.append(f"{fs.name}: not in {kernel.package} ({fs.option} "
                         "is not set)")
    return present, notes


def modules_for(kernel, systems):
    wanted = list(BASE_MODULES)
    # crc32c first: libcrc32c asks for it when it is loaded.
    if "crc32c_intel" in kernel.modules:
        wanted.insert(0, "crc32c_intel")
    for fs in systems:
        wanted += [m for m in fs.modules if m not in wanted]
    wanted.sort(key=lambda m: not m.startswith(("crc32c", "xxhash")))
    return wanted


def options(argv, description):
    """The common command line: --release, --arch, --cache, --exe."""
    import argparse
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--release", required=True, choices=sorted(RELEASES))
    parser.add_argument("--arch", default="amd64", choices=sorted(ARCHES))
    parser.add_argument("--cache", required=True,
                        help="where downloaded kernels are kept")
    parser.add_argument("--exe", required=True, help="the static Velmorix")
    return parser.parse_args(argv)


# --- what blklogwrites recorded ------------------------------------------------

LOG_MAGIC = 0x6A736677736872
FLUSH, FUA, DISCARD = 1, 2, 4


class Record:
    """One request the guest sent to a recorded disk, in order: a write
    (offset and data, in bytes), a flush, or a discard."""

    def __init__(self, offset, data, flags, length):
        self.offset = offset
        self.data = data
        self.flags = flags
        self.length = length

    @property
    def flush(self):
        return bool(self.flags & FLUSH) and self.length == 0

    @property
    def discard(self):
        return bool(self.flags & DISCARD)


def read_log(path, disk_size):
    """The records of a blklogwrites log (the dm-log-writes format: a
    super block, then per request a header sector and its data)."""
    with open(path, "rb") as f:
        content = f.read()
    if len(content) < 28:
        raise Failure(f"{path}: no log")
    magic, version, count, sector_size = struct.unpack_from("<QQQI",
                                                            content, 0)
    if magic != LOG_MAGIC or version != 1:
        raise Failure(f"{path}: not a blklogwrites log")
    records = []
    at = sector_size
    for _ in range(count):
        sector, sectors, flags, _ = struct.unpack_from("<QQQQ", content, at)
        at += sector_size
        length = sectors * sector_size
        offset = sector * sector_size
        if offset + length > disk_size:
            raise Failure(f"{path}: a record beyond the disk at {at}")
        data = b""
        if length and not flags & DISCARD:
            data = content[at:at + length]
            at += length
            if len(data) != length:
                raise Failure(f"{path}: the log ends inside a record")
        records.append(Record(offset, data, flags, length))
    return records


def data_ranges(fd, size):
    """The (start, end) ranges of a file that are not holes."""
    at = 0
    while at < size:
        try:
            start = os.lseek(fd, at, os.SEEK_DATA)
        except OSError:
            return
        at = os.lseek(fd, start, os.SEEK_HOLE)
        yield start, at


def sparse_copy(source, target):
    with open(source, "rb") as src, open(target, "wb") as dst:
        size = os.fstat(src.fileno()).st_size
        dst.truncate(size)
        for start, end in data_ranges(src.fileno(), size):
            os.lseek(src.fileno(), start, os.SEEK_SET)
            os.lseek(dst.fileno(), start, os.SEEK_SET)
            left = end - start
            while left:
                chunk = os.read(src.fileno(), min(left, 1 << 20))
                os.write(dst.fileno(), chunk)
                left -= len(chunk)


def nonzero_blocks(path, block=4096):
    """The (start, end) ranges of PATH that hold anything but zeros."""
    ranges = []
    with open(path, "rb") as f:
        size = os.fstat(f.fileno()).st_size
        for start, end in data_ranges(f.fileno(), size):
            f.seek(start)
            at = start
            while at < end:
                chunk = f.read(min(1 << 20, end - at))
                for inner in range(0, len(chunk), block):
                    piece = chunk[inner:inner + block]
                    if piece.count(0) != len(piece):
                        ranges.append((at + inner, at + inner + len(piece)))
                at += len(chunk)
    return ranges


def merge(ranges, gap):
    """RANGES sorted and joined where less than GAP bytes lie between."""
    merged = []
    for start, end in sorted(ranges):
        if merged and start <= merged[-1][1] + gap:
            merged[-1][1] = max(merged[-1][1], end)
        else:
            merged.append([start, end])
    return [tuple(r) for r in merged]
