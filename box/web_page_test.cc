// The calls page as markup: the year on dates of another year, missed and screened calls in
// words, and each call's messages linked to their place on the mailbox page.
#include "box/web_page.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>

namespace box::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

Call call_at(int64_t ring_s) {
  Call c;
  c.ring_s = ring_s;
  c.end_s = ring_s + 30;
  c.caller_number = "0301";
  c.caller_status = "present";
  c.rings = 2;
  c.exit_meaning = "normal end";
  c.duration_s = 30;
  return c;
}

TEST(CallsPage, DatesOfAnotherYearCarryTheYear) {
  const int64_t now = std::time(nullptr);
  const std::string page =
      render_calls({call_at(now - 3600), call_at(1577880000 /* 2020-01-01 */)}, 2, {}, 7, {});
  EXPECT_THAT(page, HasSubstr(" 2020, "));
  time_t t = static_cast<time_t>(now - 3600);
  struct tm tm;
  localtime_r(&t, &tm);
  EXPECT_THAT(page, Not(HasSubstr(" " + std::to_string(1900 + tm.tm_year) + ", ")));
}

TEST(CallsPage, EachCallSaysHowItEndedAndLinksItsMessages) {
  const int64_t now = std::time(nullptr);
  Call missed = call_at(now - 600);
  missed.answered = false;
  Call blocked = call_at(now - 500);
  blocked.screened = "blocked";
  Call allowed = call_at(now - 400);
  allowed.screened = "allowed";
  allowed.answered = false;
  allowed.rings = 5;
  Call empty = call_at(now - 300);
  empty.outcome = "hung up without a message";
  Call left = call_at(now - 200);
  left.messages = 2;
  left.filed = {{"333", now - 190}, {"4#", now - 180}};
  const std::string page = render_calls({missed, blocked, allowed, empty, left}, 5, {}, 7, {});
  EXPECT_THAT(page, HasSubstr("missed: the caller gave up after 2 rings"));
  EXPECT_THAT(page, HasSubstr(">blocked<"));
  EXPECT_THAT(page, HasSubstr("allowed: left to ring, 5 rings"));
  EXPECT_THAT(page, HasSubstr("hung up without a message"));
  EXPECT_THAT(page, HasSubstr("<a href=\"/mailbox/333#at" + std::to_string(now - 190) + "\">"));
  EXPECT_THAT(page, HasSubstr("<a href=\"/mailbox/4%23#at" + std::to_string(now - 180) + "\">"));
  // Every cell is labelled, for the phone's layout of one card per call.
  for (const char* label : {"Time", "Caller", "Length", "Messages", "End"}) {
    EXPECT_THAT(page, HasSubstr(std::string("data-label=\"") + label + "\"")) << label;
  }
}

}  // namespace
}  // namespace box::testing
