// Linux renderings of the sharing rules, of names walked from handles, of
// the rights a new output gets, and of the caller's own open files, which
// portable tests cannot see.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "opened_source.h"
#include "platform.h"
#include "scratch_directory.h"

namespace velmorix {
namespace {

using testing::Bytes;
using testing::OpenedSource;
using testing::ScratchDirectory;

constexpr uid_t OtherUser = 65534;  // nobody
constexpr gid_t OtherGroup = 65534;

bool isRoot() { return ::geteuid() == 0; }

// True when another open file description could take `lock` on `name`.
bool canLock(const std::string& name, int lock) {
  const int file = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(file, 0) << name;
  const bool locked = ::flock(file, lock | LOCK_NB) == 0;
  ::close(file);
  return locked;
}

// A location opened for `name`, closed at the end of the scope.
class HeldLocation {
 public:
  explicit HeldLocation(const std::string& name)
      : error_(systemPlatform().openLocation(name, location_)) {}
  HeldLocation(const HeldLocation&) = delete;
  HeldLocation& operator=(const HeldLocation&) = delete;
  HeldLocation(HeldLocation&&) = delete;
  HeldLocation& operator=(HeldLocation&&) = delete;
  ~HeldLocation() {
    if (location_.directory.isValid()) {
      systemPlatform().closeDirectory(location_.directory);
    }
  }
  [[nodiscard]] const Location& get() const { return location_; }
  [[nodiscard]] const Error& error() const { return error_; }

  // What the name holds; the node handle, if any, closed again.
  [[nodiscard]] std::pair<Error, OutputTarget> inspect() const {
    OutputTarget target;
    Error error = systemPlatform().inspectOutput(location_, target);
    if (target.node.isValid()) {
      static_cast<void>(systemPlatform().close(target.node));
      target.node = FileHandle{};
    }
    return {std::move(error), std::move(target)};
  }

 private:
  Location location_;
  Error error_;
};

int fd(FileHandle file) { return static_cast<int>(file.value); }

TEST(LinuxPlatform, SourceIsSharedForReadingButNotForWriting) {
  const ScratchDirectory scratch;
  testing::writeFile(scratch.path() / "in.bin", {1, 2, 3});
  {
    const OpenedSource source(scratch.name("in.bin"));
    ASSERT_FALSE(source.error()) << source.error().reason();
    EXPECT_TRUE(canLock(scratch.name("in.bin"), LOCK_SH));
    EXPECT_FALSE(canLock(scratch.name("in.bin"), LOCK_EX));
  }
  EXPECT_TRUE(canLock(scratch.name("in.bin"), LOCK_EX));
}

TEST(LinuxPlatform, SourceHeldByAWriterIsRefused) {
  const ScratchDirectory scratch;
  testing::writeFile(scratch.path() / "in.bin", {1, 2, 3});
  const int writer = ::open(scratch.name("in.bin").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(::flock(writer, LOCK_EX), 0);
  EXPECT_TRUE(OpenedSource(scratch.name("in.bin")).error());
  ::close(writer);
}

// A FIFO without a writer would block an open for reading; a directory is
// no image. Neither is opened for reading at all.
TEST(LinuxPlatform, SourceThatIsNoRegularFileIsRefusedWithoutBlocking) {
  const ScratchDirectory scratch;
  ASSERT_EQ(::mkfifo(scratch.name("fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(scratch.path() / "dir");
  ASSERT_EQ(::symlink("fifo", scratch.name("to-fifo").c_str()), 0);
  for (const char* name : {"fifo", "dir", "to-fifo", "missing"}) {
    EXPECT_TRUE(OpenedSource(scratch.name(name)).error()) << name;
  }
}

TEST(LinuxPlatform, NewOutputIsPrivateAndExclusiveWhileOpen) {
  const ScratchDirectory scratch;
  const HeldLocation location(scratch.name("out.bin"));
  ASSERT_FALSE(location.error());
  NewFile created;
  ASSERT_FALSE(systemPlatform().createTemporary(location.get(), created));
  EXPECT_EQ(created.leaf.find('/'), std::string::npos) << created.leaf;
  EXPECT_EQ(scratch.entries(), std::vector<std::string>{created.leaf});
  EXPECT_FALSE(canLock(scratch.name(created.leaf), LOCK_SH));
  struct stat status {};
  ASSERT_EQ(::fstat(fd(created.file), &status), 0);
  EXPECT_EQ(status.st_mode & 07777U, 0600U);
  EXPECT_FALSE(systemPlatform().close(created.file));
  EXPECT_FALSE(systemPlatform().discard(location.get(), created));
  systemPlatform().release(location.get(), created);
}

TEST(LinuxPlatform, LocationIsTheDirectoryThatHoldsTheName) {
  const ScratchDirectory scratch;
  std::filesystem::create_directory(scratch.path() / "sub");
  ASSERT_EQ(::symlink("sub", scratch.name("to-sub").c_str()), 0);
  const std::string cwd = std::filesystem::current_path().string();
  const struct {
    std::string name;
    std::string directory;
    std::string leaf;
  } cases[] = {
      {scratch.name("sub/out.bin"), scratch.name("sub"), "out.bin"},
      {scratch.name("to-sub/out.bin"), scratch.name("sub"), "out.bin"},
      {scratch.name("to-sub/../sub/./out.bin"), scratch.name("sub"), "out.bin"},
      {scratch.name("sub/"), scratch.name("sub"), "."},
      {"out.bin", cwd, "out.bin"},
      {"/out.bin", "/", "out.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HeldLocation location(c.name);
    ASSERT_FALSE(location.error()) << location.error().reason();
    EXPECT_EQ(location.get().leaf, c.leaf);
    EXPECT_EQ(location.get().foreignLink, "");
    struct stat opened {};
    struct stat expected {};
    ASSERT_EQ(
        ::fstat(static_cast<int>(location.get().directory.value), &opened), 0);
    ASSERT_EQ(::stat(c.directory.c_str(), &expected), 0);
    EXPECT_EQ(std::pair(opened.st_dev, opened.st_ino),
              std::pair(expected.st_dev, expected.st_ino));
  }
  for (const char* missing : {"no/out.bin", "in.bin/out.bin"}) {
    testing::writeFile(scratch.path() / "in.bin", {1});
    EXPECT_TRUE(HeldLocation(scratch.name(missing)).error()) << missing;
  }
}

// Another user's link on the way to the output is noted (and so refused
// for the output), wherever it is; the caller's and root's are not.
TEST(LinuxPlatform, ForeignLinksOnTheWayAreNoted) {
  if (!isRoot()) {
    GTEST_SKIP() << "needs root: links that belong to another user";
  }
  const ScratchDirectory scratch;
  std::filesystem::create_directory(scratch.path() / "sub");
  std::filesystem::create_directory(scratch.path() / "sub/deeper");
  ASSERT_EQ(::symlink("sub", scratch.name("mine").c_str()), 0);
  ASSERT_EQ(::symlink("sub", scratch.name("theirs").c_str()), 0);
  ASSERT_EQ(::lchown(scratch.name("theirs").c_str(), OtherUser, OtherGroup), 0);
  // Mine, but leading through theirs.
  ASSERT_EQ(::symlink("theirs/deeper", scratch.name("via").c_str()), 0);
  const struct {
    const char* name;
    const char* foreign;
  } cases[] = {
      {"mine/out.bin", ""},
      {"theirs/out.bin", "theirs"},
      {"theirs/deeper/out.bin", "theirs"},
      {"via/out.bin", "theirs"},
      {"sub/../theirs/out.bin", "sub/../theirs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HeldLocation location(scratch.name(c.name));
    ASSERT_FALSE(location.error()) << location.error().reason();
    const std::string expected =
        *c.foreign == '\0' ? "" : scratch.name(c.foreign);
    EXPECT_EQ(location.get().foreignLink, expected);
    const auto [error, target] = location.inspect();
    EXPECT_EQ(bool(error), *c.foreign != '\0');
    if (error) {
      EXPECT_EQ(error.reason(),
                expected + " is a symbolic link under another user's control");
    }
  }
}

TEST(LinuxPlatform, WhatTheOutputNameHolds) {
  const ScratchDirectory scratch;
  const auto at = [&](const char* name) { return scratch.name(name); };
  testing::writeFile(scratch.path() / "file", {1});
  std::filesystem::create_directory(scratch.path() / "dir");
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  const struct {
    const char* link;
    const char* pointsTo;
  } links[] = {
      {"to-file", "file"},
      {"to-dir", "dir"},
      {"to-fifo", "fifo"},
      {"to-link", "to-fifo"},
      {"dangling", "nothing"},
      {"loop", "loop"},
      {"to-stdout", "/proc/self/fd/1"},
  };
  for (const auto& link : links) {
    ASSERT_EQ(::symlink(link.pointsTo, at(link.link).c_str()), 0);
  }
  const struct {
    std::string name;
    OutputKind kind;
    bool replacedAtName;
  } cases[] = {
      {at("missing"), OutputKind::New, false},
      {at("file"), OutputKind::File, true},
      {at("dir"), OutputKind::Directory, false},
      {at("dir/"), OutputKind::Directory, false},
      {at("fifo"), OutputKind::Special, false},
      {at("to-file"), OutputKind::File, false},
      {at("to-dir"), OutputKind::Directory, false},
      {at("to-fifo"), OutputKind::Special, false},
      {at("to-link"), OutputKind::Special, false},
      {at("dangling"), OutputKind::File, false},
      {at("to-stdout"), OutputKind::Open, false},
      {"/dev/stdout", OutputKind::Open, false},
      {"/dev/fd/2", OutputKind::Open, false},
      {"/proc/self/fd/1", OutputKind::Open, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HeldLocation location(c.name);
    ASSERT_FALSE(location.error()) << location.error().reason();
    const auto [error, target] = location.inspect();
    ASSERT_FALSE(error) << error.reason();
    EXPECT_EQ(target.kind, c.kind);
    EXPECT_EQ(target.replacedAtName, c.replacedAtName);
    EXPECT_EQ(target.replaced.has_value(),
              c.kind == OutputKind::File && c.name != at("dangling"));
  }
  for (const std::string& failing :
       {at("loop"), at("file/x"), std::string("/dev/fd/999")}) {
    SCOPED_TRACE(failing);
    const HeldLocation location(failing);
    EXPECT_TRUE(location.error() || location.inspect().first);
  }
}

// A link at the output's name that another user controls (theirs, or
// root's in their directory, or hard-linked) is replaced as a link, never
// followed; a device or FIFO they control is refused.
TEST(LinuxPlatform, NodesUnderAnotherUsersControlAtTheName) {
  if (!isRoot()) {
    GTEST_SKIP() << "needs root: nodes that belong to another user";
  }
  const ScratchDirectory scratch;
  std::filesystem::create_directory(scratch.path() / "dir");
  std::filesystem::create_directory(scratch.path() / "theirs");
  ASSERT_EQ(::chown(scratch.name("theirs").c_str(), OtherUser, OtherGroup), 0);
  ASSERT_EQ(::mkfifo(scratch.name("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::chown(scratch.name("fifo").c_str(), OtherUser, OtherGroup), 0);
  ASSERT_EQ(::mkfifo(scratch.name("theirs/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(scratch.name("root-fifo").c_str(), 0666), 0);
  ASSERT_EQ(::link(scratch.name("root-fifo").c_str(),
                   scratch.name("hard-fifo").c_str()),
            0);
  const struct {
    const char* link;
    const char* to;
    uid_t owner;
  } links[] = {
      {"link", "dir", OtherUser},
      {"link", "/dev/null", OtherUser},
      {"link", "/proc/self/fd/1", OtherUser},
      // Root's own link, but in a directory another user owns, who may
      // have renamed it there.
      {"theirs/link", "/dev/null", 0},
  };
  for (const auto& c : links) {
    SCOPED_TRACE(std::string(c.link) + " -> " + c.to);
    std::filesystem::remove(scratch.path() / c.link);
    ASSERT_EQ(::symlink(c.to, scratch.name(c.link).c_str()), 0);
    ASSERT_EQ(::lchown(scratch.name(c.link).c_str(), c.owner, c.owner), 0);
    const auto [error, target] = HeldLocation(scratch.name(c.link)).inspect();
    ASSERT_FALSE(error) << error.reason();
    EXPECT_EQ(target.kind, OutputKind::File);
    EXPECT_FALSE(target.replaced.has_value());
  }
  for (const char* node : {"fifo", "theirs/fifo", "hard-fifo"}) {
    SCOPED_TRACE(node);
    const auto [error, target] = HeldLocation(scratch.name(node)).inspect();
    EXPECT_TRUE(error);
    EXPECT_EQ(error.reason(), std::filesystem::path(node).filename().string() +
                                  " is a FIFO under another user's control");
  }
}

// The rights a new output gets: never wider than the source's nor the
// replaced file's bits, never set-ID or sticky; owner and group from a
// replaced file only where it sits at the name with one link and its
// owner could read the source.
TEST(LinuxPlatform, RightsOfTheNewOutput) {
  const uid_t me = ::geteuid();
  const gid_t myGroup = ::getegid();
  const struct {
    const char* what;
    mode_t sourceMode;
    uid_t sourceOwner;  // OtherUser needs root
    mode_t umask;
    bool replacing;
    mode_t replacedMode;
    uid_t replacedOwner;
    bool hardLinked;
    bool throughLink;
    mode_t mode;
    uid_t owner;
    bool sourceBehindTheirLink = false;  // in.bin is another user's link
  } cases[] = {
      {"new, the umask decides", 0644, me, 022, false, 0, me, false, false,
       0644, me},
      {"new, a private source", 0600, me, 022, false, 0, me, false, false, 0600,
       me},
      {"new, a strict umask", 0644, me, 077, false, 0, me, false, false, 0600,
       me},
      {"new, no execute bits", 0755, me, 0, false, 0, me, false, false, 0644,
       me},
      {"new, no set-ID bits", 06755, me, 022, false, 0, me, false, false, 0644,
       me},
      {"replacing keeps narrower bits", 0644, me, 022, true, 0640, me, false,
       false, 0640, me},
      {"replacing never widens a secret", 0600, me, 022, true, 0666, me, false,
       false, 0600, me},
      {"replacing drops set-ID bits", 0644, me, 022, true, 04755, me, false,
       false, 0644, me},
      {"set-ID and sticky bits on both sides are dropped", 07755, me, 022, true,
       07755, me, false, false, 0755, me},
      {"a replaced file lends its owner", 0644, me, 022, true, 0640, OtherUser,
       false, false, 0640, OtherUser},
      {"not the owner of a hard link", 0644, me, 022, true, 0640, OtherUser,
       true, false, 0640, me},
      {"not the owner of a link's target", 0644, me, 022, true, 0640, OtherUser,
       false, true, 0640, me},
      {"not an owner who cannot read the source", 0600, me, 022, true, 0644,
       OtherUser, false, false, 0600, me},
      {"the source's own owner", 0640, OtherUser, 022, true, 0644, OtherUser,
       false, false, 0640, OtherUser},
      {"a group that could not read the source", 0640, me, 022, false, 0, me,
       false, false, 0600, me},
      {"behind another user's link, new", 0644, me, 022, false, 0, me, false,
       false, 0600, me, true},
      {"behind another user's link, lends no owner", 0644, me, 022, true, 0644,
       OtherUser, false, false, 0600, me, true},
  };
  Platform& platform = systemPlatform();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if ((c.sourceOwner != me || c.replacedOwner != me) && !isRoot()) {
      continue;  // giving files away needs root
    }
    if (c.sourceBehindTheirLink && !isRoot()) {
      continue;  // a link of another user's needs root
    }
    const ScratchDirectory scratch;
    testing::writeFile(scratch.path() / "in.bin", {1});
    // The source's group is the caller's own unless the case says the
    // group is another one, which then could not read it.
    const bool otherGroup =
        std::string(c.what) == "a group that could not read the source";
    if (otherGroup && !isRoot()) {
      continue;
    }
    ASSERT_EQ(::chown(scratch.name("in.bin").c_str(), c.sourceOwner,
                      otherGroup ? OtherGroup : myGroup),
              0);
    ASSERT_EQ(::chmod(scratch.name("in.bin").c_str(), c.sourceMode), 0);
    const char* outName = c.throughLink ? "link" : "out.bin";
    if (c.replacing) {
      testing::writeFile(scratch.path() / "out.bin", {2});
      ASSERT_EQ(
          ::chown(scratch.name("out.bin").c_str(), c.replacedOwner, myGroup),
          0);
      ASSERT_EQ(::chmod(scratch.name("out.bin").c_str(), c.replacedMode), 0);
      if (c.hardLinked) {
        ASSERT_EQ(::link(scratch.name("out.bin").c_str(),
                         scratch.name("other").c_str()),
                  0);
      }
      if (c.throughLink) {
        ASSERT_EQ(::symlink("out.bin", scratch.name("link").c_str()), 0);
      }
    }
    const char* sourceName = "in.bin";
    if (c.sourceBehindTheirLink) {
      ASSERT_EQ(::symlink("in.bin", scratch.name("theirs.bin").c_str()), 0);
      ASSERT_EQ(
          ::lchown(scratch.name("theirs.bin").c_str(), OtherUser, OtherGroup),
          0);
      sourceName = "theirs.bin";
    }
    FileFacts source;
    {
      const OpenedSource opened(scratch.name(sourceName));
      ASSERT_FALSE(opened.error()) << opened.error().reason();
      source = opened.facts();
    }
    const HeldLocation location(scratch.name(outName));
    const auto [inspected, target] = location.inspect();
    ASSERT_FALSE(inspected) << inspected.reason();
    const mode_t previous = ::umask(c.umask);
    NewFile created;
    const Error error = platform.createTemporary(location.get(), created);
    ASSERT_FALSE(error) << error.reason();
    const Error set = platform.setAccess(created.file, source, target);
    ::umask(previous);
    EXPECT_FALSE(set) << set.reason();
    struct stat status {};
    ASSERT_EQ(::fstat(fd(created.file), &status), 0);
    EXPECT_EQ(status.st_mode & 07777U, c.mode) << std::oct << status.st_mode;
    EXPECT_EQ(status.st_uid, c.owner);
    static_cast<void>(platform.close(created.file));
    static_cast<void>(platform.discard(location.get(), created));
    platform.release(location.get(), created);
  }
}

// A source that comes in pieces (a pipe, a network or FUSE file system
// that answers each read with part of what was asked) is read until it is
// whole, or ends.
TEST(LinuxPlatform, ReadGathersWhatComesInPieces) {
  int ends[2] = {-1, -1};
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const Bytes sent = testing::patternedBytes(200000, 41);
  std::thread writer([&] {
    constexpr std::size_t Piece = 1000;
    for (std::size_t at = 0; at < sent.size(); at += Piece) {
      const std::size_t size = std::min(Piece, sent.size() - at);
      if (::write(ends[1], sent.data() + at, size) !=
          static_cast<ssize_t>(size)) {
        break;  // the reader is gone
      }
      if (at % (20 * Piece) == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    ::close(ends[1]);
  });
  // One byte more than comes: the read ends where the data does.
  Bytes received(sent.size() + 1);
  std::int64_t count = 0;
  const Error error = systemPlatform().read(
      FileHandle{ends[0]}, received.data(), received.size(), count);
  // Closed first: a writer left with more to write then stops (EPIPE).
  ::close(ends[0]);
  writer.join();
  ASSERT_FALSE(error) << error.reason();
  ASSERT_EQ(count, static_cast<std::int64_t>(sent.size()));
  received.pop_back();
  EXPECT_TRUE(received == sent);
}

// The lock that keeps the runs into one directory apart is held from the
// replace until the new file is released, and only then.
TEST(LinuxPlatform, ReplaceHoldsTheDirectoryLockUntilRelease) {
  const ScratchDirectory scratch;
  testing::writeFile(scratch.path() / "out.bin", {1});
  const HeldLocation location(scratch.name("out.bin"));
  ASSERT_FALSE(location.error());
  Platform& platform = systemPlatform();
  NewFile created;
  ASSERT_FALSE(platform.createTemporary(location.get(), created));
  ASSERT_FALSE(platform.close(created.file));
  EXPECT_TRUE(canLock(scratch.path().string(), LOCK_EX));
  ASSERT_FALSE(platform.replace(location.get(), created));
  EXPECT_FALSE(canLock(scratch.path().string(), LOCK_SH));
  Placement placement = Placement::Elsewhere;
  EXPECT_FALSE(platform.locate(location.get(), created, placement));
  EXPECT_FALSE(platform.syncDirectory(location.get(), created));
  EXPECT_FALSE(canLock(scratch.path().string(), LOCK_SH));
  platform.release(location.get(), created);
  EXPECT_TRUE(canLock(scratch.path().string(), LOCK_EX));
  EXPECT_EQ(scratch.entries(), std::vector<std::string>{"out.bin"});
}

// Where the new file is once it has been renamed into the output's place:
// a file renamed over it later (another run into the same name) does not
// make it one that never got there; a file put in its place before the
// rename, or one at the name while the new file has a name elsewhere, does.
TEST(LinuxPlatform, WhereTheNewFileIsAfterTheReplace) {
  const auto putFile = [](const std::filesystem::path& path) {
    testing::writeFile(path, {7, 7, 7});
  };
  using Path = const std::filesystem::path&;
  const struct {
    const char* name;
    std::function<void(Path directory, Path temporary)> beforeRename;
    std::function<void(Path directory)> afterRename;
    Placement placement;
  } cases[] = {
      {"left alone", nullptr, nullptr, Placement::AtName},
      {"a later file renamed over it", nullptr,
       [&](Path directory) {
         putFile(directory / "later");
         std::filesystem::rename(directory / "later", directory / "out.bin");
       },
       Placement::Superseded},
      {"the name removed since", nullptr,
       [](Path directory) { std::filesystem::remove(directory / "out.bin"); },
       Placement::Superseded},
      {"another file put in its place before the rename",
       [&](Path /*directory*/, Path temporary) {
         std::filesystem::remove(temporary);
         putFile(temporary);
       },
       nullptr, Placement::Elsewhere},
      {"moved away and another file put at the name", nullptr,
       [&](Path directory) {
         std::filesystem::rename(directory / "out.bin", directory / "kept");
         putFile(directory / "out.bin");
       },
       Placement::Elsewhere},
  };
  Platform& platform = systemPlatform();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScratchDirectory scratch;
    testing::writeFile(scratch.path() / "out.bin", {1});
    const HeldLocation location(scratch.name("out.bin"));
    ASSERT_FALSE(location.error());
    NewFile created;
    ASSERT_FALSE(platform.createTemporary(location.get(), created));
    ASSERT_FALSE(platform.close(created.file));
    if (c.beforeRename) {
      c.beforeRename(scratch.path(), scratch.path() / created.leaf);
    }
    ASSERT_FALSE(platform.replace(location.get(), created));
    if (c.afterRename) {
      c.afterRename(scratch.path());
    }
    Placement placement = Placement::AtName;
    const Error error = platform.locate(location.get(), created, placement);
    EXPECT_FALSE(error) << error.reason();
    EXPECT_EQ(placement, c.placement);
    platform.release(location.get(), created);
  }
}

}  // namespace
}  // namespace velmorix
