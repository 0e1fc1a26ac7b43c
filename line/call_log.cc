/*
 * Builds the line for people about a call and writes the log on disk through a queue. append puts
 * a record's JSON line at the back of kept_; flush writes from the front and stops at the first
 * failure, so the file gets the lines in call order. Kept lines go out with the next append or
 * flush.
 */
#include "line/call_log.h"

#include <cstdio>

#include "host/service_files.h"

namespace line {

std::string escaped(const std::string& text) {
  std::string out;
  // Read as unsigned, bytes from 0x80 up pass through unchanged; as a signed char they would be
  // negative and count as control characters.
  for (unsigned char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string call_summary(const CallRecord& r) {
  std::string time = host::iso_local_time(r.ring_ns);
  // From "2026-12-18T18:40:05+01:00" this cuts "18:40:05"; a text too short for that is shown as
  // it is.
  time = time.size() >= 19 ? time.substr(11, 8) : time;
  std::string who;
  if (r.caller.number) {
    who = "from " + escaped(*r.caller.number);
  } else {
    who = r.caller.status == CallerId::Status::kWithheld ? "from a withheld number"
                                                         : "without caller ID";
  }
  if (r.caller.name) who += " (" + escaped(*r.caller.name) + ")";
  char head[64];
  std::snprintf(head, sizeof head, ", %.0f s, ", r.duration_s);
  std::string s = "call " + time + " " + who + ", " + std::to_string(r.rings) +
                  " rings: " + r.exit_meaning + head + std::to_string(r.messages.size()) +
                  (r.messages.size() == 1 ? " message" : " messages");
  for (size_t i = 0; i < r.messages.size(); ++i) {
    char len[32];
    std::snprintf(len, sizeof len, " %.1f s", r.messages[i].seconds);
    s += (i == 0 ? " (" : ", ") + r.messages[i].mailbox + "/" + r.messages[i].name + len;
  }
  if (!r.messages.empty()) s += ")";
  return s;
}

bool CallLog::append(const CallRecord& r, std::string* error) {
  if (path_.empty()) return true;
  kept_.push_back(call_json(r) + "\n");
  if (kept_.size() > kKeepCap) kept_.pop_front();
  return flush(error);
}

bool CallLog::flush(std::string* error) {
  while (!kept_.empty()) {
    // The host's append writes a record whole or not at all, so a retry never doubles one.
    if (!host::append_text(path_, kept_.front(), error)) return false;
    // Removed only once written, so a failed line stays first in the queue.
    kept_.pop_front();
  }
  return true;
}

}  // namespace line
