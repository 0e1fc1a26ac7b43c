// pelk, the answer front-end: PELK3.INI, the marker files ANSWER and CALLBACK, the ring wait,
// answering or dialling, and the exit code that the connect line gives.
#pragma once

#include <string_view>

#include "host/host.h"
#include "modem/modem_link.h"

namespace frontend {

// The whole run; returns the exit code (every end of the run included).
int pelk(host::Host& h, int argc, const char* const* argv);

// Reads the rest of the connect line and ends the program with its exit code.
[[noreturn]] void evalconnect(modem::ModemLink& link, int16_t port);

}  // namespace frontend
