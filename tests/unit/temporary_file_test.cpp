// The new output file's life: a call out of its order fails at once,
// before the platform is asked to do it, and whatever happens the file is
// discarded and everything held for it released. And its name.

#include "temporary_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "exception.h"
#include "faulty_platform.h"
#include "scratch_directory.h"

namespace velmorix {
namespace {

using testing::FaultyPlatform;
using testing::ScratchDirectory;

TEST(TemporaryFile, CallsOutOfOrderFailBeforeThePlatformIsAsked) {
  using Step = std::function<void(TemporaryFile&)>;
  const Step close = [](TemporaryFile& file) { file.close(); };
  const Step commit = [](TemporaryFile& file) { file.commit(); };
  const Step write = [](TemporaryFile& file) {
    static_cast<void>(file.handle());
  };
  const struct {
    const char* name;
    std::vector<Step> inOrder;
    Step outOfOrder;
    const char* line;
  } cases[] = {
      {"committed while open", {}, commit, "committed"},
      {"written once closed", {close}, write, "written"},
      {"closed twice", {close}, close, "closed"},
      {"committed twice", {close, commit}, commit, "committed"},
      {"written once committed", {close, commit}, write, "written"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScratchDirectory scratch;
    FaultyPlatform platform;
    Location output;
    ASSERT_FALSE(platform.openLocation(scratch.name("out.bin"), output));
    std::size_t replaces = 0;
    {
      TemporaryFile file(platform, output);
      for (const Step& step : c.inOrder) {
        step(file);
      }
      const auto& calls = platform.calls();
      replaces = static_cast<std::size_t>(
          std::count(calls.begin(), calls.end(), "replace"));
      try {
        c.outOfOrder(file);
        ADD_FAILURE() << "no failure";
      } catch (const Exception& failure) {
        EXPECT_EQ(
            failure.message(),
            std::string("ERROR: Internal error (the new output file was ") +
                c.line + " out of order).");
      }
      EXPECT_EQ(std::count(calls.begin(), calls.end(), "replace"),
                static_cast<std::ptrdiff_t>(replaces));
    }
    // Discarded unless it had taken the output's place; always released.
    const auto& calls = platform.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "discard"),
              replaces == 0 ? 1 : 0);
    EXPECT_EQ(calls.back(), "release");
    EXPECT_EQ(scratch.entries(), replaces == 0
                                     ? std::vector<std::string>{}
                                     : std::vector<std::string>{"out.bin"});
    platform.closeDirectory(output.directory);
  }
}

// What the tests and the manual call a temporary is exactly what the
// program makes: its second link, the output and look-alikes are not.
TEST(TemporaryLeafName, IsRecognisedAndNothingElseIs) {
  for (std::uint64_t entropy = 0; entropy < 1000; ++entropy) {
    const std::string leaf = temporaryLeafName(entropy * 0x1234567ULL);
    EXPECT_TRUE(isTemporaryLeafName(leaf)) << leaf;
  }
  for (const char* other :
       {"out.bin", ".Velmorix-.tmp", ".Velmorix-abcd1234.tmp.bin",
        "~Velmorix-abcd1234.tmp", ".Velmorix-ABCD1234.tmp",
        ".Velmorix-abcd123.tmp", ".Velmorix-abcd12345.tmp",
        "x.Velmorix-abcd1234.tmp", ".Velmorix-abcd/234.tmp"}) {
    EXPECT_FALSE(isTemporaryLeafName(other)) << other;
  }
}

}  // namespace
}  // namespace velmorix
