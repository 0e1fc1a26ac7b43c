// The port operations and the modem dialogue.
//
// portinit .. portwrite are the five operations of the old serial driver; lastchar is the byte
// that portread received last. sendcmd sends an AT command string in which "~" is a pause of
// 2000 ms and "|" a carriage return; waitfor waits for a reply text with a time-out in whole
// seconds of the time of day, watching the local keys "e" (exit 100) and "l" (exit 99).
//
//   host                         modem
//    | "AT+FCLASS=8" CR  ---->     |
//    |   <---- echo, CR LF "OK" CR LF
//    | waitfor("OK"): shows every byte, matches O K, leaves CR LF for the next reader
//
// Both programs use this one implementation; where their dialogue differs (which routine
// echoes received bytes to the console) is a setting of the link.
//
// The link also ends the program when the port fails under it, so that no loop hangs on a
// dead line: portready or portwrite on a port that has gone (hang-up, I/O error) ends it with
// exit code 53; a write held off past the write limit (the modem's XOFF that no XON follows)
// ends it with 50, as a modem that does not answer does. Both throw host::LineFailure with one
// console line for the program's main to write last, so that an operation that holds received
// data (a recording) can write it out, and the call flow file it, on the way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "host/exit.h"
#include "host/host.h"

namespace modem {

enum class Echo {
  kInWaitfor,   // mervo: waitfor shows each byte it receives
  kInPortread,  // pelk: portread shows every byte, wherever it is read
};

class ModemLink {
 public:
  ModemLink(host::Host& h, Echo echo) : host_(h), echo_(echo) {}

  // How long one write may be held off, in seconds as a waitfor time-out counts them (mervo:
  // the reply time-out); negative: no limit. Set before the port is first used.
  int16_t write_limit = -1;

  void portinit(int16_t port);  // opens the port (see Host::serial)
  void portflow(int16_t port, uint8_t mask);
  // Ends the program (53) when nothing is waiting and the device has gone.
  bool portready(int16_t port);
  bool portread(int16_t port);  // always true; the byte goes to lastchar
  void portwrite(int16_t port, uint8_t c);
  // The bytes in order, handed to the port in one call (the voice data of a playback).
  void portwrite(int16_t port, const uint8_t* data, size_t n);

  // Sends the command (at most 255 characters), echoing each sent character to the console.
  void sendcmd(int16_t port, std::string_view command);
  // Returns once `reply` has been received; otherwise ends the program (50, 100 or 99). A
  // pass that receives nothing and reads no key calls Host::idle (port, keys, the next
  // second), so the wait blocks in the system instead of spinning, pass for pass the same.
  void waitfor(int16_t port, std::string_view reply, int16_t timeout);
  // The same wait for whichever of several replies comes first: each is matched on its own by
  // waitfor's rule, and the index of the one completed is returned.
  size_t wait_for_any(int16_t port, std::span<const std::string_view> replies, int16_t timeout);

  uint8_t lastchar = 0;
  host::Host& host() { return host_; }

 private:
  host::SerialPort& serial(int16_t port);  // the opened port behind a number
  void check_port(host::SerialPort& s);    // ends the program when the port has failed
  [[noreturn]] void fail(int code, std::string_view line);

  host::Host& host_;
  Echo echo_;
  host::SerialPort* port_ = nullptr;  // the port last used, and its number
  int16_t port_number_ = 0;
};

}  // namespace modem
