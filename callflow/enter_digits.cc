// Mailbox and password entry on the telephone keypad.
//
// No key confirms an entry: after every digit the window of the last three keys is tested
// as a name on disk, and the entry ends as soon as that file exists, on any key that is not
// a digit (a time-out gives "f"), or in password mode on the message code. The keys are
// literal characters of the tested name; the file system never takes them as a pattern.

#include "callflow/mervo.h"

namespace callflow {

namespace {

// The digits of mailbox numbers and passwords; "*" is not one of them.
bool isdigitkey(const std::string& key) {
  return key.size() == 1 && (key[0] == '#' || (key[0] >= '0' && key[0] <= '9'));
}

constexpr size_t kWindow = 3;
constexpr int16_t kDetectSeconds = 30;

}  // namespace

void Call::enterdigits(std::string& result, std::string_view prompt, std::string_view suffix) {
  voice::KeyInput& keys = voice_.keys;
  const bool passwordmode = suffix == ".PWD";
  const std::string none = actionpath("NONE.ACT");

  voice_.playvoice(voicepath(prompt), none, "2");
  evalts();
  result.clear();
  bool end = false;
  // The password is kept off the console: neither its keys nor its spoken digits show.
  if (passwordmode) keys.hidetrace = true;
  for (;;) {
    voice_.detecttones(actionpath("GIVEID.ACT"), kDetectSeconds);
    evalts();
    std::string key = keys.dtmfbuffer;
    if (isdigitkey(key)) {
      voice_.playvoice(voicepath("numbers\\" + key + ".VOI"), none, "2");
    } else {
      end = true;
    }
    result += key;
    if (result.size() > kWindow) result.erase(0, result.size() - kWindow);
    if (!end) {
      std::string test = passwordmode ? settings_.voicedir + mailbox + "\\" + result + ".PWD"
                                      : settings_.voicedir + result + std::string(suffix);
      end = exists(test);
    }
    if (end || (passwordmode && result == messagecode)) break;
  }
  if (passwordmode) keys.hidetrace = false;
}

}  // namespace callflow
