// Walking names: one component at a time from a held directory, each
// opened as a path handle that does not follow a link; links are read and
// their text walked in their place, so that every one is seen and judged
// by the access policy.

#include "walk.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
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

// Whether the open directories `one` and `other` are the same.
bool isSame(int one, int other) {
  struct stat first {};
  struct stat second {};
  return ::fstat(one, &first) == 0 && ::fstat(other, &second) == 0 &&
         identityOf(first) == identityOf(second);
}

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

Walk::Walk(const Location& location)
    : borrowed_(descriptor(location.directory)) {
  if (location.hold) {
    steeredBy_ = location.hold->steeringUser;
  }
}

Error Walk::start(Walk& walk) {
  walk.current_.reset(::open(".", O_PATH | O_DIRECTORY |  // NOLINT: vararg
                                      O_CLOEXEC));
  return walk.current_.isOpen() ? Error{} : walk.failed();
}

int Walk::releaseDirectory() {
  if (current_.isOpen()) {
    return current_.release();
  }
  return ::fcntl(borrowed_, F_DUPFD_CLOEXEC, 0);
}

Error Walk::enter(const std::string& path) {
  pending_.clear();
  pending_.push_back({path, 0});
  forgetKept();
  Error error;
  bool runs = true;
  std::string_view component;
  while (true) {
    if (runs) {
      runs = enterRun();
    }
    if (!nextComponent(component)) {
      break;
    }
    error = step(component);
    if (error) {
      break;
    }
  }
  // What was kept for the way back is not the caller's.
  forgetKept();
  return error;
}

// The next component still to walk, if any: the root where a text starts
// with '/', then each name between slashes but "" and ".". A text walked
// to its end gives way to the one it interrupted.
bool Walk::nextComponent(std::string_view& component) {
  while (!pending_.empty()) {
    Pending& top = pending_.back();
    const char* const text = top.text.data();
    const std::size_t size = top.text.size();
    if (top.at == 0 && size != 0 && text[0] == '/') {
      top.at = 1;
      component = Root;
      return true;
    }
    while (top.at < size) {
      const char* const first = text + top.at;
      const void* const slash = std::memchr(first, '/', size - top.at);
      const std::size_t length =
          slash == nullptr ? size - top.at
                           : static_cast<std::size_t>(
                                 static_cast<const char*>(slash) - first);
      top.at += length + 1;
      if (length != 0 && (length != 1 || *first != '.')) {
        component = std::string_view(first, length);
        return true;
      }
    }
    pending_.pop_back();
  }
  return false;
}

// Walks the longest run of the components still to walk in the text met
// last that holds no link, in one call: the kernel refuses a run with a
// link in it (ELOOP), and the run is halved until it holds none. Every
// link is so still met one at a time, by step(), and judged; what a user
// lays out between them ("d/../d/../...") costs one call, not one a
// component. False where runs cannot help any more in this walk: the
// system has no openat2, or a run failed otherwise (the walk one at a
// time then finds where and why).
bool Walk::enterRun() {
  static bool available = true;
  // As the kernel takes a path at once (PATH_MAX).
  constexpr std::size_t LongestRun = 4000;
  while (!pending_.empty() &&
         pending_.back().at >= pending_.back().text.size()) {
    pending_.pop_back();
  }
  if (!available || pending_.empty()) {
    return available;
  }
  Pending& top = pending_.back();
  const std::string_view text = top.text;
  if (top.at == 0 && text.front() == '/') {
    return true;  // the root first, by step()
  }
  // The run, where each of its first `count` components ends in it, and
  // where the text goes on after each.
  std::string run;
  std::vector<std::size_t> ends;
  std::vector<std::size_t> after;
  for (std::size_t at = top.at; at < text.size();) {
    const std::size_t end = std::min(text.find('/', at), text.size());
    const std::string_view component = text.substr(at, end - at);
    if (run.size() + component.size() + 1 >= LongestRun) {
      break;
    }
    at = end + 1;
    if (!component.empty() && component != ".") {
      run += component;
      run += '/';
      ends.push_back(run.size());
      after.push_back(at);
    }
  }
  std::size_t count = ends.size();
  while (count > 1) {
    run.resize(ends[count - 1]);
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;  // and so no magic links of /proc
    const long opened =
        ::syscall(SYS_openat2, directory(), run.c_str(), &how, sizeof how);
    if (opened >= 0) {
      enterNew(Descriptor(static_cast<int>(opened)));
      std::size_t begin = 0;
      for (std::size_t i = 0; i < count; ++i) {
        show(std::string_view(run).substr(begin, ends[i] - 1 - begin));
        begin = ends[i];
      }
      top.at = after[count - 1];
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
  return true;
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
  if (statFacts(directory(), place) != 0) {
    return access::Verdict::Foreign;  // what cannot be judged is not passed
  }
  met.directory = directoryFacts(directory(), place);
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

// Adds a component to the path shown, in place (a copy of the whole at
// every step would cost the square of its length).
void Walk::show(std::string_view component) {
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

Error Walk::step(std::string_view component) {
  // Components never hold a '/': this one is the root.
  if (component == Root) {
    Descriptor root(openHere(Root, O_PATH | O_DIRECTORY));
    if (!root.isOpen()) {
      return failed();
    }
    enterNew(std::move(root));
    shown_ = Root;
    return {};
  }
  if (const std::size_t kept = keptWay(at_, component); kept != NoWay) {
    enterKept(kept);
    show(component);
    return {};
  }
  name_.assign(component);
  const auto enterDirectory = [this](Descriptor entered) {
    const std::size_t left = enterNew(std::move(entered));
    keepWay(left, name_, at_);
    if (!isParent(name_)) {
      // A directory holds no link called "..": it leads back to where the
      // entry was found (from the top of a mount too, to the directory it
      // is mounted on).
      keepWay(at_, "..", left);
    }
    show(name_);
  };
  // A directory, in one call: a link is not followed (O_NOFOLLOW), and
  // refused as no directory.
  Descriptor next(openHere(name_.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY));
  if (next.isOpen() && isParent(name_) && isSame(next.get(), directory())) {
    // The root's "..", which leads to the root itself.
    kept_[at_].up = at_;
    show(name_);
    return {};
  }
  if (next.isOpen()) {
    enterDirectory(std::move(next));
    return {};
  }
  if (errno != ENOTDIR) {
    return failed();
  }
  next.reset(openHere(name_.c_str(), O_PATH | O_NOFOLLOW));
  struct stat status {};
  if (!next.isOpen() || statFacts(next.get(), status) != 0) {
    return failed();
  }
  if (S_ISDIR(status.st_mode)) {
    enterDirectory(std::move(next));  // one put there since
    return {};
  }
  if (!S_ISLNK(status.st_mode)) {
    return failed(ENOTDIR);
  }
  // Whatever judging the link opens finds descriptors free.
  forgetKept();
  const std::string name = name_;
  judge(next.get(), status, name);
  if (!countLink()) {
    return failed(ELOOP);
  }
  if (isProcfs(directory())) {
    // The links of /proc (an open file's, a process's directory) lead
    // to the object itself, not to their text: the kernel follows them.
    Descriptor target(openHere(name.c_str(), O_PATH | O_DIRECTORY));
    if (!target.isOpen()) {
      return failed();
    }
    enterNew(std::move(target));
    show(name);
    return {};
  }
  std::string text;
  if (Error error = readLink(next.get(), text)) {
    return error;
  }
  pending_.push_back({std::move(text), 0});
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

Error LinuxPlatform::openLocation(const std::string& name, Location& location) {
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
  if (statFacts(walk.directory(), status) != 0) {
    return lastSystemError();
  }
  walk.leavesSteeringUser(status);
  location.directory = DirectoryHandle{walk.releaseDirectory()};
  location.leaf = std::move(leaf);
  location.foreignLink = walk.foreignLink();
  if (location.foreignLink.empty() && walk.steeredBy()) {
    location.steered = true;
    location.hold =
        std::make_shared<const LocationHold>(LocationHold{*walk.steeredBy()});
  }
  return {};
}

void LinuxPlatform::closeDirectory(DirectoryHandle directory) {
  if (directory.isValid()) {
    ::close(descriptor(directory));
  }
}

}  // namespace velmorix::posix
