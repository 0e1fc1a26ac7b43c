// The call state machine, the exit through an action-file key, and the filing of a recording.

#include "callflow/call.h"

#include "callflow/message_store.h"
#include "host/exit.h"
#include "host/text_file.h"
#include "modem/exitcodes.h"

namespace callflow {

namespace {

constexpr std::string_view kBasic = "BASIC.ACT";
constexpr std::string_view kLine = "2";

}  // namespace

std::string Call::voice_path(std::string_view name) const {
  return settings_.voicedir + std::string(name);
}

std::string Call::action_path(std::string_view name) const {
  return settings_.actiondir + std::string(name);
}

bool Call::exists(std::string_view name) {
  return host::fileexists(host_, name);
}

void Call::play(std::string_view voicefile) {
  voice_.playvoice(voicefile, action_path(kBasic), kLine, keys);
}

void Call::run() {
  mailbox = defaultmailbox;
  recorded = false;
  voice_.voicemodeon();
  state = greeting;
  do {
    action();
  } while (state != endcall);
  voice_.voicemodeoff();
}

void Call::action() {
  const std::string& dtmf = keys.dtmfbuffer;
  switch (state) {
    case greeting:
      play(voice_path("HELLO.VOI"));
      setnextevent();
      break;
    case takemessage:
      voice_.beep();
      voice_.recordvoice(voice_path(mailbox + "\\NEWS.VOI"), action_path(kBasic), keys);
      recorded = true;
      // A recording that ended on the modem's silence report holds no message; it stays as
      // NEWS.VOI and is overwritten by the next recording.
      if (dtmf != "s") sortnews(mailbox);
      setnextevent();
      break;
    case instructions:
      play(voice_path("INSTRUCT.VOI"));
      setnextevent();
      break;
    case choosemailbox:
      enterdigits(mailbox, "GIVEID.VOI", "\\HELLO.VOI");
      if (exists(voice_path(mailbox + "\\HELLO.VOI"))) {
        recorded = false;
        state = checkowner;
      } else {
        mailbox = defaultmailbox;
        state = goodbye;
      }
      break;
    case checkowner:
      play(voice_path(mailbox + "\\HELLO.VOI"));
      evalts();
      enterdigits(password, "GIVEPWD.VOI", ".PWD");
      state = goodbye;
      if (password == messagecode) state = takemessage;
      // Tested last: a password file named like the message code wins over it.
      if (exists(voice_path(mailbox + "\\" + password + ".PWD"))) {
        retrieve(mailbox);
        state = endcall;
      }
      break;
    case goodbye:
      play(voice_path("BYE.VOI"));
      if (!dtmf.empty() && (dtmf[0] == '*' || dtmf[0] == 'f')) {
        state = endcall;
      } else {
        setnextevent();
        if (state == goodbye) state = endcall;
      }
      break;
    case endcall:
      break;
  }
}

void Call::setnextevent() {
  const std::string& dtmf = keys.dtmfbuffer;
  if (dtmf.size() != 1) {
    host_.console().write_line("MERVO: Internal error in setnextevent.");
    host_.console().write_line("    DTMF string longer or shorter than 1 character!");
    state = endcall;
    return;
  }
  evalts();
  char key = dtmf[0];
  if (key == 'q' || key == 's') {
    state = goodbye;
  } else if ((key == '*' || key == 'f') && recorded) {
    state = goodbye;
  } else if (key == '*' || key == 'f') {
    state = takemessage;
  } else if (dtmf == "1") {
    state = instructions;
  } else if (key == '#' || (key >= '3' && key <= '9')) {
    state = choosemailbox;
  }
  // Any other key leaves the state as it is, so that the same state runs again.
}

void Call::evalts() {
  if (keys.dtmfbuffer.size() != 1) {
    host_.console().write_line("MERVO: Internal error in evalts.");
    host_.console().write_line("    DTMF string longer or shorter than 1 character!");
    host::exit_program(exitcodes::kEvaltsBadInput);
  }
  uint8_t key = static_cast<uint8_t>(keys.dtmfbuffer[0]);
  if (keys.action_table.action(key) == 'e') {
    int code = keys.action_table.exit_code(key);
    sortnews(mailbox);
    host::exit_program(code);
  }
}

void Call::sortnews(std::string_view box) {
  std::string dir = settings_.voicedir + std::string(box) + "\\";
  std::string news = dir + "NEWS.VOI";
  if (!exists(news)) return;
  uint16_t n = count_messages(host_, settings_.voicedir, box);
  n = file_message(host_, settings_.voicedir, box, news, n);
  // An existing index already points at an earlier unheard message.
  std::string idx = dir + "next.idx";
  if (!exists(idx)) write_next_idx(host_, idx, n);
}

}  // namespace callflow
