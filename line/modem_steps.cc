#include "line/modem_steps.h"

#include <string_view>

#include "host/exit.h"

namespace line {

namespace {

constexpr std::string_view kOkOrError[] = {"OK", "ERROR"};
constexpr std::string_view kBackInCommandMode[] = {"OK", "VCON"};
constexpr int kSettleMs = 300;

// The command as the log shows it: "|" as the CR it stands for is left out.
std::string shown(const std::string& command) {
  std::string s;
  for (char c : command) {
    if (c == '|') continue;
    if (static_cast<unsigned char>(c) < 0x20) {
      s += '^';
      s += static_cast<char>(c + '@');
    } else {
      s += c;
    }
  }
  return s;
}

}  // namespace

std::string send_commands(modem::ModemLink& link, int16_t port,
                          const std::vector<std::string>& commands, int timeout_s) {
  for (const std::string& command : commands) {
    link.sendcmd(port, command);
    try {
      if (link.wait_for_any(port, kOkOrError, static_cast<int16_t>(timeout_s)) != 0) {
        return "the modem answered " + shown(command) + " with ERROR";
      }
    } catch (const host::ProgramExit&) {
      return "no answer to " + shown(command) + " within " + std::to_string(timeout_s) + " s";
    }
  }
  return "";
}

std::string hang_up(modem::ModemLink& link, int16_t port,
                    const std::vector<std::string>& hangup_commands, int timeout_s) {
  static constexpr uint8_t kEnd[] = {0x10, 0x03, 'A', 'T', '\r'};
  link.portwrite(port, kEnd, sizeof kEnd);
  try {
    link.wait_for_any(port, kBackInCommandMode, static_cast<int16_t>(timeout_s));
  } catch (const host::ProgramExit&) {
    // No answer yet is no failure: the hang-up commands below must be answered.
  }
  // What the modem still says about the end of the voice data is no answer to what follows.
  link.host().clock().delay(kSettleMs);
  while (link.portready(port)) link.portread(port);
  return send_commands(link, port, hangup_commands, timeout_s);
}

}  // namespace line
