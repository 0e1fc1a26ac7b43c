/*
 * Tests the store lock between processes: forked children try or hold the lock while the parent
 * checks what can still be taken. SetUp derives the lock path from the scratch directory before
 * each test. Children leave through _exit, so they never run the parent's teardown.
 */
#include "host/store_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "testkit/scratch_dir.h"

namespace host {
namespace {

class StoreLockTest : public ::testing::Test {
 protected:
  void SetUp() override { path_ = StoreLock::path_in(dir_); }
  // Whether another process gets the lock of that kind at once.
  bool other_process_gets(StoreLock::Kind kind) {
    pid_t pid = fork();
    if (pid == 0) {
      std::string err;
      // The child's lock goes when its process ends, so it is free again once waitpid returns.
      _exit(StoreLock::take(path_, kind, 0, &err) ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  testkit::ScratchDir scratch_{"store_lock"};
  // Declared after scratch_, whose str() initialises it.
  std::string dir_ = scratch_.str(), path_;
};

TEST_F(StoreLockTest, SharedLocksStackAndExcludeTheExclusiveOne) {
  std::string err;
  auto call = StoreLock::take(path_, StoreLock::Kind::kShared, 0, &err);
  ASSERT_TRUE(call) << err;
  EXPECT_TRUE(other_process_gets(StoreLock::Kind::kShared));
  EXPECT_FALSE(other_process_gets(StoreLock::Kind::kExclusive));
  call.reset();
  EXPECT_TRUE(other_process_gets(StoreLock::Kind::kExclusive));
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StoreLockTest, AHeldLockTimesOutWithAReason) {
  int pipe_fd[2];
  ASSERT_EQ(pipe(pipe_fd), 0);
  pid_t pid = fork();
  if (pid == 0) {
    std::string err;
    auto held = StoreLock::take(path_, StoreLock::Kind::kShared, 0, &err);
    (void)!write(pipe_fd[1], "x", 1);
    pause();
    _exit(0);
  }
  char c;
  // The byte comes only after the child's take has returned, so the parent does not try too early.
  ASSERT_EQ(read(pipe_fd[0], &c, 1), 1);
  std::string err;
  // With sleeps of 50 ms the tries fall at about 0, 50, 100 and 150 ms; the last is past the
  // deadline of 120.
  EXPECT_FALSE(StoreLock::take(path_, StoreLock::Kind::kExclusive, 120, &err));
  EXPECT_NE(err.find("in use"), std::string::npos) << err;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  // The killed holder's lock is gone with it.
  EXPECT_TRUE(StoreLock::take(path_, StoreLock::Kind::kExclusive, 1000, &err)) << err;
}

TEST_F(StoreLockTest, APlantedSymlinkIsRefused) {
  // The target exists, so it is O_NOFOLLOW that makes the open fail.
  ASSERT_EQ(symlink("/etc/passwd", path_.c_str()), 0);
  std::string err;
  EXPECT_FALSE(StoreLock::take(path_, StoreLock::Kind::kShared, 0, &err));
  EXPECT_NE(err.find(path_), std::string::npos);
}

TEST(StoreLockPath, JoinsTheVoiceDirectoryInEitherSpelling) {
  EXPECT_EQ(StoreLock::path_in("voice\\"), "voice/store.lck");
  EXPECT_EQ(StoreLock::path_in("/srv/mervo/voice"), "/srv/mervo/voice/store.lck");
  EXPECT_EQ(StoreLock::path_in(""), "./store.lck");
}

}  // namespace
}  // namespace host
