#include "host/service/service_posix.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace host {
namespace {

// A pseudo-terminal whose slave stands for the modem's device, named by COM2.
class PtyModem {
 public:
  PtyModem() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    grantpt(master_);
    unlockpt(master_);
    setenv("COM2", ptsname(master_), 1);
  }
  ~PtyModem() {
    if (master_ >= 0) close(master_);
    unsetenv("COM2");
  }
  void say(const char* text) { ASSERT_GT(::write(master_, text, strlen(text)), 0); }
  void unplug() {
    close(master_);
    master_ = -1;
  }

 private:
  int master_;
};

void later(int ms, const std::function<void()>& what) {
  std::thread([ms, what] {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    what();
  }).detach();
}

// The wait for a ring names no time: it ends when the modem says something, or for a signal.
TEST(ServiceHost, TheWaitEndsForTheModemOrASignalOnly) {
  PtyModem modem;
  ServiceHost h;
  std::string error;
  ASSERT_TRUE(h.open_port(1, &error)) << error;
  later(100, [&] { modem.say("\r\nRING\r\n"); });
  EXPECT_TRUE(h.wait(true, nullptr, -1));
  EXPECT_TRUE(h.serial(1).ready());

  // Another signal (the port's own SIGIO) may end a wait too; the loop looks and waits again.
  later(100, [] { kill(getpid(), SIGHUP); });
  while (h.serial(1).ready()) h.serial(1).read();
  bool reload = false;
  for (int i = 0; i < 20 && !reload; ++i) {
    h.wait(true, nullptr, -1);
    reload = h.take_reload();
  }
  EXPECT_TRUE(reload);
  EXPECT_FALSE(h.take_reload());
  EXPECT_FALSE(h.stop_requested());

  later(100, [] { kill(getpid(), SIGTERM); });
  for (int i = 0; i < 20 && !h.stop_requested(); ++i) h.wait(true, nullptr, -1);
  EXPECT_TRUE(h.stop_requested());
  EXPECT_FALSE(h.wait(true, nullptr, -1));  // once asked, a wait ends at once
  EXPECT_EQ(h.stop_signal(), SIGTERM);
  EXPECT_THROW(h.idle(Wake{&h.serial(1), false, false}), StopRequested);
}

// An unplugged device (the pty's other end closed) is noticed by the wait, which then does not
// spin on it.
TEST(ServiceHost, AVanishedDeviceIsNoticed) {
  PtyModem modem;
  ServiceHost h;
  std::string error;
  ASSERT_TRUE(h.open_port(1, &error)) << error;
  modem.unplug();
  for (int i = 0; i < 3 && !h.port_gone(); ++i) {
    h.wait(true, nullptr, 1000);
    while (h.serial(1).ready()) h.serial(1).read();
  }
  EXPECT_TRUE(h.port_gone());
}

TEST(ServiceHost, APortThatCannotBeOpenedIsAReason) {
  setenv("COM2", "/nonexistent/ttyUSB9", 1);
  ServiceHost h;
  std::string error;
  EXPECT_FALSE(h.open_port(1, &error));
  EXPECT_NE(error.find("/nonexistent/ttyUSB9"), std::string::npos) << error;
  unsetenv("COM2");
}

}  // namespace
}  // namespace host
