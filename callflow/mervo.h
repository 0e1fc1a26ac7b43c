// mervo from start to end: its start-up (the banner, then dovuz.ini) and one call on the modem.
#pragma once

#include "callflow/call.h"
#include "host/host.h"
#include "modem/settings.h"

namespace callflow {

// mervo's start-up: the two banner lines, then the settings of dovuz.ini (modem::read_settings).
modem::Settings startup(host::Host& h);

// mervo from start to end on the given host: start-up, the call; returns the exit code.
int mervo(host::Host& h);

}  // namespace callflow
