// mervo-line's settings: the [line] table of mervo.toml in the installation directory. Every
// setting has a default, so an installation without the file runs as it is; a setting that is
// present must be right (config::SettingsError names the file, the line and the setting).
// doc/line.md describes each one.
#pragma once

#include <string>
#include <vector>

#include "line/call_record.h"

namespace line {

struct LineSettings {
  std::string device;   // "" : the device must come from the command line
  int rings = 2;        // the call is taken at this ring
  int ring_gap_s = 10;  // rings further apart than this belong to a new call
  // Sent after start-up and after every call, each awaited with "OK".
  std::vector<std::string> init_commands = {"ATZ|", "ATM0|"};
  // Sent after a call, before the init commands, to put the modem on-hook.
  std::vector<std::string> hangup_commands = {"ATH|"};
  int reply_timeout_s = 5;             // for each of these commands
  std::string mervo;                   // "" : mervo beside mervo-line's own program, else from PATH
  std::string call_log{kCallLogName};  // line/call_record.h: call_log_path
  std::string lock_dir = "/var/lock";  // where the device's UUCP lock goes
  int mervo_time_limit_s = 1800;       // a call that lasts longer is ended
  std::string hook;                    // run (by /bin/sh) for every message filed; "" : none
  int hook_time_limit_s = 120;
  std::string fax_command;  // run (by /bin/sh) when mervo ends with the fax code; "" : none
  int fax_code = 51;        // mervo's exit code for a fax calling tone (the shipped BASIC.ACT)
  int fax_time_limit_s = 600;
  int owner_lockout_failures = 6;
  int owner_lockout_window_minutes = 60;
  int owner_lockout_minutes = 60;
  int retry_pause_min_s = 2;    // the first pause after the modem stops answering
  int retry_pause_max_s = 300;  // the pause doubles up to this
};

// The keys of the [line] table.
const std::vector<std::string_view>& line_setting_keys();

// Reads the [line] table of the file at `path` (absent file: every default). Throws
// config::SettingsError.
LineSettings load_line_settings(const std::string& path);

}  // namespace line
