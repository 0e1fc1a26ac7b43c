#include "modem/voice_mode.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "host/exit.h"
#include "modem/exitcodes.h"
#include "testkit/exit_code.h"
#include "testkit/fake_host.h"

namespace modem {
namespace {

using testkit::kReturned;

// A modem that echoes each command line and answers it from a table; a command it does not
// know gets "ERROR", as a real modem answers one it cannot execute.
class VoiceModeTest : public ::testing::Test {
 protected:
  VoiceModeTest() {
    s.comport = 2;
    port.on_write = [this](uint8_t c) {
      if (c != '\r') {
        line += static_cast<char>(c);
        return;
      }
      auto it = replies.find(line);
      port.feed(line + "\r" + (it == replies.end() ? "\r\nERROR\r\n" : it->second));
      line.clear();
    };
  }
  int run(const std::function<void()>& f) { return testkit::exit_code(f); }
  std::string unread() { return port.unread(); }  // what is still waiting at the port

  testkit::FakeHost h;
  Settings s;
  testkit::FakeSerialPort& port = h.port(2);
  ModemLink link{h, Echo::kInWaitfor};
  std::string line;
  std::map<std::string, std::string> replies;
};

TEST_F(VoiceModeTest, VoicemodeonSendsItsThreeCommands) {
  replies = {{"ATL7", "\r\nOK\r\n"}, {"AT+FCLASS=8", "\r\nOK\r\n"}, {"AT+VNH=2", "\r\nOK\r\n"}};
  EXPECT_EQ(run([&] { voicemodeon(link, s); }), kReturned);
  EXPECT_EQ(port.written, "ATL7\rAT+FCLASS=8\rAT+VNH=2\r");
  EXPECT_EQ(unread(), "\r\n");  // only "OK" was awaited last
  EXPECT_EQ(port.opened, 1);
}

TEST_F(VoiceModeTest, VoicemodeonNeedsTheLineEndBehindTheFirstOk) {
  replies = {{"ATL7", "\r\nOK"}};
  EXPECT_EQ(run([&] { voicemodeon(link, s); }), exitcodes::kNoReply);
  EXPECT_EQ(port.written, "ATL7\r");
  EXPECT_EQ(h.clk.t, testkit::at(12, 0, 6));  // replytimeout 5
}

TEST_F(VoiceModeTest, VoiceconnectCutsItsArgumentsAndWaitsForConnect) {
  s.vsdcmd = "AT+VSD=20,40|";
  replies = {{"AT+VSM=123", "\r\nOK\r\n"},
             {"AT+VSD=20,40", "\r\nOK\r\n"},
             {"AT+VLS=22", "\r\nVCON\r\n"},
             {"AT+VTX", "\r\nCONNECT\r\n\x10"}};
  EXPECT_EQ(run([&] { voiceconnect(link, s, "VTXX", "1234", "22"); }), kReturned);
  EXPECT_EQ(port.written, "AT+VSM=123\rAT+VSD=20,40\rAT+VLS=22\rAT+VTX\r");
  EXPECT_EQ(unread(), "\x10");  // the data stream starts right behind CONNECT CR LF
}

TEST_F(VoiceModeTest, VoiceconnectWithAnEmptyVsdcmdRunsIntoTheTimeOut) {
  s.vsdcmd = "";
  replies = {{"AT+VSM=3", "\r\nOK\r\n"}};
  EXPECT_EQ(run([&] { voiceconnect(link, s, "VRX", "3", "2"); }), exitcodes::kNoReply);
  EXPECT_EQ(port.written, "AT+VSM=3\r");
}

TEST_F(VoiceModeTest, VoiceconnectWithAnEmptyCompressionCode) {
  s.vsdcmd = "";
  EXPECT_EQ(run([&] { voiceconnect(link, s, "VRX", "", "2"); }), exitcodes::kNoReply);
  EXPECT_EQ(port.written, "AT+VSM=\r");
}

TEST_F(VoiceModeTest, VoicemodeoffAndBeep) {
  replies = {{"AT+VLS=0", "\r\nOK\r\n"},
             {"AT+FCLASS=0", "\r\nOK\r\n"},
             {"AT+VTS=[523,0,4]", "\r\nOK\r\n"}};
  EXPECT_EQ(run([&] {
              beep(link, s);
              voicemodeoff(link, s);
            }),
            kReturned);
  EXPECT_EQ(port.written, "AT+VTS=[523,0,4]\rAT+VLS=0\rAT+FCLASS=0\r");
  EXPECT_EQ(unread(), "");  // both end on "OK" CR LF
  EXPECT_EQ(h.con.out,
            "AT+VTS=[523,0,4]\rAT+VTS=[523,0,4]\r\r\nOK\r\n\r\n"
            "AT+VLS=0\rAT+VLS=0\r\r\nOK\r\n"
            // sent, then the CR LF left behind the last "OK", then the echo and the reply
            "AT+FCLASS=0\r\r\nAT+FCLASS=0\r\r\nOK\r\n\r\n");
}

TEST_F(VoiceModeTest, AnErrorReplyEndsWithTheTimeOut) {
  EXPECT_EQ(run([&] { beep(link, s); }), exitcodes::kNoReply);
  EXPECT_NE(h.con.out.find("ERROR"), std::string::npos);
}

}  // namespace
}  // namespace modem
