// The mailbox as the web page reads it: counts from the names alone, a message found by its
// number as mervo finds it, and which page a query asks for.
#include "box/mailbox_view.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "box/web_page.h"
#include "host/directory.h"
#include "testkit/box_fixture.h"

namespace box::testing {
namespace {

using testkit::BoxFixture;

class MailboxViewTest : public ::testing::Test, public BoxFixture {
 protected:
  MailboxView view() {
    Installation inst(root());
    return read_mailbox_view(inst, "333");
  }
};

TEST_F(MailboxViewTest, CountsTheRunAndTheHeardFromTheNames) {
  for (int n : {0, 1, 2, 3, 5, 6}) message(n, std::string(1, static_cast<char>('a' + n)), n);
  raw("4.voi.bak", "not a message", 4);
  std::filesystem::create_directory(mailbox_dir() + "/4.VOI");  // a directory ends the run
  next_idx(2);
  MailboxView b = view();
  EXPECT_EQ(b.numbers, (std::vector<uint16_t>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(b.count, 4u);
  EXPECT_EQ(b.heard, 2u);
  EXPECT_EQ(b.count_new(), 5u);  // 2, 3 and the three behind the gap
  EXPECT_TRUE(b.greeting);
  // The page order: the highest numbers first, so every new one before every heard one.
  std::vector<uint16_t> order;
  for (size_t i = 0; i < b.messages(); ++i) order.push_back(b.in_page_order(i));
  EXPECT_EQ(order, (std::vector<uint16_t>{6, 5, 4, 3, 2, 1, 0}));

  next_idx(std::nullopt);  // everything in the run heard
  EXPECT_EQ(view().heard, 4u);
  next_idx(9);  // beyond the run: the whole run is heard
  EXPECT_EQ(view().heard, 4u);
  scratch_.write("voice/333/next.idx", "x\r\n");  // unreadable: nothing counts as heard
  b = view();
  EXPECT_EQ(b.heard, 0u);
  EXPECT_FALSE(b.next_idx_problem.empty());
}

TEST_F(MailboxViewTest, ADosStoreInCapitals) {
  for (int n = 0; n < 3; ++n) raw(std::to_string(n) + ".VOI", voice_file("t", 1), n);
  scratch_.write("voice/333/NEXT.IDX", "1\r\n");
  std::filesystem::remove(mailbox_dir() + "/HELLO.VOI");
  scratch_.write("voice/333/hello.voi", voice_file("hello", 0));
  MailboxView b = view();
  EXPECT_EQ(b.count, 3u);
  EXPECT_EQ(b.heard, 1u);
  EXPECT_TRUE(b.greeting);
  auto m = find_message(b.path, 2);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->file, "2.VOI");
  EXPECT_TRUE(m->readable);
  EXPECT_DOUBLE_EQ(m->seconds, 1.0);
}

TEST_F(MailboxViewTest, AMessageIsFoundByItsNumberAsMervoFindsIt) {
  message(0, "lower", 0);
  raw("0.VOI", voice_file("upper", 1), 1);  // mervo opens 0.voi: the exact spelling wins
  raw("1.Voi", voice_file("b", 1), 2);
  raw("1.VOI", voice_file("c", 1), 3);  // else the smallest of the others
  std::filesystem::create_symlink("/etc/passwd", mailbox_dir() + "/2.voi");
  raw("3.voi", "no header", 4);
  std::string dir = mailbox_dir();
  auto m0 = find_message(dir, 0);
  ASSERT_TRUE(m0);
  EXPECT_EQ(m0->file, "0.voi");
  EXPECT_EQ(m0->key, store::file_key(*host::entry_at(dir + "/0.voi")));
  EXPECT_EQ(m0->mtime_ns, 1797000000LL * 1000000000);
  auto m1 = find_message(dir, 1);
  ASSERT_TRUE(m1);
  EXPECT_EQ(m1->file, "1.VOI");
  auto m2 = find_message(dir, 2);
  ASSERT_TRUE(m2);
  EXPECT_FALSE(m2->readable);
  EXPECT_EQ(m2->problem, "a symbolic link, not a voice file");
  auto m3 = find_message(dir, 3);
  ASSERT_TRUE(m3);
  EXPECT_FALSE(m3->readable);
  EXPECT_FALSE(find_message(dir, 4));
  EXPECT_FALSE(find_message(dir, 65535));
}

TEST_F(MailboxViewTest, NoSuchMailbox) {
  Installation inst(root());
  for (const char* name : {"999", "../333", "333/", "", "3333"}) {
    try {
      read_mailbox_view(inst, name);
      ADD_FAILURE() << name;
    } catch (const BoxError& e) {
      EXPECT_EQ(e.kind(), BoxError::Kind::kNotFound) << name;
    }
  }
}

TEST(PageOf, WhichPageAQueryAsksFor) {
  struct Case {
    const char* asked;
    size_t messages;
    std::optional<size_t> page;  // nothing: refused
    size_t pages;
  };
  const Case cases[] = {
      {"", 0, 1, 1},      {"", 120, 1, 3},    {"1", 120, 1, 3},    {"3", 120, 3, 3},
      {"4", 120, 3, 3},   {"2", 100, 2, 2},   {"3", 100, 2, 2},    {"99999999999999", 120, 3, 3},
      {"0", 120, {}, 3},  {"01", 120, {}, 3}, {"-1", 120, {}, 3},  {"+2", 120, {}, 3},
      {"2x", 120, {}, 3}, {" 2", 120, {}, 3}, {"1e3", 120, {}, 3}, {"2.0", 120, {}, 3},
  };
  for (const Case& c : cases) {
    std::optional<PageOf> p = page_of(c.asked, c.messages);
    ASSERT_EQ(p.has_value(), c.page.has_value()) << "'" << c.asked << "'";
    if (!p) continue;
    EXPECT_EQ(p->page, *c.page) << "'" << c.asked << "'";
    EXPECT_EQ(p->pages, c.pages) << "'" << c.asked << "'";
    EXPECT_EQ(p->first(), (*c.page - 1) * kPageSize);
  }
}

}  // namespace
}  // namespace box::testing
