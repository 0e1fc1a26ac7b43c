/*
 * Tests the settings reader against real files in a scratch directory. The fixture sets a path
 * without creating the file, so a test starts with the file absent until it calls write. line()
 * loads the file afresh with a fixed list of known keys, and error_of turns a SettingsError into
 * its message for comparison.
 */
#include "config/settings_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "testkit/scratch_dir.h"

namespace config {
namespace {

class SettingsFileTest : public ::testing::Test {
 protected:
  void SetUp() override { path_ = dir_ + "/" + std::string(kSettingsFileName); }
  // Replaces the whole file. The temporary stream closes at the end of the statement, so the text
  // is on disk before the next load.
  void write(const std::string& text) { std::ofstream(path_) << text; }
  SettingsTable line() { return SettingsTable::load(path_, "line", {"rings", "init", "log"}); }
  // The message of the error that loading and reading `read` gives.
  template <typename F>
  std::string error_of(F read) {
    try {
      read();
    } catch (const SettingsError& e) {
      return e.what();
    }
    // Matches no expected message, so a missing error fails the comparison. Exceptions of other
    // types pass through and fail the test themselves.
    return "(no error)";
  }
  testkit::ScratchDir scratch_{"settings_file"};
  // Must follow scratch_, since members are initialised in order of declaration and dir_ is taken
  // from it.
  std::string dir_ = scratch_.str(), path_;
};

TEST_F(SettingsFileTest, AnAbsentFileOrTableGivesEveryDefault) {
  EXPECT_EQ(line().integer("rings", 2, 1, 20), 2);
  // The file now exists without [line]. min_seconds is not among the keys line() knows, but load
  // checks only the table it was asked for.
  write("[box]\nmin_seconds = 1.5\n");
  auto t = line();
  EXPECT_FALSE(t.has("rings"));
  EXPECT_EQ(t.text("log", "calls.jsonl"), "calls.jsonl");
  EXPECT_EQ(t.texts("init", {"ATZ"}), std::vector<std::string>{"ATZ"});
}

TEST_F(SettingsFileTest, ValuesOfEachType) {
  write("[line]\nrings = 4\nlog = \"x.jsonl\"\ninit = [\"AT&F\", \"ATE0\"]\n");
  auto t = line();
  EXPECT_EQ(t.integer("rings", 2, 1, 20), 4);
  EXPECT_EQ(t.text("log", ""), "x.jsonl");
  EXPECT_EQ(t.texts("init", {}), (std::vector<std::string>{"AT&F", "ATE0"}));
  // min_seconds is written as an integer on purpose: number must accept it and give 1.0.
  write("[box]\nmin_seconds = 1\nweb = true\n");
  auto b = SettingsTable::load(path_, "box", {"min_seconds", "web"});
  EXPECT_DOUBLE_EQ(b.number("min_seconds", 0.5, 0, 60), 1.0);
  EXPECT_TRUE(b.flag("web", false));
}

// Every error names the file, the line and the setting.
TEST_F(SettingsFileTest, ErrorsNameFileLineAndSetting) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"[line]\n\nringz = 3\n", ":3: setting line.ringz is not known"},
      {"[line]\nrings = \"two\"\n", ":2: setting line.rings must be a whole number"},
      {"[line]\nrings = 99\n", ":2: setting line.rings must lie between 1 and 20"},
      {"[line]\nlog = 5\n", ":2: setting line.log must be a text in quotes"},
      {"[line]\ninit = [\"ATZ\", 3]\n", ":2: setting line.init must be a list of texts"},
      {"[line]\nrings = = 2\n", ":2: "},
      {"line = 3\n", ":1: [line] must be a table"},
  };
  for (const auto& c : cases) {
    write(c.text);
    // An unknown key, bad syntax or a non-table already throws in line(); the other cases throw in
    // the getter for their key. With log = 5, integer returns its fallback 2 for the absent rings,
    // then text throws.
    std::string msg = error_of([&] {
      auto t = line();
      t.integer("rings", 2, 1, 20);
      t.text("log", "");
      t.texts("init", {});
    });
    EXPECT_NE(msg.find(path_ + c.expected), std::string::npos) << c.text << " gave: " << msg;
  }
}

// Another program's table is read for one key, whatever else it holds.
TEST_F(SettingsFileTest, PeekTextLeavesTheRestOfTheTableToItsOwner) {
  EXPECT_EQ(peek_text(path_, "line", "call_log", "calls.jsonl"), "calls.jsonl");
  // ringz would make load throw for this table; peek_text must still return call_log.
  write("[line]\nringz = 3\ncall_log = \"log/c.jsonl\"\n");
  EXPECT_EQ(peek_text(path_, "line", "call_log", "calls.jsonl"), "log/c.jsonl");
  EXPECT_EQ(peek_text(path_, "box", "call_log", "x"), "x");
  write("[line]\ncall_log = 3\n");
  EXPECT_NE(
      error_of([&] { peek_text(path_, "line", "call_log", ""); }).find(":2: setting line.call_log"),
      std::string::npos);
}

TEST_F(SettingsFileTest, TablesWithinATableOnePerMailbox) {
  // The quotes are TOML syntax: a bare key cannot contain #, so the key itself is 4#.
  write(
      "[mailbox.333]\nmail = \"ann@example.org\"\n[mailbox.\"4#\"]\nmail = \"bob@example.org\"\n");
  EXPECT_EQ(SettingsTable::subtables(path_, "mailbox"), (std::vector<std::string>{"333", "4#"}));
  EXPECT_EQ(SettingsTable::load(path_, "mailbox.4#", {"mail"}).text("mail", ""), "bob@example.org");
  EXPECT_FALSE(SettingsTable::load(path_, "mailbox.12", {"mail"}).has("mail"));
  EXPECT_EQ(error_of([&] { SettingsTable::load(path_, "mailbox.333", {"hook"}); }),
            path_ + ":2: setting mailbox.333.mail is not known");
  write("[mailbox]\nmail = \"ann@example.org\"\n");
  EXPECT_EQ(error_of([&] { SettingsTable::subtables(path_, "mailbox"); }),
            path_ + ":2: mailbox.mail must be a table ([mailbox.mail])");
  std::remove(path_.c_str());
  EXPECT_TRUE(SettingsTable::subtables(path_, "mailbox").empty());
}

}  // namespace
}  // namespace config
