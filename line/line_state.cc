/*
 * Converts a LineState to one line of JSON and back. Writing goes through state_json, with
 * call_json supplying the call in progress; reading goes through parse_state_json, which takes
 * each field on its own and leaves the default where one is missing or of the wrong type. Only
 * text that is not a JSON object is refused as a whole. state_path gives the name of the file that
 * belongs to a device.
 */
#include "line/line_state.h"

#include <nlohmann/json.hpp>

namespace line {

namespace {

// An unset number or name is written as null, which caller_of reads back as unset, so it stays
// distinct from an empty string.
nlohmann::json caller_json(const CallerId& c) {
  nlohmann::json j;
  j["number"] = c.number ? nlohmann::json(*c.number) : nlohmann::json(nullptr);
  j["name"] = c.name ? nlohmann::json(*c.name) : nlohmann::json(nullptr);
  j["status"] = std::string(c.status_text());
  return j;
}

// Anything but an object gives a default CallerId, and a status text other than "present" or
// "withheld" counts as absent.
CallerId caller_of(const nlohmann::json& j) {
  CallerId c;
  if (!j.is_object()) return c;
  if (auto it = j.find("number"); it != j.end() && it->is_string())
    c.number = it->get<std::string>();
  if (auto it = j.find("name"); it != j.end() && it->is_string()) c.name = it->get<std::string>();
  if (auto it = j.find("status"); it != j.end() && it->is_string()) {
    const std::string s = it->get<std::string>();
    c.status = s == "present"    ? CallerId::Status::kPresent
               : s == "withheld" ? CallerId::Status::kWithheld
                                 : CallerId::Status::kAbsent;
  }
  return c;
}

// The type is checked before get, which would throw on a string; a missing key, a string or a
// fraction such as 1.5 gives 0.
int64_t integer_of(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

}  // namespace

std::string state_json(const LineState& s) {
  nlohmann::json j;
  j["refusals_ms"] = nlohmann::json::array();
  for (int64_t t : s.lockout.times) j["refusals_ms"].push_back(t);
  j["paused_until_ms"] = s.lockout.until_ms;
  j["pause_reported"] = s.lockout.paused;
  // call_json returns text, so it is parsed again to nest the call as an object; stored as a
  // string it would fail the is_object check on reading.
  j["call"] = s.call ? nlohmann::json::parse(call_json(*s.call)) : nlohmann::json(nullptr);
  j["open_entries"] = s.open_entries;
  j["cut_short"] = nlohmann::json::array();
  for (const CutShortCall& c : s.cut_short) {
    j["cut_short"].push_back(
        {{"ring_ns", c.ring_ns}, {"end_ns", c.end_ns}, {"caller", caller_json(c.caller)}});
  }
  // The replace handler puts the Unicode replacement character where a string holds invalid UTF-8.
  // With the default handler, one bad byte in a caller's name would make dump throw and the state
  // could not be written.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::optional<LineState> parse_state_json(std::string_view text) {
  // With the last argument false, a syntax error gives a discarded value and no exception.
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  LineState s;
  if (auto it = j.find("refusals_ms"); it != j.end() && it->is_array()) {
    for (const auto& t : *it) {
      if (t.is_number_integer()) s.lockout.times.push_back(t.get<int64_t>());
    }
  }
  s.lockout.until_ms = integer_of(j, "paused_until_ms");
  if (auto it = j.find("pause_reported"); it != j.end() && it->is_boolean()) {
    s.lockout.paused = it->get<bool>();
  }
  if (auto it = j.find("call"); it != j.end() && it->is_object())
    s.call = parse_call_json(it->dump());
  // A negative count is raised to 0, since fewer than no entries cannot be open.
  s.open_entries = static_cast<int>(std::max<int64_t>(0, integer_of(j, "open_entries")));
  if (auto it = j.find("cut_short"); it != j.end() && it->is_array()) {
    for (const auto& c : *it) {
      if (!c.is_object()) continue;
      CutShortCall cs;
      cs.ring_ns = integer_of(c, "ring_ns");
      cs.end_ns = integer_of(c, "end_ns");
      if (auto k = c.find("caller"); k != c.end()) cs.caller = caller_of(*k);
      s.cut_short.push_back(cs);
      // Dropping from the front keeps the newest calls, as the list is in the order written: of 65
      // entries the first goes and 64 stay.
      if (s.cut_short.size() > LineState::kCutShortCap) s.cut_short.pop_front();
    }
  }
  return s;
}

std::string state_path(const std::string& dir, const std::string& device) {
  std::string name;
  for (char c : device) {
    // The ranges are spelt out so that the locale has no say in the name. "/dev/ttyUSB0" becomes
    // "_dev_ttyUSB0", and with no slash left the file stays directly in dir.
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    name += plain ? c : '_';
  }
  return dir + "/.mervo-line-" + name;
}

}  // namespace line
