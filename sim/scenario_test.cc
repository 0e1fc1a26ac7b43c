/*
 * Feeds short scenario texts to parse_scenario and checks the Scenario it returns field by field;
 * no modem is run. The first tests cover how texts, continued lines, voice files and calls are
 * read. The last walks a table of bad texts and checks the line number and message of each
 * ScenarioError. Times are compared in microseconds, so "1.5" in a text is expected as 1500000.
 */
#include "sim/scenario.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace sim {
namespace {

TEST(ScenarioTest, TextsJoinRepeatAndEscape) {
  // The raw string hands the backslashes to the parser, so it is the parser that must turn \x41
  // into "A" and make the match text "ATA".
  Scenario s = parse_scenario(R"(when "AT\x41" -> reply "a\r\n" "b"*3 "\"\\"; send OK # comment
)");
  ASSERT_EQ(s.rules.size(), 1u);
  EXPECT_EQ(s.rules[0].match.text, "ATA");
  ASSERT_EQ(s.rules[0].actions.size(), 2u);
  // Neighbouring texts join into one action, with "b"*3 giving bbb; only the semicolon starts the
  // second action.
  EXPECT_EQ(s.rules[0].actions[0].text, "a\r\nbbb\"\\");
  EXPECT_EQ(s.rules[0].actions[1].text, "OK");
}

TEST(ScenarioTest, IndentedLinesContinueTheDirective) {
  Scenario s = parse_scenario(
      "record 2 noetx ->\n"
      "  say \"x#y\"   # the # inside quotes is text\n"
      "\n"
      "  wait 1.5s\n"
      "  press 5; event q\n"
      "play any novcon -> press 1 at byte 10\n"
      "   press 2 after 0.25\n");
  ASSERT_EQ(s.records.size(), 1u);
  const RecordRule& r = s.records[0];
  EXPECT_FALSE(r.any);
  EXPECT_EQ(r.index, 2);
  EXPECT_TRUE(r.noetx);
  // A line break between indented lines separates items just as a semicolon does, and the blank
  // line does not end the directive: say, wait, press and event make four.
  ASSERT_EQ(r.items.size(), 4u);
  EXPECT_EQ(r.items[0].data, "x#y");
  EXPECT_EQ(r.items[1].time, 1500000);
  EXPECT_EQ(r.items[3].kind, RecordItem::kEvent);
  ASSERT_EQ(s.plays.size(), 1u);
  EXPECT_TRUE(s.plays[0].novcon);
  ASSERT_EQ(s.plays[0].items.size(), 2u);
  EXPECT_EQ(s.plays[0].items[0].bytes, 10);
  EXPECT_FALSE(s.plays[0].items[1].by_bytes);
  EXPECT_EQ(s.plays[0].items[1].after, 250000);
}

TEST(ScenarioTest, SayFileSkipsAVoiceFileHeader) {
  std::string dir = testing::TempDir();
  // The lengths are spelled out to build a 16-byte header: six bytes of mark, then ten zero bytes
  // that a plain C string would cut short. The file b.raw lacks the mark, so it must come through
  // whole.
  std::string voice = std::string("ZyXEL\x02", 6) + std::string(10, '\0') + "DATA";
  std::ofstream(dir + "/a.voi", std::ios::binary) << voice;
  std::ofstream(dir + "/b.raw", std::ios::binary) << "RAW";
  Scenario s = parse_scenario("record any -> say file a.voi; say file b.raw\n", dir);
  ASSERT_EQ(s.records[0].items.size(), 2u);
  EXPECT_EQ(s.records[0].items[0].data, "DATA");
  EXPECT_EQ(s.records[0].items[1].data, "RAW");
}

TEST(ScenarioTest, PlayAndRecordDirectivesBelongToTheCallAboveThem) {
  // A rule takes the number of the nearest call above it, counted from 1. The first record has
  // none above and gets 0; the second gets 1 and the play rule 2.
  Scenario s = parse_scenario(
      "record 1 -> say a\n"
      "call after 2 rings 3 every 1.5 number P name \"A B\" cid caller hangup after 4\n"
      "record 1 -> hangup\n"
      "call\n"
      "play any -> hangup after 1\n");
  ASSERT_EQ(s.calls.size(), 2u);
  EXPECT_EQ(s.calls[0].after, 2 * kSecond);
  EXPECT_EQ(s.calls[0].rings, 3);
  EXPECT_EQ(s.calls[0].every, 1500000);
  EXPECT_EQ(s.calls[0].number, "P");
  EXPECT_EQ(s.calls[0].name, "A B");
  EXPECT_EQ(s.calls[0].form, Call::kCallerNumber);
  EXPECT_EQ(s.calls[0].hangup_after, 4 * kSecond);
  EXPECT_TRUE(s.calls[0].cid);
  // The defaults: a second's quiet, ten rings five seconds apart, no caller ID, no hang-up.
  EXPECT_EQ(s.calls[1].after, kSecond);
  EXPECT_EQ(s.calls[1].rings, 10);
  EXPECT_FALSE(s.calls[1].cid);
  // Any negative time means that the caller does not hang up by the clock; ScriptedLine sets its
  // timer only from 0 upwards.
  EXPECT_LT(s.calls[1].hangup_after, 0);
  ASSERT_EQ(s.records.size(), 2u);
  EXPECT_EQ(s.records[0].call, 0);
  EXPECT_EQ(s.records[1].call, 1);
  EXPECT_EQ(s.records[1].items[0].kind, RecordItem::kHangup);
  ASSERT_EQ(s.plays.size(), 1u);
  EXPECT_EQ(s.plays[0].call, 2);
  EXPECT_EQ(s.plays[0].items[0].kind, PlayItem::kHangup);
}

TEST(ScenarioTest, ErrorsNameTheLine) {
  struct Case {
    const char* text;
    int line;
    const char* says;
  } cases[] = {
      {"port 1\nbogus 3\n", 2, "unknown directive"},
      {"when \"ATZ\" reply OK\n", 1, "expected ->"},
      {"\n\nwhen \"ATZ -> reply OK\n", 3, "not closed"},
      {"at 1 -> wait\n", 1, "expected seconds"},
      {"at x -> reply OK\n", 1, "seconds"},
      {"at 1 every 0 -> reply RING\n", 1, "above 0"},
      {"play 0 -> press 1 at byte 1\n", 1, "count from 1"},
      {"play 1 -> press 1\n", 1, "at byte N or after SEC"},
      {"record any -> say file /nonexistent/x\n", 1, "cannot read"},
      {"  say x\n", 1, "continues nothing"},
      {"buffer 10 20 5\n", 1, "LOW < HIGH <= SIZE"},
      {"when any -> reply \"\\q\"\n", 1, "unknown escape"},
      {"at 1 -> default\n", 1, "only answers a command"},
      {"call rings 2 every 0\n", 1, "above 0"},
      {"call after 1 ring 2\n", 1, "unexpected ring"},
      {"call cid both\n", 1, "cid fields or cid caller"},
      {"call hangup 3\n", 1, "hangup after SEC"},
  };
  for (const Case& c : cases) {
    try {
      parse_scenario(c.text);
      // Reached only when nothing was thrown. It records the failure and lets the remaining cases
      // run.
      ADD_FAILURE() << "no error for: " << c.text;
    } catch (const ScenarioError& e) {
      EXPECT_EQ(e.line, c.line) << c.text;
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos)
          << c.text << " gave: " << e.what();
    }
  }
}

}  // namespace
}  // namespace sim
