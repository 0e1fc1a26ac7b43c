// The message store under two lines and under kills: the real mervo on an installation laid
// out by mervo-init, against simulated modems on pseudo-terminals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e_harness.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

class StoreE2E : public e2e::ScratchDir {
 protected:
  void SetUp() override {
    e2e::ScratchDir::SetUp();
    ASSERT_TRUE(lay_out_installation(dir()));
  }
  // A caller who says `message` over about `seconds` and then falls quiet (the modem's "q").
  e2e::SimRun caller(const std::string& message, double seconds) {
    e2e::SimRun r = run_of("mervo");
    r.scenario = "pace 100000\nline 200000 2048\nrecord 1 -> say \"" + message + "\"; wait " +
                 std::to_string(seconds) + "; say \"" + message + "\"; event q\n";
    r.time_limit_ms = 20000;
    return r;
  }
  // The names in mailbox 333 and what each holds.
  std::map<std::string, std::string> mailbox() const {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(path("voice/333"))) {
      files[e.path().filename().string()] = e2e::read_file(e.path().string());
    }
    return files;
  }
};

// Two lines on one installation, recording at the same time: each files its own message.
TEST_F(StoreE2E, TwoLinesOnOneStoreFileBothMessages) {
  e2e::RunResult a, b;
  std::thread line_a([&] { a = e2e::run_with_sim(caller("{caller on line A}", 1.0)); });
  std::thread line_b([&] { b = e2e::run_with_sim(caller("{caller on line B}", 1.0)); });
  line_a.join();
  line_b.join();
  ASSERT_EQ(a.exit_code, 0) << e2e::printable(a.console) << a.log;
  ASSERT_EQ(b.exit_code, 0) << e2e::printable(b.console) << b.log;
  // Both recorded while the other did: the trace shows NEWS.VOI on both lines.
  EXPECT_THAT(a.console, HasSubstr("MERVO: Recording .\\voice\\333\\NEWS.VOI."));
  EXPECT_THAT(b.console, HasSubstr("MERVO: Recording .\\voice\\333\\NEWS.VOI."));
  std::map<std::string, std::string> files = mailbox();
  ASSERT_TRUE(files.count("0.voi") && files.count("1.voi")) << ::testing::PrintToString(files);
  std::string first = files["0.voi"], second = files["1.voi"];
  bool a_first = first.find("line A") != std::string::npos;
  EXPECT_THAT(a_first ? first : second, HasSubstr("{caller on line A}"));
  EXPECT_THAT(a_first ? second : first, HasSubstr("{caller on line B}"));
  EXPECT_THAT(a_first ? first : second, Not(HasSubstr("line B")));
  EXPECT_THAT(a_first ? second : first, Not(HasSubstr("line A")));
  EXPECT_EQ(files.count("NEWS.VOI"), 0u);
  EXPECT_EQ(files["next.idx"], "0\r\n");
  for (const auto& [name, bytes] : files) EXPECT_EQ(name.find('~'), std::string::npos) << name;
}

// mervo killed at random moments of calls: every message that reached the disk is filed
// exactly once in the end, by the next run that records into the mailbox.
TEST_F(StoreE2E, KilledAtRandomMomentsEveryRecordedMessageIsFiledExactlyOnce) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> kill_after_ms(150, 2500);
  std::vector<std::string> recorded;  // the messages found on the disk after their call
  const int kCalls = 10;
  for (int i = 0; i < kCalls; ++i) {
    const std::string message = "{message " + std::to_string(i) + "}";
    e2e::SimRun r = caller(message, 0.8);
    r.time_limit_ms = kill_after_ms(random);  // the simulator kills mervo then
    r.expect_in_time = false;
    e2e::RunResult res = e2e::run_with_sim(r);
    for (const auto& [name, bytes] : mailbox()) {
      if (bytes.find(message) != std::string::npos) {
        recorded.push_back(message);
        break;
      }
    }
  }
  // One more call that runs to its end files whatever the killed ones left.
  e2e::RunResult last = e2e::run_with_sim(caller("{the last caller}", 0.1));
  ASSERT_EQ(last.exit_code, 0) << e2e::printable(last.console) << last.log;
  recorded.push_back("{the last caller}");

  std::map<std::string, std::string> files = mailbox();
  for (const std::string& message : recorded) {
    int copies = 0;
    for (const auto& [name, bytes] : files) {
      if (bytes.find(message) == std::string::npos) continue;
      ++copies;
      EXPECT_TRUE(name.size() > 4 && name.substr(name.size() - 4) == ".voi" &&
                  name.find('~') == std::string::npos)
          << message << " is in " << name;
    }
    EXPECT_EQ(copies, 1) << message;
  }
  // The messages are numbered without gaps, and next.idx holds a number.
  size_t messages = 0;
  while (files.count(std::to_string(messages) + ".voi")) ++messages;
  EXPECT_GE(messages, recorded.size());
  ASSERT_TRUE(files.count("next.idx"));
  EXPECT_THAT(files["next.idx"], ::testing::MatchesRegex("[0-9]+\r\n"));
}

}  // namespace
