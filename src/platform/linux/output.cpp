// The output's name: what it holds, decided from a handle before anything
// is written, and the writing open of a device, a FIFO or one of the
// caller's own descriptors.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "linux.h"

namespace velmorix::posix {

namespace {

// "7" gives 7; anything else -1.
int descriptorNumber(const std::string& text) {
  constexpr int Largest = 1 << 30;
  constexpr int Ten = 10;
  if (text.empty() || text.size() > 10) {
    return -1;
  }
  long number = 0;
  for (const char digit : text) {
    if (digit < '0' || digit > '9') {
      return -1;
    }
    number = number * Ten + (digit - '0');
  }
  return number > Largest ? -1 : static_cast<int>(number);
}

Error classify(Descriptor node, const struct stat& status, int directory,
               const std::string& shown, bool atName, OutputTarget& target) {
  if (S_ISREG(status.st_mode)) {
    target.kind = OutputKind::File;
    target.replaced = factsOf(status);
    target.replacedAtName = atName;
    return {};
  }
  if (S_ISDIR(status.st_mode)) {
    target.kind = OutputKind::Directory;
    return {};
  }
  // A device or FIFO that another user planted (or hard-linked, or
  // renamed into a directory of theirs) would have root write a disk,
  // wait for ever for that user's reader, or hand that user the image.
  if (!isTrusted(status, directory)) {
    return Error(shown + " is " +
                 (S_ISFIFO(status.st_mode) ? "a FIFO" : "a device") +
                 " under another user's control");
  }
  target.kind = OutputKind::Special;
  target.node = FileHandle{node.release()};
  return {};
}

// A link of /proc: the caller's own open descriptor, or what the link
// leads to (which only the kernel can follow).
Error inspectProcLink(int directory, const std::string& leaf,
                      OutputTarget& target) {
  if (isOwnDescriptorDirectory(directory)) {
    const int number = descriptorNumber(leaf);
    struct stat status {};
    if (number < 0 || ::fstat(number, &status) != 0) {
      return systemError(EBADF);
    }
    if (S_ISDIR(status.st_mode)) {
      target.kind = OutputKind::Directory;
      return {};
    }
    const int copy = ::fcntl(number, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
      return lastSystemError();
    }
    target.kind = OutputKind::Open;
    target.node = FileHandle{copy};
    return {};
  }
  Descriptor node(::openat(directory, leaf.c_str(), O_PATH | O_CLOEXEC));
  struct stat status {};
  if (!node.isOpen() || ::fstat(node.get(), &status) != 0) {
    return lastSystemError();
  }
  return classify(std::move(node), status, directory, leaf, false, target);
}

// What the name `leaf` in the walk's directory holds, following the
// caller's and root's links to what they reach.
Error inspect(Walk& walk, std::string leaf, OutputTarget& target) {
  // The output's own name, not a name that a link led to.
  bool atName = true;
  while (true) {
    Descriptor node(::openat(walk.directory(), leaf.c_str(),
                             O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!node.isOpen()) {
      if (errno != ENOENT) {
        return lastSystemError();
      }
      // No descriptor of that number is open.
      if (isOwnDescriptorDirectory(walk.directory())) {
        return systemError(EBADF);
      }
      // Nothing there; a link that points nowhere is replaced like a
      // file.
      target.kind = atName ? OutputKind::New : OutputKind::File;
      return {};
    }
    struct stat status {};
    if (::fstat(node.get(), &status) != 0) {
      return lastSystemError();
    }
    if (!S_ISLNK(status.st_mode)) {
      return classify(std::move(node), status, walk.directory(),
                      joined(walk.shown(), leaf), atName, target);
    }
    if (!isTrusted(status, walk.directory())) {
      if (atName) {
        // Replaced as a link, never followed.
        target.kind = OutputKind::File;
        return {};
      }
      return foreignLinkError(joined(walk.shown(), leaf));
    }
    if (!walk.countLink()) {
      return systemError(ELOOP);
    }
    if (isProcfs(walk.directory())) {
      return inspectProcLink(walk.directory(), leaf, target);
    }
    Error error = walk.enterLinkText(node.get(), leaf);
    if (!walk.foreignLink().empty()) {
      return foreignLinkError(walk.foreignLink());
    }
    if (error) {
      // /dev/stdout and the like lead into /proc: where it is missing,
      // they do not point nowhere, and must not be replaced.
      if (walk.lastLinkText().rfind("/proc/", 0) == 0) {
        return Error("/proc is not available");
      }
      if (walk.leadsNowhere()) {
        target.kind = OutputKind::File;  // a link that points nowhere
        return {};
      }
      return error;
    }
    atName = false;
  }
}

}  // namespace

Error inspectOutputName(const Location& location, OutputTarget& target) {
  target = OutputTarget{};
  if (!location.foreignLink.empty()) {
    return foreignLinkError(location.foreignLink);
  }
  Walk walk;
  if (Error error = Walk::startAt(walk, descriptor(location.directory), "")) {
    return error;
  }
  return inspect(walk, location.leaf, target);
}

Error openOutputNode(const OutputTarget& target, FileHandle& file) {
  const int node = descriptor(target.node);
  if (target.kind == OutputKind::Open) {
    // The caller's own descriptor, written as it is: its offset and
    // append mode are the caller's redirection.
    const int flags = ::fcntl(node, F_GETFL);
    if (flags < 0) {
      return lastSystemError();
    }
    if ((flags & O_ACCMODE) == O_RDONLY || (flags & O_PATH) != 0) {
      return systemError(EBADF);
    }
    const int copy = ::fcntl(node, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
      return lastSystemError();
    }
    file = FileHandle{copy};
    return {};
  }
  struct stat inspected {};
  if (::fstat(node, &inspected) != 0) {
    return lastSystemError();
  }
  Descriptor opened(reopen(node, O_WRONLY | O_NOCTTY));
  if (!opened.isOpen()) {
    if (errno == ENOENT) {
      return Error("/proc/self/fd is not available");
    }
    return lastSystemError();
  }
  struct stat status {};
  if (::fstat(opened.get(), &status) != 0) {
    return lastSystemError();
  }
  // A regular file is never written in place: only the very device or
  // FIFO inspected is.
  if (S_ISREG(status.st_mode) || identityOf(status) != identityOf(inspected)) {
    return Error("it changed while it was opened");
  }
  file = FileHandle{opened.release()};
  return {};
}

}  // namespace velmorix::posix
