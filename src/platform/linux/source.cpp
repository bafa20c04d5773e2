// The source: its name resolved to the file it reaches, which is asked
// what it is from a path handle before anything opens it for reading.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

#include "linux.h"
#include "walk.h"

namespace velmorix::posix {

namespace {

// The file a source's name reaches, as a path handle; the directory
// that holds its last name and that name (where no /proc link was
// followed); whether a link on the way was under another user's control;
// and whether another user's link in that user's own directory steered
// the way.
struct ResolvedSource {
  Descriptor node;
  int parent = -1;  // the location's own directory, or ownParent
  Descriptor ownParent;
  std::string leaf;
  bool throughOthers = false;
  bool steered = false;
};

Error resolveSource(const Location& location, ResolvedSource& source) {
  Walk walk(location);
  std::string leaf = location.leaf;
  while (true) {
    Descriptor node(::openat(walk.directory(), leaf.c_str(),
                             O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (!node.isOpen() || statFacts(node.get(), status) != 0) {
      return lastSystemError();
    }
    if (!S_ISLNK(status.st_mode)) {
      // Where another user's link steered the way, the file and the
      // directory that holds it must be that user's.
      struct stat place {};
      if (statFacts(walk.directory(), place) != 0) {
        return lastSystemError();
      }
      if (!walk.leavesSteeringUser(status)) {
        walk.leavesSteeringUser(place);
      }
      source.node = std::move(node);
      source.parent = walk.directory();
      if (source.parent != descriptor(location.directory)) {
        source.ownParent.reset(walk.releaseDirectory());
        source.parent = source.ownParent.get();
      }
      source.leaf = std::move(leaf);
      break;
    }
    walk.judge(node.get(), status, leaf);
    if (!walk.countLink()) {
      return systemError(ELOOP);
    }
    if (isProcfs(walk.directory())) {
      // An open file's link, which only the kernel can follow.
      source.node.reset(
          ::openat(walk.directory(), leaf.c_str(), O_PATH | O_CLOEXEC));
      if (!source.node.isOpen()) {
        return lastSystemError();
      }
      break;
    }
    if (Error error = walk.enterLinkText(node.get(), leaf)) {
      return error;
    }
  }
  source.throughOthers =
      !location.foreignLink.empty() || !walk.foreignLink().empty();
  source.steered = walk.steeredBy().has_value();
  return {};
}

}  // namespace

Error LinuxPlatform::openSource(const Location& location, FileHandle& file,
                                access::Source& facts, FileIdentity& identity) {
  // Links are followed (a link to one's image is common); what the name
  // reaches is asked of a path handle before anything opens it.
  ResolvedSource source;
  if (Error error = resolveSource(location, source)) {
    return error;
  }
  struct stat status {};
  if (::fstat(source.node.get(), &status) != 0) {
    return lastSystemError();
  }
  if (!S_ISREG(status.st_mode)) {
    return systemError(S_ISDIR(status.st_mode) ? EISDIR : EINVAL);
  }
  Descriptor opened;
  if (Error error = reopenForReading(source.node.get(), source.parent,
                                     source.leaf, opened)) {
    return error;
  }
  struct stat openedStatus {};
  if (statFacts(opened.get(), openedStatus) != 0) {
    return lastSystemError();
  }
  if (identityOf(openedStatus) != identityOf(status)) {
    return Error("the source was replaced while it was opened");
  }
  // A process that holds an exclusive lock is writing the file.
  if (::flock(opened.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    return systemError(EWOULDBLOCK);
  }
  // Done with: its descriptors are few where the limit is low.
  source.node.reset();
  identity = identityOf(openedStatus);
  facts = access::Source{};
  facts.owner = openedStatus.st_uid;
  facts.ownerMapping = userMapping(openedStatus.st_uid);
  facts.group = openedStatus.st_gid;
  facts.mode = static_cast<std::uint32_t>(openedStatus.st_mode) & 07777U;
  facts.accessList = readAccessList(
      opened.get(), static_cast<std::uint32_t>(openedStatus.st_mode));
  facts.reachedThroughOthers = source.throughOthers;
  facts.steeredByOwner = source.steered;
  // Where the file was reached through a link of /proc, no directory is
  // held: its owner could not reach it, as far as can be told.
  if (source.parent >= 0) {
    facts.ownerCouldReach = ownerCouldReach(source.parent, openedStatus.st_uid);
  }
  file = FileHandle{opened.release()};
  return {};
}

}  // namespace velmorix::posix
