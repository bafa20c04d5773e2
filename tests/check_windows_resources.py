#!/usr/bin/env python3
"""The Windows executable carries its application manifest and its version
resource, with the right content, and no time stamp in its resources.

    check_windows_resources.py EXE VERSION DESCRIPTION

Reads the resources with Debian's tools: wrestool (icoutils) extracts
them, objdump (binutils-mingw-w64) shows the resource directory.
"""
import re
import shutil
import struct
import subprocess
import sys
import unittest
import xml.etree.ElementTree as ElementTree

EXE, VERSION, DESCRIPTION = sys.argv[1:4]
del sys.argv[1:4]
SKIPPED = 77  # CTest's SKIP_RETURN_CODE for this test

if shutil.which("wrestool") is None:
    print("skipped: wrestool is not installed (Debian package icoutils)")
    sys.exit(SKIPPED)

SUPPORTED_OS = {
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  # Windows 7
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  # Windows 8
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  # Windows 8.1
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  # Windows 10 and 11
}
RT_VERSION, RT_MANIFEST = 16, 24


def resource(kind):
    """The raw bytes of resource 1 of a type; fails if it is not there."""
    return subprocess.run(
        ["wrestool", "-x", "--raw", f"--type={kind}", "--name=1", EXE],
        check=True, capture_output=True).stdout


def version_nodes(data, offset=0):
    """The tree of a VS_VERSIONINFO block: (key, value bytes, children)."""
    length, value_length, text = struct.unpack_from("<HHH", data, offset)
    end = offset + length
    key_end = offset + 6
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[offset + 6:key_end].decode("utf-16-le")
    at = (key_end + 2 + 3) & ~3
    size = value_length * 2 if text else value_length
    value = data[at:at + size]
    at = (at + size + 3) & ~3
    children = []
    while at < end:
        child, at = version_nodes(data, at)
        children.append(child)
    return (key, value, children), (end + 3) & ~3


class ManifestTest(unittest.TestCase):
    def setUp(self):
        self.root = ElementTree.fromstring(resource(RT_MANIFEST))

    def find(self, path):
        found = [element for element in self.root.iter()
                 if element.tag.rsplit("}", 1)[-1] == path]
        self.assertTrue(found, f"no {path} element")
        return found

    def test_runs_as_invoker(self):
        [level] = self.find("requestedExecutionLevel")
        self.assertEqual(level.get("level"), "asInvoker")
        self.assertEqual(level.get("uiAccess"), "false")

    def test_long_path_aware(self):
        [aware] = self.find("longPathAware")
        self.assertEqual(aware.tag, "{http://schemas.microsoft.com/SMI/"
                                    "2016/WindowsSettings}longPathAware")
        self.assertEqual(aware.text.strip(), "true")

    def test_supported_systems(self):
        ids = {os.get("Id") for os in self.find("supportedOS")}
        self.assertEqual(ids, SUPPORTED_OS)


class VersionTest(unittest.TestCase):
    def setUp(self):
        (self.key, self.fixed, self.children), _ = version_nodes(
            resource(RT_VERSION))

    def test_fixed_part_holds_the_version_and_no_date(self):
        self.assertEqual(self.key, "VS_VERSION_INFO")
        fields = struct.unpack("<13I", self.fixed)
        self.assertEqual(fields[0], 0xFEEF04BD)  # the block's signature
        numbers = [int(part) for part in VERSION.split(".")]
        numbers += [0] * (4 - len(numbers))
        high = numbers[0] << 16 | numbers[1]
        low = numbers[2] << 16 | numbers[3]
        self.assertEqual(fields[2:6], (high, low, high, low))
        self.assertEqual(fields[11:13], (0, 0))  # file date

    def test_strings(self):
        blocks = {key: children for key, _, children in self.children}
        [(language, _, strings)] = blocks["StringFileInfo"]
        self.assertEqual(language, "040904B0")
        values = {key: value.decode("utf-16-le").rstrip("\0")
                  for key, value, _ in strings}
        self.assertEqual(values, {
            "FileDescription": DESCRIPTION,
            "FileVersion": VERSION,
            "InternalName": "Velmorix",
            "OriginalFilename": "Velmorix.exe",
            "ProductName": "Velmorix",
            "ProductVersion": VERSION,
        })
        [(_, translation, _)] = blocks["VarFileInfo"]
        self.assertEqual(struct.unpack("<HH", translation), (0x409, 1200))


class DirectoryTest(unittest.TestCase):
    def test_no_time_stamp(self):
        dump = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", EXE],
                              check=True, capture_output=True,
                              text=True).stdout
        section = dump[dump.index("The .rsrc Resource Directory section"):]
        stamps = re.findall(r"Time: ([0-9a-f]+)", section)
        self.assertTrue(stamps)
        self.assertEqual(set(stamps), {"00000000"})


if __name__ == "__main__":
    unittest.main(verbosity=2)
