/*
 * Follows a call through the JSON lines that mervo writes, one event to a line. take cuts the
 * incoming chunks into lines, and take_line updates the counters, the filed messages and the
 * ending from each.
 */
#include "line/mervo_events.h"

#include <nlohmann/json.hpp>

namespace line {

namespace {

std::string text_of(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

// A chunk may stop in the middle of a line; the rest waits in pending_ for the next call, and a
// line is acted on only once its newline arrives. The chunk is left empty.
void MervoEvents::take(std::string* chunk) {
  for (char c : *chunk) {
    if (c == '\n') {
      if (!skipping_) take_line(pending_);
      pending_.clear();
      skipping_ = false;
    } else if (!skipping_) {
      pending_ += c;
      // An overlong line is dropped whole: skipping_ discards its remainder up to the newline, so
      // its tail is not read as a line of its own.
      if (pending_.size() > kLineCap) {
        pending_.clear();
        skipping_ = true;
      }
    }
  }
  chunk->clear();
}

void MervoEvents::take_line(const std::string& line) {
  const nlohmann::json o = nlohmann::json::parse(line, nullptr, false);
  if (o.is_discarded() || !o.is_object()) return;
  const std::string event = text_of(o, "event");
  if (event == "answered") {
    answered_ = true;
  } else if (event == "password_entry") {
    ++entries_;
  } else if (event == "password_refused") {
    ++refused_;
    // The test keeps ended entries from outnumbering those begun. After two password_entry events
    // and one refusal, entries_ is 2 and ended_entries_ is 1, leaving one open.
    if (ended_entries_ < entries_) ++ended_entries_;
  } else if (event == "owner_identified" || event == "message_code") {
    if (ended_entries_ < entries_) ++ended_entries_;
  } else if ((event == "filed" || event == "leftover_filed") && filed_.size() < kFiledCap) {
    FiledEvent f;
    f.mailbox = text_of(o, "mailbox");
    f.name = text_of(o, "name");
    f.leftover = event == "leftover_filed";
    f.recording = text_of(o, "recording");
    // A message is kept only if both its mailbox and its name are known.
    if (!f.mailbox.empty() && !f.name.empty()) filed_.push_back(std::move(f));
  } else if (event == "ended") {
    if (auto it = o.find("exit_code"); it != o.end() && it->is_number_integer()) {
      ended_code_ = it->get<int>();
    }
    ended_reason_ = text_of(o, "reason");
  }
}

}  // namespace line
