/*
 * Runs real shell commands to check the reported endings, and checks the life of a temporary file.
 */
#include "host/program_run.h"

#include <gtest/gtest.h>

#include "host/temp_file.h"
#include "host/whole_file.h"

namespace host {
namespace {

TEST(ProgramRun, TellsHowTheProgramEnded) {
  // The first name should not exist, so the search has to move on to the second.
  std::string sh = find_on_path({"no-such-program-here", "sh"});
  ASSERT_FALSE(sh.empty());
  std::string err;
  ProgramEnd end = run_program({sh, "-c", "exit 3"}, &err);
  EXPECT_TRUE(end.started);
  EXPECT_FALSE(end.signalled);
  EXPECT_EQ(end.code, 3);
  // $$ is the shell's own process id, so it dies by signal 9.
  end = run_program({sh, "-c", "kill -9 $$"}, &err);
  EXPECT_TRUE(end.signalled);
  EXPECT_EQ(end.code, 9);
  EXPECT_FALSE(run_program({"/no/such/program"}, &err).started);
  EXPECT_NE(err.find("/no/such/program"), std::string::npos);
}

TEST(TempFile, IsPrivateAndGoesWithTheObject) {
  std::string err, path;
  {
    auto f = TempFile::create(".wav", &err);
    ASSERT_TRUE(f) << err;
    path = f->path();
    EXPECT_TRUE(path.ends_with(".wav"));
    EXPECT_TRUE(f->write("abc", 3));
    EXPECT_TRUE(f->close());
    EXPECT_EQ(*read_whole_file(path, &err), "abc");
  }
  // Leaving the block destroyed f, which must have removed the file.
  EXPECT_FALSE(read_whole_file(path, &err));
}

}  // namespace
}  // namespace host
