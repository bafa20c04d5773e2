#!/usr/bin/env python3
"""The Windows installer under Wine, as a user meets it on a new machine.

    test_windows_installer.py CPACK BUILD_DIR

Makes the packages of the Windows build BUILD_DIR with its own CPack
configuration (the zip and the .msi, as the windows-package preset does),
and those of an older build: the same sources built again beside it, as
the windows-release preset builds them, with a lower build number (the
version's third number, cmake/version.cmake). Then, in a fresh Wine
prefix:
  1. msiexec /i /qn: Program Files\\Velmorix holds exactly the zip's
     Velmorix.exe, manual and licence; the product is registered for the
     machine; the machine's PATH gained that folder, once;
  2. a new console finds Velmorix by its plain name: --version, and a
     conversion in a fresh directory (status, exact standard output, the
     files left, the image checked against one assembled from slices of
     the source);
  3. installing this version again succeeds and changes nothing;
  4. installing the older version over it is refused and changes nothing;
  5. msiexec /x /qn removes it: no file, folder, PATH entry, registry key
     or value of it is left, and a new console no longer finds Velmorix;
  6. the older version (its own --version), then this one: this one
     replaces it (a major upgrade): its files, by their digests, the
     older product gone, PATH holding the folder once; installed again,
     nothing changes; a build of the same version whose manual changed
     replaces it, and it that one; and it is removed as cleanly.
What Wine cannot show (a running Explorer told of the new PATH, another
user's session) is in docs/windows.md.
"""

import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "support"))
from velmorix_images import expected_target, source_image  # noqa: E402

SKIPPED = 77  # CTest's SKIP_RETURN_CODE for this test
TOOLS = {"wine": "wine", "wineboot": "wine", "wineserver": "wine",
         "wixl": "wixl", "msibuild": "msitools", "msiinfo": "msitools",
         "groff": "groff-base"}
WRITE_MSI = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                         "..", "cmake", "write-msi.py")
FILES = ("Velmorix.exe", "Velmorix-manual.txt", "LICENSE.txt")
FOLDER = "C:\\Program Files\\Velmorix\\"
ENVIRONMENT = ("HKLM\\System\\CurrentControlSet\\Control\\Session Manager"
               "\\Environment")
UNINSTALL = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall"


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def first_difference(a, b):
    """Where two byte strings first differ, for a short message."""
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return f"first difference at offset {i:#x}"
    return f"lengths {len(a)} and {len(b)}"


def squished(guid):
    """A GUID as the Windows Installer writes it in its registry keys: the
    first three groups reversed, the bytes of the others swapped."""
    hexa = guid.strip("{}").replace("-", "").upper()
    return (hexa[7::-1] + hexa[11:7:-1] + hexa[15:11:-1]
            + "".join(hexa[i + 1] + hexa[i] for i in range(16, 32, 2)))


class Wine:
    """A fresh Wine prefix and the commands run in it."""

    def __init__(self, work):
        self.work = work
        self.environment = dict(
            os.environ, WINEPREFIX=os.path.join(work, "prefix"),
            WINEDEBUG="-all", LC_ALL="C.UTF-8",
            # No crash dialog, no Mono or Gecko installer.
            WINEDLLOVERRIDES="winedbg.exe,mscoree,mshtml=d")
        os.mkdir(self.environment["WINEPREFIX"])
        subprocess.run(["wineserver", "-p"], env=self.environment,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True)
        subprocess.run(["wineboot", "-i"], env=self.environment,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=300, check=True)
        self.drive_c = os.path.join(self.environment["WINEPREFIX"], "drive_c")

    def run(self, *command, cwd=None):
        """Runs a command in the prefix: its status and standard output."""
        result = subprocess.run(
            ["wine", *command], env=self.environment, cwd=cwd or self.work,
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL, timeout=300, check=False)
        return result.returncode, result.stdout

    def stop(self):
        subprocess.run(["wineserver", "-k"], env=self.environment,
                       stderr=subprocess.DEVNULL, check=False)

    def msiexec(self, *arguments):
        status, _ = self.run("msiexec", *arguments, "/qn")
        return status

    def value(self, key, name):
        """A registry value as reg query shows it, or None."""
        status, output = self.run("reg", "query", key, "/v", name)
        if status != 0:
            return None
        for line in output.decode("utf-8", "replace").splitlines():
            found = re.match(r"\s+(\S+)\s+REG_\w+\s+(.*)$", line)
            if found and found.group(1).lower() == name.lower():
                return found.group(2)
        return None

    def machine_path(self):
        return self.value(ENVIRONMENT, "PATH")

    def registry(self):
        """The whole of HKLM and HKCU, as text."""
        text = ""
        for root in ("HKLM", "HKCU"):
            path = os.path.join(self.work, f"{root}.reg")
            status, _ = self.run("reg", "export", root,
                                 "Z:" + path.replace("/", "\\"), "/y")
            check(status == 0, f"reg export {root} failed with {status}")
            with open(path, "rb") as f:
                text += f.read().decode("utf-16")
            os.remove(path)
        return text

    def tree(self):
        """Every file and folder of drive C:."""
        entries = set()
        for root, dirs, files in os.walk(self.drive_c):
            for name in dirs + files:
                entries.add(os.path.relpath(os.path.join(root, name),
                                            self.drive_c))
        return entries


def entries(path):
    """The folders of a PATH value (empty entries are no folders)."""
    return [entry for entry in (path or "").split(";") if entry]


def cache_value(build, name):
    """A value of the build's CMake cache."""
    with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as f:
        for line in f:
            found = re.match(rf"{name}:[A-Z]+=(.*)$", line.rstrip("\n"))
            if found:
                return found.group(1)
    raise Failure(f"{build}: no {name} in the CMake cache")


class Package:
    """The zip and the .msi that a build's own CPack configuration makes,
    as the windows-package preset makes them."""

    def __init__(self, cpack, build, packages):
        subprocess.run(
            [cpack, "-G", "ZIP", "--config",
             os.path.join(build, "CPackConfig.cmake"), "-B", packages],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, check=True)
        self.msi = only(packages, ".msi")
        # What the installer must put in place: the zip's files.
        self.files = {}
        with zipfile.ZipFile(only(packages, ".zip")) as archive:
            for name in FILES:
                self.files[name] = archive.read(name)
        self.properties = Installer.table(self.msi, "Property")
        self.version = self.properties["ProductVersion"]
        self.product = self.properties["ProductCode"]
        self.upgrade = self.properties["UpgradeCode"]


def older_build(build, work):
    """Builds the same sources again beside `build`, as the
    windows-release preset does, with the build number one lower: a build
    of an earlier version."""
    number = int(cache_value(build, "CMAKE_PROJECT_VERSION").split(".")[2])
    check(number > 0, "the build number is 0: no build has a lower one")
    older = os.path.join(work, "older-build")
    cmake = cache_value(build, "CMAKE_COMMAND")
    subprocess.run(
        [cmake, "-S", cache_value(build, "CMAKE_HOME_DIRECTORY"), "-B", older,
         "-G", cache_value(build, "CMAKE_GENERATOR"),
         "-DCMAKE_TOOLCHAIN_FILE="
         + cache_value(build, "CMAKE_TOOLCHAIN_FILE"),
         "-DCMAKE_BUILD_TYPE=Release", "-DVELMORIX_BUILD_TESTS=OFF",
         f"-DVELMORIX_BUILD_NUMBER={number - 1}"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, check=True)
    subprocess.run([cmake, "--build", older, "--parallel", "2"],
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   check=True)
    return older


class Installer:
    def __init__(self, cpack, build, work):
        self.work = work
        this = Package(cpack, build, os.path.join(work, "packages"))
        self.msi = this.msi
        self.files = this.files
        self.version = this.version
        self.product = this.product
        self.upgrade = this.upgrade
        # An older version of the same product: a build of its own.
        older = Package(cpack, older_build(build, work),
                        os.path.join(work, "older-packages"))
        self.older = older.msi
        self.older_version = older.version
        self.older_files = older.files
        self.older_product = older.product
        check(older.upgrade == self.upgrade,
              "the older build has another UpgradeCode")
        check(self.older_product != self.product,
              "the older version has this version's ProductCode")
        check(older.files["Velmorix.exe"] != self.files["Velmorix.exe"],
              "the older build's Velmorix.exe is this one's")
        # A build of this same version whose manual changed (a tree with
        # changes not yet committed): written from this build's files.
        same_files = os.path.join(work, "same-version-files")
        os.mkdir(same_files)
        self.same_files = dict(self.files)
        self.same_files["Velmorix-manual.txt"] += b"\r\nChanged.\r\n"
        for name, data in self.same_files.items():
            with open(os.path.join(same_files, name), "wb") as f:
                f.write(data)
        self.same = os.path.join(work, "same-version.msi")
        subprocess.run([sys.executable, WRITE_MSI, self.same, same_files,
                        self.version, "315532800"], check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        self.same_product = self.table(self.same, "Property")["ProductCode"]
        check(self.same_product not in (self.product, self.older_product),
              "a build that changed a file has another's ProductCode")

    @staticmethod
    def table(msi, name):
        output = subprocess.run(["msiinfo", "export", msi, name],
                                capture_output=True, text=True,
                                check=True).stdout
        return dict(line.split("\t")[:2] for line in output.splitlines()[3:])

    def codes(self):
        """Every form in which the registry could name this product."""
        codes = ["velmorix"]
        for guid in (self.product, self.upgrade, self.older_product,
                     self.same_product):
            codes += [guid.strip("{}").lower(), squished(guid).lower()]
        return codes


def only(directory, extension):
    found = [name for name in os.listdir(directory)
             if name.endswith(extension)]
    check(len(found) == 1, f"{directory}: {found} for {extension}")
    return os.path.join(directory, found[0])


def step(text):
    print(f"== {text}", flush=True)


def check_installed(wine, installer, path_before, same=False):
    """The state after a successful installation of this version (or, with
    `same`, of the build of this version whose manual changed)."""
    files = installer.same_files if same else installer.files
    installed_product = installer.same_product if same else installer.product
    folder = os.path.join(wine.drive_c, "Program Files", "Velmorix")
    check(os.path.isdir(folder), "no Program Files\\Velmorix")
    check(sorted(os.listdir(folder)) == sorted(FILES),
          f"Program Files\\Velmorix holds {sorted(os.listdir(folder))}")
    for name, data in files.items():
        with open(os.path.join(folder, name), "rb") as f:
            installed = f.read()
        digest = hashlib.sha256(installed).hexdigest()
        expected = hashlib.sha256(data).hexdigest()
        check(digest == expected, f"{name} is not the zip's: SHA-256 "
              f"{digest[:16]}, not {expected[:16]}; "
              + first_difference(installed, data))
    for root, expected in (("HKLM", installer.version), ("HKCU", None)):
        for product in (installer.product, installer.older_product,
                        installer.same_product):
            version = expected if product == installed_product else None
            found = wine.value(f"{root}\\{UNINSTALL}\\{product}",
                               "DisplayVersion")
            check(found == version, f"{root} registers {product} as "
                  f"{found}, not {version}")
    path = wine.machine_path()
    check(entries(path) == entries(path_before) + [FOLDER],
          f"the machine's PATH is {path!r}")
    user_path = wine.value("HKCU\\Environment", "PATH")
    check(user_path is None or "velmorix" not in user_path.lower(),
          f"the user's PATH is {user_path!r}")


def check_plain_name(wine, work, version, seed):
    """A new console runs Velmorix by its plain name."""
    status, output = wine.run("cmd", "/c", "Velmorix --version")
    check((status, output) == (0, f"Velmorix {version}\r\n".encode()),
          f"Velmorix --version: status {status}, {output!r}")
    directory = tempfile.mkdtemp(prefix="convert-", dir=work)
    source = source_image(seed)
    with open(os.path.join(directory, "dump.bin"), "wb") as f:
        f.write(source)
    status, output = wine.run("cmd", "/c", "Velmorix dump.bin",
                              cwd=directory)
    check((status, output) == (0, b""),
          f"Velmorix dump.bin: status {status}, {output!r}")
    left = sorted(os.listdir(directory))
    check(left == ["dump.bin", "dump_raw.bin"], f"left {left}")
    with open(os.path.join(directory, "dump.bin"), "rb") as f:
        kept = f.read()
    check(kept == source, "the source changed: "
          + first_difference(kept, source))
    with open(os.path.join(directory, "dump_raw.bin"), "rb") as f:
        image = f.read()
    expected = expected_target(source)
    check(image == expected, "wrong image: "
          + first_difference(image, expected))
    shutil.rmtree(directory)


def check_removed(wine, installer, work, before):
    """Nothing of the product is left after its removal."""
    path_before, registry_before, tree_before = before
    check(not os.path.exists(os.path.join(wine.drive_c, "Program Files",
                                          "Velmorix")),
          "Program Files\\Velmorix is still there")
    path = wine.machine_path()
    check(entries(path) == entries(path_before),
          f"the machine's PATH is {path!r}, was {path_before!r}")
    registry = wine.registry().lower()
    for code in installer.codes():
        at = registry.find(code)
        check(at < 0, f"the registry still names {code}: "
              + registry[max(at - 300, 0):at + 100])
    # The Installer's own cache folder, which Windows has anyway, may
    # appear with its first use; nothing else may.
    added = wine.tree() - tree_before - {os.path.join("windows", "Installer")}
    check(not added, f"left on drive C: {sorted(added)}")
    # A new console no longer converts by the plain name.
    directory = tempfile.mkdtemp(prefix="convert-", dir=work)
    with open(os.path.join(directory, "dump.bin"), "wb") as f:
        f.write(source_image(3))
    wine.run("cmd", "/c", "Velmorix dump.bin", cwd=directory)
    left = sorted(os.listdir(directory))
    check(left == ["dump.bin"], f"Velmorix still ran by its name: {left}")
    shutil.rmtree(directory)
    return path


def scenario(wine, installer, work):
    before = (wine.machine_path(), wine.registry().lower(), wine.tree())
    for code in installer.codes():
        check(code not in before[1],
              f"{code} is in the registry before any installation")

    step(f"install {installer.version}")
    status = wine.msiexec("/i", installer.msi)
    check(status == 0, f"installing: status {status}")
    check_installed(wine, installer, before[0])
    print(f"installed for the machine; PATH: {wine.machine_path()}")

    step("a new console finds Velmorix by its plain name")
    check_plain_name(wine, work, installer.version, 1)
    print("Velmorix --version and Velmorix dump.bin: ok")

    step(f"install {installer.version} again")
    status = wine.msiexec("/i", installer.msi)
    check(status == 0, f"installing again: status {status}")
    check_installed(wine, installer, before[0])
    check_plain_name(wine, work, installer.version, 2)
    print("status 0, nothing changed")

    step(f"install {installer.older_version} over {installer.version}")
    status = wine.msiexec("/i", installer.older)
    check(status != 0, "the older version was installed over this one")
    check_installed(wine, installer, before[0])
    print(f"refused with status {status}, nothing changed")

    step("remove")
    status = wine.msiexec("/x", installer.msi)
    check(status == 0, f"removing: status {status}")
    path = check_removed(wine, installer, work, before)
    print(f"nothing left; PATH: {path}")

    # Wine takes the folder out of PATH but leaves its ';' (an empty
    # entry), and Wine's cmd stops looking at an empty entry: after this
    # the plain name is not tried again.
    step(f"install {installer.older_version}, then {installer.version} "
         "over it")
    status = wine.msiexec("/i", installer.older)
    check(status == 0,
          f"installing {installer.older_version}: status {status}")
    program = FOLDER + "Velmorix.exe"
    status, output = wine.run(program, "--version")
    check((status, output) ==
          (0, f"Velmorix {installer.older_version}\r\n".encode()),
          f"the older build's --version: status {status}, {output!r}")
    status = wine.msiexec("/i", installer.msi)
    check(status == 0, f"installing {installer.version}: status {status}")
    check_installed(wine, installer, before[0])
    status, output = wine.run(program, "--version")
    check((status, output) ==
          (0, f"Velmorix {installer.version}\r\n".encode()),
          f"--version after the upgrade: status {status}, {output!r}")
    print(f"{installer.older_version} replaced; PATH: {wine.machine_path()}")
    status = wine.msiexec("/i", installer.msi)
    check(status == 0, f"installing {installer.version} again: status "
          f"{status}")
    check_installed(wine, installer, before[0])
    print("installed again: status 0, nothing changed")

    step(f"a build of {installer.version} with a changed file, over it, "
         "and back")
    status = wine.msiexec("/i", installer.same)
    check(status == 0, f"installing the changed build: status {status}")
    check_installed(wine, installer, before[0], same=True)
    status = wine.msiexec("/i", installer.msi)
    check(status == 0, f"installing {installer.version} over it: status "
          f"{status}")
    check_installed(wine, installer, before[0])
    print("each replaced the other")
    status = wine.msiexec("/x", installer.msi)
    check(status == 0, f"removing: status {status}")
    path = check_removed(wine, installer, work, before)
    print(f"removed, nothing left; PATH: {path}")


def main():
    cpack, build = sys.argv[1:3]
    for tool, package in TOOLS.items():
        if shutil.which(tool) is None:
            print(f"skipped: {tool} is not installed (Debian package "
                  f"{package})")
            return SKIPPED
    work = tempfile.mkdtemp(prefix="velmorix-installer-")
    wine = None
    try:
        step("the packages")
        installer = Installer(cpack, build, work)
        print(f"{os.path.basename(installer.msi)}: version "
              f"{installer.version}, ProductCode {installer.product}, "
              f"UpgradeCode {installer.upgrade}")
        step("a fresh Wine prefix")
        wine = Wine(work)
        scenario(wine, installer, work)
    except Failure as failure:
        print(f"FAIL: {failure}")
        return 1
    finally:
        if wine is not None:
            wine.stop()
        shutil.rmtree(work)
    print("the installer: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
