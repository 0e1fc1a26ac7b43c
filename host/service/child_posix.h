// A program run by a supervisor (mervo-line runs mervo, the new-message hook and the fax
// command): started in a working directory with extra environment variables, its standard input
// on /dev/null, its standard output and error gathered through a pipe, in a process group of its
// own so that a time limit can end it together with whatever it started. Its end is seen on a
// pidfd, so a supervisor waits for it in poll along with everything else, without a wake-up.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace host {

struct ChildSpec {
  std::vector<std::string> argv;  // argv[0] is the program (searched in PATH without a "/")
  std::string cwd;                // "" keeps ours
  std::vector<std::pair<std::string, std::string>> env;  // set (or replaced) for the child
  // When not empty: the child gets the writing end of a pipe of its own as descriptor 3 (the
  // variable, set to "3", names it), and the supervisor reads it through events_fd().
  std::string events_variable;
};

// How a program ended.
struct ChildEnd {
  bool signalled = false;
  int code = 0;  // the exit code, or the signal number when signalled
};

class Child {
 public:
  // Starts the program. Returns null with a one-line reason when it cannot be started (also
  // when exec fails: the child reports that back before it would run anything).
  static std::unique_ptr<Child> start(const ChildSpec& spec, std::string* error);
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();  // a child still running is killed (with its group) and reaped

  pid_t pid() const { return pid_; }
  int end_fd() const { return pidfd_; }      // readable once the child has ended
  int output_fd() const { return out_; }     // -1 once its output has ended
  int events_fd() const { return events_; }  // -1 without events or once they have ended
  // Reads what output is there without waiting; keeps at most `cap` bytes in *out (the first
  // ones). False once the output has ended.
  bool read_output(std::string* out, size_t cap);
  // The same for the events pipe.
  bool read_events(std::string* out, size_t cap);
  // Signals the child's process group.
  void signal(int sig);
  void terminate();  // SIGTERM: asks it to end
  void kill();       // SIGKILL: ends it
  // True once the child has ended (reaps it, without waiting); then end() tells how.
  bool reap();
  bool ended() const { return reaped_; }
  const ChildEnd& end() const { return end_; }

 private:
  static bool read_pipe(int* fd, std::string* out, size_t cap);
  Child(pid_t pid, int pidfd, int out, int events)
      : pid_(pid), pidfd_(pidfd), out_(out), events_(events) {}
  pid_t pid_;
  int pidfd_;
  int out_;
  int events_;
  bool reaped_ = false;
  ChildEnd end_;
};

// The directory of the running program's own executable ("" when it cannot be told).
std::string own_directory();

}  // namespace host
