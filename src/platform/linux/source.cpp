// The source: its name resolved to the file it reaches, which is asked
// what it is from a path handle before anything opens it for reading.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "linux.h"

namespace velmorix::posix {

namespace {

// The file a source's name reaches, as a path handle; the directory
// that holds its last name and that name (where no /proc link was
// followed); and whether a link on the way was under another user's
// control.
struct ResolvedSource {
  Descriptor node;
  Descriptor parent;
  std::string leaf;
  bool throughOthers = false;
};

Error resolveSource(const Location& location, ResolvedSource& source) {
  Walk walk;
  if (Error error = Walk::startAt(walk, descriptor(location.directory), "")) {
    return error;
  }
  std::string leaf = location.leaf;
  bool throughOthers = !location.foreignLink.empty();
  while (true) {
    Descriptor node(::openat(walk.directory(), leaf.c_str(),
                             O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (!node.isOpen() || ::fstat(node.get(), &status) != 0) {
      return lastSystemError();
    }
    if (!S_ISLNK(status.st_mode)) {
      source.node = std::move(node);
      source.parent.reset(::fcntl(walk.directory(), F_DUPFD_CLOEXEC, 0));
      source.leaf = std::move(leaf);
      break;
    }
    throughOthers = throughOthers || !isTrusted(status, walk.directory());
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
  source.throughOthers = throughOthers || !walk.foreignLink().empty();
  return {};
}

}  // namespace

Error openSourceFile(const Location& location, FileHandle& file,
                     FileFacts& facts) {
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
  constexpr int ReadFlags = O_RDONLY | O_NOCTTY | O_NONBLOCK;
  Descriptor opened(reopen(source.node.get(), ReadFlags));
  if (!opened.isOpen() && errno == ENOENT) {
    // No /proc here. The name is opened again only where nobody else
    // could have put something else there meanwhile; it is taken only if
    // it is the file just asked about.
    if (!source.parent.isOpen() || othersControl(source.parent.get())) {
      return Error("/proc/self/fd is not available");
    }
    opened.reset(::openat(source.parent.get(), source.leaf.c_str(),
                          ReadFlags | O_NOFOLLOW | O_CLOEXEC));
  }
  if (!opened.isOpen()) {
    return lastSystemError();
  }
  struct stat openedStatus {};
  if (::fstat(opened.get(), &openedStatus) != 0) {
    return lastSystemError();
  }
  if (identityOf(openedStatus) != identityOf(status)) {
    return Error("the source was replaced while it was opened");
  }
  // A process that holds an exclusive lock is writing the file.
  if (::flock(opened.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    return systemError(EWOULDBLOCK);
  }
  facts = factsOf(openedStatus);
  facts.reachedThroughOthers = source.throughOthers;
  file = FileHandle{opened.release()};
  return {};
}

}  // namespace velmorix::posix
