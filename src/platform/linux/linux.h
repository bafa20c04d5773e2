// What the files of the Linux platform layer share: descriptors, errors
// and identities, and the Platform implementation, whose calls each file
// defines for its job.
//
// Names are walked from a held directory, each component opened as a path
// handle (O_PATH) that does not follow a symbolic link and cannot block or
// have the effects of opening a device (runs without links in one call).
// A link is followed by reading it, so that every link on the way is seen
// and judged: the program is often run as root in directories that other
// users control. Which nodes are trusted and what rights a new file gets
// is the access policy's to decide (access_policy.h); this layer gathers
// the facts it decides on (facts.cpp) and applies its decisions. What a
// handle is comes from fstat on it; a file is then opened for reading or
// writing through that same handle (/proc/self/fd/N), never by looking its
// name up again; only where /proc is missing is it opened by its name in
// the directory held since, and taken only if it is the same file.
//
// Windows' sharing modes have no direct counterpart here. They are
// rendered with advisory locks: a shared lock on the source while it is
// read, and an exclusive lock on the new output while it is written. These
// bind only programs that take such locks too.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "access_policy.h"
#include "platform.h"

namespace velmorix::posix {

// ---------------------------------------------------------------------------
// Descriptors, errors and identities.

inline int descriptor(FileHandle file) { return static_cast<int>(file.value); }
inline int descriptor(DirectoryHandle directory) {
  return static_cast<int>(directory.value);
}

inline Error systemError(int code) {
  return Error(std::system_category().message(code));
}
inline Error lastSystemError() { return systemError(errno); }

// A descriptor owned by one scope.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      reset(other.release());
    }
    return *this;
  }
  ~Descriptor() { reset(); }

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool isOpen() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

inline FileIdentity identityOf(const struct stat& status) {
  return {static_cast<std::uint64_t>(status.st_dev),
          static_cast<std::uint64_t>(status.st_ino)};
}

// Opens the file behind a path handle for reading or writing. The kernel
// resolves /proc/self/fd/N to the very file the handle holds, whatever
// its name meanwhile leads to; opening it checks the access rights as any
// open does.
inline int reopen(int pathHandle, int flags) {
  const std::string self = "/proc/self/fd/" + std::to_string(pathHandle);
  return ::open(self.c_str(), flags | O_CLOEXEC);  // NOLINT: vararg
}

// Opens the file behind the path handle `pathHandle` for reading, without
// waiting (a write lease another user holds on their file would keep a
// plain open waiting until the kernel breaks it): through /proc/self/fd
// where /proc is there, else by its name `leaf` in the held `directory` it
// was found in (-1 where there is none), without following a link. The
// caller compares what was opened with the path handle: by name, it may
// be another file put there meanwhile. (io.cpp)
Error reopenForReading(int pathHandle, int directory, const std::string& leaf,
                       Descriptor& opened);

// Tries at a name of the temporaries' kind that nothing has.
constexpr int MostAttempts = 100;

}  // namespace velmorix::posix

namespace velmorix {

// What the Linux layer keeps for a new file until it is released: a path
// handle of it, which keeps its inode number its own, and a second
// descriptor of it, to sync its file system with where the directory
// cannot be read (the new file may by then let nobody open it). On FAT
// and exFAT also a path handle of the file the rename replaces, from just
// before the rename until the directory is synced (replace.cpp).
struct NewFileHold {
  FileHandle pin;
  FileHandle syncable;
  FileHandle replaced;
};

// What the Linux layer keeps for a device or FIFO that openOutput() must
// open by its name (where /proc is missing): the directory that holds it,
// closed with the target, and its name there.
struct OutputHold {
  posix::Descriptor directory;
  std::string leaf;
};

// What the Linux layer keeps for a steered Location (Location::steered):
// the user whose link steered the way, whose the files reached from its
// directory must stay.
struct LocationHold {
  std::uint64_t steeringUser = 0;
};

}  // namespace velmorix

namespace velmorix::posix {

inline FileHandle pinOf(const NewFile& file) {
  return file.hold ? file.hold->pin : FileHandle{};
}
inline FileHandle syncableOf(const NewFile& file) {
  return file.hold ? file.hold->syncable : FileHandle{};
}

// ---------------------------------------------------------------------------
// Interruptions (interrupt.cpp): a temporary file that is still armed when
// SIGINT, SIGTERM or SIGHUP arrive is removed before the signal ends the
// process.

// Blocks the cleanup signals for the life of the object, or, after
// untilExit(), for the rest of the process's life: once the output's name
// has changed, an interruption could no longer leave the output as it
// was, and the run is let finish instead (a signal that arrives then is
// never delivered).
class SignalsBlocked {
 public:
  SignalsBlocked();
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;
  SignalsBlocked(SignalsBlocked&&) = delete;
  SignalsBlocked& operator=(SignalsBlocked&&) = delete;
  ~SignalsBlocked();

  void untilExit() { kept_ = true; }

 private:
  sigset_t previous_{};
  bool kept_ = false;
};

// The temporary `leaf` of `directory` is removed if a cleanup signal
// arrives, until disarmTemporary(). Called with the signals blocked.
void armTemporary(int directory, const std::string& leaf);
void disarmTemporary();
// Descriptors of the armed temporary that a cleanup signal closes before
// it removes the file, as discard() does (new_file.cpp). Called with the
// signals blocked.
void armDescriptors(std::initializer_list<int> handles);
// `handle` has just been closed: no longer closed by a cleanup signal.
void forgetArmedDescriptor(int handle);

// ---------------------------------------------------------------------------
// The facts the access policy decides on (facts.cpp).

// Who runs the program, with the umask now in force.
access::Caller callerFacts();

// How the caller's user namespace shows the owner `user`, or the group
// `group`.
access::Mapping userMapping(std::uint64_t user);
access::Mapping groupMapping(std::uint64_t group);

// The caller's own /proc/self/`name`, read whole from procfs through no
// other mount; nothing where it cannot be had so.
std::optional<std::string> readOwnProcFile(const char* name);

// The whole content of the small regular file open as `file` (a few MiB
// at most), or nothing.
std::optional<std::string> readWhole(const Descriptor& file);

// The number that `text` writes in decimal digits alone, or nothing.
std::optional<std::uint64_t> numberOf(std::string_view text);

// fstat of `file`, with its owner as a fact (mounts.cpp): on a FUSE file
// system that another user mounted, that user (where who mounted it
// cannot be told, an id nobody here has). -1 with errno where fstat
// fails.
int statFacts(int file, struct stat& status);

// Whom every node on the file system of `file` counts as owned by,
// whatever it says (the user who mounted a FUSE file system, or an id
// nobody here has where that cannot be told); nothing where owners are
// as the file system says.
std::optional<uid_t> mountOwner(int file);

// A mount's line of /proc/self/mountinfo: its type ("ext4", "fuseblk",
// "fuse.fusefat") and, for FUSE, the user it says mounted it.
struct MountEntry {
  std::string type;
  std::optional<std::uint64_t> userId;
};
std::optional<MountEntry> mountEntry(std::string_view mountInfo,
                                     std::uint64_t mount);

// Who mounted the FUSE file system of `entry`: its user_id=, where it
// says one (root for virtiofs, which only root mounts and says none).
std::optional<std::uint64_t> mounterOf(const MountEntry& entry);

// Whether `file` is on a FUSE file system.
bool onFuse(int file);

// Whether the file system of `directory` may keep a file's size in its
// directory entry, which the directory's sync does not write (FAT, exFAT,
// and their FUSE drivers and NTFS's; a FUSE mount whose driver cannot be
// told): the new file is synced once more where the rename put it.
bool entryHoldsSize(int directory);

// Renames `from` to `to` in `directory` unless `to` exists (replace.cpp).
// Where the file system does not know the flag, a plain rename: used only
// where the file system has refused to rename over a file, and for a name
// found empty.
int renameUnlessTaken(int directory, const char* from, const char* to);

// The members of groups, from the system's own lists (/etc/group and
// /etc/passwd), read once, when first asked (groups.cpp, as GroupLists).
const access::Groups& systemGroups();

// The members of every group that the text of /etc/group lists, with the
// users whose primary group /etc/passwd says it is. Not `whole` where the
// lists hold a line that other readers may take from elsewhere, or an id
// whose meaning depends on the reader; a group whose own line is not
// read for sure is Listing::Unknown.
struct GroupLists {
  bool whole = false;
  std::unordered_map<access::Id, access::GroupMembers> groups;

  [[nodiscard]] access::GroupMembers membersOf(access::Id group) const;
};
GroupLists groupLists(std::string_view passwd, std::string_view group);

// What statFacts told of a node, with whose file system it is on, and of
// the directory `directory`, with its access list.
access::Node nodeFacts(const struct stat& status, bool kernelFileSystem);
// Its access list is read where the group class may write, or where it is
// `searched` (for couldReach); otherwise it is not known.
access::Directory directoryFacts(int directory, const struct stat& status,
                                 bool searched = false);

bool isProcfs(int directory);

// Whether the directory open for reading `readable` has an access list
// (access_list.cpp, as the two below), and, where `wanted`, its entries,
// where they can be read whole.
access::Presence readDirectoryAccessList(
    int readable, bool wanted, std::optional<access::AccessList>& entries);

// The access list of the open file `file` (whose mode is `mode`), where
// it has one beyond its permission bits. One that cannot be read or
// understood is given as a list that lets nobody but the owner in.
std::optional<access::AccessList> readAccessList(int file, std::uint32_t mode);

// Gives the open file `file` the access list `list`: 0, or the errno
// (ENOTSUP where the file system stores none).
int writeAccessList(int file, const access::AccessList& list);

// Whether the owner `user` of a file in `directory` could reach it, from
// the root down (see access::couldReach).
bool ownerCouldReach(int directory, std::uint64_t user);

// A directory's path and a name in it, joined with one slash.
std::string joined(const std::string& directory, const std::string& name);

// ---------------------------------------------------------------------------
// The Platform interface on Linux. Each call is defined in the file that
// does its job, named after each below; it holds nothing from one call to
// the next.

// Different for each call and each process (new_file.cpp).
std::uint64_t entropy();

class LinuxPlatform final : public Platform {
 public:
  // interrupt.cpp: makes the process ready for the run: standard
  // descriptors the caller closed are taken by placeholders, SIGPIPE and
  // SIGXFSZ are ignored, and the cleanup signals get their handler.
  LinuxPlatform();

  // walk.cpp
  Error openLocation(const std::string& name, Location& location) override;
  void closeDirectory(DirectoryHandle directory) override;

  // source.cpp
  Error openSource(const Location& location, FileHandle& file,
                   access::Source& facts, FileIdentity& identity) override;

  // io.cpp
  Error seek(FileHandle file, std::int64_t offset, SeekOrigin origin,
             std::int64_t& position) override;
  Error read(FileHandle file, void* buffer, std::size_t size,
             std::int64_t& count) override;
  Error write(FileHandle file, const void* buffer, std::size_t size) override;
  Error flush(FileHandle file) override;
  Error close(FileHandle file) override;
  void sleep(unsigned milliseconds) override;
  std::uint64_t monotonicMilliseconds() override;
  Error writeStandardOutput(std::string_view text) override;
  // A terminal here stays open when a program in it ends.
  bool consoleClosesAtExit() override { return false; }
  void waitForKey() override {}

  // output.cpp
  Error inspectOutput(const Location& location, OutputTarget& target) override;
  Error openOutput(const OutputTarget& target, FileHandle& file) override;

  // new_file.cpp
  Error createTemporary(const Location& location, NewFile& created) override;
  Error discard(const Location& location, NewFile& file) override;
  void release(const Location& location, NewFile& file) override;

  // access.cpp
  Error setAccess(FileHandle file, const access::Source& source,
                  const OutputTarget& target) override;

  // replace.cpp
  Error replace(const Location& location, NewFile& file) override;
  Error locate(const Location& location, const NewFile& file,
               Placement& placement) override;
  Error syncDirectory(const Location& location, NewFile& file) override;

  // names.cpp
  Error describeName(const Location& location, const std::string& leaf,
                     NameFacts& facts) override;
  void knowFile(const Location& location, const std::string& leaf,
                KnownFile& file) override;
  bool sameFullName(const std::string& a, const std::string& b) override {
    return a == b;
  }
  Error listNames(const Location& location, const std::string& prefix,
                  std::vector<std::string>& names) override;
  Error describePlace(const Location& location, PlaceFacts& facts) override;
  Error openName(const Location& location, const std::string& leaf,
                 FileHandle& file, FileIdentity& identity) override;
  Error renameName(const Location& location, const std::string& from,
                   const std::string& to) override;
  Error removeName(const Location& location, const std::string& leaf,
                   const FileIdentity& identity) override;

  // lock.cpp
  Error tryLock(const Location& location, FileHandle& lock,
                bool& taken) override;
  void unlock(FileHandle lock) override;
};

}  // namespace velmorix::posix
