// Walking names: one component at a time from a held directory, each
// opened as a path handle that does not follow a link; links are read and
// their text walked in their place, so that every one is seen and judged.

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <deque>
#include <string>
#include <utility>

#include "linux.h"

namespace velmorix::posix {

// Whether someone other than the caller and root could put something at a
// name in `directory`, or take away what is there: its owner is another
// user, or others may write it and it is not sticky (in a sticky directory
// only an entry's owner may rename or remove it).
bool othersControl(int directory) {
  struct stat status {};
  if (::fstat(directory, &status) != 0) {
    return true;
  }
  if (status.st_uid != ::geteuid() && status.st_uid != 0) {
    return true;
  }
  const bool othersWrite = (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  return othersWrite && (status.st_mode & S_ISVTX) == 0;
}

// A symbolic link, device or FIFO found in `directory` is taken for what
// it is (followed, written into) only if neither it nor its place is
// under another user's control: it belongs to the caller or to root, has
// no other hard link, and sits in a directory no other user controls.
// Another user's link can point anywhere the caller may write; and a
// root-owned one in a user's directory may have been renamed there by that
// user.
bool isTrusted(const struct stat& node, int directory) {
  // (No link at all: it was removed since it was found.)
  return (node.st_uid == ::geteuid() || node.st_uid == 0) &&
         node.st_nlink <= 1 && !othersControl(directory);
}

bool isProcfs(int directory) {
  struct statfs system {};
  return ::fstatfs(directory, &system) == 0 &&
         system.f_type == PROC_SUPER_MAGIC;
}

// Whether `directory` is this process's own directory of open
// descriptors in /proc (through /proc/self/fd, /dev/fd, /dev/stdout...).
bool isOwnDescriptorDirectory(int directory) {
  struct stat status {};
  if (!isProcfs(directory) || ::fstat(directory, &status) != 0) {
    return false;
  }
  for (const char* own : {"/proc/self/fd", "/proc/thread-self/fd"}) {
    const Descriptor opened(
        ::open(own, O_PATH | O_DIRECTORY | O_CLOEXEC));  // NOLINT: vararg
    struct stat ownStatus {};
    if (opened.isOpen() && ::fstat(opened.get(), &ownStatus) == 0 &&
        identityOf(ownStatus) == identityOf(status)) {
      return true;
    }
  }
  return false;
}

// The directory part of a path (without its last component) and its last
// component; "" and "." where there is none.
std::pair<std::string, std::string> splitPath(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return {"", path.empty() ? "." : path};
  }
  std::string leaf = path.substr(slash + 1);
  return {path.substr(0, slash + 1), leaf.empty() ? "." : leaf};
}

std::string joined(const std::string& directory, const std::string& name) {
  if (directory.empty()) {
    return name;
  }
  return directory.back() == '/' ? directory + name : directory + "/" + name;
}

Error Walk::start(Walk& walk) {
  walk.current_.reset(::open(".", O_PATH | O_DIRECTORY |  // NOLINT: vararg
                                      O_CLOEXEC));
  return walk.current_.isOpen() ? Error{} : walk.failed();
}

Error Walk::startAt(Walk& walk, int directory, std::string shown) {
  walk.current_.reset(::fcntl(directory, F_DUPFD_CLOEXEC, 0));
  walk.shown_ = std::move(shown);
  return walk.current_.isOpen() ? Error{} : walk.failed();
}

Error Walk::enter(const std::string& path) {
  pending_.clear();
  queue(path);
  while (!pending_.empty()) {
    const std::string component = std::move(pending_.front());
    pending_.pop_front();
    if (Error error = step(component)) {
      return error;
    }
  }
  return {};
}

Error Walk::enterLinkText(int link, std::string& last) {
  std::string text;
  if (Error error = readLink(link, text)) {
    return error;
  }
  auto [directoryPart, leaf] = splitPath(text);
  last = std::move(leaf);
  return enter(directoryPart);
}

// Puts the components of `path` first among those still to walk; an
// absolute path starts again from the root.
void Walk::queue(const std::string& path) {
  std::deque<std::string> components;
  if (!path.empty() && path.front() == '/') {
    components.emplace_back(Root);
  }
  std::size_t at = 0;
  while (at < path.size()) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    std::string component = path.substr(at, end - at);
    at = end + 1;
    if (!component.empty() && component != ".") {
      components.push_back(std::move(component));
    }
  }
  pending_.insert(pending_.begin(), components.begin(), components.end());
}

Error Walk::step(const std::string& component) {
  if (component == Root) {
    current_.reset(
        ::open(Root, O_PATH | O_DIRECTORY | O_CLOEXEC));  // NOLINT: vararg
    shown_ = Root;
    return current_.isOpen() ? Error{} : failed();
  }
  Descriptor next(::openat(current_.get(), component.c_str(),
                           O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat status {};
  if (!next.isOpen() || ::fstat(next.get(), &status) != 0) {
    return failed();
  }
  std::string here = joined(shown_, component);
  if (S_ISDIR(status.st_mode)) {
    current_ = std::move(next);
    shown_ = std::move(here);
    return {};
  }
  if (!S_ISLNK(status.st_mode)) {
    return failed(ENOTDIR);
  }
  if (!isTrusted(status, current_.get()) && foreign_.empty()) {
    foreign_ = here;
  }
  if (!countLink()) {
    return failed(ELOOP);
  }
  if (isProcfs(current_.get())) {
    // The links of /proc (an open file's, a process's directory) lead
    // to the object itself, not to their text: the kernel follows them.
    Descriptor target(::openat(current_.get(), component.c_str(),
                               O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!target.isOpen()) {
      return failed();
    }
    current_ = std::move(target);
    shown_ = std::move(here);
    return {};
  }
  std::string text;
  if (Error error = readLink(next.get(), text)) {
    return error;
  }
  queue(text);
  return {};
}

Error Walk::readLink(int link, std::string& text) {
  std::array<char, 4096> buffer{};
  const ssize_t length = ::readlinkat(link, "", buffer.data(), buffer.size());
  if (length < 0) {
    return failed();
  }
  if (static_cast<std::size_t>(length) >= buffer.size()) {
    return failed(ENAMETOOLONG);
  }
  text.assign(buffer.data(), static_cast<std::size_t>(length));
  lastLinkText_ = text;
  return {};
}

Error Walk::failed(int code) {
  failure_ = code;
  return systemError(code);
}

Error foreignLinkError(const std::string& link) {
  return Error(link + " is a symbolic link under another user's control");
}

Error openNameLocation(const std::string& name, Location& location) {
  location = Location{};
  auto [directoryPart, leaf] = splitPath(name);
  Walk walk;
  if (Error error = Walk::start(walk)) {
    return error;
  }
  if (Error error = walk.enter(directoryPart)) {
    return error;
  }
  location.directory = DirectoryHandle{walk.releaseDirectory()};
  location.leaf = std::move(leaf);
  location.foreignLink = walk.foreignLink();
  return {};
}

}  // namespace velmorix::posix
