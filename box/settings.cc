#include "box/settings.h"

#include "config/settings_file.h"
#include "line/call_record.h"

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
  s.min_seconds = t.number("min_seconds", s.min_seconds, 0, 3600);
  s.lock_wait_seconds =
      static_cast<int>(t.integer("lock_wait_seconds", s.lock_wait_seconds, 0, 3600));
  return s;
}

WebSettings load_web_settings(const std::string& root) {
  auto t = config::SettingsTable::load(
      settings_path(root), "web", {"listen", "port", "login", "call_log_days", "session_hours"});
  WebSettings s;
  s.listen = t.text("listen", s.listen);
  s.port = static_cast<int>(t.integer("port", s.port, 0, 65535));
  s.login = t.flag("login", s.login);
  s.call_log_days = static_cast<int>(t.integer("call_log_days", s.call_log_days, 1, 3660));
  s.session_hours = static_cast<int>(t.integer("session_hours", s.session_hours, 1, 24 * 90));
  return s;
}

std::string call_log_path(const std::string& root) {
  return line::call_log_path(root, config::peek_text(settings_path(root), "line", "call_log",
                                                     std::string(line::kCallLogName)));
}

}  // namespace box
