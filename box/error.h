// The failures of mervo-box: one line for people and the exit code that goes with it.
#pragma once

#include "store/store_error.h"

namespace box {

// Exit codes of mervo-box.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // no such mailbox or message, the store busy, a failed change
constexpr int kExitUsage = 2;   // a command line that mervo-box does not understand

// mervo-box's failures are the store's: a failed change or reading, and its kind.
using BoxError = store::StoreError;

}  // namespace box
