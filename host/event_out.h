// A descriptor that a supervising program handed down for this program's events (JSON Lines),
// named by an environment variable. What goes wrong with it never stops the program: a
// variable that names no open pipe, socket or file for writing (or one of the console's three)
// gives no channel at all, and a line that cannot be written within a second (nobody reads, the
// reader is gone) is dropped, after which nothing more is tried. A reader that went away raises no
// SIGPIPE.
#pragma once

#include <memory>
#include <string_view>

namespace host {

class EventOut {
 public:
  // The channel named by the variable, or null. Looked at once, at start-up, before the
  // program opens anything itself (so the number cannot meet a descriptor of its own).
  static std::unique_ptr<EventOut> from_env(const char* variable);
  ~EventOut();
  EventOut(const EventOut&) = delete;
  EventOut& operator=(const EventOut&) = delete;

  // Writes `line` and a line end in one write; false once the channel has failed.
  bool write_line(std::string_view line);

 private:
  explicit EventOut(int fd) : fd_(fd) {}
  int fd_;
  bool failed_ = false;
};

}  // namespace host
