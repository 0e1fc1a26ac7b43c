#include "box/call_log.h"

#include <algorithm>
#include <fstream>
#include <string_view>

#include "host/service_files.h"
#include "line/call_record.h"

namespace box {

std::string Call::caller() const {
  if (caller_status == "withheld") return "withheld";
  if (caller_number.empty() && caller_name.empty()) return "unknown";
  if (caller_name.empty()) return caller_number;
  if (caller_number.empty()) return caller_name;
  return caller_name + " (" + caller_number + ")";
}

std::optional<int64_t> parse_iso_time(const std::string& text) {
  const std::optional<int64_t> ns = line::parse_iso_time(text);
  if (!ns) return std::nullopt;
  // Whole seconds, rounded down also before the epoch.
  return *ns >= 0 ? *ns / 1000000000 : -((-*ns + 999999999) / 1000000000);
}

namespace {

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

// The call of a log line, or nothing for a line that is no call record.
std::optional<Call> parse_call(const std::string& text) {
  const std::optional<line::CallRecord> r = line::parse_call_json(text);
  if (!r) return std::nullopt;
  Call c;
  c.ring_s = r->ring_ns / 1000000000;
  c.end_s = r->end_ns / 1000000000;
  c.ring_time = host::iso_local_time(r->ring_ns);
  c.caller_number = r->caller.number.value_or("");
  c.caller_name = r->caller.name.value_or("");
  c.caller_status = std::string(r->caller.status_text());
  c.exit_code = r->exit_code;
  c.exit_meaning = r->exit_meaning;
  c.duration_s = r->duration_s;
  c.rings = r->rings;
  c.answered = r->answered;
  c.screened = r->screened;
  c.outcome = r->outcome;
  c.messages = static_cast<int>(r->messages.size());
  for (const line::CallMessage& m : r->messages) {
    if (m.mailbox.empty()) continue;
    c.mailboxes.push_back(m.mailbox);
    c.filed.push_back({m.mailbox, m.mtime_ns / 1000000000});
  }
  return c;
}

}  // namespace

std::vector<Call> read_call_log(const std::string& path, const std::vector<int64_t>* around) {
  std::vector<Call> calls;
  if (path.empty()) return calls;  // no log
  std::ifstream in(path);
  std::string text;
  while (std::getline(in, text)) {
    if (around && !may_enclose(text, *around)) continue;
    if (std::optional<Call> c = parse_call(text)) calls.push_back(std::move(*c));
  }
  std::stable_sort(calls.begin(), calls.end(),
                   [](const Call& a, const Call& b) { return a.ring_s < b.ring_s; });
  return calls;
}

RecentCalls read_recent_calls(const std::string& path, int64_t since_s, size_t skip, size_t count) {
  RecentCalls out;
  if (path.empty()) return out;
  // Where each recent call's line starts, with its ring time and its place in the file.
  struct Seen {
    int64_t ring_s;
    size_t line;
    std::streamoff offset;
  };
  std::vector<Seen> seen;
  std::ifstream in(path);
  std::string text;
  std::streamoff next = 0;  // counted, not asked: a tellg per line is a system call
  for (size_t n = 0;; ++n) {
    const std::streamoff at = next;
    if (!std::getline(in, text)) break;
    next += static_cast<std::streamoff>(text.size()) + 1;
    // Our own writer's times are read without parsing the line; another form is parsed.
    std::optional<int64_t> ring = quick_seconds(quick_text(text, "\"ring_time\""));
    if (ring && *ring < since_s) continue;
    std::optional<Call> c = parse_call(text);
    if (!c || c->ring_s < since_s) continue;
    seen.push_back({c->ring_s, n, at});
  }
  // Latest first; of two that rang in the same second, the later line.
  std::sort(seen.begin(), seen.end(), [](const Seen& a, const Seen& b) {
    return a.ring_s != b.ring_s ? a.ring_s > b.ring_s : a.line > b.line;
  });
  out.total = seen.size();
  if (count == 0) return out;
  if (skip >= seen.size()) skip = seen.empty() ? 0 : (seen.size() - 1) / count * count;
  out.skip = skip;
  in.clear();
  for (size_t i = skip; i < seen.size() && i - skip < count; ++i) {
    in.seekg(seen[i].offset);
    if (!std::getline(in, text)) break;  // cut short since the first pass
    if (std::optional<Call> c = parse_call(text)) out.calls.push_back(std::move(*c));
  }
  return out;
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
