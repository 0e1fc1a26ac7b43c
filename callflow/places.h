// The places that the call flow names in a "Runtime error" line: segment 0300, one offset per
// file operation that can fail.
#pragma once

#include "host/exit.h"

namespace callflow {

inline constexpr host::Place kRenameNews{0x0300, 0x0010};
inline constexpr host::Place kSyncMailboxDir{0x0300, 0x0011};
inline constexpr host::Place kCreateNextIdx{0x0300, 0x0020};
inline constexpr host::Place kWriteNextIdx{0x0300, 0x0021};
inline constexpr host::Place kSyncNextIdx{0x0300, 0x0022};
inline constexpr host::Place kCloseNextIdx{0x0300, 0x0023};
inline constexpr host::Place kSyncNextIdxDir{0x0300, 0x0024};
inline constexpr host::Place kReadNextIdx{0x0300, 0x0030};
inline constexpr host::Place kRemoveNextIdx{0x0300, 0x0031};

}  // namespace callflow
