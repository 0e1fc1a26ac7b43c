// Filing a recording: the next free number, next.idx, never replacing a message, and the
// flushes that make a filed message survive a power cut.

#include <algorithm>
#include <chrono>
#include <functional>
#include <sstream>

#include "callflow/call.h"
#include "store/mailbox_dir.h"
#include "testkit/call_fixture.h"
#include "testkit/voice_fixture.h"

namespace callflow::testing {
using namespace testkit;  // the call fixture and its helpers
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Forwards every call to the real file system and logs the ones that change the disk; a test
// can act just before a rename, as another line sharing the store would.
class WatchedFiles : public ForwardingFiles {
 public:
  using ForwardingFiles::ForwardingFiles;
  int open(std::string_view n, host::OpenMode m, std::unique_ptr<host::File>* out) override {
    if (m == host::OpenMode::kCreate) ops.push_back("create " + std::string(n));
    return real().open(n, m, out);
  }
  int rename(std::string_view from, std::string_view to) override {
    if (before_rename) before_rename(to);
    int err = real().rename(from, to);
    ops.push_back("rename " + std::string(from) + " " + std::string(to) + " = " +
                  std::to_string(err));
    return err;
  }
  int remove(std::string_view n) override {
    ops.push_back("remove " + std::string(n));
    return real().remove(n);
  }
  int replace(std::string_view from, std::string_view to) override {
    int err = real().replace(from, to);
    ops.push_back("replace " + std::string(from.substr(0, from.find('~') + 1)) + "... " +
                  std::string(to) + " = " + std::to_string(err));
    return err;
  }
  int create_private(std::string_view prefix, std::string_view suffix,
                     std::unique_ptr<host::File>* out, std::string* name) override {
    ops.push_back("create_private " + std::string(prefix) + "..." + std::string(suffix));
    return real().create_private(prefix, suffix, out, name);
  }
  int sync_dir(std::string_view n) override {
    ops.push_back("sync_dir " + std::string(n));
    return real().sync_dir(n);
  }

  std::vector<std::string> ops;
  std::function<void(std::string_view to)> before_rename;
};

class SortNewsTest : public CallTest {
 protected:
  SortNewsTest() {
    auto w = std::make_unique<WatchedFiles>(std::move(host->fs));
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
  EXPECT_THAT(files->ops, ElementsAre());
  // A mailbox that does not exist has nothing to file either.
  call->sortnews("4");
  EXPECT_EQ(console(), "");
}

// The index is in place (and on the disk) before the message it names is filed.
TEST_F(SortNewsTest, RenameAndIndexAreFlushedToTheDisk) {
  write_file(box / "NEWS.VOI", voice_bytes("new"));
  call->sortnews("333");
  EXPECT_THAT(files->ops, ElementsAre("create_private .\\voice\\333\\next~....idx",
                                      StartsWith("rename .\\voice\\333\\next~"),
                                      "sync_dir .\\voice\\333\\next.idx",
                                      "rename .\\voice\\333\\NEWS.VOI .\\voice\\333\\0.voi = 0",
                                      "sync_dir .\\voice\\333\\0.voi"));
}

TEST_F(SortNewsTest, NumberTakenMeanwhileIsNeverReplaced) {
  // Another line files its message as 1.voi between our scan and our rename.
  write_file(box / "0.voi", voice_bytes("zero"));
  write_file(box / "NEWS.VOI", voice_bytes("ours"));
  files->before_rename = [&](std::string_view to) {
    if (to != ".\\voice\\333\\1.voi") return;
    write_file(box / "1.voi", voice_bytes("theirs"));
    files->before_rename = nullptr;
  };
  call->sortnews("333");
  EXPECT_EQ(read_file(box / "0.voi"), voice_bytes("zero"));
  EXPECT_EQ(read_file(box / "1.voi"), voice_bytes("theirs"));
  EXPECT_EQ(read_file(box / "2.voi"), voice_bytes("ours"));
  // Made before the rename, the index names the first free number then: theirs, also unheard.
  EXPECT_EQ(read_file(box / "next.idx"), "1\r\n");
  EXPECT_EQ(console(),
            "MERVO: Sorting .\\voice\\333\\1.VOI.\r\n"
            "MERVO: Sorting .\\voice\\333\\2.VOI.\r\n");
}

TEST_F(SortNewsTest, ReadOnlyMessageIsSkippedNotReplaced) {
  // A read-only 0.voi does not count as existing, yet it is a message: filing moves on.
  write_file(box / "0.voi", voice_bytes("kept"));
  make_read_only(box / "0.voi");
  write_file(box / "1.voi", voice_bytes("one"));
  write_file(box / "NEWS.VOI", voice_bytes("new"));
  call->sortnews("333");
  EXPECT_EQ(read_file(box / "0.voi"), voice_bytes("kept"));
  EXPECT_EQ(read_file(box / "1.voi"), voice_bytes("one"));
  EXPECT_EQ(read_file(box / "2.voi"), voice_bytes("new"));
}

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
  EXPECT_EQ(exit_code([&] { call->sortnews("333"); }), 5);
  EXPECT_THAT(console(), HasSubstr("Runtime error 005 at 0300:0020.\r\n"));
  EXPECT_EQ(read_file(box / "0.voi"), voice_bytes("new"));
}

// ---- Lookup rules of the count: one reading of the directory answers them all.

// ---- The recording's own file, leftovers of earlier runs, and hostile files.

class StoreSafetyTest : public SortNewsTest {
 protected:
  StoreSafetyTest() { engine->private_files = true; }
  // Names in the mailbox that begin with `prefix`.
  std::vector<std::string> names_starting(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(box)) {
      std::string n = e.path().filename().string();
      if (n.rfind(prefix, 0) == 0) out.push_back(n);
    }
    return out;
  }
  // One recording in state takemessage, with the key (or event) that ends it.
  void take_message(const std::string& key) {
    engine->script({key});
    hook().state() = callflow::takemessage;
    call->action();
  }
  std::vector<std::string> sorting_lines() {
    std::vector<std::string> out;
    std::istringstream in(console());
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("MERVO: Sorting", 0) == 0) out.push_back(line);
    }
    return out;
  }
};

TEST_F(StoreSafetyTest, RecordingGoesToAPrivateFileThatTheTraceShowsAsNews) {
  engine->recording = "hello";
  take_message("q");
  EXPECT_THAT(console(), HasSubstr("MERVO: Recording .\\voice\\333\\NEWS.VOI.\r\n"));
  EXPECT_EQ(read_file(box / "0.voi"), voice_bytes("hello"));
  EXPECT_THAT(names_starting("NEWS"), ElementsAre());
  EXPECT_EQ(read_file(box / "next.idx"), "0\r\n");
}

TEST_F(StoreSafetyTest, LeftoversOfEarlierRunsAreFiledFirstOldestFirst) {
  auto now = fs::file_time_type::clock::now();
  write_file(box / "NEWS~00000002.VOI", voice_bytes("later"));
  write_file(box / "news~00000001.voi", voice_bytes("earlier"));
  write_file(box / "NEWS~00000003.VOI", "");  // cut off before the modem sent anything
  fs::last_write_time(box / "news~00000001.voi", now - std::chrono::minutes(10));
  fs::last_write_time(box / "NEWS~00000002.VOI", now - std::chrono::minutes(5));
  // A recording that a running mervo on another line is still making is not touched.
  std::unique_ptr<host::File> live;
  std::string live_name;
  ASSERT_EQ(host->fs->create_private(".\\voice\\333\\NEWS~", ".VOI", &live, &live_name), 0);
  write_file(box / "0.voi", voice_bytes("zero"));
  engine->recording = "now";
  take_message("q");
  EXPECT_THAT(sorting_lines(), ElementsAre("MERVO: Sorting .\\voice\\333\\1.VOI.\r",
                                           "MERVO: Sorting .\\voice\\333\\2.VOI.\r",
                                           "MERVO: Sorting .\\voice\\333\\3.VOI.\r"));
  EXPECT_EQ(read_file(box / "1.voi"), voice_bytes("earlier"));
  EXPECT_EQ(read_file(box / "2.voi"), voice_bytes("later"));
  EXPECT_EQ(read_file(box / "3.voi"), voice_bytes("now"));
  EXPECT_EQ(read_file(box / "next.idx"), "1\r\n");
  // The empty one is gone, the live one is still there.
  EXPECT_THAT(names_starting("NEWS"), ElementsAre(live_name.substr(live_name.rfind('\\') + 1)));
  // The leftovers come before the beep and the recording.
  EXPECT_THAT(brief(), ElementsAre("beep", "record 333\\NEWS.VOI BASIC.ACT -> q"));
  EXPECT_LT(console().find("Sorting"), console().find("Recording"));
}

TEST_F(StoreSafetyTest, SilentRecordingBecomesNewsAndAnExitKeyFilesIt) {
  engine->recording = "quiet";
  take_message("s");
  EXPECT_EQ(read_file(box / "NEWS.VOI"), voice_bytes("quiet"));
  EXPECT_FALSE(fs::exists(box / "0.voi"));
  // A second silent recording replaces it, as the single NEWS.VOI was overwritten.
  engine->recording = "quieter";
  take_message("s");
  EXPECT_EQ(read_file(box / "NEWS.VOI"), voice_bytes("quieter"));
  EXPECT_THAT(names_starting("NEWS~"), ElementsAre());
  call->sortnews("333");  // what an exit key does
  EXPECT_EQ(read_file(box / "0.voi"), voice_bytes("quieter"));
}

// An unfiled NEWS.VOI of an earlier call is overwritten by the next recording into the same
// mailbox, from the moment that recording's file is made: it is neither filed beside the new
// message nor left behind it. A recording into another mailbox leaves it.
TEST_F(StoreSafetyTest, ANewRecordingReplacesAnUnfiledNews) {
  engine->recording = "quiet";
  take_message("s");
  ASSERT_TRUE(fs::exists(box / "NEWS.VOI"));
  fs::create_directories(voice / "12");
  write_file(voice / "12" / "HELLO.VOI", voice_bytes("hello"));
  hook().mailbox() = "12";
  engine->recording = "for 12";
  take_message("q");
  EXPECT_EQ(read_file(box / "NEWS.VOI"), voice_bytes("quiet"));
  hook().mailbox() = "333";
  // Cut off in the middle: the old NEWS.VOI is gone already, the new recording waits.
  engine->recording = "spoken";
  engine->end_in_recording = 99;
  EXPECT_EQ(exit_code([&] { take_message("q"); }), 99);
  EXPECT_FALSE(fs::exists(box / "NEWS.VOI"));
  EXPECT_FALSE(fs::exists(box / "0.voi"));
  // The next run: a new engine and call (the old run's lock is gone with it).
  engine = std::make_unique<ScriptedVoiceEngine>(*host);
  engine->private_files = true;
  call = std::make_unique<callflow::Call>(*host, settings, *engine);
  engine->recording = "next caller";
  take_message("q");
  EXPECT_EQ(read_file(box / "0.voi"), voice_bytes("spoken"));
  EXPECT_EQ(read_file(box / "1.voi"), voice_bytes("next caller"));
  EXPECT_FALSE(fs::exists(box / "2.voi"));
  EXPECT_FALSE(fs::exists(box / "NEWS.VOI"));
}

TEST_F(StoreSafetyTest, PlantedLinksNeitherRedirectWritesNorStopFiling) {
  write_file(root / "victim", "precious");
  fs::create_symlink(root / "victim", box / "NEWS.VOI");
  fs::create_symlink(root / "victim", box / "next.idx");
  fs::create_symlink(root / "nowhere", box / "0.voi");  // a dangling link at the next number
  engine->recording = "first";
  take_message("q");
  engine->recording = "silent";
  take_message("s");
  EXPECT_EQ(read_file(root / "victim"), "precious");
  EXPECT_EQ(read_file(box / "1.voi"), voice_bytes("first"));
  EXPECT_TRUE(fs::is_symlink(box / "0.voi"));
  EXPECT_FALSE(fs::is_symlink(box / "NEWS.VOI"));  // the link itself was replaced
  EXPECT_EQ(read_file(box / "NEWS.VOI"), voice_bytes("silent"));
  EXPECT_THAT(sorting_lines(), ElementsAre("MERVO: Sorting .\\voice\\333\\0.VOI.\r",
                                           "MERVO: Sorting .\\voice\\333\\1.VOI.\r"));
  // next.idx as a link is no index: it is replaced, never followed (the victim stays).
  EXPECT_FALSE(fs::is_symlink(box / "next.idx"));
  EXPECT_EQ(read_file(box / "next.idx"), "0\r\n");
}

// Another line created next.idx between this line's test for it and its own: the index
// ends up at the earlier of the two messages.
TEST_F(SortNewsTest, IndexCreatedMeanwhileByAnotherLineNamesTheEarlierMessage) {
  struct Case {
    const char* theirs;
    const char* after;
  };
  for (const Case& c : {Case{"5\r\n", "2\r\n"}, Case{"1\r\n", "1\r\n"}}) {
    SCOPED_TRACE(c.theirs);
    fs::remove_all(box);
    for (int n : {0, 1}) write_file(box / (std::to_string(n) + ".voi"), voice_bytes("old"));
    write_file(box / "NEWS.VOI", voice_bytes("ours"));
    files->before_rename = [&](std::string_view to) {
      if (to.ends_with("next.idx")) write_file(box / "next.idx", c.theirs);
    };
    call->sortnews("333");
    files->before_rename = nullptr;
    EXPECT_EQ(read_file(box / "2.voi"), voice_bytes("ours"));
    EXPECT_EQ(read_file(box / "next.idx"), c.after);
  }
}

TEST_F(StoreSafetyTest, ModemTimeOutOrLineGoneMidRecordingFilesTheMessageFirst) {
  for (int code : {50, 53}) {
    SCOPED_TRACE(code);
    fs::remove_all(box);
    write_file(box / "HELLO.VOI", voice_bytes("greeting"));
    engine->recording = "cut off";
    engine->end_in_recording = code;
    EXPECT_EQ(exit_code([&] { take_message("q"); }), code);
    EXPECT_EQ(read_file(box / "0.voi"), voice_bytes("cut off"));
    EXPECT_THAT(names_starting("NEWS"), ElementsAre());
  }
}

TEST_F(StoreSafetyTest, OtherEndsLeaveTheRecordingToTheNextRun) {
  engine->recording = "before the crash";
  engine->end_in_recording = 255;
  EXPECT_EQ(exit_code([&] { take_message("q"); }), 255);
  EXPECT_FALSE(fs::exists(box / "0.voi"));
  ASSERT_EQ(names_starting("NEWS~").size(), 1u);
  // The next run: a new engine and call (the old run's lock is gone with it).
  engine = std::make_unique<ScriptedVoiceEngine>(*host);
  engine->private_files = true;
  call = std::make_unique<callflow::Call>(*host, settings, *engine);
  host->con.out.clear();
  engine->recording = "next caller";
  take_message("q");
  EXPECT_EQ(read_file(box / "0.voi"), voice_bytes("before the crash"));
  EXPECT_EQ(read_file(box / "1.voi"), voice_bytes("next caller"));
  EXPECT_THAT(sorting_lines(), ElementsAre("MERVO: Sorting .\\voice\\333\\0.VOI.\r",
                                           "MERVO: Sorting .\\voice\\333\\1.VOI.\r"));
}

// ---- A full disk, and a mailbox replaced by a link.

class FullDiskTest : public CallTest {
 protected:
  FullDiskTest() {
    auto logging = std::make_unique<LoggingFiles>(std::move(host->fs));
    files = logging.get();
    host->fs = std::move(logging);
    engine->private_files = true;
  }
  void take_message(const std::string& key) {
    engine->script({key});
    hook().state() = callflow::takemessage;
    call->action();
  }
  // The next run of mervo: a new engine and call (the old run's lock is gone with it).
  void next_run() {
    engine = std::make_unique<ScriptedVoiceEngine>(*host);
    engine->private_files = true;
    call = std::make_unique<callflow::Call>(*host, settings, *engine);
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(box)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path box = voice / "333";
  LoggingFiles* files;
};

// A recording that nothing reached the disk of is no message; one cut off by the full disk is
// kept with what reached it, and filed only once its index can be made: so when space returns,
// the next call files it first and the index still names it, unheard.
TEST_F(FullDiskTest, NothingIsFiledEmptyAndNothingIsMarkedHeard) {
  files->space = 0;
  engine->recording = "lost";
  take_message("q");
  EXPECT_THAT(names(), ElementsAre("HELLO.VOI"));
  EXPECT_THAT(console(), Not(HasSubstr("Sorting")));

  files->space = 20;  // the header and four bytes of voice
  engine->recording = "cut off by the full disk";
  EXPECT_EQ(exit_code([&] { take_message("q"); }), 101);
  EXPECT_FALSE(fs::exists(box / "0.voi"));
  EXPECT_FALSE(fs::exists(box / "next.idx"));

  files->space = -1;
  next_run();
  engine->recording = "after";
  take_message("q");
  EXPECT_EQ(read_file(box / "0.voi"), voice_bytes("cut "));
  EXPECT_EQ(read_file(box / "1.voi"), voice_bytes("after"));
  EXPECT_EQ(read_file(box / "next.idx"), "0\r\n");
  EXPECT_THAT(names(), ElementsAre("0.voi", "1.voi", "HELLO.VOI", "next.idx"));
}

// A recording that holds only its header (the modem closed the stream at once) is no message
// either, under NEWS.VOI as under its private name.
TEST_F(FullDiskTest, AHeaderWithoutVoiceIsNoMessage) {
  engine->recording = "";
  write_file(box / "NEWS.VOI", voice_bytes(""));
  call->sortnews("333");
  EXPECT_FALSE(fs::exists(box / "NEWS.VOI"));
  EXPECT_FALSE(fs::exists(box / "0.voi"));
  EXPECT_FALSE(fs::exists(box / "next.idx"));
  EXPECT_EQ(console(), "");
}

// A mailbox directory replaced by a symbolic link is no mailbox: callers cannot choose it,
// nothing is recorded or filed through it (mervo-line and mervo-box do not list it either).
TEST_F(FullDiskTest, AMailboxReplacedByALinkIsNoMailbox) {
  fs::create_directories(root / "elsewhere");
  write_file(root / "elsewhere" / "HELLO.VOI", voice_bytes("greeting"));
  write_file(root / "elsewhere" / "NEWS.VOI", voice_bytes("pending"));
  fs::create_directory_symlink(root / "elsewhere", voice / "12");
  EXPECT_FALSE(store::mailbox_exists(*host, settings.voicedir, "12"));
  EXPECT_TRUE(store::mailbox_exists(*host, settings.voicedir, "333"));
  call->sortnews("12");  // an exit key while the mailbox names it
  hook().mailbox() = "12";
  EXPECT_EQ(exit_code([&] { take_message("q"); }), 3);
  EXPECT_THAT(console(), HasSubstr("Runtime error 003 at 0200:0020."));
  std::vector<std::string> there;
  for (const auto& e : fs::directory_iterator(root / "elsewhere"))
    there.push_back(e.path().filename().string());
  std::sort(there.begin(), there.end());
  EXPECT_THAT(there, ElementsAre("HELLO.VOI", "NEWS.VOI"));
}

}  // namespace
}  // namespace callflow::testing
