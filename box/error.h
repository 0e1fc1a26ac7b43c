// The failures of mervo-box: one line for people and the exit code that goes with it.
#pragma once

#include <stdexcept>
#include <string>

namespace box {

// Exit codes of mervo-box.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // no such mailbox or message, the store busy, a failed change
constexpr int kExitUsage = 2;   // a command line that mervo-box does not understand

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
