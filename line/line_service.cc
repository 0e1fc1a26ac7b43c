/*
 * Keeps a modem line answered by passing the serial port back and forth between this process and a
 * child program. One object holds all the state, and its main loop goes from modem commands to
 * counting rings to a call, starting over whenever a step reports that it did not finish. The port
 * is closed while the child uses it and opened again for the hang-up, yet the device lock stays
 * held throughout. Hook programs outlive the call that started them, so the pause, the ring wait
 * and the child's run each poll them and enforce their deadlines as well as doing their own work.
 * Time limits are measured on the steady clock, while the lockout and the log use wall-clock time.
 */
#include "line/line_service.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "config/settings_file.h"
#include "host/exit.h"
#include "host/service/child_posix.h"
#include "host/service/service_posix.h"
#include "host/service/uucp_lock.h"
#include "host/service_files.h"
#include "host/store_lock.h"
#include "line/call_log.h"
#include "line/console_keeper.h"
#include "line/exit_meaning.h"
#include "line/filed_in_trace.h"
#include "line/line_settings.h"
#include "line/modem_steps.h"
#include "line/owner_lockout.h"
#include "line/ring_watch.h"
#include "modem/modem_link.h"
#include "modem/settings.h"
#include "store/snapshot.h"

#ifndef MERVO_VERSION
// Must be a string literal, because it is joined to the neighbouring literals at compile time.
#define MERVO_VERSION "unknown"
#endif

namespace line {

namespace {

constexpr size_t kConsoleCap = 1 << 20;  // of mervo's step lines kept per call
constexpr size_t kReadCap = 1 << 16;     // read at a time before the lines are sifted
constexpr size_t kHookOutputCap = 4096;
// Running out of this wait does not stop a call: take_call() reports it and goes on without the
// lock.
constexpr int kStoreLockWaitMs = 10000;
constexpr int kKillGraceMs = 5000;  // from SIGTERM to SIGKILL
constexpr int kStopHookGraceMs = 5000;
// Characters beyond this are dropped until the next line end, so line noise without a line end
// cannot grow the buffer without bound.
constexpr size_t kMaxModemLine = 256;

const char kUsage[] =
    "usage: mervo-line [options] [DEVICE [DIR]]\n"
    "Answers the telephone line of the voice modem on DEVICE around the clock: waits for the\n"
    "rings, runs mervo in the installation directory DIR (default: the current directory) for\n"
    "each call, logs every call and runs the new-message hook for every message left.\n"
    "\n"
    "  DEVICE         /dev/ttyUSB0, or COMn (the device in $COMn, else /dev/ttyS<n-1>);\n"
    "                 default: the [line] setting device of DIR/mervo.toml\n"
    "  --calls N      end after N calls (for trying it out)\n"
    "  --help         this text\n"
    "  --version      the version\n"
    "\n"
    "Settings: the [line] table of DIR/mervo.toml (doc/line.md). Signals: SIGTERM or SIGINT\n"
    "hang up and end the line, SIGHUP reads the settings again between calls.\n"
    "Exit codes: 0 stopped, 64 bad command line, 74 the device cannot be opened or went away,\n"
    "75 the device is locked by another process, 78 a settings file is wrong.\n";

// Text and newline go out in one write. The flush matters when stdout is a pipe or a file, where a
// line could otherwise sit in the buffer for hours.
void say(const std::string& text) {
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// A COMn name: the device in $COMn, else /dev/ttyS<n-1>, as mervo and pelk find their port.
std::string device_path(const std::string& given) {
  if (given.size() > 3 && given.compare(0, 3, "COM") == 0 &&
      std::all_of(given.begin() + 3, given.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // COM3 gives the value of $COM3, or /dev/ttyS2 when that is not set. COM0 has no such device
    // and falls through to the rule for bare names, giving /dev/COM0.
    const int n = std::stoi(given.substr(3));
    if (n >= 1) return host::get_env(given, "/dev/ttyS" + std::to_string(n - 1));
  }
  // A bare name is a device below /dev, as systemd's instance names give it.
  if (!given.empty() && given.find('/') == std::string::npos) return "/dev/" + given;
  // A path comes back unchanged, and so does an empty string, which run() takes to mean that no
  // device was named.
  return given;
}

// Cuts the time of day out of ISO text: from 2024-05-06T07:08:09, the five characters from
// position 11 are 07:08. Text too short for that is returned whole.
std::string hhmm(int64_t unix_ms) {
  const std::string t = host::iso_local_time(unix_ms * 1000000);
  return t.size() >= 16 ? t.substr(11, 5) : t;
}

// A program run in the background with a time limit: the hooks after a call.
struct Background {
  // Not null for entries in the background list: start_hooks() drops a hook that failed to start
  // before it gets there.
  std::unique_ptr<host::Child> child;
  // On the steady clock. It is first the moment for SIGTERM, and once that is sent, the moment for
  // SIGKILL.
  int64_t deadline_ms = 0;
  // Set once SIGTERM was sent. It makes the next deadline a SIGKILL and words the report as a
  // passed limit instead of a signal or an exit code.
  bool terminated = false;
  std::string label;
  std::string output;
};

// Holds one line from start to end. run() drives the other methods, and they answer it in two
// ways: a false result sends it back to the top of its loop, and a changed exit_ ends that loop.
class Line {
 public:
  explicit Line(const Options& o) : options_(o) {}
  int run();

 private:
  bool load_settings(bool first);
  int open_device();
  bool initialise();
  void pause_after_failure(const std::string& reason);
  // Waits for the rings of a call; false when the line is to stop or to start over.
  bool wait_for_call(int64_t* ring_ns);
  void take_call(int64_t ring_ns);
  // Runs a program to its end (or its time limit, or a stop), gathering its output.
  host::ChildEnd run_to_end(host::Child& child, int limit_s, ConsoleKeeper* output,
                            const std::string& what);
  void start_hooks(const CallRecord& record);
  void watch_background(std::vector<pollfd>* fds);
  void service_background();
  void finish_background(int grace_ms);
  void reset_modem();

  Options options_;
  host::ServiceHost host_;
  LineSettings settings_;
  std::string dir_;       // absolute installation directory
  std::string device_;    // absolute device path
  std::string voicedir_;  // absolute host path of mervo's voice directory
  // Counted from 0, so port 0 is COM1.
  int16_t port_ = 1;      // mervo's port number (dovuz.ini), whose COMn names the device
  std::unique_ptr<host::UucpLock> device_lock_;
  std::unique_ptr<OwnerLockout> lockout_;
  std::vector<Background> background_;
  int retry_pause_s_ = 0;  // 0: the modem answers
  // The unfinished line from the modem, kept between reads because a line may arrive in pieces.
  std::string modem_line_;
  // These values hold only until load_settings() puts in the configured ones, which happens before
  // the first wait.
  RingWatch watch_{2, 10000};
  // Counted only when --calls gave a limit.
  int calls_ = 0;
  // Any other value ends the main loop and becomes the exit code of the process.
  int exit_ = kExitStopped;
  bool on_hook_ = false;  // the modem was hung up after a call and nothing was sent since
};

// The file is read into a local object first, so an error thrown halfway leaves the settings in
// use untouched. At start a false result ends the program; on a reload the callers ignore it and
// carry on with the old settings.
bool Line::load_settings(bool first) {
  const std::string path = dir_ + "/" + std::string(config::kSettingsFileName);
  try {
    LineSettings s = load_line_settings(path);
    settings_ = s;
  } catch (const config::SettingsError& e) {
    say(std::string(e.what()) +
        (first ? ": the line does not start" : ": the settings stay as they were"));
    return false;
  }
  // A new watch starts counting from nothing, which loses no call because settings are read only
  // at start and between calls. The gap is set in seconds and the watch takes milliseconds.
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

// Returns -1 when the port is open, otherwise the exit code to end with, so callers test for 0 and
// above.
int Line::open_device() {
  std::string error;
  if (!host_.open_port(port_, &error)) {
    say("the line stops: " + error);
    return kExitDevice;
  }
  return -1;
}

// Doubles the pause with each failure in a row, up to the maximum: with limits of 5 and 60 s the
// pauses are 5, 10, 20, 40, 60 and 60 s. initialise() sets it back to 0 on success, so the next
// trouble starts at the minimum again.
void Line::pause_after_failure(const std::string& reason) {
  retry_pause_s_ = retry_pause_s_ == 0 ? settings_.retry_pause_min_s
                                       : std::min(retry_pause_s_ * 2, settings_.retry_pause_max_s);
  say("the modem does not answer (" + reason + "): trying again in " +
      std::to_string(retry_pause_s_) + " s");
  const int64_t until = host::steady_ms() + static_cast<int64_t>(retry_pause_s_) * 1000;
  // The wait can end early, for example when a hook writes output, so the time left is worked out
  // anew each round. A stop ends the pause at once.
  while (!host_.stop_requested()) {
    const int64_t left = until - host::steady_ms();
    if (left <= 0) break;
    std::vector<pollfd> fds;
    watch_background(&fds);
    host_.wait(false, &fds, static_cast<int>(left));
    service_background();
  }
}

// False means either a stop or a modem that failed to answer. run() need not tell them apart: its
// loop condition catches the stop, and after a failure the pause has already been served here.
bool Line::initialise() {
  modem::ModemLink link(host_, modem::Echo::kInWaitfor);
  std::string failure;
  try {
    failure = send_commands(link, port_, settings_.init_commands, settings_.reply_timeout_s);
  } catch (const host::StopRequested&) {
    return false;
  }
  host_.take_trace();
  if (!failure.empty()) {
    pause_after_failure(failure);
    return false;
  }
  // A pause other than 0 means an earlier attempt failed, so the recovery is reported once and not
  // at every normal initialisation.
  if (retry_pause_s_ != 0) say("the modem answers again");
  retry_pause_s_ = 0;
  return true;
}

// A failure here is reported but not returned, because the main loop sends the init commands again
// before it waits for the next call.
void Line::reset_modem() {
  modem::ModemLink link(host_, modem::Echo::kInWaitfor);
  // A stop does not cut the hang-up short: the modem must be on-hook when the line ends.
  host_.set_stop_interrupts(false);
  const std::string failure =
      hang_up(link, port_, settings_.hangup_commands, settings_.reply_timeout_s);
  // Switched back on so that a stop can again break into the init commands of the next round.
  host_.set_stop_interrupts(true);
  host_.take_trace();
  if (!failure.empty()) say("hanging up: " + failure + " (the modem is initialised again)");
}

bool Line::wait_for_call(int64_t* ring_ns) {
  host::SerialPort& port = host_.serial(port_);
  watch_.reset();
  modem_line_.clear();
  for (;;) {
    // Whatever has already arrived is worked through before the process sleeps, so a ring waiting
    // in the buffer is not left until the next wake-up.
    while (port.ready()) {
      const char c = static_cast<char>(port.read());
      if (c != '\r' && c != '\n') {
        if (modem_line_.size() < kMaxModemLine) modem_line_ += c;
        continue;
      }
      // Modems frame their messages with CR LF on both sides. The empty pieces between line ends
      // are skipped, so CR LF RING CR LF counts as one line.
      if (modem_line_.empty()) continue;
      const int before = watch_.count();
      const bool answer = watch_.take_line(modem_line_, host::steady_ms());
      modem_line_.clear();
      // Stamps the first ring of a series. A line that leaves the count at 1 keeps the earlier
      // stamp, while a series that falls back from 2 to 1 gets a new one.
      if (watch_.count() == 1 && before != 1) *ring_ns = host::unix_ns_now();
      if (answer) return true;
    }
    if (host_.stop_requested()) return false;
    if (host_.take_reload()) {
      say("reading the settings again");
      load_settings(false);
      // Going back to run() makes it send the init commands again, since the new settings may have
      // changed them.
      return false;
    }
    watch_.expire(host::steady_ms());
    std::vector<pollfd> fds;
    watch_background(&fds);
    // -1 stands for no time limit and remains when no ring series is open and no hook runs.
    // Otherwise the nearest event wins: with 8000 ms to the ring expiry and 3000 ms to a hook's
    // deadline, the wait is 3000 ms.
    int timeout = -1;
    const int64_t expiry = watch_.ms_to_expiry(host::steady_ms());
    if (expiry >= 0) timeout = static_cast<int>(expiry);
    for (const Background& b : background_) {
      const int64_t left = std::max<int64_t>(0, b.deadline_ms - host::steady_ms());
      if (timeout < 0 || left < timeout) timeout = static_cast<int>(left);
    }
    host_.wait(true, &fds, timeout);
    service_background();
    if (host_.port_gone()) {
      say("the line stops: " + device_ + " went away (hang-up or I/O error)");
      // This ends the main loop, and run() then also skips the final hang-up, as there is no
      // device left to send it to.
      exit_ = kExitDevice;
      return false;
    }
  }
}

// Ends the child in two steps, SIGTERM and then SIGKILL after the grace time. With a limit of 60
// s, they come at 60 s and 65 s. It returns only once the child is reaped, and the hooks of
// earlier calls are served meanwhile.
host::ChildEnd Line::run_to_end(host::Child& child, int limit_s, ConsoleKeeper* output,
                                const std::string& what) {
  std::string chunk;
  const int64_t deadline = host::steady_ms() + static_cast<int64_t>(limit_s) * 1000;
  int64_t kill_at = 0;  // after SIGTERM: when SIGKILL follows
  bool stopping = false;
  while (!child.reap()) {
    const int64_t now = host::steady_ms();
    // kill_at is 0 until SIGTERM has been sent, so a limit and a stop that come close together
    // send it once and do not extend the grace time.
    if (kill_at == 0 && now >= deadline) {
      say(what + " ran past its limit of " + std::to_string(limit_s) + " s: ended");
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
      // Moves the next kill an hour away. Left in the past, it would make every wait time out at
      // once and spin the loop until the child is reaped.
      kill_at = now + 3600000;
    }
    std::vector<pollfd> fds;
    // This descriptor wakes the wait when the child ends, even if its output pipe stays silent or
    // is held open by another process.
    fds.push_back({child.end_fd(), POLLIN, 0});
    if (child.output_fd() >= 0) fds.push_back({child.output_fd(), POLLIN, 0});
    watch_background(&fds);
    const int64_t next = kill_at != 0 ? kill_at : deadline;
    int timeout = static_cast<int>(std::max<int64_t>(0, next - host::steady_ms()));
    for (const Background& b : background_) {
      timeout = static_cast<int>(
          std::min<int64_t>(timeout, std::max<int64_t>(0, b.deadline_ms - host::steady_ms())));
    }
    host_.wait(false, &fds, timeout);
    // Output is read while the child runs, because a full pipe would block the child's next write.
    child.read_output(&chunk, kReadCap);
    output->take(&chunk);
    service_background();
  }
  // The child may have written between the last read and its end, so the rest of the pipe is
  // fetched here.
  while (child.read_output(&chunk, kReadCap)) {
    output->take(&chunk);
    std::vector<pollfd> fds = {{child.output_fd(), POLLIN, 0}};
    // What the program left running holds the pipe; its end is enough.
    if (!host_.wait(false, &fds, 50) || fds[0].revents == 0) break;
  }
  output->take(&chunk);
  return child.end();
}

// Carries one call from the counted rings to the hooks. The order matters: the port is closed
// before mervo starts, the store is compared before its lock is released, the fax command runs
// before the hang-up, and the hooks start only when the modem has been dealt with.
void Line::take_call(int64_t ring_ns) {
  CallRecord record;
  record.ring_ns = ring_ns ? ring_ns : host::unix_ns_now();
  record.rings = watch_.count();
  record.caller = watch_.caller();
  const int64_t now_ms = host::unix_ns_now() / 1000000;
  if (lockout_->ended(now_ms)) say("owner access is open again");
  // Decided once, before the call. Passwords refused during this call can therefore pause owner
  // access only from the next call on.
  const bool locked = lockout_->locked(now_ms);

  host_.close_port();  // mervo opens the device itself
  std::string error;
  auto store_lock = host::StoreLock::take(host::StoreLock::path_in(voicedir_),
                                          host::StoreLock::Kind::kShared, kStoreLockWaitMs, &error);
  if (!store_lock) say("the call runs without the message store's lock: " + error);
  // Taken before mervo starts: the call's messages are found by comparing this with a second
  // snapshot afterwards.
  const store::StoreSnapshot before = store::snapshot_store(voicedir_);

  host::ChildSpec spec;
  spec.argv = {settings_.mervo};
  spec.cwd = dir_;
  if (locked) spec.env.push_back({"MERVO_OWNER_LOCKED", "1"});
  const int64_t start_ns = host::unix_ns_now();
  ConsoleKeeper kept;
  auto mervo = host::Child::start(spec, &error);
  if (mervo) {
    const host::ChildEnd end = run_to_end(*mervo, settings_.mervo_time_limit_s, &kept, "mervo");
    if (end.signalled) {
      // exit_code stays unset when a signal ended mervo, which also keeps the fax command from
      // running below.
      record.exit_meaning = exit_meaning(true, end.code, settings_.fax_code);
    } else {
      record.exit_code = end.code;
      record.exit_meaning = exit_meaning(false, end.code, settings_.fax_code);
    }
  } else {
    say(error);
    // 127 is the shell's code for a command that was not found; it lets a failed start be logged
    // like any other call.
    record.exit_code = 127;
    record.exit_meaning = exit_meaning(false, 127, settings_.fax_code);
  }
  const int64_t mervo_end_ns = host::unix_ns_now();
  const std::string console = kept.text();
  // Two filters in turn: the files that appeared between the snapshots, then those of them that
  // match mervo's own output.
  record.messages = named_in_trace(
      store::filed_between(voicedir_, before, store::snapshot_store(voicedir_)), console);
  // Released as soon as the messages are known, so that a long fax reception or the hang-up does
  // not keep other users of the store waiting.
  store_lock.reset();

  // The fax receiver takes the line as it is; the hang-up comes after it.
  if (record.exit_code && *record.exit_code == settings_.fax_code &&
      !settings_.fax_command.empty()) {
    host::ChildSpec fax;
    // The words after the command become $0 and $1 in the shell, so the command can name the
    // device as $1 or as $MERVO_DEVICE.
    fax.argv = {"/bin/sh", "-c", settings_.fax_command, "mervo-line", device_};
    fax.cwd = dir_;
    fax.env = {{"MERVO_DEVICE", device_}};
    ConsoleKeeper fax_kept;
    if (auto child = host::Child::start(fax, &error)) {
      const host::ChildEnd end =
          run_to_end(*child, settings_.fax_time_limit_s, &fax_kept, "the fax command");
      const std::string out = fax_kept.last();
      say(std::string("fax command: ") + (end.signalled ? "killed by signal " : "exit code ") +
          std::to_string(end.code) + (out.empty() ? "" : ": " + out));
    } else {
      say("fax command: " + error);
    }
  }

  const int open = open_device();
  if (open >= 0) {
    // The call is still logged and its hooks are still started; the main loop ends after that.
    exit_ = open;
  } else {
    reset_modem();
  }
  record.end_ns = host::unix_ns_now();
  // Covers mervo's run only, while end_ns above also includes the fax command and the hang-up.
  record.duration_s = static_cast<double>(mervo_end_ns - start_ns) / 1e9;

  const int refusals = OwnerLockout::refusals_in(console);
  if (lockout_->record(refusals, record.end_ns / 1000000)) {
    say("owner access paused until " + hhmm(lockout_->until_ms()) + " after " +
        std::to_string(settings_.owner_lockout_failures) + " refused passwords within " +
        std::to_string(settings_.owner_lockout_window_minutes) + " minutes");
  }

  // A relative name is placed below the installation directory, so calls.log becomes
  // dir_/calls.log. An empty name stays empty and means no log; it is tested first because the
  // next test reads the first character.
  const std::string log_path = settings_.call_log.empty() || settings_.call_log[0] == '/'
                                   ? settings_.call_log
                                   : dir_ + "/" + settings_.call_log;
  if (!log_path.empty() && !host::append_text(log_path, call_json(record) + "\n", &error)) {
    say("the call log is not written: " + error);
  }
  say(call_summary(record));
  // An unset exit_code also compares unequal to 0, so the last line is shown for a mervo ended by
  // a signal too.
  if (record.exit_code != 0) {
    const std::string said = kept.last();
    if (!said.empty()) say("  mervo's last line: " + said);
  }
  start_hooks(record);
}

// Starts one process per message without waiting for it, so several messages have their hooks
// running side by side. A hook that cannot be started is reported and the remaining ones still
// run.
void Line::start_hooks(const CallRecord& record) {
  if (settings_.hook.empty()) return;
  for (const FiledMessage& m : record.messages) {
    host::ChildSpec spec;
    spec.argv = {"/bin/sh", "-c", settings_.hook, "mervo-hook"};
    spec.cwd = dir_;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", m.seconds);
    // The details travel as environment values and not inside the command text, so the shell does
    // not parse a caller's name as part of the command. A missing number or name becomes an empty
    // string, and the status tells more.
    spec.env = {{"MERVO_MAILBOX", m.mailbox},
                {"MERVO_MESSAGE", m.file},
                {"MERVO_SECONDS", seconds},
                {"MERVO_CALLER_NUMBER", record.caller.number.value_or("")},
                {"MERVO_CALLER_NAME", record.caller.name.value_or("")},
                {"MERVO_CALLER_STATUS", std::string(record.caller.status_text())},
                {"MERVO_TIME", host::iso_local_time(m.mtime_ns)},
                {"MERVO_DIR", dir_},
                {"MERVO_BIN", host::own_directory()}};
    std::string error;
    Background b;
    b.label = "hook for " + m.mailbox + "/" + m.name;
    b.child = host::Child::start(spec, &error);
    if (!b.child) {
      say(b.label + ": " + error);
      continue;
    }
    b.deadline_ms = host::steady_ms() + static_cast<int64_t>(settings_.hook_time_limit_s) * 1000;
    background_.push_back(std::move(b));
  }
}

// The descriptors serve only to wake the wait. service_background() looks at every hook whatever
// the poll results were, so their places in the list do not matter.
void Line::watch_background(std::vector<pollfd>* fds) {
  for (const Background& b : background_) {
    fds->push_back({b.child->end_fd(), POLLIN, 0});
    if (b.child->output_fd() >= 0) fds->push_back({b.child->output_fd(), POLLIN, 0});
  }
}

// Meant to be called after each wait: it collects output, reports and removes the hooks that
// ended, and moves overdue ones a step on. A hook that succeeds without output leaves no line in
// the log.
void Line::service_background() {
  const int64_t now = host::steady_ms();
  for (auto it = background_.begin(); it != background_.end();) {
    Background& b = *it;
    b.child->read_output(&b.output, kHookOutputCap);
    if (b.child->reap()) {
      const host::ChildEnd& end = b.child->end();
      if (end.signalled || end.code != 0) {
        say(b.label +
            (b.terminated ? " ran past its limit of " +
                                std::to_string(settings_.hook_time_limit_s) + " s: ended"
             : end.signalled ? " died of signal " + std::to_string(end.code)
                             : " failed with exit code " + std::to_string(end.code)) +
            (b.output.empty() ? "" : ": " + last_line(b.output)));
      } else if (!b.output.empty()) {
        say(b.label + ": " + last_line(b.output));
      }
      // erase() returns the next element, so the iterator must not be advanced as well, or a hook
      // would be passed over.
      it = background_.erase(it);
      continue;
    }
    if (now >= b.deadline_ms) {
      // The first time past the deadline sends SIGTERM and grants the grace time; later times send
      // SIGKILL. A hook with a 60 s limit is thus told to end at 60 s and killed at 65 s.
      b.terminated ? b.child->kill() : b.child->terminate();
      b.terminated = true;
      b.deadline_ms = now + kKillGraceMs;
    }
    ++it;
  }
}

// Waits until no hook is left. Deadlines are only ever shortened: with 5 s of grace, a hook with
// 50 s left gets SIGTERM after 5 s, and one with 2 s left keeps its 2 s.
void Line::finish_background(int grace_ms) {
  const int64_t until = host::steady_ms() + grace_ms;
  for (Background& b : background_) b.deadline_ms = std::min(b.deadline_ms, until);
  while (!background_.empty()) {
    std::vector<pollfd> fds;
    watch_background(&fds);
    // An upper bound for the sleep; the earliest hook deadline replaces it when that comes sooner.
    int64_t next = until + kKillGraceMs;
    for (const Background& b : background_) next = std::min(next, b.deadline_ms);
    host_.wait(false, &fds, static_cast<int>(std::max<int64_t>(0, next - host::steady_ms())));
    service_background();
  }
}

// The set-up steps depend on each other: the directory leads to the settings, these to the device,
// and the device must be locked before it is opened. Each failure up to there returns its own exit
// code before the modem is touched.
int Line::run() {
  std::string error;
  if (!host::change_dir(options_.dir, &error)) {
    say("the line does not start: " + error);
    return kExitSettings;
  }
  dir_ = host::working_dir();
  if (!load_settings(true)) return kExitSettings;
  if (settings_.mervo.empty()) {
    const std::string beside = host::own_directory();
    // By default the mervo in the same directory as this program is used, and the plain name when
    // that directory is not known.
    settings_.mervo = beside.empty() ? "mervo" : beside + "/mervo";
  }
  // The command line wins over the settings file.
  device_ = device_path(options_.device.empty() ? settings_.device : options_.device);
  if (device_.empty()) {
    say("the line does not start: no device given (command line, or [line] device in " + dir_ +
        "/" + std::string(config::kSettingsFileName) + ")");
    return kExitUsage;
  }
  // mervo's own settings name its port and its voice directory.
  try {
    const modem::Settings mervo_settings = modem::read_settings(host_);
    port_ = mervo_settings.comport;
    voicedir_ = host_.files().host_path(mervo_settings.voicedir);
  } catch (const host::ProgramExit& e) {
    say(dir_ + "/dovuz.ini: cannot be read (error " + std::to_string(e.code) +
        "): the line does not start");
    return kExitSettings;
  }
  // Allows COM1 to COM99, as the number counts from 0.
  if (port_ < 0 || port_ > 98) {
    say(dir_ + "/dovuz.ini: line 1: the port number " + std::to_string(port_) +
        " is out of range: the line does not start");
    return kExitSettings;
  }
  if (voicedir_.empty() || voicedir_[0] != '/') voicedir_ = dir_ + "/" + voicedir_;
  // Tidies the path so it has one spelling: /srv/./voice/ becomes /srv/voice/ here, and the next
  // line takes off the final slash but leaves a bare / alone.
  voicedir_ = std::filesystem::path(voicedir_).lexically_normal().string();
  if (voicedir_.size() > 1 && voicedir_.back() == '/') voicedir_.pop_back();
  host::set_env("COM" + std::to_string(port_ + 1), device_);

  std::string note;
  // Held until the end of the run, including the calls, when this process has the port closed and
  // mervo is using it.
  device_lock_ = host::UucpLock::take(settings_.lock_dir, device_, &error, &note);
  if (!device_lock_) {
    say("the line does not start: " + error);
    return kExitLocked;
  }
  if (!note.empty()) say(note);
  if (const int code = open_device(); code >= 0) return code;
  say("mervo-line " MERVO_VERSION " on " + device_ + " in " + dir_ + ": answering at ring " +
      std::to_string(settings_.rings));

  while (!host_.stop_requested() && exit_ == kExitStopped) {
    if (host_.take_reload()) {
      say("reading the settings again");
      load_settings(false);
    }
    // Cleared before the init commands go out, since after them the modem can no longer be assumed
    // to be as the hang-up left it.
    on_hook_ = false;
    if (!initialise()) continue;
    int64_t ring_ns = 0;
    if (!wait_for_call(&ring_ns)) continue;
    take_call(ring_ns);
    on_hook_ = true;  // the hang-up after the call was the last word
    // With --calls 1 the count reaches 1 after the first call and the loop ends without
    // initialising the modem again.
    if (options_.calls > 0 && ++calls_ >= options_.calls) break;
  }
  // A stop gives running hooks only a short grace. When the call limit is reached or the device is
  // lost, nothing is pressing and they may use a full hook time limit.
  if (host_.stop_requested()) {
    say(std::string("stopping (") + host_.stop_signal_name() + ")");
    finish_background(kStopHookGraceMs);
  } else {
    finish_background(settings_.hook_time_limit_s * 1000);
  }
  if (host_.port_open() && exit_ != kExitDevice && !on_hook_) {
    // A stop while the line waited or initialised the modem: it is put on-hook, whatever it
    // was doing.
    reset_modem();
  }
  // Closed before the lock is released, so whoever takes the lock next does not find the port
  // still open here.
  host_.close_port();
  device_lock_.reset();
  return exit_;
}

}  // namespace

// Returns -1 when the line should run. Otherwise the result is the exit code and out holds the
// text to print: 0 for help and version, the usage code for a mistake.
int parse_options(int argc, const char* const* argv, Options* options, std::string* out) {
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      *out = kUsage;
      return 0;
    }
    if (a == "--version") {
      *out = "mervo-line " MERVO_VERSION "\n";
      return 0;
    }
    if (a == "--calls") {
      if (i + 1 == argc) {
        *out = std::string("mervo-line: --calls needs a number\n") + kUsage;
        return kExitUsage;
      }
      const std::string v = argv[++i];
      char* end = nullptr;
      const long n = std::strtol(v.c_str(), &end, 10);
      // The whole word must be a number from 1 to 1000000: 12x is refused because the conversion
      // stops before its end, and so are 0 and an empty word.
      if (v.empty() || *end != '\0' || n < 1 || n > 1000000) {
        *out = "mervo-line: --calls " + v + ": not a number of calls\n";
        return kExitUsage;
      }
      options->calls = static_cast<int>(n);
      continue;
    }
    // A lone - is not taken as an option and counts as a positional argument.
    if (a.size() > 1 && a[0] == '-') {
      *out = "mervo-line: unknown option " + a + "\n" + kUsage;
      return kExitUsage;
    }
    positional.push_back(a);
  }
  if (positional.size() > 2) {
    *out = std::string("mervo-line: too many arguments\n") + kUsage;
    return kExitUsage;
  }
  // The positions are fixed, so a directory can be given only after a device.
  if (!positional.empty()) options->device = positional[0];
  if (positional.size() > 1) options->dir = positional[1];
  return -1;
}

int run_line(const Options& options) {
  Line line(options);
  return line.run();
}

}  // namespace line
