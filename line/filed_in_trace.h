// Which of the messages that the store gained during a call the call's own mervo filed, by its
// console trace: when several lines share a store, the directories also gain what the other
// lines filed meanwhile.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "store/snapshot.h"

namespace line {

using store::FiledMessage;

// The messages a call's console output says it filed: mervo writes "MERVO: Sorting
// .\voice\333\4.VOI." before each attempt to file a recording as number 4, and goes on to
// the next number when that one was taken meanwhile (by another line on the same store), so
// the last of a run of such lines names the file. Returned as (mailbox, number).
std::vector<std::pair<std::string, std::string>> filed_in_trace(const std::string& console);

// Keeps the messages that the trace names.
std::vector<FiledMessage> named_in_trace(const std::vector<FiledMessage>& found,
                                         const std::string& console);

}  // namespace line
