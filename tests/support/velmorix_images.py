"""The images the tests feed Velmorix and the images they expect back.

The expected image is assembled here from slices of the source, from the
layout as the manual's table gives it, never from the converter's code:

    output 0x00000-0x07FFF  source 0x00000-0x07FFF
           0x08000-0x17FFF  64 KiB of zeros
           0x18000-0x9FFFF  source 0x08000-0x8FFFF
           0xA0000-0xBFFFF  source 0xA0000-0xBFFFF
           0xC0000-0xCFFFF  source 0x90000-0x9FFFF

Also the name of the temporary file that the converter writes beside its
output, which a killed run may leave behind, and how to tell two images
apart: by digest, with their sizes and the first offset where they differ
(never by a diff of their contents, which for two images takes minutes).

Import it with tests/support on sys.path (or PYTHONPATH).
"""

import hashlib
import os
import random
import re
import struct

SOURCE_SIZE = 786432
TARGET_SIZE = 851968
BLOCK = 65536

# The leaf name of the converter's temporary file (temporaryLeafName in
# src/file_names.h): ".Velmorix-", eight lower-case letters or digits, then
# ".tmp". A regular expression, for patterns that hold such a name (the
# lines of a trace).
TEMPORARY_LEAF_PATTERN = r"\.Velmorix-[a-z0-9]{8}\.tmp"


_MASK = (1 << 64) - 1


def _mixed(value):
    """splitmix64's finaliser."""
    value = ((value ^ (value >> 30)) * 0xBF58476D1CE4E5B9) & _MASK
    value = ((value ^ (value >> 27)) * 0x94D049BB133111EB) & _MASK
    return value ^ (value >> 31)


def image_tag(image):
    """The 64-bit digest that names an old output moved aside after the
    image that replaced it (imageDigest in src/file_names.h), written again
    from its description: the image read as little-endian 64-bit words in
    strides of eight; lane k (of four) takes words k and k + 4 of each
    stride: rotated left by 31 bits, xored with the first, multiplied by
    the golden ratio's constant, plus the second. The bytes past the last
    stride are folded in one by one (xor, multiply) into a value that
    starts as the size; then each lane is mixed in with splitmix64's
    finaliser."""
    multiplier = 0x9E3779B97F4A7C15
    lanes = [1, 2, 3, 4]
    whole = len(image) - len(image) % 64
    words = struct.unpack(f"<{whole // 8}Q", image[:whole])
    for at in range(0, len(words), 8):
        for k in range(4):
            h = lanes[k]
            h = ((h << 31) | (h >> 33)) & _MASK
            lanes[k] = (((h ^ words[at + k]) * multiplier)
                        + words[at + 4 + k]) & _MASK
    value = len(image)
    for byte in image[whole:]:
        value = ((value ^ byte) * multiplier) & _MASK
    for h in lanes:
        value = _mixed(value ^ h)
    return value


def folded_name_digest(name):
    """The 64-bit digest of a name with ASCII letters folded to lower case
    (foldedNameDigest in src/file_names.h): FNV-1a over its bytes, then
    splitmix64's finaliser."""
    value = 0xCBF29CE484222325
    for byte in name:
        if ord("A") <= byte <= ord("Z"):
            byte += ord("a") - ord("A")
        value = ((value ^ byte) * 0x100000001B3) & _MASK
    return _mixed(value)


def moved_aside_name(leaf, image):
    """The name the old output at LEAF has while the run placing IMAGE
    holds it aside: "<leaf>.Velmorix-old-<16 hex digits of its tag>".
    Where that passes 255 bytes, the leaf is cut (at a whole UTF-8
    character) to fit, and the tag is the image's mixed with the name's
    folded digest."""
    marker = ".Velmorix-old-"
    encoded = os.fsencode(leaf)
    room = 255 - len(marker) - 16
    if len(encoded) <= room:
        return f"{leaf}.Velmorix-old-{image_tag(image):016x}"
    kept = room
    while kept > 0 and encoded[kept] & 0xC0 == 0x80:
        kept -= 1
    tag = _mixed(image_tag(image) ^ folded_name_digest(encoded))
    return os.fsdecode(encoded[:kept]) + f"{marker}{tag:016x}"


def replace_lock_name(user, device, inode, leaf):
    """The abstract Unix socket name of the lock that runs of the user USER
    (a uid) take on the name LEAF (text) in the directory of DEVICE and
    INODE (replaceLockDigest in src/file_names.h), written again from its
    description: "Velmorix-replace-" and 16 hexadecimal digits of a 64-bit
    digest of "<uid>/<device>/<inode>/<leaf>", the two numbers as 16
    hexadecimal digits each, with ASCII upper-case letters folded to lower
    case: FNV-1a over the bytes, then splitmix64's finaliser. Anyone who
    can see the directory can make it, which is what the tests of squatting
    it rely on."""
    key = f"{user}/{device:016x}/{inode:016x}/".encode() + leaf.encode()
    value = 0xCBF29CE484222325
    for byte in key.lower():
        value = ((value ^ byte) * 0x100000001B3) & _MASK
    return f"Velmorix-replace-{_mixed(value):016x}"


def is_temporary_leaf_name(name):
    """Whether NAME, a leaf name without its directory, is one that the
    converter gives its temporary files."""
    return re.fullmatch(TEMPORARY_LEAF_PATTERN, name) is not None


def source_image(seed):
    """A source image of random bytes, the same for the same seed."""
    return random.Random(seed).randbytes(SOURCE_SIZE)


def expected_target(source):
    """The converted image of SOURCE, assembled from slices of it."""
    assert len(source) == SOURCE_SIZE
    target = (source[0x00000:0x08000] + bytes(BLOCK) + source[0x08000:0x90000]
              + source[0xA0000:0xC0000] + source[0x90000:0xA0000])
    assert len(target) == TARGET_SIZE
    return target


def digest(data):
    """The SHA-256 digest of DATA, in hex."""
    return hashlib.sha256(data).hexdigest()


def image_difference(actual, expected):
    """None if ACTUAL holds exactly the bytes of EXPECTED; otherwise one
    line that tells them apart: both sizes and digests, the first offset
    where they differ, and a short one as it is (a failure line where an
    image was expected, say)."""
    if len(actual) == len(expected) and digest(actual) == digest(expected):
        return None
    common = min(len(actual), len(expected))
    offset, step = 0, 4096
    while offset < common:
        end = min(offset + step, common)
        if actual[offset:end] != expected[offset:end]:
            offset += next(i for i in range(end - offset)
                           if actual[offset + i] != expected[offset + i])
            break
        offset = end

    def described(data):
        shown = f" {data!r}" if len(data) <= 80 else ""
        return f"{len(data):,} bytes (SHA-256 {digest(data)[:16]}){shown}"

    return (f"{described(actual)}, expected {described(expected)}; "
            f"first difference at offset {offset:#07x} ({offset:,})")
