#include "frontend/pelk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "host/exit.h"
#include "modem/exitcodes.h"
#include "testkit/exit_code.h"
#include "testkit/fake_host.h"
#include "testkit/scratch_dir.h"

namespace frontend {
namespace {

namespace fs = std::filesystem;
using testkit::at;
using testkit::Centis;

constexpr Centis kStart = at(12, 0, 0);
constexpr char kDefaultInit[] = "+++ATHZ\rATZ\rATM0X6#B1+FCLASS=6\r";

// A scratch working directory and a fake host over it, with a modem on one port that echoes
// each command line and answers it from a table, some time after the command's CR.
class PelkTest : public ::testing::Test {
 public:
  struct Answer {
    Centis after = 0;  // hundredths of a second after the command
    std::string bytes;
  };

 protected:
  PelkTest() {
    h = std::make_unique<testkit::FakeHost>(dir_.str());
    attach(1);
  }

  void attach(int16_t n) {
    testkit::FakeSerialPort& p = h->port(n);
    p.on_write = [this, &p](uint8_t c) {
      if (c != '\r') {
        line_ += static_cast<char>(c);
        return;
      }
      p.feed(line_ + "\r");
      auto it = answers.find(line_);
      if (it != answers.end()) {
        for (const Answer& a : it->second) p.feed_at(h->clk.t + a.after, a.bytes);
      }
      commands.push_back(line_);
      line_.clear();
    };
  }
  // The usual modem: OK to the three default commands, a ring 3 s after the third, and the
  // given connect report 1 s after ATA.
  void usual_modem(const std::string& connect = "\r\nCONNECT 14400/ARQ\r\n") {
    answers["+++ATHZ"] = {{5, "\r\nOK\r\n"}};
    answers["ATZ"] = {{5, "\r\nOK\r\n"}};
    answers["ATM0X6#B1+FCLASS=6"] = {{5, "\r\nOK\r\n"}, {300, "\r\nRING\r\n"}};
    answers["ATA"] = {{100, connect}};
  }
  void write(const std::string& name, const std::string& contents) {
    std::ofstream(dir_ / name, std::ios::binary) << contents;
  }
  void make_read_only(const std::string& name) { chmod((dir_ / name).c_str(), 0444); }
  int run(std::vector<const char*> args = {}) {
    args.insert(args.begin(), "pelk");
    return pelk(*h, static_cast<int>(args.size()), args.data());
  }
  testkit::FakeSerialPort& port(int16_t n = 1) { return h->port(n); }
  // A new host and modem over the same directory, for one more run in the same test.
  void fresh() {
    h = std::make_unique<testkit::FakeHost>(dir_.str());
    attach(1);
  }

  std::unique_ptr<testkit::FakeHost> h;
  std::map<std::string, std::vector<Answer>> answers;
  std::vector<std::string> commands;

 private:
  testkit::ScratchDir dir_{"pelk"};
  std::string line_;
};

TEST_F(PelkTest, DefaultRunInitialisesWaitsForTheRingAndAnswers) {
  usual_modem();
  std::vector<Centis> sent;
  auto peer = port().on_write;
  port().on_write = [&](uint8_t c) {
    sent.push_back(h->clk.t);
    peer(c);
  };
  EXPECT_EQ(run(), exitcodes::kConnect14400);
  EXPECT_EQ(port().written, std::string(kDefaultInit) + "ATA\r");
  // "~+++~": 2 s before the plus signs and 2 s after them.
  EXPECT_EQ(sent[0], kStart + 200);
  EXPECT_EQ(sent[3], kStart + 400);
  // The 10 ms pause after the first OK (which came 50 ms after the command).
  EXPECT_EQ(sent[8], sent[7] + 5 + 1);
  // The trace: what was sent, what was received, a line end behind each awaited reply.
  EXPECT_EQ(h->con.out,
            "+++ATHZ\r+++ATHZ\r\r\nOK\r\n"
            "ATZ\r\r\nATZ\r\r\nOK\r\n"
            "ATM0X6#B1+FCLASS=6\r\r\nATM0X6#B1+FCLASS=6\r\r\nOK\r\n"
            "\r\n\r\nRING\r\n"  // the CR LF left behind the OK, then the ring
            "ATA\r\r\nATA\r\r\nCONNECT\r\n 14400/ARQ\r");
  EXPECT_EQ(port().ready(), true);  // the LF behind the connect line is left alone
}

TEST_F(PelkTest, ArgumentEEndsAfterTheThirdOk) {
  usual_modem();
  write("CALLBACK", "ATDT123|\r\n");
  EXPECT_EQ(run({"e"}), exitcodes::kNormal);
  EXPECT_EQ(port().written, kDefaultInit);
}

TEST_F(PelkTest, OnlyTheFirstWordOfTheCommandLineCounts) {
  usual_modem();
  EXPECT_EQ(run({"e", "x"}), exitcodes::kNormal);
}

TEST_F(PelkTest, OtherArgumentsHaveNoEffect) {
  for (const char* arg : {"E", "e1", "-e", "ee"}) {
    SCOPED_TRACE(arg);
    usual_modem();
    commands.clear();
    port().written.clear();
    EXPECT_EQ(run({arg}), exitcodes::kConnect14400);
    EXPECT_EQ(port().written, std::string(kDefaultInit) + "ATA\r");
  }
}

TEST_F(PelkTest, AnswerFileSkipsInitAndRingAndTheArgument) {
  write("ANSWER", "");
  answers["ATA"] = {{100, "\r\nCONNECT 2400\r\n"}};
  EXPECT_EQ(run({"e"}), exitcodes::kConnect2400);
  EXPECT_EQ(port().written, "ATA\r");
  EXPECT_EQ(h->clk.t, kStart + 100);  // answered at once
}

TEST_F(PelkTest, AnswerAndCallbackDialAtOnce) {
  write("answer", "x");
  write("CallBack", "ATDT5551234\r\nsecond line\r\n");
  answers["ATDT5551234"] = {{2000, "\r\nCONNECT 9600\r\n"}};
  EXPECT_EQ(run(), exitcodes::kConnect9600);
  EXPECT_EQ(port().written, "ATDT5551234\r");
}

TEST_F(PelkTest, CallbackAfterInitInsteadOfTheRing) {
  usual_modem();
  answers["ATM0X6#B1+FCLASS=6"] = {{5, "\r\nOK\r\n"}};  // no ring: none is awaited
  write("CALLBACK", "ATDT1");
  answers["ATDT1"] = {{100, "\r\nCONNECT FAX\r\n"}};
  EXPECT_EQ(run(), exitcodes::kFax);
  EXPECT_EQ(port().written, std::string(kDefaultInit) + "ATDT1\r");
}

TEST_F(PelkTest, EmptyCallbackSendsALoneCr) {
  write("ANSWER", "");
  write("CALLBACK", "");
  answers[""] = {{100, "\r\nCONNECT 1200\r\n"}};
  EXPECT_EQ(run(), exitcodes::kConnect1200);
  EXPECT_EQ(port().written, "\r");
}

TEST_F(PelkTest, CallbackOf255CharactersGoesOutWithoutItsCr) {
  write("ANSWER", "");
  write("CALLBACK", "ATD" + std::string(300, '9') + "\r\n");
  EXPECT_EQ(run(), exitcodes::kNoReply);  // the modem waits for the CR; 80 s
  EXPECT_EQ(port().written, "ATD" + std::string(252, '9'));
  EXPECT_EQ(h->clk.t, kStart + 8100);
}

TEST_F(PelkTest, CallbackCommandsActAsCommands) {
  write("ANSWER", "");
  write("CALLBACK", "~ATDT1");
  answers["ATDT1"] = {{100, "\r\nCONNECT 4800\r\n"}};
  EXPECT_EQ(run(), exitcodes::kConnect4800);
  EXPECT_EQ(port().written, "ATDT1\r");
}

struct WaitCase {
  const char* name;
  std::string ini;  // PELK3.INI, or "" for none
  std::map<std::string, std::vector<PelkTest::Answer>> answers;
  std::string written;
  Centis end;  // when the program ended with 50
};

class PelkTimeoutTest : public PelkTest, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(PelkTimeoutTest, EndsWith50AfterItsWait) {
  const WaitCase& c = GetParam();
  if (!c.ini.empty()) write("PELK3.INI", c.ini);
  answers = c.answers;
  EXPECT_EQ(run(), exitcodes::kNoReply);
  EXPECT_EQ(port().written, c.written);
  EXPECT_EQ(h->clk.t, c.end);
  EXPECT_LT(h->idles, 100);  // one idle per second or so: no spinning
}

const std::map<std::string, std::vector<PelkTest::Answer>> kInitOnly = {
    {"A", {{5, "\r\nOK\r\n"}}}, {"B", {{5, "\r\nOK\r\n"}}}, {"C", {{5, "\r\nOK\r\n"}}}};

INSTANTIATE_TEST_SUITE_P(
    Pelk, PelkTimeoutTest,
    ::testing::Values(
        // The first command unanswered: 10 s from the start of its wait (after the 4 s of "~").
        WaitCase{"InitCommand10s", "", {}, "+++ATHZ\r", kStart + 400 + 1100},
        WaitCase{"InitAnsweredWithError",
                 "",
                 {{"+++ATHZ", {{5, "\r\nERROR\r\n"}}}},
                 "+++ATHZ\r",
                 kStart + 400 + 1100},
        // Commands ready at once: A goes out at 12:00:00.00, B at .06, C at .12, and the ring
        // wait starts at .17, still in the second 12:00:00.
        WaitCase{"RingTimeout3", "1\r\nA|\r\nB|\r\nC|\r\nD|\r\n3\r\n", kInitOnly, "A\rB\rC\r",
                 kStart + 400},
        WaitCase{"RingTimeout0", "1\r\nA|\r\nB|\r\nC|\r\nD|\r\n0\r\n", kInitOnly, "A\rB\rC\r",
                 kStart + 100},
        WaitCase{"RingTimeoutNegative", "1\r\nA|\r\nB|\r\nC|\r\nD|\r\n-5\r\n", kInitOnly,
                 "A\rB\rC\r", kStart + 17},
        WaitCase{"Connect80s",
                 "1\r\nA|\r\nB|\r\nC|\r\nD|\r\n3\r\n",
                 {{"A", {{5, "OK"}}}, {"B", {{5, "OK"}}}, {"C", {{5, "OK"}, {50, "RING"}}}},
                 "A\rB\rC\rD\r",
                 kStart + 8100},
        // Only the first line: nothing is sent, "OK" is still awaited.
        WaitCase{"OnlyTheFirstLine", "1\r\n", {}, "", kStart + 1100}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PelkTest, RingJustInTimeIsAnswered) {
  write("PELK3.INI", "1\r\nA|\r\nB|\r\nC|\r\nATA|\r\n3\r\n");
  answers = kInitOnly;
  // C goes out at 12:00:00.12; the wait of 3 s ends when the clock shows 12:00:04.
  answers["C"].push_back({387, "RING"});
  answers["ATA"] = {{100, "CONNECT 7200\r"}};
  EXPECT_EQ(run(), exitcodes::kConnect7200);
}

TEST_F(PelkTest, LocalKeysDuringTheRingWait) {
  for (auto [key, code] : {std::pair{"l", exitcodes::kLocalL}, {"e", exitcodes::kLocalE}}) {
    SCOPED_TRACE(key);
    usual_modem();
    answers["ATM0X6#B1+FCLASS=6"] = {{5, "\r\nOK\r\n"}};
    h->con.press_at(h->clk.t + 3000, key);
    EXPECT_EQ(run(), code);
  }
}

TEST_F(PelkTest, UpperCaseKeysDoNothing) {
  usual_modem();
  h->con.press("ELx");
  EXPECT_EQ(run(), exitcodes::kConnect14400);
}

TEST_F(PelkTest, PelkIniSettingsAreUsed) {
  // An empty first line: the port comes from line 2 and every later value shifts by one.
  write("PELK3.INI", "\r\n0\r\nA|\r\nB|\r\nC|\r\nANS |\r\n5\r\nignored\r\n");
  attach(0);
  answers = kInitOnly;
  answers["C"].push_back({450, "RING"});
  answers["ANS "] = {{100, "CONNECT 16800\r"}};
  EXPECT_EQ(run(), exitcodes::kConnect16800);
  EXPECT_EQ(port(0).written, "A\rB\rC\rANS \r");
  EXPECT_EQ(port(1).written, "");
}

TEST_F(PelkTest, AWordForThePortIsError106) {
  write("PELK3.INI", "COM2\r\nATZ|\r\n");
  EXPECT_EQ(run(), host::kBadNumber);
  EXPECT_EQ(h->con.out, "Runtime error 106 at 0400:0010.\r\n");
  EXPECT_EQ(port().written, "");
}

TEST_F(PelkTest, ReadOnlyFilesCountAsAbsent) {
  write("PELK3.INI", "COM2\r\n");  // would be error 106 if read
  make_read_only("PELK3.INI");
  write("ANSWER", "");
  make_read_only("ANSWER");
  usual_modem();
  EXPECT_EQ(run(), exitcodes::kConnect14400);
  EXPECT_EQ(port().written, std::string(kDefaultInit) + "ATA\r");
}

TEST_F(PelkTest, APortThatCannotBeOpenedEndsWithItsError) {
  h->refuse[1] = host::kFileNotFound;
  EXPECT_EQ(run(), host::kFileNotFound);
  EXPECT_NE(h->con.out.find("COM2"), std::string::npos);
  EXPECT_NE(h->con.out.find("Runtime error 002 at "), std::string::npos);
}

// A modem that says no data connection will come ends the connect wait at once with 50,
// instead of after 80 s; the report after it is not read as a connect line.
TEST_F(PelkTest, NoConnectionReportsEndTheConnectWaitAtOnce) {
  for (const char* report : {"VCON", "NO CARRIER", "BUSY", "NO ANSWER", "NO DIALTONE", "ERROR"}) {
    SCOPED_TRACE(report);
    fresh();
    answers.clear();
    write("ANSWER", "");
    answers["ATA"] = {{100, std::string("\r\n") + report + "\r\nCONNECT 14400\r\n"}};
    EXPECT_EQ(run(), exitcodes::kNoReply);
    EXPECT_LT(h->clk.t, kStart + 200);  // at the report, not 80 s later
    EXPECT_EQ(h->con.out, std::string("ATA\rATA\r\r\n") + report + "\r\n");
  }
}

// Only whole reports count, by the matching rule of every wait: a broken "NO CARRIE" or a
// "VCONNECT" without its blank is no reason to stop; the keys and the 80 s still act.
TEST_F(PelkTest, TheConnectWaitKeepsItsOtherEnds) {
  write("ANSWER", "");
  answers["ATA"] = {{100, "\r\nNO CARRIE\r\nVCO CONNECT 2400\r"}};
  EXPECT_EQ(run(), exitcodes::kConnect2400);

  fresh();
  answers["ATA"] = {{100, "\r\nNO CARRIE\r\n"}};
  EXPECT_EQ(run(), exitcodes::kNoReply);
  EXPECT_EQ(h->clk.t, kStart + 8100);  // 80 to 81 s after ATA

  fresh();
  h->con.press_at(kStart + 500, "l");
  EXPECT_EQ(run(), exitcodes::kLocalL);
}

TEST(ConnectCode, FirstTextOfTheTableDecides) {
  struct Case {
    const char* line;
    int code;
  } cases[] = {
      {" 14400/ARQ\r", 108},
      {" 12000\r", 107},
      {" 1200/75\r", 102},
      {" 19200\r", 50},
      {" FAX\r", 51},
      {" 9600 FAX\r", 51},
      {"\r", 50},
      {" fax\r", 50},
      {" 38400\r", 110},
      {" 16800\r", 109},
      {" 7200\r", 105},
      {" 4800\r", 104},
      {" 2400\r", 103},
      {"/1200\r", 50},
      {" 1200 12000\r", 107},
      {" 2400 38400\r", 110},
      {"FAX 9600\r", 106},
      {" 96000\r", 106},
  };
  for (const Case& c : cases) EXPECT_EQ(connect_code(c.line), c.code) << c.line;
}

class EvalconnectTest : public ::testing::Test {
 protected:
  int run() {
    link.lastchar = 'T';
    return testkit::exit_code([&] { evalconnect(link, 1); });
  }
  testkit::FakeHost h;
  modem::ModemLink link{h, modem::Echo::kInPortread};
};

TEST_F(EvalconnectTest, ReadsUpToTheCrAndShowsEveryByte) {
  h.port(1).feed(" 2400/ARQ\r\nNEXT");
  EXPECT_EQ(run(), exitcodes::kConnect2400);
  EXPECT_EQ(h.con.out, " 2400/ARQ\r");
  EXPECT_EQ(h.port(1).read(), '\n');
}

TEST_F(EvalconnectTest, WaitsForLateBytesWithoutSpinningAndIgnoresKeys) {
  h.port(1).feed_at(at(12, 0, 30), " 48");
  h.port(1).feed_at(at(12, 5, 0), "00\r");
  h.con.press("el");
  EXPECT_EQ(run(), exitcodes::kConnect4800);
  EXPECT_LE(h.idles, 3);
  EXPECT_TRUE(h.con.key_pressed());
}

TEST_F(EvalconnectTest, KeepsTheFirst255CharactersAndShowsAll) {
  const std::string line = std::string(254, 'x') + " 9600\r";
  h.port(1).feed(line);
  EXPECT_EQ(run(), exitcodes::kNoReply);  // " 9600" lies past the 255th character
  EXPECT_EQ(h.con.out, line);
  h.port(1).feed(std::string(250, 'x') + " 9600\r");
  h.con.out.clear();
  EXPECT_EQ(run(), exitcodes::kConnect9600);
}

// A fake host that fails a loop which keeps calling idle without the clock moving.
class SpinGuardHost : public testkit::FakeHost {
 public:
  void idle(const host::Wake& w) override {
    if (clk.t == last_ && ++still_ > 1000) throw std::runtime_error("the loop spins");
    if (clk.t != last_) still_ = 0;
    last_ = clk.t;
    FakeHost::idle(w);
  }

 private:
  Centis last_ = -1;
  int still_ = 0;
};

TEST(EvalconnectBreak, CtrlBreakEndsTheReadWithoutSpinning) {
  SpinGuardHost h;
  modem::ModemLink link(h, modem::Echo::kInPortread);
  link.lastchar = 'T';
  h.port(1).feed_at(at(12, 1, 0), " 2400\r");  // the modem is slow to finish the line
  h.con.press_break();
  int code = -1;
  try {
    evalconnect(link, 1);
  } catch (const host::ProgramExit& e) {
    code = e.code;
  }
  EXPECT_EQ(code, exitcodes::kBreak);
  EXPECT_EQ(h.con.out, "^C\r\n");
  EXPECT_EQ(h.clk.t, at(12, 0, 0));
}

TEST(ReadSettings, DefaultsOnlyWithoutTheFile) {
  testkit::ScratchDir dir("pelkini");
  testkit::FakeHost h(dir.str());
  PelkSettings s = read_settings(h);
  EXPECT_EQ(s.comport, 1);
  EXPECT_EQ(s.initcmds[0], "~+++~ATHZ|");
  EXPECT_EQ(s.initcmds[1], "ATZ|");
  EXPECT_EQ(s.initcmds[2], "ATM0X6#B1+FCLASS=6|");
  EXPECT_EQ(s.answercmd, "ATA|");
  EXPECT_EQ(s.ringtimeout, 180);
  dir.write("pelk3.ini", "2 x\r\n a \r\x1a");
  s = read_settings(h);
  EXPECT_EQ(s.comport, 2);
  EXPECT_EQ(s.initcmds[0], " a ");
  EXPECT_EQ(s.initcmds[1], "");
  EXPECT_EQ(s.initcmds[2], "");
  EXPECT_EQ(s.answercmd, "");
  EXPECT_EQ(s.ringtimeout, 0);
}

}  // namespace
}  // namespace frontend
