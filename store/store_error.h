// A change or a reading of the store that failed: one line for people, and what kind of failure
// it was (the programs choose their exit codes and answers by the kind).
#pragma once

#include <stdexcept>
#include <string>

namespace store {

class StoreError : public std::runtime_error {
 public:
  enum class Kind { kFailed, kNotFound, kBusy, kConflict };
  explicit StoreError(const std::string& what, Kind kind = Kind::kFailed)
      : std::runtime_error(what), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

}  // namespace store
