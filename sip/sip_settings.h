// The [sip] table of the installation's mervo.toml: where mervo-sip listens, the account it
// registers, which codecs it offers, how often the line rings and who may call directly.
#pragma once

#include <string>
#include <vector>

namespace sip {

// A host and a UDP port, as "127.0.0.1:5060" or "[::1]:5060"; a host alone takes 5060.
struct HostPort {
  std::string host;
  int port = 5060;
  std::string text() const;
};

struct SipSettings {
  HostPort listen{"127.0.0.1", 5060};
  std::string registrar;      // "sip:host[:port]"; empty: no registration
  std::string user;           // the account's user name (and the user of its address)
  std::string password_file;  // the account's password, in a file private to its owner
  std::vector<std::string> codecs{"PCMU", "PCMA"};  // in the order they are offered
  int ring_interval_s = 5;
  int register_expires_s = 600;
  // Addresses that may call `listen` directly (not through the registrar).
  std::vector<std::string> allow_from{"127.0.0.1", "::1"};
};

// Splits "host:port" (a bracketed IPv6 host, or a host alone); false when it is no such text.
bool parse_host_port(const std::string& text, HostPort* out);

// Reads the table from `path` (mervo.toml); absent keys take their defaults. Throws
// config::SettingsError for a wrong value, naming the file and the setting.
SipSettings load_sip_settings(const std::string& path);

}  // namespace sip
