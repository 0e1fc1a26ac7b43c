// End-to-end tests of the simulator itself: small shell clients on the pseudo-terminal play the
// host, so that the pty path, the harness and the saved transcripts are checked before the real
// programs use them. The clients read with `dd bs=1 count=N`, which takes exactly N bytes from
// the port and no more, so no test waits on a clock.
#include <gtest/gtest.h>

#include "codec/sound_file.h"
#include "sim/subprocess_posix.h"
#include "tests/e2e_harness.h"

namespace {

class SimE2E : public e2e::ScratchDir {
 protected:
  // A run of /bin/sh with `script`, after a prologue that opens the port (fd 3) in raw mode.
  e2e::SimRun shell(const std::string& script, const std::string& stty = "raw -echo") {
    e2e::SimRun r;
    r.program = "/bin/sh";
    r.args = {"-c", "exec 3<>\"$COM2\" && stty -F \"$COM2\" " + stty +
                        " && get() { dd bs=1 count=$1 <&3 2>/dev/null; } && " + script};
    r.cwd = dir();
    r.time_limit_ms = 10000;
    return r;
  }
};

TEST_F(SimE2E, CommandDialogueWithEchoReachesTheProgramAndTheTranscripts) {
  e2e::SimRun r = shell(
      "printf 'ATZ\\r' >&3 && get 10 && printf 'ATE0\\r' >&3 && get 11 && "
      "printf 'ATA\\r' >&3 && get 21; exit 3");
  r.scenario = "when \"ATA\" -> wait 0.2; reply \"CONNECT 14400/ARQ\"\n";
  e2e::RunResult res = e2e::run_with_sim(r);
  EXPECT_EQ(res.exit_code, 3);
  EXPECT_EQ(res.received, "ATZ\rATE0\rATA\r");
  EXPECT_EQ(res.console, "ATZ\r\r\nOK\r\nATE0\r\r\nOK\r\n\r\nCONNECT 14400/ARQ\r\n");
  EXPECT_EQ(res.sent, res.console);
  EXPECT_NE(res.log.find("command \"ATE0\""), std::string::npos) << res.log;
  EXPECT_NE(res.log.find("data connection"), std::string::npos) << res.log;
  EXPECT_NE(res.log.find("program ended with exit code 3"), std::string::npos) << res.log;
}

TEST_F(SimE2E, TheSlaveStartsCookedAndMayBeClosedAndReopened) {
  // The first look at the port finds it as a fresh device: canonical input with echo.
  e2e::SimRun r = shell(
      "exec 3<&- && exec 3<>\"$COM2\" && printf 'AT\\r' >&3 && get 9 && exec 3<&- && "
      "sleep 0.1 && exec 3<>\"$COM2\" && printf 'AT\\r' >&3 && get 9",
      "-a | tr ' ' '\\n' | grep -x -e icanon -e echo -e icrnl | tr '\\n' ' ' && "
      "stty -F \"$COM2\" raw -echo");
  r.scenario = "";
  e2e::RunResult res = e2e::run_with_sim(r);
  EXPECT_EQ(res.exit_code, 0);
  EXPECT_EQ(res.console, "icrnl icanon echo AT\r\r\nOK\r\nAT\r\r\nOK\r\n");
}

TEST_F(SimE2E, KeysReachStandardInputAtTheirTimeAndTheLimitEndsAHangingProgram) {
  e2e::SimRun r = shell("cat");
  r.stdin_bytes = "ab";
  r.keys = {{200, "c"}, {300, "d"}};
  e2e::RunResult res = e2e::run_with_sim(r);
  EXPECT_EQ(res.exit_code, 0);
  EXPECT_EQ(res.console, "abcd");
  EXPECT_GE(res.seconds, 0.3);

  e2e::SimRun hang = shell("get 1");  // the modem never says anything
  hang.time_limit_ms = 1000;
  hang.expect_in_time = false;
  res = e2e::run_with_sim(hang);
  EXPECT_TRUE(res.timed_out);
  EXPECT_EQ(res.exit_code, -1);
  EXPECT_LT(res.seconds, 5);
  EXPECT_NE(res.log.find("time limit"), std::string::npos) << res.log;
}

TEST_F(SimE2E, ScenarioKeysAndEnvironmentGoToTheProgramOnly) {
  e2e::SimRun r = shell("printf 'ATZ\\r' >&3 && get 10 >/dev/null && head -c 2; echo \" $MARK\"");
  r.scenario = "when \"ATZ\" -> default; key \"e\"; wait 0.1; key \"l\"\n";
  r.env = {{"MARK", "only-here"}};
  e2e::RunResult res = e2e::run_with_sim(r);
  EXPECT_EQ(res.console, "el only-here\n");
}

TEST_F(SimE2E, FaketimeMovesTheProgramsClock) {
  e2e::SimRun r = shell("date +%H:%M");
  r.faketime = "2024-01-01 23:59:58";
  e2e::RunResult res = e2e::run_with_sim(r);
  EXPECT_EQ(res.console, "23:59\n");
}

// A playback at a modem rate: a host that honours XON/XOFF (IXON) is held and nothing overruns,
// and the saved playback is the data byte for byte, DLE DLE undone; a host without IXON runs
// the modem's buffer over.
TEST_F(SimE2E, PacedPlaybackHoldsAHostWithIxonAndSavesTheDataExactly) {
  std::string data;
  for (int i = 0; i < 6000; ++i) data += static_cast<char>((i * 7) % 251);  // holds many 10h
  std::string stream;
  for (char c : data) {
    stream += c;
    if (c == 0x10) stream += c;
  }
  stream += "\x10\x03";
  write("stream.bin", stream);
  for (bool ixon : {true, false}) {
    SCOPED_TRACE(ixon ? "ixon" : "-ixon");
    e2e::SimRun r = shell(
        "printf 'AT+FCLASS=8\\r' >&3 && get 6 >/dev/null && printf 'AT+VTX\\r' >&3 && "
        "get 11 >/dev/null && cat stream.bin >&3 && " +
            std::string(ixon ? "get 8" : "sleep 0.6"),
        ixon ? "raw -echo ixon" : "raw -echo -ixon");
    // Line at 40000 bytes/s, playback at 20000: the buffer fills at 20000 bytes/s.
    r.scenario = "echo off\npace 20000\nline 40000\nbuffer 2048 1024 256\n";
    r.sim_args = {"--save-playback", path("saved")};
    e2e::RunResult res = e2e::run_with_sim(r);
    EXPECT_NE(res.log.find("playback 1: 6000 bytes"), std::string::npos) << res.log;
    std::string saved = read("saved/play-001.raw");
    EXPECT_TRUE(saved == data) << "saved " << saved.size() << " bytes";
    EXPECT_NE(res.log.find("XOFF"), std::string::npos);
    if (ixon) {
      EXPECT_EQ(res.log.find("OVERRUN"), std::string::npos) << res.log;
      EXPECT_EQ(res.console, "\r\nVCON\r\n");
    } else {
      EXPECT_NE(res.log.find("OVERRUN"), std::string::npos);
    }
  }
}

TEST_F(SimE2E, ReceiveStreamsTheCallerAndStopsOnTheHostsAt) {
  e2e::SimRun r = shell(
      "printf 'AT+FCLASS=8\\r' >&3 && get 6 >/dev/null && printf 'AT+VSM=4\\r' >&3 && "
      "get 6 >/dev/null && printf 'AT+VRX\\r' >&3 && get 11 >/dev/null && get 8 && "
      "printf 'AT\\r' >&3 && get 11");
  r.scenario = "echo off\nrecord 1 -> say \"ab\\x10\"; press 5; event q; say x\n";
  r.sim_args = {"--save-receive", path("rx")};
  e2e::RunResult res = e2e::run_with_sim(r);
  EXPECT_EQ(res.exit_code, 0);
  EXPECT_EQ(e2e::printable(res.console),
            e2e::printable(std::string("ab\x10\x10\x10"
                                       "5\x10qx\x10\x03\r\nVCON\r\n")));
  EXPECT_EQ(read("rx/recv-001.raw"), "ab\x10x");
}

TEST_F(SimE2E, CallerSpeaksASoundFileAndTheHeardPlaybackDecodes) {
  std::vector<int16_t> tone(9600);
  for (size_t i = 0; i < tone.size(); ++i)
    tone[i] = static_cast<int16_t>((i % 24 < 12) ? 8000 : -8000);
  codec::write_sound(path("caller.wav"), tone);
  e2e::SimRun r = shell(
      "printf 'AT+FCLASS=8\\r' >&3 && get 6 >/dev/null && printf 'AT+VSM=3\\r' >&3 && "
      "get 6 >/dev/null && printf 'AT+VRX\\r' >&3 && get 11 >/dev/null && "
      "get 3600 > said.raw && printf 'AT\\r' >&3 && get 10 >/dev/null && "
      "printf 'AT+VTX\\r' >&3 && get 11 >/dev/null && printf 'zzzzzz\\020\\003' >&3 && get 8");
  r.scenario = "echo off\nrecord 1 -> say sound " + path("caller.wav") + "\n";
  r.sim_args = {"--heard", path("heard.wav")};
  e2e::RunResult res = e2e::run_with_sim(r);
  EXPECT_EQ(res.exit_code, 0) << res.log;
  // One second at 3 bits is 3600 bytes; DLE doubling can make the stream longer, but the
  // first 3600 bytes of it hold no whole second, so only the length is checked here.
  EXPECT_EQ(read("said.raw").size(), 3600u);
  // "zzzzzz" are 6 bytes of 3-bit codewords: 16 samples.
  EXPECT_EQ(codec::read_sound(path("heard.wav")).size(), 16u) << res.log;
}

// A line supervisor's view: a Perl client (perl-base is part of every Debian system) waits for
// texts on the port, answers, takes a call's recording, resets the modem, closes the port and
// opens it again for the next call, as a supervisor that runs one program per call does.
e2e::SimRun perl_client(const std::string& dir, const std::string& stty, const std::string& body) {
  e2e::SimRun r;
  r.program = "/bin/sh";
  r.args = {"-c", "stty -F \"$COM2\" " + stty + " && exec perl -e '" + body + "'"};
  r.cwd = dir;
  r.time_limit_ms = 15000;
  return r;
}

// Perl helpers: open the port, say bytes, read until a text has come (printing what came).
const char kPerlPrologue[] =
    "use strict; my $p; sub port { open($p, q(+<), $ENV{COM2}) or die qq(open: $!); binmode $p; }"
    " sub say { syswrite($p, $_[0]) } sub upto { my ($want) = @_; my $got = q();"
    " while (index($got, $want) < 0) { sysread($p, my $c, 1) or die qq(no $want); $got .= $c; }"
    " print $got; } $| = 1; port();";

TEST_F(SimE2E, CallsInARowOnAPortThatIsClosedAndReopenedBetweenThem) {
  e2e::SimRun r = perl_client(
      dir(), "raw -echo -hupcl",
      std::string(kPerlPrologue) +
          " upto(qq(RING)); upto(qq(NAME = ALICE\\r\\n)); upto(qq(RING));"
          " say(qq(AT+FCLASS=8\\r)); upto(qq(OK)); say(qq(AT+VLS=2\\r)); upto(qq(VCON));"
          " say(qq(AT+VRX\\r)); upto(qq(\\x10b)); say(qq(AT\\r)); upto(qq(VCON\\r\\n));"
          " say(qq(ATZ\\r)); upto(qq(OK\\r\\n)); close($p);"
          " select(undef, undef, undef, 0.2); port();"
          " upto(qq(RING)); upto(qq(CALLER NUMBER: O\\r\\n)); upto(qq(RING\\r\\n));");
  r.scenario =
      "echo off\n"
      "call after 0.3 rings 2 every 0.4 number 0123456789 name ALICE date 1218 time 1840\n"
      "record 1 -> say msg; hangup\n"
      "call after 0.3 rings 3 every 0.4 number O cid caller\n";
  e2e::RunResult res = e2e::run_with_sim(r);
  ASSERT_EQ(res.exit_code, 0) << res.sim_stderr << res.log;
  EXPECT_EQ(e2e::printable(res.console),
            e2e::printable("\r\nRING\r\n\r\nDATE = 1218\r\nTIME = 1840\r\nNMBR = 0123456789\r\n"
                           "NAME = ALICE\r\n\r\nRING\r\n\r\nOK\r\n\r\nVCON\r\n\r\nCONNECT\r\nmsg"
                           "\x10"
                           "b\x10\x03\r\nVCON\r\n\r\nOK\r\n"
                           "\r\nRING\r\n\r\nCALLER NUMBER: O\r\n\r\nRING\r\n"));
  // The log tells the line's story in order: answered, busy tone, reset, closed, call 2.
  size_t at = 0;
  for (const char* step :
       {"call 1 (line 2) comes in, caller \"0123456789\" \"ALICE\"", "line off-hook (AT+VLS=2)",
        "call 1 answered after 2 rings", "the caller hangs up", "DLE b (busy tone)",
        "line on-hook (ATZ)", "call 1 ends", "the host has closed the port (HUPCL clear",
        "the host opens the port again", "call 2 (line 4) comes in, caller \"O\"",
        "hook report: off-hook "}) {
    size_t k = res.log.find(step, at);
    ASSERT_NE(k, std::string::npos) << "no \"" << step << "\" after the steps before it\n"
                                    << res.log;
    at = k;
  }
}

// A port closed with HUPCL drops DTR: the modem ends its stream and hangs up, and what it sent
// while nobody had the port open is gone when the next program opens it.
TEST_F(SimE2E, ClosingThePortWithHupclDropsDtrAndHangsUp) {
  e2e::SimRun r = perl_client(dir(), "raw -echo hupcl",
                              std::string(kPerlPrologue) +
                                  " say(qq(AT+FCLASS=8\\r)); upto(qq(OK)); say(qq(AT+VLS=2\\r));"
                                  " upto(qq(VCON)); say(qq(AT+VRX\\r)); upto(qq(abc)); close($p);"
                                  " select(undef, undef, undef, 0.3); port(); say(qq(AT\\r));"
                                  " upto(qq(OK\\r\\n));");
  r.scenario = "echo off\npace 1000\nrecord 1 -> say abc; silence 10\n";
  e2e::RunResult res = e2e::run_with_sim(r);
  ASSERT_EQ(res.exit_code, 0) << res.sim_stderr << res.log;
  EXPECT_EQ(e2e::printable(res.console),
            e2e::printable("\r\nOK\r\n\r\nVCON\r\n\r\nCONNECT\r\nabc\r\nOK\r\n"));
  for (const char* step :
       {"DTR drops", "receive 1 ends: DTR dropped", "line on-hook (DTR dropped)"})
    EXPECT_NE(res.log.find(step), std::string::npos) << step << "\n" << res.log;
}

}  // namespace

namespace {

// modemsim's own command line: the report of the exit code, and a bad scenario named by line.
TEST_F(SimE2E, ReportsTheExitCodeAndRejectsABadScenarioByLine) {
  write("good.txt", "echo off\n");
  write("bad.txt", "echo off\nwhen \"ATZ\" reply OK\n");
  struct Case {
    const char* scenario;
    int code;
    const char* out;
    const char* err;
  } cases[] = {
      {"good.txt", 106, "exit code 106\n", ""},
      {"bad.txt", 125, "", "modemsim: scenario "},
  };
  for (const Case& c : cases) {
    sim::SubprocessSpec spec;
    spec.argv = {BIN_DIR "/modemsim", "--report", path(c.scenario), "--",
                 "/bin/sh",           "-c",       "exit 106"};
    spec.time_limit_ms = 5000;
    sim::SubprocessResult res = sim::run_subprocess(spec);
    EXPECT_EQ(res.exit_code, c.code) << c.scenario;
    EXPECT_EQ(res.out, c.out) << c.scenario;
    EXPECT_NE(res.err.find(c.err), std::string::npos) << res.err;
  }
  sim::SubprocessSpec spec;
  spec.argv = {BIN_DIR "/modemsim", "--check", path("bad.txt")};
  sim::SubprocessResult res = sim::run_subprocess(spec);
  EXPECT_EQ(res.exit_code, 125);
  EXPECT_NE(res.err.find("line 2: expected ->"), std::string::npos) << res.err;
}

}  // namespace

// The time (s) at the start of the first log line that holds `text`, or -1.
double log_time(const std::string& log, const std::string& text) {
  size_t at = log.find(text);
  if (at == std::string::npos) return -1;
  size_t line = log.rfind('\n', at);
  return std::stod(log.substr(line == std::string::npos ? 0 : line + 1, 12));
}

// The port's output queue, as a serial driver counts it: what the host has written and the
// line has not yet carried to the modem (a bare pseudo-terminal would always say 0).
TEST_F(SimE2E, TheHostsOutputQueueQuestionIsAnsweredWithTheLinesQueue) {
  e2e::SimRun r = perl_client(dir(), "raw -echo",
                              std::string(kPerlPrologue) +
                                  " sub outq { my $b = pack(q(i), -1); ioctl($p, 0x5411, $b)"
                                  " or die qq(TIOCOUTQ: $!); unpack(q(i), $b) }"
                                  " say(q(x) x 1000); print q(queued ), outq(), qq(\\n);"
                                  " 1 while outq() > 0; print qq(drained\\n);");
  // 2000 bytes a second: the 1000 bytes take half a second to reach the modem.
  r.scenario = "echo off\nline 2000\n";
  e2e::RunResult res = e2e::run_with_sim(r);
  if (res.log.find("no write filter") != std::string::npos)
    GTEST_SKIP() << "no write filter on this kernel: the queue cannot be answered";
  ASSERT_EQ(res.exit_code, 0) << res.console << res.sim_stderr;
  int queued = -1;
  ASSERT_EQ(sscanf(res.console.c_str(), "queued %d", &queued), 1) << res.console;
  EXPECT_GT(queued, 500) << "the line cannot have carried more than half by then";
  EXPECT_LE(queued, 1000);
  EXPECT_NE(res.console.find("drained\n"), std::string::npos);
}

// With the queue answered, playback's lead over the modem works through the simulator as on a
// serial port: after a key the caller hears at most the lead and the modem's own buffer, not
// the port's 4 KB.
TEST_F(SimE2E, AfterAKeyTheCallerHearsOnlyTheLeadAndTheModemsBuffer) {
  std::string data(36000, 'U');  // 10 s of 3-bit voice
  write("V.VOI", std::string("ZyXEL\x02\0\0\0\0\x02\0\0\0\0\0", 16) + data);
  write("K.ACT", "1\r\n5t\r\n");
  e2e::SimRun r = run_of("voiceop");
  r.args = {"play", "V.VOI", "K.ACT"};
  r.scenario = "pace auto\nplay 1 -> press 5 at byte 7200\n";  // 2 s into the prompt
  r.time_limit_ms = 20000;
  e2e::RunResult res = e2e::run_with_sim(r);
  if (res.log.find("no write filter") != std::string::npos)
    GTEST_SKIP() << "no write filter on this kernel: the queue cannot be answered";
  ASSERT_NE(res.console.find("VOICEOP: dtmfbuffer 5"), std::string::npos) << res.console << res.log;
  // The playback's summary line (not a gap reported on the way).
  long sent = -1;
  for (size_t at = res.log.find("playback 1: "); at != std::string::npos && sent < 0;
       at = res.log.find("playback 1: ", at + 1)) {
    const size_t digits = at + 12, end = res.log.find_first_not_of("0123456789", digits);
    if (end != digits && end != std::string::npos &&
        res.log.compare(end, 15, " bytes, fnv1a64") == 0)
      sent = std::stol(res.log.substr(digits, end - digits));
  }
  ASSERT_GE(sent, 0) << res.log;
  // The lead keeps at most 350 ms (1260 bytes) ahead of the ear, the modem's buffer of up to
  // 768 bytes before its XOFF included (before that XOFF, 100 ms over the buffer), and a loaded
  // machine may let the program notice the key a little late: what reaches the modem after
  // the key stays well under the port's 4096 that it was without the queue's answer.
  EXPECT_LE(sent - 7200, 2400) << res.log;
  EXPECT_GT(log_time(res.log, "playback 1 played out"), log_time(res.log, "caller presses"));
}
