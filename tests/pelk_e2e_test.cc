// pelk end to end: the real program against the simulated modem on a pseudo-terminal.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>
#include <string>

#include "tests/e2e_harness.h"

namespace {

// Init commands without the "~" pauses of the defaults, so that a run takes a fraction of a
// second; the ring time-out is 5 s.
constexpr char kFastIni[] = "1\r\nATH|\r\nATZ|\r\nATM0X6#B1+FCLASS=6|\r\nATA|\r\n5\r\n";
constexpr char kFastInit[] = "ATH\rATZ\rATM0X6#B1+FCLASS=6\r";
// The modem rings shortly after the last init command.
constexpr char kRingAfterInit[] = "when \"ATM0X6#B1+FCLASS=6\" -> default; wait 0.2; reply RING\n";

class PelkE2E : public e2e::ScratchDir {
 protected:
  e2e::SimRun pelk(const std::string& scenario) {
    e2e::SimRun r = run_of("pelk");
    r.scenario = scenario;
    r.time_limit_ms = 15000;
    return r;
  }
  void make_read_only(const std::string& name) { chmod(path(name).c_str(), 0444); }
};

struct ConnectCase {
  const char* name;
  std::string report;  // what the modem answers to ATA
  int code;
};

class PelkConnect : public PelkE2E, public ::testing::WithParamInterface<ConnectCase> {};

TEST_P(PelkConnect, ExitCodeOfTheConnectLine) {
  const ConnectCase& c = GetParam();
  write("PELK3.INI", kFastIni);
  e2e::RunResult res = e2e::run_with_sim(
      pelk(std::string(kRingAfterInit) + "when \"ATA\" -> wait 0.2; reply " + c.report + "\n"));
  EXPECT_EQ(res.exit_code, c.code) << e2e::printable(res.console) << "\n" << res.log;
  EXPECT_EQ(res.received, std::string(kFastInit) + "ATA\r");
}

INSTANTIATE_TEST_SUITE_P(Table, PelkConnect,
                         ::testing::Values(ConnectCase{"Arq14400", "\"CONNECT 14400/ARQ\"", 108},
                                           ConnectCase{"Plain12000", "\"CONNECT 12000\"", 107},
                                           ConnectCase{"Split1200_75", "\"CONNECT 1200/75\"", 102},
                                           ConnectCase{"Unknown19200", "\"CONNECT 19200\"", 50},
                                           ConnectCase{"Fax", "\"CONNECT FAX\"", 51},
                                           ConnectCase{"FaxBeats9600", "\"CONNECT 9600 FAX\"", 51},
                                           ConnectCase{"ConnectAlone", "CONNECT", 50},
                                           ConnectCase{"FaxLowerCase", "\"CONNECT fax\"", 50},
                                           ConnectCase{"Speed38400", "\"CONNECT 38400\"", 110}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PelkE2E, TraceShowsWhatWasSentAndReceived) {
  write("PELK3.INI", kFastIni);
  e2e::RunResult res = e2e::run_with_sim(
      pelk(std::string(kRingAfterInit) + "when \"ATA\" -> reply \"CONNECT 2400\"\n"));
  EXPECT_EQ(res.exit_code, 103);
  // Each command as sent, then what came back (the echo, the reply, a CR LF left from the
  // last wait), a line end after each awaited text, and the connect line up to its CR.
  EXPECT_EQ(e2e::printable(res.console),
            e2e::printable("ATH\rATH\r\r\nOK\r\n"
                           "ATZ\r\r\nATZ\r\r\nOK\r\n"
                           "ATM0X6#B1+FCLASS=6\r\r\nATM0X6#B1+FCLASS=6\r\r\nOK\r\n"
                           "\r\n\r\nRING\r\n"
                           "ATA\r\r\nATA\r\r\nCONNECT\r\n 2400\r"));
}

TEST_F(PelkE2E, ConnectLineOver255Characters) {
  write("ANSWER", "");
  // " 9600" beyond the 255th character is dropped from the line but still shown.
  e2e::RunResult res =
      e2e::run_with_sim(pelk("when \"ATA\" -> reply \"CONNECT\" \"x\"*300 \" 9600\"\n"));
  EXPECT_EQ(res.exit_code, 50);
  EXPECT_NE(res.console.find(std::string(300, 'x') + " 9600\r"), std::string::npos)
      << e2e::printable(res.console);
  e2e::RunResult kept =
      e2e::run_with_sim(pelk("when \"ATA\" -> reply \"CONNECT\" \"x\"*240 \" 9600\"\n"));
  EXPECT_EQ(kept.exit_code, 106);
}

TEST_F(PelkE2E, DefaultsWithoutPelkIni) {
  // The default first command waits 2 s twice; ten times faster under faketime.
  e2e::SimRun r =
      pelk(std::string("when \"ATM0X6#B1+FCLASS=6\" -> default; wait 0.2; reply RING\n"
                       "when \"ATA\" -> reply \"CONNECT 14400\"\n"));
  r.faketime = "2024-01-01 12:00:00 x10";
  e2e::RunResult res = e2e::run_with_sim(r);
  EXPECT_EQ(res.exit_code, 108) << res.log;
  EXPECT_EQ(res.received, "+++ATHZ\rATZ\rATM0X6#B1+FCLASS=6\rATA\r");
}

TEST_F(PelkE2E, ReadOnlyPelkIniIsTreatedAsAbsent) {
  write("PELK3.INI", "COM2\r\n");  // error 106 if it were read
  make_read_only("PELK3.INI");
  e2e::SimRun r = pelk(std::string(kRingAfterInit) + "when \"ATA\" -> reply \"CONNECT 4800\"\n");
  r.faketime = "2024-01-01 12:00:00 x10";
  e2e::RunResult res = e2e::run_with_sim(r);
  EXPECT_EQ(res.exit_code, 104) << res.log;
  EXPECT_EQ(res.received, "+++ATHZ\rATZ\rATM0X6#B1+FCLASS=6\rATA\r");
}

TEST_F(PelkE2E, AWordInsteadOfTheNumberIs106) {
  write("PELK3.INI", "COM2\r\nATZ|\r\n");
  e2e::RunResult res = e2e::run_with_sim(pelk(""));
  EXPECT_EQ(res.exit_code, 106);
  EXPECT_EQ(res.console, "Runtime error 106 at 0400:0010.\r\n");
  EXPECT_EQ(res.received, "");
}

TEST_F(PelkE2E, AnEmptyFirstLineShiftsEveryLine) {
  // The port comes from line 2, the commands from lines 3 to 6, the ring time-out from 7.
  write("PELK3.INI", "\r\n1\r\nATH|\r\nATZ|\r\nATM0X6#B1+FCLASS=6|\r\nATA|\r\n5\r\n");
  e2e::RunResult res = e2e::run_with_sim(
      pelk(std::string(kRingAfterInit) + "when \"ATA\" -> reply \"CONNECT 7200\"\n"));
  EXPECT_EQ(res.exit_code, 105);
  EXPECT_EQ(res.received, std::string(kFastInit) + "ATA\r");
}

TEST_F(PelkE2E, ShortPelkIniLeavesEmptyCommandsAndNoRingTime) {
  // Only the port: nothing is sent, "OK" is still awaited three times (the modem here says
  // it on its own), then the ring wait of 0 s ends at the next change of the second.
  write("PELK3.INI", "1\r\n");
  e2e::RunResult res = e2e::run_with_sim(pelk("at 0.1 every 0.1 count 3 -> reply OK\n"));
  EXPECT_EQ(res.exit_code, 50);
  EXPECT_EQ(res.received, "");
  EXPECT_LT(res.seconds, 3.0);
}

TEST_F(PelkE2E, InitCommandNotAnsweredIn10Seconds) {
  write("PELK3.INI", kFastIni);
  e2e::SimRun r = pelk("when \"ATH\" ->\n");
  r.faketime = "2024-01-01 12:00:00 x10";
  e2e::RunResult res = e2e::run_with_sim(r);
  EXPECT_EQ(res.exit_code, 50);
  EXPECT_EQ(res.received, "ATH\r");  // the remaining steps are not done
  EXPECT_GT(res.seconds, 0.9);       // 10 to 11 s of the sped-up clock
  EXPECT_LT(res.seconds, 4.5);       // generous: a loaded machine starts slowly
}

TEST_F(PelkE2E, NoConnectIn80Seconds) {
  write("ANSWER", "");
  e2e::SimRun r = pelk("when \"ATA\" ->\n");
  r.faketime = "2024-01-01 12:00:00 x40";
  e2e::RunResult res = e2e::run_with_sim(r);
  EXPECT_EQ(res.exit_code, 50);
  EXPECT_EQ(res.received, "ATA\r");
  EXPECT_GT(res.seconds, 1.9);  // 80 to 81 s of the sped-up clock
  EXPECT_LT(res.seconds, 6.0);
}

TEST_F(PelkE2E, RingTimeOuts) {
  write("PELK3.INI", "1\r\nATH|\r\nATZ|\r\nATM0X6#B1+FCLASS=6|\r\nATA|\r\n1\r\n");
  e2e::RunResult one = e2e::run_with_sim(pelk(""));
  EXPECT_EQ(one.exit_code, 50);
  EXPECT_EQ(one.received, kFastInit);
  EXPECT_GT(one.seconds, 1.0);
  EXPECT_LT(one.seconds, 5.0);

  write("PELK3.INI", "1\r\nATH|\r\nATZ|\r\nATM0X6#B1+FCLASS=6|\r\nATA|\r\n-1\r\n");
  // On a clock slowed ten times a second lasts 10 s, so a wait that ran until the next second
  // would show; the negative time-out ends in the first pass, before the ring.
  e2e::SimRun slow = pelk(kRingAfterInit);
  slow.faketime = "2024-01-01 12:00:00 x0.1";
  e2e::RunResult negative = e2e::run_with_sim(slow);
  EXPECT_EQ(negative.exit_code, 50);
  EXPECT_EQ(negative.received, kFastInit);
  EXPECT_LT(negative.seconds, 4.0);
}

TEST_F(PelkE2E, RingTimeOutAcrossMidnight) {
  write("PELK3.INI", "1\r\nATH|\r\nATZ|\r\nATM0X6#B1+FCLASS=6|\r\nATA|\r\n5\r\n");
  e2e::SimRun r = pelk("");
  r.faketime = "2024-01-01 23:59:58 x4";
  e2e::RunResult res = e2e::run_with_sim(r);
  EXPECT_EQ(res.exit_code, 50);
  EXPECT_GT(res.seconds, 1.2);  // 5 to 6 s of the clock running 4 times as fast
  EXPECT_LT(res.seconds, 4.5);
}

// The modem goes away while pelk waits for a ring: one line and 53 at once, not a wait that
// sleeps until the ring time-out on a dead port.
TEST_F(PelkE2E, ModemGoneDuringTheRingWaitEnds53) {
  write("PELK3.INI", "1\r\nATH|\r\nATZ|\r\nATM0X6#B1+FCLASS=6|\r\nATA|\r\n60\r\n");
  e2e::RunResult res = e2e::run_with_sim(pelk("at 0.5 after \"ATM0X6#B1+FCLASS=6\" -> unplug\n"));
  EXPECT_EQ(res.exit_code, 53) << e2e::printable(res.console) << "\n" << res.log;
  const std::string line = "PELK: The line went away: COM2 hung up.\r\n";
  ASSERT_GE(res.console.size(), line.size()) << e2e::printable(res.console);
  EXPECT_EQ(res.console.substr(res.console.size() - line.size()), line);
  EXPECT_EQ(res.received, kFastInit);
  EXPECT_LT(res.seconds, 10);
}

TEST_F(PelkE2E, AnswerFileAnswersAtOnce) {
  write("ANSWER", "");
  e2e::SimRun r = pelk("when \"ATA\" -> reply \"CONNECT 16800\"\n");
  r.args = {"e"};  // no effect with ANSWER
  e2e::RunResult res = e2e::run_with_sim(r);
  EXPECT_EQ(res.exit_code, 109);
  EXPECT_EQ(res.received, "ATA\r");
}

// The modem's own NO CARRIER after ATA (the simulator's answer to a call that brings no
// data connection), a voice answer and a busy dial each end pelk at once with 50, not 80 s
// later.
TEST_F(PelkE2E, NoConnectionReportEndsTheConnectWaitAtOnce) {
  write("ANSWER", "");
  for (const char* rule : {"", "when \"ATA\" -> wait 0.2; reply VCON\n"}) {
    SCOPED_TRACE(rule);
    e2e::RunResult res = e2e::run_with_sim(pelk(rule));
    EXPECT_EQ(res.exit_code, 50) << e2e::printable(res.console);
    EXPECT_EQ(res.received, "ATA\r");
    EXPECT_LT(res.seconds, 10.0);  // far from the 80 s (and the run's own limit is 15 s)
  }
  write("CALLBACK", "ATDT1");
  e2e::RunResult busy = e2e::run_with_sim(pelk("when \"ATDT1\" -> wait 0.2; reply BUSY\n"));
  EXPECT_EQ(busy.exit_code, 50);
  EXPECT_NE(busy.console.find("BUSY\r\n"), std::string::npos);
}

TEST_F(PelkE2E, CallbackDialsInsteadOfTheRing) {
  write("PELK3.INI", kFastIni);
  write("CALLBACK", "ATDT5551234\r\nnot this line\r\n");
  e2e::RunResult res =
      e2e::run_with_sim(pelk("when \"ATDT5551234\" -> wait 0.3; reply \"CONNECT 9600\"\n"));
  EXPECT_EQ(res.exit_code, 106);
  EXPECT_EQ(res.received, std::string(kFastInit) + "ATDT5551234\r");
}

TEST_F(PelkE2E, AnswerAndCallbackDialAtOnce) {
  write("ANSWER", "");
  write("CALLBACK", "ATDT1");
  e2e::RunResult res = e2e::run_with_sim(pelk("when \"ATDT1\" -> reply \"CONNECT 2400\"\n"));
  EXPECT_EQ(res.exit_code, 103);
  EXPECT_EQ(res.received, "ATDT1\r");
}

TEST_F(PelkE2E, EmptyCallbackSendsALoneCr) {
  write("ANSWER", "");
  write("CALLBACK", "");
  e2e::RunResult res = e2e::run_with_sim(pelk("at 0.5 -> reply \"CONNECT 1200\"\n"));
  EXPECT_EQ(res.exit_code, 102);
  EXPECT_EQ(res.received, "\r");
}

struct ArgumentCase {
  const char* name;
  std::string arg;
  int code;
};

class PelkArgument : public PelkE2E, public ::testing::WithParamInterface<ArgumentCase> {};

TEST_P(PelkArgument, OnlyALowerCaseEStopsAfterInit) {
  write("PELK3.INI", kFastIni);
  write("CALLBACK", "ATDT1");  // "e" stops before the dial
  e2e::SimRun r = pelk("when \"ATDT1\" -> reply \"CONNECT 12000\"\n");
  r.args = {GetParam().arg};
  e2e::RunResult res = e2e::run_with_sim(r);
  EXPECT_EQ(res.exit_code, GetParam().code);
  EXPECT_EQ(res.received, std::string(kFastInit) + (GetParam().code == 0 ? "" : "ATDT1\r"));
}

INSTANTIATE_TEST_SUITE_P(Arguments, PelkArgument,
                         ::testing::Values(ArgumentCase{"LowerE", "e", 0},
                                           ArgumentCase{"UpperE", "E", 107},
                                           ArgumentCase{"E1", "e1", 107}),
                         [](const auto& info) { return std::string(info.param.name); });

struct KeyCase {
  const char* name;
  std::string key;
  int code;
};

class PelkKeys : public PelkE2E, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(PelkKeys, LocalKeyDuringTheRingWait) {
  write("PELK3.INI", kFastIni);
  // The ring comes 1.5 s after the init; the key is pressed before it.
  e2e::SimRun r = pelk(
      "when \"ATM0X6#B1+FCLASS=6\" -> default; wait 1.5; reply RING\n"
      "when \"ATA\" -> reply \"CONNECT 2400\"\n");
  r.keys = {{700, GetParam().key}};
  e2e::RunResult res = e2e::run_with_sim(r);
  EXPECT_EQ(res.exit_code, GetParam().code);
  EXPECT_EQ(res.received, std::string(kFastInit) + (GetParam().code == 103 ? "ATA\r" : ""));
}

INSTANTIATE_TEST_SUITE_P(Keys, PelkKeys,
                         ::testing::Values(KeyCase{"L", "l", 99}, KeyCase{"E", "e", 100},
                                           KeyCase{"UpperCaseIgnored", "EL", 103}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PelkE2E, APortThatCannotBeOpened) {
  write("PELK3.INI", "5\r\nATZ|\r\n");
  e2e::SimRun r = pelk("");
  r.env = {{"COM6", "/nonexistent/ttyPELK"}};
  e2e::RunResult res = e2e::run_with_sim(r);
  EXPECT_EQ(res.exit_code, 2);
  std::istringstream lines(res.console);
  std::string first, second;
  std::getline(lines, first);
  std::getline(lines, second);
  EXPECT_NE(first.find("COM6"), std::string::npos) << e2e::printable(res.console);
  EXPECT_NE(first.find("/nonexistent/ttyPELK"), std::string::npos);
  EXPECT_EQ(second.rfind("Runtime error 002 at ", 0), 0u) << e2e::printable(res.console);
}

// Parses the children's line of the shell's `times`: "0m0.010s 0m0.003s".
double child_cpu(const std::string& times) {
  std::istringstream in(times);
  std::string line;
  std::getline(in, line);  // the shell itself
  std::getline(in, line);  // its children
  double total = 0;
  std::istringstream parts(line);
  std::string part;
  while (parts >> part) {
    int m = 0;
    double s = 0;
    if (std::sscanf(part.c_str(), "%dm%lfs", &m, &s) == 2) total += m * 60 + s;
  }
  return total;
}

TEST_F(PelkE2E, WaitingAtEndOfInputDoesNotSpin) {
  // Standard input is at its end from the start; the ring wait of 2 s must block, not spin.
  write("PELK3.INI", "1\r\nATH|\r\nATZ|\r\nATM0X6#B1+FCLASS=6|\r\nATA|\r\n2\r\n");
  e2e::SimRun r = pelk("");
  r.args = {"-c", std::string("\"$0\"; rc=$?; times > cpu.txt; exit $rc"), r.program};
  r.program = "/bin/sh";
  e2e::RunResult res = e2e::run_with_sim(r);
  EXPECT_EQ(res.exit_code, 50);
  EXPECT_GT(res.seconds, 2.0);
  const double cpu = child_cpu(read("cpu.txt"));
  EXPECT_LT(cpu, 0.25 * res.seconds) << read("cpu.txt");
}

}  // namespace
