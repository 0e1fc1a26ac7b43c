/*
 * Stateless string helpers: overlong input to the hex dump is cut, and a malformed marker gives an
 * empty name.
 */
#include "sim/model_text.h"

#include <cctype>
#include <cstdio>

namespace sim {

std::string hex(std::string_view b, size_t max) {
  std::string s;
  char buf[4];
  for (size_t i = 0; i < b.size() && i < max; ++i) {
    snprintf(buf, sizeof buf, "%02x", static_cast<unsigned char>(b[i]));
    if (i) s += ' ';
    s += buf;
  }
  if (b.size() > max) s += " ...";
  return s;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string find_id(std::string_view data) {
  size_t p = data.find("{id:");
  if (p == std::string_view::npos) return "";
  size_t e = data.find('}', p);
  // The distance includes the four characters of "{id:", so a name has at most 64; a longer one
  // counts as none.
  if (e == std::string_view::npos || e - p > 68) return "";
  return std::string(data.substr(p + 4, e - p - 4));
}

}  // namespace sim
