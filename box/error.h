// The failures of mervo-box: one line for people and the exit code that goes with it.
#pragma once

#include "modem/exitcodes.h"
#include "store/store_error.h"

namespace box {

// Exit codes of mervo-box (modem/exitcodes.h).
constexpr int kExitOk = exitcodes::kToolOk;
constexpr int kExitFailed = exitcodes::kToolFailed;
constexpr int kExitUsage = exitcodes::kToolUsage;

// mervo-box's failures are the store's: a failed change or reading, and its kind.
using BoxError = store::StoreError;

}  // namespace box
