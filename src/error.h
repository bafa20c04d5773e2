// What a call that can fail gives back: nothing, or the system's reason.
#pragma once

#include <string>
#include <utility>

namespace velmorix {

// Why a call failed, as readable text; or nothing, when it did not.
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string reason, bool busy = false)
      : reason_(std::move(reason)), failed_(true), busy_(busy) {}

  // True when the call failed.
  explicit operator bool() const { return failed_; }
  [[nodiscard]] const std::string& reason() const { return reason_; }
  // Another process holds the file; trying again a moment later may work.
  [[nodiscard]] bool isBusy() const { return busy_; }

 private:
  std::string reason_;
  bool failed_ = false;
  bool busy_ = false;
};

}  // namespace velmorix
