/*
 * Turns a CallRecord into one line of JSON and back, and holds the time and path helpers that go
 * with the log. Writing and reading use mirrored helpers, shared by the call itself and its
 * leftovers because both use the same keys. Reading is lenient: only ring_time is required, and
 * another field that is missing or of the wrong type gets a default instead of costing the record.
 */
#include "line/call_record.h"

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "host/service_files.h"

namespace line {

namespace {

// Seconds to `per_second` parts of one: the log is read by people too. Dividing by a whole
// number gives the shortest decimal (2.022, not 2.0220000000000002).
double rounded(double s, double per_second) {
  // For example 61.2346 at 1000 parts becomes 61234.6, rounds to 61235 and gives 61.235.
  return std::round(s * per_second) / per_second;
}

nlohmann::json text_or_null(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

std::optional<std::string> text_of(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  // A missing key, a null and a value of another type all read as no text, which is how the nulls
  // written by text_or_null come back empty.
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

double number_of(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_number() ? it->get<double>() : 0;
}

CallerId::Status status_of(const std::string& text) {
  if (text == "present") return CallerId::Status::kPresent;
  if (text == "withheld") return CallerId::Status::kWithheld;
  return CallerId::Status::kAbsent;
}

nlohmann::ordered_json message_json(const CallMessage& m) {
  // The ordered type keeps keys as inserted; plain nlohmann::json would sort them by name.
  nlohmann::ordered_json jm;
  jm["mailbox"] = m.mailbox;
  jm["file"] = m.file;
  jm["name"] = m.name;
  jm["seconds"] = rounded(m.seconds, 100);
  jm["mtime"] = host::iso_local_time(m.mtime_ns);
  return jm;
}

CallMessage message_of(const nlohmann::json& m) {
  CallMessage cm;
  cm.mailbox = text_of(m, "mailbox").value_or("");
  cm.file = text_of(m, "file").value_or("");
  cm.name = text_of(m, "name").value_or("");
  cm.seconds = number_of(m, "seconds");
  // A time that cannot be read becomes 0, and the message is kept.
  cm.mtime_ns = parse_iso_time(text_of(m, "mtime").value_or("")).value_or(0);
  return cm;
}

CallerId caller_of(const nlohmann::json& o) {
  CallerId c;
  c.number = text_of(o, "caller_number");
  c.name = text_of(o, "caller_name");
  c.status = status_of(text_of(o, "caller_status").value_or(""));
  return c;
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
  // Both branches are wrapped as json because the conditional operator needs one common type.
  j["exit_code"] = r.exit_code ? nlohmann::json(*r.exit_code) : nlohmann::json(nullptr);
  j["exit_meaning"] = r.exit_meaning;
  j["duration_s"] = rounded(r.duration_s, 1000);
  j["messages"] = nlohmann::json::array();
  for (const CallMessage& m : r.messages) j["messages"].push_back(message_json(m));
  if (!r.leftovers.empty()) {
    j["leftovers"] = nlohmann::json::array();
    for (const LeftoverMessage& l : r.leftovers) {
      nlohmann::ordered_json jl = message_json(l.message);
      jl["call_ring_time"] =
          l.ring_ns ? nlohmann::json(host::iso_local_time(*l.ring_ns)) : nlohmann::json(nullptr);
      jl["caller_number"] = text_or_null(l.caller.number);
      jl["caller_name"] = text_or_null(l.caller.name);
      jl["caller_status"] = std::string(l.caller.status_text());
      j["leftovers"].push_back(jl);
    }
  }
  // Names and numbers are the modem's bytes: anything that is not UTF-8 is replaced rather
  // than losing the whole record.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<CallRecord> parse_call_json(std::string_view line) {
  // The false turns exceptions off: bad text yields a discarded value, tested next.
  const nlohmann::json o = nlohmann::json::parse(line, nullptr, false);
  if (o.is_discarded() || !o.is_object()) return std::nullopt;
  const auto ring = parse_iso_time(text_of(o, "ring_time").value_or(""));
  if (!ring) return std::nullopt;
  CallRecord r;
  r.ring_ns = *ring;
  // Without a readable end the call is taken to end at its ring.
  r.end_ns = parse_iso_time(text_of(o, "end_time").value_or("")).value_or(*ring);
  r.caller = caller_of(o);
  if (auto it = o.find("rings"); it != o.end() && it->is_number_integer()) r.rings = it->get<int>();
  if (auto it = o.find("exit_code"); it != o.end() && it->is_number_integer()) {
    r.exit_code = it->get<int>();
  }
  r.exit_meaning = text_of(o, "exit_meaning").value_or("");
  r.duration_s = number_of(o, "duration_s");
  if (auto it = o.find("messages"); it != o.end() && it->is_array()) {
    for (const auto& m : *it) {
      if (m.is_object()) r.messages.push_back(message_of(m));
    }
  }
  if (auto it = o.find("leftovers"); it != o.end() && it->is_array()) {
    for (const auto& m : *it) {
      if (!m.is_object()) continue;
      LeftoverMessage l;
      l.message = message_of(m);
      l.ring_ns = parse_iso_time(text_of(m, "call_ring_time").value_or(""));
      l.caller = caller_of(m);
      r.leftovers.push_back(std::move(l));
    }
  }
  return r;
}

std::optional<int64_t> parse_iso_time(std::string_view text) {
  // sscanf needs a terminating zero, which a string_view does not promise.
  const std::string t(text);
  int y, mo, d, h, mi, s;
  char sep;
  int used = 0;
  // %n does not count towards the 7 and stores how many characters were read, 19 for
  // "2026-12-18T18:40:05"; the rest is parsed from there.
  if (std::sscanf(t.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%n", &y, &mo, &d, &sep, &h, &mi, &s, &used) !=
          7 ||
      (sep != 'T' && sep != ' ')) {
    return std::nullopt;
  }
  size_t i = static_cast<size_t>(used);
  int64_t fraction_ns = 0;
  if (i < t.size() && t[i] == '.') {
    ++i;
    // The first digit is worth 100000000 ns, so ".25" gives 200000000 + 50000000. After nine
    // digits the scale is 0 and further digits are passed over.
    int64_t scale = 100000000;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      fraction_ns += (t[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
  }
  int64_t offset = 0;
  if (i < t.size() && (t[i] == 'Z' || t[i] == 'z')) {
    ++i;
  } else if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    int oh = 0, om = 0;
    if (std::sscanf(t.c_str() + i + 1, "%2d:%2d", &oh, &om) != 2) return std::nullopt;
    offset = (t[i] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    // Sign, two digits, colon, two digits. A shorter form such as "+1:00" puts i past the end and
    // is refused by the length check below.
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != t.size()) return std::nullopt;
  // Days from the civil date (proleptic Gregorian), then the offset taken off.
  y -= mo <= 2;
  // The year now begins in March, which puts a leap day at its very end; January and February
  // belong to the year before.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Day of that year, from 0: for 18 December the month counts as 9, (153 * 9 + 2) / 5 is 275, and
  // 275 + 18 - 1 is 292.
  const int64_t doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and the last number moves day 0 to 1970-01-01: that date gives 4 *
  // 146097 + 135080 - 719468 = 0.
  const int64_t days = era * 146097 + doe - 719468;
  return (days * 86400 + h * 3600 + mi * 60 + s - offset) * 1000000000 + fraction_ns;
}

std::string call_log_path(const std::string& dir, const std::string& setting) {
  // An empty setting has to stay empty, since CallLog takes an empty path as no log; joined to dir
  // it would name the directory.
  if (setting.empty() || setting[0] == '/') return setting;
  return dir + "/" + setting;
}

}  // namespace line
