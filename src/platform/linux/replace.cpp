// The replace sequence: the new file renamed over the output's name in
// one step (where the file system cannot do that, the old file moved
// aside first), runs into the same directory kept apart by a lock, and
// the directory made durable.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>
#include <system_error>
#include <utility>

#include "linux.h"

namespace velmorix::posix {

namespace {

// How long a run waits for another to let go of the directory's lock. A
// run holds it only for its few renames and a sync; one that does not let
// go within this time is stopped or hostile, and the sequence goes on
// without it.
constexpr unsigned LongestLockWaitMilliseconds = 10000;
constexpr unsigned LongestLockPollMilliseconds = 32;

// Renames `from` to `to` in `directory` unless `to` exists. Where the file
// system does not know the flag, a plain rename: this is used only where
// the file system has just refused to rename over a file.
int renameUnlessTaken(int directory, const char* from, const char* to) {
  if (::renameat2(directory, from, directory, to, RENAME_NOREPLACE) == 0) {
    return 0;
  }
  if (errno != EINVAL && errno != ENOSYS) {
    return -1;
  }
  return ::renameat(directory, from, directory, to);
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
// one it had was the output's. Only /proc tells a file's last name;
// without it, this cannot be told.
bool lostNameToLaterFile(const Location& location, const NewFile& file) {
  struct stat status {};
  std::string directoryPath;
  std::string filePath;
  return file.pin.isValid() && ::fstat(descriptor(file.pin), &status) == 0 &&
         status.st_nlink == 0 &&
         pathOf(descriptor(location.directory), directoryPath) &&
         pathOf(descriptor(file.pin), filePath) &&
         filePath == joined(directoryPath, location.leaf) + " (deleted)";
}

// Puts the new file `leaf` in the place of `location.leaf`, with the
// cleanup signals held by `held`. Once the output's name has changed,
// they stay held until the process ends.
Error renameIntoPlace(const Location& location, const std::string& leaf,
                      SignalsHeld& held) {
  const int directory = descriptor(location.directory);
  const char* target = location.leaf.c_str();
  const std::string aside = movedAsideLeafName(location.leaf);
  // Another run may empty the name for a moment; a few more tries then.
  constexpr int Tries = 3;
  for (int attempt = 0; attempt < Tries; ++attempt) {
    if (::renameat(directory, leaf.c_str(), directory, target) == 0) {
      held.untilExit();
      disarmTemporary();
      return {};
    }
    const int error = errno;
    if (error != EEXIST) {
      return Error(std::system_category().message(error), error == EBUSY);
    }
    // Some file systems (FAT through some FUSE drivers) cannot rename a
    // file over another. The old file is moved aside first, under a name
    // that says whose it is, and back if the new one cannot take its
    // place: at no moment is it lost, though for a moment the output's
    // name is empty. A run killed meanwhile leaves it aside, and the next
    // run into the same name puts it back (see settleMovedAside).
    if (renameUnlessTaken(directory, target, aside.c_str()) != 0) {
      if (errno == ENOENT) {
        continue;  // gone meanwhile: the name is free
      }
      return lastSystemError();  // nothing has moved
    }
    held.untilExit();
    struct stat moved {};
    const bool known =
        ::fstatat(directory, aside.c_str(), &moved, AT_SYMLINK_NOFOLLOW) == 0;
    if (::renameat(directory, leaf.c_str(), directory, target) == 0) {
      disarmTemporary();
      // The old output, no longer needed. Left aside only if it cannot be
      // removed; the next run into the name removes it.
      static_cast<void>(::unlinkat(directory, aside.c_str(), 0));
      return {};
    }
    const int failed = errno;
    // Back in its place; or, where another writer's file has taken the
    // name meanwhile, removed.
    static_cast<void>(settleMovedAside(directory, location.leaf));
    struct stat left {};
    if (known &&
        ::fstatat(directory, aside.c_str(), &left, AT_SYMLINK_NOFOLLOW) == 0 &&
        identityOf(left) == identityOf(moved)) {
      return Error(std::system_category().message(failed) +
                   "; the old one is left as " + aside);
    }
    return systemError(failed);
  }
  return systemError(EEXIST);
}

}  // namespace

int lockDirectory(int directory) {
  Descriptor readable(
      ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!readable.isOpen()) {
    return -1;  // a directory the caller may write but not read
  }
  unsigned waited = 0;
  unsigned pause = 1;
  while (::flock(readable.get(), LOCK_EX | LOCK_NB) != 0) {
    if ((errno != EWOULDBLOCK && errno != EINTR) ||
        waited >= LongestLockWaitMilliseconds) {
      return -1;  // a file system without locks, or a holder that stays
    }
    sleepFor(pause);
    waited += pause;
    pause = pause < LongestLockPollMilliseconds ? pause * 2 : pause;
  }
  return readable.release();
}

Error settleMovedAside(int directory, const std::string& leaf) {
  const std::string aside = movedAsideLeafName(leaf);
  struct stat asideStatus {};
  if (::fstatat(directory, aside.c_str(), &asideStatus, AT_SYMLINK_NOFOLLOW) !=
      0) {
    return errno == ENOENT ? Error{} : lastSystemError();
  }
  if (!S_ISREG(asideStatus.st_mode)) {
    return {};  // none of the program's: left alone
  }
  struct stat atName {};
  if (::fstatat(directory, leaf.c_str(), &atName, AT_SYMLINK_NOFOLLOW) == 0) {
    // The new file took the name before the old one could be removed.
    if (S_ISREG(atName.st_mode) &&
        ::unlinkat(directory, aside.c_str(), 0) != 0) {
      return lastSystemError();
    }
    return {};
  }
  if (errno != ENOENT) {
    return lastSystemError();
  }
  if (renameUnlessTaken(directory, aside.c_str(), leaf.c_str()) != 0) {
    return lastSystemError();
  }
  return {};
}

Error replaceName(const Location& location, NewFile& file) {
  if (!file.lock.isValid()) {
    file.lock = FileHandle{lockDirectory(descriptor(location.directory))};
  }
  // Held, so that an interruption finds the temporary either armed under
  // its own name or already in the output's place.
  SignalsHeld held;
  return renameIntoPlace(location, file.leaf, held);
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
  if (lostNameToLaterFile(location, file)) {
    placement = Placement::Superseded;
    return {};
  }
  if (!named) {
    return systemError(error);  // the name holds nothing to tell
  }
  placement = Placement::Elsewhere;
  return {};
}

Error recoverName(const Location& location) {
  const int directory = descriptor(location.directory);
  struct stat status {};
  const std::string aside = movedAsideLeafName(location.leaf);
  if (::fstatat(directory, aside.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Error{} : lastSystemError();
  }
  // Taken in turn with the runs that replace: one of them may be in the
  // middle of its sequence, with the old file aside for a moment.
  const Descriptor lock(lockDirectory(directory));
  const SignalsHeld held;
  return settleMovedAside(directory, location.leaf);
}

Error syncLocation(const Location& location, const NewFile& file) {
  // The new file's own sync first: on FAT it writes the file's directory
  // entry where the rename put it (with its clusters and size), which the
  // directory's sync does not, while the old file's clusters are freed on
  // disk at once. Without it a power cut after the run could find the
  // output gone or empty.
  if (file.syncable.isValid() && ::fsync(descriptor(file.syncable)) != 0) {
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
