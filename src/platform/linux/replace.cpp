// The replace sequence's calls: the new file renamed over the output's
// name in one step (where the file system cannot do that, the old file
// moved aside first), what a name holds, renames that never replace,
// removal of a name that still holds a given file, the lock on a name,
// and the directory made durable.

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "file_names.h"
#include "linux.h"

namespace velmorix::posix {

namespace {

// Renames `from` to `to` in `directory` unless `to` exists. Where the file
// system does not know the flag, a plain rename: the sequence uses it
// only where the file system has refused to rename over a file, and a
// settle only for a name it found empty.
int renameUnlessTaken(int directory, const char* from, const char* to) {
  if (::renameat2(directory, from, directory, to, RENAME_NOREPLACE) == 0) {
    return 0;
  }
  if (errno != EINVAL && errno != ENOSYS) {
    return -1;
  }
  return ::renameat(directory, from, directory, to);
}

// Whether `leaf` of `directory` holds the file `identity` itself.
bool holds(int directory, const std::string& leaf,
           const FileIdentity& identity) {
  struct stat status {};
  return ::fstatat(directory, leaf.c_str(), &status, AT_SYMLINK_NOFOLLOW) ==
             0 &&
         identityOf(status) == identity;
}

// The text of the link /proc/self/fd/N for `handle`: the path of what it
// holds, ending in " (deleted)" once that has no name left.
bool pathOf(int handle, std::string& path) {
  const std::string link = "/proc/self/fd/" + std::to_string(handle);
  std::string text(PATH_MAX + sizeof " (deleted)", '\0');
  const ssize_t length = ::readlink(link.c_str(), text.data(), text.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= text.size()) {
    return false;
  }
  text.resize(static_cast<std::size_t>(length));
  path = std::move(text);
  return true;
}

// Whether the new file, no longer at the output's name, took it and lost
// it to a file renamed over it since: it has no name left, and the last
// one it had was the output's.
enum class LostName { No, Yes, Untold };

// Only /proc tells a file's last name; without it, a file with no name
// left may have lost the output's or its own.
LostName lostNameToLaterFile(const Location& location, const NewFile& file) {
  struct stat status {};
  if (!file.pin.isValid() || ::fstat(descriptor(file.pin), &status) != 0 ||
      status.st_nlink != 0) {
    return LostName::No;
  }
  std::string directoryPath;
  std::string filePath;
  if (!pathOf(descriptor(location.directory), directoryPath) ||
      !pathOf(descriptor(file.pin), filePath)) {
    return LostName::Untold;
  }
  return filePath == joined(directoryPath, location.leaf) + " (deleted)"
             ? LostName::Yes
             : LostName::No;
}

// Whether nobody but the caller (and the system's administrator) may
// create, rename or remove names in `directory`: only the caller's own
// runs can then have taken a name from the new file.
bool isCallersAlone(int directory) {
  struct stat status {};
  if (statFacts(directory, status) != 0) {
    return false;
  }
  const access::Caller caller = callerFacts();
  const access::Directory place = directoryFacts(directory, status);
  return place.ownerMapping == access::Mapping::Mapped &&
         place.owner == caller.user &&
         !access::othersMayWrite(place, caller, systemGroups());
}

// Puts the new `file` in the place of `location.leaf`, with the cleanup
// signals held by `held`. Once the output's name has changed, they stay
// held until the process ends.
Error renameIntoPlace(const Location& location, const NewFile& file,
                      SignalsHeld& held) {
  const int directory = descriptor(location.directory);
  const char* target = location.leaf.c_str();
  const std::string& aside = file.asideLeaf;
  // Another run may empty the name for a moment; a few more tries then.
  constexpr int Tries = 3;
  for (int attempt = 0; attempt < Tries; ++attempt) {
    if (::renameat(directory, file.leaf.c_str(), directory, target) == 0) {
      held.untilExit();
      disarmTemporary();
      return {};
    }
    const int error = errno;
    if (error != EEXIST || aside.empty()) {
      return Error(std::system_category().message(error), error == EBUSY);
    }
    // Some file systems (FAT through some FUSE drivers) cannot rename a
    // file over another. The old file is moved aside first, under a name
    // that says which image replaced it, and back if the new one cannot
    // take its place: at no moment is it lost, though for a moment the
    // output's name is empty. No rename here replaces anything. A run
    // killed meanwhile leaves it aside; the next run placing the same
    // image into the name settles it (replace_sequence.h).
    if (renameUnlessTaken(directory, target, aside.c_str()) != 0) {
      const int moveError = errno;
      if (moveError == ENOENT) {
        continue;  // gone meanwhile: the name is free
      }
      // Nothing has moved.
      if (moveError == EEXIST) {
        return Error("the old one cannot be moved aside: " + aside + " exists");
      }
      // No name of its own beside it fits this file system.
      if (moveError == ENAMETOOLONG) {
        return Error("the name is too long to replace safely");
      }
      return systemError(moveError);
    }
    held.untilExit();
    struct stat moved {};
    const bool known =
        ::fstatat(directory, aside.c_str(), &moved, AT_SYMLINK_NOFOLLOW) == 0;
    if (renameUnlessTaken(directory, file.leaf.c_str(), target) == 0) {
      disarmTemporary();
      // The old output is removed only where the name holds this run's
      // new file itself (pinned, so no other file has its identity). Left
      // aside where it cannot be removed: the next run placing the same
      // image removes it.
      if (known && holds(directory, location.leaf, file.identity) &&
          holds(directory, aside, identityOf(moved))) {
        static_cast<void>(::unlinkat(directory, aside.c_str(), 0));
      }
      return {};
    }
    const int failed = errno;
    // Back in its place, where the name is still empty.
    if (known && holds(directory, aside, identityOf(moved)) &&
        renameUnlessTaken(directory, aside.c_str(), target) == 0) {
      return systemError(failed);
    }
    return Error(std::system_category().message(failed) +
                 "; the old one is left as " + aside);
  }
  return systemError(EEXIST);
}

// The mount id of the file system `directory` is on: statx's, or where
// it has none (before Linux 5.8) the mnt_id line of /proc/self/fdinfo.
bool mountIdOf(int directory, std::uint64_t& id) {
  struct statx status {};
  if (::statx(directory, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID,
              &status) == 0 &&
      (status.stx_mask & STATX_MNT_ID) != 0) {
    id = status.stx_mnt_id;
    return true;
  }
  const std::string name = "/proc/self/fdinfo/" + std::to_string(directory);
  const Descriptor info(::open(  // NOLINT: vararg
      name.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!info.isOpen() || !isProcfs(info.get())) {
    return false;
  }
  std::array<char, 512> text{};
  const ssize_t count = ::read(info.get(), text.data(), text.size() - 1);
  if (count <= 0) {
    return false;
  }
  const std::string_view read(text.data(), static_cast<std::size_t>(count));
  constexpr std::string_view Key = "\nmnt_id:";
  const std::size_t at = read.find(Key);
  if (at == std::string_view::npos) {
    return false;
  }
  std::uint64_t value = 0;
  bool digits = false;
  for (std::size_t i = at + Key.size(); i < read.size(); ++i) {
    const char c = read[i];
    if (c == ' ' || c == '\t') {
      continue;
    }
    if (c < '0' || c > '9') {
      break;
    }
    constexpr std::uint64_t Ten = 10;
    value = value * Ten + static_cast<std::uint64_t>(c - '0');
    digits = true;
  }
  id = value;
  return digits;
}

// The type of the mount `id` as /proc/self/mountinfo gives it ("fuseblk",
// "fuse.fusefat"), or "" where it cannot be read.
std::string mountType(std::uint64_t id) {
  const Descriptor table(::open(  // NOLINT: vararg
      "/proc/self/mountinfo", O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!table.isOpen() || !isProcfs(table.get())) {
    return {};
  }
  const std::string prefix = std::to_string(id) + " ";
  std::string line;
  std::array<char, 4096> buffer{};
  // A line longer than this is no line of the mount sought: skipped.
  constexpr std::size_t LongestLine = std::size_t{64} * 1024;
  bool skipping = false;
  while (true) {
    const ssize_t count = ::read(table.get(), buffer.data(), buffer.size());
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0) {
      return {};
    }
    for (const char c :
         std::string_view(buffer.data(), static_cast<std::size_t>(count))) {
      if (c != '\n') {
        if (!skipping && line.size() < LongestLine) {
          line += c;
        } else {
          skipping = true;
        }
        continue;
      }
      if (!skipping && line.compare(0, prefix.size(), prefix) == 0) {
        // The optional fields end at " - ": the type follows.
        const std::size_t separator = line.find(" - ");
        if (separator == std::string::npos) {
          return {};
        }
        const std::size_t start = separator + 3;
        return line.substr(start, line.find(' ', start) - start);
      }
      line.clear();
      skipping = false;
    }
  }
}

// Whether the FUSE driver of a mount of `type` may keep a file's size in
// its directory entry: FAT's and exFAT's drivers, and NTFS's, whose
// directory index holds a copy of it. A driver that mountinfo does not
// name (a plain "fuse" or "fuseblk", as exfat-fuse and ntfs-3g mount a
// device) may be any of them.
bool fuseMayKeepSizeInEntry(std::string_view type) {
  if (type == "fuse" || type == "fuseblk") {
    return true;
  }
  std::string_view driver;
  for (const std::string_view kind : {"fuse.", "fuseblk."}) {
    if (type.substr(0, kind.size()) == kind) {
      driver = type.substr(kind.size());
    }
  }
  if (driver.empty()) {
    return true;  // no FUSE type: not known
  }
  constexpr std::array<std::string_view, 9> Keeping = {
      "fusefat",    "vfat",    "msdos",      "fat", "exfat",
      "exfat-fuse", "ntfs-3g", "lowntfs-3g", "ntfs"};
  return std::any_of(Keeping.begin(), Keeping.end(),
                     [&](std::string_view keeps) { return driver == keeps; });
}

// Whose file systems write a file's size in its directory entry, which
// the directory's sync does not write: the new file is synced once more
// where the rename put it. FUSE: decided by the driver the mount's type
// names; where it cannot be told (no /proc, no mount id), synced.
bool entryHoldsSize(int directory) {
  constexpr auto MsdosMagic = 0x4d44;
  constexpr auto ExfatMagic = 0x2011BAB0;
  constexpr auto FuseMagic = 0x65735546;
  struct statfs status {};
  if (::fstatfs(directory, &status) != 0) {
    return true;  // not known: synced, as costs only time
  }
  const auto type = static_cast<unsigned long>(status.f_type);
  if (type == MsdosMagic || type == ExfatMagic) {
    return true;
  }
  if (type != FuseMagic) {
    return false;
  }
  std::uint64_t id = 0;
  if (!mountIdOf(directory, id)) {
    return true;
  }
  const std::string mount = mountType(id);
  return mount.empty() || fuseMayKeepSizeInEntry(mount);
}

}  // namespace

Error replaceName(const Location& location, const NewFile& file) {
  // Held, so that an interruption finds the temporary either armed under
  // its own name or already in the output's place.
  SignalsHeld held;
  return renameIntoPlace(location, file, held);
}

Error locateNewFile(const Location& location, const NewFile& file,
                    Placement& placement) {
  struct stat status {};
  const bool named =
      ::fstatat(descriptor(location.directory), location.leaf.c_str(), &status,
                AT_SYMLINK_NOFOLLOW) == 0;
  if (named && identityOf(status) == file.identity) {
    placement = Placement::AtName;
    return {};
  }
  const int error = errno;
  switch (lostNameToLaterFile(location, file)) {
    case LostName::Yes:
      placement = Placement::Superseded;
      return {};
    case LostName::Untold:
      // No /proc: in a directory that is the caller's alone, only a later
      // run of the caller's took the name; anywhere else it cannot be
      // told.
      placement = isCallersAlone(descriptor(location.directory))
                      ? Placement::Superseded
                      : Placement::Untold;
      return {};
    case LostName::No:
      break;
  }
  if (!named) {
    return systemError(error);  // the name holds nothing to tell
  }
  placement = Placement::Elsewhere;
  return {};
}

Error describeNameAt(const Location& location, const std::string& leaf,
                     NameFacts& facts) {
  facts = NameFacts{};
  struct stat status {};
  if (::fstatat(descriptor(location.directory), leaf.c_str(), &status,
                AT_SYMLINK_NOFOLLOW) != 0) {
    // A name too long to be held holds nothing, nor does one the file
    // system refuses as invalid (fusefat: EINVAL for a long name).
    return errno == ENOENT || errno == ENAMETOOLONG || errno == EINVAL
               ? Error{}
               : lastSystemError();
  }
  // Its owner as a fact: on another user's FUSE file system, theirs.
  if (const std::optional<uid_t> owner =
          mountOwner(descriptor(location.directory))) {
    status.st_uid = *owner;
  }
  facts.exists = true;
  facts.regular = S_ISREG(status.st_mode);
  facts.links = static_cast<std::uint64_t>(status.st_nlink);
  facts.identity = identityOf(status);
  facts.owner = status.st_uid;
  facts.ownerUnmapped = userMapping(status.st_uid) != access::Mapping::Mapped;
  return {};
}

Error listNamesAt(const Location& location, const std::string& prefix,
                  std::vector<std::string>& names) {
  names.clear();
  // The held directory itself, opened for reading: no name is walked.
  Descriptor readable(::openat(descriptor(location.directory), ".",
                               O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!readable.isOpen()) {
    return lastSystemError();
  }
  DIR* const listing = ::fdopendir(readable.get());
  if (listing == nullptr) {
    return lastSystemError();
  }
  static_cast<void>(readable.release());
  constexpr std::size_t MostNames = 8;
  std::size_t seen = 0;
  errno = 0;
  // One thread: its buffer is this stream's alone.
  while (const dirent* entry =
             ::readdir(listing)) {  // NOLINT(concurrency-mt-unsafe)
    const std::string_view name(&entry->d_name[0]);
    if (name.substr(0, prefix.size()) == prefix) {
      names.emplace_back(name);
    }
    if (++seen >= Platform::LargestListing || names.size() >= MostNames) {
      break;
    }
  }
  const int error = errno;
  ::closedir(listing);
  return error == 0 ? Error{} : systemError(error);
}

void knowFileAt(const Location& location, const std::string& leaf,
                KnownFile& file) {
  file = KnownFile{};
  const int directory = descriptor(location.directory);
  const auto keyOf = [](const struct stat& status) {
    FileKey key;
    key.volume = static_cast<std::uint64_t>(status.st_dev);
    key.low = static_cast<std::uint64_t>(status.st_ino);
    return key;
  };
  struct stat status {};
  if (::fstatat(directory, leaf.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
    file.itself = keyOf(status);
  }
  if (::fstatat(directory, leaf.c_str(), &status, 0) == 0) {
    file.reached = keyOf(status);
  }
  // The directory's path as the kernel keeps it for the descriptor.
  std::array<char, PATH_MAX> path{};
  const std::string link = "/proc/self/fd/" + std::to_string(directory);
  const ssize_t length = ::readlink(link.c_str(), path.data(), path.size());
  if (length > 0 && static_cast<std::size_t>(length) < path.size()) {
    file.fullName = joined(
        std::string(path.data(), static_cast<std::size_t>(length)), leaf);
  }
}

Error describePlaceOf(const Location& location, PlaceFacts& facts) {
  const int directory = descriptor(location.directory);
  struct stat status {};
  if (statFacts(directory, status) != 0) {
    return lastSystemError();
  }
  const access::Caller caller = callerFacts();
  const access::Directory place = directoryFacts(directory, status);
  facts.caller = caller.user;
  facts.callerPrivileged = caller.privileged;
  facts.directoryOwner = place.owner;
  // A directory whose owner the namespace does not map may be anyone's.
  facts.othersMayWrite = place.ownerMapping != access::Mapping::Mapped ||
                         access::othersMayWrite(place, caller, systemGroups());
  return {};
}

Error openNameAt(const Location& location, const std::string& leaf,
                 FileHandle& file, FileIdentity& identity) {
  const int directory = descriptor(location.directory);
  const Descriptor node(
      ::openat(directory, leaf.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat status {};
  if (!node.isOpen() || ::fstat(node.get(), &status) != 0) {
    return lastSystemError();
  }
  if (!S_ISREG(status.st_mode)) {
    return systemError(EINVAL);  // opened for reading only as a file
  }
  // Without waiting: a write lease another user holds on their file
  // would keep a plain open waiting until the kernel breaks it.
  Descriptor readable;
  if (Error error = reopenHeld(node.get(), directory, leaf,
                               O_RDONLY | O_NONBLOCK, readable)) {
    return error;
  }
  struct stat opened {};
  if (::fstat(readable.get(), &opened) != 0) {
    return lastSystemError();
  }
  if (identityOf(opened) != identityOf(status)) {
    return systemError(ESTALE);  // another file by that name meanwhile
  }
  identity = identityOf(opened);
  file = FileHandle{readable.release()};
  return {};
}

Error renameWithoutReplacing(const Location& location, const std::string& from,
                             const std::string& to) {
  const int directory = descriptor(location.directory);
  return renameUnlessTaken(directory, from.c_str(), to.c_str()) == 0
             ? Error{}
             : lastSystemError();
}

Error removeHeldName(const Location& location, const std::string& leaf,
                     const FileIdentity& identity) {
  const int directory = descriptor(location.directory);
  struct stat status {};
  if (::fstatat(directory, leaf.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return lastSystemError();
  }
  if (!S_ISREG(status.st_mode) || identityOf(status) != identity) {
    return Error("another file has taken its name");
  }
  return ::unlinkat(directory, leaf.c_str(), 0) == 0 ? Error{}
                                                     : lastSystemError();
}

namespace {

// Who holds a name's lock, as a run that found it taken can tell at once.
enum class Holder {
  Callers,  // a run of the caller's own user: worth waiting for
  Silent,   // nothing listens by the name: gone, or bound but not listening
  Other,    // anyone else, or anything that cannot be asked
};

// Asks what holds the lock at `address` who it is, without waiting on it:
// a run's lock listens, and the kernel tells whose process made it listen
// (SO_PEERCRED, in this process's user namespace). The socket does not
// block, so a holder whose queue of connections is full is Other too.
Holder askHolder(const sockaddr_un& address, socklen_t length) {
  const Descriptor probe(
      ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!probe.isOpen()) {
    return Holder::Other;
  }
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the API's
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address),
                length) != 0) {
    return errno == ECONNREFUSED ? Holder::Silent : Holder::Other;
  }
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(probe.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
      size != sizeof peer) {
    return Holder::Other;
  }
  return peer.uid == ::geteuid() ? Holder::Callers : Holder::Other;
}

}  // namespace

Error tryLockName(const Location& location, FileHandle& lock, bool& taken) {
  taken = false;
  struct stat status {};
  if (::fstat(descriptor(location.directory), &status) != 0) {
    return lastSystemError();
  }
  // The abstract namespace: no file is made, and the kernel lets go of
  // the name when the process ends, however it ends. Anyone may bind any
  // name there, and read every bound one from /proc/net/unix: the name is
  // a digest that shows neither the directory nor the leaf, and is the
  // caller's user's own.
  const std::string name =
      "Velmorix-replace-" +
      hexadecimal(replaceLockDigest(std::to_string(::geteuid()),
                                    static_cast<std::uint64_t>(status.st_dev),
                                    static_cast<std::uint64_t>(status.st_ino),
                                    location.leaf));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  static_assert(sizeof address.sun_path > 1 + 17 + 16);
  std::memcpy(&address.sun_path[1], name.data(), name.size());
  const auto length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  // A run binds the name and listens at once; one that finds the name
  // bound but nobody listening asks again a moment later, twice, and then
  // goes on without the lock, as it does for any holder that is not a run
  // of its own user: another user's process may bind any name, and the
  // replace stays correct without the lock.
  constexpr int Asks = 3;
  for (int ask = 1;; ++ask) {
    Descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.isOpen()) {
      return lastSystemError();
    }
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the API's
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address),
               length) == 0) {
      // Every ask of a waiting run stays in the queue until the lock is
      // let go (a run asks some 300 times in its 10 s at most); where the
      // system's bound on the queue is lower, or many runs wait, a full
      // queue sends the later ones on without the lock.
      if (::listen(socket.get(), SOMAXCONN) != 0) {
        return lastSystemError();
      }
      taken = true;
      lock = FileHandle{socket.release()};
      return {};
    }
    if (errno != EADDRINUSE) {
      return lastSystemError();
    }
    switch (askHolder(address, length)) {
      case Holder::Callers:
        return {};  // one of the caller's own runs: worth waiting for
      case Holder::Other:
        return Error("the name's lock is not one of the caller's runs");
      case Holder::Silent:
        if (ask == Asks) {
          return Error("the name's lock does not answer");
        }
        sleepFor(1);
        break;
    }
  }
}

void unlockName(FileHandle lock) {
  if (lock.isValid()) {
    ::close(descriptor(lock));
  }
}

Error syncLocation(const Location& location, const NewFile& file) {
  // The new file's own sync first, where the directory entry holds the
  // size: on FAT it writes the file's directory entry where the rename put
  // it (with its clusters and size), which the directory's sync does not,
  // while the old file's clusters are freed on disk at once. Without it a
  // power cut after the run could find the output gone or empty.
  if (file.syncable.isValid() &&
      entryHoldsSize(descriptor(location.directory)) &&
      ::fsync(descriptor(file.syncable)) != 0) {
    return lastSystemError();
  }
  const Descriptor readable(::openat(descriptor(location.directory), ".",
                                     O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (readable.isOpen()) {
    if (::fsync(readable.get()) == 0) {
      return {};
    }
    const int error = errno;
    // Some file systems cannot sync a directory; they need not.
    if (error == EINVAL || error == EOPNOTSUPP) {
      return {};
    }
    return systemError(error);
  }
  if (errno != EACCES || !file.syncable.isValid()) {
    return lastSystemError();
  }
  // A directory the caller may write but not read: its whole file
  // system is synced instead, through the new file.
  if (::syncfs(descriptor(file.syncable)) != 0) {
    return lastSystemError();
  }
  return {};
}

}  // namespace velmorix::posix
