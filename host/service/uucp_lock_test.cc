#include "host/service/uucp_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "testkit/scratch_dir.h"

namespace host {
namespace {

// A process id that is certainly not running: a child that has ended and been reaped.
int dead_pid() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

std::string lock_text(int pid) {
  char b[16];
  std::snprintf(b, sizeof b, "%10d\n", pid);
  return b;
}

TEST(UucpLock, NameOfTheLockFile) {
  EXPECT_EQ(UucpLock::path_for("/var/lock", "/dev/ttyUSB0"), "/var/lock/LCK..ttyUSB0");
  EXPECT_EQ(UucpLock::path_for("/var/lock/", "/dev/pts/3"), "/var/lock/LCK..pts_3");
}

// Ten characters right-aligned and a newline, readable by all; released when the holder goes.
TEST(UucpLock, TakenInTheUsualFormatAndReleased) {
  testkit::ScratchDir d("uucp");
  std::string error, note;
  {
    auto lock = UucpLock::take(d.str(), "/dev/ttyUSB0", &error, &note);
    ASSERT_TRUE(lock) << error;
    EXPECT_EQ(d.read("LCK..ttyUSB0"), lock_text(getpid()));
    struct stat st;
    ASSERT_EQ(stat(lock->path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_TRUE(note.empty());
    EXPECT_FALSE(d.exists("LTMP." + std::to_string(getpid())));
  }
  EXPECT_FALSE(d.exists("LCK..ttyUSB0"));
}

// A link to the device takes the device's own lock, the one other programs look at.
TEST(UucpLock, ALinkIsLockedUnderItsDevice) {
  testkit::ScratchDir d("uucp");
  d.write("dev/ttyACM3", "");
  std::filesystem::create_symlink(d / "dev/ttyACM3", d / "modem");
  std::string error, note;
  auto lock = UucpLock::take(d.str(), (d / "modem").string(), &error, &note);
  ASSERT_TRUE(lock) << error;
  EXPECT_EQ(lock->path(), UucpLock::path_for(d.str(), (d / "dev/ttyACM3").string()));
}

TEST(UucpLock, AStaleLockIsTakenOver) {
  testkit::ScratchDir d("uucp");
  const int dead = dead_pid();
  for (const std::string& stale : {lock_text(dead), std::string(""), std::string("garbage\n")}) {
    SCOPED_TRACE(stale);
    d.write("LCK..ttyS1", stale);
    std::string error, note;
    auto lock = UucpLock::take(d.str(), "/dev/ttyS1", &error, &note);
    ASSERT_TRUE(lock) << error;
    EXPECT_EQ(d.read("LCK..ttyS1"), lock_text(getpid()));
    EXPECT_NE(note.find("took over"), std::string::npos);
    if (stale == lock_text(dead)) {
      EXPECT_NE(note.find(std::to_string(dead)), std::string::npos);
    }
  }
}

// A lock of a live process (here our parent) is refused with its pid, and left as it was.
TEST(UucpLock, ALiveLockIsRefusedNamingItsProcess) {
  testkit::ScratchDir d("uucp");
  const int live = getppid();
  d.write("LCK..ttyS1", lock_text(live));
  std::string error, note;
  EXPECT_FALSE(UucpLock::take(d.str(), "/dev/ttyS1", &error, &note));
  EXPECT_NE(error.find(std::to_string(live)), std::string::npos) << error;
  EXPECT_NE(error.find("/dev/ttyS1"), std::string::npos) << error;
  EXPECT_EQ(d.read("LCK..ttyS1"), lock_text(live));
}

TEST(UucpLock, ADirectoryThatCannotBeWrittenIsAClearError) {
  std::string error, note;
  EXPECT_FALSE(UucpLock::take("/nonexistent/lock", "/dev/ttyS1", &error, &note));
  EXPECT_NE(error.find("/nonexistent/lock"), std::string::npos) << error;
}

}  // namespace
}  // namespace host
