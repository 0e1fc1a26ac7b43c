// The few dialogues mervo-line has with the modem itself, on the shared modem link: the
// initialisation before every wait for a ring, and the hang-up after every call.
#pragma once

#include <string>
#include <vector>

#include "modem/modem_link.h"

namespace line {

// Sends each command and awaits its "OK" for `timeout_s` seconds; an "ERROR" fails at once.
// Returns "" when all were answered, else a one-line reason naming the command.
std::string send_commands(modem::ModemLink& link, int16_t port,
                          const std::vector<std::string>& commands, int timeout_s);

// Brings the modem back from whatever a call left it in: DLE ETX ends a playback, the same bytes
// end a recording (the modem drops the rest of the line), and in command mode they are noise
// before an "AT". Then the hang-up commands put it on-hook. Returns "" or a reason.
std::string hang_up(modem::ModemLink& link, int16_t port,
                    const std::vector<std::string>& hangup_commands, int timeout_s);

}  // namespace line
