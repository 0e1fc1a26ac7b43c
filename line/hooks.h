// The programs the line runs in the background after a call: the new-message hook, once for
// every message, with the message's facts in its environment (never in its command line),
// each within its time limit (SIGTERM, then SIGKILL 5 s later). The line waits for the next
// ring meanwhile; a hook that fails, hangs or is missing is reported with its last line of
// output, and so is the last line of one that succeeds.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/service/child_posix.h"
#include "host/service/service_posix.h"
#include "line/call_record.h"

namespace line {

class Hooks {
 public:
  static constexpr size_t kOutputCap = 4096;
  static constexpr int kKillGraceMs = 5000;  // from SIGTERM to SIGKILL

  // Starts `command` (by /bin/sh -c in `dir`) for the message `m` left by `caller`.
  void start(const std::string& command, int time_limit_s, const std::string& dir,
             const CallMessage& m, const CallerId& caller);
  // The descriptors to wait on for the running hooks.
  void watch(std::vector<pollfd>* fds) const;
  // Milliseconds until the nearest time limit (0 when one is due), or -1 when none runs.
  int64_t ms_to_deadline(int64_t now_ms) const;
  // Gathers output, reports the hooks that ended, signals those past their limit.
  void service();
  // Waits for the running hooks, giving each at most `grace_ms` more before the signals.
  void finish(host::ServiceHost& host, int grace_ms);
  bool empty() const { return running_.empty(); }

 private:
  struct Background {
    std::unique_ptr<host::Child> child;
    int64_t deadline_ms = 0;
    int time_limit_s = 0;
    bool terminated = false;
    std::string label;
    std::string output;
  };
  std::vector<Background> running_;
};

}  // namespace line
