// Screening callers: the patterns matched literally, the lists and the names of callers
// without a number, and the settings that cannot be patterns.
#include "line/screen.h"

#include <gtest/gtest.h>

#include "config/settings_file.h"
#include "line/mailbox_settings.h"
#include "testkit/scratch_dir.h"

namespace line {
namespace {

// Rows that match stand beside near misses, such as one digit too few or too many. In "*5*5"
// against "0351715" the first "*" takes 03, the second 171, and the last 5 ends pattern and number
// together.
TEST(Screen, PatternsMatchDigitsLiterally) {
  struct Case {
    const char* pattern;
    const char* number;
    bool match;
  };
  for (const Case& c : {
           Case{"0900*", "0900123456", true},
           Case{"0900*", "0900", true},
           Case{"0900*", "09001", true},
           Case{"0900*", "0901123", false},
           Case{"0900*", "10900123", false},
           Case{"+1900*", "+19005551234", true},
           Case{"+1900*", "19005551234", false},
           Case{"030?", "0301", true},
           Case{"030?", "030", false},
           Case{"030?", "03012", false},
           Case{"*555", "0301555", true},
           Case{"*5*5", "0351715", true},
           Case{"*", "", true},
           Case{"0301234", "0301234", true},
           Case{"0301234", "03012345", false},
           // A wildcard stands for digits only.
           Case{"0900*", "0900ABC", false},
           Case{"?", "#", false},
       }) {
    // The loop goes on after a failing row, so the pattern and number are printed to tell which
    // one it was.
    EXPECT_EQ(number_matches(c.pattern, c.number), c.match) << c.pattern << " " << c.number;
  }
}

TEST(Screen, ListsAndCallersWithoutANumber) {
  ScreenSettings s;
  s.block = {"0900*", "withheld"};
  s.allow = {"0171*"};
  const auto n = [](const char* v) { return std::optional<std::string>(v); };
  EXPECT_EQ(screen(s, "present", n("09001234")), Screening::kBlocked);
  EXPECT_EQ(screen(s, "present", n("01715551")), Screening::kAllowed);
  EXPECT_EQ(screen(s, "present", n("0301")), Screening::kNone);
  EXPECT_EQ(screen(s, "withheld", std::nullopt), Screening::kBlocked);
  // Only "withheld" is in the block list here, and it does not cover a caller whose status is
  // "unknown".
  EXPECT_EQ(screen(s, "unknown", std::nullopt), Screening::kNone);
  EXPECT_EQ(screen(s, "absent", std::nullopt), Screening::kNone);
  // Only those allowed ring through; everyone else is blocked.
  s.block = {"*", "unknown", "withheld"};
  // Both "*" in block and "0171*" in allow match this number; the allow list is asked first and
  // decides.
  EXPECT_EQ(screen(s, "present", n("01715551")), Screening::kAllowed);
  EXPECT_EQ(screen(s, "present", n("0301")), Screening::kBlocked);
  // "*" is compared with numbers only, so it is the name "unknown" that blocks this call.
  EXPECT_EQ(screen(s, "absent", std::nullopt), Screening::kBlocked);
}

TEST(Screen, SettingsFromTheFile) {
  testkit::ScratchDir d("screen");
  const std::string path = (d / "mervo.toml").string();
  // Nothing has been written yet: a missing file gives empty lists, not an error.
  EXPECT_TRUE(load_screen_settings(path).block.empty());
  d.write("mervo.toml",
          "[screen]\nblock = [\"0900*\"]\nallow = \"0301\"\nblocked = \"message\"\n"
          "block_withheld = true\n");
  const ScreenSettings s = load_screen_settings(path);
  // The flag block_withheld appears as a name after the patterns of the file.
  EXPECT_EQ(s.block, (std::vector<std::string>{"0900*", "withheld"}));
  // A single string in place of an array is read as a list of one.
  EXPECT_EQ(s.allow, (std::vector<std::string>{"0301"}));
  EXPECT_EQ(s.blocked, ScreenSettings::Blocked::kMessage);
  // Each text fails for its own reason: a "." in a pattern, shell characters, an empty pattern, an
  // unknown value for blocked, and a misspelt key.
  for (const char* bad :
       {"[screen]\nblock = [\"0900.*\"]\n", "[screen]\nblock = [\"$(reboot)\"]\n",
        "[screen]\nallow = [\"\"]\n", "[screen]\nblocked = \"ring\"\n", "[screen]\nblok = []\n"}) {
    d.write("mervo.toml", bad);
    EXPECT_THROW(load_screen_settings(path), config::SettingsError) << bad;
  }
}

TEST(MailboxOwners, OneAddressPerMailbox) {
  testkit::ScratchDir d("owners");
  const std::string path = (d / "mervo.toml").string();
  d.write("mervo.toml",
          "[mailbox.333]\nmail = \"ann@example.org\"\n[mailbox.44]\nhook = \"post-it\"\n");
  const auto owners = load_mailbox_owners(path);
  // An ASSERT, so that a wrong count ends the test before the look-ups by key.
  ASSERT_EQ(owners.size(), 2u);
  EXPECT_EQ(owners.at("333").mail, "ann@example.org");
  EXPECT_EQ(owners.at("44").hook, "post-it");
  // Refused in turn: two addresses, a line break inside the value, an address without "@", a
  // mailbox number of four digits, and a misspelt key.
  for (const char* bad :
       {"[mailbox.333]\nmail = \"ann@example.org, eve@example.org\"\n",
        "[mailbox.333]\nmail = \"ann@example.org\\nBcc: eve@example.org\"\n",
        "[mailbox.333]\nmail = \"ann\"\n", "[mailbox.3333]\nmail = \"ann@example.org\"\n",
        "[mailbox.333]\nmale = \"ann@example.org\"\n"}) {
    d.write("mervo.toml", bad);
    EXPECT_THROW(load_mailbox_owners(path), config::SettingsError) << bad;
  }
}

}  // namespace
}  // namespace line
