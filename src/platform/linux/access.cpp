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

}  // namespace

Error setNewFileAccess(FileHandle file, const FileFacts& source,
                       const OutputTarget& target) {
  const int fd = descriptor(file);
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    return lastSystemError();
  }
  access::NewFileFacts facts = newFileFacts(status, source, target);
  access::Rights rights = access::decideRights(facts, systemGroups());

  // Owner first: a change of owner may clear mode bits. Where the file
  // may not be given away, the rights are decided again for a caller who
  // may not: first with the caller's groups, then as the file is.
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
  // The access list the file carries, or none: not one its directory
  // would let it inherit.
  if (rights.accessList) {
    // The bits first, in case the list cannot be stored; storing it
    // sets them from the list.
    if (::fchmod(fd, static_cast<mode_t>(rights.mode)) != 0 &&
        !cannotStore(errno)) {
      return lastSystemError();
    }
    const int error = writeAccessList(fd, *rights.accessList);
    if (error != 0 && !cannotStore(error) && error != ENOTSUP) {
      return systemError(error);
    }
    return {};
  }
  if (::fremovexattr(fd, "system.posix_acl_access") != 0 && errno != ENODATA &&
      !cannotStore(errno)) {
    return lastSystemError();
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
