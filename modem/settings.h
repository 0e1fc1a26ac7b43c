// mervo's settings: dovuz.ini, seven positional lines. They live here, beside the voice-mode
// commands and the voice engine that read them; the banner and the order of mervo's start-up
// are the call flow's (callflow/mervo.h).
#pragma once

#include <cstdint>
#include <string>

#include "host/host.h"

namespace modem {

struct Settings {
  int16_t comport = 1;                     // 0 = COM1, 1 = COM2, ...
  std::string vsmcode = "3";               // at most 3 characters
  int16_t replytimeout = 5;                // seconds
  int16_t maxrecblocks = 240;              // full 1024-byte blocks of a recording; <= 0: no limit
  std::string vsdcmd = "AT+VSD=30,50|";    // at most 255 characters
  std::string voicedir = ".\\voice\\";     // at most 80 characters
  std::string actiondir = ".\\actions\\";  // at most 80 characters
};

// Reads dovuz.ini from the current directory when fileexists finds it (defaults otherwise). A
// bad number ends the program with error 106.
Settings read_settings(host::Host& h);

}  // namespace modem
