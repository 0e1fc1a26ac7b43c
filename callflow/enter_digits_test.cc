// Mailbox and password entry: the window of the last three keys, the file test after each
// digit, the message code, the hidden trace, and names found in any case but never as patterns.

#include "testkit/call_fixture.h"

namespace callflow::testing {
using namespace testkit;  // the call fixture and its helpers
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class EnterDigitsTest : public CallTest {
 protected:
  // Runs the choosemailbox state on the given keys.
  void choose(const std::vector<std::string>& keys) {
    engine->script(entry(keys));
    hook().state() = choosemailbox;
    call->action();
  }
  // Runs the checkowner state of mailbox `box`: its greeting, then the password keys.
  void owner(const std::string& box, const std::vector<std::string>& keys) {
    engine->script(std::vector<std::string>{""} + entry(keys));
    hook().mailbox() = box;
    hook().state() = checkowner;
    call->action();
  }
};

TEST_F(EnterDigitsTest, SlidingWindowFindsTheLastThreeKeys) {
  write_file(voice / "234" / "HELLO.VOI", voice_bytes("234"));
  hook().recorded() = true;
  choose({"1", "2", "3", "4"});
  EXPECT_EQ(hook().mailbox(), "234");
  EXPECT_EQ(hook().state(), checkowner);
  EXPECT_FALSE(hook().recorded());
  EXPECT_THAT(brief(), ElementsAre("play GIVEID.VOI NONE.ACT -> f", "detect GIVEID.ACT 30 -> 1",
                                   "play numbers\\1.VOI NONE.ACT -> f", "detect GIVEID.ACT 30 -> 2",
                                   "play numbers\\2.VOI NONE.ACT -> f", "detect GIVEID.ACT 30 -> 3",
                                   "play numbers\\3.VOI NONE.ACT -> f", "detect GIVEID.ACT 30 -> 4",
                                   "play numbers\\4.VOI NONE.ACT -> f"));
}

TEST_F(EnterDigitsTest, EntriesThatFindNoMailbox) {
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    const char* window;  // what mailbox entry left before the state reset it
    size_t detections;
  };
  const Case kCases[] = {
      {"time-out after two digits", {"9", "8", ""}, "98f", 3},
      {"star first", {"*"}, "*", 1},
      {"digits without a mailbox", {"7", "7", "7", "7", "*"}, "77*", 5},
      {"nothing at all", {""}, "f", 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    engine->log.clear();
    hook().mailbox() = "333";
    choose(c.keys);
    EXPECT_EQ(hook().mailbox(), "333");
    EXPECT_EQ(hook().state(), goodbye);
    size_t detections = 0;
    for (const std::string& l : brief()) detections += l.rfind("detect", 0) == 0;
    EXPECT_EQ(detections, c.detections);
  }
  // The partial window is what was tested last: see it before the state resets it.
  engine->script(entry({"9", "8", ""}));
  call->enterdigits(hook().mailbox(), "GIVEID.VOI", "\\HELLO.VOI");
  EXPECT_EQ(hook().mailbox(), "98f");
}

TEST_F(EnterDigitsTest, AShortMailboxEndsTheEntryAtOnce) {
  write_file(voice / "1" / "HELLO.VOI", voice_bytes("1"));
  write_file(voice / "123" / "HELLO.VOI", voice_bytes("123"));
  choose({"1", "2", "3"});
  EXPECT_EQ(hook().mailbox(), "1");
  EXPECT_EQ(brief().size(), 3u);  // prompt, one detection, one echo
}

TEST_F(EnterDigitsTest, HashIsADigitAndKeysAreNeverPatterns) {
  // "#" is spoken back and is part of the number; "*" is a literal name that matches no
  // mailbox even though 333 and #1 exist.
  write_file(voice / "#1" / "HELLO.VOI", voice_bytes("#1"));
  choose({"#", "1"});
  EXPECT_EQ(hook().mailbox(), "#1");
  EXPECT_EQ(brief()[2], "play numbers\\#.VOI NONE.ACT -> f");
  choose({"*"});
  EXPECT_EQ(hook().mailbox(), "333");
  EXPECT_EQ(hook().state(), goodbye);
  choose({"3", "3", "*"});
  EXPECT_EQ(hook().state(), goodbye);
}

TEST_F(EnterDigitsTest, GreetingThatIsADirectoryOrReadOnlyCountsAsAbsent) {
  fs::create_directories(voice / "55" / "HELLO.VOI");
  write_file(voice / "66" / "HELLO.VOI", voice_bytes("66"));
  make_read_only(voice / "66" / "HELLO.VOI");
  for (const char* box : {"55", "66"}) {
    choose({std::string(1, box[0]), std::string(1, box[1]), ""});
    EXPECT_EQ(hook().state(), goodbye) << box;
    EXPECT_EQ(hook().mailbox(), "333");
  }
}

TEST_F(EnterDigitsTest, NamesInAnotherCaseAreFound) {
  // A mailbox greeting and spoken digits as they might come from a Unix machine.
  fs::rename(voice / "numbers", voice / "Numbers");
  fs::rename(voice / "Numbers" / "4.VOI", voice / "Numbers" / "4.voi");
  write_file(voice / "44" / "hello.voi", voice_bytes("44"));
  choose({"4", "4"});
  EXPECT_EQ(hook().mailbox(), "44");
  EXPECT_EQ(hook().state(), checkowner);
}

TEST_F(EnterDigitsTest, MissingSpokenDigitEndsOnTheFileError) {
  fs::remove(voice / "numbers" / "7.VOI");
  EXPECT_EQ(exit_code([&] { choose({"7"}); }), 2);
  EXPECT_THAT(console(), HasSubstr("Playing .\\voice\\numbers\\7.VOI.\r\nRuntime error 002"));
}

TEST_F(EnterDigitsTest, PasswordLeadsToRetrievalWithTheTraceHidden) {
  write_file(voice / "333" / "12.PWD", voice_bytes("owner"));
  owner("333", {"1", "2"});
  EXPECT_EQ(hook().password(), "12");
  EXPECT_EQ(hook().state(), endcall);
  EXPECT_FALSE(hook().keys().hidetrace);
  std::string out = console();
  EXPECT_THAT(out, HasSubstr("MERVO: Playing .\\voice\\GIVEPWD.VOI.\r\n"));
  EXPECT_THAT(out, HasSubstr("MERVO: User identified.\r\n"));
  // Neither the keys, nor the spoken digits, nor the password file show.
  EXPECT_THAT(out, Not(HasSubstr("DTMF")));
  EXPECT_THAT(out, Not(HasSubstr("numbers")));
  EXPECT_THAT(out, Not(HasSubstr("\\12.")));
  // The file is played under the name the password gives it.
  EXPECT_EQ(engine->played[4], ".\\voice\\333\\12.pwd");
}

TEST_F(EnterDigitsTest, MessageCodeLeadsToRecordingUnlessAPasswordFileHasItsName) {
  owner("333", {"5", "0", "5"});
  EXPECT_EQ(hook().password(), "505");
  EXPECT_EQ(hook().state(), takemessage);
  EXPECT_THAT(console(), Not(HasSubstr("User identified")));

  // In mailbox mode the same keys are an ordinary number.
  choose({"5", "0", "5", ""});
  EXPECT_EQ(hook().state(), goodbye);

  write_file(voice / "333" / "505.PWD", voice_bytes("owner"));
  owner("333", {"5", "0", "5"});
  EXPECT_EQ(hook().state(), endcall);
  EXPECT_THAT(console(), HasSubstr("User identified"));
}

TEST_F(EnterDigitsTest, WrongPasswordLeadsToGoodbyeAndKeepsTheMailbox) {
  write_file(voice / "41" / "HELLO.VOI", voice_bytes("41"));
  write_file(voice / "41" / "123.PWD", voice_bytes("owner"));
  fs::create_directories(voice / "41" / "9.PWD");  // a directory is no password file
  owner("41", {"9", "1", "2", ""});
  EXPECT_EQ(hook().password(), "12f");
  EXPECT_EQ(hook().state(), goodbye);
  EXPECT_EQ(hook().mailbox(), "41");
  EXPECT_FALSE(hook().keys().hidetrace);
}

TEST_F(EnterDigitsTest, ExitKeyDuringTheMailboxGreetingOrThePassword) {
  write_file(voice / "333" / "NEWS.VOI", voice_bytes("pending"));
  engine->script({"b"});
  hook().state() = checkowner;
  EXPECT_EQ(exit_code([&] { call->action(); }), 1);
  EXPECT_TRUE(fs::exists(voice / "333" / "0.voi"));
  EXPECT_EQ(engine->log.size(), 1u);  // no password prompt
}

}  // namespace
}  // namespace callflow::testing
