// mervo from start to end: the banner and dovuz.ini, then one call on the modem.

#include "callflow/mervo.h"

#include "host/exit.h"
#include "modem/exitcodes.h"
#include "modem/modem_link.h"
#include "voice/modem_voice_engine.h"

namespace callflow {

int mervo(host::Host& h) {
  try {
    modem::Settings settings = modem::startup(h);
    modem::ModemLink link(h, modem::Echo::kInWaitfor);
    voice::ModemVoiceEngine engine(h, link, settings);
    Call call(h, settings, engine);
    call.run();
    host::exit_program(exitcodes::kNormal);
  } catch (const host::ProgramExit& e) {
    return e.code;
  }
}

}  // namespace callflow
