#include "frontend/pelk.h"

#include "host/exit.h"
#include "host/places.h"
#include "host/text_file.h"
#include "modem/exitcodes.h"

namespace frontend {

namespace {

constexpr size_t kMaxText = 255;
constexpr uint8_t kCR = 0x0D;
constexpr int16_t kInitTimeout = 10;
constexpr int16_t kConnectTimeout = 80;
constexpr int kInitPauseMs = 10;

// The connect report first; then the modem's reports that no connection will come (a voice
// connection, a caller who hung up or never came, a dial that failed, a refused command).
constexpr std::string_view kConnectReplies[] = {"CONNECT",   "VCON",        "NO CARRIER", "BUSY",
                                                "NO ANSWER", "NO DIALTONE", "ERROR"};

struct ConnectText {
  std::string_view text;
  int code;
};

// Searched in this order; the first found decides, so " 12000" comes before " 1200".
constexpr ConnectText kConnectTexts[] = {
    {" FAX", exitcodes::kFax},
    {" 38400", exitcodes::kConnect38400},
    {" 16800", exitcodes::kConnect16800},
    {" 14400", exitcodes::kConnect14400},
    {" 12000", exitcodes::kConnect12000},
    {" 9600", exitcodes::kConnect9600},
    {" 7200", exitcodes::kConnect7200},
    {" 4800", exitcodes::kConnect4800},
    {" 2400", exitcodes::kConnect2400},
    {" 1200", exitcodes::kConnect1200},
};

// The first word of the command line, words separated by blanks or tabs as on DOS.
std::string first_argument(int argc, const char* const* argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += ' ';
    line += argv[i];
  }
  const size_t begin = line.find_first_not_of(" \t");
  if (begin == std::string::npos) return "";
  const size_t end = line.find_first_of(" \t", begin);
  return line.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

void run(host::Host& h, int argc, const char* const* argv) {
  const PelkSettings s = read_settings(h);
  const int16_t port = s.comport;
  modem::ModemLink link(h, modem::Echo::kInPortread);
  // pelk sets no flow control, but a device that takes nothing must not hold it for ever
  // either: a write waits at most as long as an initialisation command's reply.
  link.write_limit = kInitTimeout;
  link.portinit(port);

  if (!host::fileexists(h, "ANSWER")) {
    link.sendcmd(port, s.initcmds[0]);
    link.waitfor(port, "OK", kInitTimeout);
    h.clock().delay(kInitPauseMs);
    link.sendcmd(port, s.initcmds[1]);
    link.waitfor(port, "OK", kInitTimeout);
    h.clock().delay(kInitPauseMs);
    link.sendcmd(port, s.initcmds[2]);
    link.waitfor(port, "OK", kInitTimeout);
    if (first_argument(argc, argv) == "e") host::exit_program(exitcodes::kNormal);
  }

  if (host::fileexists(h, "CALLBACK")) {
    std::string dialcmd;
    {
      host::TextFile callback(h, "CALLBACK", host::kCallbackPlace);
      dialcmd = callback.read_line(kMaxText);
    }
    // The joined text is cut like every text: a first line of 255 characters goes out
    // without its carriage return.
    link.sendcmd(port, (dialcmd + "|").substr(0, kMaxText));
  } else {
    // ANSWER is looked for again here rather than remembered from the start.
    if (!host::fileexists(h, "ANSWER")) link.waitfor(port, "RING", s.ringtimeout);
    link.sendcmd(port, s.answercmd);
  }
  // A modem that reports that no data connection will come ends the wait at once with the
  // code the 80 s would give, instead of keeping the caller in silence until then.
  const size_t reply = link.wait_for_any(port, kConnectReplies, kConnectTimeout);
  if (reply != 0) host::exit_program(exitcodes::kNoReply);
  evalconnect(link, port);
}

}  // namespace

PelkSettings read_settings(host::Host& h) {
  PelkSettings s;
  if (!host::fileexists(h, "PELK3.INI")) return s;
  host::TextFile ini(h, "PELK3.INI", host::kPelkIniPlace);
  s.comport = ini.read_int();
  ini.skip_line();
  for (std::string& cmd : s.initcmds) cmd = ini.read_line(kMaxText);
  s.answercmd = ini.read_line(kMaxText);
  s.ringtimeout = ini.read_int();
  return s;
}

int connect_code(std::string_view line) {
  for (const ConnectText& t : kConnectTexts) {
    if (line.find(t.text) != std::string_view::npos) return t.code;
  }
  return exitcodes::kNoReply;
}

void evalconnect(modem::ModemLink& link, int16_t port) {
  std::string line;
  host::Wake wake;
  wake.port = &link.host().serial(port);
  // lastchar still holds the T of CONNECT, so at least one byte is read. No time-out and no
  // keys here: the line ends with the modem's CR. Every byte read is shown by portread.
  do {
    if (link.portready(port)) {
      link.portread(port);
      if (line.size() < kMaxText) line += static_cast<char>(link.lastchar);
    } else {
      link.host().idle(wake);
      // A pending Ctrl-Break makes idle return at once, for the caller to notice it at its
      // next console call. This loop writes nothing until the next byte arrives, so the empty
      // write lets the break end the run now instead of the loop spinning meanwhile.
      link.host().console().write("");
    }
  } while (link.lastchar != kCR);
  host::exit_program(connect_code(line));
}

int pelk(host::Host& h, int argc, const char* const* argv) {
  try {
    run(h, argc, argv);
  } catch (const host::LineFailure& e) {
    return host::report(h.console(), e);
  } catch (const host::ProgramExit& e) {
    return e.code;
  }
  return exitcodes::kNoReply;  // not reached: evalconnect ends every run
}

}  // namespace frontend
