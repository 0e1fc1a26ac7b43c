/*
 * Builds call events as JSON text and hands them to the sink. An event method starts with head,
 * which leaves the object open, appends members that bring their own leading comma, and passes the
 * result to emit, which adds the closing brace. Text values go through quoted; event names and
 * keys are inserted unescaped, so they must be plain literals.
 */
#include "callflow/call_events.h"

#include <cstdio>

namespace callflow {

namespace {

std::string field(const char* key, std::string_view text) {
  return std::string(",\"") + key + "\":" + CallEvents::quoted(text);
}

std::string field(const char* key, long long n) {
  return std::string(",\"") + key + "\":" + std::to_string(n);
}

std::string head(const char* event) {
  return std::string("{\"event\":\"") + event + "\"";
}

}  // namespace

std::string CallEvents::quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      // Six characters and the terminating zero take seven of the eight bytes.
      char u[8];
      std::snprintf(u, sizeof u, "\\u%04x", c);
      out += u;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

void CallEvents::emit(const std::string& body) {
  // Calling an empty std::function would throw, hence the test.
  if (sink_) sink_(body + "}");
}

void CallEvents::answered() {
  emit(head("answered"));
}

void CallEvents::mailbox(std::string_view box, bool exists) {
  emit(head("mailbox") + field("mailbox", box) + ",\"exists\":" + (exists ? "true" : "false"));
}

void CallEvents::password_entry(std::string_view box) {
  emit(head("password_entry") + field("mailbox", box));
}

void CallEvents::owner_identified(std::string_view box) {
  emit(head("owner_identified") + field("mailbox", box));
}

void CallEvents::message_code(std::string_view box) {
  emit(head("message_code") + field("mailbox", box));
}

void CallEvents::password_refused(std::string_view box, bool locked) {
  emit(head("password_refused") + field("mailbox", box) +
       ",\"locked\":" + (locked ? "true" : "false") + ",\"cut_off\":false");
}

void CallEvents::password_cut_off(std::string_view box, int exit_code) {
  // Shares its event name with password_refused; cut_off tells them apart, and exit_code takes the
  // place of locked.
  emit(head("password_refused") + field("mailbox", box) + ",\"cut_off\":true" +
       field("exit_code", exit_code));
}

void CallEvents::filed(std::string_view box, unsigned number, std::string_view name) {
  emit(head("filed") + field("mailbox", box) + field("number", number) + field("name", name));
}

void CallEvents::leftover_filed(std::string_view box, unsigned number, std::string_view name,
                                std::string_view recording) {
  emit(head("leftover_filed") + field("mailbox", box) + field("number", number) +
       field("name", name) + field("recording", recording));
}

void CallEvents::exit_key(char key, int exit_code) {
  // Set outside emit, so exit_key_seen() is right even without a sink.
  exit_key_seen_ = true;
  emit(head("exit_key") + field("key", std::string_view(&key, 1)) + field("exit_code", exit_code));
}

void CallEvents::ended(int exit_code, std::string_view reason) {
  emit(head("ended") + field("exit_code", exit_code) + field("reason", reason));
}

}  // namespace callflow
