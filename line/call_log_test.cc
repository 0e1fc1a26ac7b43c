#include "line/call_log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

namespace line {
namespace {

// 2026-12-18 17:40:05 UTC.
constexpr int64_t kRing = 1797615605LL * 1000000000;

class CallLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved_ = tz ? tz : "";
    had_ = tz != nullptr;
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
  r.messages.push_back({"333", "/srv/m/voice/333/4.voi", "4.voi", 12.345, kRing + 30000000000, ""});
  r.messages.push_back({"12", "/srv/m/voice/12/0.voi", "0.voi", 3.0, kRing + 50000000000, ""});
  return r;
}

TEST_F(CallLogTest, OneObjectWithEveryKeyOfTheLog) {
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
  EXPECT_DOUBLE_EQ(j["duration_s"].get<double>(), 61.235);
  EXPECT_NE(line.find("\"duration_s\":61.235,"), std::string::npos) << line;  // no 61.2350000001
  ASSERT_EQ(j["messages"].size(), 2u);
  EXPECT_EQ(j["messages"][0]["mailbox"], "333");
  EXPECT_EQ(j["messages"][0]["file"], "/srv/m/voice/333/4.voi");
  EXPECT_EQ(j["messages"][0]["name"], "4.voi");
  EXPECT_DOUBLE_EQ(j["messages"][0]["seconds"].get<double>(), 12.35);
  EXPECT_EQ(j["messages"][0]["mtime"], "2026-12-18T18:40:35+01:00");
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

}  // namespace
}  // namespace line
