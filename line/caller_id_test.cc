/*
 * Feeds CallerId the lines a modem might send and checks what it holds after the last one. The
 * parameterized test runs the same checks over a table with both spellings of the fields, so a new
 * form needs only a new row. A separate test makes sure that other modem output is turned down and
 * leaves the state alone.
 */
#include "line/caller_id.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace line {
namespace {

struct CallerCase {
  // Labels the case in the test's name, so it must be unique and made of letters, digits or
  // underscores, as GoogleTest requires.
  const char* name;
  std::vector<std::string> lines;
  CallerId::Status status;
  // nullopt means that no value may be left, not that the field goes unchecked.
  std::optional<std::string> number, caller_name;
};

class CallerIdForms : public ::testing::TestWithParam<CallerCase> {};

TEST_P(CallerIdForms, NumberNameAndStatus) {
  const CallerCase& c = GetParam();
  CallerId id;
  // DATE and TIME lines must be accepted too, although their values are not compared here.
  for (const std::string& l : c.lines) EXPECT_TRUE(id.take_line(l)) << l;
  EXPECT_EQ(id.status, c.status);
  EXPECT_EQ(id.number, c.number);
  EXPECT_EQ(id.name, c.caller_name);
}

INSTANTIATE_TEST_SUITE_P(
    Both, CallerIdForms,
    ::testing::Values(
        CallerCase{"Fields",
                   {"DATE = 1218", "TIME = 1840", "NMBR = 5551234", "NAME = JOHN SMITH"},
                   CallerId::Status::kPresent,
                   "5551234",
                   "JOHN SMITH"},
        CallerCase{"FieldsWithheld",
                   {"DATE = 1218", "TIME = 1840", "NMBR = P", "NAME = P"},
                   CallerId::Status::kWithheld,
                   std::nullopt,
                   std::nullopt},
        CallerCase{
            "FieldsOutOfArea", {"NMBR = O"}, CallerId::Status::kAbsent, std::nullopt, std::nullopt},
        CallerCase{"CallerNumber",
                   {"CALLER NUMBER: 0301234567", "CALLER NAME: Anna Berg"},
                   CallerId::Status::kPresent,
                   "0301234567",
                   "Anna Berg"},
        CallerCase{"CallerNumberWithheld",
                   {"CALLER NUMBER: P"},
                   CallerId::Status::kWithheld,
                   std::nullopt,
                   std::nullopt},
        CallerCase{"ReasonPrivate",
                   {"REASON FOR NO CALLER NUMBER: P"},
                   CallerId::Status::kWithheld,
                   std::nullopt,
                   std::nullopt},
        CallerCase{"ReasonOutOfArea",
                   {"REASON FOR NO CALLER NUMBER: O"},
                   CallerId::Status::kAbsent,
                   std::nullopt,
                   std::nullopt},
        // Blanks around the sign and the value are the modem's layout, not the number's.
        CallerCase{"BlanksAroundTheValue",
                   {"  NMBR   =   +49 30 1234  "},
                   CallerId::Status::kPresent,
                   "+49 30 1234",
                   std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CallerId, OtherLinesAreNoCallerId) {
  CallerId id;
  // Two of these start with a known key but go on differently: "NMBRX = 1" and "CALLER NUMBERS 5".
  for (const char* l : {"RING", "OK", "NMBRX = 1", "CALLER NUMBERS 5", "NO CARRIER", ""}) {
    EXPECT_FALSE(id.take_line(l)) << l;
  }
  // One object took all the lines, so a number picked up from one of them would show here.
  EXPECT_EQ(id.status, CallerId::Status::kAbsent);
  EXPECT_EQ(id.status_text(), "absent");
}

}  // namespace
}  // namespace line
