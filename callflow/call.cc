// The call state machine, the exit through an action-file key, and the filing of a recording.

#include "callflow/call.h"

#include <memory>
#include <vector>

#include "host/exit.h"
#include "host/places.h"
#include "host/text_file.h"
#include "modem/exitcodes.h"
#include "store/filing.h"
#include "store/message_name.h"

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
      // What an earlier run recorded into this mailbox and could not file comes first.
      file_leftovers(mailbox);
      voice_.beep();
      try {
        voice_.recordvoice(store::mailbox_file(settings_.voicedir, mailbox, store::kNewsName),
                           action_path(kBasic), keys);
      } catch (const host::ProgramExit& e) {
        // A modem that stops answering or a line that goes away in the middle of a message
        // ends the program; what the caller said up to then is filed first. (Any other end
        // leaves the recording to the next run, which files it as a leftover.)
        if (e.code == exitcodes::kNoReply || e.code == exitcodes::kLineGone)
          keep_recording(mailbox);
        throw;
      }
      recorded = true;
      keep_recording(mailbox);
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
      // Tested last: a password file named like the message code wins over it. Once the owner
      // is locked out, no password file counts.
      if (!owner_locked() && exists(voice_path(mailbox + "\\" + password + ".PWD"))) {
        retrieve(mailbox);
        state = endcall;
      } else if (password != messagecode) {
        // Shown to the line supervisor, which counts refusals across calls.
        host_.console().write_line("MERVO: Password refused.");
        ++refused_;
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
  file_recording(box, store::mailbox_file(settings_.voicedir, box, store::kNewsName));
}

void Call::file_recording(std::string_view box, std::string_view source) {
  store::file_recording(host_, settings_.voicedir, box, source);
}

void Call::keep_recording(std::string_view box) {
  const std::string& written = voice_.recorded_file;
  if (written.empty()) return;
  if (keys.dtmfbuffer != "s") {
    file_recording(box, written);
  } else {
    store::keep_as_news(host_, settings_.voicedir, box, written);
  }
  voice_.recorded_file.clear();
}

void Call::file_leftovers(std::string_view box) {
  store::file_leftovers(host_, settings_.voicedir, box);
}

}  // namespace callflow
