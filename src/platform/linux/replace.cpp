// The replace sequence: the new file renamed over the output's name in
// one step, and the directory made durable.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

#include "linux.h"

namespace velmorix::posix {

Error replaceName(const Location& location, const std::string& leaf) {
  const int directory = descriptor(location.directory);
  const char* target = location.leaf.c_str();
  // Held, so that an interruption finds the temporary either armed under
  // its own name or already in the output's place.
  const SignalsHeld held;
  if (::renameat(directory, leaf.c_str(), directory, target) == 0) {
    disarmTemporary();
    return {};
  }
  const int error = errno;
  if (error != EEXIST) {
    return Error(std::system_category().message(error), error == EBUSY);
  }
  // Some file systems (FAT through some FUSE drivers) cannot rename a
  // file over another. The old file is moved aside to a name of the
  // temporaries' kind first, and back if the new one cannot take its
  // place: at no moment is it lost, though for a moment the output's
  // name is empty.
  std::string aside;
  for (int attempt = 0; attempt < MostAttempts && aside.empty(); ++attempt) {
    std::string candidate = temporaryLeafName(entropy());
    if (::renameat(directory, target, directory, candidate.c_str()) == 0) {
      aside = std::move(candidate);
    } else if (errno != EEXIST) {
      return lastSystemError();
    }
  }
  if (aside.empty()) {
    return systemError(EEXIST);
  }
  if (::renameat(directory, leaf.c_str(), directory, target) != 0) {
    Error failed = lastSystemError();
    // Back in its place; failing that, it stays under the name aside.
    static_cast<void>(::renameat(directory, aside.c_str(), directory, target));
    return failed;
  }
  disarmTemporary();
  // The old output, no longer needed; left under that name if it cannot
  // be removed.
  static_cast<void>(::unlinkat(directory, aside.c_str(), 0));
  return {};
}

Error syncLocation(const Location& location, const NewFile& file) {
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
