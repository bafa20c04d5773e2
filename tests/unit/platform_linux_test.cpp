// Linux renderings of the sharing rules, of names walked from handles, of
// the rights a new output gets, and of the caller's own open files, which
// portable tests cannot see.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "converter.h"
#include "faulty_platform.h"
#include "file_names.h"
#include "held_location.h"
#include "image_relayout.h"
#include "opened_source.h"
#include "platform.h"
#include "platform/linux/linux.h"
#include "policy_printers.h"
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

// A location held for `name`, through the real platform.
class Held : public HeldLocation {
 public:
  explicit Held(const std::string& name)
      : HeldLocation(systemPlatform(), name) {}

  // What the name holds; the node handle, if any, closed again.
  [[nodiscard]] std::pair<Error, OutputTarget> inspect() const {
    OutputTarget target;
    Error error = systemPlatform().inspectOutput(get(), target);
    if (target.node.isValid()) {
      static_cast<void>(systemPlatform().close(target.node));
      target.node = FileHandle{};
    }
    target.hold.reset();
    return {std::move(error), std::move(target)};
  }
};

int fd(FileHandle file) { return static_cast<int>(file.value); }

// Who belongs to a group, as /etc/passwd and /etc/group say it, read as
// the C library reads them: every line of the group counts, as
// initgroups() gives a user's sessions the groups of every line that names
// them, and a line the library would read otherwise than plainly leaves
// the group unknown.
TEST(LinuxPlatform, GroupMembersAsTheSystemCountsThem) {
  using access::Listing;
  constexpr access::Id Somebody = ~access::Id{0};  // named, but no account
  const std::string passwd =
      "root:x:0:0:root:/root:/bin/sh\n"
      "nobody:x:65534:65534::/:/bin/false\n"
      "alice:x:1234:2000:Alice:/home/alice:/bin/sh\n"
      "# a comment:x:1:1\n"
      "short:x:5\n"
      "alice:x:9999:9999::/:/bin/sh\n"  // a later line of a name: unused
      "bob:x:1235:1235::/:/bin/sh\n"
      "eve:x:1300:1235::/:/bin/sh\n"  // bob's group as her primary one
      "  carol:x:1400:1400::/:/bin/sh\n"
      "dave:x:1500: 1500::/:/bin/sh\n";
  struct Case {
    const char* rule;
    std::string group;
    access::Id gid;
    Listing listing;
    std::vector<access::Id> users;
    std::vector<access::Id> namesakes;
  };
  const Case cases[] = {
      {"a group on two lines has the members of both",
       "team:x:3000:nobody\nother:x:4:\nteam:x:3000:root\n",
       3000,
       Listing::Listed,
       {65534, 0},
       {}},
      {"the members listed, then those whose primary group it is",
       "staff:x:2000:root,,nobody\n",
       2000,
       Listing::Listed,
       {0, 65534, 1234},
       {}},
      {"a primary group with no line of its own is unlisted",
       "",
       2000,
       Listing::Unlisted,
       {1234},
       {}},
      {"a group nobody lists", "", 7, Listing::Unlisted, {}, {}},
      {"a name without an account is somebody",
       "g:x:7:ghost\n",
       7,
       Listing::Listed,
       {Somebody},
       {}},
      {"an empty list", "g:x:7:\n", 7, Listing::Listed, {}, {}},
      {"a line without its members' field is read as the library reads it",
       "g:x:7\n",
       7,
       Listing::Listed,
       {},
       {}},
      {"a line whose id is no number is skipped, as the library skips it",
       "g:x:seven:root\n",
       7,
       Listing::Unlisted,
       {},
       {}},
      {"a private group: named as its one account, whose primary it is",
       "bob:x:1235:\n",
       1235,
       Listing::Listed,
       {1235, 1300},
       {1235}},
      {"blanks before a line, and before a member, as the library skips them",
       "  carol:x:1400: root\n",
       1400,
       Listing::Listed,
       {0, 1400},
       {1400}},
      {"an id written with a blank is not read for sure",
       "g:x: 7:\n",
       7,
       Listing::Unknown,
       {},
       {}},
      {"an id written with a sign is not read for sure",
       "g:x:+7:\n",
       7,
       Listing::Unknown,
       {},
       {}},
      {"a primary group written with a blank is not read for sure",
       "",
       1500,
       Listing::Unknown,
       {},
       {}},
  };
  for (const Case& c : cases) {
    const posix::GroupLists lists = posix::groupLists(passwd, c.group);
    EXPECT_TRUE(lists.whole) << c.rule;
    const access::GroupMembers members = lists.membersOf(c.gid);
    EXPECT_EQ(members.listing, c.listing) << c.rule;
    EXPECT_EQ(members.users, c.users) << c.rule;
    EXPECT_EQ(members.namesakes, c.namesakes) << c.rule;
  }
  // Lines other readers may take from elsewhere, or ids whose meaning
  // depends on the reader: nothing is known of any group.
  for (const auto& [users, groups] :
       std::vector<std::pair<std::string, std::string>>{
           {passwd, "+:::\n"},
           {passwd + "+@admins::::::\n", ""},
           {passwd, "g:x:-1:\n"},
           {passwd, "g:x:99999999999:\n"}}) {
    const posix::GroupLists lists = posix::groupLists(users, groups);
    EXPECT_FALSE(lists.whole) << groups;
    EXPECT_EQ(lists.membersOf(0).listing, Listing::Unknown) << groups;
  }
  EXPECT_EQ(posix::GroupLists{}.membersOf(0).listing, Listing::Unknown)
      << "lists not read whole";
}

// Who mounted a FUSE file system, as /proc/self/mountinfo says it.
TEST(LinuxPlatform, FuseMounterFromMountInfo) {
  const auto mounter = [](const std::string& text, std::uint64_t mount) {
    const std::optional<posix::MountEntry> entry =
        posix::mountEntry(text, mount);
    return entry ? posix::mounterOf(*entry) : std::nullopt;
  };
  const std::string info =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "41 22 0:40 / /mnt/stick rw,nosuid,nodev shared:9 - fuse.fusefat "
      "/dev/loop0 rw,user_id=1000,group_id=1000,allow_other\n"
      "42 22 0:41 / /mnt/root rw - fuseblk /dev/sdb1 "
      "rw,user_id=0,group_id=0\n"
      "142 22 0:42 / /mnt/odd rw - fuse odd rw,user_id=12x\n"
      "4 22 0:43 / /mnt/none rw - fuse none rw\n"
      "43 22 0:44 / /mnt/shared rw - virtiofs share rw\n";
  EXPECT_EQ(mounter(info, 41), std::optional<std::uint64_t>(1000));
  EXPECT_EQ(mounter(info, 42), std::optional<std::uint64_t>(0));
  EXPECT_EQ(mounter(info, 142), std::nullopt) << "no number";
  EXPECT_EQ(mounter(info, 4), std::nullopt) << "not said";
  EXPECT_EQ(mounter(info, 14), std::nullopt) << "no such mount";
  EXPECT_EQ(mounter(info, 43), std::optional<std::uint64_t>(0))
      << "virtiofs, which only the administrator mounts";
  const std::optional<posix::MountEntry> stick = posix::mountEntry(info, 41);
  ASSERT_TRUE(stick);
  EXPECT_EQ(stick->type, "fuse.fusefat") << "the driver, for its syncs";
}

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
  const Held location(scratch.name("out.bin"));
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
    const Held location(c.name);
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
    EXPECT_TRUE(Held(scratch.name(missing)).error()) << missing;
  }
}

// A link on the way to the output that another user controls is noted
// (and so refused for the output), wherever it is; the caller's and
// root's are not, nor another user's that leads to that user's own
// directory from that user's own.
TEST(LinuxPlatform, ForeignLinksOnTheWayAreNoted) {
  if (!isRoot()) {
    GTEST_SKIP() << "needs root: links that belong to another user";
  }
  const ScratchDirectory scratch;
  const auto at = [&](const char* name) { return scratch.name(name); };
  std::filesystem::create_directory(scratch.path() / "sub");
  std::filesystem::create_directory(scratch.path() / "sub/deeper");
  ASSERT_EQ(::symlink("sub", at("mine").c_str()), 0);
  ASSERT_EQ(::symlink("sub", at("theirs").c_str()), 0);
  ASSERT_EQ(::lchown(at("theirs").c_str(), OtherUser, OtherGroup), 0);
  // Mine, but leading through theirs.
  ASSERT_EQ(::symlink("theirs/deeper", at("via").c_str()), 0);
  // Their home, with their links to their own directory and to root's.
  std::filesystem::create_directory(scratch.path() / "home");
  std::filesystem::create_directory(scratch.path() / "home/v2");
  ASSERT_EQ(::symlink("v2", at("home/current").c_str()), 0);
  ASSERT_EQ(::symlink("../sub", at("home/sub").c_str()), 0);
  for (const char* theirs : {"home", "home/v2", "home/current", "home/sub"}) {
    ASSERT_EQ(::lchown(at(theirs).c_str(), OtherUser, OtherGroup), 0);
  }
  const struct {
    const char* name;
    const char* foreign;
  } cases[] = {
      {"mine/out.bin", ""},
      {"theirs/out.bin", "theirs"},
      {"theirs/deeper/out.bin", "theirs"},
      {"via/out.bin", "theirs"},
      {"sub/../theirs/out.bin", "sub/../theirs"},
      {"home/current/out.bin", ""},
      {"home/sub/out.bin", "home/sub"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Held location(scratch.name(c.name));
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
    const Held location(c.name);
    ASSERT_FALSE(location.error()) << location.error().reason();
    const auto [error, target] = location.inspect();
    ASSERT_FALSE(error) << error.reason();
    EXPECT_EQ(target.kind, c.kind);
    EXPECT_EQ(target.replaced && target.replaced->atName, c.replacedAtName);
    EXPECT_EQ(target.replaced.has_value(),
              c.kind == OutputKind::File && c.name != at("dangling"));
  }
  for (const std::string& failing :
       {at("loop"), at("file/x"), std::string("/dev/fd/999")}) {
    SCOPED_TRACE(failing);
    const Held location(failing);
    EXPECT_TRUE(location.error() || location.inspect().first);
  }
}

// A link at the output's name that another user controls (theirs,
// leading out of their own, or root's in their directory) is replaced as
// a link, never followed; a device or FIFO they control is refused. Root's
// own FIFO with a second link in root's own directory is root's: nobody
// else could have linked it there.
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
    const auto [error, target] = Held(scratch.name(c.link)).inspect();
    ASSERT_FALSE(error) << error.reason();
    EXPECT_EQ(target.kind, OutputKind::File);
    EXPECT_FALSE(target.replaced.has_value());
  }
  for (const char* node : {"fifo", "theirs/fifo"}) {
    SCOPED_TRACE(node);
    const auto [error, target] = Held(scratch.name(node)).inspect();
    EXPECT_TRUE(error);
    EXPECT_EQ(error.reason(), std::filesystem::path(node).filename().string() +
                                  " is a FIFO under another user's control");
  }
  const auto [error, target] = Held(scratch.name("hard-fifo")).inspect();
  ASSERT_FALSE(error) << error.reason();
  EXPECT_EQ(target.kind, OutputKind::Special);
}

// An access list as the kernel stores it (system.posix_acl_access):
// user_obj rw-, user `user` `rights`, group_obj `group`, mask `mask`,
// other `other`.
std::string accessListBytes(uid_t user, unsigned rights, unsigned group,
                            unsigned mask, unsigned other) {
  const auto entry = [](unsigned tag, unsigned perm, std::uint32_t id) {
    std::string bytes;
    for (const std::uint32_t value : {tag | (perm << 16U), id}) {
      for (unsigned shift = 0; shift < 32; shift += 8) {
        bytes.push_back(static_cast<char>((value >> shift) & 0xFFU));
      }
    }
    return bytes;
  };
  constexpr std::uint32_t Undefined = 0xFFFFFFFF;
  return std::string("\x02\0\0\0", 4) + entry(0x01, 6, Undefined) +
         entry(0x02, rights, user) + entry(0x04, group, Undefined) +
         entry(0x10, mask, Undefined) + entry(0x20, other, Undefined);
}

// The files of one conversion in a scratch directory, named as they are
// set up: the source in.bin, the output out.bin, and what the new output
// is expected to get.
class Conversion {
 public:
  explicit Conversion(const char* what) : what_(what) {}

  Conversion& source(mode_t mode, uid_t owner = ::geteuid(),
                     gid_t group = ::getegid()) {
    sourceMode_ = mode;
    sourceOwner_ = owner;
    sourceGroup_ = group;
    return *this;
  }
  Conversion& sourceAccessList(std::string bytes) {
    sourceList_ = std::move(bytes);
    return *this;
  }
  Conversion& sourceThroughAnotherUsersLink() {
    throughTheirLink_ = true;
    return *this;
  }
  Conversion& umask(mode_t mask) {
    umask_ = mask;
    return *this;
  }
  Conversion& directoryOf(uid_t owner) {
    directoryOwner_ = owner;
    return *this;
  }
  // A set-group-ID directory, which gives new files its group.
  Conversion& directoryGivesGroup(gid_t group) {
    directoryGroup_ = group;
    return *this;
  }
  Conversion& directoryHandsDownAccessList(std::string bytes) {
    defaultList_ = std::move(bytes);
    return *this;
  }
  Conversion& replacing(mode_t mode, uid_t owner = ::geteuid()) {
    replacedMode_ = mode;
    replacedOwner_ = owner;
    return *this;
  }
  Conversion& replacedHasASecondLink() {
    hardLinked_ = true;
    return *this;
  }
  Conversion& outputIsALinkToIt() {
    throughLink_ = true;
    return *this;
  }
  Conversion& gets(mode_t mode, uid_t owner = ::geteuid()) {
    mode_ = mode;
    owner_ = owner;
    return *this;
  }
  Conversion& getsAccessList(std::string bytes) {
    list_ = std::move(bytes);
    return *this;
  }

  // Runs the platform's calls of a conversion up to the new file's rights
  // and checks them.
  void check() const {
    SCOPED_TRACE(what_);
    const ScratchDirectory scratch;
    const auto at = [&](const char* leaf) { return scratch.name(leaf); };
    ASSERT_EQ(::chmod(scratch.path().c_str(), 0755), 0);
    testing::writeFile(scratch.path() / "in.bin", {1});
    ASSERT_EQ(::chown(at("in.bin").c_str(), sourceOwner_, sourceGroup_), 0);
    ASSERT_EQ(::chmod(at("in.bin").c_str(), sourceMode_), 0);
    if (!sourceList_.empty() &&
        ::setxattr(at("in.bin").c_str(), "system.posix_acl_access",
                   sourceList_.data(), sourceList_.size(), 0) != 0) {
      GTEST_SKIP() << "no access lists here: " << std::strerror(errno);
    }
    if (!defaultList_.empty() &&
        ::setxattr(scratch.path().c_str(), "system.posix_acl_default",
                   defaultList_.data(), defaultList_.size(), 0) != 0) {
      GTEST_SKIP() << "no access lists here: " << std::strerror(errno);
    }
    if (replacedMode_) {
      testing::writeFile(scratch.path() / "out.bin", {2});
      ASSERT_EQ(::chown(at("out.bin").c_str(), replacedOwner_, ::getegid()), 0);
      ASSERT_EQ(::chmod(at("out.bin").c_str(), *replacedMode_), 0);
      if (hardLinked_) {
        ASSERT_EQ(::link(at("out.bin").c_str(), at("other").c_str()), 0);
      }
      if (throughLink_) {
        // The directory owner's link.
        ASSERT_EQ(::symlink("out.bin", at("link").c_str()), 0);
        ASSERT_EQ(::lchown(at("link").c_str(), directoryOwner_, ::getegid()),
                  0);
      }
    }
    const char* sourceName = "in.bin";
    if (throughTheirLink_) {
      ASSERT_EQ(::symlink("in.bin", at("theirs.bin").c_str()), 0);
      ASSERT_EQ(::lchown(at("theirs.bin").c_str(), OtherUser, OtherGroup), 0);
      sourceName = "theirs.bin";
    }
    ASSERT_EQ(::chown(scratch.path().c_str(), directoryOwner_,
                      directoryGroup_ ? *directoryGroup_ : ::getegid()),
              0);
    if (directoryGroup_) {
      ASSERT_EQ(::chmod(scratch.path().c_str(), 02755), 0);
    }
    access::Source source;
    {
      const OpenedSource opened(at(sourceName));
      ASSERT_FALSE(opened.error()) << opened.error().reason();
      source = opened.facts();
    }
    Platform& platform = systemPlatform();
    const Held location(at(throughLink_ ? "link" : "out.bin"));
    const auto [inspected, target] = location.inspect();
    ASSERT_FALSE(inspected) << inspected.reason();
    const mode_t previous = ::umask(umask_);
    NewFile created;
    const Error error = platform.createTemporary(location.get(), created);
    ASSERT_FALSE(error) << error.reason();
    const Error set = platform.setAccess(created.file, source, target);
    ::umask(previous);
    EXPECT_FALSE(set) << set.reason();
    struct stat status {};
    ASSERT_EQ(::fstat(fd(created.file), &status), 0);
    EXPECT_EQ(status.st_mode & 07777U, mode_) << std::oct << status.st_mode;
    EXPECT_EQ(status.st_uid, owner_);
    std::string list(256, '\0');
    const ssize_t size = ::fgetxattr(
        fd(created.file), "system.posix_acl_access", list.data(), list.size());
    list.resize(size < 0 ? 0 : static_cast<std::size_t>(size));
    EXPECT_EQ(list, list_);
    static_cast<void>(platform.close(created.file));
    static_cast<void>(platform.discard(location.get(), created));
    platform.release(location.get(), created);
  }

  [[nodiscard]] bool needsRoot() const {
    const uid_t me = ::geteuid();
    return sourceOwner_ != me || sourceGroup_ != ::getegid() ||
           replacedOwner_ != me || directoryOwner_ != me ||
           directoryGroup_.has_value() || throughTheirLink_;
  }

 private:
  const char* what_;
  mode_t sourceMode_ = 0644;
  uid_t sourceOwner_ = ::geteuid();
  gid_t sourceGroup_ = ::getegid();
  std::string sourceList_;
  bool throughTheirLink_ = false;
  mode_t umask_ = 022;
  uid_t directoryOwner_ = ::geteuid();
  std::optional<gid_t> directoryGroup_;
  std::string defaultList_;
  std::optional<mode_t> replacedMode_;
  uid_t replacedOwner_ = ::geteuid();
  bool hardLinked_ = false;
  bool throughLink_ = false;
  mode_t mode_ = 0;
  uid_t owner_ = ::geteuid();
  std::string list_;
};

// The rights the Linux layer gives a new output are those the access
// policy decides (its own tables show every rule) from the facts this
// layer gathers: owners, the directory's owner, links, the way to the
// source, access lists. Each case shows one fact gathered or one decision
// applied.
TEST(LinuxPlatform, RightsOfTheNewOutput) {
  const std::string denies = accessListBytes(OtherUser, 0, 4, 4, 4);
  const Conversion cases[] = {
      Conversion("new: the umask and the source's bits")
          .source(0644)
          .umask(027)
          .gets(0640),
      Conversion("the caller's own output lends its bits")
          .replacing(0600)
          .gets(0600),
      Conversion("a file another user made at the name lends nothing")
          .replacing(0666, OtherUser)
          .gets(0644),
      Conversion("her own dump in her own directory stays hers")
          .source(0644, OtherUser, OtherGroup)
          .directoryOf(OtherUser)
          .replacing(0640, OtherUser)
          .gets(0640, OtherUser),
      Conversion("a second link lends bits only")
          .source(0644, OtherUser, OtherGroup)
          .directoryOf(OtherUser)
          .replacing(0640, OtherUser)
          .replacedHasASecondLink()
          .gets(0640),
      Conversion("a file behind a link lends bits only")
          .source(0644, OtherUser, OtherGroup)
          .directoryOf(OtherUser)
          .replacing(0640, OtherUser)
          .outputIsALinkToIt()
          .gets(0640),
      Conversion("through another user's link: for the owner only")
          .sourceThroughAnotherUsersLink()
          .gets(0600),
      Conversion("through their link to their own file in their own place")
          .source(0644, OtherUser, OtherGroup)
          .directoryOf(OtherUser)
          .sourceThroughAnotherUsersLink()
          .gets(0644),
      Conversion("a group that could not read the source")
          .source(0640)
          .directoryGivesGroup(OtherGroup)
          .gets(0600),
      Conversion("the source's access list is carried")
          .sourceAccessList(denies)
          .gets(0644)
          .getsAccessList(denies),
      Conversion("the source's list, not the one the directory hands down")
          .sourceAccessList(denies)
          .directoryHandsDownAccessList(accessListBytes(OtherUser, 6, 6, 6, 6))
          .gets(0644)
          .getsAccessList(denies),
      Conversion("no access list handed down by the directory")
          .directoryHandsDownAccessList(accessListBytes(OtherUser, 6, 6, 6, 6))
          .gets(0644),
  };
  for (const Conversion& c : cases) {
    if (c.needsRoot() && !isRoot()) {
      continue;  // giving files away needs root
    }
    c.check();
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

// The directory itself is never locked: a caller that holds a lock on it
// (a wrapper's `flock DIR Velmorix ...`) does not keep its own run
// waiting, and a run through the whole sequence leaves it lockable.
TEST(LinuxPlatform, NeverLocksTheOutputsDirectory) {
  const ScratchDirectory scratch;
  testing::writeFile(scratch.path() / "in.bin",
                     testing::patternedBytes(SourceImageSize, 41));
  testing::writeFile(scratch.path() / "out.bin", {1});
  const int directory =
      ::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  ASSERT_EQ(::flock(directory, LOCK_EX | LOCK_NB), 0);
  testing::FaultyPlatform platform;
  EXPECT_EQ(
      runConverter(platform, {scratch.name("in.bin"), scratch.name("out.bin")}),
      ExitSuccess);
  EXPECT_EQ(platform.output(), "");
  EXPECT_TRUE(platform.sleeps().empty());
  ::close(directory);
  EXPECT_TRUE(canLock(scratch.path().string(), LOCK_EX));
}

// The abstract socket address by which the caller's runs lock `leaf` in
// `directory`, and its length.
std::pair<sockaddr_un, socklen_t> lockAddressOf(
    const std::filesystem::path& directory, const std::string& leaf) {
  struct stat status {};
  EXPECT_EQ(::stat(directory.c_str(), &status), 0) << std::strerror(errno);
  const std::string name =
      "Velmorix-replace-" +
      hexadecimal(replaceLockDigest(std::to_string(::geteuid()), status.st_dev,
                                    status.st_ino, leaf));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(&address.sun_path[1], name.data(), name.size());
  return {address, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 +
                                          name.size())};
}

// NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the API's
const sockaddr* asSockaddr(const sockaddr_un& address) {
  return reinterpret_cast<const sockaddr*>(&address);
}

// Whether a stream socket holds the abstract `address`.
bool isBound(const std::pair<sockaddr_un, socklen_t>& address) {
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool bound =
      ::bind(probe, asSockaddr(address.first), address.second) != 0 &&
      errno == EADDRINUSE;
  ::close(probe);
  return bound;
}

// A process that holds the abstract `address` as the user `user` with a
// socket of `type` until it goes (the kernel keeps the abstract names of
// each type apart): listening with a queue of `backlog`
// (filled where `full`), or, where `backlog` is negative, only bound.
class Squatter {
 public:
  Squatter(const std::pair<sockaddr_un, socklen_t>& address, uid_t user,
           int type, int backlog, bool full) {
    std::array<int, 2> ready{};
    if (::pipe2(ready.data(), O_CLOEXEC) != 0 ||
        ::pipe2(release_.data(), O_CLOEXEC) != 0) {
      return;
    }
    child_ = ::fork();
    if (child_ == 0) {
      ::close(ready[0]);
      ::close(release_[1]);
      const int held = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
      bool holds =
          (user == ::geteuid() || (::setresgid(user, user, user) == 0 &&
                                   ::setresuid(user, user, user) == 0)) &&
          ::bind(held, asSockaddr(address.first), address.second) == 0 &&
          (backlog < 0 || ::listen(held, backlog) == 0);
      while (holds && full) {
        const int knock =
            ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (::connect(knock, asSockaddr(address.first), address.second) != 0) {
          holds = errno == EAGAIN;
          break;
        }
      }
      const char told = holds ? 'y' : 'n';
      if (::write(ready[1], &told, 1) != 1) {
        ::_exit(1);
      }
      char gone = 0;
      ::_exit(static_cast<int>(::read(release_[0], &gone, 1)));
    }
    ::close(ready[1]);
    char told = 0;
    holds_ = child_ > 0 && ::read(ready[0], &told, 1) == 1 && told == 'y';
    ::close(ready[0]);
  }
  Squatter(const Squatter&) = delete;
  Squatter& operator=(const Squatter&) = delete;
  Squatter(Squatter&&) = delete;
  Squatter& operator=(Squatter&&) = delete;
  ~Squatter() {
    ::close(release_[0]);
    ::close(release_[1]);
    if (child_ > 0) {
      ::waitpid(child_, nullptr, 0);
    }
  }

  [[nodiscard]] bool holds() const { return holds_; }

 private:
  std::array<int, 2> release_{-1, -1};
  pid_t child_ = -1;
  bool holds_ = false;
};

// The lock on an output's name is an abstract socket named by a digest of
// the caller's user, the directory and the name, listening while it is
// held. A run that finds the name taken waits only for a run of its own
// user: anything else that holds the name (another user's socket, one
// that does not listen, one whose queue is full) is not waited for, and
// the run is told so at once, to go on without the lock.
TEST(LinuxPlatform, TheNamesLockWaitsOnlyForTheCallersOwnRuns) {
  const ScratchDirectory scratch;
  Platform& platform = systemPlatform();
  Location output;
  ASSERT_FALSE(platform.openLocation(scratch.name("out.bin"), output));
  const auto address = lockAddressOf(scratch.path(), "out.bin");
  {
    FileHandle lock;
    bool taken = false;
    ASSERT_FALSE(platform.tryLock(output, lock, taken));
    ASSERT_TRUE(taken);
    EXPECT_TRUE(isBound(address));
    platform.unlock(lock);
    EXPECT_FALSE(isBound(address));
  }
  const uid_t caller = ::geteuid();
  const struct {
    const char* name;
    uid_t user;
    int type;
    int backlog;
    bool full;
    bool waitedFor;
  } cases[] = {
      {"a run of the caller's user", caller, SOCK_STREAM, SOMAXCONN, false,
       true},
      {"another user's", OtherUser, SOCK_STREAM, SOMAXCONN, false, false},
      {"bound, not listening", caller, SOCK_STREAM, -1, false, false},
      {"its queue full", caller, SOCK_STREAM, 0, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.user != caller && !isRoot()) {
      continue;  // needs root: a process of another user
    }
    const Squatter squatter(address, c.user, c.type, c.backlog, c.full);
    ASSERT_TRUE(squatter.holds());
    const auto started = std::chrono::steady_clock::now();
    FileHandle lock;
    bool taken = true;
    const Error error = platform.tryLock(output, lock, taken);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(taken);
    EXPECT_EQ(!error, c.waitedFor) << error.reason();
    // No wait on the holder: a few short pauses for a name that nothing
    // listens on.
    EXPECT_LT(took, std::chrono::milliseconds(100));
  }
  platform.closeDirectory(output.directory);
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
    const Held location(scratch.name("out.bin"));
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

// What `describe` gives in a child process whose openat2 the system
// refuses with `error`, as the filters of some container runtimes do (and
// as kernels before 5.6 do with ENOSYS), with at most `descriptors` open
// if set: the walk one component at a time. Nothing where no such filter
// can be set here.
std::optional<std::string> withoutOpenat2(
    int error, const std::function<std::string()>& describe,
    rlim_t descriptors = 0) {
  std::array<int, 2> pipe{};
  if (::pipe2(pipe.data(), O_CLOEXEC) != 0) {
    ADD_FAILURE() << std::strerror(errno);
    return std::nullopt;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe[0]);
    std::array<sock_filter, 4> program{{
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K,
                 SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(error)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    }};
    const sock_fprog filter{static_cast<unsigned short>(program.size()),
                            program.data()};
    open_how how{};
    how.flags = O_PATH;
    const rlimit limit{descriptors, descriptors};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0 ||
        ::syscall(SYS_openat2, AT_FDCWD, ".", &how, sizeof how) != -1 ||
        errno != error ||
        (descriptors != 0 && ::setrlimit(RLIMIT_NOFILE, &limit) != 0)) {
      ::_exit(77);
    }
    const std::string described = describe();
    const bool written = ::write(pipe[1], described.data(), described.size()) ==
                         static_cast<ssize_t>(described.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(pipe[1]);
  std::string described;
  std::array<char, 4096> buffer{};
  ssize_t count = 0;
  while ((count = ::read(pipe[0], buffer.data(), buffer.size())) > 0) {
    described.append(buffer.data(), static_cast<std::size_t>(count));
  }
  ::close(pipe[0]);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
    return std::nullopt;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return described;
}

// Where a name's directory is and what else the walk to it found, or why
// it found none.
std::string describeLocation(const std::string& name) {
  const Held location(name);
  if (location.error()) {
    return "error: " + location.error().reason();
  }
  struct stat status {};
  if (::fstat(static_cast<int>(location.get().directory.value), &status) != 0) {
    return std::string("fstat: ") + std::strerror(errno);
  }
  return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino) +
         " " + location.get().leaf + " foreign: " + location.get().foreignLink;
}

std::string describeDirectory(const std::filesystem::path& directory,
                              const std::string& leaf,
                              const std::string& foreign = "") {
  struct stat status {};
  EXPECT_EQ(::stat(directory.c_str(), &status), 0) << directory;
  return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino) +
         " " + leaf + " foreign: " + foreign;
}

std::string repeated(const std::string& text, std::size_t times) {
  std::string whole;
  whole.reserve(text.size() * times);
  for (std::size_t i = 0; i < times; ++i) {
    whole += text;
  }
  return whole;
}

// Without openat2, each component is walked by itself, and a directory
// passed through before is entered again from the handle kept of it: the
// walk ends where the kernel's own walk ends, the same links met and
// counted (40 at most), the same link under another user's control
// noted, shown by the way walked to it, with descriptors to spare or not.
TEST(LinuxPlatform, WalkWithoutOpenat2EndsWhereTheKernelsWalkEnds) {
  const ScratchDirectory scratch;
  const auto& root = scratch.path();
  const std::string top = root.filename().string();
  std::filesystem::create_directories(root / "sub/deeper");
  ASSERT_EQ(::symlink("sub", scratch.name("to-sub").c_str()), 0);
  ASSERT_EQ(::symlink(".", scratch.name("self").c_str()), 0);
  // A chain of links of ".." and back, each leading to the next.
  constexpr int Chain = 12;
  for (int number = 1; number <= Chain; ++number) {
    const std::string next =
        number < Chain ? "l" + std::to_string(number + 1) : "sub";
    ASSERT_EQ(::symlink((repeated("sub/../", 500) + next).c_str(),
                        scratch.name("l" + std::to_string(number)).c_str()),
              0);
  }
  // Deeper than the directories the walk keeps at once.
  constexpr std::size_t Depth = 1100;
  const std::string down = repeated("a/", Depth);
  int deepest = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  for (std::size_t level = 0; level < Depth && deepest >= 0; ++level) {
    const int next = ::mkdirat(deepest, "a", 0755) == 0
                         ? ::openat(deepest, "a", O_PATH | O_CLOEXEC)
                         : -1;
    ::close(deepest);
    deepest = next;
  }
  ASSERT_GE(deepest, 0) << std::strerror(errno);
  ::close(deepest);
  const std::string theirs = isRoot() ? "theirs" : "to-sub";
  if (isRoot()) {
    ASSERT_EQ(::symlink("sub", scratch.name("theirs").c_str()), 0);
    ASSERT_EQ(::lchown(scratch.name("theirs").c_str(), OtherUser, OtherGroup),
              0);
  }
  const std::string tooManyLinks =
      "error: " + std::system_category().message(ELOOP);
  const struct {
    std::string name;
    std::string expected;
  } cases[] = {
      {"sub/../sub/deeper/../../sub/out.bin",
       describeDirectory(root / "sub", "out.bin")},
      {"to-sub/../to-sub/deeper/../../to-sub/out.bin",
       describeDirectory(root / "sub", "out.bin")},
      {"sub/../../" + top + "/sub/../../" + top + "/sub/deeper/out.bin",
       describeDirectory(root / "sub/deeper", "out.bin")},
      {repeated("sub/./../", 3000) + "sub/deeper/out.bin",
       describeDirectory(root / "sub/deeper", "out.bin")},
      {"sub/" + repeated("../", 3000) + std::string(root.relative_path()) +
           "/sub/out.bin",
       describeDirectory(root / "sub", "out.bin")},
      {"l1/deeper/out.bin", describeDirectory(root / "sub/deeper", "out.bin")},
      {repeated("self/", 40) + "sub/out.bin",
       describeDirectory(root / "sub", "out.bin")},
      {repeated("self/", 41) + "sub/out.bin", tooManyLinks},
      {repeated("l1/../", 3) + "l1/out.bin", tooManyLinks},
      {down + repeated("../", Depth) + "sub/out.bin",
       describeDirectory(root / "sub", "out.bin")},
      {down + repeated("../", Depth) + down + "out.bin",
       describeDirectory(root / down, "out.bin")},
      // Their link steers the way first; met again, with the way in their
      // hands, it is under their control, shown as the way walked to it.
      {"sub/../" + theirs + "/../" + theirs + "/out.bin",
       describeDirectory(root / "sub", "out.bin",
                         isRoot() ? scratch.name("sub/../sub/../theirs") : "")},
  };
  bool filtered = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 80));
    const std::string name = scratch.name(c.name);
    EXPECT_EQ(describeLocation(name), c.expected);
    for (const int error : {ENOSYS, EPERM}) {
      for (const rlim_t descriptors : {rlim_t{0}, rlim_t{24}}) {
        SCOPED_TRACE(std::to_string(error) + " " + std::to_string(descriptors));
        const auto described = withoutOpenat2(
            error, [&] { return describeLocation(name); }, descriptors);
        if (described) {
          filtered = true;
          EXPECT_EQ(*described, c.expected);
        }
      }
    }
  }
  if (!filtered) {
    GTEST_SKIP() << "no seccomp filter can refuse openat2 here";
  }
}

}  // namespace
}  // namespace velmorix
