// The call log on disk (line/call_record.h holds the record) and the line for people on
// standard output (the journal).
//
// A record that cannot be written (a full disk, the file made unwritable) is kept and written
// before the next one, so the log loses no call while the line runs; the line says once that
// the log is behind and once that it caught up.
#pragma once

#include <deque>
#include <string>
#include <utility>

#include "line/call_record.h"

namespace line {

// The record for people: "call 18:40:05 from 5551234 (2 rings): normal end, 67 s, 1 message
// (333/4.voi 12.5 s)". The caller's number and name are the modem's bytes: control
// characters and backslashes show escaped ("\x1b", "\\"), so a name cannot forge journal lines
// or move the terminal's cursor.
std::string call_summary(const CallRecord& r);

// Text with control characters, DEL and backslashes escaped as above.
std::string escaped(const std::string& text);

class CallLog {
 public:
  static constexpr size_t kKeepCap = 10000;  // records kept while the log cannot be written

  // `path` "" writes nothing.
  explicit CallLog(std::string path = "") : path_(std::move(path)) {}
  const std::string& path() const { return path_; }
  // Another file from now on (the settings read again); kept records go there.
  void set_path(std::string path) { path_ = std::move(path); }

  // Writes the records kept from before and this one, in order. False with a one-line reason
  // when something stays kept (the newest records stay if the cap is reached: the oldest go).
  bool append(const CallRecord& r, std::string* error);
  // Tries the kept records again; true when none is left.
  bool flush(std::string* error);
  size_t kept() const { return kept_.size(); }

 private:
  std::string path_;
  std::deque<std::string> kept_;  // JSON lines not yet written
};

}  // namespace line
