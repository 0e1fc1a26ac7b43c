/*
 * Keeps console text in memory until take_output() hands it over and empties the buffer, so one
 * failure's message does not turn up in the next.
 */
#include "store/store_host.h"

#include "host/clock_posix.h"
#include "host/dos_files.h"

namespace store {

class StoreHost::Console : public host::Console {
 public:
  bool key_pressed() override { return false; }
  uint8_t read_key() override { return 0; }
  void write(std::string_view text) override { text_ += text; }
  // Drops carriage returns, makes each line feed a space and trims the end: "a\r\nb\r\n" comes out
  // as "a b".
  std::string take() {
    std::string t;
    for (char c : text_) {
      if (c == '\r') continue;
      t += c == '\n' ? ' ' : c;
    }
    while (!t.empty() && t.back() == ' ') t.pop_back();
    text_.clear();
    return t;
  }

 private:
  std::string text_;
};

StoreHost::StoreHost(std::string root)
    : console_(std::make_unique<Console>()),
      clock_(std::make_unique<host::PosixClock>()),
      files_(host::make_dos_files(std::move(root))) {}

// Defined here because unique_ptr needs the complete Console type to delete it.
StoreHost::~StoreHost() = default;

host::Console& StoreHost::console() {
  return *console_;
}

host::Clock& StoreHost::clock() {
  return *clock_;
}

host::SerialPort& StoreHost::serial(int16_t) {
  // The store never talks to a modem; the store's procedures never ask for a port.
  throw StoreError("the message store asked for a serial port");
}

std::string StoreHost::take_output() {
  return console_->take();
}

}  // namespace store
