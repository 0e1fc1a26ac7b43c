// The write filter's view of the host's descriptors: a write or TIOCOUTQ is the port's when
// its descriptor is the port's device at the time of the call, whatever number it has, and its
// blocking mode is the one the host has set just then.
#include "sim/host_writes_posix.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "testkit/scratch_dir.h"

namespace sim {
namespace {

TEST(HostWrites, ThePortIsItsDeviceAtTheTimeOfTheCallNotADescriptorNumber) {
  int master = -1, slave = -1;
  char name[128];
  ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
  struct stat st;
  ASSERT_EQ(fstat(slave, &st), 0);
  testkit::ScratchDir dir("host_writes");
  const std::string file = (dir / "other").string();
  int sock[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sock), 0);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int listener = install_write_filter();
    if (listener < 0 || !send_descriptor(sock[1], listener)) _exit(10);
    close(listener);
    int p = open(name, O_RDWR | O_NOCTTY);
    if (p < 3 || write(p, "one", 3) != 3) _exit(11);
    int depth = -1;
    if (ioctl(p, TIOCOUTQ, &depth) != 0 || depth != 42) _exit(12);
    fcntl(p, F_SETFL, O_NONBLOCK);
    if (write(p, "two", 3) != 3) _exit(13);
    // The same number, now another file: its writes and questions are the kernel's.
    close(p);
    int f = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (f != p || write(f, "file", 4) != 4) _exit(14);
    if (ioctl(f, TIOCOUTQ, &depth) == 0) _exit(15);
    // The port again under a number of its own (a dup), blocking once more.
    int q = dup(open(name, O_RDWR | O_NOCTTY));
    if (q < 3 || write(q, "three", 5) != 5) _exit(16);
    _exit(0);
  }
  close(sock[1]);
  const int listener = receive_descriptor(sock[0]);
  close(sock[0]);
  if (listener < 0) {
    int status;
    waitpid(child, &status, 0);
    GTEST_SKIP() << "no write filter on this kernel";
  }

  std::vector<std::pair<std::string, bool>> port_writes;  // bytes, non-blocking
  int status = 0;
  while (waitpid(child, &status, WNOHANG) == 0) {
    pollfd p = {listener, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0 || !(p.revents & POLLIN)) continue;
    HostCall c;
    if (!next_host_call(listener, &c)) continue;
    bool nonblocking = true;
    if (!writes_to(c, st.st_rdev, &nonblocking)) {
      answer_continue(listener, c);
    } else if (c.kind == HostCall::kOutputQueue) {
      answer_queue_depth(listener, c, 42);
    } else {
      std::string bytes;
      ASSERT_TRUE(read_host_bytes(c, c.count, &bytes));
      port_writes.push_back({bytes, nonblocking});
      answer_written(listener, c, bytes.size());
    }
  }
  close(listener);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's step that failed";
  const std::vector<std::pair<std::string, bool>> want = {
      {"one", false}, {"two", true}, {"three", false}};
  EXPECT_EQ(port_writes, want);
  EXPECT_EQ(dir.read("other"), "file");
  close(master);
  close(slave);
}

}  // namespace
}  // namespace sim
