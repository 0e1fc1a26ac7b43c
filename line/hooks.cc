/*
 * Runs hook commands as child processes beside the line's own work. start puts a child with its
 * deadline on running_; the caller adds the descriptors from watch and the time from
 * ms_to_deadline to its own wait, then calls service to read output, report ends and send signals.
 * No timer stands behind this, so a deadline takes effect when service is next called. finish is
 * the same loop for the end of the line.
 */
#include "line/hooks.h"

#include <algorithm>
#include <cstdio>

#include "host/service_files.h"
#include "line/console_keeper.h"
#include "line/journal.h"

namespace line {

void Hooks::start(const std::string& command, int time_limit_s, const std::string& dir,
                  const CallMessage& m, const CallerId& caller) {
  {
    host::ChildSpec spec;
    // With sh -c the word after the command becomes $0, so the shell's own error messages carry
    // the name mervo-hook.
    spec.argv = {"/bin/sh", "-c", command, "mervo-hook"};
    spec.cwd = dir;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", m.seconds);
    spec.env = {{"MERVO_MAILBOX", m.mailbox},
                {"MERVO_MESSAGE", m.file},
                {"MERVO_SECONDS", seconds},
                {"MERVO_CALLER_NUMBER", caller.number.value_or("")},
                {"MERVO_CALLER_NAME", caller.name.value_or("")},
                {"MERVO_CALLER_STATUS", std::string(caller.status_text())},
                {"MERVO_TIME", host::iso_local_time(m.mtime_ns)},
                {"MERVO_DIR", dir},
                {"MERVO_BIN", host::own_directory()}};
    std::string error;
    Background b;
    b.label = "hook for " + m.mailbox + "/" + m.name;
    b.child = host::Child::start(spec, &error);
    if (!b.child) {
      say(b.label + ": " + error);
      return;
    }
    b.time_limit_s = time_limit_s;
    b.deadline_ms = host::steady_ms() + static_cast<int64_t>(time_limit_s) * 1000;
    running_.push_back(std::move(b));
  }
}

void Hooks::watch(std::vector<pollfd>* fds) const {
  for (const Background& b : running_) {
    fds->push_back({b.child->end_fd(), POLLIN, 0});
    if (b.child->output_fd() >= 0) fds->push_back({b.child->output_fd(), POLLIN, 0});
  }
}

int64_t Hooks::ms_to_deadline(int64_t now_ms) const {
  int64_t left = -1;
  for (const Background& b : running_) {
    // An overdue hook counts as 0, because a negative value would read as "none runs".
    const int64_t l = std::max<int64_t>(0, b.deadline_ms - now_ms);
    if (left < 0 || l < left) left = l;
  }
  return left;
}

void Hooks::service() {
  const int64_t now = host::steady_ms();
  for (auto it = running_.begin(); it != running_.end();) {
    Background& b = *it;
    // Read before the reap, so that what a hook wrote just before its end can still reach the
    // report.
    b.child->read_output(&b.output, kOutputCap);
    if (b.child->reap()) {
      const host::ChildEnd& end = b.child->end();
      if (end.signalled || end.code != 0) {
        // The time limit is named ahead of the signal, since a death by SIGTERM or SIGKILL is then
        // its consequence.
        say(b.label +
            (b.terminated ? " ran past its limit of " + std::to_string(b.time_limit_s) + " s: ended"
             : end.signalled ? " died of signal " + std::to_string(end.code)
                             : " failed with exit code " + std::to_string(end.code)) +
            (b.output.empty() ? "" : ": " + last_line(b.output)));
      } else if (!b.output.empty()) {
        say(b.label + ": " + last_line(b.output));
      }
      // erase returns the next element, so the increment at the bottom is for hooks still running.
      it = running_.erase(it);
      continue;
    }
    // One deadline serves both signals: with a limit of 30 s, SIGTERM goes out at 30 s and the
    // deadline moves to 35 s, when SIGKILL follows. Moving it also keeps the waiting loops from
    // spinning on a timeout of 0.
    if (now >= b.deadline_ms) {
      b.terminated ? b.child->kill() : b.child->terminate();
      b.terminated = true;
      b.deadline_ms = now + kKillGraceMs;
    }
    ++it;
  }
}

void Hooks::finish(host::ServiceHost& host, int grace_ms) {
  const int64_t until = host::steady_ms() + grace_ms;
  // The minimum shortens deadlines but does not extend them: a hook with 2 s left keeps its 2 s.
  for (Background& b : running_) b.deadline_ms = std::min(b.deadline_ms, until);
  while (!running_.empty()) {
    std::vector<pollfd> fds;
    watch(&fds);
    int64_t next = until + kKillGraceMs;
    for (const Background& b : running_) next = std::min(next, b.deadline_ms);
    host.wait(false, &fds, static_cast<int>(std::max<int64_t>(0, next - host::steady_ms())));
    service();
  }
}

}  // namespace line
