#include "modem/settings.h"

#include "host/exit.h"
#include "host/text_file.h"

namespace modem {

namespace {

// Where a failed read of dovuz.ini is reported (segment of the modem folder).
constexpr host::Place kDovuzPlace{0x0100, 0x0010};

}  // namespace

Settings startup(host::Host& h) {
  h.console().writeln("");
  h.console().writeln("MERVO voice mailbox answering machine");
  Settings s;
  if (!host::fileexists(h, "dovuz.ini")) return s;
  // Seven positional lines. A number is followed by the rest of its line, which is passed
  // over; a number also passes over empty lines in front of it, shifting the later lines.
  host::TextFile ini(h, "dovuz.ini", kDovuzPlace);
  s.comport = ini.readint();
  ini.skipline();
  s.vsmcode = ini.readline(3);
  s.replytimeout = ini.readint();
  ini.skipline();
  s.maxrecblocks = ini.readint();
  ini.skipline();
  s.vsdcmd = ini.readline(255);
  s.voicedir = ini.readline(80);
  s.actiondir = ini.readline(80);
  return s;
}

}  // namespace modem
