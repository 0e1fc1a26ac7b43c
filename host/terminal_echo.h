// Typing a secret at the terminal: standard input's echo turned off for as long as an EchoOff
// lives, and restored after (also when an exception passes).
#pragma once

namespace host {

// True when standard input is a terminal.
bool input_is_terminal();

class EchoOff {
 public:
  EchoOff();  // does nothing when standard input is no terminal
  ~EchoOff();
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  struct Saved;
  Saved* saved_ = nullptr;
};

}  // namespace host
