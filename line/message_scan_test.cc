#include "line/message_scan.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "codec/voice_header.h"
#include "testkit/scratch_dir.h"

namespace line {
namespace {

namespace fs = std::filesystem;

std::string voice(int vsm, size_t data_bytes) {
  const codec::VoiceFileHeader h = codec::make_voice_header(vsm);
  return std::string(h.begin(), h.end()) + std::string(data_bytes, 'x');
}

TEST(MessageScan, NamesOfNumberedMessages) {
  for (const char* n : {"0.voi", "17.VOI", "3.Voi"}) EXPECT_TRUE(is_message_name(n)) << n;
  for (const char* n :
       {"NEWS.VOI", "HELLO.VOI", ".voi", "1.voix", "1a.voi", "1.wav", "next.idx", "42.PWD"}) {
    EXPECT_FALSE(is_message_name(n)) << n;
  }
}

TEST(MessageScan, SecondsFromTheCompressionOfTheHeader) {
  EXPECT_DOUBLE_EQ(voice_seconds(16 + 3600 * 5, 2), 5.0);  // AT+VSM=3: 3600 bytes a second
  EXPECT_DOUBLE_EQ(voice_seconds(16 + 4800, 3), 1.0);
  EXPECT_DOUBLE_EQ(voice_seconds(10, 2), 0.0);
  EXPECT_DOUBLE_EQ(voice_seconds(1000, 77), 0.0);  // unknown compression
}

// What the call filed is what the directories gained: new numbers in any mailbox, a file that
// replaced an old name; an unfiled NEWS.VOI, the prompts, a symlink and what was there before
// are not.
TEST(MessageScan, FiledIsWhatTheDirectoriesGained) {
  testkit::ScratchDir d("scan");
  d.write("voice/333/0.voi", voice(3, 100));
  d.write("voice/333/HELLO.VOI", voice(3, 100));
  d.write("voice/12/HELLO.VOI", voice(3, 100));
  d.write("voice/333/2.voi", voice(3, 100));
  const std::string vd = (d / "voice").string();
  const StoreSnapshot before = snapshot_store(vd);
  EXPECT_EQ(before.files.size(), 2u);

  d.write("voice/333/1.voi", voice(3, 3600 * 2));
  d.write("voice/12/0.voi", voice(4, 4800));
  d.write("voice/333/NEWS.VOI", voice(3, 100));
  fs::remove(d / "voice/333/2.voi");
  d.write("voice/333/2.voi", voice(3, 3600));  // a new file under an old name
  fs::create_symlink(d / "voice/333/0.voi", d / "voice/333/7.voi");
  const auto filed = filed_between(vd, before, snapshot_store(vd));

  ASSERT_EQ(filed.size(), 3u);
  std::vector<std::string> names;
  for (const FiledMessage& m : filed) {
    names.push_back(m.mailbox + "/" + m.name);
    EXPECT_EQ(m.file, vd + "/" + m.mailbox + "/" + m.name);
    EXPECT_GT(m.mtime_ns, 0);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"12/0.voi", "333/1.voi", "333/2.voi"}));
  for (const FiledMessage& m : filed) {
    if (m.name == "1.voi") {
      EXPECT_DOUBLE_EQ(m.seconds, 2.0);
    }
    if (m.mailbox == "12") {
      EXPECT_DOUBLE_EQ(m.seconds, 1.0);
    }
  }
}

TEST(MessageScan, AMissingVoiceDirectoryHoldsNothing) {
  EXPECT_TRUE(snapshot_store("/nonexistent/voice").files.empty());
  EXPECT_TRUE(filed_between("/nonexistent/voice", {}, {}).empty());
}

}  // namespace
}  // namespace line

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
