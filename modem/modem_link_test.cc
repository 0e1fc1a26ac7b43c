#include "modem/modem_link.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "host/exit.h"
#include "modem/exitcodes.h"
#include "testkit/exit_code.h"
#include "testkit/fake_host.h"

namespace modem {
namespace {

using testkit::at;
using testkit::Centis;

using testkit::kReturned;  // the routine returned instead of ending the program
constexpr int16_t kPort = 1;

class LinkTest : public ::testing::Test {
 protected:
  // The exit code the call ends the program with, or kReturned.
  int run(const std::function<void()>& f) { return testkit::exit_code(f); }
  std::string unread() { return port.unread(); }  // what is still waiting at the port

  testkit::FakeHost h;
  testkit::FakeSerialPort& port = h.port(kPort);
  ModemLink link{h, Echo::kInWaitfor};
};

struct MatchCase {
  const char* name;
  std::string received;
  std::string reply;
  int code;            // kReturned or the exit code
  std::string unread;  // left at the port afterwards
};

class WaitforMatchTest : public LinkTest, public ::testing::WithParamInterface<MatchCase> {};

TEST_P(WaitforMatchTest, EndsAsExpectedAndLeavesTheRest) {
  const MatchCase& c = GetParam();
  port.feed(c.received);
  EXPECT_EQ(run([&] { link.waitfor(kPort, c.reply, 5); }), c.code);
  EXPECT_EQ(unread(), c.unread);
  // Every byte handled is shown, followed by a line end once the reply is complete.
  const std::string shown = c.received.substr(0, c.received.size() - c.unread.size());
  EXPECT_EQ(h.con.out, c.code == kReturned ? shown + "\r\n" : shown);
}

INSTANTIATE_TEST_SUITE_P(
    Waitfor, WaitforMatchTest,
    ::testing::Values(
        MatchCase{"OkLeavesCrLf", "\r\nOK\r\n", "OK", kReturned, "\r\n"},
        MatchCase{"OkCrLfTakesCrLf", "\r\nOK\r\n", "OK\r\n", kReturned, ""},
        MatchCase{"EchoAndBlankLinesSkipped", "ATZ\r\r\n\r\nOK\r\nRING", "OK", kReturned,
                  "\r\nRING"},
        MatchCase{"BreakingCharIsNotANewStart", "OOK", "OK", exitcodes::kNoReply, ""},
        MatchCase{"RRingIsNoRing", "RRING\r\n", "RING", exitcodes::kNoReply, ""},
        MatchCase{"ErrorIsNoFailureButATimeOut", "\r\nERROR\r\n", "OK", exitcodes::kNoReply, ""},
        MatchCase{"CaseMatters", "\r\nok\r\n", "OK", exitcodes::kNoReply, ""},
        MatchCase{"CrLfMustFollowDirectly", "OK \r\n", "OK\r\n", exitcodes::kNoReply, ""},
        MatchCase{"SecondTryMatches", "OXOK", "OK", kReturned, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LinkTest, EchoBelongsToPortreadInPelksVariant) {
  ModemLink pelk_link(h, Echo::kInPortread);
  port.feed("xOKy");
  pelk_link.portread(kPort);
  EXPECT_EQ(pelk_link.lastchar, 'x');
  EXPECT_EQ(h.con.out, "x");
  pelk_link.waitfor(kPort, "OK", 5);
  EXPECT_EQ(h.con.out, "xOK\r\n");  // each byte once, and the line end
  EXPECT_EQ(unread(), "y");
}

TEST_F(LinkTest, PortreadShowsNothingInMervosVariant) {
  port.feed("x");
  EXPECT_TRUE(link.portready(kPort));
  EXPECT_TRUE(link.portread(kPort));
  EXPECT_EQ(link.lastchar, 'x');
  EXPECT_FALSE(link.portready(kPort));
  EXPECT_EQ(h.con.out, "");
}

TEST_F(LinkTest, KeyEEndsEvenWhenTheReplyCompletesInTheSamePass) {
  // One byte and one key per pass: "x" goes with O, "e" with the K that completes the reply.
  port.feed("OK");
  h.con.press("xe");
  EXPECT_EQ(run([&] { link.waitfor(kPort, "OK", 5); }), exitcodes::kLocalE);
  EXPECT_EQ(h.con.out, "OK\r\n");
}

TEST_F(LinkTest, KeyLEndsWithItsCode) {
  h.con.press_at(at(12, 0, 2), "l");
  EXPECT_EQ(run([&] { link.waitfor(kPort, "OK", 5); }), exitcodes::kLocalL);
  EXPECT_EQ(h.clk.t, at(12, 0, 2));
}

TEST_F(LinkTest, OtherKeysAreReadAndDiscarded) {
  h.con.press("ELx");
  port.feed_at(at(12, 0, 3), "OK");
  EXPECT_EQ(run([&] { link.waitfor(kPort, "OK", 5); }), kReturned);
  EXPECT_FALSE(h.con.key_pressed());
}

struct TimeoutCase {
  const char* name;
  Centis start;
  int16_t timeout;
  Centis end;  // when the program ends with 50
};

class WaitforTimeoutTest : public LinkTest, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(WaitforTimeoutTest, EndsWhenTheSecondsElapsedExceedTheTimeOut) {
  const TimeoutCase& c = GetParam();
  h.clk.t = c.start;
  EXPECT_EQ(run([&] { link.waitfor(kPort, "OK", c.timeout); }), exitcodes::kNoReply);
  EXPECT_EQ(h.clk.t, c.end);
  // It slept in idle straight to the second at which the time-out fires: no spinning, and no
  // wake-up a second in between.
  EXPECT_LE(h.idles, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Waitfor, WaitforTimeoutTest,
    ::testing::Values(TimeoutCase{"FiveOnTheSecond", at(12, 0, 0), 5, at(12, 0, 6)},
                      TimeoutCase{"FiveMidSecond", at(12, 0, 0, 99), 5, at(12, 0, 6)},
                      TimeoutCase{"ZeroAtTheNextSecond", at(12, 0, 0, 30), 0, at(12, 0, 1)},
                      TimeoutCase{"NegativeInTheFirstPass", at(12, 0, 0, 30), -1, at(12, 0, 0, 30)},
                      TimeoutCase{"AcrossMidnight", at(23, 59, 58), 5, at(24, 0, 4)},
                      TimeoutCase{"AcrossMidnightMidSecond", at(23, 59, 59, 50), 0, at(24, 0, 0)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LinkTest, KeysAndBytesStillEndTheSleepOfAWait) {
  h.con.press_at(at(12, 0, 2, 30), "x");
  port.feed_at(at(12, 0, 3, 40), "OK");
  EXPECT_EQ(run([&] { link.waitfor(kPort, "OK", 30); }), kReturned);
  EXPECT_EQ(h.clk.t, at(12, 0, 3, 40));
  EXPECT_EQ(h.idles, 2);
}

TEST_F(LinkTest, AGonePortEndsTheProgramWith53AfterWhatCameBefore) {
  struct Case {
    const char* name;
    Echo echo;
    const char* line;
  } cases[] = {{"mervo", Echo::kInWaitfor, "MERVO: The line went away: COM2 hung up."},
               {"pelk", Echo::kInPortread, "PELK: The line went away: COM2 hung up."}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::FakeHost fh;
    ModemLink l(fh, c.echo);
    testkit::FakeSerialPort& p = fh.port(kPort);
    p.feed_at(at(12, 0, 1), "\r\nOK\r\nRI");
    p.hangup_at = at(12, 0, 2);
    // The reply that came before the hang-up still counts; the rest is read, then the wait
    // for the ring ends at the hang-up, not at its time-out.
    EXPECT_EQ(testkit::exit_code([&] { l.waitfor(kPort, "OK", 5); }), kReturned);
    EXPECT_EQ(testkit::exit_code([&] { l.waitfor(kPort, "RING", 60); }), exitcodes::kLineGone);
    EXPECT_EQ(fh.clk.t, at(12, 0, 2));
    EXPECT_EQ(fh.con.out, "\r\nOK\r\n\r\nRI");
    EXPECT_EQ(testkit::line_failure([&] { l.waitfor(kPort, "RING", 60); }), c.line);
    // Writing to it ends the program the same way.
    EXPECT_EQ(testkit::exit_code([&] { l.sendcmd(kPort, "ATZ|"); }), exitcodes::kLineGone);
  }
}

TEST_F(LinkTest, AWriteHeldOffPastTheLimitEndsLikeNoReply) {
  link.write_limit = 3;
  port.held = true;  // an XOFF that no XON follows
  h.clk.t = at(12, 0, 0, 20);
  EXPECT_EQ(testkit::line_failure([&] { link.sendcmd(kPort, "ATZ|"); }),
            "MERVO: The modem has held off our data on COM2 for more than 3 s.");
  EXPECT_EQ(h.clk.t, at(12, 0, 4));
  EXPECT_EQ(h.con.out, "A");
  EXPECT_EQ(run([&] { link.sendcmd(kPort, "ATZ|"); }), exitcodes::kNoReply);
  EXPECT_EQ(port.written, "");
  // Without a limit the link leaves the write to wait as long as the device holds it.
  EXPECT_EQ(port.write_limit, 3);
  testkit::FakeHost fh;
  ModemLink l(fh, Echo::kInWaitfor);
  l.portinit(kPort);
  EXPECT_EQ(fh.port(kPort).write_limit, host::SerialPort::kNoWriteLimit);
}

TEST_F(LinkTest, ReplyJustBeforeTheTimeOutCounts) {
  port.feed_at(at(12, 0, 5, 99), "OK");
  EXPECT_EQ(run([&] { link.waitfor(kPort, "OK", 5); }), kReturned);
}

TEST_F(LinkTest, ReplyCompletedInTheExpiringPassStillTimesOut) {
  // The K arrives with the second change that expires the wait: the receive step takes it,
  // then the clock step of the same pass ends the program.
  port.feed("O");
  port.feed_at(at(12, 0, 6), "K");
  EXPECT_EQ(run([&] { link.waitfor(kPort, "OK", 5); }), exitcodes::kNoReply);
  EXPECT_EQ(h.con.out, "OK\r\n");
}

TEST_F(LinkTest, NegativeTimeOutHandlesAtMostOneByte) {
  port.feed("OK");
  EXPECT_EQ(run([&] { link.waitfor(kPort, "OK", -1); }), exitcodes::kNoReply);
  EXPECT_EQ(h.con.out, "O");
  EXPECT_EQ(unread(), "K");
}

TEST_F(LinkTest, NegativeTimeOutWithAOneByteReplyStillEnds) {
  port.feed("K");
  EXPECT_EQ(run([&] { link.waitfor(kPort, "K", -1); }), exitcodes::kNoReply);
}

TEST_F(LinkTest, OneByteHandledPerPassWithoutIdlingWhileBytesWait) {
  port.feed("\r\n\r\nOK");
  link.waitfor(kPort, "OK", 5);
  EXPECT_EQ(h.idles, 0);
  EXPECT_EQ(h.clk.t, at(12, 0, 0));
}

// When each byte of the command left the port, by the virtual clock.
struct Sent {
  std::string bytes;
  std::vector<Centis> times;
};

TEST_F(LinkTest, SendcmdPausesOnTildeAndSendsBarAsCr) {
  Sent sent;
  port.on_write = [&](uint8_t c) {
    sent.bytes += static_cast<char>(c);
    sent.times.push_back(h.clk.t);
  };
  link.sendcmd(kPort, "~+++~ATHZ|");
  EXPECT_EQ(sent.bytes, "+++ATHZ\r");
  EXPECT_EQ(h.con.out, "+++ATHZ\r");
  const Centis start = at(12, 0, 0);
  EXPECT_EQ(sent.times.front(), start + 200);
  EXPECT_EQ(sent.times[2], start + 200);  // no pause between characters
  EXPECT_EQ(sent.times[3], start + 400);
  EXPECT_EQ(h.clk.t, start + 400);
}

TEST_F(LinkTest, SendcmdAddsNothing) {
  link.sendcmd(kPort, "");
  EXPECT_EQ(port.written, "");
  link.sendcmd(kPort, "AT");
  EXPECT_EQ(port.written, "AT");
  link.sendcmd(kPort, "AT|");
  EXPECT_EQ(port.written, "ATAT\r");
  EXPECT_EQ(h.clk.t, at(12, 0, 0));
}

TEST_F(LinkTest, SendcmdTildeAloneOnlyWaits) {
  link.sendcmd(kPort, "~");
  EXPECT_EQ(port.written, "");
  EXPECT_EQ(h.con.out, "");
  EXPECT_EQ(h.clk.t, at(12, 0, 2));
}

TEST_F(LinkTest, SendcmdSendsAtMost255Characters) {
  link.sendcmd(kPort, std::string(254, 'A') + "B|");
  EXPECT_EQ(port.written, std::string(254, 'A') + "B");
}

TEST_F(LinkTest, EachCharacterIsShownBeforeItIsSent) {
  port.on_write = [&](uint8_t c) { EXPECT_EQ(h.con.out.back(), static_cast<char>(c)); };
  link.sendcmd(kPort, "AT|");
  EXPECT_EQ(h.con.out, "AT\r");
}

TEST_F(LinkTest, PortflowAndPortwriteReachThePort) {
  link.portinit(kPort);
  link.portflow(kPort, 9);
  link.portflow(kPort, 8);
  link.portwrite(kPort, 0x10);
  EXPECT_EQ(port.flow_log, (std::vector<int>{9, 8}));
  EXPECT_EQ(port.written, "\x10");
  EXPECT_EQ(h.con.out, "");
}

TEST_F(LinkTest, PortinitOfAPortThatCannotBeOpenedEndsWithItsError) {
  h.refuse[3] = host::kFileNotFound;
  EXPECT_EQ(run([&] { link.portinit(3); }), host::kFileNotFound);
  EXPECT_NE(h.con.out.find("Runtime error 002 at "), std::string::npos);
}

}  // namespace
}  // namespace modem
