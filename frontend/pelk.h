// pelk, the answer front-end: PELK3.INI, the marker files ANSWER and CALLBACK, the ring wait,
// answering or dialling, and the exit code that the connect line gives.
//
// A run reads PELK3.INI (six positional lines, defaults only when the file is absent), opens
// the port once, sends the three initialisation commands unless ANSWER exists (each awaited
// with "OK" for 10 s), then either dials the first line of CALLBACK or waits for "RING" and
// sends the answer command, waits 80 s for "CONNECT" and ends with the code of the rest of
// that line. A modem that reports that no data connection will come ("VCON", "NO CARRIER",
// "BUSY", "NO ANSWER", "NO DIALTONE", "ERROR") ends that wait at once with 50. Its modem link shows
// every byte it reads from the port on the console. See doc/at-dialogue.md for the dialogue as a
// timeline.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "host/host.h"
#include "modem/modem_link.h"

namespace frontend {

// The whole run; returns the exit code (every end of the run included).
int pelk(host::Host& h, int argc, const char* const* argv);

// Reads the rest of the connect line and ends the program with its exit code.
[[noreturn]] void evalconnect(modem::ModemLink& link, int16_t port);

// pelk's settings, in the order of their lines in PELK3.INI.
struct PelkSettings {
  int16_t comport = 1;
  std::string initcmds[3] = {"~+++~ATHZ|", "ATZ|", "ATM0X6#B1+FCLASS=6|"};
  std::string answercmd = "ATA|";
  int16_t ringtimeout = 180;  // seconds
};

// The defaults when fileexists does not find PELK3.INI, its six lines otherwise (missing lines
// give 0 or empty texts). A number that is not one ends the program with error 106.
PelkSettings read_settings(host::Host& h);

// The exit code of a connect line: the first of the texts " FAX", " 38400", ... " 1200" found
// in it, or 50.
int connect_code(std::string_view line);

}  // namespace frontend
