#include "box/call_log.h"

#include <algorithm>
#include <fstream>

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

std::vector<Call> read_call_log(const std::string& path) {
  std::vector<Call> calls;
  if (path.empty()) return calls;  // no log
  std::ifstream in(path);
  std::string text;
  while (std::getline(in, text)) {
    const std::optional<line::CallRecord> r = line::parse_call_json(text);
    if (!r) continue;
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
    c.messages = static_cast<int>(r->messages.size());
    for (const line::CallMessage& m : r->messages) {
      if (!m.mailbox.empty()) c.mailboxes.push_back(m.mailbox);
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
