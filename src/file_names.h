// The names the program gives files of its own beside an output: the new
// file's temporary name, and the name an old output has while the replace
// sequence holds it aside. Also the short digests those names and the
// replace lock's name are made from. Pure text work.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace velmorix {

// `value` as 16 lower-case hexadecimal digits.
inline std::string hexadecimal(std::uint64_t value) {
  constexpr std::string_view Digits = "0123456789abcdef";
  constexpr unsigned DigitBits = 4;
  std::string text(16, '0');
  for (auto at = text.rbegin(); at != text.rend(); ++at) {
    *at = Digits[static_cast<std::size_t>(value & 0xFU)];
    value >>= DigitBits;
  }
  return text;
}

// splitmix64's finaliser: spreads every bit of `value` over all 64.
inline std::uint64_t mixed(std::uint64_t value) {
  value = (value ^ (value >> 30U)) * 0xBF58476D1CE4E5B9ULL;
  value = (value ^ (value >> 27U)) * 0x94D049BB133111EBULL;
  return value ^ (value >> 31U);
}

// The little-endian 64-bit word at `bytes`: one load on a little-endian
// machine (the byte order test folds away), bytes swapped on others.
inline std::uint64_t littleEndianWord(const unsigned char* bytes) {
  std::uint64_t value = 0;
  std::memcpy(&value, bytes, sizeof value);
  constexpr std::uint16_t One = 1;
  unsigned char first = 0;
  std::memcpy(&first, &One, 1);
  if (first == 1) {
    return value;
  }
  std::uint64_t swapped = 0;
  for (std::size_t i = 0; i < sizeof value; ++i) {
    swapped = (swapped << 8U) | (value & 0xFFU);
    value >>= 8U;
  }
  return swapped;
}

// One step of a lane of imageDigest, over two words: the first mixed in
// by the multiplication, the second added after it (and mixed by the
// next step's).
inline std::uint64_t laneStep(std::uint64_t lane, std::uint64_t first,
                              std::uint64_t second) {
  constexpr std::uint64_t Multiplier = 0x9E3779B97F4A7C15ULL;
  constexpr unsigned Rotation = 31;
  return ((((lane << Rotation) | (lane >> (64U - Rotation))) ^ first) *
          Multiplier) +
         second;
}

// A 64-bit digest of an image's bytes, to tag the name of an old output
// moved aside with what replaced it: a later run placing the same image
// finds that very name, and a file at the output's name that holds the
// image shows the replace was done. Four independent lanes over
// little-endian 64-bit words, one multiplication per two words, so that
// it costs a small part of reading the image; a tag, not a defence against
// anyone who chooses the bytes. Content rather than a file number: file numbers
// on FAT and FUSE restart after a remount.
inline std::uint64_t imageDigest(const unsigned char* bytes, std::size_t size) {
  constexpr std::uint64_t Multiplier = 0x9E3779B97F4A7C15ULL;
  constexpr std::size_t Stride = 64;
  std::uint64_t lane0 = 1;
  std::uint64_t lane1 = 2;
  std::uint64_t lane2 = 3;
  std::uint64_t lane3 = 4;
  std::size_t at = 0;
  for (; at + Stride <= size; at += Stride) {
    const unsigned char* const words = bytes + at;
    lane0 =
        laneStep(lane0, littleEndianWord(words), littleEndianWord(words + 32));
    lane1 = laneStep(lane1, littleEndianWord(words + 8),
                     littleEndianWord(words + 40));
    lane2 = laneStep(lane2, littleEndianWord(words + 16),
                     littleEndianWord(words + 48));
    lane3 = laneStep(lane3, littleEndianWord(words + 24),
                     littleEndianWord(words + 56));
  }
  std::uint64_t digest = size;
  for (; at < size; ++at) {
    digest = (digest ^ bytes[at]) * Multiplier;
  }
  digest = mixed(digest ^ lane0);
  digest = mixed(digest ^ lane1);
  digest = mixed(digest ^ lane2);
  return mixed(digest ^ lane3);
}

// A 64-bit digest of a name with ASCII letters folded to lower case, so
// that names which a case-insensitive file system takes for one share
// their replace lock.
inline std::uint64_t foldedNameDigest(std::string_view name) {
  std::uint64_t digest = 0xCBF29CE484222325ULL;  // FNV-1a
  for (const char c : name) {
    const char folded =
        c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    digest = (digest ^ static_cast<unsigned char>(folded)) * 0x100000001B3ULL;
  }
  return mixed(digest);
}

// A 64-bit digest that names the replace lock of the name `leaf` in a
// directory: of the user whose runs share it (as the system writes users:
// a uid, a SID), the directory's identity (`device`, `file`) and the leaf,
// ASCII case folded (see foldedNameDigest). The lock's name shows none of
// them, and different users' runs never share a lock. Anyone who knows
// all four can make it: what holds a lock by this name is asked who it
// is before anyone waits for it. Two names of one digest cost a run a
// wait at most.
inline std::uint64_t replaceLockDigest(std::string_view user,
                                       std::uint64_t device, std::uint64_t file,
                                       std::string_view leaf) {
  std::string key(user);
  key += '/';
  key += hexadecimal(device);
  key += '/';
  key += hexadecimal(file);
  key += '/';
  key += leaf;
  return foldedNameDigest(key);
}

// Different for each call, and for each process: made of the process's
// `id` and the `time` of the call, which each system gives; what
// temporaryLeafName is made from.
inline std::uint64_t entropyOf(std::uint64_t id, std::uint64_t time) {
  static std::uint64_t counter = 0;
  return (id << 32U) ^ time ^ (++counter * 0x9E3779B97F4A7C15ULL);
}

// The leaf name of a temporary output file: hidden where a leading dot
// hides, recognisable, and always the same length.
inline std::string temporaryLeafName(std::uint64_t entropy) {
  entropy = mixed(entropy);
  constexpr std::string_view Alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  // The remainder is below the alphabet's size, so it fits any size_t.
  constexpr std::uint64_t Radix = Alphabet.size();
  constexpr int TagLength = 8;
  std::string name = ".Velmorix-";
  for (int i = 0; i < TagLength; ++i) {
    name += Alphabet[static_cast<std::size_t>(entropy % Radix)];
    entropy /= Radix;
  }
  return name + ".tmp";
}

// Whether `leaf` is a name that temporaryLeafName gives.
inline bool isTemporaryLeafName(std::string_view leaf) {
  constexpr std::string_view Prefix = ".Velmorix-";
  constexpr std::string_view Suffix = ".tmp";
  constexpr std::size_t TagLength = 8;
  if (leaf.size() != Prefix.size() + TagLength + Suffix.size() ||
      leaf.substr(0, Prefix.size()) != Prefix ||
      leaf.substr(leaf.size() - Suffix.size()) != Suffix) {
    return false;
  }
  const std::string_view tag = leaf.substr(Prefix.size(), TagLength);
  return std::all_of(tag.begin(), tag.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

// The longest leaf name the systems the program runs on take: 255 bytes
// on Linux, 255 UTF-16 units (never more than as many UTF-8 bytes) on
// Windows.
constexpr std::size_t LongestLeafName = 255;

constexpr std::string_view MovedAsideMarker = ".Velmorix-old-";
constexpr std::size_t MovedAsideTagLength = 16;

// What every name movedAsideLeafName gives `leaf` begins with: the leaf,
// or as much of it as leaves room, and the marker.
inline std::string movedAsidePrefix(const std::string& leaf) {
  constexpr std::size_t Room =
      LongestLeafName - MovedAsideMarker.size() - MovedAsideTagLength;
  if (leaf.size() <= Room) {
    return leaf + std::string(MovedAsideMarker);
  }
  std::size_t kept = Room;
  constexpr unsigned char ContinuationMask = 0xC0;
  constexpr unsigned char Continuation = 0x80;
  while (kept > 0 && (static_cast<unsigned char>(leaf[kept]) &
                      ContinuationMask) == Continuation) {
    --kept;
  }
  return leaf.substr(0, kept) + std::string(MovedAsideMarker);
}

// The name an old output has while the replace sequence holds it aside,
// "<leaf>.Velmorix-old-<digest>", where the digest (imageDigest) is that
// of the image put in its place: beside it, recognisably its own, and
// telling which image was to replace it. Only a run placing that same
// image into the same name looks at it again.
// Where that name would pass LongestLeafName, the leaf is cut short (at a
// whole UTF-8 character) to leave room, and the name's own digest (ASCII
// letters folded, as a case-blind file system takes the name) is mixed
// into the tag: two long names that begin alike still get names of their
// own. A name that fits keeps the plain form, so what older runs left
// aside is still found.
inline std::string movedAsideLeafName(const std::string& leaf,
                                      std::uint64_t imageTag) {
  const std::string prefix = movedAsidePrefix(leaf);
  return prefix +
         hexadecimal(prefix.size() < leaf.size() + MovedAsideMarker.size()
                         ? mixed(imageTag ^ foldedNameDigest(leaf))
                         : imageTag);
}

// Whether `name` is one that movedAsideLeafName gives `leaf`, for some
// image.
inline bool isMovedAsideLeafNameOf(const std::string& leaf,
                                   std::string_view name) {
  const std::string prefix = movedAsidePrefix(leaf);
  if (name.size() != prefix.size() + MovedAsideTagLength ||
      name.substr(0, prefix.size()) != prefix) {
    return false;
  }
  const std::string_view tag = name.substr(prefix.size());
  return std::all_of(tag.begin(), tag.end(), [](char c) {
    return (c >= 'a' && c <= 'f') || (c >= '0' && c <= '9');
  });
}

}  // namespace velmorix
