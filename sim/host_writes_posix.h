// The host's writes to the port, and its questions for the port's output queue, seen one by
// one as it makes them.
//
// A pseudo-terminal takes some 20 kB of the host's output before a write blocks, and hands it
// to the master through a kernel worker, so the simulator learns of the bytes only later and
// cannot stop a fast host at a serial port's 4 kB. With a seccomp filter installed in the host
// (and inherited by all it starts), every write() to a descriptor of 3 and up waits for the
// simulator's answer: writes to the port's slave are done by the simulator itself (it reads the
// bytes from the host's memory into its queue, and answers with the count, or EAGAIN for a
// non-blocking port whose queue is full, or keeps a blocking write waiting until there is
// room), every other write goes on untouched. The same filter stops the host's TIOCOUTQ (the
// depth of its output queue, which a pty always gives as 0): the simulator answers it for the
// port with its own queue, as a serial driver counts its buffer. Where the kernel offers no
// such filter, the runner falls back to reading the pty (see pty_runner_posix.h).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace sim {

// In the child, just before exec: installs the filter (write() to descriptors of 3 and up,
// ioctl TIOCOUTQ); returns its listener descriptor, or -1 when the kernel refuses (the run then
// goes on without it).
int install_write_filter();

// Passes a descriptor over a Unix socket (child to parent); receive returns -1 for none.
bool send_descriptor(int sock, int fd);
int receive_descriptor(int sock);

// One call the host is waiting in: a write(), or an ioctl(TIOCOUTQ).
struct HostCall {
  enum Kind { kWrite, kOutputQueue } kind = kWrite;
  uint64_t id = 0;
  pid_t pid = 0;
  int fd = -1;
  uint64_t address = 0;  // write: the bytes; output queue: the int to fill in
  uint64_t count = 0;    // write: how many bytes
};

// Takes the next waiting call from the listener (false when there was none after all).
bool next_host_call(int listener, HostCall* c);
// Whether the call's descriptor is the device `port` (the slave's st_rdev), and for a write
// whether it is non-blocking.
bool writes_to(const HostCall& c, dev_t port, bool* nonblocking);
// Reads up to n of the write's bytes from the host's memory.
bool read_host_bytes(const HostCall& w, size_t n, std::string* out);
// Answers: done with `count` bytes, failed with errno `error`, or left to the kernel.
bool answer_written(int listener, const HostCall& w, size_t count);
bool answer_error(int listener, const HostCall& w, int error);
bool answer_continue(int listener, const HostCall& w);
// Answers an output-queue question with `depth` bytes.
bool answer_queue_depth(int listener, const HostCall& c, int depth);

}  // namespace sim
