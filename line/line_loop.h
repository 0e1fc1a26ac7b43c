// mervo-line's round, one process per modem that answers a telephone line around the clock.
//
//   start: settings, the device's UUCP lock, the modem initialised
//   wait:  asleep in the kernel until the modem says something or a signal comes; rings are
//          counted and caller ID collected
//   call:  at the chosen ring the port is let go and mervo runs in the installation directory
//          (the device in its COMn variable, its events on the pipe MERVO_EVENTS_FD names),
//          with the message store's lock held shared, within a time limit
//   after: the modem is put back on-hook, the call's messages are found in the mailbox
//          directories by mervo's events, the call is logged, the new-message hook runs for
//          each message (in the background, line/hooks.h), and the line waits again
//
// SIGTERM and SIGINT end the line (a call in progress is ended first), SIGHUP reads the
// settings again between calls. doc/line.md describes the settings, the log and the hook.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/exit.h"
#include "host/service/child_posix.h"
#include "host/service/service_posix.h"
#include "host/service/uucp_lock.h"
#include "line/call_log.h"
#include "line/command_line.h"
#include "line/console_keeper.h"
#include "line/hooks.h"
#include "line/line_settings.h"
#include "line/line_state.h"
#include "line/mervo_events.h"
#include "line/owner_lockout.h"
#include "line/ring_watch.h"
#include "modem/exitcodes.h"

namespace line {

// Names a shorter time limit for mervo than the settings allow (milliseconds, 100 and up):
// for tests only, never set in an installation.
inline constexpr const char* kTestTimeLimitVariable = "MERVO_LINE_TEST_TIME_LIMIT_MS";

// The whole run; returns the exit code (modem/exitcodes.h, kLine...). Never throws.
int run_line(const Options& options);

class Line {
 public:
  explicit Line(const Options& o) : options_(o) {}
  int run();

 private:
  bool load_settings(bool first);
  int open_device();
  bool initialise();
  void pause_after_failure(const std::string& reason);
  // The device took the commands' bytes nowhere (gone, or a write held off): the line stops.
  void device_failed(const host::LineFailure& e);
  // Waits for the rings of a call; false when the line is to stop or to start over.
  bool wait_for_call(int64_t* ring_ns);
  // One byte of what the modem says between calls; true when a ring completes the count.
  bool take_modem_byte(char c);
  void take_call(int64_t ring_ns);
  // Runs a program to its end (or its time limit, or a stop), gathering its output.
  host::ChildEnd run_to_end(host::Child& child, int64_t limit_ms, ConsoleKeeper* output,
                            const std::string& what, MervoEvents* events = nullptr);
  void start_hooks(const CallRecord& record);
  // A leftover message with the caller of the earlier call that recorded it, when the line
  // knows that call: the one whose time holds the file's last write.
  LeftoverMessage leftover_of(const CallMessage& m) const;
  void reset_modem();
  void save_state();
  // Reads the state at start; logs a call that the line was stopped in.
  void restore_state();
  // mervo's time limit: the setting, or the test-only MERVO_LINE_TEST_TIME_LIMIT_MS.
  int64_t mervo_limit_ms() const;

  Options options_;
  host::ServiceHost host_;
  LineSettings settings_;
  std::string dir_;       // absolute installation directory
  std::string device_;    // absolute device path
  std::string voicedir_;  // absolute host path of mervo's voice directory
  int16_t port_ = 1;      // mervo's port number (dovuz.ini), whose COMn names the device
  std::unique_ptr<host::UucpLock> device_lock_;
  std::unique_ptr<OwnerLockout> lockout_;
  Hooks hooks_;
  int retry_pause_s_ = 0;  // 0: the modem answers
  std::string modem_line_;
  std::string heard_;          // what the modem said during the hang-up and the init commands
  int64_t first_ring_ns_ = 0;  // wall clock of the first ring counted
  RingWatch watch_{2, 10000};
  CallLog call_log_;
  // The calls whose mervo did not end by itself (killed, died): a recording of theirs may be
  // filed by a later call.
  std::deque<CutShortCall> cut_short_;
  // What survives a restart (line/line_state.h).
  std::string state_path_;
  std::optional<CallRecord> in_call_;  // the call in progress
  int open_entries_ = 0;               // its password entries begun and not ended
  bool state_failed_ = false;          // the last save failed (said once)
  bool modem_in_call_ = false;         // a call was in progress when the line last stopped
  int calls_ = 0;
  int exit_ = exitcodes::kLineStopped;
  bool on_hook_ = false;  // the modem was hung up after a call and nothing was sent since
};

}  // namespace line
