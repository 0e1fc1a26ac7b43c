#include "sim/modem_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "codec/adpcm.h"
#include "sim/scripted_line.h"
#include "testkit/model_clock.h"

namespace sim {
namespace {

constexpr Micros kMs = 1000;

// Drives the model with made-up times, as the pty runner would in real time.
class ModelTest : public ::testing::Test {
 protected:
  void load(const std::string& text) {
    sc_ = parse_scenario(text);
    line_.reset();
    m_ = std::make_unique<ModemModel>(sc_);
    line_ = std::make_unique<ScriptedLine>(sc_, *m_);
    m_->start(0);
  }
  // Sends host bytes at time t (ms) and returns what the modem says then.
  std::string host(const std::string& bytes, Micros t_ms = -1) {
    if (t_ms >= 0) t_ = t_ms * kMs;
    m_->receive(bytes, t_);
    return m_->take_output();
  }
  // Lets time run to t (ms) and returns what the modem says meanwhile.
  std::string until(Micros t_ms) {
    t_ = t_ms * kMs;
    m_->advance(t_);
    return m_->take_output();
  }
  // Runs every due task up to t (ms) one by one, collecting output along the way.
  std::string run_to(Micros t_ms) { return testkit::run_model_to(*m_, &t_, t_ms * kMs); }
  std::string voice_on() {
    std::string out = host("AT+FCLASS=8\r");
    out += host("AT+VSM=3\r");
    return out + host("AT+VLS=2\r");
  }

  Scenario sc_;
  std::unique_ptr<ModemModel> m_;
  std::unique_ptr<ScriptedLine> line_;
  Micros t_ = 0;
};

TEST_F(ModelTest, EchoFollowsAteAndAtzRestoresTheStartSetting) {
  struct Case {
    const char* scenario;
    std::vector<std::pair<std::string, std::string>> exchange;
  } cases[] = {
      {"",
       {{"ATZ\r", "ATZ\r\r\nOK\r\n"},
        {"ATE0\r", "ATE0\r\r\nOK\r\n"},
        {"AT\r", "\r\nOK\r\n"},
        {"ATE1\r", "\r\nOK\r\n"},
        {"AT\r", "AT\r\r\nOK\r\n"}}},
      {"echo off",
       {{"AT\r", "\r\nOK\r\n"},
        {"ATE1\r", "\r\nOK\r\n"},
        {"AT\r", "AT\r\r\nOK\r\n"},
        {"ATZ\r", "ATZ\r\r\nOK\r\n"},  // echoed before the reset takes effect
        {"AT\r", "\r\nOK\r\n"}}},
      // Bytes before "AT" (an escape attempt, say) are echoed and dropped.
      {"", {{"+++ATHZ\r", "+++ATHZ\r\r\nOK\r\n"}, {"xyz\r", "xyz\r"}}},
  };
  for (const Case& c : cases) {
    load(c.scenario);
    for (const auto& [in, want] : c.exchange)
      EXPECT_EQ(host(in), want) << "scenario \"" << c.scenario << "\", host sends " << escape(in);
  }
}

TEST_F(ModelTest, RulesMatchExactlyByPrefixByCountAndFallBackToTheBuiltIn) {
  load(R"(echo off
when "ATZ" -> send "\r\nOOK\r\n"
when prefix "AT+VSM=" times 1 -> reply ERROR
when any nth 3 ->
when "ATA" -> wait 1.5; reply "CONNECT " "9"*300 " 14400"
)");
  EXPECT_EQ(host("ATZ\r"), "\r\nOOK\r\n");
  EXPECT_EQ(host("AT+VSM=3\r"), "\r\nERROR\r\n");  // the first one only
  EXPECT_EQ(host("AT+VSM=3\r"), "\r\nOK\r\n");     // built in
  EXPECT_EQ(host("AT+FOO\r"), "\r\nERROR\r\n");    // an unknown + command
  // The third command that reaches the rule (the ones that rules above took do not count).
  EXPECT_EQ(host("ATL7\r"), "");
  EXPECT_EQ(host("ATA\r", 100), "");
  EXPECT_EQ(run_to(1599), "");
  EXPECT_EQ(run_to(1600), "\r\nCONNECT " + std::string(300, '9') + " 14400\r\n");
  EXPECT_EQ(m_->mode(), Mode::kData);
  EXPECT_EQ(host("AT\r"), "");  // data now: nothing is answered
}

TEST_F(ModelTest, TimedEventsRepeatStartAfterACommandAndStopUntilOne) {
  load(R"(echo off
at 0.5 every 2 after "ATX6" until "ATA" -> reply RING
at 1 count 1 -> send "hello"
)");
  EXPECT_EQ(run_to(400), "");
  EXPECT_EQ(run_to(1000), "hello");
  EXPECT_EQ(host("ATX6\r", 1000), "\r\nOK\r\n");
  EXPECT_EQ(run_to(1499), "");
  EXPECT_EQ(run_to(1500), "\r\nRING\r\n");
  EXPECT_EQ(run_to(5500), "\r\nRING\r\n\r\nRING\r\n");
  EXPECT_EQ(host("ATA\r", 6000), "\r\nNO CARRIER\r\n");
  EXPECT_EQ(run_to(20000), "");
}

TEST_F(ModelTest, VoiceCommandsNeedClassEight) {
  load("echo off");
  EXPECT_EQ(host("AT+VTX\r"), "\r\nERROR\r\n");
  EXPECT_EQ(host("AT+VLS=2\r"), "\r\nERROR\r\n");
  EXPECT_EQ(voice_on(), "\r\nOK\r\n\r\nOK\r\n\r\nVCON\r\n");
  EXPECT_EQ(host("AT+VTS=[523,0,4]\r"), "\r\nOK\r\n");
  EXPECT_EQ(host("AT+VLS=0\r"), "\r\nOK\r\n");
}

// A live line's model keeps no voice past its use: a receive's data reaches the host and is
// counted, a playback's data stays while it may play out and goes when the next session begins.
TEST_F(ModelTest, WithoutKeepingVoiceTheSessionsDataGoesOnceUsed) {
  load("echo off\nrecord any -> say abc\n");
  m_->keep_voice(false);
  voice_on();
  EXPECT_EQ(host("AT+VTX\r"), "\r\nCONNECT\r\n");
  EXPECT_EQ(host(std::string("xy\x10\x03", 4)), "\r\nVCON\r\n");
  EXPECT_EQ(m_->playbacks().at(0).data, "xy") << "the newest playback is kept";
  EXPECT_EQ(host("AT+VRX\r"), "\r\nCONNECT\r\nabc");
  EXPECT_EQ(host("AT\r"), "\x10\x03\r\nVCON\r\n");
  EXPECT_EQ(m_->receptions().at(0).data, "");
  EXPECT_NE(m_->take_log().find("3 data bytes sent"), std::string::npos);
  EXPECT_EQ(host("AT+VTX\r"), "\r\nCONNECT\r\n");
  EXPECT_EQ(host(std::string("z\x10\x03", 3)), "\r\nVCON\r\n");
  EXPECT_EQ(m_->playbacks().at(0).data, "");
  EXPECT_EQ(m_->playbacks().at(1).data, "z");
}

TEST_F(ModelTest, PlaybackUndoesDleDleEndsOnDleEtxAndAnswersVcon) {
  load("echo off");
  voice_on();
  EXPECT_EQ(host("AT+VTX\r"), "\r\nCONNECT\r\n");
  // A data byte 10h comes doubled; the pair may be split across reads.
  EXPECT_EQ(host(std::string("ab\x10", 3)), "");
  EXPECT_EQ(host(std::string("\x10"
                             "c\x10\x03",
                             4) +
                 "AT\r"),
            "\r\nVCON\r\n\r\nOK\r\n");
  ASSERT_EQ(m_->playbacks().size(), 1u);
  EXPECT_EQ(m_->playbacks()[0].data, std::string("ab\x10"
                                                 "c",
                                                 4));
  EXPECT_EQ(m_->playbacks()[0].vsm, 3);
  EXPECT_EQ(m_->mode(), Mode::kCommand);
}

TEST_F(ModelTest, CallerPressesKeysByByteCountTimeAndPlaybackContent) {
  load(R"(echo off
play 2 -> press 5 at byte 3; event b after 1
play id GREETING -> press "#1" at byte 0
play starts "xyz" -> key e at byte 4
)");
  voice_on();
  host("AT+VTX\r");
  EXPECT_EQ(host("abcdef"), "");  // playback 1: no rule for it
  EXPECT_EQ(host("\x10\x03"), "\r\nVCON\r\n");
  host("AT+VTX\r", 100);
  EXPECT_EQ(host("ab"), "");
  EXPECT_EQ(host("c"), std::string("\x10"
                                   "5",
                                   2));
  EXPECT_EQ(host("defgh"), "");
  EXPECT_EQ(run_to(1099), "");
  EXPECT_EQ(run_to(1100), std::string("\x10"
                                      "b",
                                      2));
  host("\x10\x03");
  host("AT+VTX\r", 2000);
  // The id is recognised once the marker is in; its byte-0 item fires then.
  EXPECT_EQ(host("..{id:GREET"), "");
  EXPECT_EQ(host("ING}..."), std::string("\x10#\x10"
                                         "1",
                                         4));
  host("\x10\x03");
  host("AT+VTX\r", 3000);
  EXPECT_EQ(host("xyz1"), "");
  EXPECT_EQ(m_->take_keys(), "e");
  host("\x10\x03");
  EXPECT_EQ(m_->playbacks().size(), 4u);
  EXPECT_NE(m_->take_log().find("id GREETING"), std::string::npos);
}

TEST_F(ModelTest, PacedPlaybackHoldsTheHostWithXoffAndAnswersOnceTheBufferIsPlayed) {
  // 1000 bytes/s; XOFF at 80 bytes in the buffer, XON at 20.
  load("echo off\npace 1000\nbuffer 100 80 20\n");
  voice_on();
  host("AT+VTX\r", 0);
  EXPECT_EQ(host(std::string(79, 'x'), 0), "");
  EXPECT_EQ(host("x", 0), "\x13");
  // 60 bytes must play before the buffer is down to 20: 60 ms.
  EXPECT_EQ(run_to(59), "");
  EXPECT_EQ(run_to(61), "\x11");
  // 20 left at 60 ms; the end waits for them to play out.
  EXPECT_EQ(host("\x10\x03", 61), "");
  EXPECT_EQ(run_to(79), "");
  EXPECT_EQ(run_to(82), "\r\nVCON\r\n");
  std::string log = m_->take_log();
  EXPECT_EQ(log.find("OVERRUN"), std::string::npos);
}

TEST_F(ModelTest, PacedPlaybackReportsAnOverrunWhenTheHostIgnoresXoff) {
  load("echo off\npace 1000\nbuffer 100 80 20\n");
  voice_on();
  host("AT+VTX\r", 0);
  EXPECT_EQ(host(std::string(150, 'x'), 0), "\x13");
  EXPECT_NE(m_->take_log().find("OVERRUN"), std::string::npos);
}

TEST_F(ModelTest, ReceiveDoublesDleInsertsEventsAndStopsOnAHostByte) {
  load(R"(echo on
record 1 tail "T" ->
  say "a\x10" "b"
  press 12
  event q
)");
  voice_on();
  EXPECT_EQ(host("AT+VRX\r"), "AT+VRX\r\r\nCONNECT\r\n" + std::string("a\x10\x10"
                                                                      "b"
                                                                      "\x10"
                                                                      "1\x10"
                                                                      "2\x10q",
                                                                      10));
  // XON and XOFF do not stop the stream; XOFF holds it.
  EXPECT_EQ(host("\x13"), "");
  // The first other byte stops it: the rest of "AT" CR is swallowed, not echoed or answered.
  EXPECT_EQ(host("AT\r"), "");
  EXPECT_EQ(host("\x11"), "T\x10\x03\r\nVCON\r\n");
  EXPECT_EQ(m_->mode(), Mode::kCommand);
  EXPECT_EQ(host("AT\r"), "AT\r\r\nOK\r\n");
}

TEST_F(ModelTest, ReceiveStopSendsTailDleEtxAndVconUnlessTheScenarioSaysOtherwise) {
  struct Case {
    const char* options;
    std::string after_stop;
    Mode mode;
  } cases[] = {
      {"", "\x10\x03\r\nVCON\r\n", Mode::kCommand},
      {"tail \"zz\"", "zz\x10\x03\r\nVCON\r\n", Mode::kCommand},
      {"novcon", "\x10\x03", Mode::kCommand},
      {"noetx", "", Mode::kDead},
  };
  for (const Case& c : cases) {
    load(std::string("echo off\nrecord any ") + c.options + " -> say abc\n");
    voice_on();
    EXPECT_EQ(host("AT+VRX\r"), "\r\nCONNECT\r\nabc");
    EXPECT_EQ(host("AT\r"), c.after_stop) << c.options;
    EXPECT_EQ(m_->mode(), c.mode) << c.options;
    EXPECT_EQ(m_->receptions().at(0).data,
              c.options == std::string("tail \"zz\"") ? "abczz" : "abc");
  }
}

TEST_F(ModelTest, ReceiveScriptWaitsPacesAndCanEndTheStreamItself) {
  load(R"(echo off
pace 1000
record 2 ->
  wait 1
  say "0123456789"*3
  zeros 0.02
  end
)");
  voice_on();
  host("AT+VRX\r", 0);
  EXPECT_EQ(run_to(500), "");  // record 2 is not this one: no script, the stream idles
  host("AT\r", 500);
  host("AT+VRX\r", 1000);
  // 1000 bytes/s, sent in slices of 10 ms.
  EXPECT_EQ(run_to(2009), "");
  EXPECT_EQ(run_to(2010), "0123456789");
  EXPECT_EQ(run_to(2029), "0123456789");
  std::string rest = run_to(2100);
  EXPECT_EQ(rest, "0123456789" + std::string(20, '\0') + "\x10\x03\r\nVCON\r\n");
  EXPECT_EQ(m_->mode(), Mode::kCommand);
  EXPECT_EQ(m_->receptions().size(), 2u);
}

// A quiet caller is the codec's silence, which decodes to (nearly) nothing at every width;
// zero bytes, which this codec decodes to a constant level, are there for who wants them.
TEST_F(ModelTest, SilenceIsTheCodecsSilenceAndZerosAreZeroBytes) {
  for (int vsm : {2, 3, 4}) {
    SCOPED_TRACE("AT+VSM=" + std::to_string(vsm));
    load("echo off\nrecord 1 -> silence 0.5; zeros 0.5\n");
    host("AT+FCLASS=8\r");
    host("AT+VSM=" + std::to_string(vsm) + "\r");
    host("AT+VLS=2\r");
    host("AT+VRX\r");
    run_to(10);
    const std::string sent = m_->receptions().at(0).data;
    const size_t half = static_cast<size_t>(vsm_rate(vsm) / 2);
    ASSERT_EQ(sent.size(), 2 * half);
    auto peak = [&](size_t from) {
      std::vector<int16_t> pcm = codec::decode(
          std::span(reinterpret_cast<const uint8_t*>(sent.data()) + from, half), vsm_bits(vsm));
      int p = 0;
      for (int16_t x : pcm) p = std::max(p, std::abs(static_cast<int>(x)));
      return p;
    };
    EXPECT_LT(peak(0), 100) << "silence must decode to silence";
    EXPECT_EQ(sent.substr(half), std::string(half, '\0'));
    EXPECT_GT(peak(half), 5000) << "zero bytes decode to a constant level";
  }
}

TEST_F(ModelTest, OperatorKeysFromRulesGoToTheKeyboard) {
  load("when \"AT+FCLASS=8\" -> default; key e\n");
  host("AT+FCLASS=8\r");
  EXPECT_EQ(m_->take_keys(), "e");
}

// A paced caller hears the bytes as the modem plays them: a key "at byte N" comes when byte N
// is played, not when it arrives; keys still come while the buffer plays out after DLE ETX,
// before VCON; the log tells how far the playback has played, and a buffer that runs dry.
TEST_F(ModelTest, PacedKeysComeWhenTheirByteIsPlayed) {
  load(
      "echo off\npace 1000\nbuffer 5000 4000 100\nplay 1 -> press 5 at byte 1500; press 6 at byte "
      "2900\n");
  voice_on();
  host("AT+VTX\r", 0);
  EXPECT_EQ(host(std::string(2000, 'x'), 0), "");  // all arrived at once
  EXPECT_EQ(run_to(1499), "");
  EXPECT_EQ(run_to(1500),
            "\x10"
            "5");
  EXPECT_EQ(run_to(2100), "");  // played out: a gap
  EXPECT_EQ(host(std::string(1000, 'y') + "\x10\x03", 2100), "");
  EXPECT_EQ(run_to(2999), "");
  EXPECT_EQ(run_to(3000),
            "\x10"
            "6");  // byte 2900 plays at 3.0 s, after the DLE ETX
  EXPECT_EQ(run_to(3100), "\r\nVCON\r\n");
  std::string log = m_->take_log();
  for (const char* line :
       {"    1.500 caller presses \"5\" at byte 1500 of playback 1 (2000 arrived)",
        "    1.024   playback 1 played to byte 1024",
        "    2.000   playback 1: buffer empty at byte 2000, the caller hears a gap",
        "    3.000 caller presses \"6\" at byte 2900 of playback 1 (3000 arrived)",
        "    3.100   playback 1 played out"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

// What another voice-modem program asks at its start: identification, S-register bits, flow
// control and the voice settings all get an answer, none an ERROR.
TEST_F(ModelTest, IdentificationSRegistersAndVoiceSettingsOfAPeerProgram) {
  struct Case {
    const char* command;
    const char* answer;
  } cases[] = {
      {"ATI", "\r\n1496\r\n\r\nOK\r\n"},
      {"ATI0", "\r\n1496\r\n\r\nOK\r\n"},
      {"ATI1", "\r\n5CD1\r\nU1496E  V 6.15 M\r\n\r\nOK\r\n"},
      {"AT+FMFR?", "\r\nZyXEL\r\n\r\nOK\r\n"},
      {"AT+FMDL?", "\r\nU-1496E\r\n\r\nOK\r\n"},
      {"AT+FREV?", "\r\nV 6.15\r\n\r\nOK\r\n"},
      {"AT+FLO=2", "\r\nOK\r\n"},
      {"ATS40.3=1", "\r\nOK\r\n"},
      {"ATS40?", "\r\n8\r\n\r\nOK\r\n"},
      {"ATS40.3?", "\r\n1\r\n\r\nOK\r\n"},
      {"ATS0=0S7=60", "\r\nOK\r\n"},
      {"ATS7?", "\r\n60\r\n\r\nOK\r\n"},
      {"ATS40.9=1", "\r\nERROR\r\n"},
      {"AT+VIT=10", "\r\nOK\r\n"},
      {"AT+VDH=0", "\r\nOK\r\n"},
      {"AT+VDD=0,0", "\r\nOK\r\n"},
      {"AT+VGT=128", "\r\nOK\r\n"},
      {"AT+VGR=128", "\r\nOK\r\n"},
      {"AT+VRA=50", "\r\nOK\r\n"},
      {"AT+VRN=10", "\r\nOK\r\n"},
      // fax class 2.0 set-up: accepted, read back as set, ranges on =?
      {"AT+FCLASS=2.0", "\r\nOK\r\n"},
      {"AT+FAA=1;+FCR=1", "\r\nOK\r\n"},
      {"AT+FAA?", "\r\n1\r\n\r\nOK\r\n"},
      {"AT+FBO=0", "\r\nOK\r\n"},
      {"AT+FNR=1,1,1,0", "\r\nOK\r\n"},
      {"AT+FNR?", "\r\n1,1,1,0\r\n\r\nOK\r\n"},
      {"AT+FLI=\" \"", "\r\nOK\r\n"},
      {"AT+FCC=1,5,0,2,0,0,0,0", "\r\nOK\r\n"},
      {"AT+FCC?", "\r\n1,5,0,2,0,0,0,0\r\n\r\nOK\r\n"},
      {"AT+FBO", "\r\nERROR\r\n"},
      {"AT+FXYZ=1", "\r\nERROR\r\n"},
  };
  load("echo off");
  for (const Case& c : cases) EXPECT_EQ(host(std::string(c.command) + "\r"), c.answer) << c.command;
}

// DLE "!" ends a receive with no CR behind it: the next command is answered, not swallowed.
TEST_F(ModelTest, ReceiveStoppedByDleBangLeavesTheNextCommand) {
  load("echo off\nrecord 1 -> say ab\n");
  voice_on();
  EXPECT_EQ(host("AT+VRX\r"), "\r\nCONNECT\r\nab");
  EXPECT_EQ(host("\x10!"), "\x10\x03\r\nVCON\r\n");
  EXPECT_EQ(host("AT+VLS=0\r"), "\r\nOK\r\n");
}

// Two calls in a row: rings with the caller-ID lines between the first and the second, the
// answer takes the line, a reset puts it back, and the next call rings only after that.
TEST_F(ModelTest, CallsComeOneAfterAnotherWithCallerIdBetweenTheRings) {
  load(
      "echo off\n"
      "call after 1 rings 3 every 2 number 0123456789 name \"ALICE B\" date 1218 time 1840\n"
      "call after 0.5 rings 2 every 1 number P cid caller\n");
  EXPECT_EQ(run_to(999), "");
  EXPECT_EQ(run_to(1000), "\r\nRING\r\n");
  EXPECT_EQ(run_to(2000),
            "\r\nDATE = 1218\r\nTIME = 1840\r\nNMBR = 0123456789\r\nNAME = ALICE B\r\n");
  EXPECT_EQ(run_to(3000), "\r\nRING\r\n");
  EXPECT_EQ(host("AT+FCLASS=8\r", 3500), "\r\nOK\r\n");
  EXPECT_FALSE(m_->off_hook());
  EXPECT_EQ(host("AT+VLS=2\r"), "\r\nVCON\r\n");
  EXPECT_TRUE(m_->off_hook());
  EXPECT_EQ(run_to(20000), "");  // answered: no more rings, and the next call waits
  EXPECT_EQ(host("ATZ\r", 20000), "\r\nOK\r\n");
  EXPECT_FALSE(m_->off_hook());
  EXPECT_EQ(run_to(20499), "");
  EXPECT_EQ(run_to(20500), "\r\nRING\r\n");
  EXPECT_EQ(run_to(21000), "\r\nCALLER NUMBER: P\r\n");
  EXPECT_EQ(run_to(21500), "\r\nRING\r\n");
  EXPECT_EQ(run_to(30000), "");  // nobody answers call 2: the caller gives up
  std::string log = m_->take_log();
  EXPECT_NE(log.find("call 1 answered after 2 rings"), std::string::npos) << log;
  EXPECT_NE(log.find("call 2 not answered after 2 rings"), std::string::npos) << log;
  EXPECT_NE(log.find("line off-hook (AT+VLS=2)"), std::string::npos) << log;
  EXPECT_NE(log.find("line on-hook (ATZ)"), std::string::npos) << log;
  ASSERT_EQ(m_->offhook_spells().size(), 1u);
  EXPECT_EQ(m_->offhook_spells()[0], std::make_pair(Micros{3500 * kMs}, Micros{20000 * kMs}));
  m_->finish(30000 * kMs);
  EXPECT_NE(
      m_->take_log().find("hook report: off-hook 3.500-20.000 (16.500 s); on-hook at the end"),
      std::string::npos);
}

TEST_F(ModelTest, CommandsTakeTheLineAndPutItBack) {
  struct Case {
    std::vector<std::string> commands;
    bool off_hook;
  } cases[] = {
      {{"ATH1"}, true},
      {{"ATH1", "ATH0"}, false},
      {{"ATH1", "ATH"}, false},
      {{"ATH1", "ATZ"}, false},
      {{"AT+FCLASS=8", "AT+VLS=2"}, true},
      {{"AT+FCLASS=8", "AT+VLS=2", "AT+VLS=0"}, false},
      {{"AT+FCLASS=8", "AT+VLS=2", "AT+FCLASS=0"}, false},
      {{"AT+FCLASS=8", "AT+VLS=2", "ATZ"}, false},
      {{"AT+VLS=2"}, false},  // ERROR outside the voice class
      {{"AT+FCLASS=8", "ATA"}, true},
      {{"ATA"}, false},  // NO CARRIER: the modem gives the line up again
      {{"AT+FCLASS=8", "ATDT0123"}, true},
      {{"ATH1", "+++ATHZ"}, false},
  };
  for (const Case& c : cases) {
    load("echo off");
    for (const std::string& cmd : c.commands) host(cmd + "\r");
    EXPECT_EQ(m_->off_hook(), c.off_hook) << ::testing::PrintToString(c.commands);
  }
}

// The caller hangs up: the modem reports the busy tone in the voice stream, once a second, in
// this receive session and the next ones, and the caller's script is over.
TEST_F(ModelTest, CallerWhoHangsUpIsReportedAsABusyToneUntilTheLineIsPutBack) {
  load(
      "echo off\n"
      "call after 0 rings 1 every 1\n"
      "record 1 -> say ab; hangup; say never\n"
      "record 2 -> say never\n");
  EXPECT_EQ(run_to(0), "\r\nRING\r\n");
  voice_on();
  EXPECT_EQ(host("AT+VRX\r", 100),
            "\r\nCONNECT\r\nab\x10"
            "b");
  EXPECT_EQ(run_to(2100),
            "\x10"
            "b\x10"
            "b");
  EXPECT_EQ(host("AT\r"), "\x10\x03\r\nVCON\r\n");
  EXPECT_EQ(run_to(5000), "");  // no stream, no busy report
  EXPECT_EQ(host("AT+VRX\r"),
            "\r\nCONNECT\r\n\x10"
            "b");
  EXPECT_EQ(host("AT\r", 5200), "\x10\x03\r\nVCON\r\n");
  host("ATZ\r");
  EXPECT_FALSE(m_->off_hook());
  EXPECT_NE(m_->take_log().find("call 1 ends"), std::string::npos);

  // During a playback, at a byte count.
  load("echo off\ncall after 0 rings 1\nplay 1 -> hangup at byte 3; press 1 at byte 4\n");
  run_to(0);
  voice_on();
  host("AT+VTX\r");
  EXPECT_EQ(host("abcd"),
            "\x10"
            "b");  // no key: the caller is gone
  EXPECT_EQ(host("\x10\x03"), "\r\nVCON\r\n");

  // In a data connection the carrier goes: NO CARRIER, and the modem is on-hook.
  load("echo off\ncall after 0 rings 1 hangup after 1\nwhen \"ATA\" -> reply \"CONNECT 14400\"\n");
  run_to(0);
  EXPECT_EQ(host("ATA\r", 500), "\r\nCONNECT 14400\r\n");
  EXPECT_TRUE(m_->off_hook());
  EXPECT_EQ(run_to(1500), "\r\nNO CARRIER\r\n");
  EXPECT_FALSE(m_->off_hook());
  EXPECT_EQ(host("AT\r"), "\r\nOK\r\n");
}

TEST_F(ModelTest, ACallsScriptsCountItsOwnSessions) {
  load(
      "echo off\n"
      "record 1 -> say global\n"
      "call after 0 rings 1\n"
      "call after 0 rings 1\n"
      "record 1 -> say two\n");
  run_to(0);
  voice_on();
  EXPECT_EQ(host("AT+VRX\r"), "\r\nCONNECT\r\nglobal");
  host("AT\r");
  EXPECT_EQ(host("ATZ\r"), "\r\nOK\r\n\r\nRING\r\n");  // call 2 comes at once
  voice_on();
  EXPECT_EQ(host("AT+VRX\r"), "\r\nCONNECT\r\ntwo");
}

TEST_F(ModelTest, DtrDropHangsUpAndEndsAVoiceSession) {
  load("echo off\nrecord 1 -> say abc\n");
  voice_on();
  EXPECT_EQ(host("AT+VRX\r"), "\r\nCONNECT\r\nabc");
  EXPECT_TRUE(m_->off_hook());
  m_->dtr_drop(200 * kMs);
  EXPECT_FALSE(m_->off_hook());
  EXPECT_EQ(m_->mode(), Mode::kCommand);
  EXPECT_EQ(host("AT\r"), "\r\nOK\r\n");
  EXPECT_NE(m_->take_log().find("receive 1 ends: DTR dropped"), std::string::npos);
}

}  // namespace
}  // namespace sim
