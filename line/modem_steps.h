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

// Takes a call that is not to reach mervo (a blocked caller): the modem goes off-hook in the
// voice class and, when `prompt` holds voice data (a voice file's data after its header, in
// `compression`), plays it to the caller; the caller hears nothing else. The hang-up is
// hang_up's. Returns "" or a reason.
std::string answer_blocked(modem::ModemLink& link, int16_t port, const std::string& prompt,
                           int compression, int timeout_s);

}  // namespace line
