#include "testkit/fake_host.h"

#include <gtest/gtest.h>

#include "host/exit.h"
#include "testkit/exit_code.h"

namespace testkit {
namespace {

TEST(FakeClock, ReportsTimeOfDayAndWrapsAtMidnight) {
  FakeHost h;
  h.clk.t = at(23, 59, 59, 98);
  host::TimeOfDay t = h.clk.now();
  EXPECT_EQ(t.hours, 23);
  EXPECT_EQ(t.minutes, 59);
  EXPECT_EQ(t.seconds, 59);
  EXPECT_EQ(t.hundredths, 98);
  EXPECT_EQ(t.day_second(), 86399);
  h.clk.delay(30);  // 3 hundredths: past midnight
  t = h.clk.now();
  EXPECT_EQ(t.day_second(), 0);
  EXPECT_EQ(t.hundredths, 1);
  EXPECT_EQ(h.clk.t, at(24, 0, 0, 1));
  h.clk.delay(2000);
  EXPECT_EQ(h.clk.t, at(24, 0, 2, 1));
  h.clk.delay(1);  // a part of a hundredth still passes time
  EXPECT_EQ(h.clk.t, at(24, 0, 2, 2));
}

TEST(FakeHostIdle, JumpsToTheEarliestThingNamed) {
  FakeHost h;
  h.clk.t = at(12, 0, 0, 40);
  FakeSerialPort& p = h.port(0);
  p.feed_at(at(12, 0, 5), "OK");
  h.con.press_at(at(12, 0, 3), "e");

  // The next second comes first.
  h.idle({&p, true, true});
  EXPECT_EQ(h.clk.t, at(12, 0, 1));
  // Without the second, the key at 12:00:03.
  h.idle({&p, true, false});
  EXPECT_EQ(h.clk.t, at(12, 0, 3));
  EXPECT_TRUE(h.con.key_pressed());
  // A key already waiting: idle returns at once, the clock stands still.
  h.idle({&p, true, true});
  EXPECT_EQ(h.clk.t, at(12, 0, 3));
  EXPECT_EQ(h.con.read_key(), 'e');
  // Only the port named: the key schedule does not matter, the bytes at 12:00:05 do.
  h.con.press_at(at(12, 0, 4), "l");
  h.idle({&p, false, false});
  EXPECT_EQ(h.clk.t, at(12, 0, 5));
  ASSERT_TRUE(p.ready());
  EXPECT_EQ(p.read(), 'O');
  EXPECT_EQ(p.read(), 'K');
  EXPECT_FALSE(p.ready());
  EXPECT_EQ(h.con.read_key(), 'l');  // delivered when the clock passed 12:00:04
  EXPECT_EQ(h.idles, 4);
}

TEST(FakeHostIdle, ReturnsAtOnceWithNothingNamedAndThrowsWhenNothingCanCome) {
  FakeHost h;
  FakeSerialPort& p = h.port(1);
  Centis t0 = h.clk.t;
  h.idle({});
  EXPECT_EQ(h.clk.t, t0);
  EXPECT_THROW(h.idle({&p, true, false}), FakeHost::Deadlock);
  // Bytes scheduled on another port cannot wake a wait on this one.
  h.port(0).feed_at(t0 + 100, "x");
  EXPECT_THROW(h.idle({&p, false, false}), FakeHost::Deadlock);
  EXPECT_THROW(p.read(), FakeHost::Deadlock);
  EXPECT_THROW(h.con.read_key(), FakeHost::Deadlock);
}

TEST(FakeHostIdle, ASecondWaitCountsWholeSecondsLikeTheRealClock) {
  FakeHost h;
  h.clk.t = at(8, 0, 0, 99);
  int passes = 0;
  int start = h.clk.now().day_second();
  while (h.clk.now().day_second() - start < 30) {
    h.idle({nullptr, false, true});
    ++passes;
  }
  EXPECT_EQ(passes, 30);
  EXPECT_EQ(h.clk.t, at(8, 0, 30));
}

TEST(FakeHostIdle, ATimeOutWaitSleepsToTheSecondItFiresAndGatheringTakesBatches) {
  FakeHost h;
  FakeSerialPort& p = h.port(0);
  // Whole seconds since 12:00:00 exceed 3 first at 12:00:04, whatever the hundredths now.
  h.clk.t = at(12, 0, 0, 70);
  host::Wake timeout{.keys = true, .timeout = host::Timeout{at(12, 0, 0) / 100, 3}};
  h.idle(timeout);
  EXPECT_EQ(h.clk.t, at(12, 0, 4));
  h.idle(timeout);  // the test is true now: nothing to wait for
  EXPECT_EQ(h.clk.t, at(12, 0, 4));
  // Across midnight: started at 23:59:58, 5 s, fires at 00:00:04.
  h.clk.t = at(23, 59, 59, 10);
  h.idle({.timeout = host::Timeout{at(23, 59, 58) / 100, 5}});
  EXPECT_EQ(h.clk.t, at(24, 0, 4));

  // Gathering: a byte due within the window is taken at the window's end, a later one when
  // it comes.
  h.clk.t = at(12, 0, 0);
  p.feed_at(at(12, 0, 0, 1), "a");
  p.feed_at(at(12, 0, 0, 3), "b");
  p.feed_at(at(12, 0, 2), "c");
  h.idle({.port = &p, .gather_ms = 50});
  EXPECT_EQ(h.clk.t, at(12, 0, 0, 5));
  EXPECT_EQ(p.unread(), "ab");
  h.idle({.port = &p, .gather_ms = 50});
  EXPECT_EQ(h.clk.t, at(12, 0, 2));
  EXPECT_EQ(p.unread(), "c");
}

TEST(FakeSerialPort, HangUpAndHeldWrites) {
  FakeHost h;
  FakeSerialPort& p = h.port(0);
  p.feed_at(at(12, 0, 1), "ab");
  p.feed_at(at(12, 0, 3), "lost");
  p.hangup_at = at(12, 0, 2);
  // What came before the hang-up is read first; a wait on the port ends at the hang-up.
  h.idle({.port = &p});
  EXPECT_EQ(p.unread(), "ab");
  EXPECT_FALSE(p.gone());
  h.idle({.port = &p});
  EXPECT_EQ(h.clk.t, at(12, 0, 2));
  EXPECT_TRUE(p.gone());
  h.advance_to(at(12, 0, 4));
  EXPECT_FALSE(p.ready());  // nothing arrives after it
  p.write('x');
  EXPECT_EQ(p.written, "");

  // A held device: the write waits out its limit on the clock, then gives up.
  FakeSerialPort& q = h.port(1);
  q.set_write_limit(2);
  q.held = true;
  h.clk.t = at(12, 0, 10, 50);
  q.write('y');
  EXPECT_TRUE(q.stalled());
  EXPECT_EQ(h.clk.t, at(12, 0, 13));
  EXPECT_EQ(q.written, "");
  q.held = false;
  q.write('z');
  EXPECT_FALSE(q.stalled());
  EXPECT_EQ(q.written, "z");
}

TEST(FakeSerialPort, RecordsWritesAndLetsAPeerAnswer) {
  FakeHost h;
  host::SerialPort& s = h.serial(0);
  FakeSerialPort& p = h.port(0);
  EXPECT_EQ(&s, &p);
  EXPECT_EQ(p.opened, 1);
  h.serial(0);
  EXPECT_EQ(p.opened, 1);
  p.on_write = [&p](uint8_t c) {
    if (c == '\r') p.feed("\r\nOK\r\n");
  };
  for (char c : std::string("AT\r")) s.write(static_cast<uint8_t>(c));
  EXPECT_EQ(p.written, "AT\r");
  std::string got;
  while (s.ready()) got.push_back(static_cast<char>(s.read()));
  EXPECT_EQ(got, "\r\nOK\r\n");
  s.set_flow(8);
  s.set_flow(0);
  EXPECT_EQ(p.flow, 0);
  EXPECT_EQ(p.flow_log, (std::vector<int>{8, 0}));
}

TEST(FakeSerialPort, ReadBlocksUntilTheNextScheduledByte) {
  FakeHost h;
  FakeSerialPort& p = h.port(0);
  p.feed_at(at(12, 0, 7), "A");
  p.feed_at(at(12, 0, 2), "B");
  EXPECT_EQ(p.read(), 'B');
  EXPECT_EQ(h.clk.t, at(12, 0, 2));
  EXPECT_EQ(p.read(), 'A');
  EXPECT_EQ(h.clk.t, at(12, 0, 7));
  p.feed_at(at(11, 0, 0), "late");  // in the past: there at once
  EXPECT_TRUE(p.ready());
}

TEST(FakeSerialPort, ADrainingQueuePlaysAtItsRateAndHoldsAFullWrite) {
  FakeHost h;
  FakeSerialPort& p = h.port(1);
  const Centis t0 = h.clk.t;
  p.drain(100, 10);  // one byte a hundredth, room for 10
  const std::string ten(10, 'x');
  p.write(reinterpret_cast<const uint8_t*>(ten.data()), ten.size());
  EXPECT_EQ(p.unsent(), 10u);
  EXPECT_EQ(h.clk.t, t0);  // it fitted: no wait
  EXPECT_DOUBLE_EQ(p.played[0], static_cast<double>(t0 + 1));
  EXPECT_DOUBLE_EQ(p.played[9], static_cast<double>(t0 + 10));
  p.feed_at(t0 + 2, "k");
  h.idle({.ms = 40});  // 4 hundredths
  EXPECT_EQ(h.clk.t, t0 + 4);
  EXPECT_EQ(p.unsent(), 6u);
  // Five more: four fit, the fifth waits for the next byte to leave; what arrived meanwhile is
  // there afterwards.
  p.write(reinterpret_cast<const uint8_t*>(ten.data()), 5);
  EXPECT_EQ(h.clk.t, t0 + 5);
  EXPECT_EQ(p.unsent(), 10u);
  EXPECT_EQ(p.most_unsent, 10u);
  EXPECT_EQ(p.write_times.back(), t0 + 5);
  EXPECT_DOUBLE_EQ(p.played.back(), static_cast<double>(t0 + 15));
  EXPECT_EQ(p.unread(), "k");

  // Standing for a pseudo-terminal: the same queue, never reported.
  FakeSerialPort& q = h.port(2);
  q.drain(100, 10, false);
  q.write(reinterpret_cast<const uint8_t*>(ten.data()), ten.size());
  EXPECT_EQ(q.unsent(), 0u);
  EXPECT_EQ(q.most_unsent, 10u);
}

TEST(FakeHostSerial, RefusedPortWritesOneLineAndFailsWithTheDosError) {
  struct Case {
    int16_t port;
    int error;
    const char* out;
  } cases[] = {
      {1, 2,
       "Cannot open serial port COM2 (/dev/ttyS1): No such file or directory\r\n"
       "Runtime error 002 at 0001:0001.\r\n"},
      {0, 5,
       "Cannot open serial port COM1 (/dev/ttyS0): Permission denied\r\n"
       "Runtime error 005 at 0001:0001.\r\n"},
  };
  for (const Case& c : cases) {
    FakeHost h;
    h.refuse[c.port] = c.error;
    EXPECT_EQ(exit_code([&] { h.serial(c.port); }), c.error);
    EXPECT_EQ(h.con.out, c.out);
  }
}

TEST(FakeConsole, CtrlBreakEndsTheProgramAtTheNextConsoleCall) {
  struct Case {
    const char* name;
    std::function<void(FakeConsole&)> call;
  } cases[] = {
      {"key_pressed", [](FakeConsole& c) { c.key_pressed(); }},
      {"read_key", [](FakeConsole& c) { c.read_key(); }},
      {"write", [](FakeConsole& c) { c.write("MERVO: Playing x."); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost h;
    h.con.press("x");
    h.con.write("before ");
    h.con.press_break();
    // A wait returns at once so that the loop gets to its next console call.
    h.idle({nullptr, true, true});
    EXPECT_EQ(h.clk.t, at(12, 0, 0));
    EXPECT_EQ(exit_code([&] { c.call(h.con); }), 255);
    EXPECT_EQ(h.con.out, "before ^C\r\n");
  }
}

}  // namespace
}  // namespace testkit
