// Which of the messages that appeared in the store during a call are the call's own. The
// directories also gain what other lines on the same store filed meanwhile, so a message is
// the call's when its mervo said it filed it (a "filed" event); one it filed as a leftover (a
// recording an earlier, killed call left unfiled) belongs to that earlier call and its caller.
#pragma once

#include <vector>

#include "line/call_record.h"
#include "line/mervo_events.h"
#include "store/snapshot.h"

namespace line {

using store::FiledMessage;

struct CallMessages {
  std::vector<CallMessage> own;
  std::vector<CallMessage> leftovers;
};

CallMessages messages_of_call(const std::vector<FiledMessage>& found, const MervoEvents& events);

CallMessage call_message(const FiledMessage& m);

}  // namespace line
