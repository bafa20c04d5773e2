// POSIX renderings of the sharing rules, links, permissions and the
// output's directory, which portable tests cannot see.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>

#include "platform.h"
#include "scratch_directory.h"

namespace velmorix {
namespace {

using testing::ScratchDirectory;

// True when another open file description could take `lock` on `name`.
bool canLock(const std::string& name, int lock) {
  // The fresh open gives a separate open file description, and flock locks belong to descriptions,
  // so this competes with the platform's lock even inside one process.
  const int file = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(file, 0) << name;
  // LOCK_NB makes a conflicting lock fail at once instead of waiting; closing below drops any lock
  // that was taken.
  const bool locked = ::flock(file, lock | LOCK_NB) == 0;
  ::close(file);
  return locked;
}

// The open source must allow other shared locks and refuse an exclusive one, and close must lift
// that restriction.
TEST(PosixPlatform, SourceIsSharedForReadingButNotForWriting) {
  const ScratchDirectory scratch;
  testing::writeFile(scratch.path() / "in.bin", {1, 2, 3});
  Platform& platform = systemPlatform();
  const FileHandle source = platform.openSource(scratch.name("in.bin"));
  ASSERT_TRUE(source.isValid());
  EXPECT_TRUE(canLock(scratch.name("in.bin"), LOCK_SH));
  EXPECT_FALSE(canLock(scratch.name("in.bin"), LOCK_EX));
  EXPECT_TRUE(platform.close(source));
  EXPECT_TRUE(canLock(scratch.name("in.bin"), LOCK_EX));
}

TEST(PosixPlatform, SourceHeldByAWriterIsRefused) {
  const ScratchDirectory scratch;
  testing::writeFile(scratch.path() / "in.bin", {1, 2, 3});
  const int writer = ::open(scratch.name("in.bin").c_str(), O_RDWR | O_CLOEXEC);
  // An exclusive flock stands for a writer; openSource has to give an invalid handle rather than
  // wait for it to go away.
  ASSERT_EQ(::flock(writer, LOCK_EX), 0);
  EXPECT_FALSE(systemPlatform().openSource(scratch.name("in.bin")).isValid());
  ::close(writer);
}

// A new file in the directory of `target`, made and removed again around
// `check`.
template <typename Check>
void withTemporaryFor(const std::string& target, Check check) {
  Platform& platform = systemPlatform();
  const DirectoryHandle directory = platform.openDirectoryOf(target);
  ASSERT_TRUE(directory.isValid()) << target;
  std::string leaf;
  // On success `leaf` receives the created file's name within `directory`; removeFile below needs
  // exactly that name.
  const FileHandle file = platform.createTemporaryIn(directory, target, leaf);
  ASSERT_TRUE(file.isValid()) << target;
  // The leaf must be a bare name, since it is resolved relative to the directory handle.
  EXPECT_EQ(leaf.find('/'), std::string::npos) << leaf;
  // The check gets the raw descriptor so it can call fstat and other POSIX calls directly.
  check(static_cast<int>(file.value));
  // The file is closed before it is removed, and the directory handle is released last.
  EXPECT_TRUE(platform.close(file));
  EXPECT_TRUE(platform.removeFile(directory, leaf));
  platform.closeDirectory(directory);
}

TEST(PosixPlatform, NewOutputIsExclusiveWhileOpen) {
  const ScratchDirectory scratch;
  withTemporaryFor(scratch.name("out.bin"), [&](int) {
    // out.bin itself is never created, so the only entry in the scratch directory is the
    // temporary.
    const auto entries = scratch.entries();
    ASSERT_EQ(entries.size(), 1U);
    // Refusing even a shared lock means the new output is held exclusively.
    EXPECT_FALSE(canLock(scratch.name(entries.front()), LOCK_SH));
  });
}

TEST(PosixPlatform, OutputDirectoryIsTheOneThatHoldsTheTarget) {
  const ScratchDirectory scratch;
  std::filesystem::create_directory(scratch.path() / "sub");
  const std::string cwd = std::filesystem::current_path().string();
  const struct {
    std::string target;
    std::string directory;
  } cases[] = {
      {scratch.name("sub/out.bin"), scratch.name("sub")},
      {scratch.name("sub/"), scratch.name("sub")},
      {"out.bin", cwd},
      {"/out.bin", "/"},
  };
  Platform& platform = systemPlatform();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const DirectoryHandle directory = platform.openDirectoryOf(c.target);
    ASSERT_TRUE(directory.isValid());
    struct stat opened {};
    struct stat expected {};
    ASSERT_EQ(::fstat(static_cast<int>(directory.value), &opened), 0);
    ASSERT_EQ(::stat(c.directory.c_str(), &expected), 0);
    // Device and inode identify the directory whatever path spelling reached it.
    EXPECT_EQ(std::pair(opened.st_dev, opened.st_ino),
              std::pair(expected.st_dev, expected.st_ino));
    platform.closeDirectory(directory);
  }
  // A missing parent directory gives an invalid handle rather than a fallback.
  EXPECT_FALSE(platform.openDirectoryOf(scratch.name("no/out.bin")).isValid());
}

TEST(PosixPlatform, NewOutputGetsTheUmaskPermissions) {
  const ScratchDirectory scratch;
  // Worked values: 022 gives 0666 & ~022 = 0644, 077 gives 0600, and 0 gives 0666.
  for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
    const mode_t previous = ::umask(mask);
    withTemporaryFor(scratch.name("out.bin"), [&](int file) {
      ::umask(previous);
      struct stat status {};
      ASSERT_EQ(::fstat(file, &status), 0);
      // On failure the mask is printed in octal.
      EXPECT_EQ(status.st_mode & 07777U, 0666U & ~mask) << std::oct << mask;
    });
    ::umask(previous);
  }
}

// The replaced file (through a link: the link's target) lends its mode,
// and as root its owner and group, whatever the umask.
TEST(PosixPlatform, NewOutputTakesTheReplacedFilesModeAndOwner) {
  const ScratchDirectory scratch;
  testing::writeFile(scratch.path() / "old.bin", {1});
  ASSERT_EQ(::symlink("old.bin", scratch.name("link").c_str()), 0);
  const bool root = ::geteuid() == 0;
  // Without root, chown to one's own ids does nothing and always succeeds; root can set arbitrary
  // ids, which need not exist.
  const uid_t owner = root ? 1234 : ::geteuid();
  const gid_t group = root ? 5678 : ::getegid();
  ASSERT_EQ(::chown(scratch.name("old.bin").c_str(), owner, group), 0);
  // With umask 077 a plain new file would be 0600, so the 0640 and 0755 cases show the mode comes
  // from the replaced file.
  const mode_t previous = ::umask(077);
  for (const mode_t mode : {mode_t{0600}, mode_t{0640}, mode_t{0755}}) {
    ASSERT_EQ(::chmod(scratch.name("old.bin").c_str(), mode), 0);
    // The same expectations hold whether the replaced file is named directly or through "link".
    for (const char* target : {"old.bin", "link"}) {
      SCOPED_TRACE(std::string(target) + " " + std::to_string(mode));
      withTemporaryFor(scratch.name(target), [&](int file) {
        struct stat status {};
        ASSERT_EQ(::fstat(file, &status), 0);
        EXPECT_EQ(status.st_mode & 07777U, mode);
        EXPECT_EQ(status.st_uid, owner);
        EXPECT_EQ(status.st_gid, group);
      });
    }
  }
  ::umask(previous);
}

// A final link counts as what it points to.
TEST(PosixPlatform, PathKindFollowsALink) {
  const ScratchDirectory scratch;
  const auto at = [&](const char* name) { return scratch.name(name); };
  testing::writeFile(scratch.path() / "file", {1});
  std::filesystem::create_directory(scratch.path() / "dir");
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  const struct {
    const char* link;
    const char* pointsTo;
    PathKind kind;
  } cases[] = {
      {"to-file", "file", PathKind::File},
      {"to-dir", "dir", PathKind::Directory},
      {"to-fifo", "fifo", PathKind::Special},
      {"to-link", "to-fifo", PathKind::Special},
      {"dangling", "nothing", PathKind::File},
      {"loop", "loop", PathKind::Unknown},
  };
  Platform& platform = systemPlatform();
  for (const auto& c : cases) {
    ASSERT_EQ(::symlink(c.pointsTo, at(c.link).c_str()), 0);
    EXPECT_EQ(platform.pathKind(at(c.link)), c.kind) << c.link;
  }
  EXPECT_EQ(platform.pathKind(at("file")), PathKind::File);
  EXPECT_EQ(platform.pathKind(at("dir")), PathKind::Directory);
  EXPECT_EQ(platform.pathKind(at("fifo")), PathKind::Special);
  EXPECT_EQ(platform.pathKind(at("missing")), PathKind::Missing);
  // A path through a regular file, as if it were a directory, also counts as Missing.
  EXPECT_EQ(platform.pathKind(at("file/x")), PathKind::Missing);
}

TEST(PosixPlatform, FifoSourceIsRefusedWithoutBlocking) {
  const ScratchDirectory scratch;
  ASSERT_EQ(::mkfifo(scratch.name("fifo").c_str(), 0600), 0);
  // A fifo with no writer would block a plain read-only open, yet openSource must return an
  // invalid handle.
  EXPECT_FALSE(systemPlatform().openSource(scratch.name("fifo")).isValid());
}

}  // namespace
}  // namespace velmorix
