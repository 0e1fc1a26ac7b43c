/*
 * Reads the [sip] table into a SipSettings, starting from the struct's defaults and checking
 * values as they are taken over. parse_host_port is the common check for listen, registrar and
 * allow_from, and HostPort::text is its inverse, which also supplies the default text for listen.
 * The first wrong value ends the load with a SettingsError, so a caller gets either a complete set
 * or none.
 */
#include "sip/sip_settings.h"

#include <algorithm>
#include <cctype>

#include "config/settings_file.h"

namespace sip {

// A host with a colon in it is an IPv6 address and needs brackets to keep its colons apart from
// the port's: "::1" and 5070 give "[::1]:5070".
std::string HostPort::text() const {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Works on a copy and writes *out only at the end, so a refused text leaves the caller's value as
// it was. "[::1]:5070" splits into the host "::1" and the rest ":5070"; an empty rest keeps port
// 5060.
bool parse_host_port(const std::string& text, HostPort* out) {
  HostPort hp;
  std::string rest;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos || close == 1) return false;
    hp.host = text.substr(1, close - 1);
    rest = text.substr(close + 1);
  } else {
    const size_t colon = text.rfind(':');
    // Two or more colons without brackets leave no way to tell a port from the address, so the
    // whole text is the host.
    if (colon != std::string::npos && text.find(':') != colon) {
      hp.host = text;  // a bare IPv6 address
    } else {
      // Without a colon the position is npos, and substr then takes the whole text.
      hp.host = text.substr(0, colon);
      if (colon != std::string::npos) rest = text.substr(colon);
    }
  }
  if (hp.host.empty()) return false;
  for (char c : hp.host) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != ':')
      return false;
  }
  if (!rest.empty()) {
    // A colon and one to five digits. The length limit keeps the sum below at 99999 or less, so it
    // cannot overflow before the range is tested.
    if (rest[0] != ':' || rest.size() < 2 || rest.size() > 6) return false;
    int port = 0;
    for (size_t i = 1; i < rest.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(rest[i]))) return false;
      port = port * 10 + (rest[i] - '0');
    }
    if (port < 1 || port > 65535) return false;
    hp.port = port;
  }
  *out = hp;
  return true;
}

SipSettings load_sip_settings(const std::string& path) {
  const config::SettingsTable t =
      config::SettingsTable::load(path, "sip",
                                  {"listen", "registrar", "user", "password_file", "codecs",
                                   "ring_interval_s", "register_expires_s", "allow_from"});
  SipSettings s;
  // Does not return: the checks below rely on the throw to stop the load.
  auto fail = [&](const std::string& what) {
    throw config::SettingsError(path + ": [sip] " + what);
  };
  const std::string listen = t.text("listen", s.listen.text());
  if (!parse_host_port(listen, &s.listen)) fail("listen: \"" + listen + "\" is no host:port");
  s.registrar = t.text("registrar", "");
  // The scheme may be left out in the file; from here on a registrar that is set starts with
  // "sip:", which is why substr(4) below yields the bare host and port.
  if (!s.registrar.empty() && s.registrar.rfind("sip:", 0) != 0) s.registrar = "sip:" + s.registrar;
  if (!s.registrar.empty()) {
    HostPort hp;
    if (!parse_host_port(s.registrar.substr(4), &hp))
      fail("registrar: \"" + s.registrar + "\" is no sip:host[:port]");
  }
  s.user = t.text("user", "");
  for (char c : s.user) {
    if (!std::isalnum(static_cast<unsigned char>(c)) &&
        std::string_view("-_.!~*'()+").find(c) == std::string_view::npos)
      fail("user: \"" + s.user + "\" holds a character a SIP user name cannot");
  }
  s.password_file = t.text("password_file", "");
  if (!s.registrar.empty() && (s.user.empty() || s.password_file.empty()))
    fail("registrar needs user and password_file");
  s.codecs = t.texts("codecs", s.codecs);
  if (s.codecs.empty()) fail("codecs: none given");
  // Changed in place, so that "pcma" in the file is stored as "PCMA" and later code can compare
  // exact names.
  for (std::string& c : s.codecs) {
    std::transform(c.begin(), c.end(), c.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
    if (c != "PCMU" && c != "PCMA") fail("codecs: \"" + c + "\" is not PCMU or PCMA");
  }
  s.ring_interval_s = static_cast<int>(t.integer("ring_interval_s", s.ring_interval_s, 1, 60));
  s.register_expires_s =
      static_cast<int>(t.integer("register_expires_s", s.register_expires_s, 60, 86400));
  s.allow_from = t.texts("allow_from", s.allow_from);
  for (const std::string& a : s.allow_from) {
    HostPort hp;
    const bool port_given = a.find(']') != std::string::npos ||
                            (a.find(':') != std::string::npos && a.find('.') != std::string::npos);
    if (!parse_host_port(a, &hp) || port_given) fail("allow_from: \"" + a + "\" is no address");
  }
  return s;
}

}  // namespace sip
