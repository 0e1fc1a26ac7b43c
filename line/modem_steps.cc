#include "line/modem_steps.h"

#include <span>
#include <string_view>

#include "host/exit.h"

namespace line {

namespace {

constexpr std::string_view kOkOrError[] = {"OK", "ERROR"};
constexpr std::string_view kBackInCommandMode[] = {"OK", "VCON"};
constexpr int kSettleMs = 300;
constexpr std::string_view kVcon[] = {"VCON", "ERROR"};
constexpr std::string_view kConnect[] = {"CONNECT", "ERROR"};
constexpr uint8_t kDle = 0x10;
constexpr uint8_t kEtx = 0x03;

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

std::string answer_blocked(modem::ModemLink& link, int16_t port, const std::string& prompt,
                           int compression, int timeout_s) {
  const auto await = [&](const std::string& command, std::span<const std::string_view> replies) {
    link.sendcmd(port, command);
    try {
      if (link.wait_for_any(port, replies, static_cast<int16_t>(timeout_s)) != 0) {
        return "the modem answered " + shown(command) + " with ERROR";
      }
    } catch (const host::ProgramExit&) {
      return "no answer to " + shown(command) + " within " + std::to_string(timeout_s) + " s";
    }
    return std::string();
  };
  std::string failure = await("AT+FCLASS=8|", kOkOrError);
  if (failure.empty()) failure = await("AT+VLS=2|", kVcon);
  if (!failure.empty() || prompt.empty()) return failure;
  failure = await("AT+VSM=" + std::to_string(compression) + "|", kOkOrError);
  if (failure.empty()) failure = await("AT+VTX|", kConnect);
  if (!failure.empty()) return failure;
  // The data with every DLE doubled, then DLE ETX; the modem answers VCON once it has played
  // them.
  std::string shielded;
  shielded.reserve(prompt.size() + prompt.size() / 64 + 2);
  for (char c : prompt) {
    shielded += c;
    if (static_cast<uint8_t>(c) == kDle) shielded += c;
  }
  shielded += static_cast<char>(kDle);
  shielded += static_cast<char>(kEtx);
  link.portwrite(port, reinterpret_cast<const uint8_t*>(shielded.data()), shielded.size());
  const int16_t play_s = static_cast<int16_t>(timeout_s + 60);
  try {
    link.wait_for_any(port, kVcon, play_s);
  } catch (const host::ProgramExit&) {
    return "the modem did not end the prompt within " + std::to_string(play_s) + " s";
  }
  return "";
}

}  // namespace line
