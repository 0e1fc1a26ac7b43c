/*
 * Prints lines to standard output and cuts the hours and minutes out of an ISO local time.
 */
#include "line/journal.h"

#include <cstdio>

#include "host/service_files.h"

namespace line {

void say(const std::string& text) {
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::string hhmm(int64_t unix_ms) {
  const std::string t = host::iso_local_time(unix_ms * 1000000);
  return t.size() >= 16 ? t.substr(11, 5) : t;
}

}  // namespace line
