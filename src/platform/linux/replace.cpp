// The replace itself: the new file renamed over the output's name in one
// step (where the file system cannot do that, the old file moved aside
// first), the look at where the new file went, and the directory made
// durable. What a name holds and the calls settling uses are in
// names.cpp, the name's lock in lock.cpp.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <string>
#include <system_error>
#include <utility>

#include "linux.h"

namespace velmorix::posix {

int renameUnlessTaken(int directory, const char* from, const char* to) {
  if (::renameat2(directory, from, directory, to, RENAME_NOREPLACE) == 0) {
    return 0;
  }
  if (errno != EINVAL && errno != ENOSYS) {
    return -1;
  }
  return ::renameat(directory, from, directory, to);
}

namespace {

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
  if (!pinOf(file).isValid() ||
      ::fstat(descriptor(pinOf(file)), &status) != 0 || status.st_nlink != 0) {
    return LostName::No;
  }
  std::string directoryPath;
  std::string filePath;
  if (!pathOf(descriptor(location.directory), directoryPath) ||
      !pathOf(descriptor(pinOf(file)), filePath)) {
    return LostName::Untold;
  }
  return filePath == joined(directoryPath, location.leaf) + " (deleted)"
             ? LostName::Yes
             : LostName::No;
}

}  // namespace

Error LinuxPlatform::replace(const Location& location, NewFile& file) {
  // Blocked, so that an interruption finds the temporary either armed
  // under its own name or already in the output's place. Once the
  // output's name has changed, they stay blocked until the process ends.
  SignalsBlocked blocked;
  const int directory = descriptor(location.directory);
  const char* target = location.leaf.c_str();
  const std::string& aside = file.asideLeaf;
  if (file.hold && entryHoldsSize(directory)) {
    // The file the rename replaces, held from here until the directory is
    // synced, where the file system frees a replaced file's clusters as its
    // last holder lets go (FAT, exFAT): the freed clusters are then written
    // after the renamed entry is on the medium. A drive writes back in any
    // order between two flushes: freed in the same span as the entry was
    // written, a power cut could leave the old entry with its clusters
    // free, neither old nor new. Nothing there, or not to be opened:
    // nothing to hold.
    file.hold->replaced = FileHandle{
        ::openat(directory, target, O_PATH | O_NOFOLLOW | O_CLOEXEC)};
  }
  // Another run may empty the name for a moment; a few more tries then.
  constexpr int Tries = 3;
  for (int attempt = 0; attempt < Tries; ++attempt) {
    if (::renameat(directory, file.leaf.c_str(), directory, target) == 0) {
      blocked.untilExit();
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
    blocked.untilExit();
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

Error LinuxPlatform::locate(const Location& location, const NewFile& file,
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
    case LostName::Untold: {
      // No /proc: where nobody but the caller (and the administrator) may
      // create, rename or remove names in the directory, as the leftover
      // policy is told it, only a later run of the caller's took the name;
      // anywhere else it cannot be told.
      PlaceFacts place;
      const bool alone = !describePlace(location, place) &&
                         place.directoryOwner == place.caller &&
                         !place.othersMayWrite;
      placement = alone ? Placement::Superseded : Placement::Untold;
      return {};
    }
    case LostName::No:
      break;
  }
  if (!named) {
    return systemError(error);  // the name holds nothing to tell
  }
  placement = Placement::Elsewhere;
  return {};
}

namespace {

Error syncPlace(const Location& location, const NewFile& file) {
  // The new file's own sync first, where the directory entry holds the
  // size: on FAT it writes the file's directory entry where the rename put
  // it (with its clusters and size), which the directory's sync does not.
  // Without it a power cut after the run could find the output gone or
  // empty.
  if (syncableOf(file).isValid() &&
      entryHoldsSize(descriptor(location.directory)) &&
      ::fsync(descriptor(syncableOf(file))) != 0) {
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
  if (errno != EACCES || !syncableOf(file).isValid()) {
    return lastSystemError();
  }
  // A directory the caller may write but not read: its whole file
  // system is synced instead, through the new file.
  if (::syncfs(descriptor(syncableOf(file))) != 0) {
    return lastSystemError();
  }
  return {};
}

}  // namespace

Error LinuxPlatform::syncDirectory(const Location& location, NewFile& file) {
  Error error = syncPlace(location, file);
  // The replaced file's clusters freed only now (FAT, exFAT): the path
  // handle replace() kept of it is closed.
  if (file.hold && file.hold->replaced.isValid()) {
    ::close(descriptor(file.hold->replaced));
    file.hold->replaced = FileHandle{};
  }
  return error;
}

}  // namespace velmorix::posix
