// The rights of the new file: the access policy decides its owner, group,
// permission bits and access list from the facts gathered here, and they
// are given to it.

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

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

access::NewFileFacts newFileFacts(const struct stat& status,
                                  const FileFacts& source,
                                  const OutputTarget& target) {
  access::NewFileFacts facts;
  facts.caller = callerFacts();
  facts.source.owner = source.owner;
  facts.source.ownerMapping = source.ownerUnmapped ? access::Mapping::Unmapped
                                                   : access::Mapping::Mapped;
  facts.source.group = source.group;
  facts.source.mode = source.mode & 07777U;
  facts.source.accessList = source.accessList;
  facts.source.reachedThroughOthers = source.reachedThroughOthers;
  facts.source.ownerCouldReach = source.ownerCouldReach;
  if (target.replaced) {
    const FileFacts& old = *target.replaced;
    access::Replaced replaced;
    replaced.owner = old.owner;
    replaced.ownerMapping =
        old.ownerUnmapped ? access::Mapping::Unmapped : access::Mapping::Mapped;
    replaced.group = old.group;
    replaced.mode = old.mode & 07777U;
    replaced.links = old.links;
    replaced.atName = target.replacedAtName;
    replaced.directoryOwner = old.directoryOwner;
    facts.replaced = replaced;
  }
  facts.group = status.st_gid;
  return facts;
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

Error setNewFileAccess(FileHandle file, const FileFacts& source,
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
  access::NewFileFacts facts = newFileFacts(status, source, target);
  access::Rights rights = access::decideRights(facts, systemGroups());

  // Owner first, while the file is private: a change of owner may clear
  // mode bits, and the group entry of a list is the final group's. Where
  // the file may not be given away, the rights are decided again for a
  // caller who may not: first with the caller's groups, then as the file
  // is.
  bool given = false;
  if (Error error = giveOwner(fd, rights, status, given)) {
    return error;
  }
  if (!given) {
    facts.caller.privileged = false;
    rights = access::decideRights(facts, systemGroups());
    if (Error error = giveOwner(fd, rights, status, given)) {
      return error;
    }
  }
  if (!given) {
    facts.caller.groups.clear();
    rights = access::decideRights(facts, systemGroups());
  }
  if (::fstat(fd, &status) != 0) {
    return lastSystemError();
  }
  // The list and the bits it implies at once; where the list cannot be
  // stored, the bits no wider than its narrowest entry.
  if (rights.accessList) {
    const int error = writeAccessList(fd, *rights.accessList);
    if (error == 0) {
      return {};
    }
    if (!cannotStore(error)) {
      return systemError(error);
    }
  }
  constexpr mode_t ModeBits = 07777;
  if ((status.st_mode & ModeBits) != rights.mode &&
      ::fchmod(fd, static_cast<mode_t>(rights.mode)) != 0 &&
      !cannotStore(errno)) {
    return lastSystemError();
  }
  return {};
}

}  // namespace velmorix::posix
