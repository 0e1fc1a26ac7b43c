#include "line/modem_steps.h"

#include <gtest/gtest.h>

#include <map>

#include "testkit/fake_host.h"

namespace line {
namespace {

// A modem on port 1 that answers each command line from a table, 50 ms after its CR.
class ModemStepsTest : public ::testing::Test {
 protected:
  ModemStepsTest() {
    testkit::FakeSerialPort& p = h.port(1);
    p.on_write = [this, &p](uint8_t c) {
      if (c != '\r') {
        line_ += static_cast<char>(c);
        return;
      }
      auto it = answers.find(line_);
      if (it != answers.end()) p.feed_at(h.clk.t + 5, it->second);
      line_.clear();
    };
  }
  testkit::FakeHost h;
  modem::ModemLink link{h, modem::Echo::kInWaitfor};
  std::map<std::string, std::string> answers;

 private:
  std::string line_;
};

TEST_F(ModemStepsTest, EachCommandAwaitsItsOk) {
  answers = {{"ATZ", "\r\nOK\r\n"}, {"ATM0", "\r\nOK\r\n"}};
  EXPECT_EQ(send_commands(link, 1, {"ATZ|", "ATM0|"}, 5), "");
  EXPECT_EQ(h.port(1).written, "ATZ\rATM0\r");
}

TEST_F(ModemStepsTest, ErrorOrSilenceFailsNamingTheCommand) {
  answers = {{"ATZ", "\r\nOK\r\n"}, {"AT#CID=1", "\r\nERROR\r\n"}};
  EXPECT_EQ(send_commands(link, 1, {"ATZ|", "AT#CID=1|", "ATM0|"}, 5),
            "the modem answered AT#CID=1 with ERROR");
  EXPECT_EQ(h.port(1).written, "ATZ\rAT#CID=1\r");  // nothing after the failure

  const testkit::Centis start = h.clk.t;
  EXPECT_EQ(send_commands(link, 1, {"ATM0|"}, 3), "no answer to ATM0 within 3 s");
  EXPECT_LE(h.clk.t - start, 400);
}

// After a call the modem may still be in voice data mode: DLE ETX ends a playback, and the
// same bytes end a recording; the modem's VCON and whatever follows are no answer to ATH.
TEST_F(ModemStepsTest, HangUpLeavesVoiceModeFirst) {
  testkit::FakeSerialPort& p = h.port(1);
  auto peer = p.on_write;
  bool ended = false;
  p.on_write = [&](uint8_t c) {
    if (!ended && c == 0x03) {
      ended = true;
      p.feed_at(h.clk.t + 10, "\x10\x03\r\nVCON\r\n");
      p.feed_at(h.clk.t + 20, "\r\nOK\r\n");  // the AT behind the DLE ETX
      return;
    }
    if (ended) peer(c);
  };
  answers = {{"ATH", "\r\nOK\r\n"}};
  EXPECT_EQ(hang_up(link, 1, {"ATH|"}, 5), "");
  EXPECT_EQ(p.written, std::string("\x10\x03"
                                   "AT\rATH\r"));
  EXPECT_EQ(p.unread(), "\r\n");  // behind ATH's OK, as every wait leaves it
}

TEST_F(ModemStepsTest, HangUpFailsWhenTheModemIsSilent) {
  EXPECT_EQ(hang_up(link, 1, {"ATH|"}, 2), "no answer to ATH within 2 s");
}

// A blocked caller: off-hook in the voice class; with a prompt, its data go out with every
// DLE doubled and end with DLE ETX, and the modem's VCON ends the playback.
TEST_F(ModemStepsTest, ABlockedCallerIsTakenOffHookAndMayHearAPrompt) {
  answers = {{"AT+FCLASS=8", "\r\nOK\r\n"}, {"AT+VLS=2", "\r\nVCON\r\n"}};
  EXPECT_EQ(answer_blocked(link, 1, "", 3, 5), "");
  EXPECT_EQ(h.port(1).written, "AT+FCLASS=8\rAT+VLS=2\r");

  h.port(1).written.clear();
  answers = {{"AT+FCLASS=8", "\r\nOK\r\n"},
             {"AT+VLS=2", "\r\nVCON\r\n"},
             {"AT+VSM=3", "\r\nOK\r\n"},
             {"AT+VTX", "\r\nCONNECT\r\n"}};
  // The modem side: once the stream is on, a DLE pair is either data (DLE DLE) or its end.
  testkit::FakeSerialPort& p = h.port(1);
  auto commands = p.on_write;
  bool streaming = false, dle = false;
  p.on_write = [&](uint8_t c) {
    if (!streaming) {
      commands(c);
      streaming = p.written.ends_with("AT+VTX\r");
      return;
    }
    if (dle && c == 0x03) p.feed_at(h.clk.t + 5, "\r\nVCON\r\n");
    dle = !dle && c == 0x10;
  };
  const std::string prompt = std::string("ab\x10\x03\x10", 5);
  EXPECT_EQ(answer_blocked(link, 1, prompt, 3, 5), "");
  EXPECT_EQ(p.written, "AT+FCLASS=8\rAT+VLS=2\rAT+VSM=3\rAT+VTX\r" +
                           std::string("ab\x10\x10\x03\x10\x10\x10\x03", 9));
}

}  // namespace
}  // namespace line
