// The directories a walk keeps for the way back within one enter(), and
// the ways found between them: a directory passed through is entered again
// from the handle kept of it, by the same name from the same directory,
// without asking the system again (see Walk in walk.h).

#include <fcntl.h>

#include <array>
#include <charconv>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "linux.h"
#include "walk.h"

namespace velmorix::posix {

// Opens `name` in the current directory; where no descriptor is left,
// lets go of those kept for the way back and tries again.
int Walk::openHere(const char* name, int flags) {
  const int opened =
      ::openat(directory(), name, flags | O_CLOEXEC);  // NOLINT: vararg
  if (opened >= 0 || (errno != EMFILE && errno != ENFILE) ||
      kept_.size() <= 1) {
    return opened;
  }
  forgetKept();
  return ::openat(directory(), name, flags | O_CLOEXEC);  // NOLINT: vararg
}

// Makes `entered` the current directory, keeping the one left for the way
// back (as many as MostKept, then all let go at once); where it is kept.
std::size_t Walk::enterNew(Descriptor entered) {
  constexpr std::size_t MostKept = 1024;
  if (kept_.size() >= MostKept) {
    forgetKept();
  }
  const std::size_t left = at_;
  kept_.emplace_back();
  kept_.back().handle = std::move(entered);
  enterKept(kept_.size() - 1);
  return left;
}

void Walk::enterKept(std::size_t kept) {
  kept_[at_].handle = std::move(current_);
  current_ = std::move(kept_[kept].handle);
  at_ = kept;
}

// The directory kept that `name` led to from the kept `from`, or NoWay.
std::size_t Walk::keptWay(std::size_t from, std::string_view name) {
  const Kept& kept = kept_[from];
  if (isParent(name)) {
    return kept.up;
  }
  if (kept.downTo != NoWay && kept.down == name) {
    return kept.downTo;
  }
  if (ways_.empty()) {
    return NoWay;
  }
  const auto found = ways_.find(wayKey(from, name));
  return found == ways_.end() ? NoWay : found->second;
}

void Walk::keepWay(std::size_t from, std::string_view name, std::size_t to) {
  Kept& kept = kept_[from];
  if (isParent(name)) {
    kept.up = to;
    return;
  }
  // The last name looked up in each is asked first, without a key.
  kept.down.assign(name);
  kept.downTo = to;
  ways_.insert_or_assign(wayKey(from, name), to);
}

const std::string& Walk::wayKey(std::size_t from, std::string_view name) {
  std::array<char, 24> digits{};
  char* const end =
      std::to_chars(digits.data(), digits.data() + digits.size(), from).ptr;
  key_.assign(name);
  key_ += '/';
  key_.append(digits.data(), end);
  return key_;
}

// Lets go of every directory kept but the current one, which becomes the
// first kept.
void Walk::forgetKept() {
  kept_.clear();
  kept_.emplace_back();
  at_ = 0;
  ways_.clear();
}

}  // namespace velmorix::posix
