#include "voice/action_table.h"

#include <string>

#include "host/exit.h"
#include "host/places.h"
#include "host/text_file.h"

namespace voice {

namespace {

constexpr size_t kMaxName = 80;
constexpr size_t kMaxBuffer = 80;

}  // namespace

bool event_key(uint8_t c) {
  return (c >= '0' && c <= '9') || c == '*' || c == '#' || c == 'b' || c == 'c' || c == 'q' ||
         c == 's';
}

void KeyInput::loadactions(host::Host& h, std::string_view actionfile) {
  for (char& c : action_table.actions) c = 'i';
  std::string_view name = actionfile.substr(0, kMaxName);
  if (!host::fileexists(h, name)) {
    h.console().write_line("MERVO: Missing action file " + std::string(name) + "!");
    return;
  }
  host::TextFile file(h, name, host::kActionFilePlace);
  action_table.digitcount = file.read_int();
  file.skip_line();
  while (!file.eof()) {
    // Key and letter are taken as they stand: the CR and LF of an empty line become a key and
    // a letter, and the line behind it is skipped with them.
    uint8_t key = static_cast<uint8_t>(file.read_char());
    char letter = file.read_char();
    int16_t code = 0;
    if (letter == 'e') code = file.read_int();
    // A key outside the table (a blank, a line end, a letter above 's') has no entry; its line
    // is read the same way but changes nothing.
    if (ActionTable::in_range(key)) {
      action_table.actions[key - ActionTable::kFirst] = letter;
      if (letter == 'e') action_table.exitcodes[key - ActionTable::kFirst] = code;
    }
    file.skip_line();
  }
}

bool KeyInput::dtmfevent(host::Console& console, uint8_t key) {
  if (!hidetrace) {
    console.write_line("MERVO: DTMF " + std::string(1, static_cast<char>(key)) + " detected.");
  }
  if (static_cast<int>(dtmfbuffer.size()) == action_table.digitcount) return true;
  switch (action_table.action(key)) {
    case 'a':
      if (dtmfbuffer.size() < kMaxBuffer) dtmfbuffer.push_back(static_cast<char>(key));
      return static_cast<int>(dtmfbuffer.size()) == action_table.digitcount;
    case 't':
    case 'e':
      dtmfbuffer.assign(1, static_cast<char>(key));
      return true;
    case 'i':
      return false;
    default:
      console.write_line("MERVO: Illegal entry in action file for DTMF!");
      return false;
  }
}

}  // namespace voice
