#include "host/stop_signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace host {
namespace {

// In a child of its own: the test binary's other threads do not block the signals.
int in_child(int sig) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::atomic<bool> stopped{false};
    {
      StopSignals stop([&] { stopped = true; });
      if (sig != 0) ::kill(::getpid(), sig);
      for (int i = 0; i < 500 && !stopped && sig != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }  // ends the waiter whether a signal came or not
    _exit(stopped ? 10 : 20);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(StopSignals, SigtermAndSigintCallOnStopInsteadOfEndingTheProgram) {
  EXPECT_EQ(in_child(SIGTERM), 10);
  EXPECT_EQ(in_child(SIGINT), 10);
  EXPECT_EQ(in_child(0), 20);  // none came: the destructor still ends the waiter
}

}  // namespace
}  // namespace host
