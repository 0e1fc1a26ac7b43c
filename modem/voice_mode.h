// The fixed command sequences that take the modem into and out of voice mode. Each step sends
// one command and waits `replytimeout` seconds for one reply; see doc/at-dialogue.md.
#pragma once

#include <string_view>

#include "modem/modem_link.h"
#include "modem/settings.h"

namespace modem {

void voicemodeon(ModemLink& link, const Settings& s);
// direction "VTX" or "VRX"; each argument is cut to 3 characters.
void voiceconnect(ModemLink& link, const Settings& s, std::string_view direction,
                  std::string_view compression, std::string_view line);
void voicemodeoff(ModemLink& link, const Settings& s);
void beep(ModemLink& link, const Settings& s);

}  // namespace modem
