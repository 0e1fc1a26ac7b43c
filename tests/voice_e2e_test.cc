// The voice engine end to end: voiceop (one voice operation on the real host) against the
// simulated modem on a pseudo-terminal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e_harness.h"

namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string D(1, '\x10');
const std::string kDleEtx = D + "\x03";

std::string header(char code = 2) {
  std::string h = {'Z', 'y', 'X', 'E', 'L', 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  h[10] = code;
  return h;
}

// Voice data with a DLE every 100 bytes and XON/XOFF bytes in between.
std::string voice_data(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (i % 100 == 7) {
      s.push_back('\x10');
    } else if (i % 100 == 50) {
      s.push_back(i % 200 == 50 ? '\x11' : '\x13');
    } else {
      s.push_back(static_cast<char>('A' + i % 23));
    }
  }
  return s;
}

class VoiceE2E : public e2e::ScratchDir {
 protected:
  e2e::SimRun voiceop(const std::string& scenario, std::vector<std::string> args) {
    e2e::SimRun r = run_of("voiceop");
    r.scenario = scenario;
    r.args = std::move(args);
    r.time_limit_ms = 20000;
    r.sim_args = {"--save-playback", dir(), "--save-receive", dir()};
    return r;
  }
};

TEST_F(VoiceE2E, PlaybackStopsAtAKeyMidBlock) {
  // A prompt of ordinary length: the line's 4 KB queue keeps the host close enough to the modem
  // for the key to stop it.
  const std::string data = voice_data(12000);
  write("HELLO.VOI", header() + data);
  write("T.ACT", "1\r\n5t\r\n");
  e2e::RunResult res = e2e::run_with_sim(
      voiceop("play 1 -> press 5 at byte 1500\n", {"play", "hello.voi", "T.ACT"}));
  ASSERT_EQ(res.exit_code, 0) << e2e::printable(res.console) << "\n" << res.log;
  EXPECT_THAT(res.console, HasSubstr("MERVO: Playing hello.voi.\r\n"));
  EXPECT_THAT(res.console, HasSubstr("MERVO: DTMF 5 detected.\r\n"));
  EXPECT_THAT(res.console, EndsWith("VOICEOP: dtmfbuffer 5\r\n"));
  // What the modem took, DLE DLE undone, is the start of the data: the playback went out in
  // order and stopped once the key was back; the rest of the file never left.
  std::string played = read("play-001.raw");
  EXPECT_GE(played.size(), 1500u);
  EXPECT_LT(played.size(), data.size());
  EXPECT_TRUE(data.compare(0, played.size(), played) == 0) << "played data differ";
  // On the line every data DLE went twice, and the data ended with one DLE ETX.
  const std::string head = "AT+VSM=3\rAT+VSD=30,50\rAT+VLS=2\rAT+VTX\r";
  size_t start = res.received.find(head);
  ASSERT_NE(start, std::string::npos) << e2e::printable(res.received);
  std::string line = res.received.substr(start + head.size());
  ASSERT_THAT(line, EndsWith(kDleEtx));
  std::string undone;
  for (size_t i = 0; i + 2 < line.size(); ++i) {
    undone.push_back(line[i]);
    if (line[i] == '\x10') {
      ASSERT_EQ(line[i + 1], '\x10') << "undoubled DLE at " << i;
      ++i;
    }
  }
  EXPECT_EQ(undone, played);
}

TEST_F(VoiceE2E, PlaybackOfAWholeFileWithoutActionFile) {
  const std::string data = voice_data(3000);
  write("V.VOI", header(3) + data);
  e2e::RunResult res = e2e::run_with_sim(voiceop("", {"play", "V.VOI", "NO.ACT"}));
  ASSERT_EQ(res.exit_code, 0) << e2e::printable(res.console) << "\n" << res.log;
  EXPECT_THAT(res.console, HasSubstr("MERVO: Missing action file NO.ACT!\r\n"));
  EXPECT_THAT(res.received, HasSubstr("AT+VSM=4\r"));
  EXPECT_TRUE(read("play-001.raw") == data) << "played data differ";
  EXPECT_THAT(res.console, EndsWith("VOICEOP: dtmfbuffer f\r\n"));
}

TEST_F(VoiceE2E, VoiceFileThatCannotBeOpened) {
  write("T.ACT", "1\r\n");
  e2e::RunResult res = e2e::run_with_sim(voiceop("", {"play", "ABSENT.VOI", "T.ACT"}));
  EXPECT_EQ(res.exit_code, 2) << e2e::printable(res.console);
  EXPECT_THAT(res.console, EndsWith("Runtime error 002 at 0200:0010.\r\n"));
  EXPECT_THAT(res.received, Not(HasSubstr("AT+VTX")));
}

TEST_F(VoiceE2E, RecordingKeepsXonXoffAndUndoesDleDle) {
  write("T.ACT", "1\r\n");
  // The modem doubles the 10h of the data on the line; 11h and 13h are plain data under
  // mask 8 (no XON/XOFF on our output side).
  const std::string data = "\x11\x13" + D + "abc" + voice_data(2500) + "\x13\x11";
  std::string say;
  for (char c : data)
    say += "\\x" + std::string(1, "0123456789abcdef"[(c >> 4) & 15]) + "0123456789abcdef"[c & 15];
  e2e::RunResult res = e2e::run_with_sim(
      voiceop("record 1 -> say \"" + say + "\"; end\n", {"record", "M.VOI", "T.ACT"}));
  ASSERT_EQ(res.exit_code, 0) << e2e::printable(res.console) << "\n" << res.log;
  EXPECT_THAT(res.console, HasSubstr("MERVO: Recording M.VOI.\r\n"));
  EXPECT_TRUE(read("M.VOI") == header(2) + data) << "recorded file differs";
  EXPECT_THAT(res.console, EndsWith("VOICEOP: dtmfbuffer f\r\n"));
}

TEST_F(VoiceE2E, RecordingStoppedByAKeyKeepsTheTail) {
  write("T.ACT", "1\r\n5t\r\n");
  e2e::RunResult res = e2e::run_with_sim(
      voiceop("record 1 tail \"xyz\" -> say \"hello\"; press 5\n", {"record", "M.VOI", "T.ACT"}));
  ASSERT_EQ(res.exit_code, 0) << e2e::printable(res.console) << "\n" << res.log;
  EXPECT_EQ(read("M.VOI"), header(2) + "hello" + D + "5xyz");
  EXPECT_THAT(res.received, EndsWith("AT+VRX\rAT\r"));
  EXPECT_THAT(res.console, EndsWith("VOICEOP: dtmfbuffer 5\r\n"));
}

TEST_F(VoiceE2E, DetectionCollectsKeysThenTimesOut) {
  write("T.ACT", "2\r\n1a\r\n2a\r\n");
  e2e::RunResult res =
      e2e::run_with_sim(voiceop("record 1 -> wait 0.3; press 12\n", {"detect", "T.ACT", "30"}));
  ASSERT_EQ(res.exit_code, 0) << e2e::printable(res.console) << "\n" << res.log;
  EXPECT_THAT(res.console, EndsWith("VOICEOP: dtmfbuffer 12\r\n"));
  EXPECT_LT(res.seconds, 5);

  // Nothing from the caller: "AT|" once the two seconds are over, and again in the passes that
  // read the modem's DLE and its ETX (the clock is looked at after each byte).
  res = e2e::run_with_sim(voiceop("record 1 ->\n", {"detect", "T.ACT", "2"}));
  ASSERT_EQ(res.exit_code, 0) << e2e::printable(res.console) << "\n" << res.log;
  EXPECT_THAT(res.console, EndsWith("VOICEOP: dtmfbuffer f\r\n"));
  EXPECT_THAT(res.received, EndsWith("AT+VRX\rAT\rAT\rAT\r"));
  EXPECT_GE(res.seconds, 2.0);
  EXPECT_LT(res.seconds, 4.5);
}

TEST_F(VoiceE2E, LocalKeyEndsAPlayback) {
  write("V.VOI", header() + voice_data(12000));
  write("T.ACT", "1\r\n");
  // At the modem's pace, with the default reply time-out: the queue behind the key plays out
  // well within it.
  e2e::SimRun r = voiceop("pace auto\n", {"play", "V.VOI", "T.ACT"});
  r.keys = {{1000, "e"}};
  e2e::RunResult res = e2e::run_with_sim(r);
  ASSERT_EQ(res.exit_code, 0) << e2e::printable(res.console) << "\n" << res.log;
  EXPECT_THAT(res.console, EndsWith("VOICEOP: dtmfbuffer f\r\n"));
  EXPECT_THAT(res.received, EndsWith(kDleEtx));
  EXPECT_LT(read("play-001.raw").size(), 12000u);
}

// At the modem's own pace (3-bit voice, 3600 bytes/s) and through the wire's 4 KB queue, a key
// pressed one second into a three-second prompt stops it, and the wait for VCON after it never
// runs out (exit 50) while the queued voice plays out.
TEST_F(VoiceE2E, KeyDuringAPromptOfOrdinaryLengthAtTheModemsPace) {
  write("P.VOI", header() + voice_data(10800));
  write("T.ACT", "1\r\n5t\r\n");
  e2e::RunResult res = e2e::run_with_sim(
      voiceop("pace auto\nplay 1 -> press 5 at byte 3600\n", {"play", "P.VOI", "T.ACT"}));
  ASSERT_EQ(res.exit_code, 0) << e2e::printable(res.console) << "\n" << res.log;
  EXPECT_THAT(res.console, HasSubstr("MERVO: DTMF 5 detected.\r\n")) << res.log;
  EXPECT_THAT(res.console, EndsWith("VOICEOP: dtmfbuffer 5\r\n"));
  // What reached the modem: the bytes up to the key, and the queue behind them.
  EXPECT_LT(read("play-001.raw").size(), 3700u + 4096u + 1100u) << res.log;
  EXPECT_THAT(res.log, HasSubstr("playback 1 played out"));
}

// A modem whose XOFF is never followed by XON (here: one that plays a byte a second, so that
// its buffer stays above the XON level): the held write gives up after the reply time-out,
// and the operation ends as for a modem that does not answer.
TEST_F(VoiceE2E, AnEndlessXoffEndsLikeNoReplyWithinTheReplyTimeOut) {
  // More than the pty and the simulated line take before the modem's XOFF, so that the
  // playback is still writing when it comes.
  write("V.VOI", header() + voice_data(200000));
  write("T.ACT", "1\r\n");
  write("dovuz.ini", "1\r\n3\r\n2\r\n240\r\nAT+VSD=30,50|\r\n.\\\r\n.\\\r\n");
  e2e::RunResult res = e2e::run_with_sim(voiceop("pace 1\n", {"play", "V.VOI", "T.ACT"}));
  ASSERT_FALSE(res.timed_out) << e2e::printable(res.console) << "\n" << res.log;
  EXPECT_EQ(res.exit_code, 50) << e2e::printable(res.console);
  EXPECT_THAT(res.console,
              EndsWith("MERVO: The modem has held off our data on COM2 for more than 2 s.\r\n"));
  EXPECT_THAT(res.log, HasSubstr("XOFF"));
  EXPECT_LT(res.seconds, 10);
}

// The modem leaves the serial line during a tone detection: one line and 53 at once, not at
// the end of the 30 s.
TEST_F(VoiceE2E, LineGoneDuringDetectionEnds53AtOnce) {
  write("T.ACT", "1\r\n");
  e2e::RunResult res =
      e2e::run_with_sim(voiceop("record 1 -> wait 0.3; unplug\n", {"detect", "T.ACT", "30"}));
  EXPECT_EQ(res.exit_code, 53) << e2e::printable(res.console) << "\n" << res.log;
  EXPECT_THAT(res.console, EndsWith("MERVO: The line went away: COM2 hung up.\r\n"));
  EXPECT_LT(res.seconds, 10);
}

TEST_F(VoiceE2E, HelpAndBadUsage) {
  e2e::SimRun r = voiceop("", {"--help"});
  e2e::RunResult res = e2e::run_with_sim(r);
  EXPECT_EQ(res.exit_code, 0);
  EXPECT_THAT(res.console, StartsWith("usage: voiceop"));
  res = e2e::run_with_sim(voiceop("", {"detect", "T.ACT", "soon"}));
  EXPECT_EQ(res.exit_code, 64);
}

}  // namespace
