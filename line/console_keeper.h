// What mervo-line keeps of a program's console output for the journal: the step lines
// ("MERVO: ...", "Runtime error ...") and the last line, however long the trace of a call
// grows (what the call did comes from mervo's events, never from this text); the modem dialogue's
// bytes in between are dropped as they come, so a long call can neither fill the memory nor push
// its filing lines out.
#pragma once

#include <cstddef>
#include <string>

namespace line {

// The last non-empty line of a text ("" for none).
std::string last_line(const std::string& text);

class ConsoleKeeper {
 public:
  static constexpr size_t kKeepCap = 1 << 20;     // of step lines
  static constexpr size_t kPendingCap = 1 << 16;  // of a line without its end

  // Takes what the program wrote (and empties *chunk).
  void take(std::string* chunk);
  // The kept lines, each with a line end, then what came after the last line end.
  std::string text() const { return kept_ + pending_; }
  // The last line the program wrote, whatever it was.
  std::string last() const;

 private:
  void keep(const std::string& line);
  std::string pending_, kept_, last_;
};

}  // namespace line
