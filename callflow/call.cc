// The call state machine, the exit through an action-file key, and the filing of a recording.

#include "callflow/call.h"

#include <memory>
#include <vector>

#include "host/exit.h"
#include "host/places.h"
#include "host/text_file.h"
#include "modem/exitcodes.h"
#include "store/filing.h"
#include "store/mailbox_dir.h"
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
  events_->answered();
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
      if (store::mailbox_exists(host_, settings_.voicedir, mailbox)) {
        events_->mailbox(mailbox, true);
        recorded = false;
        state = checkowner;
      } else {
        events_->mailbox(mailbox, false);
        mailbox = defaultmailbox;
        state = goodbye;
      }
      break;
    case checkowner:
      play(voice_path(mailbox + "\\HELLO.VOI"));
      evalts();
      events_->password_entry(mailbox);
      try {
        enterdigits(password, "GIVEPWD.VOI", ".PWD");
      } catch (const host::ProgramExit& e) {
        // A hang-up, a line gone or a time-out inside the entry counts as a refusal, so that
        // a guesser cannot hang up before the refusal and try again for free.
        events_->password_cut_off(mailbox, e.code);
        throw;
      }
      state = goodbye;
      if (password == messagecode) state = takemessage;
      // Tested last: a password file named like the message code wins over it. Once the owner
      // is locked out, no password file counts.
      if (!owner_locked() && exists(voice_path(mailbox + "\\" + password + ".PWD"))) {
        events_->owner_identified(mailbox);
        retrieve(mailbox);
        state = endcall;
      } else if (password != messagecode) {
        // The line supervisor counts refusals across calls.
        events_->password_refused(mailbox, owner_locked());
        ++refused_;
      } else {
        events_->message_code(mailbox);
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
    events_->exit_key(static_cast<char>(key), code);
    host::exit_program(code);
  }
}

void Call::sortnews(std::string_view box) {
  file_recording(box, store::mailbox_file(settings_.voicedir, box, store::kNewsName));
}

void Call::file_recording(std::string_view box, std::string_view source) {
  if (auto n = store::file_recording(host_, settings_.voicedir, box, source)) {
    events_->filed(box, *n, std::to_string(*n) + ".voi");
  }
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
  store::file_leftovers(host_, settings_.voicedir, box, [&](uint16_t n, std::string_view leftover) {
    events_->leftover_filed(box, n, std::to_string(n) + ".voi", leftover);
  });
}

}  // namespace callflow
