// The new output file's life: a call out of its order fails at once,
// before the platform is asked to do it, and whatever happens the file is
// discarded and everything held for it released. And its name.

#include "temporary_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "exception.h"
#include "faulty_platform.h"
#include "file_names.h"
#include "replace_sequence.h"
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
      LockWait wait;
      NameLock lock(platform, output, wait);
      TemporaryFile file(platform, output, lock, "out.bin.aside", true);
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

// The name an old output is moved aside to: the plain form wherever it
// fits 255 bytes (so that what older runs left is still found); a longer
// output's name cut short, never inside a character, and a tag of its
// own, so that two long names that begin alike differ, while names a
// case-blind file system takes for one (ASCII case) share it.
TEST(MovedAsideLeafName, FitsAndStaysTheName) {
  constexpr std::uint64_t Tag = 0x0123456789abcdefULL;
  const std::string fits(225, 'L');
  EXPECT_EQ(movedAsideLeafName(fits, Tag),
            fits + ".Velmorix-old-0123456789abcdef");
  EXPECT_EQ(movedAsideLeafName("out.bin", Tag),
            "out.bin.Velmorix-old-0123456789abcdef");
  for (const std::size_t length : {226U, 236U, 255U}) {
    SCOPED_TRACE(length);
    const std::string leaf(length, 'L');
    const std::string aside = movedAsideLeafName(leaf, Tag);
    EXPECT_EQ(aside.size(), LongestLeafName);
    EXPECT_EQ(aside.substr(0, 225), fits);
    EXPECT_EQ(aside.substr(225, 14), ".Velmorix-old-");
    EXPECT_NE(aside.substr(239), "0123456789abcdef");
  }
  EXPECT_NE(movedAsideLeafName(std::string(236, 'L'), Tag),
            movedAsideLeafName(std::string(237, 'L'), Tag));
  EXPECT_NE(movedAsideLeafName(std::string(236, 'L'), Tag),
            movedAsideLeafName(std::string(236, 'L'), Tag + 1));
  EXPECT_EQ(movedAsideLeafName(std::string(236, 'L'), Tag),
            movedAsideLeafName(std::string(236, 'l'), Tag)
                .replace(0, 225, std::string(225, 'L')));
  // "é" is two bytes: the cut falls before it, not between them.
  std::string accented(224, 'L');
  for (int i = 0; i < 10; ++i) {
    accented += "\xC3\xA9";
  }
  const std::string aside = movedAsideLeafName(accented, Tag);
  EXPECT_EQ(aside.substr(0, 238), std::string(224, 'L') + ".Velmorix-old-");
  EXPECT_EQ(aside.size(), 254U);

  // What a run that lost its source looks for: any image's tag.
  for (const std::string& leaf : {std::string("in.bin"), accented}) {
    EXPECT_TRUE(isMovedAsideLeafNameOf(leaf, movedAsideLeafName(leaf, 7)));
  }
  for (const char* other :
       {"in.bin", "in.bin.Velmorix-old-", "in.bin.Velmorix-old-0123456789abcde",
        "in.bin.Velmorix-old-0123456789abcdeF",
        "in.bin.Velmorix-old-0123456789abcdef0",
        "xin.bin.Velmorix-old-0123456789abcdef"}) {
    EXPECT_FALSE(isMovedAsideLeafNameOf("in.bin", other)) << other;
  }
}

// The lock on the output's name: taken once another run lets go; where it
// does not, the process waits at most LongestLockWaitMilliseconds over all
// its takes together, those of every output it makes (files dropped
// together) included, and then goes on without it.
TEST(NameLock, WaitsOneBoundForTheWholeProcess) {
  const struct {
    const char* name;
    int heldElsewhere;  // tries that find it taken
    bool taken;
    unsigned waited;  // the pauses of the first take
  } cases[] = {
      {"free", 0, true, 0},
      {"let go after three tries", 3, true, 1 + 2 + 4},
      {"never let go", 1 << 30, false, LongestLockWaitMilliseconds},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScratchDirectory scratch;
    FaultyPlatform platform;
    Location output;
    Location other;
    ASSERT_FALSE(platform.openLocation(scratch.name("out.bin"), output));
    ASSERT_FALSE(platform.openLocation(scratch.name("other.bin"), other));
    {
      LockWait wait;
      NameLock lock(platform, output, wait);
      platform.lockHeldElsewhere(c.heldElsewhere);
      EXPECT_EQ(lock.take(), c.taken);
      EXPECT_EQ(lock.isHeld(), c.taken);
      const auto& sleeps = platform.sleeps();
      unsigned waited = 0;
      for (const unsigned pause : sleeps) {
        waited += pause;
      }
      EXPECT_EQ(waited, c.waited);
      EXPECT_EQ(wait.waited(), c.waited);
      lock.letGo();
      // A second take, and the take of another output's lock in the same
      // process, never wait past the process's bound.
      const std::size_t pauses = sleeps.size();
      EXPECT_EQ(lock.take(), c.taken);
      NameLock otherLock(platform, other, wait);
      EXPECT_EQ(otherLock.take(), c.taken);
      if (!c.taken) {
        EXPECT_EQ(sleeps.size(), pauses);
      }
    }
    platform.closeDirectory(output.directory);
    platform.closeDirectory(other.directory);
  }
}

// Two runs of the program into names that differ only in the case of
// ASCII letters take one lock (a case-insensitive file system holds one
// file for both); other names never wait for each other.
TEST(NameLock, IsPerNameAndFoldsCase) {
  const ScratchDirectory scratch;
  Platform& platform = systemPlatform();
  const struct {
    const char* other;
    bool shared;
  } cases[] = {{"out.bin", true}, {"OUT.Bin", true}, {"out2.bin", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.other);
    Location first;
    Location second;
    ASSERT_FALSE(platform.openLocation(scratch.name("out.bin"), first));
    ASSERT_FALSE(platform.openLocation(scratch.name(c.other), second));
    FileHandle held;
    bool taken = false;
    ASSERT_FALSE(platform.tryLock(first, held, taken));
    ASSERT_TRUE(taken);
    // From another thread, as another run would (a Windows mutex is its
    // owning thread's again).
    FileHandle other;
    bool otherTaken = false;
    std::thread([&] {
      EXPECT_FALSE(platform.tryLock(second, other, otherTaken));
      EXPECT_EQ(otherTaken, !c.shared);
      if (otherTaken) {
        platform.unlock(other);
      }
    }).join();
    platform.unlock(held);
    // Let go: free for the next run.
    std::thread([&] {
      EXPECT_FALSE(platform.tryLock(second, other, otherTaken));
      EXPECT_TRUE(otherTaken);
      platform.unlock(other);
    }).join();
    platform.closeDirectory(first.directory);
    platform.closeDirectory(second.directory);
  }
}

// The calls a settle is made of, on the real system: a rename never
// replaces anything, and a name is removed only while it holds the very
// file it was seen to hold.
TEST(ReplaceCalls, NeverReplaceAndRemoveOnlyTheFileSeen) {
  const ScratchDirectory scratch;
  Platform& platform = systemPlatform();
  testing::writeFile(scratch.path() / "a.bin", {1});
  testing::writeFile(scratch.path() / "b.bin", {2});
  Location at;
  ASSERT_FALSE(platform.openLocation(scratch.name("a.bin"), at));
  NameFacts seen;
  ASSERT_FALSE(platform.describeName(at, "a.bin", seen));
  EXPECT_TRUE(seen.exists);
  EXPECT_TRUE(seen.regular);
  EXPECT_EQ(seen.links, 1U);
  NameFacts none;
  ASSERT_FALSE(platform.describeName(at, "none.bin", none));
  EXPECT_FALSE(none.exists);

  // b.bin is there: the rename fails, and both files are as they were.
  EXPECT_TRUE(platform.renameName(at, "a.bin", "b.bin"));
  EXPECT_EQ(testing::readFile(scratch.path() / "a.bin"), testing::Bytes{1});
  EXPECT_EQ(testing::readFile(scratch.path() / "b.bin"), testing::Bytes{2});

  // Another file put at a.bin since it was seen is not removed.
  std::filesystem::remove(scratch.path() / "a.bin");
  testing::writeFile(scratch.path() / "c.bin", {3});
  std::filesystem::rename(scratch.path() / "b.bin", scratch.path() / "a.bin");
  EXPECT_TRUE(platform.removeName(at, "a.bin", seen.identity));
  EXPECT_EQ(testing::readFile(scratch.path() / "a.bin"), testing::Bytes{2});

  // The file seen, where the name still holds it, is.
  NameFacts now;
  ASSERT_FALSE(platform.describeName(at, "a.bin", now));
  EXPECT_FALSE(platform.removeName(at, "a.bin", now.identity));
  EXPECT_EQ(scratch.entries(), std::vector<std::string>{"c.bin"});
  EXPECT_FALSE(platform.renameName(at, "c.bin", "a.bin"));
  EXPECT_EQ(scratch.entries(), std::vector<std::string>{"a.bin"});
  platform.closeDirectory(at.directory);
}

}  // namespace
}  // namespace velmorix
