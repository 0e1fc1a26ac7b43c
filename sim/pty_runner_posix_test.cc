// The runner's stop: without a program it serves the pty at a link for whoever opens it, feeds
// the model from a descriptor of a line's own, and ends on its stop descriptor; with one, the
// stop ends the program first.
#include "sim/pty_runner_posix.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "sim/modem_model.h"
#include "testkit/scratch_dir.h"

namespace sim {
namespace {

// Reads from fd until `want` has come (or 5 s have passed); returns what came.
std::string read_until(int fd, const std::string& want) {
  std::string got;
  char buf[256];
  for (int i = 0; i < 100 && got.find(want) == std::string::npos; ++i) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

TEST(PtyRunner, ServesALinkWithoutAProgramTakesEventsFromOutsideAndStops) {
  testkit::ScratchDir dir("pty_serve");
  const std::string link = (dir / "modem").string();
  Scenario sc = parse_scenario("echo off\n");
  ModemModel model(sc);
  int rings[2];
  ASSERT_EQ(pipe2(rings, O_CLOEXEC | O_NONBLOCK), 0);
  int stop = eventfd(0, EFD_CLOEXEC);
  RunnerOptions o;
  o.link = link;
  o.log_path = (dir / "log").string();
  o.stop_fd = stop;
  o.time_limit = 30;
  // A byte on the pipe is a ring on the line, fed to the model on the runner's thread.
  o.watches.push_back({rings[0], POLLIN, [&](short, Micros) {
                         char c;
                         while (read(rings[0], &c, 1) == 1) model.ring();
                       }});
  RunnerResult res;
  std::thread runner([&] { res = run_on_pty(model, o); });

  int fd = -1;
  for (int i = 0; i < 200 && fd < 0; ++i) {
    fd = open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) usleep(10000);
  }
  ASSERT_GE(fd, 0) << "no link at " << link;
  termios t;
  ASSERT_EQ(tcgetattr(fd, &t), 0);
  cfmakeraw(&t);
  ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
  ASSERT_EQ(write(fd, "AT\r", 3), 3);
  EXPECT_NE(read_until(fd, "OK\r\n").find("\r\nOK\r\n"), std::string::npos);
  ASSERT_EQ(write(rings[1], "r", 1), 1);
  EXPECT_NE(read_until(fd, "RING\r\n").find("\r\nRING\r\n"), std::string::npos);
  close(fd);

  uint64_t one = 1;
  ASSERT_EQ(write(stop, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  runner.join();
  EXPECT_EQ(res.error, "");
  EXPECT_EQ(res.exit_code, 0);
  EXPECT_FALSE(res.timed_out);
  EXPECT_FALSE(std::filesystem::is_symlink(link)) << "the link outlives the run";
  close(rings[0]);
  close(rings[1]);
  close(stop);
}

// A stop while a program runs: the program is told (SIGTERM) and the line goes on serving it, so
// that what it writes on its way out (six times what the line's queue holds) still drains.
TEST(PtyRunner, AStopAsksTheProgramToEndAndServesItUntilItHas) {
  testkit::ScratchDir dir("pty_stop");
  const std::string ready = (dir / "ready").string();
  Scenario sc = parse_scenario("echo off\n");
  ModemModel model(sc);
  int stop = eventfd(0, EFD_CLOEXEC);
  RunnerOptions o;
  o.stop_fd = stop;
  o.time_limit = 60;
  o.host_buffer = 1024;
  o.received_path = (dir / "received").string();
  // Writes of its own descriptor (3 and up: those the filter sees), each waiting for room.
  o.argv = {"/usr/bin/perl", "-e",
            "$SIG{TERM} = sub { open(P, '>', $ENV{COM2}) or exit 4;"
            "  syswrite(P, 'x' x 1000) == 1000 or exit 4 for 1..6; exit 3 };"
            "open(R, '>', $ARGV[0]); close(R); sleep 30; exit 0",
            ready};
  RunnerResult res;
  std::thread runner([&] { res = run_on_pty(model, o); });
  for (int i = 0; i < 500 && !std::filesystem::exists(ready); ++i) usleep(10000);
  ASSERT_TRUE(std::filesystem::exists(ready)) << "the program did not start";
  uint64_t one = 1;
  ASSERT_EQ(write(stop, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  runner.join();
  EXPECT_EQ(res.error, "");
  EXPECT_EQ(res.exit_code, 3) << "the program was not asked to end, or its writes were not served";
  EXPECT_FALSE(res.timed_out);
  EXPECT_EQ(dir.read("received"), std::string(6000, 'x'));
  close(stop);
}

TEST(PtyRunner, RefusesToReplaceAFileThatIsNotALink) {
  testkit::ScratchDir dir("pty_link");
  dir.write("modem", "a file of someone's");
  Scenario sc = parse_scenario("");
  ModemModel model(sc);
  RunnerOptions o;
  o.link = (dir / "modem").string();
  RunnerResult res = run_on_pty(model, o);
  EXPECT_NE(res.error.find("not a symbolic link"), std::string::npos) << res.error;
  EXPECT_EQ(dir.read("modem"), "a file of someone's");
}

}  // namespace
}  // namespace sim
