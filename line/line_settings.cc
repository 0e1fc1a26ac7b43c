/*
 * Turns the [line] table of mervo.toml into a LineSettings. The key list and the loader work as a
 * pair: the list goes to SettingsTable::load, which refuses a key outside it, and the loader then
 * reads each key with the struct's own initial value as the default. A new setting therefore needs
 * an entry in the list as well as a read in the loader.
 */
#include "line/line_settings.h"

#include "config/settings_file.h"

namespace line {

// The list is built at the first call and lives to the end of the program, so callers may keep the
// reference. The views point at string literals, which last as long.
const std::vector<std::string_view>& line_setting_keys() {
  static const std::vector<std::string_view> keys = {
      "device",
      "rings",
      "ring_gap_s",
      "init_commands",
      "hangup_commands",
      "reply_timeout_s",
      "mervo",
      "call_log",
      "lock_dir",
      "mervo_time_limit_s",
      "hook",
      "hook_time_limit_s",
      "fax_command",
      "fax_code",
      "fax_time_limit_s",
      "owner_lockout_failures",
      "owner_lockout_window_minutes",
      "owner_lockout_minutes",
      "retry_pause_min_s",
      "retry_pause_max_s",
      "min_message_seconds",
      "rings_when_new",
      "mail_from",
  };
  return keys;
}

// Starts from a default LineSettings and overwrites it field by field, passing the current value
// as the fallback, so the defaults stand in the struct alone. The last two arguments of integer()
// are the lowest and highest value accepted; a number outside them is an error and is not clamped,
// so rings = 0 throws. These bounds also keep each cast to int from losing anything.
LineSettings load_line_settings(const std::string& path) {
  const config::SettingsTable t = config::SettingsTable::load(path, "line", line_setting_keys());
  LineSettings s;
  s.device = t.text("device", s.device);
  s.rings = static_cast<int>(t.integer("rings", s.rings, 1, 50));
  s.ring_gap_s = static_cast<int>(t.integer("ring_gap_s", s.ring_gap_s, 1, 600));
  s.init_commands = t.texts("init_commands", s.init_commands);
  s.hangup_commands = t.texts("hangup_commands", s.hangup_commands);
  s.reply_timeout_s = static_cast<int>(t.integer("reply_timeout_s", s.reply_timeout_s, 1, 120));
  s.mervo = t.text("mervo", s.mervo);
  s.call_log = t.text("call_log", s.call_log);
  s.lock_dir = t.text("lock_dir", s.lock_dir);
  s.mervo_time_limit_s =
      static_cast<int>(t.integer("mervo_time_limit_s", s.mervo_time_limit_s, 10, 86400));
  s.hook = t.text("hook", s.hook);
  s.hook_time_limit_s =
      static_cast<int>(t.integer("hook_time_limit_s", s.hook_time_limit_s, 1, 86400));
  s.fax_command = t.text("fax_command", s.fax_command);
  s.fax_code = static_cast<int>(t.integer("fax_code", s.fax_code, 1, 255));
  s.fax_time_limit_s =
      static_cast<int>(t.integer("fax_time_limit_s", s.fax_time_limit_s, 1, 86400));
  s.owner_lockout_failures =
      static_cast<int>(t.integer("owner_lockout_failures", s.owner_lockout_failures, 1, 1000));
  s.owner_lockout_window_minutes = static_cast<int>(
      t.integer("owner_lockout_window_minutes", s.owner_lockout_window_minutes, 1, 525600));
  s.owner_lockout_minutes =
      static_cast<int>(t.integer("owner_lockout_minutes", s.owner_lockout_minutes, 0, 525600));
  s.retry_pause_min_s =
      static_cast<int>(t.integer("retry_pause_min_s", s.retry_pause_min_s, 1, 3600));
  s.retry_pause_max_s =
      static_cast<int>(t.integer("retry_pause_max_s", s.retry_pause_max_s, 1, 86400));
  // Each pause can be within its own range and the pair still be the wrong way round: a minimum of
  // 30 with a maximum of 5 gives 30 for both. The same happens when only the minimum is set, above
  // the default maximum.
  if (s.retry_pause_max_s < s.retry_pause_min_s) s.retry_pause_max_s = s.retry_pause_min_s;
  s.min_message_seconds = t.number("min_message_seconds", s.min_message_seconds, 0, 60);
  s.rings_when_new = static_cast<int>(t.integer("rings_when_new", s.rings_when_new, 0, 50));
  s.mail_from = t.text("mail_from", s.mail_from);
  return s;
}

}  // namespace line
