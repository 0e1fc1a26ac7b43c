// The names of serial ports, one rule for every program: FOSSIL port N (0 = COM1, 1 = COM2,
// ...) is the device named by the environment variable COM<N+1>, else /dev/ttyS<N>; a name
// "COMn" on a command line means the same port.
#pragma once

#include <string>
#include <string_view>

namespace host {

// The highest port number a COMn name reaches: COM1 to COM99.
constexpr int kMaxPortNumber = 98;

// "COM<n+1>", the environment variable that names port n's device.
std::string port_variable(int n);
// The device of port n: $COM<n+1> when set and not empty, else /dev/ttyS<n>.
std::string port_device(int n);

struct PortName {
  bool com = false;  // "COM" and decimal digits only
  int number = -1;   // the port number, or -1 when the digits name no port (COM0, COM100, ...)
};

// Reads a name such as "COM2" (port 1), without overflow whatever the digits.
PortName parse_port_name(std::string_view name);

}  // namespace host
