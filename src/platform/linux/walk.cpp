// Walking names: one component at a time from a held directory, each
// opened as a path handle that does not follow a link; links are read and
// their text walked in their place, so that every one is seen and judged
// by the access policy.

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <deque>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "access_policy.h"
#include "linux.h"

namespace velmorix::posix {

namespace {

// The path shown in messages grows no longer than this, however many
// components a user's links lay out: past it, the walk no longer copies
// what it has walked.
constexpr std::size_t LongestShown = std::size_t{64} << 10U;

}  // namespace

Error isOwnDescriptorDirectory(int directory, bool& own) {
  own = false;
  struct stat status {};
  if (!isProcfs(directory)) {
    return {};
  }
  if (::fstat(directory, &status) != 0) {
    return lastSystemError();
  }
  for (const char* ownName : {"/proc/self/fd", "/proc/thread-self/fd"}) {
    const Descriptor opened(
        ::open(ownName, O_PATH | O_DIRECTORY | O_CLOEXEC));  // NOLINT: vararg
    if (!opened.isOpen()) {
      if (errno == ENOENT) {
        continue;  // no thread-self before Linux 3.17
      }
      return lastSystemError();
    }
    struct stat ownStatus {};
    if (::fstat(opened.get(), &ownStatus) != 0) {
      return lastSystemError();
    }
    if (identityOf(ownStatus) == identityOf(status)) {
      own = true;
      return {};
    }
  }
  return {};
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

Error Walk::startAt(Walk& walk, int directory, std::string shown,
                    std::optional<std::uint64_t> steeredBy) {
  walk.current_.reset();
  walk.borrowed_ = directory;
  walk.shown_ = std::move(shown);
  walk.steeredBy_ = steeredBy;
  return {};
}

int Walk::releaseDirectory() {
  if (current_.isOpen()) {
    return current_.release();
  }
  return ::fcntl(borrowed_, F_DUPFD_CLOEXEC, 0);
}

Error Walk::enter(const std::string& path) {
  pending_.clear();
  queue(path);
  bool runs = true;
  while (!pending_.empty()) {
    if (runs) {
      runs = enterRun();
      if (pending_.empty()) {
        break;
      }
    }
    const std::string component = std::move(pending_.front());
    pending_.pop_front();
    if (Error error = step(component)) {
      return error;
    }
  }
  return {};
}

// Walks the longest run of the components still to walk that holds no
// link, in one call: the kernel refuses a run with a link in it (ELOOP),
// and the run is halved until it holds none. Every link is so still met
// one at a time, by step(), and judged; what a user lays out between them
// ("d/../d/../...") costs one call, not one a component. False where runs
// cannot help any more in this walk: the system has no openat2, or a run
// failed otherwise (the walk one at a time then finds where and why).
bool Walk::enterRun() {
  static bool available = true;
  // As the kernel takes a path at once (PATH_MAX).
  constexpr std::size_t LongestRun = 4000;
  // The run, and where each of its first `count` components ends in it.
  std::string run;
  std::vector<std::size_t> ends;
  while (ends.size() < pending_.size() && pending_[ends.size()] != Root &&
         run.size() + pending_[ends.size()].size() + 1 < LongestRun) {
    run += pending_[ends.size()];
    run += '/';
    ends.push_back(run.size());
  }
  std::size_t count = ends.size();
  while (available && count > 1) {
    run.resize(ends[count - 1]);
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;  // and so no magic links of /proc
    const long opened =
        ::syscall(SYS_openat2, directory(), run.c_str(), &how, sizeof how);
    if (opened >= 0) {
      current_.reset(static_cast<int>(opened));
      for (std::size_t i = 0; i < count; ++i) {
        show(pending_.front());
        pending_.pop_front();
      }
      return true;
    }
    if (errno != ELOOP) {
      // No openat2 (before Linux 5.6, under some emulators and filters).
      available = errno != ENOSYS && errno != EPERM && errno != EINVAL &&
                  errno != E2BIG;
      return false;
    }
    count /= 2;
  }
  return available;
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

access::Verdict Walk::judge(int node, const struct stat& status,
                            const std::string& name) {
  struct stat place {};
  access::Step met;
  met.caller = callerFacts();
  met.node = nodeFacts(status, isProcfs(node));
  if (::fstat(directory(), &place) != 0) {
    return access::Verdict::Foreign;  // what cannot be judged is not passed
  }
  met.directory = directoryFacts(place);
  met.steeredBy = steeredBy_;
  const access::Verdict verdict = access::judge(met, systemGroups());
  if (S_ISLNK(status.st_mode)) {
    if (verdict == access::Verdict::Foreign && foreign_.empty()) {
      foreign_ = joined(shown_, name);
    }
    if (verdict == access::Verdict::Theirs && !steeredBy_) {
      steeredBy_ = status.st_uid;
      steeringLink_ = joined(shown_, name);
    }
  }
  return verdict;
}

bool Walk::leavesSteeringUser(const struct stat& status) {
  if (!steeredBy_ || access::staysWith(*steeredBy_, status.st_uid,
                                       userMapping(status.st_uid))) {
    return false;
  }
  if (foreign_.empty()) {
    foreign_ = steeringLink_;
  }
  return true;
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
  pending_.insert(pending_.begin(), std::make_move_iterator(components.begin()),
                  std::make_move_iterator(components.end()));
}

// Adds a component to the path shown, in place (a copy of the whole at
// every step would cost the square of its length).
void Walk::show(const std::string& component) {
  if (shown_.size() > LongestShown) {
    return;
  }
  if (!shown_.empty() && shown_.back() != '/') {
    shown_ += '/';
  }
  shown_ += component;
  if (shown_.size() > LongestShown) {
    shown_ += "/...";
  }
}

Error Walk::step(const std::string& component) {
  if (component == Root) {
    current_.reset(
        ::open(Root, O_PATH | O_DIRECTORY | O_CLOEXEC));  // NOLINT: vararg
    shown_ = Root;
    return current_.isOpen() ? Error{} : failed();
  }
  Descriptor next(::openat(directory(), component.c_str(),
                           O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat status {};
  if (!next.isOpen() || ::fstat(next.get(), &status) != 0) {
    return failed();
  }
  if (S_ISDIR(status.st_mode)) {
    current_ = std::move(next);
    show(component);
    return {};
  }
  if (!S_ISLNK(status.st_mode)) {
    return failed(ENOTDIR);
  }
  judge(next.get(), status, component);
  if (!countLink()) {
    return failed(ELOOP);
  }
  if (isProcfs(directory())) {
    // The links of /proc (an open file's, a process's directory) lead
    // to the object itself, not to their text: the kernel follows them.
    Descriptor target(::openat(directory(), component.c_str(),
                               O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!target.isOpen()) {
      return failed();
    }
    current_ = std::move(target);
    show(component);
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
  // Where another user's link steered the way, the directory it ends in
  // must be that user's too.
  struct stat status {};
  if (::fstat(walk.directory(), &status) != 0) {
    return lastSystemError();
  }
  walk.leavesSteeringUser(status);
  location.directory = DirectoryHandle{walk.releaseDirectory()};
  location.leaf = std::move(leaf);
  location.foreignLink = walk.foreignLink();
  if (location.foreignLink.empty()) {
    location.steeredBy = walk.steeredBy();
  }
  return {};
}

}  // namespace velmorix::posix
