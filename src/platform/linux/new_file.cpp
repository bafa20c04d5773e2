// The new file: made beside the output under a name of its own, private,
// armed so that an interruption removes it, and pinned so that its
// identity cannot pass to another file until its place has been checked.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <utility>

#include "file_names.h"
#include "linux.h"

namespace velmorix::posix {

std::uint64_t entropy() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return entropyOf(static_cast<std::uint64_t>(getpid()),
                   static_cast<std::uint64_t>(now.tv_nsec) ^
                       (static_cast<std::uint64_t>(now.tv_sec) << 20U));
}

Error LinuxPlatform::createTemporary(const Location& location,
                                     NewFile& created) {
  if (!location.foreignLink.empty()) {
    return foreignLinkError(location.foreignLink);
  }
  // Private until its rights are set. Hidden, and of fixed length, so
  // that any valid target name leaves room for it.
  constexpr mode_t PrivateMode = 0600;
  const int directory = descriptor(location.directory);
  for (int attempt = 0; attempt < MostAttempts; ++attempt) {
    std::string leaf = temporaryLeafName(entropy());
    const SignalsBlocked blocked;
    Descriptor file(::openat(directory, leaf.c_str(),
                             O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                             PrivateMode));
    if (!file.isOpen()) {
      if (errno == EEXIST) {
        continue;
      }
      return lastSystemError();
    }
    armTemporary(directory, leaf);
    static_cast<void>(::flock(file.get(), LOCK_EX | LOCK_NB));
    // Held until the name is checked: while any handle holds the file,
    // its inode number cannot pass to a file swapped in for it.
    Descriptor pinned(
        ::openat(directory, leaf.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    // Kept to sync the file system where the directory cannot be read:
    // the new file may by then have rights that let nobody open it.
    Descriptor syncable(::fcntl(file.get(), F_DUPFD_CLOEXEC, 0));
    struct stat status {};
    struct stat pinnedStatus {};
    if (::fstat(file.get(), &status) != 0 || !pinned.isOpen() ||
        !syncable.isOpen() || ::fstat(pinned.get(), &pinnedStatus) != 0 ||
        identityOf(pinnedStatus) != identityOf(status)) {
      Error error = lastSystemError();
      // Closed before the name is removed, as in discard().
      file.reset();
      pinned.reset();
      syncable.reset();
      ::unlinkat(directory, leaf.c_str(), 0);
      disarmTemporary();
      return error;
    }
    auto hold = std::make_unique<NewFileHold>();
    armDescriptors({file.get(), pinned.get(), syncable.get()});
    created.identity = identityOf(status);
    created.leaf = std::move(leaf);
    created.file = FileHandle{file.release()};
    hold->pin = FileHandle{pinned.release()};
    hold->syncable = FileHandle{syncable.release()};
    created.hold = std::move(hold);
    return {};
  }
  return systemError(EEXIST);
}

Error LinuxPlatform::discard(const Location& location, NewFile& file) {
  const int directory = descriptor(location.directory);
  {
    // Blocked, so that an interruption finds the temporary either armed or
    // gone.
    const SignalsBlocked blocked;
    // Every descriptor of it closed first: a FUSE file system hides a file
    // removed while it is open, and frees it only at its last close, which
    // some drivers get wrong (fusefat loses its clusters on a full stick).
    if (file.file.isValid()) {
      static_cast<void>(close(std::exchange(file.file, FileHandle{})));
    }
    release(location, file);
  }
  // FUSE tells its server of the last close only after close() has
  // returned. A removal that overtakes that news finds the file still
  // open there, and its server's hiding of it (a rename to a longer name)
  // fails where the directory cannot grow: on a full stick, with EACCES
  // from fusefat. Tried again after a pause, by when it has arrived.
  constexpr int MostTries = 40;
  constexpr unsigned PauseMilliseconds = 50;
  for (int tries = 1;; ++tries) {
    {
      const SignalsBlocked blocked;
      // Gone by a later try: nothing is left to remove.
      if (::unlinkat(directory, file.leaf.c_str(), 0) == 0 ||
          (tries > 1 && errno == ENOENT)) {
        disarmTemporary();
        return {};
      }
      const int error = errno;
      const bool mayBeOvertaken =
          (error == EACCES || error == EPERM || error == EBUSY) &&
          tries < MostTries && onFuse(directory);
      if (!mayBeOvertaken) {
        disarmTemporary();
        return systemError(error);
      }
    }
    // Still armed: an interruption now removes it.
    sleep(PauseMilliseconds);
  }
}

void LinuxPlatform::release(const Location& /*location*/, NewFile& file) {
  if (!file.hold) {
    return;
  }
  for (FileHandle* kept :
       {&file.hold->pin, &file.hold->syncable, &file.hold->replaced}) {
    if (kept->isValid()) {
      ::close(descriptor(*kept));
      forgetArmedDescriptor(descriptor(*kept));
      *kept = FileHandle{};
    }
  }
}

}  // namespace velmorix::posix

namespace velmorix {

void DeleteHold::operator()(NewFileHold* hold) const {
  std::default_delete<NewFileHold>()(hold);
}

}  // namespace velmorix
