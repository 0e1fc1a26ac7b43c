// next.idx: read as the first number, written whole or not at all.

#include "store/next_idx.h"

#include "testkit/call_fixture.h"
#include "testkit/voice_fixture.h"

namespace store::testing {
using namespace testkit;  // the installation fixture and its helpers
namespace {

using ::testing::HasSubstr;

// next.idx is written whole beside the old one and renamed over it.
TEST_F(CallTest, NextIdxIsNeverLeftEmptyOrShort) {
  fs::path box = voice / "333";
  write_file(box / "next.idx", "3\r\n");
  auto logging = std::make_unique<LoggingFiles>(std::move(host->fs));
  LoggingFiles& files = *logging;
  host->fs = std::move(logging);
  const std::string idx = ".\\voice\\333\\next.idx";
  files.short_write = 1;  // a full disk
  EXPECT_EQ(exit_code([&] { write_next_idx(*host, idx, 12); }), 101);
  EXPECT_EQ(read_file(box / "next.idx"), "3\r\n");
  files.short_write = 0;
  files.fail_write = 5;
  EXPECT_EQ(exit_code([&] { write_next_idx(*host, idx, 12); }), 5);
  EXPECT_EQ(read_file(box / "next.idx"), "3\r\n");
  files.fail_write = 0;
  write_next_idx(*host, idx, 12);
  EXPECT_EQ(read_file(box / "next.idx"), "12\r\n");
  // No temporary file is left behind, whichever way it went.
  for (const auto& e : fs::directory_iterator(box)) {
    EXPECT_EQ(e.path().filename().string().find('~'), std::string::npos) << e.path();
  }
}

TEST_F(CallTest, NextIdxReading) {
  struct Case {
    const char* text;
    int value;  // -1: error 106
  };
  const Case kCases[] = {
      {"3\r\n", 3}, {"  \r\n 12 junk\r\n", 12}, {"", 0}, {"40000\r\n", 40000}, {"x\r\n", -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    write_file(voice / "333" / "next.idx", c.text);
    uint16_t got = 0;
    std::optional<int> code =
        exit_code([&] { got = read_next_idx(*host, ".\\voice\\333\\next.idx"); });
    if (c.value < 0) {
      EXPECT_EQ(code, 106);
      EXPECT_THAT(console(), HasSubstr("Runtime error 106 at 0300:0030.\r\n"));
    } else {
      EXPECT_EQ(code, std::nullopt);
      EXPECT_EQ(got, c.value);
    }
  }
}

}  // namespace
}  // namespace store::testing
