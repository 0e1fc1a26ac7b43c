// Deleting and tidying: the rest stay 0..n-1 in order of arrival, next.idx keeps exactly the
// unheard ones unheard, and a run killed at any step leaves every message there exactly once
// and is finished by the next run, also after mervo has filed a message in between.
#include "store/renumber.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "host/dos_files.h"
#include "store/filing.h"
#include "testkit/box_fixture.h"

namespace store::testing {
namespace {

using testkit::BoxFixture;

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The store of a fixture's installation, as a program on the PC opens it.
struct Opened {
  explicit Opened(const std::string& root)
      : host(root), store(host, ".\\voice\\", root + "/voice") {}
  StoreHost host;
  Store store;
};

struct Case {
  const char* what;
  std::string before;              // tags of messages 0, 1, ... ("abcde")
  std::optional<int> next_before;  // next.idx
  std::vector<uint16_t> remove;
  std::string after;
  std::optional<int> next_after;
};

class RenumberTest : public ::testing::TestWithParam<Case>, public BoxFixture {};

TEST_P(RenumberTest, DeleteKeepsOrderAndUnheard) {
  const Case& c = GetParam();
  for (size_t i = 0; i < c.before.size(); ++i)
    message(static_cast<int>(i), c.before.substr(i, 1), static_cast<int>(i) * 10);
  next_idx(c.next_before);
  Opened opened(root());
  Store& inst = opened.store;
  delete_messages(inst, "333", c.remove);
  EXPECT_EQ(list(), c.after);
  EXPECT_EQ(next_idx(), c.next_after);
  EXPECT_TRUE(strays().empty()) << strays().front();
}

INSTANTIATE_TEST_SUITE_P(
    Table, RenumberTest,
    ::testing::Values(
        Case{"first, all heard", "abcde", {}, {0}, "bcde", {}},
        Case{"first, all new", "abcde", 0, {0}, "bcde", 0},
        Case{"middle, next.idx before it", "abcde", 1, {2}, "abde", 1},
        Case{"last, next.idx before it", "abcde", 2, {4}, "abcd", 2},
        Case{"several", "abcde", 3, {0, 2, 4}, "bd", 1},
        Case{"next.idx on the deleted one", "abcde", 2, {2}, "abde", 2},
        Case{"next.idx inside the deleted run", "abcde", 2, {1, 2, 3}, "ae", 1},
        Case{"next.idx after them", "abcde", 4, {1}, "acde", 3},
        Case{"every new one", "abcde", 3, {3, 4}, "abc", {}},
        Case{"everything", "abc", 1, {0, 1, 2}, "", {}},
        Case{"next.idx past the end is dropped", "abcde", 7, {0}, "bcde", {}},
        Case{"order of the arguments does not matter", "abcde", {}, {3, 1}, "ace", {}}),
    [](const auto& info) {
      std::string n = info.param.what;
      for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST(RenumberMore, AGapLeftByHandIsClosedAndWhatWasBehindItIsNew) {
  BoxFixture f;
  f.message(0, "a", 0);
  f.message(1, "b", 10);
  f.message(3, "d", 30);  // 2.voi was deleted by hand: mervo stops counting at 1
  f.message(4, "e", 40);
  Opened opened(f.root());
  Store& inst = opened.store;
  delete_messages(inst, "333", {0});
  EXPECT_EQ(f.list(), "bde");
  EXPECT_EQ(f.next_idx(), 1);  // d and e were never offered
}

TEST(RenumberMore, OrderOfArrivalWinsOverNumbers) {
  // x arrived last but was filed into the gap at 1: renumbering puts it after b, which takes
  // a swap of two files (through a temporary name).
  BoxFixture f;
  f.message(0, "a", 0);
  f.message(1, "x", 50);
  f.message(2, "b", 20);
  f.message(3, "c", 30);
  f.next_idx(1);
  Opened opened(f.root());
  Store& inst = opened.store;
  delete_messages(inst, "333", {3});
  EXPECT_EQ(f.list(), "abx");
  EXPECT_EQ(f.next_idx(), 1);
  EXPECT_TRUE(f.strays().empty());
}

// A store carried over from DOS keeps its capitals, also through a cycle broken by a temporary
// name; each renamed message keeps the case style of its own name.
TEST(RenumberMore, EachFileKeepsTheCaseStyleOfItsName) {
  BoxFixture f;
  f.raw("0.VOI", BoxFixture::voice_file("a", 1), 0);
  f.raw("1.VOI", BoxFixture::voice_file("x", 1), 50);
  f.raw("2.VOI", BoxFixture::voice_file("b", 1), 20);
  f.raw("3.voi", BoxFixture::voice_file("c", 1), 30);
  f.raw("4.VOI", BoxFixture::voice_file("d", 1), 40);
  Opened opened(f.root());
  delete_messages(opened.store, "333", {0});
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(f.mailbox_dir())) {
    names.insert(e.path().filename().string());
  }
  EXPECT_EQ(names,
            (std::set<std::string>{"0.VOI", "1.voi", "2.VOI", "3.VOI", "123.PWD", "HELLO.VOI"}));
  Mailbox box = opened.store.mailbox("333");
  std::string order;
  for (const Message& m : box.messages) order += f.tag_of(read_all(m.path));
  EXPECT_EQ(order, "2.VOI3.voi4.VOI1.VOI");  // by arrival, each under its old name's tag
}

// What killed runs left (next.idx and the journal written by halves) goes with the next
// renumbering; a private file whose writer still lives keeps its lock and stays.
TEST(RenumberMore, TemporariesOfKilledRunsAreRemoved) {
  BoxFixture f;
  f.message(0, "a", 0);
  f.message(1, "b", 10);
  f.raw("next~1a2b3c4d.idx", "0", 20);
  f.raw("NEXT~99.IDX", "", 20);
  f.raw("RENUMBER~77.JNL", "mervo-box renumbering 1\n", 20);
  auto live_fs = host::make_dos_files(f.root());
  std::unique_ptr<host::File> live;
  std::string live_name;
  ASSERT_EQ(live_fs->create_private(".\\voice\\333\\next~", ".idx", &live, &live_name), 0);
  Opened opened(f.root());
  delete_messages(opened.store, "333", {0});
  EXPECT_EQ(f.list(), "b");
  std::vector<std::string> strays = f.strays();
  EXPECT_EQ(strays, (std::vector<std::string>{live_name.substr(live_name.rfind('\\') + 1)}));
}

// A mailbox directory replaced by a symbolic link is no mailbox to the PC side either.
TEST(RenumberMore, AMailboxThatIsALinkIsNone) {
  BoxFixture f;
  f.message(0, "a", 0);
  std::filesystem::create_directory_symlink(f.mailbox_dir(), f.root() + "/voice/12");
  Opened opened(f.root());
  EXPECT_EQ(opened.store.mailbox_names(), (std::vector<std::string>{"333"}));
  try {
    delete_messages(opened.store, "12", {0});
    FAIL() << "no error";
  } catch (const StoreError& e) {
    EXPECT_EQ(e.kind(), StoreError::Kind::kNotFound);
  }
  EXPECT_EQ(f.list(), "a");
}

TEST(RenumberMore, AMissingNumberChangesNothing) {
  BoxFixture f;
  f.message(0, "a", 0);
  f.message(1, "b", 10);
  f.next_idx(1);
  Opened opened(f.root());
  Store& inst = opened.store;
  try {
    delete_messages(inst, "333", {1, 2});
    FAIL() << "no error";
  } catch (const StoreError& e) {
    EXPECT_EQ(e.kind(), StoreError::Kind::kNotFound);
    EXPECT_STREQ(e.what(), "mailbox 333 has no message 2; nothing was deleted");
  }
  EXPECT_EQ(f.list(), "ab");
  EXPECT_EQ(f.next_idx(), 1);
}

TEST(RenumberMore, TidyDropsShortDecodableMessagesOnly) {
  BoxFixture f;
  f.message(0, "a", 0, 0);  // 0.0 s: hung up at the beep
  f.message(1, "b", 10, 5);
  f.raw("2.voi", "junk", 20);  // cannot be decoded: kept
  f.message(3, "d", 30, 0.5);
  f.message(4, "e", 40, 3);
  f.next_idx(1);
  Opened opened(f.root());
  Store& inst = opened.store;
  std::vector<uint16_t> dropped = tidy(inst, "333", 1.0);
  EXPECT_EQ(dropped, (std::vector<uint16_t>{0, 3}));
  EXPECT_EQ(f.list(), "b2.voie");
  EXPECT_EQ(f.next_idx(), 0);  // b was new, so everything after it is too
  EXPECT_TRUE(tidy(inst, "333", 1.0).empty());
}

TEST(RenumberMore, MarkHeard) {
  BoxFixture f;
  for (int i = 0; i < 4; ++i) f.message(i, std::string(1, static_cast<char>('a' + i)), i);
  f.next_idx(1);
  Opened opened(f.root());
  Store& inst = opened.store;
  mark_heard(inst, "333", 0);  // heard already
  EXPECT_EQ(f.next_idx(), 1);
  mark_heard(inst, "333", 2);
  EXPECT_EQ(f.next_idx(), 3);
  mark_heard(inst, "333", 3);
  EXPECT_EQ(f.next_idx(), std::nullopt);
  f.next_idx(0);
  mark_heard(inst, "333", std::nullopt);
  EXPECT_EQ(f.next_idx(), std::nullopt);
  EXPECT_THROW(mark_heard(inst, "333", 9), StoreError);
}

TEST(RenumberMore, TheStoreLockHeldByACallRefusesAndChangesNothing) {
  BoxFixture f;
  f.message(0, "a", 0);
  Opened opened(f.root());
  Store& inst = opened.store;
  std::string why;
  auto call = host::StoreLock::take(inst.lock_path(), host::StoreLock::Kind::kShared, 0, &why);
  ASSERT_TRUE(call) << why;
  try {
    lock_store(inst, 100);
    FAIL() << "no error";
  } catch (const StoreError& e) {
    EXPECT_EQ(e.kind(), StoreError::Kind::kBusy);
    EXPECT_NE(std::string(e.what()).find("nothing was changed"), std::string::npos) << e.what();
  }
  call.reset();
  EXPECT_TRUE(lock_store(inst, 100));
}

// Runs `f` in a child that is killed with SIGKILL after step `k`. True when the child got that
// far (false: it finished with fewer steps).
template <class F>
bool killed_after(int k, F f) {
  pid_t pid = ::fork();
  if (pid == 0) {
    try {
      f([k](int step) {
        if (step == k) ::raise(SIGKILL);
      });
    } catch (...) {
      ::_exit(3);
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) {
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child failed at step " << k;
  }
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

class CrashTest : public ::testing::TestWithParam<bool> {};

// Deleting 0 and 2 of a..f, with next.idx at 3 and x filed into the gap at 1 by hand earlier:
// killed after every step, the files are all there once; then (with the parameter) mervo files
// a new message, and the next run finishes the job.
TEST_P(CrashTest, KilledAtEveryStepOfADelete) {
  const bool file_between = GetParam();
  int steps = 0;
  for (int k = 1;; ++k) {
    BoxFixture f;
    f.message(0, "a", 0);
    f.message(1, "x", 90);
    f.message(2, "b", 10);
    f.message(3, "c", 20);
    f.message(4, "d", 30);
    f.message(5, "e", 40);
    f.next_idx(3);
    bool cut = killed_after(k, [&](const StepHook& hook) {
      Opened opened(f.root());
      Store& inst = opened.store;
      auto lock = lock_store(inst, 1000);
      delete_messages(inst, "333", {0, 3}, hook);
    });
    std::map<std::string, int> census = f.census();
    for (const char* t : {"x", "b", "d", "e"}) EXPECT_EQ(census[t], 1) << t << " after step " << k;
    for (const char* t : {"a", "c"}) EXPECT_LE(census[t], 1) << t << " after step " << k;
    if (!cut) {
      steps = k - 1;
      EXPECT_EQ(f.list(), "bdex");  // by arrival
      EXPECT_EQ(f.next_idx(), 1);   // d and e were new (x, heard, arrived after them)
      break;
    }
    std::string newcomer;
    if (file_between) {
      // A call comes before the next run of mervo-box and files under the first free number.
      f.raw("NEWS.VOI", BoxFixture::voice_file("n", 1), 200);
      f.tags_[BoxFixture::voice_file("n", 1)] = "n";
      StoreHost h(f.root());
      uint16_t free = count_messages(h, ".\\voice\\", "333");
      file_message(h, ".\\voice\\", "333", ".\\voice\\333\\NEWS.VOI", free);
      newcomer = "n";
    }
    Opened opened(f.root());
    Store& inst = opened.store;
    recover(inst, "333");
    EXPECT_TRUE(f.strays().empty()) << "after step " << k << ": " << f.strays().front();
    // The first step writes the journal, so from there on the delete is carried through.
    EXPECT_EQ(f.list(), "bdex" + newcomer) << "after step " << k;
    EXPECT_EQ(f.next_idx(), 1) << "after step " << k;
    if (k > 40) FAIL() << "too many steps";
  }
  EXPECT_GE(steps, 5);
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutACallBetween, CrashTest, ::testing::Bool());

// A change after a delete that was cut short finishes the delete first and then works on the
// numbers as they are after it, not as the cut-short listing had them.
TEST(CrashTest, TheNextChangeActsOnTheFinishedNumbers) {
  BoxFixture f;
  for (int i = 0; i < 6; ++i) f.message(i, std::string(1, static_cast<char>('a' + i)), 10 * i);
  f.next_idx(3);
  ASSERT_TRUE(killed_after(3, [&](const StepHook& hook) {
    Opened opened(f.root());
    delete_messages(opened.store, "333", {0, 1}, hook);
  }));
  Opened opened(f.root());
  mark_heard(opened.store, "333", 1);  // d, numbered 1 once a and b are gone
  EXPECT_EQ(f.list(), "cdef");
  EXPECT_EQ(f.next_idx(), 2);
  delete_messages(opened.store, "333", {3});
  EXPECT_EQ(f.list(), "cde");
  EXPECT_THROW(mark_heard(opened.store, "333", 3), StoreError);
}

}  // namespace
}  // namespace store::testing
