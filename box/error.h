// The failures of mervo-box: one line for people and the exit code that goes with it.
#pragma once

#include <stdexcept>
#include <string>

#include "modem/exitcodes.h"

namespace box {

// Exit codes of mervo-box (modem/exitcodes.h).
constexpr int kExitOk = exitcodes::kToolOk;
constexpr int kExitFailed = exitcodes::kToolFailed;
constexpr int kExitUsage = exitcodes::kToolUsage;

class BoxError : public std::runtime_error {
 public:
  enum class Kind { kFailed, kNotFound, kBusy, kConflict };
  explicit BoxError(const std::string& what, Kind kind = Kind::kFailed)
      : std::runtime_error(what), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

}  // namespace box
