// The rights of the new file: the access policy decides its owner, group,
// permission bits and access list from the facts gathered here, and they
// are given to it.

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "access_policy.h"
#include "linux.h"

namespace velmorix::posix {

namespace {

constexpr const char* AccessListName = "system.posix_acl_access";

// Rights that the file system cannot store (FAT through FUSE, say), or
// that the caller may not give (another owner, or one the user namespace
// does not map).
bool cannotStore(int error) {
  return error == ENOSYS || error == EOPNOTSUPP || error == EPERM ||
         error == EINVAL;
}

// Gives `fd` the owner and group `rights` names, where they differ from
// `status`; `given` is false where the system would not, or cannot store
// them.
Error giveOwner(int fd, const access::Rights& rights, const struct stat& status,
                bool& given) {
  given = true;
  const auto owner = rights.owner && *rights.owner != status.st_uid
                         ? static_cast<uid_t>(*rights.owner)
                         : static_cast<uid_t>(-1);
  const auto group = rights.group && *rights.group != status.st_gid
                         ? static_cast<gid_t>(*rights.group)
                         : static_cast<gid_t>(-1);
  if (owner == static_cast<uid_t>(-1) && group == static_cast<gid_t>(-1)) {
    return {};
  }
  if (::fchown(fd, owner, group) == 0) {
    return {};
  }
  if (!cannotStore(errno)) {
    return lastSystemError();
  }
  given = false;
  return {};
}

// Removes the access list the new file `fd` inherited from its
// directory's default list, if any: no list the directory hands down is
// kept. A failure is one only where such a list is there to stay.
Error removeInheritedList(int fd) {
  if (::fremovexattr(fd, AccessListName) == 0) {
    return {};
  }
  const int error = errno;
  if (error == ENODATA || error == EOPNOTSUPP || error == ENOSYS) {
    return {};  // none, or none can be stored here
  }
  if (::fgetxattr(fd, AccessListName, nullptr, 0) < 0 &&
      (errno == ENODATA || errno == EOPNOTSUPP || errno == ENOSYS)) {
    return {};
  }
  return systemError(error);
}

}  // namespace

Error LinuxPlatform::setAccess(FileHandle file, const access::Source& source,
                               const OutputTarget& target) {
  const int fd = descriptor(file);
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    return lastSystemError();
  }
  // The file is private as it was made (0600, and a list its directory
  // hands down masked to nothing), and stays so until its final rights
  // are set in one step: a moment in which anyone else could open it
  // would let them read all that is written into it later.
  if (Error error = removeInheritedList(fd)) {
    return error;
  }
  access::NewFileFacts facts;
  facts.caller = callerFacts();
  facts.source = source;
  facts.replaced = target.replaced;
  facts.group = status.st_gid;
  facts.groupMapping = groupMapping(status.st_gid);
  // Owner first, while the file is private: a change of owner may clear
  // mode bits, and the group entry of a list is the final group's. The
  // first of the policy's choices whose owner and group the system lets
  // the caller give; the last changes neither.
  const std::vector<access::Rights> turns =
      access::rightsInTurn(facts, systemGroups());
  const access::Rights* rights = nullptr;
  for (const access::Rights& turn : turns) {
    bool given = false;
    if (Error error = giveOwner(fd, turn, status, given)) {
      return error;
    }
    if (given) {
      rights = &turn;
      break;
    }
  }
  if (rights == nullptr) {
    return systemError(EPERM);  // the policy always ends with no change
  }
  if (::fstat(fd, &status) != 0) {
    return lastSystemError();
  }
  // The list and the bits it implies at once; where the list cannot be
  // stored, the bits no wider than its narrowest entry.
  if (rights->accessList) {
    const int error = writeAccessList(fd, *rights->accessList);
    if (error == 0) {
      return {};
    }
    if (!cannotStore(error)) {
      return systemError(error);
    }
  }
  constexpr mode_t ModeBits = 07777;
  if ((status.st_mode & ModeBits) != rights->mode &&
      ::fchmod(fd, static_cast<mode_t>(rights->mode)) != 0 &&
      !cannotStore(errno)) {
    return lastSystemError();
  }
  return {};
}

}  // namespace velmorix::posix
