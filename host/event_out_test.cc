/*
 * Runs the event channel over real pipes, naming a descriptor in an environment variable as a
 * supervising program would. The channel from_env returns owns that descriptor and closes it, so
 * the tests close only the ends they kept.
 */
#include "host/event_out.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace host {
namespace {

constexpr char kVar[] = "EVENT_OUT_TEST_FD";

TEST(EventOut, OnlyAnOpenPipeSocketOrFileForWriting) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  const int tty = ::open("/dev/null", O_WRONLY);
  // "1" is below the lowest accepted number 3, p[0] is a pipe's read end, /dev/null is a device,
  // and the last overflows long.
  for (const std::string& bad :
       {std::string(""), std::string("x"), std::string("1"), std::string("-4"), std::string("999"),
        std::to_string(p[0]), std::to_string(tty), std::string("99999999999999999999")}) {
    ::setenv(kVar, bad.c_str(), 1);
    EXPECT_EQ(EventOut::from_env(kVar), nullptr) << bad;
  }
  ::unsetenv(kVar);
  EXPECT_EQ(EventOut::from_env(kVar), nullptr);
  ::setenv(kVar, std::to_string(p[1]).c_str(), 1);
  {
    std::unique_ptr<EventOut> out = EventOut::from_env(kVar);
    ASSERT_NE(out, nullptr);
    EXPECT_TRUE(out->write_line("{\"event\":\"answered\"}"));
  }  // closes p[1]
  char buf[64] = {};
  // 20 characters of JSON and the line end make 21.
  EXPECT_EQ(::read(p[0], buf, sizeof buf), 21);
  EXPECT_EQ(std::string(buf), "{\"event\":\"answered\"}\n");
  ::close(p[0]);
  ::close(tty);
  ::unsetenv(kVar);
}

// A reader that went away gives no SIGPIPE (which would end the call): the line is dropped.
TEST(EventOut, AReaderThatIsGoneNeverEndsTheProgram) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ::close(p[0]);
  ::setenv(kVar, std::to_string(p[1]).c_str(), 1);
  std::unique_ptr<EventOut> out = EventOut::from_env(kVar);
  ::unsetenv(kVar);
  ASSERT_NE(out, nullptr);
  EXPECT_FALSE(out->write_line("{\"event\":\"answered\"}"));
  // The first failure is remembered, so this call returns before any write.
  EXPECT_FALSE(out->write_line("{\"event\":\"ended\"}"));
}

}  // namespace
}  // namespace host
