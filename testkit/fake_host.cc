// The host for tests: a virtual clock that only moves while the code under test waits.
#include "testkit/fake_host.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>

#include "host/dos_files.h"
#include "host/exit.h"
#include "host/places.h"

namespace testkit {

namespace {

constexpr Centis kDay = 24LL * 60 * 60 * 100;

// Moves every scripted arrival due by `now` into `into`, in time order.
void deliver(std::multimap<Centis, std::string>& due, std::string& into, Centis now) {
  auto end = due.upper_bound(now);
  for (auto it = due.begin(); it != end; ++it) into += it->second;
  due.erase(due.begin(), end);
}

std::optional<Centis> next_due(const std::multimap<Centis, std::string>& due) {
  if (due.empty()) return std::nullopt;
  return due.begin()->first;
}

}  // namespace

host::TimeOfDay FakeClock::now() {
  Centis c = t % kDay;
  if (c < 0) c += kDay;
  host::TimeOfDay tod;
  tod.hundredths = static_cast<int>(c % 100);
  c /= 100;
  tod.seconds = static_cast<int>(c % 60);
  c /= 60;
  tod.minutes = static_cast<int>(c % 60);
  tod.hours = static_cast<int>(c / 60);
  return tod;
}

void FakeClock::delay(int ms) {
  if (ms <= 0) return;
  host_.advance_to(t + (ms + 9) / 10);
}

bool FakeSerialPort::ready() {
  return !rx_.empty();
}

uint8_t FakeSerialPort::read() {
  // The real port would block: jump to the next scripted arrival, if there is one.
  while (rx_.empty()) {
    std::optional<Centis> when = next_due(due_);
    if (!when) throw FakeHost::Deadlock("SerialPort::read with nothing received or scheduled");
    host_.advance_to(*when);
  }
  uint8_t c = static_cast<uint8_t>(rx_.front());
  rx_.erase(0, 1);
  return c;
}

void FakeSerialPort::drain(int rate, size_t capacity, bool reports) {
  rate_ = rate;
  capacity_ = capacity;
  reports_ = reports;
  busy_until_ = static_cast<double>(host_.clk.t);
}

namespace {

// Bytes still queued at `now` when the last one leaves at `until`, at `rate` bytes a second.
size_t queued(double until, Centis now, int rate) {
  // The times run near 4.3e6 hundredths, where the rounding of a few hundred additions of a
  // byte's time adds up to some 1e-5 of a byte: less than a thousandth counts as none.
  double left = (until - static_cast<double>(now)) * rate / 100;
  return left > 1e-3 ? static_cast<size_t>(std::ceil(left - 1e-3)) : 0;
}

}  // namespace

size_t FakeSerialPort::unsent() {
  ++unsent_calls;
  return rate_ > 0 && reports_ ? queued(busy_until_, host_.clk.t, rate_) : 0;
}

void FakeSerialPort::queue(uint8_t c) {
  if (rate_ <= 0) {
    written.push_back(static_cast<char>(c));
    write_times.push_back(host_.clk.t);
    played.push_back(static_cast<double>(host_.clk.t));
    return;
  }
  const double per_byte = 100.0 / rate_;
  if (queued(busy_until_, host_.clk.t, rate_) >= capacity_) {
    // A full queue: the write waits until one byte has left, as a blocking write would;
    // what arrives meanwhile is there afterwards.
    double room = busy_until_ - static_cast<double>(capacity_ - 1) * per_byte;
    host_.advance_to(static_cast<Centis>(std::ceil(room - 1e-9)));
  }
  // A queue that reports empty is empty: no fraction of a byte carries over into the next.
  const double now = static_cast<double>(host_.clk.t);
  busy_until_ =
      (queued(busy_until_, host_.clk.t, rate_) == 0 ? now : std::max(busy_until_, now)) + per_byte;
  written.push_back(static_cast<char>(c));
  write_times.push_back(host_.clk.t);
  played.push_back(busy_until_);
  most_unsent = std::max(most_unsent, queued(busy_until_, host_.clk.t, rate_));
}

bool FakeSerialPort::hungup() const {
  return hangup_at >= 0 && host_.clk.t >= hangup_at;
}

bool FakeSerialPort::gone() const {
  return hungup() && rx_.empty();
}

bool FakeSerialPort::hold() {
  stalled_ = false;
  if (hungup()) return false;
  if (!held) return true;
  if (write_limit == host::SerialPort::kNoWriteLimit) {
    throw FakeHost::Deadlock("SerialPort::write held for ever (no write limit)");
  }
  // As the real port counts: it gives up once the clock shows a later second than the second
  // the wait began plus the limit.
  host_.advance_to((host_.clk.t / 100 + write_limit + 1) * 100);
  stalled_ = true;
  return false;
}

void FakeSerialPort::write(uint8_t c) {
  if (!hold()) return;
  queue(c);
  if (on_write) on_write(c);
}

void FakeSerialPort::write(const uint8_t* data, size_t n) {
  if (!hold()) return;
  // The whole run is on its way before the peer reacts to any of it, as with a real device:
  // whatever the peer sends back is seen only after the call.
  for (size_t i = 0; i < n; ++i) queue(data[i]);
  if (on_write) {
    for (size_t i = 0; i < n; ++i) on_write(data[i]);
  }
}

size_t FakeSerialPort::write_some(const uint8_t* data, size_t n) {
  ++write_some_calls;
  stalled_ = false;
  if (hungup()) return n;
  if (held) return 0;
  if (rate_ > 0) {
    const size_t queued_now = queued(busy_until_, host_.clk.t, rate_);
    n = std::min(n, queued_now >= capacity_ ? 0 : capacity_ - queued_now);
  }
  write(data, n);
  return n;
}

void FakeSerialPort::feed(std::string_view bytes) {
  rx_.append(bytes);
}

std::string FakeSerialPort::unread() {
  std::string rest;
  while (ready()) rest += static_cast<char>(read());
  return rest;
}

void FakeSerialPort::feed_at(Centis when, std::string_view bytes) {
  if (when <= host_.clk.t) {
    rx_.append(bytes);
  } else {
    due_.emplace(when, std::string(bytes));
  }
}

namespace {

// Ctrl-Break, as the real console handles it: "^C", a line end and exit code 255.
void check_break(bool& pending, std::string& out) {
  if (!pending) return;
  pending = false;
  out += "^C\r\n";
  host::exit_program(255);
}

}  // namespace

bool FakeConsole::key_pressed() {
  check_break(break_, out);
  return !keys_.empty();
}

uint8_t FakeConsole::read_key() {
  check_break(break_, out);
  while (keys_.empty()) {
    std::optional<Centis> when = next_due(due_);
    if (!when) throw FakeHost::Deadlock("Console::read_key with no key pressed or scheduled");
    host_.advance_to(*when);
  }
  uint8_t c = static_cast<uint8_t>(keys_.front());
  keys_.erase(0, 1);
  return c;
}

void FakeConsole::write(std::string_view text) {
  check_break(break_, out);
  out.append(text);
}

void FakeConsole::press(std::string_view keys) {
  keys_.append(keys);
}

void FakeConsole::press_at(Centis when, std::string_view keys) {
  if (when <= host_.clk.t) {
    keys_.append(keys);
  } else {
    due_.emplace(when, std::string(keys));
  }
}

FakeHost::FakeHost(std::string root) : fs(host::make_dos_files(std::move(root))) {}

FakeHost::~FakeHost() = default;

FakeSerialPort& FakeHost::port(int16_t n) {
  auto& p = ports_[n];
  if (!p) p = std::make_unique<FakeSerialPort>(*this);
  return *p;
}

host::SerialPort& FakeHost::serial(int16_t n) {
  auto refused = refuse.find(n);
  if (refused != refuse.end()) {
    // The same line the real host writes when the device cannot be opened.
    int err = refused->second == host::kAccessDenied ? EACCES : ENOENT;
    char line[160];
    std::snprintf(line, sizeof line, "Cannot open serial port COM%d (/dev/ttyS%d): %s", n + 1, n,
                  std::strerror(err));
    con.write_line(line);
    host::run_error(con, refused->second, host::kSerialOpenPlace);
  }
  FakeSerialPort& p = port(n);
  if (p.opened == 0) p.opened = 1;  // the real host opens a port once, on first use
  return p;
}

void FakeHost::advance_to(Centis when) {
  if (when > clk.t) clk.t = when;
  for (auto& [n, p] : ports_) {
    // Nothing arrives after the hang-up.
    if (p->hangup_at >= 0) p->due_.erase(p->due_.lower_bound(p->hangup_at + 1), p->due_.end());
    deliver(p->due_, p->rx_, clk.t);
  }
  deliver(con.due_, con.keys_, clk.t);
}

void FakeHost::idle(const host::Wake& w) {
  ++idles;
  if (!w.port && !w.keys && !w.second && w.ms < 0 && !w.timeout && w.fd < 0) return;
  // A Ctrl-Break interrupts any wait, as SIGINT interrupts poll().
  if (con.break_) return;
  if (w.port && w.port->ready()) return;
  if (w.keys && !con.keys_.empty()) return;

  std::optional<Centis> wake;
  auto consider = [&wake](std::optional<Centis> c) {
    if (c && (!wake || *c < *wake)) wake = c;
  };
  auto* fp = dynamic_cast<FakeSerialPort*>(w.port);
  if (fp && !fp->hungup()) {
    std::optional<Centis> byte = next_due(fp->due_);
    if (fp->hangup_at >= 0) consider(fp->hangup_at);  // a wait on the port sees the hang-up
    // Gathering: a byte due within the window is taken at the window's end, with whatever
    // else has come by then.
    const Centis window = (w.gather_ms + 9) / 10;
    if (byte && w.gather_ms > 0 && *byte < clk.t + window) byte = clk.t + window;
    consider(byte);
  }
  if (w.keys) consider(next_due(con.due_));
  if (w.second) consider((clk.t / 100 + 1) * 100);
  if (w.ms >= 0) consider(clk.t + (w.ms + 9) / 10);
  if (w.timeout) {
    // The first moment the clock shows a later second than start + seconds.
    const Centis second = clk.t / 100;
    const int32_t shown = static_cast<int32_t>(second % (kDay / 100));
    const int32_t elapsed = ((shown - w.timeout->start) % (kDay / 100) + kDay / 100) % (kDay / 100);
    if (elapsed > w.timeout->seconds) return;
    consider((second + w.timeout->seconds + 1 - elapsed) * 100);
  }
  // A gone port can bring nothing: the next second stands in, as in the real host.
  if (fp && fp->hungup()) consider((clk.t / 100 + 1) * 100);
  if (!wake) {
    throw Deadlock("idle: nothing named in the wait can ever happen (no scheduled byte or key)");
  }
  advance_to(*wake);
}

}  // namespace testkit
