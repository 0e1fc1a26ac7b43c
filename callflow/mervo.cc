// mervo from start to end: the banner and dovuz.ini, then one call on the modem.

#include "callflow/mervo.h"

#include <memory>

#include "callflow/call_events.h"
#include "callflow/owner_limits.h"
#include "host/event_out.h"
#include "host/exit.h"
#include "modem/exitcodes.h"
#include "modem/modem_link.h"
#include "voice/modem_voice_engine.h"

namespace callflow {

modem::Settings startup(host::Host& h) {
  h.console().write_line("");
  h.console().write_line("MERVO voice mailbox answering machine");
  return modem::read_settings(h);
}

namespace {

// The end of the program in the words of the "ended" event.
const char* reason_for(int code, bool by_key) {
  if (by_key) return "exit key";
  switch (code) {
    case exitcodes::kNormal:
      return "normal";
    case exitcodes::kEvaltsBadInput:
      return "bad key string";
    case exitcodes::kNoReply:
      return "no modem reply";
    case exitcodes::kLineGone:
      return "line gone";
    case exitcodes::kLocalL:
    case exitcodes::kLocalE:
      return "local key";
    case exitcodes::kBreak:
      return "break";
    default:
      return "file error";
  }
}

// Start-up and the call; the exit code.
int run_call(host::Host& h, CallEvents* events) {
  try {
    modem::Settings settings = startup(h);
    modem::ModemLink link(h, modem::Echo::kInWaitfor);
    link.write_limit = settings.replytimeout;  // an XOFF that no XON follows ends like no reply
    OwnerLimits limits = read_owner_limits(h);
    voice::ModemVoiceEngine engine(h, link, settings);
    Call call(h, settings, engine, limits);
    call.set_events(events);
    call.run();
    host::exit_program(exitcodes::kNormal);
  } catch (const host::LineFailure& e) {
    return host::report(h.console(), e);
  } catch (const host::ProgramExit& e) {
    return e.code;
  }
}

}  // namespace

int mervo(host::Host& h) {
  // Looked at before anything is opened, so the number cannot meet a descriptor of ours.
  std::unique_ptr<host::EventOut> out = host::EventOut::from_env(kEventsVariable);
  CallEvents events(out ? CallEvents::Sink([&](const std::string& line) { out->write_line(line); })
                        : CallEvents::Sink());
  const int code = run_call(h, &events);
  events.ended(code, reason_for(code, events.exit_key_seen()));
  return code;
}

}  // namespace callflow
