// The call state machine, the exit through an action-file key, and the filing of a recording.

#include "callflow/call.h"

#include <memory>
#include <vector>

#include "callflow/message_store.h"
#include "host/exit.h"
#include "host/places.h"
#include "host/text_file.h"
#include "modem/exitcodes.h"
#include "voice/record_file.h"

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
        voice_.recordvoice(voice_path(mailbox + "\\NEWS.VOI"), action_path(kBasic), keys);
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
  file_recording(box, settings_.voicedir + std::string(box) + "\\NEWS.VOI");
}

void Call::file_recording(std::string_view box, std::string_view source, bool leftover) {
  if (!exists(source)) return;
  std::string dir = settings_.voicedir + std::string(box) + "\\";
  uint16_t n = count_messages(host_, settings_.voicedir, box);
  n = file_message(host_, settings_.voicedir, box, source, n);
  const std::string name = std::to_string(n) + ".voi";
  if (leftover) {
    const size_t slash = source.rfind('\\');
    events_->leftover_filed(box, n, name,
                            slash == std::string_view::npos ? source : source.substr(slash + 1));
  } else {
    events_->filed(box, n, name);
  }
  // An existing index already points at an earlier unheard message.
  std::string idx = dir + "next.idx";
  if (!exists(idx)) create_next_idx(host_, idx, n);
}

void Call::keep_recording(std::string_view box) {
  const std::string& written = voice_.recorded_file;
  if (written.empty()) return;
  std::string news = settings_.voicedir + std::string(box) + "\\NEWS.VOI";
  if (keys.dtmfbuffer != "s") {
    file_recording(box, written);
  } else if (written != news) {
    // A recording that ended on the modem's silence report holds no message: it becomes the
    // mailbox's NEWS.VOI, which the next silent recording replaces and an exit key files.
    if (int err = host_.files().replace(written, news)) {
      host::run_error(host_.console(), err, host::kKeepSilentNews);
    }
  }
  voice_.recorded_file.clear();
}

void Call::file_leftovers(std::string_view box) {
  std::string dir = settings_.voicedir + std::string(box);
  std::string news = dir + "\\NEWS.VOI";
  std::vector<std::string> names;
  if (host_.files().find(dir, voice::recording_prefix("NEWS.VOI"),
                         voice::recording_suffix("NEWS.VOI"), &names) != host::kOk) {
    return;  // no mailbox directory: the recording itself reports it
  }
  for (const std::string& name : names) {
    std::string leftover = dir + "\\" + name;
    // A private recording whose lock can be taken has no running mervo behind it any more.
    std::unique_ptr<host::File> lock;
    if (host_.files().lock(leftover, &lock) != host::kOk) continue;
    uint8_t byte;
    size_t got = 0;
    if (lock->read(&byte, 1, &got) == host::kOk && got == 0) {
      // Cut off before the modem sent anything: no message, and nothing to keep.
      host_.files().remove(leftover);
      continue;
    }
    file_recording(box, leftover, true);
  }
}

}  // namespace callflow
