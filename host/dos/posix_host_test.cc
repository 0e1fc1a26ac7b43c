// The real host on a pseudo-terminal and on pipes: raw mode, the flow mask, the shared receive
// buffer, hang-up, keys from a pipe or a terminal, Ctrl-Break, and the open failure line.
#include "host/dos/posix_host.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "host/console_posix.h"
#include "host/exit.h"
#include "host/serial_posix.h"
#include "testkit/exit_code.h"

namespace host {
namespace {

// A pseudo-terminal pair: the master stands for the modem, the slave is the device.
struct Pty {
  Pty() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master, 0);
    EXPECT_EQ(::grantpt(master), 0);
    EXPECT_EQ(::unlockpt(master), 0);
    slave_name = ::ptsname(master);
    // Keep a slave open so the device's settings outlive the host's descriptor.
    slave = ::open(slave_name.c_str(), O_RDWR | O_NOCTTY);
    EXPECT_GE(slave, 0);
  }
  ~Pty() {
    if (master >= 0) ::close(master);
    if (slave >= 0) ::close(slave);
  }
  struct termios attrs() const {
    struct termios t;
    EXPECT_EQ(::tcgetattr(slave, &t), 0);
    return t;
  }
  std::string drain() {  // what the program sent to the modem
    std::string s;
    char buf[256];
    struct pollfd p = {master, POLLIN, 0};
    while (::poll(&p, 1, 100) > 0 && (p.revents & POLLIN)) {
      ssize_t r = ::read(master, buf, sizeof buf);
      if (r <= 0) break;
      s.append(buf, static_cast<size_t>(r));
    }
    return s;
  }
  int master = -1, slave = -1;
  std::string slave_name;
};

// Standard input and output of the process replaced by pipes for the length of a test.
class StdioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::fflush(stdout);
    saved_in_ = ::dup(0);
    saved_out_ = ::dup(1);
    int in[2], out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    ::dup2(in[0], 0);
    ::close(in[0]);
    keys_ = in[1];
    ::dup2(out[1], 1);
    ::close(out[1]);
    screen_ = out[0];
    ::fcntl(screen_, F_SETFL, O_NONBLOCK);
  }
  void TearDown() override {
    // Test failures are reported on standard output too: show them on standard error.
    std::fflush(stdout);
    std::string rest = screen();
    if (HasFailure()) std::fprintf(stderr, "%s\n", rest.c_str());
    ::dup2(saved_in_, 0);
    ::dup2(saved_out_, 1);
    ::close(saved_in_);
    ::close(saved_out_);
    if (keys_ >= 0) ::close(keys_);
    ::close(screen_);
  }
  void press(const std::string& k) {
    ASSERT_EQ(::write(keys_, k.data(), k.size()), (ssize_t)k.size());
  }
  void end_of_input() {
    ::close(keys_);
    keys_ = -1;
  }
  std::string screen() {
    std::string s;
    char buf[512];
    ssize_t r;
    while ((r = ::read(screen_, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(r));
    return s;
  }
  // Calls f and says whether the clock's second changed meanwhile (the call waited for it).
  template <typename F>
  static bool waited_for_second(Host& h, F f) {
    int before = h.clock().now().day_second();
    f();
    return h.clock().now().day_second() != before;
  }

  int saved_in_ = -1, saved_out_ = -1, keys_ = -1, screen_ = -1;
};

using PosixSerial = StdioTest;

TEST_F(PosixSerial, RawModeHupclOffSpeedKeptAndFlowMaskMapped) {
  Pty pty;
  struct termios cooked = pty.attrs();
  cooked.c_cflag |= HUPCL | CRTSCTS;
  cooked.c_iflag |= IXON | ICRNL;
  cfsetispeed(&cooked, B2400);
  cfsetospeed(&cooked, B2400);
  ASSERT_EQ(::tcsetattr(pty.slave, TCSANOW, &cooked), 0);
  ::setenv("COM1", pty.slave_name.c_str(), 1);
  auto h = make_posix_host();
  SerialPort& s = h->serial(0);
  EXPECT_EQ(&h->serial(0), &s);  // opened once

  struct termios t = pty.attrs();
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP | IXON | IXOFF), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(t.c_cflag & (PARENB | HUPCL | CRTSCTS), 0u);
  EXPECT_NE(t.c_cflag & CLOCAL, 0u);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B2400));
  EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B2400));

  struct Case {
    uint8_t mask;
    bool ixon, crtscts, ixoff;
  } cases[] = {{9, true, false, true},
               {8, false, false, true},
               {2, false, true, false},
               {1, true, false, false},
               {0, false, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mask));
    s.set_flow(c.mask);
    t = pty.attrs();
    EXPECT_EQ((t.c_iflag & IXON) != 0, c.ixon);
    EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, c.crtscts);
    EXPECT_EQ((t.c_iflag & IXOFF) != 0, c.ixoff);
  }
  h.reset();
  EXPECT_EQ(pty.attrs().c_cflag & HUPCL, 0u);  // closing left the line up
}

TEST_F(PosixSerial, BytesPassUnchangedBothWaysThroughOneBuffer) {
  Pty pty;
  ::setenv("COM1", pty.slave_name.c_str(), 1);
  auto h = make_posix_host();
  SerialPort& s = h->serial(0);
  s.set_flow(8);  // IXON off: XON and XOFF from the modem are data
  const std::string sent("\r\nOK\r\n\x10\x11\x13\x03\n\r\xff", 13);
  ASSERT_EQ(::write(pty.master, sent.data(), sent.size()), (ssize_t)sent.size());
  std::string got;
  while (got.size() < sent.size()) {
    h->idle({&s, false, false});
    ASSERT_TRUE(s.ready());
    // ready() read ahead; taking one byte leaves the rest for the next reader.
    got.push_back(static_cast<char>(s.read()));
    while (s.ready()) got.push_back(static_cast<char>(s.read()));
  }
  EXPECT_EQ(got, sent);
  EXPECT_FALSE(s.ready());

  for (char c : std::string("AT\r\n\x11\x13")) s.write(static_cast<uint8_t>(c));
  EXPECT_EQ(pty.drain(), "AT\r\n\x11\x13");
}

TEST_F(PosixSerial, PseudoTerminalReportsNothingUnsentAndATimedWaitSleeps) {
  Pty pty;
  ::setenv("COM1", pty.slave_name.c_str(), 1);
  auto h = make_posix_host();
  SerialPort& s = h->serial(0);
  // Bytes that nobody has read at the other end yet: a pseudo-terminal does not count them.
  const std::string data(2000, 'x');
  s.write(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  EXPECT_EQ(s.unsent(), 0u);
  EXPECT_EQ(pty.drain(), data);

  // Nothing arrives: the wait lasts the milliseconds given (never less), with or without the
  // port and the keys named beside it.
  for (Wake w : {Wake{.ms = 40}, Wake{.port = &s, .keys = true, .ms = 40}}) {
    auto start = std::chrono::steady_clock::now();
    h->idle(w);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(39));
  }
}

TEST_F(PosixSerial, XoffHoldsOutputAndCtrlBreakEndsTheHeldWrite) {
  Pty pty;
  ::setenv("COM1", pty.slave_name.c_str(), 1);
  auto h = make_posix_host();
  SerialPort& s = h->serial(0);
  s.set_flow(9);
  ::alarm(10);  // a write that never comes back fails the run instead of hanging it
  pthread_t main_thread = pthread_self();
  auto hold = [&](auto release) {
    ASSERT_EQ(::write(pty.master, "\x13", 1), 1);  // the modem says XOFF
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    std::thread peer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      release();
    });
    auto start = std::chrono::steady_clock::now();
    s.write('v');
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    peer.join();
  };
  // XON releases the held byte: it goes out, nothing is lost.
  hold([&] { ASSERT_EQ(::write(pty.master, "\x11", 1), 1); });
  EXPECT_EQ(pty.drain(), "v");
  // Ctrl-Break while held: the write gives up and the next console call ends the program.
  hold([&] { pthread_kill(main_thread, SIGINT); });
  ::alarm(0);
  EXPECT_EQ(testkit::exit_code([&] { h->console().write("x"); }), 255);
  EXPECT_EQ(screen(), "^C\r\n");
}

TEST_F(PosixSerial, ARunLargerThanTheDeviceTakesGoesOutWholeAndInOrder) {
  Pty pty;
  ::setenv("COM1", pty.slave_name.c_str(), 1);
  auto h = make_posix_host();
  SerialPort& s = h->serial(0);
  s.set_flow(9);
  ::alarm(10);  // a write that never comes back fails the run instead of hanging it
  // Far more than the pty buffers: the write takes part, waits for room, and goes on.
  std::string run;
  for (int i = 0; i < 300000; ++i) run.push_back(static_cast<char>(i * 13 % 251));
  std::string got;
  std::thread modem([&] {
    char buf[4096];
    while (got.size() < run.size()) {
      ssize_t r = ::read(pty.master, buf, sizeof buf);
      if (r <= 0) break;
      got.append(buf, static_cast<size_t>(r));
    }
  });
  s.write(reinterpret_cast<const uint8_t*>(run.data()), run.size());
  modem.join();
  ::alarm(0);
  EXPECT_EQ(got.size(), run.size());
  EXPECT_TRUE(got == run) << "bytes lost or reordered";
}

// Opens COM1 on the pty with the given way of learning of arrivals.
std::unique_ptr<PosixSerialPort> open_port(const Pty& pty, PosixSerialPort::Arrivals arrivals) {
  ::setenv("COM1", pty.slave_name.c_str(), 1);
  std::string variable, device;
  int err = 0;
  auto port = PosixSerialPort::open(0, &variable, &device, &err, arrivals);
  EXPECT_TRUE(port) << device << ": " << err;
  return port;
}

struct ArrivalCase {
  const char* name;
  PosixSerialPort::Arrivals arrivals;
  bool signalled;
};
const ArrivalCase kArrivalCases[] = {
    {"SIGIO", PosixSerialPort::Arrivals::kSignal, true},
    {"reading at every look", PosixSerialPort::Arrivals::kPoll, false},
};

// Looks at the port (never polling it) until `n` bytes have come or two seconds have passed.
std::string collect(SerialPort& s, size_t n) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
    if (!s.ready()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    got.push_back(static_cast<char>(s.read()));
  }
  return got;
}

// The playback loop never waits: it only asks ready() between bytes. Bytes that arrive while
// nobody polls must still be seen, whether SIGIO announces them or every look reads.
TEST_F(PosixSerial, BytesThatArriveWhileNobodyWaitsAreSeenByReady) {
  for (const ArrivalCase& c : kArrivalCases) {
    SCOPED_TRACE(c.name);
    Pty pty;
    auto port = open_port(pty, c.arrivals);
    ASSERT_TRUE(port);
    EXPECT_EQ(port->signalled(), c.signalled);  // a pty slave takes O_ASYNC
    port->set_flow(8);
    EXPECT_FALSE(port->ready());  // the first look reads; later ones rely on the signal
    EXPECT_FALSE(port->ready());
    const std::string key = "\x10\x35";  // DLE 5
    ASSERT_EQ(::write(pty.master, key.data(), key.size()), 2);
    EXPECT_EQ(collect(*port, 2), key);
    EXPECT_FALSE(port->ready());

    // More than the receive buffer holds, in one go: nothing lost, nothing reordered.
    std::string big;
    for (int i = 0; i < 6000; ++i) big.push_back(static_cast<char>(i * 7 % 251));
    std::thread modem([&] {
      for (size_t done = 0; done < big.size();) {
        ssize_t r = ::write(pty.master, big.data() + done, big.size() - done);
        if (r <= 0) break;
        done += static_cast<size_t>(r);
      }
    });
    EXPECT_TRUE(collect(*port, big.size()) == big);
    modem.join();
    EXPECT_FALSE(port->ready());
  }
}

TEST_F(PosixSerial, HungUpPeerMakesWaitsTakeTheNextSecondInsteadOfSpinning) {
  // A closed pty master raises no SIGIO: the wait that returns at once for the hang-up must
  // lead the next look to read, so that the hang-up is noticed and the waits sleep. A loop
  // that looks and waits, as the programs' loops do, makes a pass or two until the next second,
  // not thousands.
  for (const ArrivalCase& c : kArrivalCases) {
    for (bool looked_before : {false, true}) {
      if (!c.signalled && !looked_before) continue;  // reading at every look: the same
      SCOPED_TRACE(std::string(c.name) + (looked_before ? ", looked before" : ""));
      Pty pty;
      auto h = make_posix_host();
      auto port = open_port(pty, c.arrivals);
      ASSERT_TRUE(port);
      SerialPort& s = *port;
      if (looked_before) {
        EXPECT_FALSE(s.ready());
      }
      ::close(pty.master);
      pty.master = -1;
      ::close(pty.slave);
      pty.slave = -1;
      int passes = 0;
      EXPECT_TRUE(waited_for_second(*h, [&] {
        int second = h->clock().now().day_second();
        while (passes < 1000 && h->clock().now().day_second() == second) {
          ++passes;
          EXPECT_FALSE(s.ready());
          h->idle({&s, false, false});
        }
      }));
      EXPECT_LE(passes, 3);
    }
  }
}

// A device whose other end goes away: what was read ahead is still there, then the port is
// gone for good, writes are dropped, and a wait on it does not spin.
TEST_F(PosixSerial, AVanishedDeviceIsGoneOnceWhatCameBeforeIsRead) {
  Pty pty;
  auto h = make_posix_host();
  auto port = open_port(pty, PosixSerialPort::Arrivals::kSignal);
  ASSERT_TRUE(port);
  ASSERT_EQ(::write(pty.master, "abc", 3), 3);
  EXPECT_EQ(collect(*port, 1), "a");  // "bc" read ahead with it
  ::close(pty.master);
  pty.master = -1;
  ::close(pty.slave);
  pty.slave = -1;
  EXPECT_FALSE(port->gone());
  EXPECT_EQ(collect(*port, 2), "bc");
  // A closed master raises no signal: the wait that polls the device finds the hang-up.
  EXPECT_FALSE(port->ready());
  h->idle({.port = port.get()});
  EXPECT_FALSE(port->ready());
  EXPECT_TRUE(port->gone());
  port->write('x');  // nowhere to go: dropped at once
  EXPECT_TRUE(port->gone());
  EXPECT_FALSE(port->stalled());
  int passes = 0;
  EXPECT_TRUE(waited_for_second(*h, [&] {
    int second = h->clock().now().day_second();
    while (passes < 1000 && h->clock().now().day_second() == second) {
      ++passes;
      h->idle({.port = port.get(), .keys = true});
    }
  }));
  EXPECT_LE(passes, 3);
}

TEST_F(PosixSerial, AWriteHeldByXoffGivesUpAtItsLimit) {
  Pty pty;
  ::setenv("COM1", pty.slave_name.c_str(), 1);
  auto h = make_posix_host();
  SerialPort& s = h->serial(0);
  s.set_flow(9);
  ::alarm(10);  // a write that never comes back fails the run instead of hanging it
  ASSERT_EQ(::write(pty.master, "\x13", 1), 1);  // XOFF, and no XON
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  s.set_write_limit(1);
  const int32_t start = h->clock().now().day_second();
  s.write('v');
  const int32_t end = h->clock().now().day_second();
  ::alarm(0);
  EXPECT_TRUE(s.stalled());
  EXPECT_EQ((end - start + 86400) % 86400, 2);  // the first second later than start + 1
  // Released, the next write goes out and is no longer stalled.
  ASSERT_EQ(::write(pty.master, "\x11", 1), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  s.write('w');
  EXPECT_FALSE(s.stalled());
  EXPECT_EQ(pty.drain(), "w");
}

TEST_F(PosixSerial, AWaitSleepsToItsTimeOutAndGathersFlowingBytes) {
  Pty pty;
  auto h = make_posix_host();
  auto port = open_port(pty, PosixSerialPort::Arrivals::kSignal);
  ASSERT_TRUE(port);
  port->set_flow(8);
  // A time-out of 1 s: one wait, which ends once the whole seconds since the start exceed 1.
  const int32_t start = h->clock().now().day_second();
  h->idle({.port = port.get(), .timeout = Timeout{start, 1}});
  EXPECT_EQ((h->clock().now().day_second() - start + 86400) % 86400, 2);

  using Clock = std::chrono::steady_clock;
  // A quiet port: the first byte ends a gathering wait at once.
  EXPECT_FALSE(port->ready());
  std::thread first([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(::write(pty.master, "a", 1), 1);
  });
  auto t0 = Clock::now();
  h->idle({.port = port.get(), .gather_ms = 3000});
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(2500));
  first.join();
  EXPECT_EQ(collect(*port, 1), "a");
  // Flowing: the wait sleeps its whole window while bytes arrive, then takes them in one go.
  std::thread modem([&] {
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(::write(pty.master, "b", 1), 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  t0 = Clock::now();
  h->idle({.port = port.get(), .gather_ms = 150});
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(140));
  modem.join();
  EXPECT_TRUE(port->ready());
  EXPECT_EQ(collect(*port, 20), std::string(20, 'b'));
  EXPECT_FALSE(port->ready());
}

TEST_F(PosixSerial, PortThatCannotBeOpenedWritesOneLineAndFails) {
  ::setenv("COM3", "/nonexistent/ttyUSB9", 1);
  auto h = make_posix_host();
  EXPECT_EQ(testkit::exit_code([&] { h->serial(2); }), 2);
  EXPECT_EQ(screen(),
            "Cannot open serial port COM3 (/nonexistent/ttyUSB9): No such file or directory\r\n"
            "Runtime error 002 at 0001:0001.\r\n");
  ::unsetenv("COM3");
}

using PosixConsoleTest = StdioTest;

TEST_F(PosixConsoleTest, PipedKeysAreReadOneByteWhenTheProgramLooks) {
  auto h = make_posix_host();
  Console& c = h->console();
  EXPECT_FALSE(c.key_pressed());
  press("el");
  h->idle({nullptr, true, false});
  ASSERT_TRUE(c.key_pressed());
  EXPECT_EQ(c.read_key(), 'e');
  c.write("MERVO: x\r\n");
  EXPECT_EQ(screen(), "MERVO: x\r\n");  // written at once
  h.reset();
  char rest[8];
  EXPECT_EQ(::read(0, rest, sizeof rest), 1);  // the key not yet looked at is still there
  EXPECT_EQ(rest[0], 'l');
}

TEST_F(PosixConsoleTest, EndOfInputMeansNoMoreKeysAndNoSpinning) {
  auto h = make_posix_host();
  Console& c = h->console();
  press("x");
  end_of_input();
  ASSERT_TRUE(c.key_pressed());
  EXPECT_EQ(c.read_key(), 'x');
  EXPECT_FALSE(c.key_pressed());
  EXPECT_FALSE(c.key_pressed());
  EXPECT_EQ(dynamic_cast<PosixConsole&>(c).keyfd(), -1);  // stdin is not polled any more
  // A wait for keys alone that no key can end sleeps until the next second.
  EXPECT_TRUE(waited_for_second(*h, [&] { h->idle({nullptr, true, false}); }));
}

TEST_F(PosixConsoleTest, CtrlBreakEndsAWaitAndTheNextConsoleCallExits255) {
  struct Case {
    const char* name;
    void (*call)(Console&);
  } cases[] = {
      {"write", [](Console& c) { c.write("MERVO: Playing x."); }},
      {"key_pressed", [](Console& c) { c.key_pressed(); }},
      {"read_key", [](Console& c) { c.read_key(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = make_posix_host();
    ::alarm(10);  // a wait that ignores the break would hang: fail loudly instead
    pthread_t main_thread = pthread_self();
    std::thread breaker([main_thread] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      pthread_kill(main_thread, SIGINT);
    });
    h->idle({nullptr, true, false});  // keys only, none coming: only the break ends it
    breaker.join();
    ::alarm(0);
    EXPECT_EQ(testkit::exit_code([&] { c.call(h->console()); }), 255);
    EXPECT_EQ(screen(), "^C\r\n");
  }
}

TEST_F(PosixConsoleTest, TerminalModeSetAndRestoredAlsoOnAFatalSignal) {
  Pty pty;
  int tty = ::open(pty.slave_name.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(tty, 0);
  ::dup2(tty, 0);
  ::close(tty);
  struct termios before = pty.attrs();
  ASSERT_NE(before.c_lflag & ICANON, 0u);
  {
    auto h = make_posix_host();
    struct termios t = pty.attrs();
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);
    EXPECT_NE(t.c_lflag & ISIG, 0u);
    ASSERT_EQ(::write(pty.master, "e", 1), 1);
    h->idle({nullptr, true, false});
    ASSERT_TRUE(h->console().key_pressed());  // no Enter needed
    EXPECT_EQ(h->console().read_key(), 'e');
  }
  EXPECT_EQ(pty.attrs().c_lflag, before.c_lflag);

  pid_t child = ::fork();
  if (child == 0) {
    auto h = make_posix_host();
    ::raise(SIGTERM);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_EQ(pty.attrs().c_lflag, before.c_lflag);
}

}  // namespace
}  // namespace host
