// A serial port on Linux: a tty device in raw mode, read ahead into one buffer.
//
// Opening. FOSSIL port N is the device named by the environment variable COM<N+1>, else
// /dev/ttyS<N>. It is opened read/write with O_NOCTTY (a modem must never become our
// controlling terminal) and O_NONBLOCK (so that the open does not wait for carrier, and reads
// can look without waiting). The port is then put into raw mode here: no echo, no CR/LF
// translation, no signal characters, 8 data bits without parity, all flow control off,
// CLOCAL (the modem's carrier line is not ours to watch). The line speed stays as found: a USB
// modem and a pseudo-terminal come up in cooked mode at whatever speed they have, and the
// programs never set one. HUPCL is cleared: the programs never hang up, and a connection that
// one program made must still be up when the next one opens the port, so closing the device at
// exit must not drop DTR.
//
// Receiving. ready() and read() share one buffer: when it is empty, ready() reads whatever the
// device holds (up to a few kilobytes) without waiting. Nothing received is ever dropped between
// two readers.
//
// The end of the device. When its other end goes away (a pty whose master was closed, an
// unplugged USB modem, a serial line hung up: a read gives EIO or 0, poll gives POLLHUP, a
// write EIO), the port is gone for good: gone() says so once the bytes read ahead are taken,
// waits stop polling it, and writes to it are dropped. A device that vanished does not come
// back on the same descriptor, so the mark stays.
//
// Arrival signals. The voice loops ask ready() after every wait and for every byte they take,
// and during a playback nearly always nothing has come. A tty device is therefore opened with
// O_ASYNC and ourselves as its owner: the kernel raises SIGIO when input arrives, and the
// handler only bumps a counter. ready() with an empty buffer and an unchanged counter answers
// "nothing" without a system call; otherwise it reads ahead, having noted the counter first, so a
// byte that lands during or after that read is seen at the next look. A read that filled the whole
// buffer leaves the next look to read again (more may wait behind it). The kernel raises no
// SIGIO when a pty's master closes: a wait that polled the device (Host::idle, through poll_fd)
// therefore also makes the next ready() read, which is where a hang-up is noticed. SIGIO also
// comes when the output drains after a full buffer; that costs one empty read. The handler is
// installed with SA_RESTART, once per process, and stays installed: restoring SIGIO's default
// action (ending the process) while a signal may still be on its way would be worse than a
// handler that counts. Where the device is not a tty, SIGIO already has another owner in this
// process, or F_SETOWN / O_ASYNC do not take, every ready() with an empty buffer reads, as
// before.
//
// Sending. write() hands a byte, or a run of bytes in one write(2), to the device and, while
// the device cannot take (all of) it (its output buffer is full, or the modem holds our output
// with XOFF), waits in poll for POLLOUT and goes on with the rest: nothing is dropped or
// reordered. With a write limit (set_write_limit) the wait gives up once the device has taken
// nothing for that long: an XOFF that no XON follows must not hold the program for ever.
//
// write_some() makes one write(2) and returns what the device took, 0 when it took nothing
// (EAGAIN): a caller that paces itself (playback) sleeps and offers the rest later, instead of
// waking at every few bytes of room.
//
// Gathering. A wait that names gather_ms (recording, tone detection) does not wake at each
// arrival while bytes keep coming: it sleeps that long without the port in its poll and with
// the arrival signal off, and the bytes wait in the device, which buffers them as the old
// driver did. The next look turns the signal back on and reads the whole batch. When a batch
// comes out empty the port has gone quiet, and the next wait polls it again, so that the first
// byte after a silence still wakes the program at once.
//
// Unsent bytes (unsent): what the kernel still holds of our output, TIOCOUTQ. A serial or
// USB-serial driver counts its queue; a pseudo-terminal always says 0, as does a device that is
// not a tty.
//
// Flow control (set_flow): bit 0 -> IXON, bit 1 -> CRTSCTS, bit 3 -> IXOFF; a 0 bit turns that
// kind off, so with IXON off the bytes 11h and 13h from the modem are data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "host/host.h"

namespace host {

class PosixSerialPort : public SerialPort {
 public:
  enum class Arrivals {
    kSignal,  // SIGIO tells of received bytes where the device can (see above)
    kPoll,    // every look at an empty buffer reads the device
  };
  // Opens and sets up the device of port `n`. On failure returns null with *device and *err set.
  static std::unique_ptr<PosixSerialPort> open(int n, std::string* variable, std::string* device,
                                               int* err, Arrivals arrivals = Arrivals::kSignal);
  ~PosixSerialPort() override;
  PosixSerialPort(const PosixSerialPort&) = delete;
  PosixSerialPort& operator=(const PosixSerialPort&) = delete;

  bool ready() override;
  uint8_t read() override;
  void write(uint8_t c) override;
  void write(const uint8_t* data, size_t n) override;
  // One write(2): what the device takes now (0 for EAGAIN); never waits.
  size_t write_some(const uint8_t* data, size_t n) override;
  void set_flow(uint8_t mask) override;
  // TIOCOUTQ: the bytes in the kernel's output queue (a pseudo-terminal reports 0).
  size_t unsent() override;

  bool gone() const override { return hung_up_ && !buffered(); }
  void set_write_limit(int seconds) override { write_limit_ = seconds; }
  bool stalled() const override { return stalled_; }

  bool buffered() const { return head_ < tail_; }
  // True when SIGIO tells this port of arrivals (false: the port reads at every look).
  bool signalled() const { return signalled_; }
  // The descriptor a wait should poll, or -1 while the device is hung up. The next ready()
  // after the wait reads the device: the wait may have ended for it without a signal (a
  // hang-up raises none).
  int poll_fd() {
    look_again_ = true;
    return hung_up_ ? -1 : fd_;
  }
  // A wait saw POLLHUP or POLLERR without data.
  void mark_hungup() { hung_up_ = true; }
  // True while bytes keep coming: the last batch after a gathering sleep was not empty.
  bool flowing() const { return flowing_ && !hung_up_; }
  // A gathering wait is about to sleep without the port: no arrival signal meanwhile, and the
  // next look reads the batch.
  void start_gathering();

 private:
  PosixSerialPort(int fd, bool tty, bool signalled) : fd_(fd), tty_(tty), signalled_(signalled) {}
  void fill();  // reads what the device holds into the empty buffer, without waiting
  void set_async(bool on);

  int fd_;
  bool tty_;
  bool signalled_;        // O_ASYNC is on and SIGIO counts arrivals
  bool hung_up_ = false;  // the device has gone away (for good)
  bool stalled_ = false;  // the last write gave up at the write limit
  int write_limit_ = kNoWriteLimit;
  bool flowing_ = false;    // bytes kept coming in the last batch
  bool gathering_ = false;  // a gathering sleep ended; the arrival signal is off
  bool look_again_ = true;  // read at the next look even without a new signal
  unsigned seen_ = 0;       // the SIGIO count noted before the last read
  uint8_t buf_[4096];
  size_t head_ = 0, tail_ = 0;
};

}  // namespace host
