// The call state machine on the scripted engine: the transition table, whole calls, the exits.

#include "testkit/call_fixture.h"

namespace callflow::testing {
using namespace testkit;  // the call fixture and its helpers
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

struct Transition {
  CallState from;
  bool recorded;
  const char* key;  // what the caller (or the modem) gives during the state's operation
  CallState to;
};

// Every row of the table of the states that choose by key, each column at least once.
const Transition kTransitions[] = {
    {greeting, false, "q", goodbye},
    {greeting, false, "s", goodbye},
    {greeting, false, "*", takemessage},
    {greeting, true, "*", goodbye},
    {greeting, false, "", takemessage},  // "f": nothing pressed
    {greeting, true, "", goodbye},
    {greeting, false, "1", instructions},
    {greeting, false, "#", choosemailbox},
    {greeting, false, "3", choosemailbox},
    {greeting, false, "9", choosemailbox},
    {greeting, false, "0", greeting},
    {greeting, false, "2", greeting},
    {takemessage, false, "q", goodbye},
    {takemessage, false, "s", goodbye},
    {takemessage, false, "*", goodbye},
    {takemessage, false, "", goodbye},
    {takemessage, false, "1", instructions},
    {takemessage, false, "#", choosemailbox},
    {takemessage, false, "5", choosemailbox},
    {takemessage, false, "0", takemessage},
    {takemessage, false, "2", takemessage},
    {instructions, false, "q", goodbye},
    {instructions, false, "s", goodbye},
    {instructions, false, "*", takemessage},
    {instructions, true, "*", goodbye},
    {instructions, false, "", takemessage},
    {instructions, true, "", goodbye},
    {instructions, false, "1", instructions},
    {instructions, false, "7", choosemailbox},
    {instructions, false, "0", instructions},
    {goodbye, false, "q", endcall},
    {goodbye, false, "s", endcall},
    {goodbye, false, "*", endcall},
    {goodbye, true, "", endcall},
    {goodbye, false, "1", instructions},
    {goodbye, false, "#", choosemailbox},
    {goodbye, false, "4", choosemailbox},
    {goodbye, false, "0", endcall},
    {goodbye, false, "2", endcall},
};

TEST_F(CallTest, TransitionTable) {
  for (const Transition& t : kTransitions) {
    SCOPED_TRACE(std::string("state ") + std::to_string(t.from) + " recorded " +
                 std::to_string(t.recorded) + " key '" + t.key + "'");
    engine->script({t.key});
    hook().state() = t.from;
    hook().recorded() = t.recorded;
    call->action();
    EXPECT_EQ(hook().state(), t.to);
    if (t.from == takemessage) {
      EXPECT_TRUE(hook().recorded());
    }
  }
}

TEST_F(CallTest, EachStatePlaysItsFileUnderBasicAct) {
  const std::pair<CallState, const char*> kFiles[] = {
      {greeting, "play HELLO.VOI BASIC.ACT -> 0"},
      {instructions, "play INSTRUCT.VOI BASIC.ACT -> 0"},
      {goodbye, "play BYE.VOI BASIC.ACT -> 0"},
  };
  for (const auto& [state, line] : kFiles) {
    engine->log.clear();
    engine->script({"0"});
    hook().state() = state;
    call->action();
    EXPECT_THAT(brief(), ElementsAre(line));
  }
  engine->log.clear();
  engine->script({"q"});
  hook().state() = takemessage;
  call->action();
  EXPECT_THAT(brief(), ElementsAre("beep", "record 333\\NEWS.VOI BASIC.ACT -> q"));
}

TEST_F(CallTest, SilentCallerLeavesAMessageInTheDefaultMailbox) {
  // The recording ends on the modem's quiet report, every prompt without a key.
  engine->script({"", "q", ""});
  EXPECT_EQ(exit_code([&] { call->run(); }), std::nullopt);
  EXPECT_THAT(brief(), ElementsAre("on", "play HELLO.VOI BASIC.ACT -> f", "beep",
                                   "record 333\\NEWS.VOI BASIC.ACT -> q",
                                   "play BYE.VOI BASIC.ACT -> f", "off"));
  EXPECT_EQ(console(),
            "MERVO: Playing .\\voice\\HELLO.VOI.\r\n"
            "MERVO: Recording .\\voice\\333\\NEWS.VOI.\r\n"
            "MERVO: DTMF q detected.\r\n"
            "MERVO: Sorting .\\voice\\333\\0.VOI.\r\n"
            "MERVO: Playing .\\voice\\BYE.VOI.\r\n");
  EXPECT_EQ(read_file(voice / "333" / "0.voi"), voice_bytes("message 1"));
  EXPECT_EQ(read_file(voice / "333" / "next.idx"), "0\r\n");
  EXPECT_FALSE(fs::exists(voice / "333" / "NEWS.VOI"));
}

TEST_F(CallTest, RecordingEndedBySilenceIsNotFiledUntilAnExitKey) {
  engine->script({"", "s", ""});
  call->run();
  EXPECT_TRUE(fs::exists(voice / "333" / "NEWS.VOI"));
  EXPECT_FALSE(fs::exists(voice / "333" / "0.voi"));
  EXPECT_FALSE(fs::exists(voice / "333" / "next.idx"));
  EXPECT_THAT(console(), Not(HasSubstr("Sorting")));

  // The same call, but the goodbye hears a busy tone, which BASIC.ACT makes an exit (code 1):
  // the pending recording is filed before the program ends, and voice mode stays on.
  fs::remove(voice / "333" / "NEWS.VOI");
  engine->log.clear();
  engine->script({"", "s", "b"});
  EXPECT_EQ(exit_code([&] { call->run(); }), 1);
  EXPECT_EQ(read_file(voice / "333" / "0.voi"), voice_bytes("message 2"));
  EXPECT_EQ(read_file(voice / "333" / "next.idx"), "0\r\n");
  EXPECT_FALSE(fs::exists(voice / "333" / "NEWS.VOI"));
  EXPECT_EQ(brief().back(), "play BYE.VOI BASIC.ACT -> b");
}

TEST_F(CallTest, NewRecordingOverwritesAnUnfiledOne) {
  // "0" after a recording records again; the first one ended on silence and is replaced.
  engine->script({"", "s", "s"});
  engine->recording = "first";
  hook().state() = greeting;
  call->action();
  call->action();
  engine->recording = "second";
  hook().state() = takemessage;
  call->action();
  EXPECT_EQ(read_file(voice / "333" / "NEWS.VOI"), voice_bytes("second"));
}

TEST_F(CallTest, ExitKeyDuringMailboxEntryFilesIntoThePartialNumber) {
  // A recording ended on silence waits in 333; the caller then keys "4" and a busy tone ends
  // the program while `mailbox` holds the partial number "4": nothing is filed there, and the
  // recording stays as NEWS.VOI of 333.
  engine->script(std::vector<std::string>{"", "s", "#"} + entry({"4", "b"}));
  EXPECT_EQ(exit_code([&] { call->run(); }), 1);
  EXPECT_EQ(hook().mailbox(), "4");
  EXPECT_TRUE(fs::exists(voice / "333" / "NEWS.VOI"));
  EXPECT_FALSE(fs::exists(voice / "333" / "0.voi"));
}

TEST_F(CallTest, ExitKeyAfterThePromptFilesIntoThePreviousMailbox) {
  engine->script({"", "s", "#", "b"});
  EXPECT_EQ(exit_code([&] { call->run(); }), 1);
  EXPECT_EQ(read_file(voice / "333" / "0.voi"), voice_bytes("message 1"));
}

TEST_F(CallTest, FaxToneDuringGreetingEndsWithItsCode) {
  engine->script({"c"});
  EXPECT_EQ(exit_code([&] { call->run(); }), 51);
  EXPECT_THAT(brief(), ElementsAre("on", "play HELLO.VOI BASIC.ACT -> c"));
}

TEST_F(CallTest, GoodbyeEndsOnStarAndNothingEvenWhenTheyAreExitKeys) {
  write_file(root / "actions" / "BASIC.ACT", "1\r\n*e 7\r\nfe 8\r\n0e 9\r\n");
  for (const char* key : {"*", ""}) {
    engine->script({key});
    hook().state() = goodbye;
    EXPECT_EQ(exit_code([&] { call->action(); }), std::nullopt) << key;
    EXPECT_EQ(hook().state(), endcall);
  }
  engine->script({"0"});
  hook().state() = goodbye;
  EXPECT_EQ(exit_code([&] { call->action(); }), 9);
}

TEST_F(CallTest, KeyStringsOfAnotherLength) {
  // An action file that collects two keys: setnextevent reports it and ends the call
  // normally, while evalts (after a mailbox prompt) ends the program with exit code 10.
  write_file(root / "actions" / "BASIC.ACT", "2\r\n1a\r\n2a\r\n");
  engine->script({"12"});
  EXPECT_EQ(exit_code([&] { call->run(); }), std::nullopt);
  EXPECT_THAT(console(), HasSubstr("MERVO: Internal error in setnextevent.\r\n"
                                   "    DTMF string longer or shorter than 1 character!\r\n"));
  EXPECT_EQ(brief().back(), "off");

  host->con.out.clear();
  write_file(root / "actions" / "NONE.ACT", "2\r\n1a\r\n2a\r\n");
  engine->script({"12"});
  hook().state() = choosemailbox;
  EXPECT_EQ(exit_code([&] { call->action(); }), 10);
  EXPECT_THAT(console(), HasSubstr("MERVO: Internal error in evalts.\r\n"
                                   "    DTMF string longer or shorter than 1 character!\r\n"));
}

TEST_F(CallTest, SeveralMailboxesInOneCall) {
  // A message for 333, then mailbox 41 is chosen (recorded is cleared), its password prompt
  // gets the message code, and the second message goes to 41.
  write_file(voice / "41" / "HELLO.VOI", voice_bytes("41 greeting"));
  engine->script(std::vector<std::string>{"", "q", "4"} + entry({"4", "1"}) +
                 std::vector<std::string>{""} + entry({"5", "0", "5"}) +
                 std::vector<std::string>{"q", ""});
  call->run();
  EXPECT_TRUE(fs::exists(voice / "333" / "0.voi"));
  EXPECT_TRUE(fs::exists(voice / "41" / "0.voi"));
  EXPECT_EQ(read_file(voice / "41" / "next.idx"), "0\r\n");
  EXPECT_EQ(hook().mailbox(), "41");
  EXPECT_EQ(brief().back(), "off");
}

TEST_F(CallTest, MissingPromptEndsOnTheFileError) {
  fs::remove(voice / "BYE.VOI");
  engine->script({"", "q", ""});
  EXPECT_EQ(exit_code([&] { call->run(); }), 2);
  EXPECT_THAT(console(), HasSubstr("MERVO: Playing .\\voice\\BYE.VOI.\r\nRuntime error 002 at "));
  // What was filed before stays on disk.
  EXPECT_TRUE(fs::exists(voice / "333" / "0.voi"));
}

TEST_F(CallTest, MissingDefaultMailboxEndsOnThePathError) {
  fs::remove_all(voice / "333");
  engine->script({""});
  EXPECT_EQ(exit_code([&] { call->run(); }), 3);
  EXPECT_THAT(console(),
              HasSubstr("MERVO: Recording .\\voice\\333\\NEWS.VOI.\r\nRuntime error 003"));
}

// The banner comes first, before dovuz.ini is read, so a bad file is reported under it.
TEST_F(CallTest, StartupWritesTheBannerThenReadsDovuzIni) {
  write_file(root / "dovuz.ini", "0\r\n4\r\n");
  modem::Settings s = startup(*host);
  EXPECT_EQ(console(), "\r\nMERVO voice mailbox answering machine\r\n");
  EXPECT_EQ(s.comport, 0);
  EXPECT_EQ(s.vsmcode, "4");
  host->con.out.clear();
  write_file(root / "dovuz.ini", "COM2\r\n");
  EXPECT_EQ(exit_code([&] { startup(*host); }), 106);
  EXPECT_THAT(console(), ::testing::StartsWith("\r\nMERVO voice mailbox answering machine\r\n"
                                               "Runtime error 106 at "));
}

}  // namespace
}  // namespace callflow::testing
