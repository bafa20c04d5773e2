// A name's directory, held open for as long as its holder lives, so that
// every step acts on that same directory however its names change
// meanwhile; and an open file, for as long as its holder lives. Closed on
// every path, and only if it was opened.
#pragma once

#include <string>
#include <utility>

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

// Closes a file when its holder goes, on the failure path too.
class OpenFile {
 public:
  explicit OpenFile(Platform& platform) : platform_(platform) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  OpenFile(OpenFile&&) = delete;
  OpenFile& operator=(OpenFile&&) = delete;
  ~OpenFile() {
    if (file_.isValid()) {
      static_cast<void>(platform_.close(file_));
    }
  }

  // Where an open call puts the handle.
  FileHandle& receive() { return file_; }
  [[nodiscard]] FileHandle handle() const { return file_; }

  // Closes now and reports what the system said (some file systems report
  // delayed write errors only here).
  Error close() {
    if (!file_.isValid()) {
      return {};
    }
    const FileHandle file = std::exchange(file_, FileHandle{});
    return platform_.close(file);
  }

 private:
  Platform& platform_;
  FileHandle file_;
};

}  // namespace velmorix
