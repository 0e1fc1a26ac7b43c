// Message names: one rule for which names are messages, and the case style a rename keeps.

#include "store/message_name.h"

#include <gtest/gtest.h>

// The cases sit on the edges of the rule: 65535 and 65536 around the 16-bit limit, 123456 with one
// digit too many, and "1.voi.tmp", where the suffix is not at the end.
TEST(MessageNumberTest, OnlyTheNamesThatMessageNameWrites) {
  struct Case {
    std::string_view name;
    std::optional<uint16_t> number;
  };
  const Case cases[] = {
      {"0.voi", 0},       {"7.VOI", 7},      {"65535.Voi", 65535}, {"65536.voi", {}},
      {"07.voi", {}},     {"NEWS.VOI", {}},  {"HELLO.VOI", {}},    {".voi", {}},
      {"-1.voi", {}},     {"1.voi.tmp", {}}, {"1 .voi", {}},       {"12.pwd", {}},
      {"123456.voi", {}}, {"1a.voi", {}},
  };
  for (const Case& c : cases) {
    // The name is printed on failure, since all cases share this line.
    EXPECT_EQ(store::message_number(c.name), c.number) << c.name;
  }
}

TEST(MessageNameTest, ANewNameKeepsTheCaseStyleOfTheOld) {
  EXPECT_EQ(store::message_file_name(3, "7.VOI"), "3.VOI");
  EXPECT_EQ(store::message_file_name(3, "7.voi"), "3.voi");
  // Mixed case counts as lower: one small letter in the extension is enough.
  EXPECT_EQ(store::message_file_name(3, "7.Voi"), "3.voi");
  EXPECT_EQ(store::message_file_name(3), "3.voi");
  EXPECT_EQ(store::message_name(".\\voice\\", "333", 12), ".\\voice\\333\\12.voi");
}
