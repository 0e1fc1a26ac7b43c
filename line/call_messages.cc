/*
 * Sorts the messages found in the store into a call's own and its leftovers by matching mailbox
 * and number with mervo's filed events; a message without a matching event is left out.
 */
#include "line/call_messages.h"

namespace line {

namespace {

// "4.voi" and "4.VOI" are one message.
std::string number_of(const std::string& name) {
  return name.substr(0, name.find('.'));
}

}  // namespace

CallMessage call_message(const FiledMessage& m) {
  return {m.mailbox, m.file, m.name, m.seconds, m.mtime_ns};
}

CallMessages messages_of_call(const std::vector<FiledMessage>& found, const MervoEvents& events) {
  CallMessages out;
  for (const FiledMessage& m : found) {
    const std::string number = number_of(m.name);
    for (const FiledEvent& f : events.filed()) {
      if (f.mailbox != m.mailbox || number_of(f.name) != number) continue;
      (f.leftover ? out.leftovers : out.own).push_back(call_message(m));
      // The first matching event decides, so a repeated event cannot list a message twice.
      break;
    }
  }
  return out;
}

}  // namespace line
