// A household's line end to end: mervo-line answering at ring 3 with a blocked number pattern
// and min_message_seconds = 2, the shipped mail hook mailing each message to its mailbox's
// owner through a stand-in sendmail, and four callers in a row through the simulator.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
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

// The simulator's log of call `n`: from "call n (" to "call n ends".
std::string call_log_of(const std::string& log, int n) {
  const std::string start = "call " + std::to_string(n) + " (";
  const size_t a = log.find(start);
  if (a == std::string::npos) return "";
  const size_t b = log.find("call " + std::to_string(n) + " ends", a);
  const size_t c = log.find("call " + std::to_string(n) + " not answered", a);
  return log.substr(a,
                    std::min(b, c) == std::string::npos ? std::string::npos : std::min(b, c) - a);
}

class HouseholdE2E : public e2e::ScratchDir {
 protected:
  void SetUp() override {
    e2e::ScratchDir::SetUp();
    inst_ = path("inst");
    ASSERT_TRUE(lay_out_installation(inst_));
    mkdir(path("lock").c_str(), 0755);
    // A stand-in sendmail that keeps every mail it is handed, one file each.
    e2e::write_file(path("sendmail"), "#!/bin/sh\nn=$(ls " + path("mail") + " | wc -l)\ncat > " +
                                          path("mail") + "/$n.txt\n");
    chmod(path("sendmail").c_str(), 0755);
    mkdir(path("mail").c_str(), 0700);
  }
  std::vector<std::string> mails() const {
    std::vector<std::string> out;
    for (int n = 0;; ++n) {
      struct stat st;
      const std::string f = path("mail/" + std::to_string(n) + ".txt");
      if (stat(f.c_str(), &st) != 0) break;
      out.push_back(e2e::read_file(f));
    }
    return out;
  }
  std::string inst_;
};

// The four callers of a household's evening: a blocked number, one who gives up after two
// rings, one who hangs up right after the beep, and one who speaks.
TEST_F(HouseholdE2E, BlockedMissedHungUpAndSpokenCallers) {
  e2e::write_file(inst_ + "/mervo.toml",
                  "[line]\nlock_dir = \"" + path("lock") +
                      "\"\nrings = 3\nring_gap_s = 2\nmin_message_seconds = 2\n"
                      "hook = \"MERVO_SENDMAIL=" +
                      path("sendmail") + " " + SOURCE_DIR +
                      "/tools/mail-message\"\n"
                      "[screen]\nblock = [\"0900*\"]\n"
                      "[mailbox.333]\nmail = \"ann@example.org\"\n");
  e2e::SimRun r = run_of("mervo-line");
  r.args = {"--calls", "4", "COM2", inst_};
  r.scenario =
      "pace 100000\nline 200000 2048\n"
      "call after 0.5 rings 6 every 0.5 number 0900123456\n"
      "call after 0.5 rings 2 every 0.5 number 0301111\n"
      "call after 3 rings 6 every 0.5 number 0302222\n"
      "record 1 -> hangup\n"
      "call after 0.5 rings 6 every 0.5 number 0303333 name ALICE\n"
      "record 1 -> say \"{a message of some length}\"*400; event q\n";
  r.time_limit_ms = 60000;
  const e2e::RunResult res = e2e::run_with_sim(r);
  ASSERT_EQ(res.exit_code, 0) << res.console << res.log;

  const auto log = e2e::json_lines(e2e::read_file(inst_ + "/calls.jsonl"));
  ASSERT_EQ(log.size(), 4u) << res.console;

  // The blocked caller: taken off-hook and put back, no greeting played, nothing recorded.
  EXPECT_EQ(log[0]["caller_number"], "0900123456");
  EXPECT_EQ(log[0]["screened"], "blocked");
  EXPECT_EQ(log[0]["answered"], true);
  EXPECT_TRUE(log[0]["messages"].empty());
  const std::string first = call_log_of(res.log, 1);
  EXPECT_THAT(first, HasSubstr("line off-hook")) << res.log;
  EXPECT_THAT(first, Not(HasSubstr("playback"))) << first;
  EXPECT_THAT(first, Not(HasSubstr("receive"))) << first;

  // The caller who gave up after two rings.
  EXPECT_EQ(log[1]["caller_number"], "0301111");
  EXPECT_EQ(log[1]["answered"], false);
  EXPECT_EQ(log[1]["rings"], 2);
  EXPECT_THAT(res.log, HasSubstr("call 2 not answered after 2 rings"));

  // The caller who hung up at the beep: no message kept, no mail, and the log says so.
  EXPECT_EQ(log[2]["caller_number"], "0302222");
  EXPECT_EQ(log[2]["answered"], true);
  EXPECT_EQ(log[2]["rings"], 3);
  EXPECT_TRUE(log[2]["messages"].empty()) << log[2].dump();
  EXPECT_EQ(log[2]["outcome"], "hung up without a message");

  // The caller who spoke: one message, the first of the mailbox, and one mail to its owner.
  EXPECT_EQ(log[3]["caller_name"], "ALICE");
  ASSERT_EQ(log[3]["messages"].size(), 1u);
  EXPECT_EQ(log[3]["messages"][0]["file"], inst_ + "/voice/333/0.voi");
  struct stat st;
  EXPECT_NE(stat((inst_ + "/voice/333/1.voi").c_str(), &st), 0);
  const auto sent = mails();
  ASSERT_EQ(sent.size(), 1u) << res.console;
  EXPECT_THAT(sent[0], HasSubstr("To: ann@example.org\n"));
  EXPECT_THAT(sent[0], HasSubstr("Date: "));
  EXPECT_THAT(sent[0], HasSubstr("From: "));
  EXPECT_THAT(sent[0], HasSubstr("from 0303333 (ALICE)"));
}

// The lists at work: a caller the household wants rings through unanswered, a withheld
// caller hears the short prompt and nothing else, and back-to-back callers stay two calls.
TEST_F(HouseholdE2E, AllowedWithheldAndBackToBackCallers) {
  e2e::write_file(
      inst_ + "/mervo.toml",
      "[line]\nlock_dir = \"" + path("lock") +
          "\"\nrings = 4\nmin_message_seconds = 0\n"
          "[screen]\nallow = [\"0171*\"]\nblock_withheld = true\nblocked = \"message\"\n");
  e2e::SimRun r = run_of("mervo-line");
  r.args = {"--calls", "4", "COM2", inst_};
  r.scenario =
      "pace 100000\nline 200000 2048\n"
      "call after 0.5 rings 6 every 0.5 number 01715551234\n"
      "call after 0.5 rings 6 every 0.5 number P\n"
      // The first caller gives up after two rings; the next rings 0.2 s later, well within
      // the ring gap, and is answered at its own fourth ring.
      "call after 0.5 rings 2 every 0.5 number 0301111\n"
      "call after 0.2 rings 6 every 0.5 number 0302222\n"
      "record 1 -> say \"{second caller}\"; event q\n";
  r.time_limit_ms = 60000;
  const e2e::RunResult res = e2e::run_with_sim(r);
  ASSERT_EQ(res.exit_code, 0) << res.console << res.log;
  const auto log = e2e::json_lines(e2e::read_file(inst_ + "/calls.jsonl"));
  ASSERT_EQ(log.size(), 4u) << res.console;

  EXPECT_EQ(log[0]["caller_number"], "01715551234");
  EXPECT_EQ(log[0]["screened"], "allowed");
  EXPECT_EQ(log[0]["answered"], false);
  EXPECT_EQ(log[0]["rings"], 6);
  EXPECT_THAT(res.log, HasSubstr("call 1 not answered after 6 rings"));

  EXPECT_EQ(log[1]["caller_status"], "withheld");
  EXPECT_EQ(log[1]["screened"], "blocked");
  const std::string second = call_log_of(res.log, 2);
  EXPECT_THAT(second, HasSubstr("playback 1 begins")) << second;
  EXPECT_THAT(second, Not(HasSubstr("playback 2"))) << second;
  EXPECT_THAT(second, Not(HasSubstr("receive"))) << second;

  EXPECT_EQ(log[2]["caller_number"], "0301111");
  EXPECT_EQ(log[2]["answered"], false);
  EXPECT_EQ(log[2]["rings"], 2);
  EXPECT_EQ(log[3]["caller_number"], "0302222");
  EXPECT_EQ(log[3]["rings"], 4);
  EXPECT_THAT(res.log, HasSubstr("call 4 answered after 4 rings"));
  ASSERT_EQ(log[3]["messages"].size(), 1u);
  EXPECT_THAT(e2e::read_file(log[3]["messages"][0]["file"]), HasSubstr("{second caller}"));
}

// A change of the lists takes effect at the next call, without a signal: the household blocks
// a number after its first call, and its second call is blocked.
TEST_F(HouseholdE2E, AChangedBlockListHoldsFromTheNextCall) {
  const std::string line = "[line]\nlock_dir = \"" + path("lock") + "\"\nmin_message_seconds = 0\n";
  e2e::write_file(inst_ + "/mervo.toml", line);
  e2e::SimRun r = run_of("mervo-line");
  r.args = {"--calls", "2", "COM2", inst_};
  r.scenario =
      "pace 100000\nline 200000 2048\n"
      "call after 0.5 rings 4 every 0.5 number 09001234\n"
      "record 1 -> event s\n"
      "call after 4 rings 4 every 0.5 number 09001234\n";
  r.time_limit_ms = 60000;
  std::thread edit([&] {
    // Once the first call is logged, the number is blocked.
    for (int waited = 0; waited < 30000; waited += 20) {
      if (e2e::json_lines(e2e::read_file(inst_ + "/calls.jsonl")).size() == 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    e2e::write_file(inst_ + "/mervo.toml", line + "[screen]\nblock = [\"0900*\"]\n");
  });
  const e2e::RunResult res = e2e::run_with_sim(r);
  edit.join();
  ASSERT_EQ(res.exit_code, 0) << res.console << res.log;
  const auto log = e2e::json_lines(e2e::read_file(inst_ + "/calls.jsonl"));
  ASSERT_EQ(log.size(), 2u) << res.console;
  EXPECT_FALSE(log[0].contains("screened"));
  EXPECT_EQ(log[0]["exit_meaning"], "normal end");
  EXPECT_EQ(log[1]["screened"], "blocked");
  EXPECT_THAT(res.console, HasSubstr("the settings changed: reading them again"));
}

// The toll saver: while a mailbox holds a new message the line answers at rings_when_new, so
// an owner calling in hears the news in the rings.
TEST_F(HouseholdE2E, TheTollSaverAnswersSoonerWhileThereIsNews) {
  e2e::write_file(inst_ + "/mervo.toml", "[line]\nlock_dir = \"" + path("lock") +
                                             "\"\nrings = 4\nrings_when_new = 2\n"
                                             "min_message_seconds = 0\n");
  e2e::SimRun r = run_of("mervo-line");
  r.args = {"--calls", "2", "COM2", inst_};
  r.scenario =
      "pace 100000\nline 200000 2048\n"
      "call after 0.5 rings 6 every 0.5 number 0301\n"
      "record 1 -> say \"{news}\"; event q\n"
      "call after 0.5 rings 6 every 0.5 number 0302\n"
      "record 1 -> event s\n";
  r.time_limit_ms = 60000;
  const e2e::RunResult res = e2e::run_with_sim(r);
  ASSERT_EQ(res.exit_code, 0) << res.console << res.log;
  const auto log = e2e::json_lines(e2e::read_file(inst_ + "/calls.jsonl"));
  ASSERT_EQ(log.size(), 2u) << res.console;
  EXPECT_EQ(log[0]["rings"], 4);  // no news yet
  ASSERT_EQ(log[0]["messages"].size(), 1u);
  EXPECT_EQ(log[1]["rings"], 2);  // the first caller's message is new
}

}  // namespace
