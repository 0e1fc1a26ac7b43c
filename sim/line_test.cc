// The seam between the modem model and a line that is not the scenario's: a line driven from
// outside (as a network call would be) rings, gives caller ID, speaks and keys, hangs up, and
// hears what the modem plays at the modem's pace.
#include "sim/line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/modem_model.h"
#include "testkit/model_clock.h"

namespace sim {
namespace {

constexpr Micros kMs = 1000;

// Records what the modem tells it; wants to hear the playback every `frame` bytes.
class EventLine : public Line {
 public:
  void start(ModemSide& m) override { modem = &m; }
  void hook(bool off) override { events.push_back(off ? "off-hook" : "on-hook"); }
  void playback_begins(const Session& p) override {
    events.push_back("playback " + std::to_string(p.index) + " vsm " + std::to_string(p.vsm));
    heard.clear();
  }
  void playback_data(const Session&) override {}
  void played(const Session& p, int64_t n) override {
    heard = p.data.substr(0, static_cast<size_t>(n));
    played_at.push_back(n);
  }
  void playback_ends(const Session& p) override {
    events.push_back("playback " + std::to_string(p.index) + " ends");
  }
  int64_t next_played_wanted() const override {
    return frame ? static_cast<int64_t>(heard.size()) + frame : kNever;
  }
  void reception_begins(const Session& r) override {
    events.push_back("receive " + std::to_string(r.index));
  }
  void reception_ends(const Session& r) override {
    events.push_back("receive " + std::to_string(r.index) + " ends");
  }

  ModemSide* modem = nullptr;
  std::vector<std::string> events;
  std::string heard;
  std::vector<int64_t> played_at;
  int64_t frame = 0;
};

class LineSeamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sc_ = parse_scenario("echo off\npace auto\n");
    m_ = std::make_unique<ModemModel>(sc_);
    m_->attach(line_);
    m_->start(0);
  }
  std::string host(const std::string& bytes) {
    m_->receive(bytes, t_);
    return m_->take_output();
  }
  // Runs the model's clock to t (ms), as a driver would, collecting what the modem says.
  std::string run_to(Micros t_ms) { return testkit::run_model_to(*m_, &t_, t_ms * kMs); }

  Scenario sc_;
  EventLine line_;
  std::unique_ptr<ModemModel> m_;
  Micros t_ = 0;
};

TEST_F(LineSeamTest, RingsAndCallerIdFromOutsideReachTheHostOnlyInCommandMode) {
  ASSERT_EQ(line_.modem, m_.get());
  line_.modem->ring();
  EXPECT_EQ(m_->take_output(), "\r\nRING\r\n");
  CallerId id;
  id.number = "0123456789";
  id.name = "ALICE";
  id.date = "1218";
  id.time = "1840";
  line_.modem->caller_id(id);
  EXPECT_EQ(m_->take_output(),
            "\r\nDATE = 1218\r\nTIME = 1840\r\nNMBR = 0123456789\r\nNAME = ALICE\r\n");
  id.form = CallerId::kCallerNumber;
  id.name.clear();
  line_.modem->caller_id(id);
  EXPECT_EQ(m_->take_output(), "\r\nCALLER NUMBER: 0123456789\r\n");

  // Off-hook and on-hook reach the line; a key outside a voice session is not reported.
  host("AT+FCLASS=8\r");
  EXPECT_EQ(host("AT+VSD=30,25;+VLS=2\r"), "\r\nVCON\r\n");
  EXPECT_EQ(line_.modem->silence_time(), 2500 * kMs);
  line_.modem->tone('5');
  EXPECT_EQ(m_->take_output(), "");
  host("AT+VLS=0\r");
  EXPECT_EQ(line_.events, (std::vector<std::string>{"off-hook", "on-hook"}));
}

TEST_F(LineSeamTest, TheCallersVoiceAndKeysGoIntoAReceiveAndAHangUpIsABusyTone) {
  host("AT+FCLASS=8\r");
  host("AT+VSM=3\r");
  host("AT+VLS=2\r");
  line_.modem->voice("dropped: no receive yet");
  EXPECT_EQ(host("AT+VRX\r"), "\r\nCONNECT\r\n");
  EXPECT_EQ(line_.modem->vsm(), 3);
  line_.modem->voice(std::string("a\x10z", 3));
  line_.modem->tone('#');
  EXPECT_EQ(m_->take_output(), std::string("a\x10\x10z\x10#", 6));
  line_.modem->far_end_hangs_up("BYE");
  EXPECT_EQ(m_->take_output(), std::string("\x10"
                                           "b",
                                           2));
  EXPECT_EQ(run_to(1000), std::string("\x10"
                                      "b",
                                      2));
  EXPECT_EQ(host("!"), "\x10\x03\r\nVCON\r\n");
  EXPECT_EQ(m_->receptions()[0].data, std::string("a\x10z", 3));
  // On-hook ends the busy tone: a new session hears nothing of it.
  host("AT+VLS=0\r");
  host("AT+VLS=2\r");
  EXPECT_EQ(host("AT+VRX\r"), "\r\nCONNECT\r\n");
  EXPECT_EQ(run_to(3000), "");
  EXPECT_EQ(line_.events, (std::vector<std::string>{"off-hook", "receive 1", "receive 1 ends",
                                                    "on-hook", "off-hook", "receive 2"}));
}

TEST_F(LineSeamTest, TheLineHearsThePlaybackAtTheModemsPaceInTheFramesItAsksFor) {
  line_.frame = 180;  // 50 ms at 3600 bytes/s
  host("AT+FCLASS=8\r");
  host("AT+VSM=3\r");
  host("AT+VLS=2\r");
  EXPECT_EQ(host("AT+VTX\r"), "\r\nCONNECT\r\n");
  EXPECT_EQ(line_.modem->play_rate(), 3600);
  std::string data(720, 'v');
  data[5] = 0x10;
  std::string doubled = data;
  doubled.insert(5, 1, '\x10');
  EXPECT_EQ(host(doubled + "\x10\x03"), "");
  // Nothing from the host after the DLE ETX: the model wakes for the line's frames itself.
  EXPECT_EQ(run_to(199), "");
  EXPECT_EQ(run_to(201), "\r\nVCON\r\n");
  EXPECT_EQ(line_.heard, data);
  std::vector<int64_t> frames(line_.played_at.begin(), line_.played_at.end());
  EXPECT_EQ(frames, (std::vector<int64_t>{180, 360, 540, 720}));
  EXPECT_EQ(line_.events,
            (std::vector<std::string>{"off-hook", "playback 1 vsm 3", "playback 1 ends"}));
}

}  // namespace
}  // namespace sim
