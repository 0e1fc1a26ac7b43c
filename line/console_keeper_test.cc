#include "line/console_keeper.h"

#include <gtest/gtest.h>

namespace line {
namespace {

// A call whose trace runs to megabytes keeps its filing line at the end, in pieces as the
// pipe hands them over.
TEST(ConsoleKeeper, StepLinesSurviveAnyLengthOfTrace) {
  ConsoleKeeper k;
  std::string chunk = "MERVO: Playing .\\voice\\HELLO.VOI.\r\n";
  k.take(&chunk);
  EXPECT_TRUE(chunk.empty());
  for (int i = 0; i < 50000; ++i) {
    chunk = "AT+VTX\r\r\nCONNECT\r\nno line end in a long run of bytes";
    k.take(&chunk);
  }
  chunk = "\r\nMERVO: Sor";
  k.take(&chunk);
  chunk = "ting .\\voice\\333\\0.VOI.\r\nVCON";
  k.take(&chunk);
  EXPECT_EQ(k.text(),
            "MERVO: Playing .\\voice\\HELLO.VOI.\nMERVO: Sorting .\\voice\\333\\0.VOI.\nVCON");
  EXPECT_EQ(k.last(), "VCON");
  chunk = "\r\n";
  k.take(&chunk);
  EXPECT_EQ(k.last(), "VCON");
}

TEST(ConsoleKeeper, LastLine) {
  EXPECT_EQ(last_line(""), "");
  EXPECT_EQ(last_line("a\r\nb\r\n\r\n"), "b");
  EXPECT_EQ(last_line("only"), "only");
}

}  // namespace
}  // namespace line
