// mervo from start to end: the banner and dovuz.ini, then one call on the modem.

#include "callflow/mervo.h"

#include "callflow/owner_limits.h"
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

int mervo(host::Host& h) {
  try {
    modem::Settings settings = startup(h);
    modem::ModemLink link(h, modem::Echo::kInWaitfor);
    link.write_limit = settings.replytimeout;  // an XOFF that no XON follows ends like no reply
    OwnerLimits limits = read_owner_limits(h);
    voice::ModemVoiceEngine engine(h, link, settings);
    Call call(h, settings, engine, limits);
    call.run();
    host::exit_program(exitcodes::kNormal);
  } catch (const host::LineFailure& e) {
    return host::report(h.console(), e);
  } catch (const host::ProgramExit& e) {
    return e.code;
  }
}

}  // namespace callflow
