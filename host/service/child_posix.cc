/*
 * Starts a program in a process group of its own, with its output and error streams joined in one
 * pipe and, on request, a second pipe for events. The forked child either becomes the program or
 * sends its errno back through a report pipe, so that start can return a failed exec as an error.
 * The owner then drains the pipes without blocking and calls reap until it has the exit status.
 * Until then the program can be signalled, and destroying the object kills it.
 */
#include "host/service/child_posix.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace host {

namespace {

constexpr int kEventsFd = 3;

int pidfd_open(pid_t pid) {
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

// In the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void exec_child(const ChildSpec& spec, char* const* argv, int out, int events,
                             int report) {
  // The child leads its own group, so a signal to -pid also reaches the processes it starts that
  // stay in that group.
  setpgid(0, 0);
  // Signals that the supervisor ignores or blocks are not the program's business.
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGIO, SIGCHLD}) sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  int null = open("/dev/null", O_RDONLY);
  if (null >= 0) {
    dup2(null, 0);
    if (null > 2) close(null);
  }
  dup2(out, 1);
  dup2(out, 2);
  if (out > 2) close(out);
  // The dup2 below would overwrite a report pipe sitting at descriptor 3, so it moves to 4 or
  // higher, still close-on-exec.
  if (events >= 0 && report == kEventsFd) report = fcntl(report, F_DUPFD_CLOEXEC, kEventsFd + 1);
  if (events == kEventsFd) {
    // dup2 onto the same number would change nothing and leave close-on-exec set, so the flag is
    // cleared directly.
    fcntl(events, F_SETFD, 0);  // kept across exec
  } else if (events >= 0) {
    dup2(events, kEventsFd);
    close(events);
  }
  int err = 0;
  if (!spec.cwd.empty() && chdir(spec.cwd.c_str()) != 0) {
    err = errno;
  } else {
    execvp(argv[0], argv);
    err = errno;
  }
  // Reached only when chdir or execvp failed; a successful exec closes this pipe with nothing
  // written.
  if (write(report, &err, sizeof err) < 0) {
  }
  // Skips the exit handlers and stdio buffers copied from the parent.
  _exit(127);
}

}  // namespace

std::unique_ptr<Child> Child::start(const ChildSpec& spec, std::string* error) {
  if (spec.argv.empty()) {
    *error = "no program given";
    return nullptr;
  }
  int out[2], report[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    *error = std::string("cannot make a pipe: ") + std::strerror(errno);
    return nullptr;
  }
  if (pipe2(report, O_CLOEXEC) != 0) {
    *error = std::string("cannot make a pipe: ") + std::strerror(errno);
    close(out[0]);
    close(out[1]);
    return nullptr;
  }
  int events[2] = {-1, -1};
  if (!spec.events_variable.empty() && pipe2(events, O_CLOEXEC) != 0) {
    *error = std::string("cannot make a pipe: ") + std::strerror(errno);
    for (int fd : {out[0], out[1], report[0], report[1]}) close(fd);
    return nullptr;
  }
  // Everything the child needs is built before the fork.
  std::vector<char*> argv;
  for (const std::string& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Set before the fork because setenv is not async-signal-safe; the child gets its copy of the
  // environment.
  for (const auto& [name, value] : spec.env) setenv(name.c_str(), value.c_str(), 1);
  if (events[1] >= 0) setenv(spec.events_variable.c_str(), std::to_string(kEventsFd).c_str(), 1);
  const pid_t pid = fork();
  if (pid == 0) exec_child(spec, argv.data(), out[1], events[1], report[1]);
  // The variables were for the child only.
  for (const auto& [name, value] : spec.env) unsetenv(name.c_str());
  if (events[1] >= 0) unsetenv(spec.events_variable.c_str());
  // While the parent held these write ends, its reads would never see the end of the pipes.
  close(out[1]);
  close(report[1]);
  if (events[1] >= 0) close(events[1]);
  if (pid < 0) {
    *error = std::string("cannot start ") + spec.argv[0] + ": " + std::strerror(errno);
    close(out[0]);
    close(report[0]);
    if (events[0] >= 0) close(events[0]);
    return nullptr;
  }
  setpgid(pid, pid);  // also here, so that a signal right after the start reaches the group
  int err = 0;
  ssize_t n;
  do {
    // Blocks until the child execs or fails: 0 bytes is the end of the pipe, a whole int is the
    // child's errno.
    n = read(report[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  if (n == sizeof err) {
    waitpid(pid, nullptr, 0);
    close(out[0]);
    if (events[0] >= 0) close(events[0]);
    *error = "cannot start " + spec.argv[0] + ": " + std::strerror(err);
    return nullptr;
  }
  fcntl(out[0], F_SETFL, fcntl(out[0], F_GETFL) | O_NONBLOCK);
  if (events[0] >= 0) fcntl(events[0], F_SETFL, fcntl(events[0], F_GETFL) | O_NONBLOCK);
  int pidfd = pidfd_open(pid);
  if (pidfd < 0) {
    *error = std::string("cannot watch the started program: ") + std::strerror(errno);
    ::kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(out[0]);
    if (events[0] >= 0) close(events[0]);
    return nullptr;
  }
  fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  return std::unique_ptr<Child>(new Child(pid, pidfd, out[0], events[0]));
}

Child::~Child() {
  // Once reaped, the pid may belong to another process, so the kill and the wait are for an
  // unreaped child only.
  if (!reaped_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) close(out_);
  if (events_ >= 0) close(events_);
  close(pidfd_);
}

bool Child::read_output(std::string* out, size_t cap) {
  return read_pipe(&out_, out, cap);
}

bool Child::read_events(std::string* out, size_t cap) {
  return read_pipe(&events_, out, cap);
}

// Reads until the pipe is empty, which returns true, or has ended or failed, which closes it and
// returns false from then on.
bool Child::read_pipe(int* fd, std::string* out, size_t cap) {
  if (*fd < 0) return false;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(*fd, buf, sizeof buf);
    if (n > 0) {
      // The cap limits the whole string, not one call: with 90 bytes held and a cap of 100, a read
      // of 50 adds 10 and drops 40. Reading on past the cap keeps the program from blocking on a
      // full pipe.
      const size_t room = out->size() < cap ? cap - out->size() : 0;
      out->append(buf, std::min(static_cast<size_t>(n), room));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    close(*fd);
    *fd = -1;
    return false;
  }
}

void Child::terminate() {
  signal(SIGTERM);
}

void Child::kill() {
  signal(SIGKILL);
}

void Child::signal(int sig) {
  if (reaped_) return;
  // Falls back to the process alone when the group cannot be signalled.
  if (::kill(-pid_, sig) != 0) ::kill(pid_, sig);
}

bool Child::reap() {
  if (reaped_) return true;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  // With WNOHANG, 0 means that it is still running; the caller asks again later.
  if (r != pid_) return false;
  reaped_ = true;
  end_.signalled = WIFSIGNALED(status);
  end_.code = end_.signalled ? WTERMSIG(status) : WEXITSTATUS(status);
  // What the program left behind in its group (a mail queue run, say) carries on.
  return true;
}

std::string own_directory() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  // readlink adds no terminating zero, so the length comes from n.
  std::string path(buf, static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

}  // namespace host
