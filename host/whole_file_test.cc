/*
 * Checks the whole-file functions against real files: what the disk holds afterwards, and what the
 * caller is told on failure. GoogleTest builds the fixture anew for each test, so each starts with
 * its own ScratchDir object and an empty err_. Files are mostly set up and inspected through the
 * scratch directory's helpers, so a write is judged by something other than the code under test.
 */
#include "host/whole_file.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "host/directory.h"
#include "testkit/scratch_dir.h"

namespace host {
namespace {

namespace fs = std::filesystem;

class WholeFileTest : public ::testing::Test {
 protected:
  testkit::ScratchDir dir_{"whole_file"};
  std::string path(const std::string& name) { return dir_.str() + "/" + name; }
  std::string err_;
};

TEST_F(WholeFileTest, ReplaceWritesTheNewFileWholeWithItsModeAndNoTemporaryLeft) {
  dir_.write("a.txt", "old");
  // The default temporary name is already taken here: replace_file has to get past such a leftover
  // instead of failing on it.
  dir_.write("a.txt.new", "left by a run cut short");
  ASSERT_TRUE(replace_file(path("a.txt"), "new text", 0600, &err_)) << err_;
  EXPECT_EQ(dir_.read("a.txt"), "new text");
  EXPECT_FALSE(dir_.exists("a.txt.new"));
  EXPECT_EQ(entry_at(path("a.txt"))->mode, 0600u);
  ASSERT_TRUE(replace_file(path("b"), "x", 0644, &err_, path("B.TMP"))) << err_;
  EXPECT_EQ(dir_.read("b"), "x");
  EXPECT_FALSE(dir_.exists("B.TMP"));
}

TEST_F(WholeFileTest, ASymlinkAtTheNameIsReplacedNeverWrittenThrough) {
  dir_.write("target", "keep");
  fs::create_symlink(path("target"), path("link"));
  ASSERT_TRUE(replace_file(path("link"), "new", 0600, &err_)) << err_;
  EXPECT_EQ(dir_.read("target"), "keep");
  EXPECT_TRUE(entry_at(path("link"))->regular);
  fs::create_symlink(path("target"), path("target.lnk"));
  EXPECT_FALSE(read_whole_file(path("target.lnk"), &err_));  // not read through a link
  EXPECT_NE(err_.find("target.lnk"), std::string::npos);
}

TEST_F(WholeFileTest, WriteNewNeverReplaces) {
  ASSERT_TRUE(write_new_file(path("n"), "first", 0600, &err_)) << err_;
  EXPECT_FALSE(write_new_file(path("n"), "second", 0600, &err_));
  EXPECT_EQ(dir_.read("n"), "first");
  EXPECT_FALSE(dir_.exists("n.new"));
  EXPECT_EQ(*read_whole_file(path("n"), &err_), "first");
}

TEST_F(WholeFileTest, FailuresNameThePath) {
  EXPECT_FALSE(replace_file(path("no/such/file"), "x", 0600, &err_));
  // Only the directory part is looked for, so the check holds whether the message names the file
  // or its temporary.
  EXPECT_NE(err_.find("no/such"), std::string::npos);
  EXPECT_FALSE(sync_dir(path("absent"), &err_));
  EXPECT_TRUE(sync_dir(dir_.str(), &err_));
}

}  // namespace
}  // namespace host
