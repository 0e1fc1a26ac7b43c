/*
 * Turns seconds since the epoch into local date and time text through one strftime helper, and a
 * length into seconds with one decimal.
 */
#include "box/format.h"

#include <time.h>

#include <cstdio>
#include <ctime>

namespace box {

namespace {

std::string strf(int64_t seconds, const char* fmt) {
  time_t t = static_cast<time_t>(seconds);
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, fmt, &tm);
  return buf;
}

}  // namespace

std::string local_time(int64_t seconds) {
  return strf(seconds, "%Y-%m-%d %H:%M:%S");
}

std::string iso_time(int64_t seconds) {
  std::string s = strf(seconds, "%Y-%m-%dT%H:%M:%S%z");  // ...+0100
  if (s.size() < 5) return s;
  // The colon goes in before the last two characters: "+0100" becomes "+01:00".
  return s.substr(0, s.size() - 2) + ":" + s.substr(s.size() - 2);
}

std::string length_text(double seconds) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f s", seconds);
  return buf;
}

}  // namespace box
