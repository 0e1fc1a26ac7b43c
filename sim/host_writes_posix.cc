#include "sim/host_writes_posix.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sim {

namespace {

#if defined(__x86_64__)
constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
constexpr uint32_t kArch = 0;
#endif

}  // namespace

// Jump operands count the instructions skipped after the jump: from the __NR_write test at index
// 4, 2 leads to index 7, and from the __NR_ioctl test at index 5, 5 leads to index 11. Adding or
// removing an instruction means recounting them. The descriptor test is unsigned, so a write to -1
// is held too.
int install_write_filter() {
  if (kArch == 0) return -1;
  // write(fd >= 3, ...) and ioctl(fd, TIOCOUTQ, ...) on this architecture wait for the listener;
  // everything else passes. (The command is the low word of the argument: little-endian.)
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_write, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_ioctl, 5, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      // write
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 3, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      // ioctl
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, TIOCOUTQ, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  // Without CAP_SYS_ADMIN the kernel accepts a filter only after this flag is set. It cannot be
  // cleared again, and children inherit it.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  // Once we have taken a write, only a fatal signal may end its wait: a signal that cut it short
  // after we had done it would have the write made again (a byte twice on the line). A kernel
  // without that guarantee (before 5.19) gets no filter.
  long fd =
      syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
              SECCOMP_FILTER_FLAG_NEW_LISTENER | SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV, &prog);
  return fd < 0 ? -1 : static_cast<int>(fd);
}

bool send_descriptor(int sock, int fd) {
  // A stream socket needs at least one byte of ordinary data to carry the descriptor; the receiver
  // checks its arrival, not its value.
  char byte = 'f';
  iovec iov = {&byte, 1};
  alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
  msghdr m = {};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = ctl;
  m.msg_controllen = sizeof ctl;
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(c), &fd, sizeof fd);
  return sendmsg(sock, &m, 0) == 1;
}

int receive_descriptor(int sock) {
  char byte;
  iovec iov = {&byte, 1};
  alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
  msghdr m = {};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = ctl;
  m.msg_controllen = sizeof ctl;
  // A closed peer gives 0 and so ends in -1. The flag makes the new descriptor close-on-exec from
  // the moment it arrives.
  if (recvmsg(sock, &m, MSG_CMSG_CLOEXEC) != 1) return -1;
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  if (!c || c->cmsg_type != SCM_RIGHTS) return -1;
  int fd;
  memcpy(&fd, CMSG_DATA(c), sizeof fd);
  return fd;
}

bool next_host_call(int listener, HostCall* c) {
  seccomp_notif req;
  // The kernel rejects a receive whose buffer is not all zero.
  memset(&req, 0, sizeof req);
  if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &req) != 0) return false;
  c->kind = req.data.nr == __NR_ioctl ? HostCall::kOutputQueue : HostCall::kWrite;
  c->id = req.id;
  c->pid = static_cast<pid_t>(req.pid);
  c->fd = static_cast<int>(req.data.args[0]);
  c->address = req.data.args[c->kind == HostCall::kWrite ? 1 : 2];
  c->count = c->kind == HostCall::kWrite ? req.data.args[2] : 0;
  return true;
}

bool writes_to(const HostCall& c, dev_t port, bool* nonblocking) {
  // The descriptor's file, whatever it was opened by (a closed and reopened number is looked at
  // afresh): one stat of the descriptor's link, no text. Most calls that are not the port's end
  // here and go on to the kernel.
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/fd/%d", static_cast<int>(c.pid), c.fd);
  struct stat st;
  if (stat(path, &st) != 0 || !S_ISCHR(st.st_mode) || st.st_rdev != port) return false;
  *nonblocking = false;
  if (c.kind != HostCall::kWrite) return true;
  // A write's blocking mode, as the host has it just now (fcntl may change it at any time).
  std::snprintf(path, sizeof path, "/proc/%d/fdinfo/%d", static_cast<int>(c.pid), c.fd);
  const int info = open(path, O_RDONLY | O_CLOEXEC);
  if (info < 0) return true;
  char text[512];
  const ssize_t n = read(info, text, sizeof text - 1);
  close(info);
  if (n <= 0) return true;
  text[n] = '\0';
  if (const char* flags = std::strstr(text, "flags:"))
    *nonblocking = (std::strtol(flags + 6, nullptr, 8) & O_NONBLOCK) != 0;
  return true;
}

bool read_host_bytes(const HostCall& w, size_t n, std::string* out) {
  out->assign(n, '\0');
  if (n == 0) return true;
  iovec local = {out->data(), n};
  iovec remote = {reinterpret_cast<void*>(w.address), n};
  ssize_t got = process_vm_readv(w.pid, &local, 1, &remote, 1, 0);
  if (got <= 0) return false;
  out->resize(static_cast<size_t>(got));
  return true;
}

namespace {

// Returns false when the kernel does not take the reply, for instance because the waiting process
// was killed and the id is no longer valid.
bool answer(int listener, const HostCall& w, int64_t val, int error, uint32_t flags) {
  seccomp_notif_resp r;
  memset(&r, 0, sizeof r);
  r.id = w.id;
  r.val = val;
  r.error = error;
  r.flags = flags;
  return ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &r) == 0;
}

}  // namespace

bool answer_written(int listener, const HostCall& w, size_t count) {
  return answer(listener, w, static_cast<int64_t>(count), 0, 0);
}

bool answer_error(int listener, const HostCall& w, int error) {
  return answer(listener, w, 0, -error, 0);
}

bool answer_continue(int listener, const HostCall& w) {
  // With this flag the kernel demands zero in both val and error.
  return answer(listener, w, 0, 0, SECCOMP_USER_NOTIF_FLAG_CONTINUE);
}

bool answer_queue_depth(int listener, const HostCall& c, int depth) {
  iovec local = {&depth, sizeof depth};
  iovec remote = {reinterpret_cast<void*>(c.address), sizeof depth};
  // The depth must be in the host's memory before the answer, since the host may read it as soon
  // as it resumes.
  if (process_vm_writev(c.pid, &local, 1, &remote, 1, 0) != static_cast<ssize_t>(sizeof depth))
    return answer_error(listener, c, EFAULT);
  return answer(listener, c, 0, 0, 0);
}

}  // namespace sim
