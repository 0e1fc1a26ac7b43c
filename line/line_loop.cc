/*
 * Answers a telephone line in one loop around a modem port. run sets up the directory, settings,
 * device lock and saved state, then repeats initialise, wait_for_call and take_call until a stop,
 * a failed device or the call count ends it. take_call closes the port while mervo has the device,
 * then opens it again and hangs up. Hooks of earlier calls are served in the waiting loops
 * meanwhile. The state file is rewritten during a call, so that a line killed in the middle can
 * account for that call at its next start.
 */
#include "line/line_loop.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "config/settings_file.h"
#include "host/exit.h"
#include "host/service/child_posix.h"
#include "host/service_files.h"
#include "host/store_lock.h"
#include "host/whole_file.h"
#include "line/call_messages.h"
#include "line/console_keeper.h"
#include "line/exit_meaning.h"
#include "line/journal.h"
#include "line/modem_steps.h"
#include "modem/exitcodes.h"
#include "modem/modem_link.h"
#include "modem/settings.h"
#include "store/snapshot.h"

#ifndef MERVO_VERSION
#define MERVO_VERSION "unknown"
#endif

namespace line {

namespace {

constexpr size_t kReadCap = 1 << 16;  // read at a time before the lines are sifted
// How long a call waits for the store's lock before it goes ahead without it; the caller hears
// ringing meanwhile.
constexpr int kStoreLockWaitMs = 10000;
constexpr int kKillGraceMs = 5000;  // from SIGTERM to SIGKILL
constexpr int kStopHookGraceMs = 5000;
constexpr size_t kMaxModemLine = 256;
// A larger state file is not parsed, and the state starts afresh.
constexpr size_t kStateCap = 1 << 20;

// Reads what the child told on its events pipe; false once the pipe has ended.
bool take_events(host::Child& child, MervoEvents* events, std::string* chunk) {
  const bool open = child.read_events(chunk, kReadCap);
  if (events) events->take(chunk);
  chunk->clear();
  return open;
}

}  // namespace

// Works on a local copy and commits after the checks have passed, so a false return leaves the
// settings, the log path and the ring watch untouched.
bool Line::load_settings(bool first) {
  const std::string path = dir_ + "/" + std::string(config::kSettingsFileName);
  LineSettings s;
  try {
    s = load_line_settings(path);
  } catch (const config::SettingsError& e) {
    say(std::string(e.what()) +
        (first ? ": the line does not start" : ": the settings stay as they were"));
    return false;
  }
  // A log planted as a link would have the line write wherever it points (or nowhere).
  const std::string log = call_log_path(dir_, s.call_log);
  if (!log.empty() && host::is_symlink(log)) {
    say(log + ": the call log is a symbolic link" +
        (first ? ": the line does not start" : ": the settings stay as they were"));
    return false;
  }
  settings_ = s;
  call_log_.set_path(log);
  // Built anew because the ring number and the gap are given at construction; the rings counted so
  // far go with the old object.
  watch_ = RingWatch(settings_.rings, settings_.ring_gap_s * 1000);
  if (!lockout_ || !first) {
    auto old = std::move(lockout_);
    lockout_ = std::make_unique<OwnerLockout>(
        settings_.owner_lockout_failures,
        static_cast<int64_t>(settings_.owner_lockout_window_minutes) * 60000,
        static_cast<int64_t>(settings_.owner_lockout_minutes) * 60000);
    // A pause in force stays in force when the settings are read again.
    if (old) *lockout_ = *old;
  }
  return true;
}

int64_t Line::mervo_limit_ms() const {
  // For tests only: a limit below the setting's 10 s minimum, so that a test of a call that
  // runs too long need not wait for it.
  const std::string test = host::get_env(kTestTimeLimitVariable, "");
  char* end = nullptr;
  const long long ms = std::strtoll(test.c_str(), &end, 10);
  // The whole text must be a number from 100 to 3600000: "2500" gives 2.5 s, while "2500ms" or
  // "50" falls through to the setting.
  if (!test.empty() && *end == '\0' && ms >= 100 && ms <= 3600000) return ms;
  return settings_.mervo_time_limit_s * int64_t{1000};
}

// Returns -1 once the port is open, else the exit code, so callers test for >= 0 to find a
// failure.
int Line::open_device() {
  std::string error;
  if (!host_.open_port(port_, &error)) {
    say("the line stops: " + error);
    return exitcodes::kLineDevice;
  }
  return -1;
}

void Line::pause_after_failure(const std::string& reason) {
  // Zero means the last initialisation succeeded. From there the pause doubles up to the maximum:
  // with 5 and 60 as the bounds it runs 5, 10, 20, 40, 60, 60.
  retry_pause_s_ = retry_pause_s_ == 0 ? settings_.retry_pause_min_s
                                       : std::min(retry_pause_s_ * 2, settings_.retry_pause_max_s);
  say("the modem does not answer (" + reason + "): trying again in " +
      std::to_string(retry_pause_s_) + " s");
  const int64_t until = host::steady_ms() + static_cast<int64_t>(retry_pause_s_) * 1000;
  // A wait can end early, for a hook's output say, so the time left is worked out again from the
  // fixed end.
  while (!host_.stop_requested()) {
    const int64_t left = until - host::steady_ms();
    if (left <= 0) break;
    std::vector<pollfd> fds;
    hooks_.watch(&fds);
    host_.wait(false, &fds, static_cast<int>(left));
    hooks_.service();
  }
}

void Line::device_failed(const host::LineFailure& e) {
  say("the line stops: " + device_ + " does not work as a modem's port" +
      (e.line.empty() ? "" : " (" + e.line + ")"));
  // Setting exit_ ends the loop in run, and this value also keeps run from trying a last hang-up
  // on the failed port.
  exit_ = exitcodes::kLineDevice;
}

// False sends run back to its loop condition. By then a stop is pending, exit_ is set, or the
// pause after a failed attempt has been waited out.
bool Line::initialise() {
  modem::ModemLink link(host_, modem::Echo::kInWaitfor);
  std::string failure;
  // The tap gathers in heard_ what the modem says among its replies, so a ring during
  // initialisation is not lost. It has to come off on each way out, exceptions included.
  host_.tap_received(&heard_);
  try {
    failure = send_commands(link, port_, settings_.init_commands, settings_.reply_timeout_s);
  } catch (const host::StopRequested&) {
    host_.tap_received(nullptr);
    return false;
  } catch (const host::LineFailure& e) {
    host_.tap_received(nullptr);
    device_failed(e);
    return false;
  }
  host_.tap_received(nullptr);
  host_.take_trace();
  if (!failure.empty()) {
    pause_after_failure(failure);
    return false;
  }
  // A pause still set at this point means that an earlier attempt had failed, so the recovery is
  // worth a line.
  if (retry_pause_s_ != 0) say("the modem answers again");
  retry_pause_s_ = 0;
  return true;
}

void Line::reset_modem() {
  modem::ModemLink link(host_, modem::Echo::kInWaitfor);
  // A stop does not cut the hang-up short: the modem must be on-hook when the line ends.
  host_.set_stop_interrupts(false);
  std::string failure;
  host_.tap_received(&heard_);
  try {
    failure = hang_up(link, port_, settings_.hangup_commands, settings_.reply_timeout_s);
  } catch (const host::LineFailure& e) {
    host_.tap_received(nullptr);
    // Restored on both ways out; otherwise a later stop could not interrupt an initialisation.
    host_.set_stop_interrupts(true);
    host_.take_trace();
    device_failed(e);
    return;
  }
  host_.tap_received(nullptr);
  host_.set_stop_interrupts(true);
  host_.take_trace();
  if (!failure.empty()) say("hanging up: " + failure + " (the modem is initialised again)");
}

// Collects bytes into a line and returns true when a finished line makes the ring watch say that
// it is time to answer. The second half of a CR LF pair finds modem_line_ empty and is ignored.
bool Line::take_modem_byte(char c) {
  if (c != '\r' && c != '\n') {
    // Surplus bytes are dropped until the line end, so noise without line ends cannot grow the
    // buffer.
    if (modem_line_.size() < kMaxModemLine) modem_line_ += c;
    return false;
  }
  if (modem_line_.empty()) return false;
  const int before = watch_.count();
  const bool answer = watch_.take_line(modem_line_, host::steady_ms());
  modem_line_.clear();
  // The time is taken when the count becomes 1, be it from 0 or from a higher count that started
  // over. A line that leaves the count at 1, such as caller ID after the first ring, does not move
  // it.
  if (watch_.count() == 1 && before != 1) first_ring_ns_ = host::unix_ns_now();
  return answer;
}

// Returns true with the time of the first ring when the call is to be answered. False means a
// stop, a reload or a lost device, and run's loop condition tells these apart.
bool Line::wait_for_call(int64_t* ring_ns) {
  host::SerialPort& port = host_.serial(port_);
  // What the modem said while the line hung up and initialised it (a ring, caller ID) is the
  // beginning of the next call.
  std::string heard;
  heard.swap(heard_);
  bool answer = false;
  // The call stands left of the || so that each byte is taken even after answer has become true;
  // the other way round, the rest would be skipped.
  for (char c : heard) answer = take_modem_byte(c) || answer;
  for (;;) {
    while (!answer && port.ready()) answer = take_modem_byte(static_cast<char>(port.read()));
    if (answer) {
      *ring_ns = first_ring_ns_;
      return true;
    }
    if (host_.stop_requested()) return false;
    if (host_.take_reload()) {
      say("reading the settings again");
      load_settings(false);
      // Going back to run has the modem initialised again, with the init commands just read.
      return false;
    }
    watch_.expire(host::steady_ms());
    std::vector<pollfd> fds;
    hooks_.watch(&fds);
    // -1 sets no limit. Otherwise the nearer of the ring expiry and the hook deadline counts: 4000
    // ms and 1500 ms give 1500.
    int timeout = -1;
    const int64_t expiry = watch_.ms_to_expiry(host::steady_ms());
    if (expiry >= 0) timeout = static_cast<int>(expiry);
    const int64_t hook_left = hooks_.ms_to_deadline(host::steady_ms());
    if (hook_left >= 0 && (timeout < 0 || hook_left < timeout))
      timeout = static_cast<int>(hook_left);
    host_.wait(true, &fds, timeout);
    hooks_.service();
    if (host_.port_gone()) {
      say("the line stops: " + device_ + " went away (hang-up or I/O error)");
      exit_ = exitcodes::kLineDevice;
      return false;
    }
  }
}

// Looks after a child until it has ended, and returns how it ended. It gathers the child's output
// and events, serves the hooks, and ends the child with SIGTERM and then SIGKILL when it passes
// limit_ms or the line is told to stop. `events` may be null, for a child that tells none.
host::ChildEnd Line::run_to_end(host::Child& child, int64_t limit_ms, ConsoleKeeper* output,
                                const std::string& what, MervoEvents* events) {
  std::string chunk, told;
  const int64_t deadline = host::steady_ms() + limit_ms;
  int64_t kill_at = 0;  // after SIGTERM: when SIGKILL follows
  bool stopping = false;
  while (!child.reap()) {
    const int64_t now = host::steady_ms();
    // kill_at is 0 until SIGTERM has been sent, so whichever of limit and stop comes first sends
    // it and the other does not repeat it. With a limit of 600 s, SIGTERM goes at 600 s and
    // SIGKILL at 605 s.
    if (kill_at == 0 && now >= deadline) {
      char limit[32];
      std::snprintf(limit, sizeof limit, "%g", static_cast<double>(limit_ms) / 1000);
      say(what + " ran past its limit of " + limit + " s: ended");
      child.terminate();
      kill_at = now + kKillGraceMs;
    }
    if (kill_at == 0 && host_.stop_requested() && !stopping) {
      stopping = true;
      child.terminate();
      kill_at = now + kKillGraceMs;
    }
    if (kill_at != 0 && now >= kill_at) {
      child.kill();
      // Moved an hour ahead so that SIGKILL is not sent again on each pass until the child is
      // reaped.
      kill_at = now + 3600000;
    }
    std::vector<pollfd> fds;
    fds.push_back({child.end_fd(), POLLIN, 0});
    if (child.output_fd() >= 0) fds.push_back({child.output_fd(), POLLIN, 0});
    if (child.events_fd() >= 0) fds.push_back({child.events_fd(), POLLIN, 0});
    hooks_.watch(&fds);
    // Once SIGTERM is out the passed deadline no longer counts; it would make the timeout 0 and
    // the loop spin.
    const int64_t next = kill_at != 0 ? kill_at : deadline;
    int timeout = static_cast<int>(std::max<int64_t>(0, next - host::steady_ms()));
    const int64_t hook_left = hooks_.ms_to_deadline(host::steady_ms());
    if (hook_left >= 0) timeout = static_cast<int>(std::min<int64_t>(timeout, hook_left));
    host_.wait(false, &fds, timeout);
    child.read_output(&chunk, kReadCap);
    output->take(&chunk);
    take_events(child, events, &told);
    // Saved on a change of the count, not on each pass, which would rewrite the file for every
    // piece of output.
    if (events && events->open_entries() != open_entries_) {
      // A guesser's entry in progress counts even if the line is killed now.
      open_entries_ = events->open_entries();
      save_state();
    }
    hooks_.service();
  }
  // What mervo told before it ended; the pipe ends with it (nothing else holds its end).
  while (child.events_fd() >= 0 && take_events(child, events, &told)) {
    std::vector<pollfd> fds = {{child.events_fd(), POLLIN, 0}};
    // Ends the reading when nothing more comes within 50 ms, even if the pipe is still open.
    if (!host_.wait(false, &fds, 50) || fds[0].revents == 0) break;
  }
  while (child.read_output(&chunk, kReadCap)) {
    output->take(&chunk);
    std::vector<pollfd> fds = {{child.output_fd(), POLLIN, 0}};
    // What the program left running holds the pipe; its end is enough.
    if (!host_.wait(false, &fds, 50) || fds[0].revents == 0) break;
  }
  // The read that ended the loop may itself have left bytes in chunk.
  output->take(&chunk);
  return child.end();
}

// Handles one call from the answer to the hooks. The order matters: the port is closed before
// mervo starts, the store is compared before and after it under one lock, the fax command runs
// before the hang-up, and the record is logged before hooks start.
void Line::take_call(int64_t ring_ns) {
  CallRecord record;
  record.ring_ns = ring_ns ? ring_ns : host::unix_ns_now();
  record.rings = watch_.count();
  record.caller = watch_.caller();
  // This call's rings are counted; from here what the modem says belongs to the next one.
  watch_.reset();
  modem_line_.clear();
  heard_.clear();
  const int64_t now_ms = host::unix_ns_now() / 1000000;
  if (lockout_->ended(now_ms)) say("owner access is open again");
  // Decided once for the whole call: a pause that runs out while mervo is talking does not open
  // owner access in this call.
  const bool locked = lockout_->locked(now_ms);
  // A copy for save_state, with the ring time, the ring count and the caller that a restart needs
  // to log the call.
  in_call_ = record;
  open_entries_ = 0;

  host_.close_port();  // mervo opens the device itself
  std::string error;
  // A shared lock lets other lines with a shared lock use the store at the same time, and keeps
  // out a holder of an exclusive one from the first snapshot to the second.
  auto store_lock = host::StoreLock::take(host::StoreLock::path_in(voicedir_),
                                          host::StoreLock::Kind::kShared, kStoreLockWaitMs, &error);
  if (!store_lock) say("the call runs without the message store's lock: " + error);
  // Taken before mervo starts, so that the difference to the second snapshot holds what was filed
  // during the call. messages_of_call then sorts that by mervo's events.
  const store::StoreSnapshot before = store::snapshot_store(voicedir_);

  host::ChildSpec spec;
  spec.argv = {settings_.mervo};
  spec.cwd = dir_;
  spec.events_variable = kEventsVariable;
  if (locked) spec.env.push_back({"MERVO_OWNER_LOCKED", "1"});
  const int64_t start_ns = host::unix_ns_now();
  ConsoleKeeper kept;
  MervoEvents events;
  auto mervo = host::Child::start(spec, &error);
  // Kept once mervo runs (the caller is not kept waiting for the disk): a line killed from
  // here on logs this call when it starts again.
  save_state();
  if (mervo) {
    const host::ChildEnd end = run_to_end(*mervo, mervo_limit_ms(), &kept, "mervo", &events);
    if (end.signalled) {
      record.exit_meaning = exit_meaning(true, end.code, settings_.fax_code);
    } else {
      record.exit_code = end.code;
      record.exit_meaning = exit_meaning(false, end.code, settings_.fax_code);
    }
  } else {
    say(error);
    record.exit_code = exitcodes::kNotStarted;
    record.exit_meaning = exit_meaning(false, exitcodes::kNotStarted, settings_.fax_code);
  }
  // Taken before the fax command and the hang-up, so duration_s covers mervo's run alone while
  // end_ns covers the whole call.
  const int64_t mervo_end_ns = host::unix_ns_now();
  const CallMessages filed = messages_of_call(
      store::filed_between(voicedir_, before, store::snapshot_store(voicedir_)), events);
  record.messages = filed.own;
  // leftover_of searches cut_short_, which this call joins further down at the earliest, so a
  // leftover is not credited to the call that found it.
  for (const CallMessage& m : filed.leftovers) record.leftovers.push_back(leftover_of(m));
  // Released as soon as the second snapshot is done, so that a long fax or hang-up does not hold
  // the lock.
  store_lock.reset();

  // The fax receiver takes the line as it is; the hang-up comes after it.
  if (record.exit_code && *record.exit_code == settings_.fax_code &&
      !settings_.fax_command.empty()) {
    host::ChildSpec fax;
    // The word after the command is $0, so the command finds the device as $1, and in MERVO_DEVICE
    // as well.
    fax.argv = {"/bin/sh", "-c", settings_.fax_command, "mervo-line", device_};
    fax.cwd = dir_;
    fax.env = {{"MERVO_DEVICE", device_}};
    ConsoleKeeper fax_kept;
    if (auto child = host::Child::start(fax, &error)) {
      const host::ChildEnd end = run_to_end(*child, settings_.fax_time_limit_s * int64_t{1000},
                                            &fax_kept, "the fax command");
      const std::string out = fax_kept.last();
      say(std::string("fax command: ") + (end.signalled ? "killed by signal " : "exit code ") +
          std::to_string(end.code) + (out.empty() ? "" : ": " + out));
    } else {
      say("fax command: " + error);
    }
  }

  const int open = open_device();
  if (open >= 0) {
    // The call is still logged and its hooks started; run leaves its loop afterwards because exit_
    // has changed.
    exit_ = open;
  } else {
    reset_modem();
  }
  record.end_ns = host::unix_ns_now();
  record.duration_s = static_cast<double>(mervo_end_ns - start_ns) / 1e9;

  const int refusals = events.refusals();
  if (lockout_->record(refusals, record.end_ns / 1000000)) {
    say("owner access paused until " + hhmm(lockout_->until_ms()) + " after " +
        std::to_string(settings_.owner_lockout_failures) + " refused passwords within " +
        std::to_string(settings_.owner_lockout_window_minutes) + " minutes");
  }

  // mervo did not tell of its end, so a recording of this call may come to light during a later
  // one. The time span and the caller are kept for leftover_of, and the oldest entry goes when the
  // list is full.
  if (!events.ended_code()) {
    cut_short_.push_back({record.ring_ns, mervo_end_ns, record.caller});
    if (cut_short_.size() > LineState::kCutShortCap) cut_short_.pop_front();
  }
  in_call_.reset();
  open_entries_ = 0;
  // Saved without the call before the log is written, so a line killed between the two steps does
  // not log the call a second time at its next start.
  save_state();
  // Read before the append, which may write the kept calls too; afterwards the number caught up
  // would be gone.
  const size_t behind = call_log_.kept();
  if (!call_log_.append(record, &error)) {
    say("the call log is not written: " + error + " (" + std::to_string(call_log_.kept()) +
        (call_log_.kept() == 1 ? " call" : " calls") + " kept to be written later)");
  } else if (behind > 0) {
    say("the call log is written again (" + std::to_string(behind) + " kept " +
        (behind == 1 ? "call" : "calls") + " written)");
  }
  say(call_summary(record));
  // An empty exit_code also compares unequal to 0, so a mervo killed by a signal has its last line
  // shown as well.
  if (record.exit_code != 0) {
    const std::string said = kept.last();
    if (!said.empty()) say("  mervo's last line: " + said);
  }
  start_hooks(record);
}

// Finds the cut-short call during which the message file was last written, the newest first. With
// calls from 100 to 200 and from 300 to 400, a file time of 350 gets the second call's ring time
// and caller; one of 250 matches neither, and both fields keep their defaults.
LeftoverMessage Line::leftover_of(const CallMessage& m) const {
  LeftoverMessage l;
  l.message = m;
  for (auto it = cut_short_.rbegin(); it != cut_short_.rend(); ++it) {
    if (m.mtime_ns >= it->ring_ns && m.mtime_ns <= it->end_ns) {
      l.ring_ns = it->ring_ns;
      l.caller = it->caller;
      break;
    }
  }
  return l;
}

// Writes the lockout, the current call, its open password entries and the cut-short calls as one
// file. Before run has set the path it does nothing.
void Line::save_state() {
  if (state_path_.empty()) return;
  LineState s;
  s.lockout = lockout_->saved();
  s.call = in_call_;
  s.open_entries = open_entries_;
  s.cut_short = cut_short_;
  std::string error;
  if (host::replace_file(state_path_, state_json(s), 0600, &error)) {
    if (state_failed_) say("the line's state is kept again in " + state_path_);
    state_failed_ = false;
  } else if (!state_failed_) {
    // Reported on the first failure and again on recovery; state_failed_ keeps the saves in
    // between from repeating it.
    say("the line's state is not kept: " + error);
    state_failed_ = true;
  }
}

void Line::restore_state() {
  uint8_t first;
  if (host::read_head(state_path_, &first, 1) == 0 && !host::is_symlink(state_path_)) {
    return;  // none yet
  }
  std::string error;
  const std::optional<std::string> text = host::read_whole_file(state_path_, &error);
  const std::optional<LineState> s =
      text && text->size() <= kStateCap ? parse_state_json(*text) : std::nullopt;
  if (!s) {
    say(state_path_ + ": cannot be read" + (error.empty() ? "" : " (" + error + ")") +
        ": the line's state starts afresh");
    return;
  }
  // Restored ahead of the interrupted call's entries, so that those are added to the refusals
  // already counted.
  lockout_->restore(s->lockout);
  cut_short_ = s->cut_short;
  const int64_t now_ns = host::unix_ns_now();
  if (s->call) {
    // The line was stopped (killed) during this call: it is logged now, with its caller, and
    // its password entries that never ended count as refused.
    CallRecord record = *s->call;
    // The real end is unknown, so the time of this start stands in for it. The span in cut_short_
    // reaches as far, and a recording left by that call falls inside it.
    record.end_ns = now_ns;
    record.exit_code.reset();
    record.exit_meaning = "the line stopped during the call";
    record.messages.clear();
    record.leftovers.clear();
    cut_short_.push_back({record.ring_ns, now_ns, record.caller});
    if (cut_short_.size() > LineState::kCutShortCap) cut_short_.pop_front();
    if (lockout_->record(s->open_entries, now_ns / 1000000)) {
      say("owner access paused until " + hhmm(lockout_->until_ms()) + " after " +
          std::to_string(settings_.owner_lockout_failures) + " refused passwords within " +
          std::to_string(settings_.owner_lockout_window_minutes) + " minutes");
    }
    std::string error;
    if (!call_log_.append(record, &error)) say("the call log is not written: " + error);
    say(call_summary(record));
    // Tells run to hang up before its first initialisation.
    modem_in_call_ = true;
  }
  // in_call_ is empty here, so the file now lacks the interrupted call and the next start does not
  // log it again, while the lockout and the cut-short span are kept.
  save_state();
}

void Line::start_hooks(const CallRecord& record) {
  if (settings_.hook.empty()) return;
  for (const LeftoverMessage& l : record.leftovers) {
    // A leftover goes with the caller of its own call, not with the one whose call brought it to
    // light.
    hooks_.start(settings_.hook, settings_.hook_time_limit_s, dir_, l.message, l.caller);
  }
  for (const CallMessage& m : record.messages) {
    hooks_.start(settings_.hook, settings_.hook_time_limit_s, dir_, m, record.caller);
  }
}

int Line::run() {
  std::string error;
  if (!host::change_dir(options_.dir, &error)) {
    say("the line does not start: " + error);
    return exitcodes::kLineSettings;
  }
  // Taken after the change of directory, so dir_ is a full name even when DIR was given as a
  // relative one.
  dir_ = host::working_dir();
  if (!load_settings(true)) return exitcodes::kLineSettings;
  if (settings_.mervo.empty()) {
    const std::string beside = host::own_directory();
    settings_.mervo = beside.empty() ? "mervo" : beside + "/mervo";
  }
  // The command line wins over the setting. The result is empty when neither names a device, and
  // also for a COM name out of range.
  device_ = device_path(options_.device.empty() ? settings_.device : options_.device);
  if (device_.empty()) {
    say("the line does not start: no device given (command line, or [line] device in " + dir_ +
        "/" + std::string(config::kSettingsFileName) + ")");
    return exitcodes::kLineUsage;
  }
  // mervo's own settings name its port and its voice directory.
  try {
    const modem::Settings mervo_settings = modem::read_settings(host_);
    port_ = mervo_settings.comport;
    voicedir_ = host_.files().host_path(mervo_settings.voicedir);
  } catch (const host::ProgramExit& e) {
    say(dir_ + "/dovuz.ini: cannot be read (error " + std::to_string(e.code) +
        "): the line does not start");
    return exitcodes::kLineSettings;
  }
  // The number counts from 0, so 0 to 98 stand for COM1 to COM99.
  if (port_ < 0 || port_ > 98) {
    say(dir_ + "/dovuz.ini: line 1: the port number " + std::to_string(port_) +
        " is out of range: the line does not start");
    return exitcodes::kLineSettings;
  }
  if (voicedir_.empty() || voicedir_[0] != '/') voicedir_ = dir_ + "/" + voicedir_;
  voicedir_ = std::filesystem::path(voicedir_).lexically_normal().string();
  // Normalising keeps a trailing slash, which is taken off here: "/a/./voice/" becomes "/a/voice/"
  // and then "/a/voice". The root "/" stays as it is.
  if (voicedir_.size() > 1 && voicedir_.back() == '/') voicedir_.pop_back();
  // Points the COM name of mervo's port at the chosen device: with port_ 1, COM2 is set to
  // device_. open_device goes by port_ alone, so this has to come before it.
  host::set_env("COM" + std::to_string(port_ + 1), device_);

  std::string note;
  // Taken before the state is restored and the port opened, so that a second line on the same
  // device ends here without touching either.
  device_lock_ = host::UucpLock::take(settings_.lock_dir, device_, &error, &note);
  if (!device_lock_) {
    say("the line does not start: " + error);
    return exitcodes::kLineLocked;
  }
  if (!note.empty()) say(note);
  state_path_ = state_path(dir_, device_);
  restore_state();
  if (const int code = open_device(); code >= 0) return code;
  // The modem may still be in the call the line was stopped in.
  if (modem_in_call_) reset_modem();
  say("mervo-line " MERVO_VERSION " on " + device_ + " in " + dir_ + ": answering at ring " +
      std::to_string(settings_.rings));

  while (!host_.stop_requested() && exit_ == exitcodes::kLineStopped) {
    if (host_.take_reload()) {
      say("reading the settings again");
      load_settings(false);
    }
    // From here until a call has ended, the modem's state is open, and leaving the loop calls for
    // a hang-up.
    on_hook_ = false;
    if (!initialise()) continue;
    int64_t ring_ns = 0;
    if (!wait_for_call(&ring_ns)) continue;
    take_call(ring_ns);
    on_hook_ = true;  // the hang-up after the call was the last word
    // With calls at 0 the counter is not touched and the loop has no such end; with 2 it ends
    // after the second call.
    if (options_.calls > 0 && ++calls_ >= options_.calls) break;
  }
  if (host_.stop_requested()) {
    say(std::string("stopping (") + strsignal(host_.stop_signal()) + ")");
    hooks_.finish(host_, kStopHookGraceMs);
  } else {
    // An end without a stop signal allows the hooks up to their full time limit instead of the
    // short grace.
    hooks_.finish(host_, settings_.hook_time_limit_s * 1000);
  }
  if (host_.port_open() && exit_ != exitcodes::kLineDevice && !on_hook_) {
    // A stop while the line waited or initialised the modem: it is put on-hook, whatever it
    // was doing.
    reset_modem();
  }
  host_.close_port();
  device_lock_.reset();
  return exit_;
}

int run_line(const Options& options) {
  // Whatever the device, the disk or the memory does, the line ends with a line that says
  // why and an exit code, never by an uncaught exception.
  try {
    // Built inside the try, so that a failure in the constructor is reported in the same way.
    Line line(options);
    return line.run();
  } catch (const host::LineFailure& e) {
    say("the line stops: the device failed" + (e.line.empty() ? "" : ": " + e.line));
    return exitcodes::kLineDevice;
  } catch (const host::ProgramExit& e) {
    say("the line stops: an unexpected end (code " + std::to_string(e.code) + ")");
    return exitcodes::kLineInternal;
  } catch (const std::exception& e) {
    say(std::string("the line stops: ") + e.what());
    return exitcodes::kLineInternal;
  } catch (...) {
    say("the line stops: an unexpected failure");
    return exitcodes::kLineInternal;
  }
}

}  // namespace line
