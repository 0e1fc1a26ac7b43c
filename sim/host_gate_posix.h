// The host's end of the line, in a thread of its own: the bytes the host writes to the port
// enter the line's queue here.
//
// Where the host's writes come through the write filter (host_writes_posix.h), the thread does
// each write to the port itself into the queue, so a full queue blocks the host exactly as a
// full serial buffer would: a blocking write waits until there is room, a non-blocking one takes
// what fits or fails with EAGAIN. The host's questions for the depth of its output queue
// (TIOCOUTQ) are answered from the same queue, as a serial driver counts its own. Whatever else
// reaches the master (the slave's echo, writes the filter does not see) the thread takes the
// moment it comes. Either way the slave's output is stopped (tcflow TCOOFF on our slave
// descriptor) while the queue is full or the modem holds the host with XOFF, so that the host's
// poll for POLLOUT waits. Without the filter the stop can only follow the host's bytes: the pty
// hands them on through a kernel worker, and a host that writes in a tight loop on a busy
// machine can be up to the pty's own 20 KB ahead before the stop takes hold.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "sim/host_writes_posix.h"

namespace sim {

class HostGate {
 public:
  // `master` and `slave` stay the caller's, except that an unplug() hands the master to the
  // gate, which closes it; `listener` (the filter's, or -1) becomes the gate's. `limit` is the
  // queue's size in bytes.
  HostGate(int master, int slave, size_t limit, int listener);
  ~HostGate();
  HostGate(const HostGate&) = delete;
  HostGate& operator=(const HostGate&) = delete;

  bool filtered() const { return listener_ >= 0; }
  // Readable when bytes have come (or the slave side went away for a moment).
  int notify_fd() const { return notify_; }
  // Moves the bytes that have come to the end of `wire`.
  void take(std::string& wire);
  // `unplug`: the thread closes the master (it is the one that polls it), and the host's writes
  // to the port go on to the kernel from then on, which fails them as the slave has hung up.
  void unplug();
  // The queue the main loop still holds, and whether the modem holds the host (XOFF): the
  // slave's output is stopped while either says so.
  void set(size_t wire_size, bool hold);

 private:
  struct Waiting {
    HostCall write;
    bool nonblocking;
  };
  void apply();
  void serve();
  void take_call();
  void run();

  int master_, slave_;
  dev_t port_ = 0;  // the slave's device: a descriptor of it is the port
  size_t limit_;
  int listener_;
  std::deque<Waiting> waiting_;
  int notify_ = -1, quit_ = -1, unplug_ = -1;
  bool unplug_asked_ = false;
  std::mutex mu_;
  std::string incoming_;
  size_t wire_size_ = 0;
  bool hold_ = false, stopped_ = false;
  std::thread thread_;
};

}  // namespace sim
