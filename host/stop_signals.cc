/*
 * One sigwait serves both endings: a stop signal runs the callback, while the destructor's SIGUSR2
 * ends the thread without it.
 */
#include "host/stop_signals.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>

namespace host {

namespace {

sigset_t stop_set() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGINT);
  sigaddset(&s, SIGTERM);
  // The wake-up with which the destructor ends the waiter.
  sigaddset(&s, SIGUSR2);
  return s;
}

}  // namespace

StopSignals::StopSignals(std::function<void()> on_stop) {
  const sigset_t set = stop_set();
  // Before the thread starts: it inherits this mask, and sigwait needs its signals blocked.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  waiter_ = std::thread([set, on_stop = std::move(on_stop)] {
    int sig = 0;
    sigwait(&set, &sig);
    if (sig != SIGUSR2) on_stop();
  });
}

StopSignals::~StopSignals() {
  pthread_kill(waiter_.native_handle(), SIGUSR2);
  waiter_.join();
}

}  // namespace host
