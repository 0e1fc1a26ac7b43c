/*
 * Turns port numbers, which count from 0, into COM names, which count from 1, and back, and picks
 * a port's device from the environment.
 */
#include "host/port_name.h"

#include <cstdlib>

namespace host {

std::string port_variable(int n) {
  return "COM" + std::to_string(n + 1);
}

std::string port_device(int n) {
  const char* env = std::getenv(port_variable(n).c_str());
  return env && *env ? std::string(env) : "/dev/ttyS" + std::to_string(n);
}

PortName parse_port_name(std::string_view name) {
  PortName p;
  if (name.size() <= 3 || name.substr(0, 3) != "COM") return p;
  int value = 0;
  bool in_range = true;
  for (char c : name.substr(3)) {
    if (c < '0' || c > '9') return p;
    // "COM99999" stops growing at 999, yet later characters are still checked.
    if (in_range) value = value * 10 + (c - '0');
    if (value > kMaxPortNumber + 1) in_range = false;
  }
  p.com = true;
  if (in_range && value >= 1) p.number = value - 1;
  return p;
}

}  // namespace host
