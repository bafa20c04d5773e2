// The output's name: what it holds, decided from a handle before anything
// is written, and the writing open of a device, a FIFO or one of the
// caller's own descriptors.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "access_policy.h"
#include "linux.h"
#include "walk.h"

namespace velmorix::posix {

namespace {

Error classify(Walk& walk, Descriptor node, const struct stat& status,
               const std::string& leaf, bool atName, OutputTarget& target) {
  if (S_ISREG(status.st_mode)) {
    struct stat place {};
    if (statFacts(walk.directory(), place) != 0) {
      return lastSystemError();
    }
    target.kind = OutputKind::File;
    access::Replaced replaced;
    replaced.owner = status.st_uid;
    replaced.ownerMapping = userMapping(status.st_uid);
    replaced.group = status.st_gid;
    replaced.mode = static_cast<std::uint32_t>(status.st_mode) & 07777U;
    replaced.links = static_cast<std::uint64_t>(status.st_nlink);
    replaced.atName = atName;
    replaced.directoryOwner = place.st_uid;
    target.replaced = replaced;
    return {};
  }
  if (S_ISDIR(status.st_mode)) {
    target.kind = OutputKind::Directory;
    return {};
  }
  // A device or FIFO under another user's control would have root write
  // a disk, wait for ever for that user's reader, or hand that user the
  // image.
  if (walk.judge(node.get(), status, leaf) != access::Verdict::Trusted) {
    return Error(joined(walk.shown(), leaf) + " is " +
                 (S_ISFIFO(status.st_mode) ? "a FIFO" : "a device") +
                 " under another user's control");
  }
  target.kind = OutputKind::Special;
  target.node = FileHandle{node.release()};
  // Kept to be opened by its name again only where /proc/self/fd, which
  // opens it through its handle, is missing.
  if (!isProcfs(walk.directory()) &&
      ::faccessat(AT_FDCWD, "/proc/self/fd", F_OK, 0) != 0 && errno == ENOENT) {
    auto hold = std::make_unique<OutputHold>();
    hold->directory.reset(::fcntl(walk.directory(), F_DUPFD_CLOEXEC, 0));
    if (!hold->directory.isOpen()) {
      return lastSystemError();
    }
    hold->leaf = leaf;
    target.hold = std::move(hold);
  }
  return {};
}

// A link of /proc: the caller's own open descriptor, or what the link
// leads to (which only the kernel can follow).
Error inspectProcLink(Walk& walk, const std::string& leaf,
                      OutputTarget& target) {
  const int directory = walk.directory();
  bool own = false;
  if (Error error = isOwnDescriptorDirectory(directory, own)) {
    return error;
  }
  if (own) {
    // The leaf, which opened in /proc/self/fd, is a descriptor's number.
    constexpr std::uint64_t Largest = 1U << 30U;
    const std::optional<std::uint64_t> read = numberOf(leaf);
    const int number = read && *read <= Largest ? static_cast<int>(*read) : -1;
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
  if (!node.isOpen() || statFacts(node.get(), status) != 0) {
    return lastSystemError();
  }
  return classify(walk, std::move(node), status, leaf, false, target);
}

// A link at the name that is not followed: the new file takes its place.
Error replacedAsLink(OutputTarget& target) {
  if (target.node.isValid()) {
    ::close(descriptor(target.node));
  }
  target = OutputTarget{};
  target.kind = OutputKind::File;
  return {};
}

// How often the node at a name may be replaced between its opening and
// its first look before that is a failure: each time, another run has
// finished its replace meanwhile.
constexpr int MaxVanished = 100;

// What the name `leaf` in the walk's directory holds, following the links
// the access policy trusts to what they reach.
Error inspect(Walk& walk, std::string leaf, OutputTarget& target) {
  // The output's own name, not a name that a link led to.
  bool atName = true;
  // The name holds another user's link in that user's own directory: it
  // is followed only to learn what it leads to, and replaced as a link
  // if that is not all theirs.
  bool theirsAtName = false;
  // How often the node opened was gone before it could be looked at.
  int vanished = 0;
  while (true) {
    Descriptor node(::openat(walk.directory(), leaf.c_str(),
                             O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!node.isOpen()) {
      // The node found was replaced before it could be opened (below).
      if (errno == ESTALE && ++vanished < MaxVanished) {
        continue;
      }
      if (errno != ENOENT) {
        return lastSystemError();
      }
      // No descriptor of that number is open.
      bool own = false;
      if (Error error = isOwnDescriptorDirectory(walk.directory(), own)) {
        return error;
      }
      if (own) {
        return systemError(EBADF);
      }
      // Nothing there; a link that points nowhere is replaced like a
      // file.
      target.kind = atName ? OutputKind::New : OutputKind::File;
      return {};
    }
    struct stat status {};
    if (statFacts(node.get(), status) != 0) {
      // File systems that find their nodes by name (FUSE drivers such as
      // ntfs-3g and exfat-fuse) no longer know a node once another run has
      // renamed its file over that name, and say so with ENOENT or ESTALE:
      // the name holds the newer file; look again.
      if ((errno == ENOENT || errno == ESTALE) && ++vanished < MaxVanished) {
        continue;
      }
      return lastSystemError();
    }
    if (!S_ISLNK(status.st_mode)) {
      if (!atName && walk.leavesSteeringUser(status)) {
        return theirsAtName ? replacedAsLink(target)
                            : foreignLinkError(walk.foreignLink());
      }
      Error error =
          classify(walk, std::move(node), status, leaf, atName, target);
      return error && theirsAtName ? replacedAsLink(target) : error;
    }
    const access::Verdict verdict = walk.judge(node.get(), status, leaf);
    if (verdict == access::Verdict::Foreign) {
      if (atName || theirsAtName) {
        return replacedAsLink(target);  // never followed
      }
      return foreignLinkError(walk.foreignLink());
    }
    theirsAtName =
        theirsAtName || (atName && verdict == access::Verdict::Theirs);
    if (!walk.countLink()) {
      return systemError(ELOOP);
    }
    if (isProcfs(walk.directory())) {
      Error error = inspectProcLink(walk, leaf, target);
      return error && theirsAtName ? replacedAsLink(target) : error;
    }
    Error error = walk.enterLinkText(node.get(), leaf);
    struct stat place {};
    if (!walk.foreignLink().empty() ||
        (!error && statFacts(walk.directory(), place) == 0 &&
         walk.leavesSteeringUser(place))) {
      return theirsAtName ? replacedAsLink(target)
                          : foreignLinkError(walk.foreignLink());
    }
    if (error) {
      // /dev/stdout and the like lead into /proc: where it is missing,
      // they do not point nowhere, and must not be replaced.
      if (walk.leadsNowhere() && walk.lastLinkText().rfind("/proc/", 0) == 0) {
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

Error LinuxPlatform::inspectOutput(const Location& location,
                                   OutputTarget& target) {
  target = OutputTarget{};
  if (!location.foreignLink.empty()) {
    return foreignLinkError(location.foreignLink);
  }
  Walk walk(location);
  return inspect(walk, location.leaf, target);
}

Error LinuxPlatform::openOutput(const OutputTarget& target, FileHandle& file) {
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
  if (!opened.isOpen() && errno == ENOENT) {
    // No /proc here: the name again, in the directory held since, and
    // taken only if it is the very node inspected (below). Opened without
    // waiting, so that no FIFO put there meanwhile can keep the run.
    if (!target.hold) {
      return Error("/proc/self/fd is not available");
    }
    const int directory = target.hold->directory.get();
    const char* leaf = target.hold->leaf.c_str();
    constexpr int ByName = O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
    opened.reset(::openat(directory, leaf, ByName | O_NONBLOCK));
    if (opened.isOpen()) {
      const int flags = ::fcntl(opened.get(), F_GETFL);
      if (flags < 0 ||
          ::fcntl(opened.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return lastSystemError();
      }
    } else if (errno == ENXIO && S_ISFIFO(inspected.st_mode)) {
      // The FIFO inspected has no reader yet: wait for one, as through
      // its handle.
      opened.reset(::openat(directory, leaf, ByName));
    }
  }
  if (!opened.isOpen()) {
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

namespace velmorix {

void DeleteHold::operator()(OutputHold* hold) const {
  std::default_delete<OutputHold>()(hold);
}

}  // namespace velmorix
