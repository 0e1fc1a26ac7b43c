/*
 * Runs the modem's voice dialogues in lockstep: each command goes out only after the previous
 * reply has come, and a missing reply ends the program. voicemodeon must run first, as it alone
 * initialises the port and selects class 8. The "|" closing each command goes out as CR.
 */
#include "modem/voice_mode.h"

#include <string>

namespace modem {

namespace {

constexpr size_t kMaxArgument = 3;

std::string cut3(std::string_view text) {
  return std::string(text.substr(0, kMaxArgument));
}

}  // namespace

void voicemodeon(ModemLink& link, const Settings& s) {
  link.portinit(s.comport);
  link.sendcmd(s.comport, "ATL7|");
  link.waitfor(s.comport, "OK\r\n", s.replytimeout);
  link.sendcmd(s.comport, "AT+FCLASS=8|");
  link.waitfor(s.comport, "OK", s.replytimeout);
  link.sendcmd(s.comport, "AT+VNH=2|");
  link.waitfor(s.comport, "OK", s.replytimeout);
}

void voiceconnect(ModemLink& link, const Settings& s, std::string_view direction,
                  std::string_view compression, std::string_view line) {
  link.sendcmd(s.comport, "AT+VSM=" + cut3(compression) + "|");
  link.waitfor(s.comport, "OK", s.replytimeout);
  // Sent as configured, so it needs its own closing "|"; an empty one sends nothing and the wait
  // times out.
  link.sendcmd(s.comport, s.vsdcmd);
  link.waitfor(s.comport, "OK", s.replytimeout);
  link.sendcmd(s.comport, "AT+VLS=" + cut3(line) + "|");
  link.waitfor(s.comport, "VCON", s.replytimeout);
  link.sendcmd(s.comport, "AT+" + cut3(direction) + "|");
  // Waiting through CR LF leaves the first byte of the voice data next to be read.
  link.waitfor(s.comport, "CONNECT\r\n", s.replytimeout);
}

void voicemodeoff(ModemLink& link, const Settings& s) {
  link.sendcmd(s.comport, "AT+VLS=0|");
  link.waitfor(s.comport, "OK", s.replytimeout);
  link.sendcmd(s.comport, "AT+FCLASS=0|");
  link.waitfor(s.comport, "OK\r\n", s.replytimeout);
}

void beep(ModemLink& link, const Settings& s) {
  link.sendcmd(s.comport, "AT+VTS=[523,0,4]|");
  link.waitfor(s.comport, "OK\r\n", s.replytimeout);
}

}  // namespace modem
