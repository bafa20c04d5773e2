// What a name in a held directory holds, and the calls settling a leftover
// uses: a look at a name, the names beginning alike, which file a name
// reaches, the facts of the directory for the leftover policy, a file
// opened for reading by name, a rename that never replaces, and the
// removal of a name that still holds a given file.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "linux.h"

namespace velmorix::posix {

Error LinuxPlatform::describeName(const Location& location,
                                  const std::string& leaf, NameFacts& facts) {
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

Error LinuxPlatform::listNames(const Location& location,
                               const std::string& prefix,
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

void LinuxPlatform::knowFile(const Location& location, const std::string& leaf,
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

Error LinuxPlatform::describePlace(const Location& location,
                                   PlaceFacts& facts) {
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

Error LinuxPlatform::openName(const Location& location, const std::string& leaf,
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
  Descriptor readable;
  if (Error error = reopenForReading(node.get(), directory, leaf, readable)) {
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

Error LinuxPlatform::renameName(const Location& location,
                                const std::string& from,
                                const std::string& to) {
  const int directory = descriptor(location.directory);
  return renameUnlessTaken(directory, from.c_str(), to.c_str()) == 0
             ? Error{}
             : lastSystemError();
}

Error LinuxPlatform::removeName(const Location& location,
                                const std::string& leaf,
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

}  // namespace velmorix::posix
