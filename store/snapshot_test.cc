#include "store/snapshot.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "codec/voice_header.h"
#include "store/message_length.h"
#include "testkit/scratch_dir.h"

namespace store {
namespace {

namespace fs = std::filesystem;

std::string voice(int vsm, size_t data_bytes) {
  const codec::VoiceFileHeader h = codec::make_voice_header(vsm);
  return std::string(h.begin(), h.end()) + std::string(data_bytes, 'x');
}

// One rule for what a message is, shared with the call flow and mervo-box: "07.voi" and
// "70000.voi" are no message, so a snapshot does not report them as filed.
TEST(StoreSnapshot, OnlyMessageNamesAndRealMailboxesCount) {
  testkit::ScratchDir d("scan");
  d.write("voice/333/0.voi", voice(3, 100));
  d.write("voice/333/07.voi", voice(3, 100));
  d.write("voice/333/70000.VOI", voice(3, 100));
  d.write("voice/333/3.VOI", voice(3, 100));
  d.write("voice/other/0.voi", voice(3, 100));  // no mailbox name
  fs::create_directories(d / "elsewhere");
  d.write("elsewhere/0.voi", voice(3, 100));
  fs::create_directory_symlink(d / "elsewhere", d / "voice/12");  // a mailbox replaced by a link
  const StoreSnapshot snap = snapshot_store((d / "voice").string());
  std::vector<std::string> names;
  for (const auto& [path, seen] : snap.files) names.push_back(fs::path(path).filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"0.voi", "3.VOI"}));
}

TEST(StoreSnapshot, SecondsFromTheCompressionOfTheHeader) {
  EXPECT_DOUBLE_EQ(message_seconds(16 + 3600 * 5, 2), 5.0);  // AT+VSM=3: 3600 bytes a second
  EXPECT_DOUBLE_EQ(message_seconds(16 + 4800, 3), 1.0);
  EXPECT_DOUBLE_EQ(message_seconds(10, 2), 0.0);
  EXPECT_DOUBLE_EQ(message_seconds(1000, 77), 0.0);  // unknown compression
}

// What the call filed is what the directories gained: new numbers in any mailbox, a file that
// replaced an old name; an unfiled NEWS.VOI, the prompts, a symlink and what was there before
// are not.
TEST(StoreSnapshot, FiledIsWhatTheDirectoriesGained) {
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

TEST(StoreSnapshot, AMissingVoiceDirectoryHoldsNothing) {
  EXPECT_TRUE(snapshot_store("/nonexistent/voice").files.empty());
  EXPECT_TRUE(filed_between("/nonexistent/voice", {}, {}).empty());
}

}  // namespace
}  // namespace store
