#include "host/helper_threads.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <csignal>

namespace host {

size_t usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    return static_cast<size_t>(std::max(1, CPU_COUNT(&set)));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

size_t threads_to_use() {
  return std::min<size_t>(usable_processors(), 8);
}

std::vector<std::thread> start_helpers(size_t count, const std::function<void()>& f) {
  std::vector<std::thread> helpers;
  if (count == 0) return helpers;
  sigset_t all, saved;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &saved);  // the helpers start with every signal held
  for (size_t t = 0; t < count; ++t) helpers.emplace_back(f);
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  return helpers;
}

}  // namespace host
