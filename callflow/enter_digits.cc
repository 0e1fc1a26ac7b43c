// Mailbox and password entry on the telephone keypad.
//
// No key confirms an entry: after every digit the window of the last three keys is tested
// as a name on disk, and the entry ends as soon as that file exists, on any key that is not
// a digit (a time-out gives "f"), or in password mode on the message code. The keys are
// literal characters of the tested name; the file system never takes them as a pattern.

#include "callflow/call.h"

namespace callflow {

namespace {

// The digits of mailbox numbers and passwords; "*" is not one of them.
bool is_digit_key(const std::string& key) {
  return key.size() == 1 && (key[0] == '#' || (key[0] >= '0' && key[0] <= '9'));
}

constexpr size_t kWindow = 3;
constexpr int16_t kDetectSeconds = 30;

}  // namespace

void Call::enterdigits(std::string& result, std::string_view prompt, std::string_view suffix) {
  const bool password_mode = suffix == ".PWD";
  const std::string none = action_path("NONE.ACT");

  voice_.playvoice(voice_path(prompt), none, "2", keys);
  evalts();
  result.clear();
  bool end = false;
  int keyed = 0;
  // The password is kept off the console: neither its keys nor its spoken digits show.
  if (password_mode) keys.hidetrace = true;
  for (;;) {
    voice_.detecttones(action_path("GIVEID.ACT"), kDetectSeconds, keys);
    evalts();
    std::string key = keys.dtmfbuffer;
    if (is_digit_key(key)) {
      voice_.playvoice(voice_path("numbers\\" + key + ".VOI"), none, "2", keys);
    } else {
      end = true;
    }
    result += key;
    if (result.size() > kWindow) result.erase(0, result.size() - kWindow);
    ++keyed;
    if (!end) {
      std::string test = password_mode ? settings_.voicedir + mailbox + "\\" + result + ".PWD"
                                       : settings_.voicedir + result + std::string(suffix);
      // A locked-out call tests no password: an entry that ended at the right key would
      // tell the caller it was right.
      end = !(password_mode && owner_locked()) && exists(test);
    }
    if (end || (password_mode && result == messagecode)) break;
    if (password_mode && keyed >= limits_.password_key_limit) {
      // The entry ends as if a key that is no digit had come (a detection that ran out).
      result += "f";
      if (result.size() > kWindow) result.erase(0, result.size() - kWindow);
      break;
    }
  }
  if (password_mode) keys.hidetrace = false;
}

}  // namespace callflow
