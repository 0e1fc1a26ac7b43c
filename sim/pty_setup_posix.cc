#include "sim/pty_setup_posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "sim/host_writes_posix.h"

namespace sim {

namespace {

// The settings of a serial device that nobody has configured yet: line-oriented input with echo,
// CR to LF on input and LF to CR LF on output, XON/XOFF on output, signals.
void cooked(int fd) {
  termios t;
  if (tcgetattr(fd, &t) != 0) return;
  t.c_iflag = BRKINT | ICRNL | IXON | IMAXBEL;
  t.c_oflag = OPOST | ONLCR;
  // Only the speed bits survive from the old flags. HUPCL counts later: the runner drops DTR on
  // the model if it is set when the host closes the port.
  t.c_cflag = (t.c_cflag & (CBAUD | CBAUDEX)) | CS8 | CREAD | HUPCL;
  t.c_lflag = ISIG | ICANON | IEXTEN | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE;
  tcsetattr(fd, TCSANOW, &t);
}

// Resets the variable to -1, so a second close does nothing; the destructors rely on this for
// descriptors already closed or handed on.
void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// A link of ours to replace: a symbolic link (a stale one of an earlier run) or nothing.
bool make_link(const std::string& target, const std::string& link, std::string* error) {
  struct stat st;
  // lstat looks at the link itself. stat would follow it, so a stale link to a vanished pty would
  // seem absent, and symlink would then fail.
  if (lstat(link.c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode)) {
      *error = link + " exists and is not a symbolic link: left alone";
      return false;
    }
    unlink(link.c_str());
  }
  if (symlink(target.c_str(), link.c_str()) != 0) {
    *error = "cannot link " + link + ": " + strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

// The link is removed only while it still points to this pty, since another run may have put its
// own there.
Pty::~Pty() {
  if (!link.empty()) {
    char target[256];
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0 && name == std::string(target, static_cast<size_t>(n))) unlink(link.c_str());
  }
  close_fd(watch);
  close_fd(slave);
  close_fd(master);
}

bool open_pty(Pty* pty, const std::string& link, std::string* error) {
  pty->master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (pty->master < 0 || grantpt(pty->master) != 0 || unlockpt(pty->master) != 0) {
    *error = std::string("cannot open a pseudo-terminal: ") + strerror(errno);
    return false;
  }
  char name[128];
  if (ptsname_r(pty->master, name, sizeof name) != 0) {
    *error = std::string("ptsname: ") + strerror(errno);
    return false;
  }
  pty->name = name;
  pty->slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (pty->slave < 0) {
    *error = std::string("cannot open ") + name + ": " + strerror(errno);
    return false;
  }
  cooked(pty->slave);
  // The host's opens and closes of the port (our own descriptor is open already and makes no
  // events): a close of its last descriptor is where a real line's DTR would fall.
  pty->watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (pty->watch >= 0 && inotify_add_watch(pty->watch, name, IN_OPEN | IN_CLOSE) < 0)
    close_fd(pty->watch);
  if (!link.empty()) {
    if (!make_link(pty->name, link, error)) return false;
    pty->link = link;
  }
  return true;
}

// Counts descriptors, not processes: a program with the port on two descriptors counts as 2. Our
// own process is skipped because it keeps the slave open itself.
int holders(const std::string& path) {
  int n = 0;
  std::string self = std::to_string(getpid());
  DIR* procs = opendir("/proc");
  if (!procs) return 1;  // cannot tell: take the port as held
  while (dirent* p = readdir(procs)) {
    if (!isdigit(static_cast<unsigned char>(p->d_name[0])) || self == p->d_name) continue;
    std::string fds = std::string("/proc/") + p->d_name + "/fd";
    DIR* d = opendir(fds.c_str());
    if (!d) continue;
    while (dirent* f = readdir(d)) {
      char target[256];
      ssize_t len = readlink((fds + "/" + f->d_name).c_str(), target, sizeof target - 1);
      // readlink adds no terminating zero, hence the length. The whole string must match, so
      // /dev/pts/1 is not taken for /dev/pts/12.
      if (len > 0 && path.compare(0, std::string::npos, target, static_cast<size_t>(len)) == 0) ++n;
    }
    closedir(d);
  }
  closedir(procs);
  return n;
}

Program::~Program() {
  close_fd(pidfd);
  close_fd(keys);
  close_fd(listener);
}

bool start_program(const RunnerOptions& o, const Pty& pty, Program* p, std::string* error) {
  int key_pipe[2] = {-1, -1};
  if (o.own_stdin && pipe2(key_pipe, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + strerror(errno);
    return false;
  }
  std::string com_var = "COM" + std::to_string(o.port + 1);
  std::vector<char*> argv;
  for (const std::string& a : o.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int fdpass[2] = {-1, -1};
  if (o.filter_writes && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fdpass) != 0)
    fdpass[0] = fdpass[1] = -1;
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) {
    *error = std::string("fork: ") + strerror(errno);
    for (int* fd : {&key_pipe[0], &key_pipe[1], &fdpass[0], &fdpass[1]}) close_fd(*fd);
    return false;
  }
  if (pid == 0) {
    // The program starts with no signal blocked: a caller that takes its stop signals through
    // a signalfd blocks them, and exec would hand that mask on.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    setenv(com_var.c_str(), pty.name.c_str(), 1);
    for (const std::string& e : o.env) {
      size_t eq = e.find('=');
      if (eq != std::string::npos) setenv(e.substr(0, eq).c_str(), e.c_str() + eq + 1, 1);
    }
    if (o.own_stdin) dup2(key_pipe[0], 0);
    if (fdpass[1] >= 0) {
      int listener = install_write_filter();
      if (listener >= 0) send_descriptor(fdpass[1], listener);
    }
    execv(argv[0], argv.data());
    dprintf(2, "modemsim: cannot run %s: %s\n", argv[0], strerror(errno));
    _exit(127);
  }
  p->pid = pid;
  if (o.own_stdin) {
    close_fd(key_pipe[0]);
    p->keys = key_pipe[1];
    fcntl(p->keys, F_SETFL, O_NONBLOCK);
  }
  if (fdpass[0] >= 0) {
    close_fd(fdpass[1]);
    p->listener = receive_descriptor(fdpass[0]);  // -1 when the child could not install it
    close_fd(fdpass[0]);
  }
  p->pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  return true;
}

}  // namespace sim
