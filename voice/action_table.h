// Action files and the key input of the voice operations.
//
// An action file gives the digit count (how many appended keys complete the input) and, per
// key, an action letter: 'a' append, 't' take the key alone and complete, 'e' the same and
// the call flow ends the program with the key's exit code, 'i' ignore. dtmfevent applies one
// key reported by the modem to dtmfbuffer by those letters. The table covers '#' (35) to
// 's' (115); a key line outside that range is skipped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "host/host.h"

namespace voice {

struct ActionTable {
  static constexpr int kFirst = '#';
  static constexpr int kLast = 's';
  static constexpr int kSize = kLast - kFirst + 1;  // 81
  static bool in_range(uint8_t key) { return key >= kFirst && key <= kLast; }

  char actions[kSize];
  int16_t exitcodes[kSize] = {};
  int16_t digitcount = 0;

  ActionTable() {
    for (char& c : actions) c = 'i';
  }
  char action(uint8_t key) const { return in_range(key) ? actions[key - kFirst] : 'i'; }
  int16_t exit_code(uint8_t key) const { return in_range(key) ? exitcodes[key - kFirst] : 0; }
};

// The 16 event characters that count as keys: 0-9 * # b c q s.
bool event_key(uint8_t c);

// The key input shared by the voice operations and the call flow.
struct KeyInput {
  ActionTable action_table;
  std::string dtmfbuffer;  // at most 80 characters; "f" after an operation with no key
  bool hidetrace = false;  // keeps key lines and "Playing" lines off the console

  // Resets every letter to 'i', then reads the file (a missing one is reported and passed
  // over; a bad number ends the program with 106).
  void loadactions(host::Host& h, std::string_view actionfile);
  // Applies `key` (one of the event keys); true when the input is complete.
  bool dtmfevent(host::Console& console, uint8_t key);
};

}  // namespace voice
