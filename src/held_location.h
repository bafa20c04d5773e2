// A name's directory, held open for as long as its holder lives, so that
// every step acts on that same directory however its names change
// meanwhile. Closed on every path, and only if it was opened.
#pragma once

#include <string>

#include "platform.h"

namespace velmorix {

class HeldLocation {
 public:
  // Holds nothing yet: an open call puts the location in receive().
  explicit HeldLocation(Platform& platform) : platform_(platform) {}
  // Opens the directory of `name` at once; error() tells how that went.
  HeldLocation(Platform& platform, const std::string& name)
      : platform_(platform), error_(platform.openLocation(name, location_)) {}
  HeldLocation(const HeldLocation&) = delete;
  HeldLocation& operator=(const HeldLocation&) = delete;
  HeldLocation(HeldLocation&&) = delete;
  HeldLocation& operator=(HeldLocation&&) = delete;
  ~HeldLocation() {
    if (location_.directory.isValid()) {
      platform_.closeDirectory(location_.directory);
    }
  }

  Location& receive() { return location_; }
  [[nodiscard]] const Location& get() const { return location_; }
  [[nodiscard]] const Error& error() const { return error_; }

 private:
  Platform& platform_;
  Location location_;
  Error error_;
};

}  // namespace velmorix
