#include "host/clock_posix.h"

#include <time.h>

#include <cerrno>

namespace host {

TimeOfDay PosixClock::now() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  ::localtime_r(&ts.tv_sec, &tm);
  TimeOfDay t;
  t.hours = tm.tm_hour;
  t.minutes = tm.tm_min;
  t.seconds = tm.tm_sec > 59 ? 59 : tm.tm_sec;  // a leap second counts as the last one
  t.hundredths = static_cast<int>(ts.tv_nsec / 10000000);
  return t;
}

void PosixClock::delay(int ms) {
  if (ms <= 0) return;
  struct timespec left = {ms / 1000, (ms % 1000) * 1000000L};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

int PosixClock::ms_to_next_second() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int>((1000000000L - ts.tv_nsec + 999999) / 1000000) + 1;
}

}  // namespace host
