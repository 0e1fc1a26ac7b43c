#include "line/call_log.h"

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "host/service_files.h"

namespace line {

namespace {

// Seconds to `per_second` parts of one: the log is read by people too. Dividing by a whole
// number gives the shortest decimal (2.022, not 2.0220000000000002).
double rounded(double s, double per_second) {
  return std::round(s * per_second) / per_second;
}

nlohmann::json text_or_null(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

}  // namespace

std::string call_json(const CallRecord& r) {
  nlohmann::ordered_json j;
  j["ring_time"] = host::iso_local_time(r.ring_ns);
  j["end_time"] = host::iso_local_time(r.end_ns);
  j["caller_number"] = text_or_null(r.caller.number);
  j["caller_name"] = text_or_null(r.caller.name);
  j["caller_status"] = std::string(r.caller.status_text());
  j["rings"] = r.rings;
  j["exit_code"] = r.exit_code ? nlohmann::json(*r.exit_code) : nlohmann::json(nullptr);
  j["exit_meaning"] = r.exit_meaning;
  j["duration_s"] = rounded(r.duration_s, 1000);
  j["messages"] = nlohmann::json::array();
  for (const FiledMessage& m : r.messages) {
    nlohmann::ordered_json jm;
    jm["mailbox"] = m.mailbox;
    jm["file"] = m.file;
    jm["name"] = m.name;
    jm["seconds"] = rounded(m.seconds, 100);
    jm["mtime"] = host::iso_local_time(m.mtime_ns);
    j["messages"].push_back(jm);
  }
  // Names and numbers are the modem's bytes: anything that is not UTF-8 is replaced rather
  // than losing the whole record.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string call_summary(const CallRecord& r) {
  std::string time = host::iso_local_time(r.ring_ns);
  time = time.size() >= 19 ? time.substr(11, 8) : time;
  std::string who;
  if (r.caller.number) {
    who = "from " + *r.caller.number;
  } else {
    who = r.caller.status == CallerId::Status::kWithheld ? "from a withheld number"
                                                         : "without caller ID";
  }
  if (r.caller.name) who += " (" + *r.caller.name + ")";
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

}  // namespace line
