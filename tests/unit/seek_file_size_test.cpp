/*
 * Checks seekFileSize on real files through the system platform: a file's byte count comes back
 * when it fits a signed 32-bit value, -1 when it does not or the handle was never opened, and the
 * read position is left as it was. Each test makes files in its own ScratchDirectory, sizes them
 * with resize_file and opens them through OpenedSource, whose handle goes to seekFileSize.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "converter.h"
#include "image_relayout.h"
#include "opened_source.h"
#include "platform.h"
#include "scratch_directory.h"

namespace velmorix {
namespace {

using testing::Bytes;
using testing::ScratchDirectory;

using Source = testing::OpenedSource;

TEST(SeekFileSize, GivesTheSizeOfFilesThatFitIn32Bits) {
  const ScratchDirectory scratch;
  // Both ends of the range and each side of SourceImageSize; 0x7FFFFFFF is the largest signed
  // 32-bit value.
  for (const std::uintmax_t size :
       {std::uintmax_t{0}, std::uintmax_t{1},
        std::uintmax_t{SourceImageSize - 1}, std::uintmax_t{SourceImageSize},
        std::uintmax_t{SourceImageSize + 1}, std::uintmax_t{0x7FFFFFFF}}) {
    const auto path = scratch.path() / "image";
    // Creates or empties the file, so each size is set from zero on one reused name.
    testing::writeFile(path, {});
    std::filesystem::resize_file(path, size);  // sparse where it can be
    const Source source(scratch.name("image"));
    ASSERT_TRUE(source.handle().isValid());
    EXPECT_EQ(seekFileSize(systemPlatform(), source.handle()),
              static_cast<std::int64_t>(size));
  }
}

TEST(SeekFileSize, RefusesSizesThatDoNotFitIn32Bits) {
  const ScratchDirectory scratch;
  // 0x80000000 is the first size past signed 32 bits, and 0xFFFFFFFF still fits unsigned 32 bits,
  // so an unsigned reading is refused too.
  for (const std::uintmax_t size :
       {std::uintmax_t{0x80000000}, std::uintmax_t{0xFFFFFFFF},
        // Would read as SourceImageSize if cut to 32 bits.
        std::uintmax_t{0x100000000} + SourceImageSize}) {
    const auto path = scratch.path() / "big";
    testing::writeFile(path, {});
    std::error_code error;
    std::filesystem::resize_file(path, size, error);
    // GTEST_SKIP returns from the whole test, so later sizes go unchecked as well.
    if (error) {
      GTEST_SKIP() << "cannot make a sparse file of " << size
                   << " bytes here: " << error.message();
    }
    const Source source(scratch.name("big"));
    ASSERT_TRUE(source.handle().isValid());
    EXPECT_EQ(seekFileSize(systemPlatform(), source.handle()), -1)
        << "size " << size;
  }
}

TEST(SeekFileSize, LeavesThePositionWhereItWas) {
  const ScratchDirectory scratch;
  const Bytes bytes = testing::patternedBytes(1000, 3);
  testing::writeFile(scratch.path() / "data", bytes);
  const Source source(scratch.name("data"));
  Platform& platform = systemPlatform();
  std::int64_t count = 0;
  unsigned char head[10] = {};
  // read returns false on success; afterwards the position is at offset 10.
  ASSERT_FALSE(platform.read(source.handle(), head, sizeof head, count));
  ASSERT_EQ(count, 10);
  EXPECT_EQ(seekFileSize(platform, source.handle()), 1000);
  unsigned char next[10] = {};
  ASSERT_FALSE(platform.read(source.handle(), next, sizeof next, count));
  ASSERT_EQ(count, 10);
  // Bytes 10 to 19 show the second read resumed where the first stopped, after seekFileSize
  // measured the file.
  EXPECT_TRUE(std::equal(next, next + 10, bytes.begin() + 10));
}

TEST(SeekFileSize, IsMinusOneForAnUnopenedSource) {
  const ScratchDirectory scratch;
  // A default FileHandle stands for a source that was never opened.
  EXPECT_EQ(seekFileSize(systemPlatform(), FileHandle{}), -1);
  // "missing" is absent from the fresh directory; an empty leaf gives the directory's own path.
  for (const char* name : {"missing", ""}) {
    const Source source(scratch.name(name));
    EXPECT_FALSE(source.handle().isValid()) << name;
    EXPECT_EQ(seekFileSize(systemPlatform(), source.handle()), -1) << name;
  }
}

}  // namespace
}  // namespace velmorix
