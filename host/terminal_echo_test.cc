// The echo of a passphrase typed at a terminal: a pseudo-terminal stands in as standard input,
// and what its line discipline echoes is read back from the other side.
#include "host/terminal_echo.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace host {
namespace {

class TerminalEchoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(::tcgetattr(slave_, &before_), 0);
    ASSERT_TRUE(before_.c_lflag & ECHO);
    stdin_ = ::dup(0);
    ASSERT_GE(stdin_, 0);
    ASSERT_EQ(::dup2(slave_, 0), 0);
  }
  void TearDown() override {
    if (stdin_ >= 0) ::dup2(stdin_, 0), ::close(stdin_);
    ::close(slave_);
    ::close(master_);
  }
  bool echoing() {
    struct termios t;
    EXPECT_EQ(::tcgetattr(slave_, &t), 0);
    return t.c_lflag & ECHO;
  }
  // Types a line and reads what the terminal shows until `until` appears (or it is closed).
  std::string type(const std::string& line, const std::string& until) {
    EXPECT_EQ(::write(master_, line.data(), line.size()), ssize_t(line.size()));
    while (shown_.find(until) == std::string::npos) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) break;
      char buf[256];
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      shown_.append(buf, static_cast<size_t>(n));
    }
    return shown_;
  }
  int master_ = -1, slave_ = -1, stdin_ = -1;
  struct termios before_;
  std::string shown_;
};

TEST_F(TerminalEchoTest, EchoIsOffWhileTheGuardLivesAndComesBackAfter) {
  EXPECT_TRUE(input_is_terminal());
  {
    EchoOff quiet;
    EXPECT_FALSE(echoing());
    // Read back under the guard, as a passphrase is: the terminal has taken the line in.
    ASSERT_EQ(::write(master_, "hunter2secret\n", 14), 14);
    char buf[64];
    ASSERT_EQ(::read(slave_, buf, sizeof buf), 14);
    EXPECT_EQ(std::string(buf, 13), "hunter2secret");
  }
  EXPECT_TRUE(echoing());
  struct termios after;
  ASSERT_EQ(::tcgetattr(slave_, &after), 0);
  EXPECT_EQ(after.c_lflag, before_.c_lflag);  // the rest of the mode as it was
  // What was typed under the guard was never shown; what is typed after is.
  std::string shown = type("visible\n", "visible");
  EXPECT_NE(shown.find("visible"), std::string::npos);
  EXPECT_EQ(shown.find("hunter2"), std::string::npos);
}

TEST_F(TerminalEchoTest, AnExceptionThroughTheGuardRestoresTheEcho) {
  try {
    EchoOff quiet;
    ASSERT_FALSE(echoing());
    throw std::runtime_error("the read failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(echoing());
  EXPECT_NE(type("seen\n", "seen").find("seen"), std::string::npos);
}

TEST(TerminalEcho, StandardInputThatIsNoTerminalIsLeftAlone) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  int saved = ::dup(0);
  ASSERT_EQ(::dup2(pipe_fds[0], 0), 0);
  EXPECT_FALSE(input_is_terminal());
  { EchoOff quiet; }  // nothing to turn off, nothing to restore
  ::dup2(saved, 0);
  ::close(saved);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

}  // namespace
}  // namespace host
