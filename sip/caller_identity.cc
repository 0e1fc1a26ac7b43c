/*
 * Turns a caller's address, display name and privacy value into the number and the name of the
 * caller-ID lines. Anonymity is judged on the lower-cased raw user and host, the digits are taken
 * from the unescaped user. A withheld caller gets "P" and an empty name. The name step also looks
 * at the digits found, since the user part stands in as a name only when there is neither a
 * display name nor a number.
 */
#include "sip/caller_identity.h"

#include <algorithm>
#include <cctype>

namespace sip {

namespace {

std::string lower(std::string_view s) {
  std::string r(s);
  std::transform(r.begin(), r.end(), r.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return r;
}

// Undoes %HH escapes of a URI's user part (a '+' may come as %2B).
std::string unescape(std::string_view s) {
  std::string r;
  for (size_t i = 0; i < s.size(); ++i) {
    // Both hex digits must be present: "%2B49" gives "+49", while a "%4" at the end is copied as
    // it stands. The check also keeps stoi from throwing on other characters.
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      r += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      r += s[i];
    }
  }
  return r;
}

}  // namespace

CallerIdentity identify_caller(std::string_view display_name, std::string_view user,
                               std::string_view host, std::string_view privacy) {
  CallerIdentity id;
  const std::string p = lower(privacy);
  const std::string u = lower(user);
  const bool withheld = p.find("id") != std::string::npos || p.find("user") != std::string::npos ||
                        u == "anonymous" || lower(host) == "anonymous.invalid";
  std::string number;
  // Separators are skipped, so "%2B49-30-123" becomes "+4930123"; one character of another kind
  // empties the whole number.
  for (char c : unescape(user)) {
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '*' || c == '#') {
      number += c;
    } else if (c != '-' && c != '.' && c != ' ' && c != '(' && c != ')') {
      number.clear();  // a name, not a number: "alice", "sip-scanner"
      break;
    }
  }
  if (number.size() > 20) number.resize(20);
  id.number = withheld || number.empty() ? "P" : number;
  if (!withheld) {
    std::string name;
    std::string_view d = display_name;
    if (d.size() >= 2 && d.front() == '"' && d.back() == '"') d = d.substr(1, d.size() - 2);
    for (char c : d) {
      const unsigned char uc = static_cast<unsigned char>(c);
      if (uc >= 0x20 && uc < 0x7f && c != '"' && c != '\\') name += c;
    }
    while (!name.empty() && name.back() == ' ') name.pop_back();
    while (!name.empty() && name.front() == ' ') name.erase(0, 1);
    if (name.size() > 32) name.resize(32);
    // Without a number the caller's user name is the best name there is.
    if (name.empty() && number.empty()) {
      for (char c : unescape(user)) {
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')
          name += c;
      }
      if (name.size() > 32) name.resize(32);
    }
    id.name = name;
  }
  return id;
}

}  // namespace sip
