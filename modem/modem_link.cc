#include "modem/modem_link.h"

#include <string>
#include <vector>

#include "host/exit.h"
#include "modem/exitcodes.h"

namespace modem {

namespace {

constexpr uint8_t kCR = 0x0D;
constexpr int32_t kSecondsPerDay = 86400;
constexpr size_t kMaxCommand = 255;

}  // namespace

host::SerialPort& ModemLink::serial(int16_t port) {
  // The host opens a port once and hands out the same object afterwards; keeping it here saves
  // the look-up in the voice data loops, which call portready and portread for every byte.
  if (port_ == nullptr || port_number_ != port) {
    port_ = &host_.serial(port);
    port_number_ = port;
    port_->set_write_limit(write_limit < 0 ? host::SerialPort::kNoWriteLimit : write_limit);
  }
  return *port_;
}

void ModemLink::fail(int code, std::string_view line) {
  throw host::LineFailure{
      {code}, std::string(echo_ == Echo::kInWaitfor ? "MERVO: " : "PELK: ") + std::string(line)};
}

void ModemLink::check_port(host::SerialPort& s) {
  const std::string com = "COM" + std::to_string(port_number_ + 1);
  if (s.gone()) fail(exitcodes::kLineGone, "The line went away: " + com + " hung up.");
  if (s.stalled()) {
    fail(exitcodes::kNoReply, "The modem has held off our data on " + com + " for more than " +
                                  std::to_string(write_limit) + " s.");
  }
}

void ModemLink::portinit(int16_t port) {
  serial(port);
}

void ModemLink::portflow(int16_t port, uint8_t mask) {
  serial(port).set_flow(mask);
}

bool ModemLink::portready(int16_t port) {
  host::SerialPort& s = serial(port);
  if (s.ready()) return true;
  if (s.gone()) check_port(s);
  return false;
}

bool ModemLink::portread(int16_t port) {
  lastchar = serial(port).read();
  if (echo_ == Echo::kInPortread) host_.console().put(static_cast<char>(lastchar));
  return true;
}

void ModemLink::portwrite(int16_t port, uint8_t c) {
  host::SerialPort& s = serial(port);
  s.write(c);
  check_port(s);
}

void ModemLink::portwrite(int16_t port, const uint8_t* data, size_t n) {
  host::SerialPort& s = serial(port);
  s.write(data, n);
  check_port(s);
}

void ModemLink::sendcmd(int16_t port, std::string_view command) {
  if (command.size() > kMaxCommand) command = command.substr(0, kMaxCommand);
  for (char ch : command) {
    if (ch == '~') {
      host_.clock().delay(2000);
      continue;
    }
    if (ch == '|') ch = static_cast<char>(kCR);
    host_.console().put(ch);
    portwrite(port, static_cast<uint8_t>(ch));
  }
}

void ModemLink::waitfor(int16_t port, std::string_view reply, int16_t timeout) {
  wait_for_any(port, std::span<const std::string_view>(&reply, 1), timeout);
}

size_t ModemLink::wait_for_any(int16_t port, std::span<const std::string_view> replies,
                               int16_t timeout) {
  // The index of the next character to match, per reply.
  std::vector<size_t> position(replies.size(), 0);
  const int32_t start = host_.clock().now().day_second();
  host::Wake wake;
  wake.port = &serial(port);
  wake.keys = true;
  wake.timeout = host::Timeout{start, timeout};  // sleep until the clock step would end it
  size_t matched = replies.size();               // none yet
  while (matched == replies.size()) {
    bool busy = false;
    // Receive: at most one byte per pass.
    if (portready(port)) {
      busy = true;
      portread(port);
      if (echo_ == Echo::kInWaitfor) host_.console().put(static_cast<char>(lastchar));
      size_t i = 0;
      for (std::string_view reply : replies) {
        size_t& at = position[i];
        if (at < reply.size() && lastchar == static_cast<uint8_t>(reply[at])) {
          if (++at == reply.size() && matched == replies.size()) matched = i;
        } else {
          // The byte that broke a partial match does not start a new one: "OOK" is no "OK".
          at = 0;
        }
        ++i;
      }
      if (matched != replies.size()) host_.console().write("\r\n");
    }
    // Keyboard: only lower-case e and l mean anything.
    if (host_.console().key_pressed()) {
      busy = true;
      const uint8_t key = host_.console().read_key();
      if (key == 'e') host::exit_program(exitcodes::kLocalE);
      if (key == 'l') host::exit_program(exitcodes::kLocalL);
    }
    // Clock: whole seconds since the start, counted on across midnight.
    const int32_t elapsed =
        (host_.clock().now().day_second() - start + kSecondsPerDay) % kSecondsPerDay;
    if (elapsed > timeout) host::exit_program(exitcodes::kNoReply);
    // A pass that found nothing blocks until the port, a key or the second at which the clock
    // step fires can change the outcome of the next pass; a busy loop would only repeat the
    // same empty pass until then.
    if (matched == replies.size() && !busy) host_.idle(wake);
  }
  return matched;
}

}  // namespace modem
