#include "host/directory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>

#include "testkit/scratch_dir.h"

namespace host {
namespace {

namespace fs = std::filesystem;

class DirectoryTest : public ::testing::Test {
 protected:
  testkit::ScratchDir dir_{"directory"};
  std::string path(const std::string& name) { return dir_.str() + "/" + name; }
  std::string err_;
};

TEST_F(DirectoryTest, NamesAloneWithTheKindTheDirectoryRecords) {
  dir_.write("file", "12345");
  fs::create_directory(path("sub"));
  fs::create_symlink(path("sub"), path("link"));
  std::map<std::string, EntryKind> seen;
  // Starts at a value that is not success, so the check for 0 proves that the call cleared it.
  int err = -1;
  EXPECT_TRUE(each_entry_name(
      dir_.str(), [&](std::string_view n, EntryKind k) { seen[std::string(n)] = k; }, &err));
  EXPECT_EQ(err, 0);
  ASSERT_EQ(seen.size(), 3u);  // no "." or ".."
  // A file system that records no kinds says kUnknown; none of these is ever another kind.
  auto is = [&](const char* n, EntryKind k) {
    // Looking up a missing name would insert kUnknown, the enum's zero, and pass; the count
    // checked above is what catches a lost entry.
    return seen[n] == k || seen[n] == EntryKind::kUnknown;
  };
  EXPECT_TRUE(is("file", EntryKind::kFile));
  EXPECT_TRUE(is("sub", EntryKind::kDirectory));
  EXPECT_TRUE(is("link", EntryKind::kLink));
  EXPECT_FALSE(each_entry_name(
      path("absent"), [](std::string_view, EntryKind) {}, &err));
  EXPECT_EQ(err, ENOENT);
}

TEST_F(DirectoryTest, ListingTellsEachKindWithoutFollowingLinks) {
  dir_.write("file", "12345");
  fs::create_directory(path("sub"));
  fs::create_symlink(path("sub"), path("link"));
  int err = -1;
  std::vector<DirEntry> all = list_dir(dir_.str(), &err);
  EXPECT_EQ(err, 0);
  // The listing has no set order; sorting by name gives file, link, sub, which the indexes below
  // rely on.
  std::sort(all.begin(), all.end(), [](auto& a, auto& b) { return a.name < b.name; });
  ASSERT_EQ(all.size(), 3u);
  EXPECT_TRUE(all[0].regular);  // file
  EXPECT_EQ(all[0].size, 5);
  EXPECT_TRUE(all[1].symlink);  // link: not the directory it points at
  EXPECT_FALSE(all[1].directory);
  EXPECT_TRUE(all[2].directory);  // sub
  // The test made this directory itself, so its owner is the effective uid.
  EXPECT_EQ(all[2].uid, own_uid());
  EXPECT_TRUE(list_dir(path("absent"), &err).empty());
  EXPECT_NE(err, 0);
  EXPECT_FALSE(entry_at(path("absent")));
  EXPECT_EQ(entry_at(path("file"))->name, "file");
}

// A large directory's entries are looked at by several threads: each once, each with its own
// status.
TEST_F(DirectoryTest, LargeListingHasEveryEntryWithItsOwnStatus) {
  constexpr int kFiles = 5000;
  for (int i = 0; i < kFiles; ++i) dir_.write(std::to_string(i) + ".voi", std::string(i % 7, 'x'));
  fs::create_directory(path("sub"));
  fs::create_symlink(path("sub"), path("link"));
  int err = -1;
  std::vector<DirEntry> all = list_dir(dir_.str(), &err);
  EXPECT_EQ(err, 0);
  ASSERT_EQ(all.size(), kFiles + 2u);
  std::map<std::string, DirEntry> by_name;
  for (const DirEntry& e : all) by_name.emplace(e.name, e);
  ASSERT_EQ(by_name.size(), all.size());
  for (int i = 0; i < kFiles; ++i) {
    const DirEntry& e = by_name[std::to_string(i) + ".voi"];
    ASSERT_TRUE(e.regular) << i;
    EXPECT_EQ(e.size, i % 7) << i;
  }
  EXPECT_TRUE(by_name["sub"].directory);
  EXPECT_TRUE(by_name["link"].symlink);
}

TEST_F(DirectoryTest, RenameNeverReplaces) {
  dir_.write("a", "A");
  dir_.write("b", "B");
  EXPECT_FALSE(rename_no_replace(path("a"), path("b"), &err_));
  // The refused rename must leave the target's content alone; the next rename succeeds only if the
  // source survived too.
  EXPECT_EQ(dir_.read("b"), "B");
  EXPECT_TRUE(rename_no_replace(path("a"), path("c"), &err_)) << err_;
  EXPECT_EQ(dir_.read("c"), "A");
}

TEST_F(DirectoryTest, MakeRemoveAndModes) {
  ASSERT_TRUE(make_dir(path("d"), 0700, &err_)) << err_;
  // A second make of the same path is an error, even though the directory is already as wanted.
  EXPECT_FALSE(make_dir(path("d"), 0700, &err_));
  ASSERT_TRUE(set_mode(path("d"), 0755, &err_)) << err_;
  // Exactly 0755 whatever the umask, since fchmod, unlike mkdir, does not apply it.
  EXPECT_EQ(entry_at(path("d"))->mode, 0755u);
  EXPECT_TRUE(remove_dir(path("d"), &err_)) << err_;
  EXPECT_TRUE(remove_file(path("never there"), &err_));  // absent is no error
  dir_.write("f", "x");
  // With mode 0000 an ordinary user's next open fails with EACCES, so the change to 0600 takes
  // set_mode's lstat and chmod branch; a privileged user can still open the file.
  ASSERT_TRUE(set_mode(path("f"), 0000, &err_)) << err_;
  ASSERT_TRUE(set_mode(path("f"), 0600, &err_)) << err_;  // even with no read bit
  EXPECT_EQ(entry_at(path("f"))->mode, 0600u);
  fs::create_symlink(path("f"), path("l"));
  EXPECT_FALSE(set_mode(path("l"), 0644, &err_));  // a link is refused, not followed
  // Still 0600, not the 0644 asked for through the link, so the target was not touched.
  EXPECT_EQ(entry_at(path("f"))->mode, 0600u);
}

}  // namespace
}  // namespace host
