// mervo-line end to end: the real supervisor runs the real mervo for calls in a row from the
// simulated modem, on an installation laid out by mervo-init.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e_harness.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Calls that come quickly: two rings half a second apart are enough for the default of 2.
constexpr char kFast[] = "pace 100000\nline 200000 2048\n";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// The simulator's log lines that tell of the hook and the calls, in order.
std::vector<std::string> line_events(const std::string& log) {
  std::vector<std::string> out;
  for (const std::string& l : lines_of(log)) {
    for (const char* p : {"line off-hook", "line on-hook", "comes in", " ends"}) {
      if (l.find(p) != std::string::npos) {
        std::string e = l.substr(l.find_first_not_of(" 0123456789."));
        const size_t n = e.find(" (line ");  // the scenario's line number of the call
        if (n != std::string::npos) e.erase(n, e.find(')', n) + 1 - n);
        out.push_back(e);
        break;
      }
    }
  }
  return out;
}

// Runs `body` on a thread of its own while the test runs the line, for signals from outside.
class Beside {
 public:
  explicit Beside(std::function<void()> body) : t_(std::move(body)) {}
  ~Beside() { t_.join(); }

 private:
  std::thread t_;
};

// Waits (a bounded time) until `ok` holds; false when it never did.
bool eventually(const std::function<bool()>& ok, int ms = 15000) {
  for (int waited = 0; waited < ms; waited += 20) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The process id in a UUCP lock file (0 when there is none yet).
int lock_pid(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return 0;
  int pid = 0;
  while (dirent* e = readdir(d)) {
    if (std::string(e->d_name).rfind("LCK..", 0) == 0) {
      pid = std::atoi(e2e::read_file(dir + "/" + e->d_name).c_str());
    }
  }
  closedir(d);
  return pid;
}

// The size of the recording in progress in a mailbox directory (mervo records into a private
// file beside NEWS.VOI, "NEWS~....VOI"), or 0.
size_t recording_size(const std::string& dir) {
  size_t size = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (std::string(e->d_name).rfind("NEWS", 0) == 0) {
        size = std::max(size, e2e::read_file(dir + "/" + e->d_name).size());
      }
    }
    closedir(d);
  }
  return size;
}

// The first child process of `pid` (mervo, while a call runs), or 0.
int child_of(int pid) {
  std::istringstream in(e2e::read_file("/proc/" + std::to_string(pid) + "/task/" +
                                       std::to_string(pid) + "/children"));
  int child = 0;
  in >> child;
  return child;
}

class LineE2E : public e2e::ScratchDir {
 protected:
  void SetUp() override {
    e2e::ScratchDir::SetUp();
    inst_ = path("inst");
    ASSERT_TRUE(lay_out_installation(inst_));
    mkdir(path("lock").c_str(), 0755);
    settings("");
  }
  // mervo.toml with the line's lock directory in the scratch directory, a hook that notes
  // what it was told, and `more`. The messages here are a few bytes: every recording is kept
  // (household_e2e_test shows the rule that drops a hang-up).
  void settings(const std::string& more) {
    e2e::write_file(
        inst_ + "/mervo.toml",
        "[line]\nmin_message_seconds = 0\nlock_dir = \"" + path("lock") + "\"\n" +
            "hook = \"printf '%s|%s|%s|%s|%s|%s\\\\n' \\\"$MERVO_MAILBOX\\\" "
            "\\\"$MERVO_MESSAGE\\\" \\\"$MERVO_SECONDS\\\" \\\"$MERVO_CALLER_NUMBER\\\" "
            "\\\"$MERVO_CALLER_NAME\\\" \\\"$MERVO_CALLER_STATUS\\\" >> " +
            path("hook.out") + "\"\n" + more);
  }
  e2e::SimRun line(const std::string& scenario, int calls) {
    e2e::SimRun r = run_of("mervo-line");
    r.args = {"COM2", inst_};
    if (calls > 0) r.args.insert(r.args.begin(), {"--calls", std::to_string(calls)});
    r.scenario = kFast + scenario;
    r.time_limit_ms = 40000;
    return r;
  }
  std::vector<nlohmann::json> calls() const {
    return e2e::json_lines(e2e::read_file(inst_ + "/calls.jsonl"));
  }
  std::string inst_;
};

// Two calls in a row: caller ID in both forms, each message in the log and the hook, the
// modem on-hook after each call before the next one rings.
TEST_F(LineE2E, CallsInARowWithCallerIdTheLogAndTheHook) {
  e2e::RunResult res =
      e2e::run_with_sim(line("call after 0.5 rings 4 every 0.5 number 0123456789 name ALICE\n"
                             "record 1 -> say \"{first message}\"; event q\n"
                             "call after 0.5 rings 4 every 0.5 number P cid caller\n"
                             "record 1 -> say \"{second message, a longer one}\"; event q\n"
                             "call after 0.5 rings 4 every 0.5\n"
                             "record 1 -> event s\n",
                             3));
  ASSERT_EQ(res.exit_code, 0) << res.console << res.log;

  const auto log = calls();
  ASSERT_EQ(log.size(), 3u) << res.console;
  EXPECT_EQ(log[0]["caller_number"], "0123456789");
  EXPECT_EQ(log[0]["caller_name"], "ALICE");
  EXPECT_EQ(log[0]["caller_status"], "present");
  EXPECT_TRUE(log[1]["caller_number"].is_null());
  EXPECT_EQ(log[1]["caller_status"], "withheld");
  EXPECT_EQ(log[2]["caller_status"], "unknown");
  for (const auto& c : log) {
    EXPECT_EQ(c["rings"], 2);
    EXPECT_EQ(c["exit_code"], 0);
    EXPECT_EQ(c["exit_meaning"], "normal end");
    EXPECT_LE(c["ring_time"].get<std::string>(), c["end_time"].get<std::string>());
  }
  ASSERT_EQ(log[0]["messages"].size(), 1u);
  ASSERT_EQ(log[1]["messages"].size(), 1u);
  EXPECT_TRUE(log[2]["messages"].empty());  // silence: nothing filed
  const std::string first = log[0]["messages"][0]["file"];
  const std::string second = log[1]["messages"][0]["file"];
  EXPECT_EQ(first, inst_ + "/voice/333/0.voi");
  EXPECT_EQ(second, inst_ + "/voice/333/1.voi");
  EXPECT_THAT(e2e::read_file(first), HasSubstr("{first message}"));
  EXPECT_THAT(e2e::read_file(second), HasSubstr("{second message, a longer one}"));
  EXPECT_EQ(log[0]["messages"][0]["mailbox"], "333");
  EXPECT_EQ(log[0]["messages"][0]["name"], "0.voi");

  // The hook ran once for each message, with its facts.
  std::vector<std::string> hooks = lines_of(read("hook.out"));
  std::sort(hooks.begin(), hooks.end());
  ASSERT_EQ(hooks.size(), 2u) << res.console;
  EXPECT_THAT(hooks[0], HasSubstr("333|" + first + "|"));
  EXPECT_THAT(hooks[0], HasSubstr("|0123456789|ALICE|present"));
  EXPECT_THAT(hooks[1], HasSubstr("333|" + second + "|"));
  EXPECT_THAT(hooks[1], HasSubstr("|||withheld"));

  // Each call ends on-hook (mervo leaves voice mode with AT+VLS=0 after a normal end) before
  // the next one comes in.
  EXPECT_EQ(
      line_events(res.log),
      (std::vector<std::string>{
          "call 1 comes in, caller \"0123456789\" \"ALICE\"", "line off-hook (AT+VLS=2)",
          "line on-hook (AT+VLS=0)", "call 1 ends", "call 2 comes in, caller \"P\"",
          "line off-hook (AT+VLS=2)", "line on-hook (AT+VLS=0)", "call 2 ends", "call 3 comes in",
          "line off-hook (AT+VLS=2)", "line on-hook (AT+VLS=0)", "call 3 ends"}))
      << res.log;
  EXPECT_THAT(res.console, HasSubstr("call "));
  EXPECT_THAT(res.console, HasSubstr("from 0123456789 (ALICE), 2 rings: normal end"));
  EXPECT_EQ(lock_pid(path("lock")), 0);  // the lock went with the line
}

// A call that rings at once after the one before, while the line is still hanging up and
// initialising the modem: its rings and caller ID count for it. (The caller gives up after two
// rings: a ring lost to the hang-up would lose the call.)
TEST_F(LineE2E, RingsDuringTheHangUpCountForTheNextCall) {
  e2e::RunResult res =
      e2e::run_with_sim(line("call after 0.5 rings 4 every 0.5 number 111\n"
                             "record 1 -> say \"{1}\"; event q\n"
                             "call after 0.1 rings 2 every 0.6 number 222\n"
                             "record 1 -> say \"{2}\"; event q\n",
                             2));
  ASSERT_EQ(res.exit_code, 0) << res.console << res.log;
  const auto log = calls();
  ASSERT_EQ(log.size(), 2u) << res.console << res.log;
  EXPECT_EQ(log[1]["caller_number"], "222") << res.log;
  EXPECT_EQ(log[1]["rings"], 2);
  ASSERT_EQ(log[1]["messages"].size(), 1u);
  EXPECT_THAT(e2e::read_file(log[1]["messages"][0]["file"]), HasSubstr("{2}"));
}

// A caller who hangs up in the middle of the message: the message is kept and logged, and the
// modem is on-hook before the next call, which is answered.
TEST_F(LineE2E, AHangUpMidMessageKeepsTheMessage) {
  e2e::RunResult res =
      e2e::run_with_sim(line("call after 0.5 rings 4 every 0.5 number 111\n"
                             "record 1 -> say \"{cut short}\"; hangup\n"
                             "call after 0.5 rings 4 every 0.5 number 222\n"
                             "record 1 -> say \"{after it}\"; event q\n",
                             2));
  ASSERT_EQ(res.exit_code, 0) << res.console << res.log;
  const auto log = calls();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["exit_code"], 1);
  EXPECT_EQ(log[0]["exit_meaning"], "the caller hung up (busy tone)");
  ASSERT_EQ(log[0]["messages"].size(), 1u);
  EXPECT_THAT(e2e::read_file(log[0]["messages"][0]["file"]), HasSubstr("{cut short}"));
  EXPECT_EQ(log[1]["exit_code"], 0);
  ASSERT_EQ(log[1]["messages"].size(), 1u);
  const auto ev = line_events(res.log);
  // mervo ended on the busy tone in voice mode; the line's hang-up put the modem on-hook.
  const auto on = std::find(ev.begin(), ev.end(), "line on-hook (ATH)");
  const auto next = std::find(ev.begin(), ev.end(), "call 2 comes in, caller \"222\"");
  EXPECT_LT(on, next) << res.log;
}

// mervo killed in the middle of a recording: logged as killed, and the next call is answered;
// the cut-off recording is not lost (the next mervo files it first, and the log says so).
TEST_F(LineE2E, MervoKilledMidCallAndTheNextCallAnswered) {
  e2e::SimRun r = line(
      "call after 0.5 rings 4 every 0.5 number 111\n"
      "record 1 -> say \"{cut off}\"*400; wait 30\n"
      "call after 0.5 rings 4 every 0.5 number 222\n"
      "record 1 -> say \"{after the kill}\"; event q\n",
      2);
  e2e::RunResult res;
  {
    Beside killer([&] {
      int mervo = 0;
      eventually([&] {
        const int line = lock_pid(path("lock"));
        mervo = line ? child_of(line) : 0;
        return mervo != 0 && recording_size(path("inst/voice/333")) > 16;
      });
      if (mervo) kill(mervo, SIGKILL);
    });
    res = e2e::run_with_sim(r);
  }
  ASSERT_EQ(res.exit_code, 0) << res.console << res.log;
  const auto log = calls();
  ASSERT_EQ(log.size(), 2u) << res.console;
  EXPECT_TRUE(log[0]["exit_code"].is_null());
  EXPECT_THAT(log[0]["exit_meaning"].get<std::string>(), HasSubstr("killed by signal 9"));
  EXPECT_EQ(log[1]["exit_code"], 0);
  // The next call files the cut-off recording, but it stays the killed call's: its caller in
  // the log and in the hook.
  ASSERT_EQ(log[1]["messages"].size(), 1u) << log[1];
  EXPECT_THAT(e2e::read_file(log[1]["messages"][0]["file"]), HasSubstr("{after the kill}"));
  ASSERT_EQ(log[1]["leftovers"].size(), 1u) << log[1];
  const auto& leftover = log[1]["leftovers"][0];
  EXPECT_THAT(e2e::read_file(leftover["file"]), HasSubstr("{cut off}"));
  EXPECT_EQ(leftover["caller_number"], "111");
  EXPECT_EQ(leftover["call_ring_time"], log[0]["ring_time"]);
  EXPECT_TRUE(eventually([&] { return lines_of(read("hook.out")).size() == 2; }));
  const std::string hooks = read("hook.out");
  EXPECT_THAT(hooks, HasSubstr(leftover["file"].get<std::string>() + "|"));
  for (const std::string& l : lines_of(hooks)) {
    const bool cut = l.find(leftover["file"].get<std::string>() + "|") != std::string::npos;
    EXPECT_THAT(l, HasSubstr(cut ? "|111||present" : "|222||present")) << hooks;
  }
}

// A mervo that hangs past the time limit is ended and the line recovers. (The test-only
// limit in milliseconds stands for the setting, whose minimum is 10 s.)
TEST_F(LineE2E, AMervoPastItsTimeLimitIsEnded) {
  e2e::SimRun r = line(
      "call after 0.5 rings 4 every 0.5\n"
      "record 1 -> say \"{x}\"; wait 60\n"
      "call after 0.5 rings 4 every 0.5\n"
      "record 1 -> event s\n",
      2);
  // Past the first call's greeting and into its recording, well beyond the second call.
  r.env = {{"MERVO_LINE_TEST_TIME_LIMIT_MS", "4000"}};
  e2e::RunResult res = e2e::run_with_sim(r);
  ASSERT_EQ(res.exit_code, 0) << res.console << res.log;
  const auto log = calls();
  ASSERT_EQ(log.size(), 2u) << res.console;
  EXPECT_THAT(res.console, HasSubstr("mervo ran past its limit of 4 s: ended"));
  EXPECT_THAT(log[0]["exit_meaning"].get<std::string>(), HasSubstr("killed by signal 15"));
  EXPECT_EQ(log[1]["exit_code"], 0);
}

// A modem that stops answering (here: after mervo was ended in the middle of a recording, it
// never leaves voice receive) is tried again after pauses that grow, each failure written once;
// nothing spins meanwhile. The line runs under a shell that copies its output to a file, so
// that the test stops it as soon as the third pause is written.
TEST_F(LineE2E, AModemThatStopsAnsweringIsRetriedWithGrowingPauses) {
  settings("reply_timeout_s = 1\nretry_pause_min_s = 1\n");
  e2e::SimRun r = line(
      "call after 0.5 rings 4 every 0.5\n"
      "record 1 noetx novcon -> say \"{x}\"; wait 60\n",
      0);
  // Past the greeting: mervo is ended in the recording, where the modem is left in voice receive.
  r.env = {{"MERVO_LINE_TEST_TIME_LIMIT_MS", "4000"}};
  const std::string out = path("line.out");
  r.args.insert(
      r.args.begin(),
      {"-c", "{ \"$0\" \"$@\"; echo $? > " + path("line.rc") + "; } | tee " + out, r.program});
  r.program = "/bin/sh";
  r.time_limit_ms = 60000;
  e2e::RunResult res;
  {
    Beside stopper([&] {
      // The kill after 4 s, ATH and ATZ unanswered, then pauses of 1, 2 and 4 s.
      eventually(
          [&] { return e2e::read_file(out).find("trying again in 4 s") != std::string::npos; },
          50000);
      if (int pid = lock_pid(path("lock"))) kill(pid, SIGTERM);
    });
    res = e2e::run_with_sim(r);
  }
  EXPECT_EQ(res.exit_code, 0) << res.console;
  EXPECT_EQ(read("line.rc"), "0\n") << res.console;
  for (const char* pause : {"trying again in 1 s", "trying again in 2 s", "trying again in 4 s"}) {
    EXPECT_THAT(res.console, HasSubstr(pause));
    const std::string c = res.console;
    EXPECT_EQ(c.find(pause), c.rfind(pause)) << "written more than once: " << pause;
  }
  EXPECT_THAT(res.console, Not(HasSubstr("trying again in 8 s")));
  EXPECT_THAT(res.console, HasSubstr("stopping (Terminated)"));
}

// The owner hangs up while hearing a message: the busy tone ends the call at once (the shipped
// RETRIEVE.ACT gives it the exit code 1), instead of playing the rest to an empty line.
TEST_F(LineE2E, TheOwnersHangUpInRetrievalEndsTheCallAtOnce) {
  // Receive sessions: 1 the message, ended by "#"; 2-4 the mailbox 333; 5-6 the password 42.
  e2e::RunResult res =
      e2e::run_with_sim(line("call after 0.3 rings 4 every 0.5 number 111\n"
                             "record 1 -> say \"{owner's message}\"*20; press \"#\"\n"
                             "record 2 -> press 3\nrecord 3 -> press 3\nrecord 4 -> press 3\n"
                             "record 5 -> press 4\nrecord 6 -> press 2\n"
                             "play contains \"{owner's message}\" -> hangup at byte 40\n",
                             1));
  ASSERT_EQ(res.exit_code, 0) << res.console << res.log;
  const auto log = calls();
  ASSERT_EQ(log.size(), 1u) << res.console;
  EXPECT_EQ(log[0]["exit_code"], 1) << res.console;
  EXPECT_EQ(log[0]["exit_meaning"], "the caller hung up (busy tone)");
  EXPECT_LT(log[0]["duration_s"].get<double>(), 15) << res.log;  // not a minute of prompts
  EXPECT_THAT(res.log, Not(HasSubstr("SENDCOM")));
}

// A call log planted as a symbolic link is refused at start: the line never writes through it.
TEST_F(LineE2E, ASymlinkedCallLogStopsTheStart) {
  ASSERT_EQ(symlink(path("elsewhere.jsonl").c_str(), (inst_ + "/calls.jsonl").c_str()), 0);
  e2e::RunResult res = e2e::run_with_sim(line("call after 0.3 rings 4 every 0.5\n", 1));
  EXPECT_EQ(res.exit_code, 78) << res.console;
  EXPECT_THAT(res.console, HasSubstr("the call log is a symbolic link: the line does not start"));
  EXPECT_EQ(read("elsewhere.jsonl"), "");
}

// A call record that cannot be written (the log's directory is missing) is kept and written
// with the next one once it can; a caller's name shows its control characters escaped on the
// journal's line.
TEST_F(LineE2E, AnUnwrittenRecordIsKeptAndTheJournalEscapesTheCaller) {
  settings("call_log = \"" + path("logs/calls.jsonl") + "\"\n");
  e2e::RunResult res;
  {
    Beside mender([&] {
      // The first call's hook has run: its record was not written; the directory comes back.
      eventually([&] { return !read("hook.out").empty(); });
      mkdir(path("logs").c_str(), 0700);
    });
    res =
        e2e::run_with_sim(line("call after 0.3 rings 4 every 0.5 number 111 name \"EVE\\x1b[2J\"\n"
                               "record 1 -> say \"{1}\"; event q\n"
                               "call after 1.5 rings 4 every 0.5 number 222\n"
                               "record 1 -> say \"{2}\"; event q\n",
                               2));
  }
  ASSERT_EQ(res.exit_code, 0) << res.console;
  EXPECT_THAT(res.console, HasSubstr("(1 call kept to be written later)"));
  EXPECT_THAT(res.console, HasSubstr("the call log is written again (1 kept call written)"));
  EXPECT_THAT(res.console, HasSubstr("from 111 (EVE\\x1b[2J)"));
  EXPECT_EQ(res.console.find('\x1b'), std::string::npos);
  const auto log = e2e::json_lines(read("logs/calls.jsonl"));
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["caller_number"], "111");
  EXPECT_EQ(log[1]["caller_number"], "222");
}

// A COMn name that names no port is a usage error, and a device that is no modem's port
// (/dev/null takes every byte and never answers, then reads as hung up) stops the line with
// 74: neither ends by an uncaught exception.
TEST_F(LineE2E, ABadPortNameOrADeviceThatIsNoPortNeverAborts) {
  e2e::SimRun bad = line("", 0);
  bad.args = {"COM99999999999", inst_};
  EXPECT_EQ(e2e::run_with_sim(bad).exit_code, 64);
  settings("reply_timeout_s = 1\nretry_pause_min_s = 1\n");
  e2e::SimRun null = line("", 0);
  null.args = {"/dev/null", inst_};
  const e2e::RunResult res = e2e::run_with_sim(null);
  EXPECT_EQ(res.exit_code, 74) << res.console;
  EXPECT_THAT(res.console, HasSubstr("the line stops: /dev/null"));
}

// A hook that hangs is ended after its limit and logged; the next call is answered meanwhile.
// A hook that is missing is logged with the shell's word for it.
TEST_F(LineE2E, AHangingOrMissingHookNeverDelaysTheNextCall) {
  e2e::write_file(inst_ + "/mervo.toml", "[line]\nmin_message_seconds = 0\nlock_dir = \"" +
                                             path("lock") +
                                             "\"\nhook = \"sleep 30\"\nhook_time_limit_s = 4\n");
  e2e::RunResult res =
      e2e::run_with_sim(line("call after 0.3 rings 4 every 0.5\nrecord 1 -> say \"{1}\"; event q\n"
                             "call after 0.3 rings 4 every 0.5\nrecord 1 -> say \"{2}\"; event q\n",
                             2));
  ASSERT_EQ(res.exit_code, 0) << res.console;
  const std::vector<std::string> out = lines_of(res.console);
  auto index = [&](const std::string& text) {
    for (size_t i = 0; i < out.size(); ++i) {
      if (out[i].find(text) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  };
  const int second_call = index("1 message (333/1.voi");
  const int first_hook = index("hook for 333/0.voi ran past its limit of 4 s: ended");
  ASSERT_GE(second_call, 0) << res.console;
  ASSERT_GE(first_hook, 0) << res.console;
  EXPECT_LT(second_call, first_hook) << res.console;  // the call came while the hook still ran

  e2e::write_file(inst_ + "/mervo.toml", "[line]\nmin_message_seconds = 0\nlock_dir = \"" +
                                             path("lock") + "\"\nhook = \"/nonexistent/notify\"\n");
  e2e::RunResult missing = e2e::run_with_sim(
      line("call after 0.3 rings 4 every 0.5\nrecord 1 -> say \"{3}\"; event q\n", 1));
  EXPECT_EQ(missing.exit_code, 0);
  EXPECT_THAT(missing.console, HasSubstr("hook for 333/2.voi failed with exit code 127"));
}

// The owner's pause: refused passwords counted across calls; after the limit the next calls
// run mervo with MERVO_OWNER_LOCKED=1, and the start of the pause is logged. (A stand-in for
// mervo here: it takes the line, tells of one refused entry and of one that it never ends, as
// a mervo killed inside the entry would, and notes the variable it was given. Console text
// that looks like a refusal counts for nothing.)
TEST_F(LineE2E, RefusedPasswordsAcrossCallsPauseTheOwner) {
  write("mervo",
        "#!/bin/sh\nprintf 'ATA\\r' > \"$COM2\"\nsleep 0.2\n"
        "echo 'MERVO: Password refused.'\necho 'MERVO: Password refused.'\n"
        "echo '{\"event\":\"password_entry\",\"mailbox\":\"333\"}' >&$MERVO_EVENTS_FD\n"
        "echo '{\"event\":\"password_refused\",\"mailbox\":\"333\"}' >&$MERVO_EVENTS_FD\n"
        "echo '{\"event\":\"password_entry\",\"mailbox\":\"333\"}' >&$MERVO_EVENTS_FD\n"
        "echo \"locked=$MERVO_OWNER_LOCKED\" >> " +
            path("locked.log") + "\n");
  chmod(path("mervo").c_str(), 0755);
  settings("mervo = \"" + path("mervo") +
           "\"\nowner_lockout_failures = 3\nowner_lockout_window_minutes = 10\n");
  e2e::RunResult res =
      e2e::run_with_sim(line("call after 0.3 rings 4 every 0.5\n"
                             "call after 0.3 rings 4 every 0.5\n"
                             "call after 0.3 rings 4 every 0.5\n",
                             3));
  ASSERT_EQ(res.exit_code, 0) << res.console << res.log;
  EXPECT_EQ(read("locked.log"), "locked=\nlocked=\nlocked=1\n");
  EXPECT_THAT(res.console, HasSubstr("owner access paused until "));
  EXPECT_THAT(res.console, HasSubstr("after 3 refused passwords within 10 minutes"));
}

// The line (and its call, as a service manager kills the whole group) killed in the middle of
// a call, then started again: the killed call is logged with its caller, and what the line
// had counted survives the restart. `script` is run under a shell that starts the line again
// after the kill, for one call.
class LineRestartE2E : public LineE2E {
 protected:
  e2e::SimRun restarted(const std::string& scenario) {
    e2e::SimRun r = line(scenario, 0);
    const std::string again = "\"$0\" --calls 1 COM2 " + inst_;
    r.args = {"-c", "\"$0\" COM2 " + inst_ + "; " + again, r.program};
    r.program = "/bin/sh";
    return r;
  }
  // Kills the line and its mervo once `ready` holds.
  void kill_when(const std::function<bool()>& ready) {
    int line_pid = 0, mervo = 0;
    eventually([&] {
      line_pid = lock_pid(path("lock"));
      mervo = line_pid ? child_of(line_pid) : 0;
      return mervo != 0 && ready();
    });
    if (line_pid) kill(line_pid, SIGKILL);
    if (mervo) kill(-mervo, SIGKILL);
  }
  // The line's state file (named for its device, a pseudo-terminal here); not the ".new" it is
  // written to first, which holds a state the line may not have kept yet.
  std::string state_file() const {
    std::string found;
    if (DIR* d = opendir(inst_.c_str())) {
      while (dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        if (n.rfind(".mervo-line-", 0) == 0 && !n.ends_with(".new")) found = inst_ + "/" + n;
      }
      closedir(d);
    }
    return found;
  }
  std::string state() const { return e2e::read_file(state_file()); }
};

// A guesser's entry that a kill cuts off counts, and the pause it starts is in force after the
// restart. (A stand-in for mervo: it takes the line, begins a password entry and, the first
// time, waits inside it to be killed.)
TEST_F(LineRestartE2E, AnEntryCutOffByAKillCountsAndThePauseSurvivesARestart) {
  write("mervo",
        "#!/bin/sh\nprintf 'ATA\\r' > \"$COM2\"\nsleep 0.2\n"
        "echo \"locked=$MERVO_OWNER_LOCKED\" >> " +
            path("locked.log") +
            "\n"
            "echo '{\"event\":\"password_entry\",\"mailbox\":\"333\"}' >&$MERVO_EVENTS_FD\n"
            "if [ ! -e " +
            path("first.done") + " ]; then touch " + path("first.done") + "; sleep 30; fi\n");
  chmod(path("mervo").c_str(), 0755);
  settings("mervo = \"" + path("mervo") + "\"\nowner_lockout_failures = 1\n");
  e2e::RunResult res;
  {
    Beside killer([&] {
      kill_when([&] { return state().find("\"open_entries\":1") != std::string::npos; });
    });
    res =
        e2e::run_with_sim(restarted("call after 0.3 rings 4 every 0.5 number 111\n"
                                    "call after 0.3 rings 4 every 0.5 number 222\n"));
  }
  ASSERT_EQ(res.exit_code, 0) << res.console << res.log;
  EXPECT_EQ(read("locked.log"), "locked=\nlocked=1\n") << res.console;
  const auto log = calls();
  ASSERT_EQ(log.size(), 2u) << res.console;
  EXPECT_EQ(log[0]["caller_number"], "111");
  EXPECT_EQ(log[0]["exit_meaning"], "the line stopped during the call");
  EXPECT_TRUE(log[0]["exit_code"].is_null());
  EXPECT_EQ(log[1]["caller_number"], "222");
  EXPECT_THAT(res.console, HasSubstr("owner access paused until "));
  struct stat st;
  ASSERT_EQ(stat(state_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The real mervo killed with the line in the middle of a recording: the restarted line's next
// call files the recording, which keeps the killed call's caller.
TEST_F(LineRestartE2E, AMessageOfACallKilledWithTheLineKeepsItsCaller) {
  e2e::RunResult res;
  {
    Beside killer([&] { kill_when([&] { return recording_size(path("inst/voice/333")) > 16; }); });
    res =
        e2e::run_with_sim(restarted("call after 0.5 rings 4 every 0.5 number 111\n"
                                    "record 1 -> say \"{cut off}\"*400; wait 30\n"
                                    "call after 0.5 rings 4 every 0.5 number 222\n"
                                    "record 1 -> say \"{after the kill}\"; event q\n"));
  }
  ASSERT_EQ(res.exit_code, 0) << res.console << res.log;
  const auto log = calls();
  ASSERT_EQ(log.size(), 2u) << res.console;
  EXPECT_EQ(log[0]["caller_number"], "111");
  EXPECT_EQ(log[0]["exit_meaning"], "the line stopped during the call");
  EXPECT_EQ(log[1]["caller_number"], "222");
  ASSERT_EQ(log[1]["messages"].size(), 1u) << log[1];
  EXPECT_THAT(e2e::read_file(log[1]["messages"][0]["file"]), HasSubstr("{after the kill}"));
  ASSERT_EQ(log[1]["leftovers"].size(), 1u) << log[1];
  EXPECT_THAT(e2e::read_file(log[1]["leftovers"][0]["file"]), HasSubstr("{cut off}"));
  EXPECT_EQ(log[1]["leftovers"][0]["caller_number"], "111");
}

// A guesser who keys a digit of the password and hangs up inside the entry is counted: with a
// limit of one refusal, the next call's right password opens nothing. (Receive sessions: 1 the
// message, ended by "#"; 2-4 the mailbox 333; 5-6 the password.)
TEST_F(LineE2E, AHangUpInsideThePasswordEntryCounts) {
  settings("owner_lockout_failures = 1\n");
  const std::string to_the_password =
      "record 1 -> say \"{m}\"; press \"#\"\n"
      "record 2 -> press 3\nrecord 3 -> press 3\nrecord 4 -> press 3\n"
      "record 5 -> press 4\n";
  e2e::RunResult res =
      e2e::run_with_sim(line("call after 0.3 rings 4 every 0.5 number 111\n" + to_the_password +
                                 "record 6 -> hangup\n"
                                 "call after 0.3 rings 4 every 0.5 number 222\n" +
                                 to_the_password +
                                 "record 6 -> press 2\nrecord 7 -> press *\n"
                                 "play contains \"{m}\" -> hangup at byte 10\n",
                             2));
  ASSERT_EQ(res.exit_code, 0) << res.console << res.log;
  const auto log = calls();
  ASSERT_EQ(log.size(), 2u) << res.console;
  EXPECT_EQ(log[0]["exit_code"], 1) << res.console;  // the busy tone inside the entry
  EXPECT_THAT(res.console, HasSubstr("owner access paused until "));
  EXPECT_EQ(log[1]["exit_code"], 0) << res.console;  // the goodbye: the owner was locked out
  EXPECT_EQ(log[1]["exit_meaning"], "normal end");
}

// SIGHUP reads the settings again between calls: a wrong file keeps the old settings (and
// says so), a right one takes effect for the next call.
TEST_F(LineE2E, SighupReadsTheSettingsAgain) {
  e2e::SimRun r = line("call after 4 rings 6 every 0.5\nrecord 1 -> event s\n", 1);
  e2e::RunResult res;
  {
    Beside reloader([&] {
      int pid = 0;
      eventually([&] { return (pid = lock_pid(path("lock"))) != 0; });
      if (!pid) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      settings("rings = \"three\"\n");
      kill(pid, SIGHUP);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      settings("rings = 3\n");
      kill(pid, SIGHUP);
    });
    res = e2e::run_with_sim(r);
  }
  ASSERT_EQ(res.exit_code, 0) << res.console;
  EXPECT_THAT(res.console, HasSubstr("the settings stay as they were"));
  const auto log = calls();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["rings"], 3);
}

// `cmake --install` lays out the programs, the shipped installation, the hook, the unit and the
// documentation; the installed mervo-init takes the installed tree before any other.
TEST_F(LineE2E, TheInstalledTreeServesItself) {
  const std::string prefix = path("prefix");
  const std::string build = std::string(BIN_DIR) + "/..";
  std::string cmd = "cmake --install '" + build + "' --prefix '" + prefix + "' >'" +
                    path("install.log") + "' 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << read("install.log");
  for (const char* f : {"bin/mervo", "bin/pelk", "bin/voi", "bin/mervo-init", "bin/mervo-line",
                        "bin/mervo-box", "share/mervo/hooks/mail-message"}) {
    EXPECT_EQ(access((prefix + "/" + f).c_str(), X_OK), 0) << f;
  }
  EXPECT_EQ(access((prefix + "/share/doc/mervo/line.md").c_str(), R_OK), 0);
  const std::string unit = read("prefix/lib/systemd/system/mervo-line@.service");
  EXPECT_THAT(unit, HasSubstr("ExecStart=" + prefix + "/bin/mervo-line /dev/%I /var/lib/mervo"));
  EXPECT_THAT(unit, HasSubstr("NoNewPrivileges=yes"));

  // A mark in the installed tree's greeting shows which tree mervo-init copied.
  e2e::write_file(prefix + "/share/mervo/install/voice/HELLO.VOI",
                  e2e::read_file(prefix + "/share/mervo/install/voice/HELLO.VOI") + "{installed}");
  cmd = "'" + prefix + "/bin/mervo-init' '" + path("fresh") + "' --password 42 >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_THAT(read("fresh/voice/HELLO.VOI"), HasSubstr("{installed}"));
}

// A fax calling tone: mervo ends with 51 and the fax command gets the device before the
// modem is hung up; a call log that cannot be written is reported, and the line goes on.
TEST_F(LineE2E, FaxCommandAndAnUnwritableLog) {
  settings("fax_command = \"echo \\\"fax on $1\\\" > " + path("fax.out") + "\"\ncall_log = \"" +
           path("no/such/dir/calls.jsonl") + "\"\n");
  e2e::RunResult res =
      e2e::run_with_sim(line("call after 0.3 rings 4 every 0.5\nrecord 1 -> event c\n"
                             "call after 0.3 rings 4 every 0.5\nrecord 1 -> event s\n",
                             2));
  ASSERT_EQ(res.exit_code, 0) << res.console;
  EXPECT_THAT(read("fax.out"), HasSubstr("fax on /dev/pts/"));
  EXPECT_THAT(res.console, HasSubstr("fax command: exit code 0"));
  EXPECT_THAT(res.console, HasSubstr("2 rings: fax calling tone"));
  EXPECT_THAT(res.console, HasSubstr("the call log is not written: cannot open " +
                                     path("no/such/dir/calls.jsonl")));
  EXPECT_THAT(res.console, HasSubstr("2 rings: normal end"));  // the second call came
}

// SIGTERM while the line waits: the modem is put on-hook, the lock removed, exit 0.
TEST_F(LineE2E, SigtermHangsUpAndReleasesTheLock) {
  e2e::SimRun r = line("", 0);
  e2e::RunResult res;
  int pid = 0;
  {
    Beside stopper([&] {
      eventually([&] { return (pid = lock_pid(path("lock"))) != 0; });
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // init done, waiting
      if (pid) kill(pid, SIGTERM);
    });
    res = e2e::run_with_sim(r);
  }
  ASSERT_NE(pid, 0);
  EXPECT_EQ(res.exit_code, 0) << res.console;
  EXPECT_THAT(res.console, HasSubstr("stopping (Terminated)"));
  EXPECT_EQ(lock_pid(path("lock")), 0);
  EXPECT_THAT(res.received, HasSubstr("ATH\r"));
}

// SIGTERM in the middle of a call: mervo is ended, the call logged, the modem brought out of
// the recording and put on-hook, the lock removed, exit 0.
TEST_F(LineE2E, SigtermMidCallEndsTheCallAndHangsUp) {
  e2e::SimRun r = line(
      "call after 0.3 rings 4 every 0.5\n"
      "record 1 -> say \"{x}\"*400; wait 30\n",
      0);
  e2e::RunResult res;
  {
    Beside stopper([&] {
      int line = 0;
      eventually([&] {
        line = lock_pid(path("lock"));
        return line != 0 && recording_size(path("inst/voice/333")) > 16;
      });
      if (line) kill(line, SIGTERM);
    });
    res = e2e::run_with_sim(r);
  }
  EXPECT_EQ(res.exit_code, 0) << res.console;
  const auto log = calls();
  ASSERT_EQ(log.size(), 1u) << res.console;
  EXPECT_THAT(log[0]["exit_meaning"].get<std::string>(), HasSubstr("signal 15"));
  const auto ev = line_events(res.log);
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back(), "call 1 ends") << res.log;
  EXPECT_THAT(res.log, HasSubstr("line on-hook (ATH)"));
  EXPECT_EQ(lock_pid(path("lock")), 0);
}

// A lock left by a process that is gone is taken over; one of a live process is refused, and
// the line does not touch the modem.
TEST_F(LineE2E, StaleLockTakenOverLiveLockRefused) {
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  char text[16];
  std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(gone));

  // The simulator's pty is not known before the run: the lock is written for every pts name
  // the line could get, by a scenario that needs none.
  for (int n = 0; n < 256; ++n) write("lock/LCK..pts_" + std::to_string(n), text);
  e2e::RunResult stale =
      e2e::run_with_sim(line("call after 0.3 rings 4 every 0.5\nrecord 1 -> event s\n", 1));
  EXPECT_EQ(stale.exit_code, 0) << stale.console;
  EXPECT_THAT(stale.console, HasSubstr("took over the stale lock"));
  EXPECT_THAT(stale.console, HasSubstr(std::to_string(gone)));

  std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(getpid()));
  for (int n = 0; n < 256; ++n) write("lock/LCK..pts_" + std::to_string(n), text);
  e2e::RunResult live = e2e::run_with_sim(line("", 1));
  EXPECT_EQ(live.exit_code, 75);
  EXPECT_THAT(live.console, HasSubstr("process " + std::to_string(getpid())));
  EXPECT_EQ(live.received, "");
}

// Two lines on one store: two supervisors on two simulated modems, one installation; every
// message is filed under a number of its own and logged once.
TEST_F(LineE2E, TwoLinesShareOneStore) {
  const std::string calls3 =
      "call after 0.3 rings 4 every 0.4\nrecord 1 -> say \"{A1}\"; event q\n"
      "call after 0.3 rings 4 every 0.4\nrecord 1 -> say \"{A2}\"; event q\n"
      "call after 0.3 rings 4 every 0.4\nrecord 1 -> say \"{A3}\"; event q\n";
  std::string other = calls3;
  for (size_t at; (at = other.find("{A")) != std::string::npos;) other.replace(at, 2, "{B");
  e2e::RunResult a, b;
  {
    Beside second([&] { b = e2e::run_with_sim(line(other, 3)); });
    a = e2e::run_with_sim(line(calls3, 3));
  }
  ASSERT_EQ(a.exit_code, 0) << a.console;
  ASSERT_EQ(b.exit_code, 0) << b.console;
  const auto log = calls();
  ASSERT_EQ(log.size(), 6u);
  std::vector<std::string> files, voices;
  for (const auto& c : log) {
    ASSERT_EQ(c["messages"].size(), 1u) << a.console << b.console;
    files.push_back(c["messages"][0]["file"]);
  }
  std::sort(files.begin(), files.end());
  EXPECT_EQ(std::unique(files.begin(), files.end()), files.end());
  for (const std::string& f : files) {
    const std::string v = e2e::read_file(f);
    const size_t at = v.find('{');
    voices.push_back(at == std::string::npos ? v : v.substr(at, v.find('}', at) + 1 - at));
  }
  std::sort(voices.begin(), voices.end());
  EXPECT_EQ(voices, (std::vector<std::string>{"{A1}", "{A2}", "{A3}", "{B1}", "{B2}", "{B3}"}));
}

// The shipped mail hook: the message goes to sendmail as a WAV attachment, with the caller in
// the subject; the caller's bytes cannot add a header.
TEST_F(LineE2E, TheMailHookSendsTheMessageAsAttachment) {
  write("sendmail",
        "#!/bin/sh\necho \"$@\" > " + path("sendmail.args") + "\ncat > " + path("mail.txt") + "\n");
  chmod(path("sendmail").c_str(), 0755);
  e2e::write_file(inst_ + "/mervo.toml",
                  "[line]\nmin_message_seconds = 0\nlock_dir = \"" + path("lock") +
                      "\"\nhook = \"MERVO_MAIL_TO=owner@example.org MERVO_SENDMAIL=" +
                      path("sendmail") + " " + SOURCE_DIR + "/tools/mail-message\"\n");
  e2e::RunResult res = e2e::run_with_sim(
      line("call after 0.5 rings 4 every 0.5 number 0123456789 name \"EVE\\r\\nBcc: x@y\"\n"
           "record 1 -> say \"{a message}\"*200; event q\n",
           1));
  ASSERT_EQ(res.exit_code, 0) << res.console;
  EXPECT_THAT(res.console, HasSubstr("mailed 333/0.voi to owner@example.org"));
  EXPECT_EQ(read("sendmail.args"), "-t -oi\n");
  const std::string mail = read("mail.txt");
  EXPECT_THAT(mail, HasSubstr("To: owner@example.org\n"));
  EXPECT_THAT(mail, HasSubstr("Subject: New message in mailbox 333 from 0123456789"));
  EXPECT_THAT(mail, Not(HasSubstr("\nBcc:")));
  EXPECT_THAT(mail, HasSubstr("Content-Type: audio/wav; name=\"message-333-0.wav\""));
  // The attachment is the decoded message: a RIFF WAVE file ("UklGR" is "RIFF" in base64).
  EXPECT_THAT(mail, HasSubstr("\nUklGR"));
}

// A wrong settings file: one clear line, and the line does not start.
TEST_F(LineE2E, AGarbledSettingsFileStopsTheStart) {
  e2e::write_file(inst_ + "/mervo.toml", "[line]\nlock_dir = \"/tmp\"\n\nrings = \"two\"\n");
  e2e::RunResult res = e2e::run_with_sim(line("", 1));
  EXPECT_EQ(res.exit_code, 78);
  EXPECT_THAT(res.console, HasSubstr(inst_ + "/mervo.toml"));
  EXPECT_THAT(res.console, HasSubstr("rings"));
  EXPECT_THAT(res.console, HasSubstr("the line does not start"));
  EXPECT_EQ(res.received, "");
}

}  // namespace
