// The names the program gives files of its own beside an output: the new
// file's temporary name, and the name an old output has while the replace
// sequence holds it aside. Also the two short digests those names and the
// replace lock are made from. Pure text work.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <numeric>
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

// A 64-bit digest of an image's bytes, to tag the name of an old output
// moved aside with what replaced it: a later run placing the same image
// finds that very name, and a file at the output's name that holds the
// image shows the replace was done. Four lanes over little-endian 64-bit
// words, so that it costs a small part of reading the image; a tag, not a
// defence against anyone who chooses the bytes. Content rather than a
// file number: file numbers on FAT and FUSE restart after a remount.
inline std::uint64_t imageDigest(const unsigned char* bytes, std::size_t size) {
  constexpr std::uint64_t Multiplier = 0x9E3779B97F4A7C15ULL;
  constexpr std::size_t Lanes = 4;
  constexpr std::size_t WordSize = 8;
  constexpr std::size_t Stride = Lanes * WordSize;
  constexpr unsigned Rotation = 31;
  std::array<std::uint64_t, Lanes> lane = {1, 2, 3, 4};
  const auto word = [bytes](std::size_t at) {
    std::uint64_t value = 0;
    for (std::size_t i = WordSize; i-- > 0;) {
      value = (value << 8U) | bytes[at + i];
    }
    return value;
  };
  std::size_t at = 0;
  for (; at + Stride <= size; at += Stride) {
    for (std::size_t k = 0; k < Lanes; ++k) {
      const std::uint64_t h = lane.at(k);
      lane.at(k) = (((h << Rotation) | (h >> (64U - Rotation))) ^
                    word(at + k * WordSize)) *
                   Multiplier;
    }
  }
  std::uint64_t digest = size;
  for (; at < size; ++at) {
    digest = (digest ^ bytes[at]) * Multiplier;
  }
  return std::accumulate(
      lane.begin(), lane.end(), digest,
      [](std::uint64_t mix, std::uint64_t h) { return mixed(mix ^ h); });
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

// The name an old output has while the replace sequence holds it aside,
// "<leaf>.Velmorix-old-<digest>", where the digest (imageDigest) is that
// of the image put in its place: beside it, recognisably its own, and
// telling which image was to replace it. Only a run placing that same
// image into the same name looks at it again.
inline std::string movedAsideLeafName(const std::string& leaf,
                                      std::uint64_t imageTag) {
  return leaf + ".Velmorix-old-" + hexadecimal(imageTag);
}

}  // namespace velmorix
