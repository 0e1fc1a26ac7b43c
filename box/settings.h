// mervo-box's settings: tables [box] and [web] of the installation's mervo.toml, and where the
// line supervisor writes its call log ([line] call_log).
#pragma once

#include <string>

namespace box {

struct BoxSettings {
  // tidy drops messages holding less voice than this: [line] min_message_seconds (2.0), or
  // [box] min_seconds where that is set
  double min_seconds = 2.0;
  int lock_wait_seconds = 10;  // how long a change waits for a running call to end
};

struct WebSettings {
  std::string listen = "127.0.0.1";
  int port = 8025;
  bool login = true;                // false: no passphrase, the installation's owner alone
  int call_log_days = 7;            // the calls page shows this many days
  int session_hours = 12;           // a login lasts this long
  int request_seconds = 10;         // a connection's whole request (head and body) within this
  int connections_per_address = 8;  // more for a proxy in front that all clients come through
};

// Read from DIR/mervo.toml; throw config::SettingsError with one line for a wrong value.
BoxSettings load_box_settings(const std::string& root);
WebSettings load_web_settings(const std::string& root);
// The host path of the call log.
std::string call_log_path(const std::string& root);

}  // namespace box
