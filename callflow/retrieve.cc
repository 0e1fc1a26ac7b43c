// Retrieval: the identified owner steps through the messages of a mailbox with the keypad.
//
// Retrieval starts at the first unheard message (next.idx) and plays on from there; without
// an index it says so and stands behind the last message, from where "1" reaches back. Keys
// after a message: "*" ends, "1" goes back one, "2" repeats, "4" goes to the first message,
// any other key goes on; a message heard to its end is followed by SENDCOM.VOI and a short
// wait for such a key. At the end of the list BYE2.VOI gives one more chance to step back.
// Afterwards next.idx points behind the highest message reached, or is deleted when that was
// the last one.
//
// The owner who hangs up ends the call at once: a key whose action letter is "e" in the action
// file in force (the busy tone, in the shipped files) ends retrieval as any end of it does
// (next.idx behind the highest message reached) and then the program with that key's code,
// instead of playing the rest of the list to an empty line.

#include <cstdint>

#include "callflow/call.h"
#include "host/exit.h"
#include "store/filing.h"
#include "store/message_name.h"
#include "store/next_idx.h"

namespace callflow {

namespace {

constexpr int16_t kDetectSeconds = 30;

}  // namespace

void Call::retrieve(std::string_view box) {
  const std::string& dtmf = keys.dtmfbuffer;
  const std::string& voicedir = settings_.voicedir;
  const std::string none = action_path("NONE.ACT");
  const std::string retrieve_act = action_path("RETRIEVE.ACT");
  const std::string dir = voicedir + std::string(box) + "\\";
  const std::string idx = store::mailbox_file(voicedir, box, store::kNextIdxName);
  auto message = [&](uint16_t n) { return store::message_name(voicedir, box, n); };
  // The answer to SENDCOM.VOI or BYE2.VOI: the key pressed while it played, else one within
  // the detection time.
  auto listen = [&](std::string_view prompt) {
    voice_.playvoice(voice_path(prompt), retrieve_act, "2", keys);
    if (dtmf == "f") voice_.detecttones(retrieve_act, kDetectSeconds, keys);
  };

  // Where next.idx stands after retrieval: behind the highest message reached.
  auto finish = [&](uint16_t highest) {
    const uint16_t next = highest + 1;
    if (exists(message(next))) {
      store::write_next_idx(host_, idx, next);
    } else {
      store::drop_next_idx(host_, idx);
    }
  };
  // After every operation: the owner hung up. `reached` is false before any message was.
  auto hung_up = [&](bool reached, uint16_t highest) {
    if (dtmf.size() != 1) return;
    const uint8_t key = static_cast<uint8_t>(dtmf[0]);
    if (keys.action_table.action(key) != 'e') return;
    if (reached) finish(highest);
    const int code = keys.action_table.exit_code(key);
    events_->exit_key(static_cast<char>(key), code);
    host::exit_program(code);
  };

  host_.console().write_line("MERVO: User identified.");
  keys.hidetrace = true;
  voice_.playvoice(dir + password + ".pwd", none, "2", keys);
  keys.hidetrace = false;
  hung_up(false, 0);

  uint16_t current;
  bool skip_play;
  if (store::has_next_idx(host_, idx)) {
    current = store::read_next_idx(host_, idx);
    skip_play = false;
  } else {
    voice_.playvoice(voice_path("NONEWS.VOI"), none, "2", keys);
    hung_up(false, 0);
    uint16_t count = store::count_messages(host_, voicedir, box);
    current = count > 0 ? count - 1 : 0;
    skip_play = true;
  }
  uint16_t highest = current;
  bool end = false;

  while (!end && exists(message(current))) {
    keys.dtmfbuffer = "A";
    if (!skip_play) voice_.playvoice(message(current), retrieve_act, "2", keys);
    const bool played = !skip_play;
    skip_play = false;
    if (current > highest) highest = current;
    if (played) hung_up(true, highest);

    char key = dtmf.empty() ? 0 : dtmf[0];
    if (key == 'f') {
      listen("SENDCOM.VOI");
      hung_up(true, highest);
      key = dtmf.empty() ? 0 : dtmf[0];
      if (key == 'f') key = 0;  // nothing pressed: on to the next message
    }
    switch (key) {
      case '*':
        end = true;
        break;
      case '1':
        if (current > 0) --current;
        break;
      case '2':
        break;
      case '4':
        current = 0;
        break;
      default:  // any other key, and "A" when the message was not played
        ++current;
        break;
    }

    if (exists(message(current)) && !end) continue;
    listen("BYE2.VOI");
    hung_up(true, highest);
    key = dtmf.empty() ? 0 : dtmf[0];
    if ((key == '1' || key == '2' || key == '3') && current > 0) {
      --current;
      end = false;
    }
    if (dtmf == "4") {
      current = 0;
      end = false;
    }
  }

  finish(highest);
}

}  // namespace callflow
