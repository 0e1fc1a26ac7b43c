#include "sim/subprocess_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace sim {
namespace {

double monotonic_seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

void closefd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

SubprocessResult run_subprocess(const SubprocessSpec& spec) {
  if (spec.argv.empty()) throw std::runtime_error("run_subprocess: no program");
  // A child that stops reading its input must not end us with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error(std::string("pipe: ") + strerror(errno));
  std::vector<char*> argv;
  for (const std::string& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  double start = monotonic_seconds();
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + strerror(errno));
  if (pid == 0) {
    setpgid(0, 0);
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (!spec.cwd.empty() && chdir(spec.cwd.c_str()) != 0) {
      dprintf(2, "cannot enter %s: %s\n", spec.cwd.c_str(), strerror(errno));
      _exit(127);
    }
    execv(argv[0], argv.data());
    dprintf(2, "cannot run %s: %s\n", argv[0], strerror(errno));
    _exit(127);
  }
  setpgid(pid, pid);  // also here, so that a kill at the limit cannot race the child's own call
  close(in[0]);
  close(out[1]);
  close(err[1]);
  int infd = in[1], outfd = out[0], errfd = err[0];
  fcntl(infd, F_SETFL, O_NONBLOCK);
  // A pidfd turns "the child has ended" into something poll can wait for.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));

  SubprocessResult res;
  std::string pending = spec.stdin_bytes;
  size_t next_timed = 0;
  bool exited = false;
  int status = 0;
  double limit = start + spec.time_limit_ms / 1000.0;
  // Ends once the child has ended and both pipes are at their end (or the limit has passed).
  while (!exited || outfd >= 0 || errfd >= 0) {
    double now = monotonic_seconds();
    while (next_timed < spec.timed_stdin.size() &&
           start + spec.timed_stdin[next_timed].delay_ms / 1000.0 <= now) {
      pending += spec.timed_stdin[next_timed].bytes;
      ++next_timed;
    }
    if (infd >= 0 && !pending.empty()) {
      ssize_t n = write(infd, pending.data(), pending.size());
      if (n > 0) pending.erase(0, n);
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        pending.clear();
        closefd(infd);
      }
    }
    if (infd >= 0 && pending.empty() && next_timed == spec.timed_stdin.size()) closefd(infd);
    if (!exited && now >= limit) {
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      res.killed_at_limit = true;
      waitpid(pid, &status, 0);
      exited = true;
      // The pipes may still be held open by a grandchild that ignored the kill; stop reading.
      closefd(outfd);
      closefd(errfd);
      break;
    }
    if (!exited) {
      pid_t w = waitpid(pid, &status, WNOHANG);
      if (w == pid) exited = true;
    }
    if (exited && outfd < 0 && errfd < 0) break;

    pollfd fds[4];
    int nf = 0;
    int iout = -1, ierr = -1, iin = -1;
    if (outfd >= 0) fds[iout = nf++] = {outfd, POLLIN, 0};
    if (errfd >= 0) fds[ierr = nf++] = {errfd, POLLIN, 0};
    if (infd >= 0 && !pending.empty()) fds[iin = nf++] = {infd, POLLOUT, 0};
    if (!exited && pidfd >= 0) fds[nf++] = {pidfd, POLLIN, 0};
    double wake = limit;
    if (next_timed < spec.timed_stdin.size())
      wake = std::min(wake, start + spec.timed_stdin[next_timed].delay_ms / 1000.0);
    int timeout = static_cast<int>(std::max(0.0, (wake - now) * 1000.0) + 1);
    if (!exited && pidfd < 0) timeout = std::min(timeout, 50);  // no pidfd: look now and then
    if (exited) timeout = std::min(timeout, 2000);  // pipes held by a leftover grandchild
    int r = poll(fds, nf, timeout);
    if (r < 0 && errno != EINTR) break;
    if (r == 0 && exited) break;
    char buf[65536];
    auto drain = [&](int idx, int& fd, std::string& into) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0)
        into.append(buf, n);
      else if (n == 0 || (errno != EINTR && errno != EAGAIN))
        closefd(fd);
    };
    drain(iout, outfd, res.out);
    drain(ierr, errfd, res.err);
    if (iin >= 0 && (fds[iin].revents & (POLLERR | POLLHUP))) {
      pending.clear();
      closefd(infd);
    }
  }
  if (!exited) waitpid(pid, &status, 0);
  closefd(infd);
  closefd(outfd);
  closefd(errfd);
  if (pidfd >= 0) close(pidfd);
  if (WIFEXITED(status))
    res.exit_code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    res.exit_code = 128 + WTERMSIG(status);
  res.seconds = monotonic_seconds() - start;
  return res;
}

}  // namespace sim
