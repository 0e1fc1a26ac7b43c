#include "box/call_log.h"

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string_view>

namespace box {

std::string Call::caller() const {
  if (caller_status == "withheld") return "withheld";
  if (caller_number.empty() && caller_name.empty()) return "unknown";
  if (caller_name.empty()) return caller_number;
  if (caller_number.empty()) return caller_name;
  return caller_name + " (" + caller_number + ")";
}

std::optional<int64_t> parse_iso_time(const std::string& t) {
  int y, mo, d, h, mi, s;
  char sep;
  int used = 0;
  if (std::sscanf(t.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%n", &y, &mo, &d, &sep, &h, &mi, &s, &used) !=
          7 ||
      (sep != 'T' && sep != ' '))
    return std::nullopt;
  size_t i = static_cast<size_t>(used);
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i;
  }
  int64_t offset = 0;
  if (i < t.size() && (t[i] == 'Z' || t[i] == 'z')) {
    ++i;
  } else if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    int oh = 0, om = 0;
    if (std::sscanf(t.c_str() + i + 1, "%2d:%2d", &oh, &om) != 2) return std::nullopt;
    offset = (t[i] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != t.size()) return std::nullopt;
  // Days from the civil date (proleptic Gregorian), then the offset taken off.
  y -= mo <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  int64_t days = era * 146097 + doe - 719468;
  return days * 86400 + h * 3600 + mi * 60 + s - offset;
}

namespace {

std::string text_of(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : "";
}

// The value of the string field `quoted` ("\"key\"") of a log line, found without parsing the line
// (our own writer's lines hold each key once; a quote inside a value is escaped, so `"key"` can
// only be the key), or "" when it is not there so.
std::string_view quick_text(std::string_view line, std::string_view quoted) {
  size_t at = line.find(quoted);
  if (at == std::string_view::npos) return {};
  at = line.find_first_not_of(" \t", at + quoted.size());
  if (at == std::string_view::npos || line[at] != ':') return {};
  at = line.find_first_not_of(" \t", at + 1);
  if (at == std::string_view::npos || line[at] != '"') return {};
  size_t end = line.find('"', at + 1);
  if (end == std::string_view::npos) return {};
  return line.substr(at + 1, end - at - 1);
}

// Seconds since the epoch of "YYYY-MM-DDTHH:MM:SS" with "Z" or "+HH:MM" (as the line
// supervisor writes its times), read by hand; nothing for any other form.
std::optional<int64_t> quick_seconds(std::string_view t) {
  auto num = [&](size_t at, size_t n) -> int {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return -1;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  if (t.size() < 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':')
    return std::nullopt;
  int y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), s = num(17, 2);
  if (y < 0 || mo < 1 || mo > 12 || d < 0 || h < 0 || mi < 0 || s < 0) return std::nullopt;
  int64_t offset = 0;
  if (t.size() == 20 && t[19] == 'Z') {
  } else if (t.size() == 25 && (t[19] == '+' || t[19] == '-') && t[22] == ':' && num(20, 2) >= 0 &&
             num(23, 2) >= 0) {
    offset = (t[19] == '-' ? -1 : 1) * (num(20, 2) * 3600 + num(23, 2) * 60);
  } else {
    return std::nullopt;
  }
  y -= mo <= 2;
  int64_t era = y / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t days = era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 719468;
  return days * 86400 + h * 3600 + mi * 60 + s - offset;
}

// Whether the call of `line` may have been going on at one of `times` (ascending): false only
// when its ring and end times are read and no time falls between them (a minute's slack each
// side). A line whose times are not found so is read in full.
bool may_enclose(std::string_view line, const std::vector<int64_t>& times) {
  auto ring = quick_seconds(quick_text(line, "\"ring_time\""));
  if (!ring) return true;
  auto end = quick_seconds(quick_text(line, "\"end_time\""));
  int64_t from = *ring - 60, to = std::max(*ring, end.value_or(*ring)) + 60;
  auto it = std::lower_bound(times.begin(), times.end(), from);
  return it != times.end() && *it <= to;
}

}  // namespace

std::vector<Call> read_call_log(const std::string& path, const std::vector<int64_t>* around) {
  std::vector<Call> calls;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (around && !may_enclose(line, *around)) continue;
    nlohmann::json o = nlohmann::json::parse(line, nullptr, false);
    if (o.is_discarded() || !o.is_object()) continue;
    Call c;
    c.ring_time = text_of(o, "ring_time");
    auto ring = parse_iso_time(c.ring_time);
    auto end = parse_iso_time(text_of(o, "end_time"));
    if (!ring) continue;
    c.ring_s = *ring;
    c.end_s = end ? *end : *ring;
    c.caller_number = text_of(o, "caller_number");
    c.caller_name = text_of(o, "caller_name");
    c.caller_status = text_of(o, "caller_status");
    c.exit_meaning = text_of(o, "exit_meaning");
    if (auto it = o.find("exit_code"); it != o.end() && it->is_number_integer())
      c.exit_code = it->get<int>();
    if (auto it = o.find("duration_s"); it != o.end() && it->is_number())
      c.duration_s = it->get<double>();
    if (auto it = o.find("messages"); it != o.end() && it->is_array()) {
      for (const auto& m : *it) {
        if (!m.is_object()) continue;
        ++c.messages;
        std::string box = text_of(m, "mailbox");
        if (!box.empty()) c.mailboxes.push_back(box);
      }
    }
    calls.push_back(std::move(c));
  }
  std::stable_sort(calls.begin(), calls.end(),
                   [](const Call& a, const Call& b) { return a.ring_s < b.ring_s; });
  return calls;
}

const Call* call_for(const std::vector<Call>& calls, const std::string& mailbox, int64_t mtime_s) {
  const Call* found = nullptr;
  for (const Call& c : calls) {
    if (mtime_s < c.ring_s || mtime_s > c.end_s) continue;
    bool named = std::find(c.mailboxes.begin(), c.mailboxes.end(), mailbox) != c.mailboxes.end();
    // A call that names the mailbox wins over one that only matches the time.
    if (named) return &c;
    if (!found && c.mailboxes.empty()) found = &c;
  }
  return found;
}

}  // namespace box
