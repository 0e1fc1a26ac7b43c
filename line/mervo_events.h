// What mervo tells its supervisor about a call: the events it writes on the descriptor that
// MERVO_EVENTS_FD names, one JSON object per line (doc/events.md). The line reads these, never
// mervo's console text, to learn what the call filed and how password entries ended.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace line {

// The variable that names the descriptor in mervo's environment.
inline constexpr const char* kEventsVariable = "MERVO_EVENTS_FD";

struct FiledEvent {
  std::string mailbox;    // "333"
  std::string name;       // "4.voi"
  bool leftover = false;  // a recording an earlier run left unfiled
  std::string recording;  // a leftover's private name
};

class MervoEvents {
 public:
  static constexpr size_t kLineCap = 4096;
  static constexpr size_t kFiledCap = 10000;

  // Takes what mervo wrote (and empties *chunk); complete lines are read, a line that is no
  // event is passed over.
  void take(std::string* chunk);
  // One line (without its line end).
  void take_line(const std::string& line);

  bool answered() const { return answered_; }
  const std::vector<FiledEvent>& filed() const { return filed_; }
  // Password entries that opened no mailbox: refused, cut off by an end of mervo, or begun and
  // never ended (mervo was killed inside them).
  int refusals() const { return refused_ + (entries_ - ended_entries_); }
  // Entries begun and not ended yet (while mervo runs: the one in progress).
  int open_entries() const { return entries_ - ended_entries_; }
  const std::optional<int>& ended_code() const { return ended_code_; }
  const std::string& ended_reason() const { return ended_reason_; }

 private:
  std::string pending_;
  bool skipping_ = false;  // in a line longer than the cap
  bool answered_ = false;
  std::vector<FiledEvent> filed_;
  int entries_ = 0, ended_entries_ = 0, refused_ = 0;
  std::optional<int> ended_code_;
  std::string ended_reason_;
};

}  // namespace line
