/*
 * Loads what the box commands and the web page need from the settings file under the
 * installation's root. The initial values of the two structs serve as defaults, and each number is
 * passed with its allowed range.
 */
#include "box/settings.h"

#include "config/settings_file.h"
#include "line/call_record.h"
#include "store/renumber.h"

namespace box {

namespace {

std::string settings_path(const std::string& root) {
  return root + "/" + std::string(config::kSettingsFileName);
}

}  // namespace

BoxSettings load_box_settings(const std::string& root) {
  auto t =
      config::SettingsTable::load(settings_path(root), "box", {"min_seconds", "lock_wait_seconds"});
  BoxSettings s;
  // The line's rule for what is no message, unless [box] min_seconds (its older name) is set.
  s.min_seconds = config::peek_number(settings_path(root), "line", "min_message_seconds",
                                      store::kMinMessageSeconds, 0, 3600);
  // The value found so far is the default here, so the order is [box], then [line], then the
  // store's constant: with 3 under [line] and 5 under [box] the result is 5.
  s.min_seconds = t.number("min_seconds", s.min_seconds, 0, 3600);
  s.lock_wait_seconds =
      static_cast<int>(t.integer("lock_wait_seconds", s.lock_wait_seconds, 0, 3600));
  return s;
}

WebSettings load_web_settings(const std::string& root) {
  auto t = config::SettingsTable::load(settings_path(root), "web",
                                       {"listen", "port", "login", "call_log_days", "session_hours",
                                        "request_seconds", "connections_per_address"});
  WebSettings s;
  s.listen = t.text("listen", s.listen);
  s.port = static_cast<int>(t.integer("port", s.port, 0, 65535));
  s.login = t.flag("login", s.login);
  s.call_log_days = static_cast<int>(t.integer("call_log_days", s.call_log_days, 1, 3660));
  // The upper limit is 2160 hours, ninety days.
  s.session_hours = static_cast<int>(t.integer("session_hours", s.session_hours, 1, 24 * 90));
  s.request_seconds = static_cast<int>(t.integer("request_seconds", s.request_seconds, 1, 600));
  s.connections_per_address =
      static_cast<int>(t.integer("connections_per_address", s.connections_per_address, 1, 512));
  return s;
}

// Takes the name from the [line] section, so that readers of the call log follow the line's own
// setting.
std::string call_log_path(const std::string& root) {
  return line::call_log_path(root, config::peek_text(settings_path(root), "line", "call_log",
                                                     std::string(line::kCallLogName)));
}

}  // namespace box
