#include "host/clock_posix.h"

#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace host {

namespace {

constexpr int32_t kSecondsPerDay = 86400;

int32_t daysecond_of(const struct tm& tm) {
  return tm.tm_hour * 3600 + tm.tm_min * 60 + (tm.tm_sec > 59 ? 59 : tm.tm_sec);
}

int g_clock_fd = -2;  // -2: not made yet; -1: the system has none

// Arms the timer far in the future: it never expires, it is only cancelled when the clock is
// set.
bool arm_clock_timer(int fd) {
  struct itimerspec spec = {};
  spec.it_value.tv_sec = INT32_MAX;
  return ::timerfd_settime(fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &spec, nullptr) == 0;
}

}  // namespace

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

int PosixClock::ms_to_expiry(const Timeout& t) {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  ::localtime_r(&ts.tv_sec, &tm);
  const int32_t elapsed =
      ((daysecond_of(tm) - t.start) % kSecondsPerDay + kSecondsPerDay) % kSecondsPerDay;
  if (elapsed > t.seconds) return 0;
  // The test fires when the clock shows start + seconds + 1: that many whole seconds on.
  const int64_t ahead = static_cast<int64_t>(t.seconds) + 1 - elapsed;
  const time_t fires = ts.tv_sec + static_cast<time_t>(ahead);
  struct tm then;
  ::localtime_r(&fires, &then);
  if (then.tm_gmtoff != tm.tm_gmtoff) return ms_to_next_second();  // the offset changes first
  return static_cast<int>((ahead - 1) * 1000 + (1000000000L - ts.tv_nsec + 999999) / 1000000) + 1;
}

int PosixClock::clock_change_fd() {
  if (g_clock_fd == -2) {
    g_clock_fd = ::timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
    if (g_clock_fd >= 0 && !arm_clock_timer(g_clock_fd)) {
      ::close(g_clock_fd);
      g_clock_fd = -1;
    }
  }
  return g_clock_fd;
}

void PosixClock::clock_change_seen() {
  if (g_clock_fd < 0) return;
  uint64_t expirations;
  // ECANCELED tells of the change; the timer must be armed again to tell of the next one.
  if (::read(g_clock_fd, &expirations, sizeof expirations) < 0 && errno == ECANCELED) {
    arm_clock_timer(g_clock_fd);
  }
}

}  // namespace host
