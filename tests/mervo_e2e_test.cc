// mervo end to end: the real program, on an installation laid out by mervo-init, against the
// simulated modem on a pseudo-terminal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/e2e_harness.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The message the caller speaks: raw voice bytes that come back when the owner plays it.
constexpr char kMessage[] = "{message from the caller}";

// Bytes as a quoted scenario text: every byte as \xHH.
std::string sim_text(const std::string& bytes) {
  std::string out;
  char b[8];
  for (unsigned char c : bytes) {
    std::snprintf(b, sizeof b, "\\x%02x", c);
    out += b;
  }
  return out;
}

class MervoE2E : public e2e::ScratchDir {
 protected:
  void SetUp() override {
    e2e::ScratchDir::SetUp();
    ASSERT_TRUE(lay_out_installation(dir()));
  }
  e2e::SimRun mervo(const std::string& scenario) {
    e2e::SimRun r = run_of("mervo");
    // Paced as a modem paces playback (only faster than real time): a caller's key is meant to
    // arrive while a prompt is still playing, not after the whole file sits in the pty's queue.
    r.scenario = "pace 100000\nline 200000 2048\n" + scenario;
    r.time_limit_ms = 20000;
    return r;
  }
  // The console lines that begin "MERVO: " or "Runtime error", in order.
  static std::vector<std::string> steps(const std::string& console) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < console.size()) {
      size_t end = console.find("\r\n", at);
      if (end == std::string::npos) end = console.size();
      std::string line = console.substr(at, end - at);
      for (const char* p : {"MERVO: ", "Runtime error"}) {
        size_t k = line.find(p);
        if (k != std::string::npos) {
          out.push_back(line.substr(k));
          break;
        }
      }
      at = end + 2;
    }
    return out;
  }
};

TEST_F(MervoE2E, CallerLeavesAMessageAndTheOwnerHearsIt) {
  // Every key comes while the modem listens (a recording or a tone detection); keys during
  // prompts are CallerKeysDuringPromptsAtTheModemsPace below.
  // Receive sessions: 1 the recording, ended by "#"; 2-4 the mailbox digits; 5-6 the
  // password; 7 after SENDCOM.VOI; 8 after BYE2.VOI.
  e2e::RunResult res = e2e::run_with_sim(mervo(std::string() + "record 1 -> say \"" + kMessage +
                                               "\"; press \"#\"\n"
                                               "record 2 -> press 3\n"
                                               "record 3 -> press 3\n"
                                               "record 4 -> press 3\n"
                                               "record 5 -> press 4\n"
                                               "record 6 -> press 2\n"
                                               "record 7 -> press *\n"
                                               "record 8 -> press *\n"));
  ASSERT_FALSE(res.timed_out) << e2e::printable(res.console) << res.log;
  EXPECT_EQ(res.exit_code, 0) << e2e::printable(res.console) << res.log;
  EXPECT_THAT(
      steps(res.console),
      ::testing::ElementsAre(
          "MERVO: Playing .\\voice\\HELLO.VOI.", "MERVO: Recording .\\voice\\333\\NEWS.VOI.",
          "MERVO: DTMF # detected.", "MERVO: Sorting .\\voice\\333\\0.VOI.",
          "MERVO: Playing .\\voice\\GIVEID.VOI.", "MERVO: Detecting tones.",
          "MERVO: DTMF 3 detected.", "MERVO: Playing .\\voice\\numbers\\3.VOI.",
          "MERVO: Detecting tones.", "MERVO: DTMF 3 detected.",
          "MERVO: Playing .\\voice\\numbers\\3.VOI.", "MERVO: Detecting tones.",
          "MERVO: DTMF 3 detected.", "MERVO: Playing .\\voice\\numbers\\3.VOI.",
          "MERVO: Playing .\\voice\\333\\HELLO.VOI.", "MERVO: Playing .\\voice\\GIVEPWD.VOI.",
          // The password is keyed with the trace hidden.
          "MERVO: Detecting tones.", "MERVO: Detecting tones.", "MERVO: User identified.",
          "MERVO: Playing .\\voice\\333\\0.voi.", "MERVO: Playing .\\voice\\SENDCOM.VOI.",
          "MERVO: Detecting tones.", "MERVO: DTMF * detected.",
          "MERVO: Playing .\\voice\\BYE2.VOI.", "MERVO: Detecting tones.",
          "MERVO: DTMF * detected."));
  // The message went to the disk and came back to the line when the owner played it.
  std::string filed = read("voice/333/0.voi");
  EXPECT_EQ(filed.substr(0, 5), "ZyXEL");
  EXPECT_THAT(filed, HasSubstr(kMessage));
  EXPECT_THAT(res.received, HasSubstr(kMessage));
  // Everything was reached: no index is left, and voice mode was switched off at the end.
  EXPECT_EQ(read("voice/333/next.idx"), "");
  EXPECT_THAT(res.received, ::testing::EndsWith("AT+VLS=0\rAT+FCLASS=0\r"));
}

// At the modem's own pace, with the shipped prompts: the caller keys "#" one second into the
// greeting and "3" into the mailbox prompt, while they play; each key stops its prompt, and no
// wait for VCON runs out behind the voice still queued on the line.
TEST_F(MervoE2E, CallerKeysDuringPromptsAtTheModemsPace) {
  e2e::SimRun r = run_of("mervo");
  r.scenario =
      "pace auto\n"
      "play 1 -> press \"#\" at byte 3600\n"
      "play 2 -> press 3 at byte 1000\n"
      "record 1 -> press 3\n"
      "record 2 -> press 3\n"
      "record 3 -> press 4\n"
      "record 4 -> press 2\n"
      "record any -> press *\n";
  r.time_limit_ms = 60000;
  r.sim_args = {"--save-playback", path("played")};
  e2e::RunResult res = e2e::run_with_sim(r);
  ASSERT_FALSE(res.timed_out) << e2e::printable(res.console) << res.log;
  EXPECT_EQ(res.exit_code, 0) << e2e::printable(res.console) << res.log;
  std::vector<std::string> s = steps(res.console);
  ASSERT_GE(s.size(), 5u) << e2e::printable(res.console);
  EXPECT_EQ(s[0], "MERVO: Playing .\\voice\\HELLO.VOI.");
  EXPECT_EQ(s[1], "MERVO: DTMF # detected.");
  EXPECT_EQ(s[2], "MERVO: Playing .\\voice\\GIVEID.VOI.");
  EXPECT_EQ(s[3], "MERVO: DTMF 3 detected.");  // during GIVEID.VOI, not after it
  EXPECT_EQ(s.back(), "MERVO: Playing .\\voice\\BYE.VOI.");
  // The greeting stopped within the line's queue and the modem's buffer behind the key.
  EXPECT_LT(read("played/play-001.raw").size(), 3700u + 4096u + 1100u);
  EXPECT_LT(read("played/play-001.raw").size() + 16, read("voice/HELLO.VOI").size());
}

TEST_F(MervoE2E, SilentCallerLeavesAMessageAndHearsGoodbye) {
  e2e::RunResult res =
      e2e::run_with_sim(mervo(std::string("record 1 -> say \"") + kMessage + "\"; event q\n"));
  ASSERT_FALSE(res.timed_out) << e2e::printable(res.console) << res.log;
  EXPECT_EQ(res.exit_code, 0) << e2e::printable(res.console);
  EXPECT_THAT(steps(res.console),
              ::testing::ElementsAre(
                  "MERVO: Playing .\\voice\\HELLO.VOI.",
                  "MERVO: Recording .\\voice\\333\\NEWS.VOI.", "MERVO: DTMF q detected.",
                  "MERVO: Sorting .\\voice\\333\\0.VOI.", "MERVO: Playing .\\voice\\BYE.VOI."));
  EXPECT_THAT(read("voice/333/0.voi"), HasSubstr(kMessage));
  EXPECT_EQ(read("voice/333/next.idx"), "0\r\n");
  // The beep before the recording, and voice mode on at the start and off at the end.
  EXPECT_THAT(res.received, HasSubstr("AT+VTS=[523,0,4]\r"));
  EXPECT_EQ(res.received.rfind("ATL7\rAT+FCLASS=8\rAT+VNH=2\r", 0), 0u);
  EXPECT_THAT(res.received, ::testing::EndsWith("AT+VLS=0\rAT+FCLASS=0\r"));
}

TEST_F(MervoE2E, MissingPromptEndsWithTheRuntimeErrorLine) {
  ASSERT_EQ(std::remove(path("voice/BYE.VOI").c_str()), 0);
  e2e::RunResult res =
      e2e::run_with_sim(mervo(std::string("record 1 -> say \"") + kMessage + "\"; event q\n"));
  ASSERT_FALSE(res.timed_out) << e2e::printable(res.console) << res.log;
  EXPECT_EQ(res.exit_code, 2) << e2e::printable(res.console);
  std::vector<std::string> s = steps(res.console);
  ASSERT_GE(s.size(), 2u);
  EXPECT_EQ(s[s.size() - 2], "MERVO: Playing .\\voice\\BYE.VOI.");
  EXPECT_THAT(s.back(), ::testing::MatchesRegex("Runtime error 002 at 0200:[0-9A-F]{4}\\."));
  // The message filed before the error stays; voice mode is not switched off.
  EXPECT_THAT(read("voice/333/0.voi"), HasSubstr(kMessage));
  EXPECT_THAT(res.received, Not(HasSubstr("AT+FCLASS=0")));
}

}  // namespace

namespace {

// The modem streams right behind its CONNECT, while the playback before left XON/XOFF on:
// bytes 11h and 13h at the very start of a message are voice data all the same, and an XOFF
// among them must not stop our output (the "AT" that ends the call's later steps).
TEST_F(MervoE2E, FlowControlBytesAtTheStartOfAMessageAreKept) {
  const std::string data = std::string("\x13\x11\x13\x13 voice \x11\x11\x13", 14) + kMessage;
  e2e::RunResult res =
      e2e::run_with_sim(mervo("record 1 -> say \"" + sim_text(data) + "\"; event q\n"));
  ASSERT_FALSE(res.timed_out) << e2e::printable(res.console) << res.log;
  EXPECT_EQ(res.exit_code, 0) << e2e::printable(res.console);
  std::string filed = read("voice/333/0.voi");
  ASSERT_GE(filed.size(), 16u);
  EXPECT_EQ(e2e::printable(filed.substr(16)), e2e::printable(data + "\x10q"));
}

}  // namespace

namespace {

// The modem leaves the serial line in the middle of a message (a USB modem unplugged, a
// modem that hangs up the serial line): every byte it sent is filed as the message, and mervo
// ends with one line and exit code 53 instead of waiting for ever.
TEST_F(MervoE2E, LineGoneMidRecordingFilesEveryByteAndEnds53) {
  const std::string data = std::string("\x10\x10\x11\x13", 4) + kMessage;
  e2e::SimRun r = mervo("record 1 -> say \"" + sim_text(data) + "\"; silence 0.3; unplug\n");
  r.sim_args = {"--save-receive", dir()};
  e2e::RunResult res = e2e::run_with_sim(r);
  ASSERT_FALSE(res.timed_out) << e2e::printable(res.console) << res.log;
  EXPECT_EQ(res.exit_code, 53) << e2e::printable(res.console) << res.log;
  std::vector<std::string> s = steps(res.console);
  ASSERT_FALSE(s.empty());
  EXPECT_EQ(s.back(), "MERVO: The line went away: COM2 hung up.");
  const std::string sent = read("recv-001.raw");  // what the modem sent, DLE pairs undone
  EXPECT_GT(sent.size(), data.size());
  std::string filed = read("voice/333/0.voi");
  ASSERT_GE(filed.size(), 16u) << e2e::printable(res.console);
  EXPECT_TRUE(filed.substr(16) == sent) << filed.size() - 16 << " of " << sent.size() << " bytes";
  EXPECT_EQ(read("voice/333/next.idx"), "0\r\n");
}

}  // namespace
