// Stopping a server by SIGINT or SIGTERM: the signals are blocked in the thread that makes a
// StopSignals (and so in every thread it starts afterwards, which inherit the mask) and taken
// by one thread of its own, which calls `on_stop` once. Destroying it ends that thread.
#pragma once

#include <functional>
#include <thread>

namespace host {

class StopSignals {
 public:
  explicit StopSignals(std::function<void()> on_stop);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  std::thread waiter_;
};

}  // namespace host
