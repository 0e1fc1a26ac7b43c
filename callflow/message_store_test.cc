// Filing a recording: the next free number, next.idx, never replacing a message, and the
// flushes that make a filed message survive a power cut.

#include "callflow/message_store.h"

#include <functional>

#include "testkit/call_fixture.h"

namespace callflow::testing {
using namespace testkit;  // the call fixture and its helpers
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Forwards every call to the real file system and logs the ones that change the disk; a test
// can act just before a rename, as another line sharing the store would.
class WatchedFiles : public host::FileSystem {
 public:
  explicit WatchedFiles(std::unique_ptr<host::FileSystem> real) : real_(std::move(real)) {}
  // Only a create is logged, and before the call is forwarded, so a create that fails still
  // appears in ops.
  int open(std::string_view n, host::OpenMode m, std::unique_ptr<host::File>* out) override {
    if (m == host::OpenMode::kCreate) ops.push_back("create " + std::string(n));
    return real_->open(n, m, out);
  }
  // The hook runs before the real rename, so a file it writes is already there when the rename is
  // tried. The result is logged too, 0 for success.
  int rename(std::string_view from, std::string_view to) override {
    if (before_rename) before_rename(to);
    int err = real_->rename(from, to);
    ops.push_back("rename " + std::string(from) + " " + std::string(to) + " = " +
                  std::to_string(err));
    return err;
  }
  int remove(std::string_view n) override {
    ops.push_back("remove " + std::string(n));
    return real_->remove(n);
  }
  int replace(std::string_view from, std::string_view to) override {
    return real_->replace(from, to);
  }
  bool occupied(std::string_view name) override { return real_->occupied(name); }
  size_t count_existing(std::string_view dir, const std::function<std::string(size_t)>& name_at,
                        size_t limit) override {
    return real_->count_existing(dir, name_at, limit);
  }
  int create_private(std::string_view prefix, std::string_view suffix,
                     std::unique_ptr<host::File>* out, std::string* name) override {
    return real_->create_private(prefix, suffix, out, name);
  }
  int lock(std::string_view name, std::unique_ptr<host::File>* holder) override {
    return real_->lock(name, holder);
  }
  int find(std::string_view dir, std::string_view prefix, std::string_view suffix,
           std::vector<std::string>* names) override {
    return real_->find(dir, prefix, suffix, names);
  }
  int sync_dir(std::string_view n) override {
    ops.push_back("sync_dir " + std::string(n));
    return real_->sync_dir(n);
  }
  std::string host_path(std::string_view n) override { return real_->host_path(n); }

  std::vector<std::string> ops;
  std::function<void(std::string_view to)> before_rename;

 private:
  std::unique_ptr<host::FileSystem> real_;
};

// Wraps the fixture's file system, so that what sortnews does to the disk passes through the log
// and the hook.
class SortNewsTest : public CallTest {
 protected:
  SortNewsTest() {
    auto w = std::make_unique<WatchedFiles>(std::move(host->fs));
    // Taken before the move below empties w. host->fs owns the object, so this pointer is good
    // only while host->fs holds it.
    files = w.get();
    host->fs = std::move(w);
  }
  fs::path box = voice / "333";
  WatchedFiles* files;
};

TEST_F(SortNewsTest, FilesUnderTheFirstFreeNumber) {
  struct Case {
    const char* name;
    std::vector<int> stored;
    const char* next_idx;  // nullptr: absent before
    int filed;
    // A new index names the message just filed, while an existing one stays at the earlier unheard
    // message: with 0 and 1 stored and the index at 1, message 2 is filed and the index remains 1.
    const char* nextidx_after;
  };
  const Case kCases[] = {
      {"two stored, no index", {0, 1}, nullptr, 2, "2\r\n"},
      {"two stored, index at 1", {0, 1}, "1\r\n", 2, "1\r\n"},
      {"a gap is filled", {0, 2}, nullptr, 1, "1\r\n"},
      {"empty mailbox", {}, nullptr, 0, "0\r\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The cases share mailbox 333, so a leftover such as 2.voi from the first case would change
    // the next free number in a later one.
    fs::remove_all(box);
    write_file(box / "HELLO.VOI", voice_bytes("greeting"));
    for (int n : c.stored) write_file(box / (std::to_string(n) + ".voi"), voice_bytes("old"));
    if (c.next_idx) write_file(box / "next.idx", c.next_idx);
    write_file(box / "NEWS.VOI", voice_bytes("new"));
    host->con.out.clear();
    call->sortnews("333");
    EXPECT_EQ(console(), "MERVO: Sorting .\\voice\\333\\" + std::to_string(c.filed) + ".VOI.\r\n");
    EXPECT_EQ(read_file(box / (std::to_string(c.filed) + ".voi")), voice_bytes("new"));
    EXPECT_FALSE(fs::exists(box / "NEWS.VOI"));
    EXPECT_EQ(read_file(box / "next.idx"), c.nextidx_after);
    for (int n : c.stored)
      EXPECT_EQ(read_file(box / (std::to_string(n) + ".voi")), voice_bytes("old"));
  }
}

TEST_F(SortNewsTest, NothingToFile) {
  call->sortnews("333");
  EXPECT_EQ(console(), "");
  // No create among the operations means that no next.idx appears without a new message.
  EXPECT_THAT(files->ops, ElementsAre());
  // A mailbox that does not exist has nothing to file either.
  call->sortnews("4");
  EXPECT_EQ(console(), "");
}

TEST_F(SortNewsTest, RenameAndIndexAreFlushedToTheDisk) {
  write_file(box / "NEWS.VOI", voice_bytes("new"));
  call->sortnews("333");
  // ElementsAre fixes the order as well: the rename is flushed before next.idx is created, so the
  // message is on the disk before work on the index begins.
  EXPECT_THAT(files->ops,
              ElementsAre("rename .\\voice\\333\\NEWS.VOI .\\voice\\333\\0.voi = 0",
                          "sync_dir .\\voice\\333\\0.voi", "create .\\voice\\333\\next.idx",
                          "sync_dir .\\voice\\333\\next.idx"));
}

TEST_F(SortNewsTest, NumberTakenMeanwhileIsNeverReplaced) {
  // Another line files its message as 1.voi between our scan and our rename.
  write_file(box / "0.voi", voice_bytes("zero"));
  write_file(box / "NEWS.VOI", voice_bytes("ours"));
  files->before_rename = [&](std::string_view to) {
    // The scan found 0.voi and so chose 1; the file written here takes that number just before the
    // rename to it.
    if (to == ".\\voice\\333\\1.voi") write_file(box / "1.voi", voice_bytes("theirs"));
    // Cleared after one use, so the second rename, to 2.voi, goes through undisturbed.
    files->before_rename = nullptr;
  };
  call->sortnews("333");
  EXPECT_EQ(read_file(box / "0.voi"), voice_bytes("zero"));
  EXPECT_EQ(read_file(box / "1.voi"), voice_bytes("theirs"));
  EXPECT_EQ(read_file(box / "2.voi"), voice_bytes("ours"));
  // The index gets the number finally used, 2, not the 1 that was tried first.
  EXPECT_EQ(read_file(box / "next.idx"), "2\r\n");
  EXPECT_EQ(console(),
            "MERVO: Sorting .\\voice\\333\\1.VOI.\r\n"
            "MERVO: Sorting .\\voice\\333\\2.VOI.\r\n");
}

TEST_F(SortNewsTest, ReadOnlyMessageIsSkippedNotReplaced) {
  // A read-only 0.voi does not count as existing, yet it is a message: filing moves on.
  write_file(box / "0.voi", voice_bytes("kept"));
  make_read_only(box / "0.voi");
  // With 1 taken as well, filing has to pass two numbers, 0 and 1, before it reaches 2.
  write_file(box / "1.voi", voice_bytes("one"));
  write_file(box / "NEWS.VOI", voice_bytes("new"));
  call->sortnews("333");
  EXPECT_EQ(read_file(box / "0.voi"), voice_bytes("kept"));
  EXPECT_EQ(read_file(box / "1.voi"), voice_bytes("one"));
  EXPECT_EQ(read_file(box / "2.voi"), voice_bytes("new"));
}

// The host's lookups ignore case, while fs::exists uses the exact spelling on a case-sensitive
// disk, so the checks below can tell NEXT.IDX from next.idx.
TEST_F(SortNewsTest, NamesInAnotherCaseOnDisk) {
  write_file(box / "news.voi", voice_bytes("new"));
  write_file(box / "0.VOI", voice_bytes("zero"));
  write_file(box / "NEXT.IDX", "0\r\n");
  call->sortnews("333");
  EXPECT_EQ(read_file(box / "1.voi"), voice_bytes("new"));
  EXPECT_FALSE(fs::exists(box / "news.voi"));
  EXPECT_FALSE(fs::exists(box / "next.idx"));  // the existing NEXT.IDX was kept as it was
  EXPECT_EQ(read_file(box / "NEXT.IDX"), "0\r\n");
}

// A read-only NEWS.VOI does not count as existing, so sortnews stops before the Sorting line and
// files nothing.
TEST_F(SortNewsTest, ReadOnlyNewsIsNotFiled) {
  write_file(box / "NEWS.VOI", voice_bytes("new"));
  make_read_only(box / "NEWS.VOI");
  call->sortnews("333");
  EXPECT_EQ(console(), "");
  EXPECT_FALSE(fs::exists(box / "0.voi"));
}

TEST_F(SortNewsTest, ReadOnlyIndexEndsOnTheFileErrorWithTheMessageFiled) {
  // fileexists does not count a read-only next.idx, so it is created anew, which fails.
  write_file(box / "next.idx", "0\r\n");
  make_read_only(box / "next.idx");
  write_file(box / "NEWS.VOI", voice_bytes("new"));
  // The error number is also the exit code, and 0300:0020 is kCreateNextIdx. The rename came
  // before it, so the message stays filed although the program ends.
  EXPECT_EQ(exit_code([&] { call->sortnews("333"); }), 5);
  EXPECT_THAT(console(), HasSubstr("Runtime error 005 at 0300:0020.\r\n"));
  EXPECT_EQ(read_file(box / "0.voi"), voice_bytes("new"));
}

TEST_F(CallTest, NextIdxReading) {
  struct Case {
    const char* text;
    // An int, so that -1 stays apart from every uint16_t value an index can hold.
    int value;  // -1: error 106
  };
  // Blank lines and leading spaces are skipped and text after the first number is ignored, so the
  // second case gives 12. 40000 is above the signed 16-bit range but fits uint16_t.
  const Case kCases[] = {
      {"3\r\n", 3}, {"  \r\n 12 junk\r\n", 12}, {"", 0}, {"40000\r\n", 40000}, {"x\r\n", -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    write_file(voice / "333" / "next.idx", c.text);
    uint16_t got = 0;
    // exit_code gives nullopt when the function returns normally, which tells an index read as 0
    // from a program end that left got at 0.
    std::optional<int> code =
        exit_code([&] { got = read_next_idx(*host, ".\\voice\\333\\next.idx"); });
    if (c.value < 0) {
      EXPECT_EQ(code, 106);
      EXPECT_THAT(console(), HasSubstr("Runtime error 106 at 0300:0030.\r\n"));
    } else {
      EXPECT_EQ(code, std::nullopt);
      EXPECT_EQ(got, c.value);
    }
  }
}

}  // namespace
}  // namespace callflow::testing
