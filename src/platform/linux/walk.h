// Walking names one component at a time from held directories, every
// link read and judged where it is met (walk.cpp): what opens a Location,
// and what the source and the output's name are reached through.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "access_policy.h"
#include "linux.h"
#include "platform.h"

namespace velmorix::posix {

constexpr int MostLinks = 40;  // as the kernel's own limit (ELOOP)

// Whether `directory` is this process's own directory of open
// descriptors in /proc (through /proc/self/fd, /dev/fd, /dev/stdout...).
// An error where that cannot be told.
Error isOwnDescriptorDirectory(int directory, bool& own);

// The directory part of a path (without its last component) and its last
// component; "" and "." where there is none.
std::pair<std::string, std::string> splitPath(const std::string& path);

// A walk through directories, one component at a time, from a held
// directory handle. Links are followed by reading them: their text takes
// the place of the link among the components still to walk. Each link is
// judged by the access policy; the first one under another user's
// control is remembered, with the path walked to it, and the walk goes
// on (a source may be read through it).
//
// Its cost grows with the length of what it walks, as the kernel's own
// walk does, whatever a user lays out in names and links: runs of
// components without a link take one call where the system has openat2,
// and, within one enter(), a directory already passed through is entered
// again from the handle kept of it, by the same name from the same
// directory (".." back to the directory it was entered from), without
// asking the system again. Links are never taken from what was kept:
// every one met is read, judged and counted where it is met.
// Whether a component leads up to the directory's parent.
inline bool isParent(std::string_view component) { return component == ".."; }

class Walk {
 public:
  // Not started: start() starts it at the current directory.
  Walk() = default;
  static Error start(Walk& walk);

  // Starts at the directory of `location` (which the caller keeps open
  // while the walk is in it), steered as the way to it was (see
  // Location::steered).
  explicit Walk(const Location& location);

  // Walks every component of `path` as a directory.
  Error enter(const std::string& path);

  // Reads the link `link` (a path handle) in the current directory, walks
  // the directory part of its text and gives its last component.
  Error enterLinkText(int link, std::string& last);

  // Judges the link, device or FIFO `name` in the current directory, a
  // path handle `node` with the status `status`, and notes a link that is
  // not trusted; the verdict.
  access::Verdict judge(int node, const struct stat& status,
                        const std::string& name);

  // Whether a file or directory owned by `owner` leaves the hands of the
  // user whose link steered the way; notes the steering link as foreign
  // if it does.
  bool leavesSteeringUser(const struct stat& status);

  [[nodiscard]] int directory() const {
    return current_.isOpen() ? current_.get() : borrowed_;
  }
  // The walk failed because a directory on the way does not exist.
  [[nodiscard]] bool leadsNowhere() const {
    return failure_ == ENOENT || failure_ == ENOTDIR;
  }
  // The directory the walk is in, now the caller's to close (-1 where it
  // cannot be had).
  int releaseDirectory();
  [[nodiscard]] const std::string& shown() const { return shown_; }
  [[nodiscard]] const std::string& foreignLink() const { return foreign_; }
  [[nodiscard]] std::optional<std::uint64_t> steeredBy() const {
    return steeredBy_;
  }
  [[nodiscard]] const std::string& lastLinkText() const {
    return lastLinkText_;
  }
  // Counts one more link followed; false past the kernel's limit.
  bool countLink() { return ++links_ <= MostLinks; }

 private:
  static constexpr const char* Root = "/";

  // A text still to walk (the path given, or a link's), and how far.
  struct Pending {
    std::string text;
    std::size_t at = 0;
  };

  bool nextComponent(std::string_view& component);
  bool enterRun();
  Error step(std::string_view component);
  Error readLink(int link, std::string& text);
  void show(std::string_view component);
  int openHere(const char* name, int flags);
  std::size_t enterNew(Descriptor entered);
  void enterKept(std::size_t kept);
  std::size_t keptWay(std::size_t from, std::string_view name);
  void keepWay(std::size_t from, std::string_view name, std::size_t to);
  const std::string& wayKey(std::size_t from, std::string_view name);
  void forgetKept();
  Error failed(int code);
  Error failed() { return failed(errno); }

  Descriptor current_;
  int borrowed_ = -1;  // where current_ is not open yet
  std::string shown_;
  // The texts still to walk, the one met last (at the back) first.
  std::vector<Pending> pending_;
  // The directories passed through in this enter(), each held, with the
  // ways found from each: where ".." leads, and the last name looked up
  // in it (every name, keyed by wayKey(), in ways_). The one the walk is
  // in (`at_`) is held by current_ instead; the first is the one it
  // started from.
  static constexpr std::size_t NoWay = ~std::size_t{0};
  struct Kept {
    Descriptor handle;
    std::size_t up = NoWay;
    std::string down;
    std::size_t downTo = NoWay;
  };
  std::vector<Kept> kept_;
  std::size_t at_ = 0;
  std::unordered_map<std::string, std::size_t> ways_;
  std::string key_;
  std::string name_;
  std::string lastLinkText_;
  std::string foreign_;
  std::optional<std::uint64_t> steeredBy_;
  std::string steeringLink_;
  int links_ = 0;
  int failure_ = 0;
};

}  // namespace velmorix::posix
