// The program's one failure type, raised to abandon the run and reported
// once, at the top of the run, as "<class name>: <message>".
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "error.h"

namespace velmorix {

class Exception {
 public:
  explicit Exception(std::string message) : message_(std::move(message)) {}
  Exception(const Exception&) = default;
  Exception& operator=(const Exception&) = default;
  Exception(Exception&&) = default;
  Exception& operator=(Exception&&) = default;
  virtual ~Exception() = default;

  [[nodiscard]] virtual std::string_view className() const {
    return "Exception";
  }
  [[nodiscard]] const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// A failure whose message ends in the system's reason for it:
// "ERROR: <what> (<reason>)."
inline Exception systemFailure(std::string_view what, const Error& error) {
  std::string message = "ERROR: ";
  message += what;
  if (!error.reason().empty()) {
    message += " (";
    message += error.reason();
    message += ")";
  }
  message += ".";
  return Exception(message);
}

}  // namespace velmorix
