#include "modem/settings.h"

#include "host/exit.h"
#include "host/places.h"
#include "host/text_file.h"

namespace modem {

Settings read_settings(host::Host& h) {
  Settings s;
  if (!host::fileexists(h, "dovuz.ini")) return s;
  // Seven positional lines. A number is followed by the rest of its line, which is passed
  // over; a number also passes over empty lines in front of it, shifting the later lines.
  host::TextFile ini(h, "dovuz.ini", host::kDovuzPlace);
  s.comport = ini.read_int();
  ini.skip_line();
  s.vsmcode = ini.read_line(3);
  s.replytimeout = ini.read_int();
  ini.skip_line();
  s.maxrecblocks = ini.read_int();
  ini.skip_line();
  s.vsdcmd = ini.read_line(255);
  s.voicedir = ini.read_line(80);
  s.actiondir = ini.read_line(80);
  return s;
}

}  // namespace modem
