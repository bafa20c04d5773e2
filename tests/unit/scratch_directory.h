// A fresh directory for one test, removed with everything in it afterwards.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace velmorix::testing {

using Bytes = std::vector<unsigned char>;

class ScratchDirectory {
 public:
  ScratchDirectory() {
    std::random_device seed;
    const auto base = std::filesystem::temp_directory_path();
    do {
      path_ = base / ("velmorix-test-" + std::to_string(seed()));
    } while (!std::filesystem::create_directory(path_));
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  ScratchDirectory(ScratchDirectory&&) = delete;
  ScratchDirectory& operator=(ScratchDirectory&&) = delete;
  ~ScratchDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  // The name as the program takes it: UTF-8 text.
  [[nodiscard]] std::string name(const std::string& leaf) const {
    const auto text = (path_ / leaf).u8string();
    return {text.begin(), text.end()};
  }

  // The names of the files now in the directory, sorted.
  [[nodiscard]] std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path_)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::filesystem::path path_;
};

inline void writeFile(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),  // NOLINT
            static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

inline Bytes readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Bytes that differ from one offset to the next, so that any misplaced
// range shows.
inline Bytes patternedBytes(std::size_t size, std::uint32_t seed) {
  Bytes bytes(size);
  std::uint32_t state = seed;
  for (auto& byte : bytes) {
    state = state * 1664525U + 1013904223U;
    byte = static_cast<unsigned char>(state >> 24U);
  }
  return bytes;
}

// The target image, assembled from slices of the source as the layout
// describes it, independently of the converter's own code. The slices are
// copied into a zero-filled image of the final size, so the inserted block
// needs no code of its own.
inline Bytes expectedTarget(const Bytes& source) {
  constexpr std::size_t SourceSize = 0xC0000;
  constexpr std::size_t TargetSize = 0xD0000;
  Bytes target(TargetSize, 0);
  if (source.size() != SourceSize) {
    ADD_FAILURE() << "expectedTarget needs a " << SourceSize
                  << "-byte source, not " << source.size();
    return target;
  }
  const auto place = [&](std::size_t from, std::size_t to, std::size_t at) {
    std::copy(source.begin() + static_cast<std::ptrdiff_t>(from),
              source.begin() + static_cast<std::ptrdiff_t>(to),
              target.begin() + static_cast<std::ptrdiff_t>(at));
  };
  place(0x00000, 0x08000, 0x00000);  // first 32 KiB; then 64 KiB of zeros
  place(0x08000, 0x90000, 0x18000);
  place(0xA0000, 0xC0000, 0xA0000);
  place(0x90000, 0xA0000, 0xC0000);
  return target;
}

}  // namespace velmorix::testing
