/*
 * Starts real programs through Child and checks their output, how they end and how a failed start
 * is told. Two tests go through finish(), which polls until reap() succeeds and then empties the
 * pipe; the third expects start() to return null.
 */
#include "host/service/child_posix.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include "testkit/scratch_dir.h"

namespace host {
namespace {

// Waits for the child's end in poll, as the supervisor does, gathering its output.
ChildEnd finish(Child& c, std::string* out) {
  // The output is read while the child still runs, since a child blocked on a full pipe would
  // never end.
  while (!c.reap()) {
    struct pollfd fds[2] = {{c.end_fd(), POLLIN, 0}, {c.output_fd(), POLLIN, 0}};
    poll(fds, c.output_fd() >= 0 ? 2 : 1, 10000);
    c.read_output(out, 1 << 16);
  }
  // Bytes may outlast the child in the pipe. A process it left behind could hold the pipe open, so
  // one second of silence ends the loop too.
  while (c.read_output(out, 1 << 16)) {
    struct pollfd p = {c.output_fd(), POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) break;
  }
  return c.end();
}

TEST(Child, RunsInItsDirectoryWithItsVariablesAndGathersOutput) {
  testkit::ScratchDir d("child");
  ChildSpec spec;
  spec.argv = {"/bin/sh", "-c", "pwd; echo \"$MERVO_X\"; echo oops >&2; read x; exit 3"};
  spec.cwd = d.str();
  spec.env = {{"MERVO_X", "a b"}};
  std::string error, out;
  auto c = Child::start(spec, &error);
  ASSERT_TRUE(c) << error;
  const ChildEnd end = finish(*c, &out);
  EXPECT_FALSE(end.signalled);
  EXPECT_EQ(end.code, 3);  // standard input is /dev/null: the read ends at once
  EXPECT_EQ(out, d.path().string() + "\na b\noops\n");
  EXPECT_EQ(getenv("MERVO_X"), nullptr);  // the variable was the child's only
}

TEST(Child, ASignalReachesWhatTheProgramStarted) {
  ChildSpec spec;
  // Were only sleep ended, the shell would go on to print "never".
  spec.argv = {"/bin/sh", "-c", "sleep 30; echo never"};
  std::string error, out;
  auto c = Child::start(spec, &error);
  ASSERT_TRUE(c) << error;
  c->signal(SIGTERM);
  const ChildEnd end = finish(*c, &out);
  EXPECT_TRUE(end.signalled);
  EXPECT_EQ(end.code, SIGTERM);
  EXPECT_EQ(out, "");
}

TEST(Child, AProgramThatCannotStartIsReported) {
  ChildSpec spec;
  spec.argv = {"/nonexistent/mervo"};
  std::string error;
  EXPECT_FALSE(Child::start(spec, &error));
  EXPECT_NE(error.find("/nonexistent/mervo"), std::string::npos) << error;
  // This program exists, so only the directory can fail.
  spec.argv = {"/bin/true"};
  spec.cwd = "/nonexistent";
  EXPECT_FALSE(Child::start(spec, &error));
}

}  // namespace
}  // namespace host
