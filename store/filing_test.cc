// Counting a mailbox's messages by every lookup rule of the names.

#include "store/filing.h"

#include "testkit/call_fixture.h"

namespace store::testing {
using namespace testkit;  // the installation fixture and its helpers
namespace {

TEST_F(CallTest, CountOfMessagesKeepsEveryLookupRule) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // names in the mailbox; "dir:" a directory, "ro:" read-only
    uint16_t count;
  };
  const Case kCases[] = {
      {"lower case", {"0.voi", "1.voi", "2.voi"}, 3},
      {"upper case, as from DOS", {"0.VOI", "1.VOI", "2.VOI"}, 3},
      {"mixed spellings", {"0.Voi", "1.VOI", "2.voi"}, 3},
      {"a gap ends the list", {"0.voi", "1.voi", "3.voi"}, 2},
      {"a read-only message ends the list", {"0.VOI", "ro:1.VOI", "2.VOI"}, 1},
      {"a directory named like a message", {"0.voi", "dir:1.voi", "2.voi"}, 1},
      {"no messages", {"HELLO.VOI"}, 0},
      {"names that only a pattern would match", {"0.voi", "1.voi.bak", "01.voi", "1*.voi"}, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::path box = voice / "7";
    fs::remove_all(box);
    fs::create_directories(box);
    for (std::string f : c.files) {
      if (f.rfind("dir:", 0) == 0) {
        fs::create_directory(box / f.substr(4));
      } else if (f.rfind("ro:", 0) == 0) {
        write_file(box / f.substr(3), voice_bytes("ro"));
        make_read_only(box / f.substr(3));
      } else {
        write_file(box / f, voice_bytes(f));
      }
    }
    EXPECT_EQ(store::count_messages(*host, settings.voicedir, "7"), c.count);
  }
  EXPECT_EQ(store::count_messages(*host, settings.voicedir, "8"), 0);  // no such mailbox
}

}  // namespace
}  // namespace store::testing
