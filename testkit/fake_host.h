// A host for tests that runs on a virtual clock.
//
// Time stands still while the code under test works, and jumps when it waits: idle() and
// delay() move the clock straight to the next scripted event (a byte arriving at the port, a
// key) or to the next change of the second, so that a 30-second time-out takes no real time.
// A wait that nothing scripted can ever end throws FakeHost::Deadlock, so a broken test fails
// instead of hanging. Files are real: tests point the FakeHost at a scratch directory.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/host.h"

namespace testkit {

class FakeHost;

// A point on the virtual clock, in hundredths of a second since the midnight of day 0. It runs
// on past midnight; now() reports it modulo one day.
using Centis = int64_t;
constexpr Centis at(int h, int m, int s, int hs = 0) {
  return ((h * 60 + m) * 60 + s) * 100LL + hs;
}

class FakeClock : public host::Clock {
 public:
  explicit FakeClock(FakeHost& h) : host_(h) {}
  host::TimeOfDay now() override;
  void delay(int ms) override;  // advances the clock, delivering what falls due meanwhile
  Centis t = at(12, 0, 0);      // the current virtual time; tests may set it before a run
 private:
  FakeHost& host_;
};

class FakeSerialPort : public host::SerialPort {
 public:
  explicit FakeSerialPort(FakeHost& h) : host_(h) {}
  bool ready() override;
  uint8_t read() override;
  void write(uint8_t c) override;
  void write(const uint8_t* data, size_t n) override;  // all appended, then on_write per byte
  // What fits in the queue now (all, where the port does not drain; none while held).
  size_t write_some(const uint8_t* data, size_t n) override;
  void set_flow(uint8_t mask) override {
    flow = mask;
    flow_log.push_back(mask);
  }
  size_t unsent() override;

  // A device with a queue toward the modem that drains at `rate` bytes a second on the virtual
  // clock, as a serial port's does at the modem's pace: a write into a full queue (`capacity`
  // bytes, a UART's kernel buffer) waits, the clock moving on, until there is room. With
  // `reports` the port tells its unsent bytes as a serial port does; without, it says 0 as a
  // pseudo-terminal does. Call before anything is written.
  void drain(int rate, size_t capacity = 4096, bool reports = true);
  // For each byte of `written` (clear them together): when it was written, and when it left
  // the queue (was played), on the virtual clock; where the port does not drain, both are the
  // time of the write. And the longest queue that a write left behind.
  std::vector<Centis> write_times;
  std::vector<double> played;
  size_t most_unsent = 0;
  // How often the program asked for its unsent bytes, and made a write_some: each is a round
  // trip to the simulator through its filter, as a wake-up is.
  int unsent_calls = 0;
  int write_some_calls = 0;
  // Gone from `hangup_at` on, once what arrived before has been read.
  bool gone() const override;
  void set_write_limit(int seconds) override { write_limit = seconds; }
  bool stalled() const override { return stalled_; }

  // Bytes that arrive now, or at a virtual time.
  void feed(std::string_view bytes);
  void feed_at(Centis when, std::string_view bytes);
  // Reads and returns everything that has arrived and is still unread.
  std::string unread();

  std::string written;                    // every byte the program transmitted, in order
  std::function<void(uint8_t)> on_write;  // a scripted peer: sees each transmitted byte
  int flow = -1;                          // the last mask given to set_flow (-1: never set)
  std::vector<int> flow_log;              // every mask, in order
  int opened = 0;                         // how often Host::serial opened it (once) -- see FakeHost
  // The device goes away at this time (a hang-up): nothing scheduled later arrives, writes are
  // dropped, and gone() turns true once the bytes that came before are read.
  Centis hangup_at = -1;
  // While true the device takes nothing (an XOFF that no XON follows): a write waits on the
  // virtual clock until the write limit has passed, then gives up and drops its bytes.
  bool held = false;
  int write_limit = host::SerialPort::kNoWriteLimit;  // as the program set it
 private:
  friend class FakeHost;
  FakeHost& host_;
  void queue(uint8_t c);  // appends one written byte, waiting while the queue is full
  int rate_ = 0;          // bytes a second the queue drains at (0: no queue)
  size_t capacity_ = 0;
  bool reports_ = false;
  double busy_until_ = 0;  // when the last queued byte will have left
  bool hungup() const;     // hangup_at has come
  bool hold();             // a write while held: waits out the write limit; false: nothing sent
  std::string rx_;         // arrived, not yet read
  bool stalled_ = false;
  std::multimap<Centis, std::string> due_;  // scheduled arrivals
};

class FakeConsole : public host::Console {
 public:
  explicit FakeConsole(FakeHost& h) : host_(h) {}
  bool key_pressed() override;
  uint8_t read_key() override;
  void write(std::string_view text) override;

  void press(std::string_view keys);                  // keys waiting now
  void press_at(Centis when, std::string_view keys);  // keys that arrive later
  void press_break() { break_ = true; }               // Ctrl-Break, noticed at the next call

  std::string out;  // everything written
 private:
  friend class FakeHost;
  FakeHost& host_;
  std::string keys_;
  std::multimap<Centis, std::string> due_;
  bool break_ = false;
};

class FakeHost : public host::Host {
 public:
  // Files are looked up under `root` (a real directory); empty means the current directory.
  explicit FakeHost(std::string root = "");
  ~FakeHost() override;

  host::Console& console() override { return con; }
  host::Clock& clock() override { return clk; }
  host::FileSystem& files() override { return *fs; }
  host::SerialPort& serial(int16_t port) override;  // one FakeSerialPort per number
  void idle(const host::Wake& w) override;

  struct Deadlock : std::runtime_error {
    using std::runtime_error::runtime_error;
  };

  FakeSerialPort& port(int16_t n);  // the fake behind a number (created on demand)
  // Ports that serial() must refuse, with the DOS error it reports (2 or 5).
  std::map<int16_t, int> refuse;

  // Moves the clock to `when` (if later) and delivers everything due by then.
  void advance_to(Centis when);

  FakeClock clk{*this};
  FakeConsole con{*this};
  std::unique_ptr<host::FileSystem> fs;
  int idles = 0;  // how often idle() was called (a loop that never idles may be spinning)

 private:
  std::map<int16_t, std::unique_ptr<FakeSerialPort>> ports_;
};

}  // namespace testkit
