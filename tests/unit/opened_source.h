// A name opened as the converter opens its source, closed again at the
// end of the scope.
#pragma once

#include <string>

#include "platform.h"

namespace velmorix::testing {

class OpenedSource {
 public:
  explicit OpenedSource(const std::string& name) {
    Platform& platform = systemPlatform();
    if (platform.openLocation(name, location_)) {
      return;
    }
    // This runs only when the location opened. It fills the handle, the source facts and the
    // identity, and its result is what error() reports.
    error_ = platform.openSource(location_, file_, facts_, identity_);
  }
  // Neither copying nor moving is allowed, because a second object would close the same handles
  // again in its own destructor.
  OpenedSource(const OpenedSource&) = delete;
  OpenedSource& operator=(const OpenedSource&) = delete;
  OpenedSource(OpenedSource&&) = delete;
  OpenedSource& operator=(OpenedSource&&) = delete;
  // Only what was opened is closed, the file before its directory, and the result of close is
  // dropped.
  ~OpenedSource() {
    Platform& platform = systemPlatform();
    if (file_.isValid()) {
      static_cast<void>(platform.close(file_));
    }
    if (location_.directory.isValid()) {
      platform.closeDirectory(location_.directory);
    }
  }

  // The handle stays owned by this object and is closed when the object goes, so it must not be
  // used after that.
  [[nodiscard]] FileHandle handle() const { return file_; }
  [[nodiscard]] const access::Source& facts() const { return facts_; }
  [[nodiscard]] const FileIdentity& identity() const { return identity_; }
  [[nodiscard]] const Error& error() const { return error_; }

 private:
  Location location_;
  FileHandle file_;
  FileIdentity identity_;
  access::Source facts_;
  Error error_;
};

}  // namespace velmorix::testing
