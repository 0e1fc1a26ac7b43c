#include "line/filed_in_trace.h"

#include <gtest/gtest.h>

namespace line {
namespace {

// Two lines on one store: this call's mervo tried 0 (taken by the other line meanwhile) and
// filed as 1, then filed into mailbox 12 later in the call. The other line's 0 is not ours.
TEST(MessageScan, TheTraceSaysWhichOfTheNewFilesAreThisCalls) {
  const std::string console =
      "MERVO: Recording .\\voice\\333\\NEWS.VOI.\r\n"
      "MERVO: Sorting .\\voice\\333\\0.VOI.\r\n"
      "MERVO: Sorting .\\voice\\333\\1.VOI.\r\n"
      "MERVO: Playing .\\voice\\BYE.VOI.\r\n"
      "AT+VTX\r\r\nCONNECT\r\n"
      "MERVO: Sorting .\\voice\\12\\0.VOI.\r\n";
  EXPECT_EQ(filed_in_trace(console),
            (std::vector<std::pair<std::string, std::string>>{{"333", "1"}, {"12", "0"}}));
  const std::vector<FiledMessage> found = {{"333", "/v/333/0.voi", "0.voi", 1, 1},
                                           {"333", "/v/333/1.voi", "1.voi", 1, 2},
                                           {"12", "/v/12/0.VOI", "0.VOI", 1, 3}};
  const auto ours = named_in_trace(found, console);
  ASSERT_EQ(ours.size(), 2u);
  EXPECT_EQ(ours[0].file, "/v/333/1.voi");
  EXPECT_EQ(ours[1].file, "/v/12/0.VOI");
  EXPECT_TRUE(named_in_trace(found, "").empty());  // a file the trace never names is not ours
}

}  // namespace
}  // namespace line
