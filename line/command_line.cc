/*
 * Turns the argument vector into an Options and a device name into a path. parse_options reads the
 * words from left to right and returns at the first help, version or faulty option it meets,
 * leaving the text in *out instead of printing it. It stores the device as it was typed, having
 * checked only that a COM name has a valid number; device_path makes the path from that name in a
 * later step.
 */
#include "line/command_line.h"

#include <cstdlib>
#include <vector>

#include "host/port_name.h"
#include "modem/exitcodes.h"

#ifndef MERVO_VERSION
#define MERVO_VERSION "unknown"
#endif

namespace line {

namespace {

const char kUsage[] =
    "usage: mervo-line [options] [DEVICE [DIR]]\n"
    "Answers the telephone line of the voice modem on DEVICE around the clock: waits for the\n"
    "rings, runs mervo in the installation directory DIR (default: the current directory) for\n"
    "each call, logs every call and runs the new-message hook for every message left.\n"
    "\n"
    "  DEVICE         /dev/ttyUSB0, or COMn (the device in $COMn, else /dev/ttyS<n-1>);\n"
    "                 default: the [line] setting device of DIR/mervo.toml\n"
    "  --calls N      end after N calls (for trying it out)\n"
    "  --help         this text\n"
    "  --version      the version\n"
    "\n"
    "Settings: the [line] table of DIR/mervo.toml (doc/line.md). Signals: SIGTERM or SIGINT\n"
    "hang up and end the line, SIGHUP reads the settings again between calls.\n"
    "Exit codes: 0 stopped, 64 bad command line, 74 the device cannot be opened or went away,\n"
    "75 the device is locked by another process, 78 a settings file is wrong.\n";

}  // namespace

std::string device_path(const std::string& given) {
  const host::PortName com = host::parse_port_name(given);
  // Port numbers count from 0 (COM1 is 0), so a negative number marks a COM name outside the
  // range.
  if (com.com) return com.number >= 0 ? host::port_device(com.number) : "";
  // A bare name is a device below /dev, as systemd's instance names give it.
  if (!given.empty() && given.find('/') == std::string::npos) return "/dev/" + given;
  // An empty name also ends up here and comes back empty, which Line::run reports as no device
  // given.
  return given;
}

int parse_options(int argc, const char* const* argv, Options* options, std::string* out) {
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      *out = kUsage;
      return 0;
    }
    if (a == "--version") {
      *out = "mervo-line " MERVO_VERSION "\n";
      return 0;
    }
    if (a == "--calls") {
      if (i + 1 == argc) {
        *out = std::string("mervo-line: --calls needs a number\n") + kUsage;
        return exitcodes::kLineUsage;
      }
      // Stepping i past the value keeps it out of the positional words: "--calls 3 COM2" leaves
      // just COM2 for them.
      const std::string v = argv[++i];
      char* end = nullptr;
      const long n = std::strtol(v.c_str(), &end, 10);
      // strtol stops at the first character it cannot use, so "12x" leaves end at the x and is
      // refused. An empty value leaves end at the terminator and needs its own test. Overflow
      // gives the largest or smallest long, which the range refuses, and the range also makes the
      // cast to int exact.
      if (v.empty() || *end != '\0' || n < 1 || n > 1000000) {
        *out = "mervo-line: --calls " + v + ": not a number of calls\n";
        return exitcodes::kLineUsage;
      }
      options->calls = static_cast<int>(n);
      continue;
    }
    // A lone "-" is too short for this test and counts as a positional word.
    if (a.size() > 1 && a[0] == '-') {
      *out = "mervo-line: unknown option " + a + "\n" + kUsage;
      return exitcodes::kLineUsage;
    }
    positional.push_back(a);
  }
  if (positional.size() > 2) {
    *out = std::string("mervo-line: too many arguments\n") + kUsage;
    return exitcodes::kLineUsage;
  }
  if (!positional.empty()) {
    const host::PortName com = host::parse_port_name(positional[0]);
    if (com.com && com.number < 0) {
      *out = "mervo-line: " + positional[0] + ": no such port (COM1 to COM" +
             std::to_string(host::kMaxPortNumber + 1) + ")\n";
      return exitcodes::kLineUsage;
    }
    options->device = positional[0];
  }
  if (positional.size() > 1) options->dir = positional[1];
  return -1;
}

}  // namespace line
