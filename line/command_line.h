// mervo-line's command line and the naming of its device.
//
//   mervo-line [--calls N] [DEVICE [DIR]]
//
// DEVICE is /dev/ttyUSB0, a bare ttyUSB0 (below /dev, as systemd's instance names give it), or
// COMn as the other programs name ports (host/port_name.h).
#pragma once

#include <string>

namespace line {

struct Options {
  std::string device;     // "/dev/ttyUSB0", "COM2", or "" for the setting
  std::string dir = ".";  // the installation directory
  int calls = 0;          // end after this many calls (0: never)
};

// Parses the command line. Returns -1 to go on, else the exit code (after --help, --version
// or a usage error, with the text written to *out).
int parse_options(int argc, const char* const* argv, Options* options, std::string* out);

// The device a name given on the command line or in the settings stands for; "" for a COMn
// name that names no port.
std::string device_path(const std::string& given);

}  // namespace line
