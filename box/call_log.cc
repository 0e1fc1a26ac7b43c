#include "box/call_log.h"

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>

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

}  // namespace

std::vector<Call> read_call_log(const std::string& path) {
  std::vector<Call> calls;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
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
    if (auto it = o.find("rings"); it != o.end() && it->is_number_integer())
      c.rings = it->get<int>();
    // Logs written before missed calls were logged hold answered calls only.
    if (auto it = o.find("answered"); it != o.end() && it->is_boolean())
      c.answered = it->get<bool>();
    c.screened = text_of(o, "screened");
    c.outcome = text_of(o, "outcome");
    if (auto it = o.find("messages"); it != o.end() && it->is_array()) {
      for (const auto& m : *it) {
        if (!m.is_object()) continue;
        ++c.messages;
        std::string box = text_of(m, "mailbox");
        if (!box.empty()) c.mailboxes.push_back(box);
        auto mtime = parse_iso_time(text_of(m, "mtime"));
        if (!box.empty()) c.filed.push_back({box, mtime.value_or(0)});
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
