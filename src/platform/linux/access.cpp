// The rights of the new file: permission bits, owner and group, and the
// access list it must not inherit.

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "linux.h"

namespace velmorix::posix {

namespace {

// Whether the owner and group of a replaced file may be given to the
// new one: it sits at the name itself with no other links (so it is not
// some other file that a link or a hard link planted there), and its
// owner could already read the source (judged by the bits only, and
// never for a source reached through another user's link).
bool lendsOwner(const FileFacts& replaced, const OutputTarget& target,
                const FileFacts& source) {
  if (!target.replacedAtName || replaced.links != 1 ||
      source.reachedThroughOthers) {
    return false;
  }
  return (source.mode & S_IROTH) != 0 || replaced.owner == 0 ||
         (replaced.owner == source.owner && (source.mode & S_IRUSR) != 0);
}

// Rights that the file system cannot store (FAT through FUSE, say), or
// that the caller may not give (another owner).
bool cannotStore(int error) {
  return error == ENOSYS || error == EOPNOTSUPP || error == EPERM;
}

mode_t currentUmask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

}  // namespace

Error setNewFileAccess(FileHandle file, const FileFacts& source,
                       const OutputTarget& target) {
  const int fd = descriptor(file);
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    return lastSystemError();
  }
  constexpr std::uint32_t PermissionBits = 0777;
  constexpr std::uint32_t NewFileMode = 0666;
  constexpr std::uint32_t OwnerOnly = 0700;
  const std::uint32_t base =
      target.replaced ? target.replaced->mode : NewFileMode & ~currentUmask();
  // Never wider than the source (a secret stays one) nor than the file
  // replaced; never set-ID or sticky. A source reached through another
  // user's link gives a file for its owner only.
  auto mode = static_cast<mode_t>(
      base & source.mode & PermissionBits &
      (source.reachedThroughOthers ? OwnerOnly : PermissionBits));

  // Owner first: a change of owner may clear mode bits.
  if (target.replaced && lendsOwner(*target.replaced, target, source) &&
      (target.replaced->owner != status.st_uid ||
       target.replaced->group != status.st_gid)) {
    const auto owner = static_cast<uid_t>(target.replaced->owner);
    const auto group = static_cast<gid_t>(target.replaced->group);
    if (::fchown(fd, owner, group) != 0) {
      if (!cannotStore(errno) && errno != EINVAL) {
        return lastSystemError();
      }
      // May not give the file away: the group may still be allowed.
      if (::fchown(fd, static_cast<uid_t>(-1), group) != 0 &&
          !cannotStore(errno) && errno != EINVAL) {
        return lastSystemError();
      }
    }
    if (::fstat(fd, &status) != 0) {
      return lastSystemError();
    }
  }
  // The file's group (the caller's, the replaced file's, or one a
  // set-group-ID directory gives) gets no rights unless it could read
  // the source.
  if ((source.mode & S_IROTH) == 0 && status.st_gid != source.group) {
    mode &= static_cast<mode_t>(~S_IRWXG);
  }
  // Nor does anyone an access list inherited from the directory names:
  // only the bits above decide.
  if (::fremovexattr(fd, "system.posix_acl_access") != 0 && errno != ENODATA &&
      !cannotStore(errno)) {
    return lastSystemError();
  }
  constexpr mode_t ModeBits = 07777;
  if ((status.st_mode & ModeBits) != mode && ::fchmod(fd, mode) != 0 &&
      !cannotStore(errno)) {
    return lastSystemError();
  }
  return {};
}

}  // namespace velmorix::posix
