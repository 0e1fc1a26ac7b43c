/*
 * Tests the call log from the record to the file: the JSON text and its way back through
 * parse_call_json, the summary for people, the path and time helpers, and the queue that holds
 * records while the file cannot be written. Most tests start from two_messages() and change what
 * they are about. Expected times are local ones, so the fixture sets the time zone before each
 * test and puts it back afterwards.
 */
#include "line/call_log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>

#include "testkit/scratch_dir.h"

namespace line {
namespace {

// 2026-12-18 17:40:05 UTC.
constexpr int64_t kRing = 1797615605LL * 1000000000;

class CallLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied into a string, because the pointer from getenv need not stay good after the setenv
    // below.
    saved_ = tz ? tz : "";
    // An unset TZ and an empty one both leave saved_ empty but can mean different zones; had_
    // tells TearDown which of the two to restore.
    had_ = tz != nullptr;
    // POSIX counts this offset westward, so the minus sign means east: 17:40:05 UTC shows as
    // 18:40:05.
    setenv("TZ", "CET-1", 1);  // one hour east of UTC, no summer time
    tzset();
  }
  void TearDown() override {
    if (had_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::string saved_;
  bool had_ = false;
};

// A complete record whose numbers have more decimals than the log keeps, so that rounding shows.
// The call ends 67 s after the ring while duration_s is about 61 s: the two are separate values,
// and neither is computed from the other.
CallRecord two_messages() {
  CallRecord r;
  r.ring_ns = kRing;
  r.end_ns = kRing + 67LL * 1000000000;
  r.caller.status = CallerId::Status::kPresent;
  r.caller.number = "5551234";
  r.rings = 2;
  r.exit_code = 0;
  r.exit_meaning = "normal end";
  r.duration_s = 61.2346;
  r.messages.push_back({"333", "/srv/m/voice/333/4.voi", "4.voi", 12.345, kRing + 30000000000});
  r.messages.push_back({"12", "/srv/m/voice/12/0.voi", "0.voi", 3.0, kRing + 50000000000});
  return r;
}

TEST_F(CallLogTest, OneObjectWithEveryKeyOfTheLog) {
  // The line end is not part of call_json's text; CallLog::append adds it. A line break inside
  // would split the record in two for a reader that goes line by line.
  const std::string line = call_json(two_messages());
  EXPECT_EQ(line.find('\n'), std::string::npos);
  const nlohmann::json j = nlohmann::json::parse(line);
  EXPECT_EQ(j["ring_time"], "2026-12-18T18:40:05+01:00");
  EXPECT_EQ(j["end_time"], "2026-12-18T18:41:12+01:00");
  EXPECT_EQ(j["caller_number"], "5551234");
  EXPECT_TRUE(j["caller_name"].is_null());
  EXPECT_EQ(j["caller_status"], "present");
  EXPECT_EQ(j["rings"], 2);
  EXPECT_EQ(j["exit_code"], 0);
  EXPECT_EQ(j["exit_meaning"], "normal end");
  // 61.2346 is kept to thousandths, 61.235. The text itself is searched as well, since a parsed
  // double would not show a long tail of digits.
  EXPECT_DOUBLE_EQ(j["duration_s"].get<double>(), 61.235);
  EXPECT_NE(line.find("\"duration_s\":61.235,"), std::string::npos) << line;  // no 61.2350000001
  ASSERT_EQ(j["messages"].size(), 2u);
  EXPECT_EQ(j["messages"][0]["mailbox"], "333");
  EXPECT_EQ(j["messages"][0]["file"], "/srv/m/voice/333/4.voi");
  EXPECT_EQ(j["messages"][0]["name"], "4.voi");
  EXPECT_DOUBLE_EQ(j["messages"][0]["seconds"].get<double>(), 12.35);
  EXPECT_EQ(j["messages"][0]["mtime"], "2026-12-18T18:40:35+01:00");
  // The summary rounds on its own, from the record and not from the JSON: 12.345 s is 12.35 in the
  // log but prints as 12.3 here, and 61.2346 s prints as 61.
  EXPECT_EQ(call_summary(two_messages()),
            "call 18:40:05 from 5551234, 2 rings: normal end, 61 s, 2 messages "
            "(333/4.voi 12.3 s, 12/0.voi 3.0 s)");
}

// A withheld caller and a mervo killed by a signal: nulls where the log has no value; the
// modem's bytes that are not UTF-8 do not lose the record.
TEST_F(CallLogTest, NullsForWhatIsNotThere) {
  CallRecord r;
  r.ring_ns = r.end_ns = kRing;
  r.caller.status = CallerId::Status::kWithheld;
  // A lone 0xfc byte is not valid UTF-8, so it cannot come back as it was; further down only the
  // type of the name is checked.
  r.caller.name = std::string("M\xfcller");
  r.exit_meaning = "killed by signal 9 (Killed)";
  const nlohmann::json j = nlohmann::json::parse(call_json(r));
  EXPECT_TRUE(j["caller_number"].is_null());
  EXPECT_EQ(j["caller_status"], "withheld");
  EXPECT_TRUE(j["exit_code"].is_null());
  EXPECT_TRUE(j["messages"].is_array());
  EXPECT_TRUE(j["messages"].empty());
  EXPECT_TRUE(j["caller_name"].is_string());
  EXPECT_NE(call_summary(r).find("from a withheld number"), std::string::npos);
}

// What mervo-line writes, mervo-box reads back whole: the one record of both programs.
TEST_F(CallLogTest, TheRecordReadsBackAsItWasWritten) {
  CallRecord r = two_messages();
  r.caller.name = "ALICE \"A\"";
  LeftoverMessage l;
  // The leftover's file dates from two minutes before this call's ring and its own call rang three
  // minutes before, so it clearly belongs to an earlier call.
  l.message = {"333", "/srv/m/voice/333/5.voi", "5.voi", 2.5, kRing - 120000000000};
  l.ring_ns = kRing - 180000000000;
  l.caller.status = CallerId::Status::kWithheld;
  r.leftovers.push_back(l);
  const std::optional<CallRecord> back = parse_call_json(call_json(r));
  ASSERT_TRUE(back);
  // The times are whole seconds, so they come back from their text form exactly.
  EXPECT_EQ(back->ring_ns, r.ring_ns);
  EXPECT_EQ(back->end_ns, r.end_ns);
  EXPECT_EQ(back->caller.number, r.caller.number);
  EXPECT_EQ(back->caller.name, r.caller.name);
  EXPECT_EQ(back->caller.status, r.caller.status);
  EXPECT_EQ(back->rings, 2);
  EXPECT_EQ(back->exit_code, 0);
  EXPECT_EQ(back->exit_meaning, "normal end");
  // The rounded value comes back, not the 61.2346 that went in.
  EXPECT_DOUBLE_EQ(back->duration_s, 61.235);
  ASSERT_EQ(back->messages.size(), 2u);
  EXPECT_EQ(back->messages[1].mailbox, "12");
  EXPECT_EQ(back->messages[1].file, "/srv/m/voice/12/0.voi");
  EXPECT_EQ(back->messages[1].name, "0.voi");
  EXPECT_DOUBLE_EQ(back->messages[1].seconds, 3.0);
  EXPECT_EQ(back->messages[1].mtime_ns, r.messages[1].mtime_ns);
  ASSERT_EQ(back->leftovers.size(), 1u);
  EXPECT_EQ(back->leftovers[0].message.name, "5.voi");
  EXPECT_EQ(back->leftovers[0].ring_ns, l.ring_ns);
  EXPECT_EQ(back->leftovers[0].caller.status, CallerId::Status::kWithheld);
  // Writing the parsed record again gives the same text: rounding an already rounded number
  // changes nothing.
  EXPECT_EQ(call_json(*back), call_json(r));

  CallRecord killed;
  killed.ring_ns = killed.end_ns = kRing;
  const std::optional<CallRecord> k = parse_call_json(call_json(killed));
  ASSERT_TRUE(k);
  EXPECT_FALSE(k->exit_code);
  EXPECT_FALSE(k->caller.number);
  EXPECT_TRUE(k->leftovers.empty());
  // The last three are valid JSON and still no record: an array, an object without ring_time, and
  // one whose ring_time is not a time.
  for (const char* no : {"", "not json", "[]", "{\"rings\":2}", "{\"ring_time\":\"yesterday\"}"}) {
    EXPECT_FALSE(parse_call_json(no)) << no;
  }
}

TEST(CallLogPath, OneRuleForEveryProgram) {
  EXPECT_EQ(call_log_path("/srv/m", "calls.jsonl"), "/srv/m/calls.jsonl");
  EXPECT_EQ(call_log_path("/srv/m", "/var/log/calls.jsonl"), "/var/log/calls.jsonl");
  EXPECT_EQ(call_log_path("/srv/m", ""), "");  // no log
  // The offset is taken off, 18:40:05 at +01:00 being 17:40:05 UTC, and .25 s adds 250000000 ns.
  EXPECT_EQ(parse_iso_time("2026-12-18T18:40:05.25+01:00"), kRing + 250000000);
  EXPECT_EQ(parse_iso_time("2026-12-18T17:40:05Z"), kRing);
}

// A caller's name is the modem's bytes: on the journal's line, control characters cannot end
// the line early, forge another or move the terminal's cursor.
TEST_F(CallLogTest, TheSummaryShowsControlCharactersEscaped) {
  CallRecord r = two_messages();
  r.messages.clear();
  r.caller.number = std::string("555\x1b[2J");
  r.caller.name = std::string("EVE\ncall 00:00:00 from 1, 1 rings: normal end\\");
  const std::string s = call_summary(r);
  EXPECT_EQ(s.find('\n'), std::string::npos);
  EXPECT_EQ(s.find('\x1b'), std::string::npos);
  // A doubled backslash in these literals is one character of the summary: the escape byte shows
  // as four characters, and the backslash ending the name shows as two.
  EXPECT_NE(s.find("from 555\\x1b[2J (EVE\\x0acall 00:00:00 from 1, 1 rings: normal end\\\\)"),
            std::string::npos)
      << s;
}

// A record that cannot be written is kept and written, in order, once the file can be
// written again.
TEST_F(CallLogTest, ARecordThatCannotBeWrittenIsKeptForLater) {
  testkit::ScratchDir dir("call_log");
  const std::string path = dir.str() + "/calls.jsonl";
  // The directory "missing" is not there, so the append fails and its record stays in the queue.
  CallLog log(dir.str() + "/missing/calls.jsonl");
  CallRecord first = two_messages(), second = two_messages();
  second.rings = 3;
  std::string error;
  EXPECT_FALSE(log.append(first, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(log.kept(), 1u);
  log.set_path(path);
  // One call now writes both records to the new path, the kept one first.
  EXPECT_TRUE(log.append(second, &error));
  EXPECT_EQ(log.kept(), 0u);
  std::ifstream in(path);
  std::string a, b, c;
  std::getline(in, a);
  std::getline(in, b);
  // No third line: the record that failed before was written once, not twice.
  EXPECT_FALSE(std::getline(in, c));
  EXPECT_EQ(a, call_json(first));
  EXPECT_EQ(b, call_json(second));
  // Without a path, append reports success and touches no file.
  CallLog none;
  EXPECT_TRUE(none.append(first, &error));
}

}  // namespace
}  // namespace line
