// Retrieval: where it starts, stepping with the keys, the end of the list, and next.idx after.

#include "testkit/call_fixture.h"

namespace callflow::testing {
using namespace testkit;  // the call fixture and its helpers
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Runs retrieval on mailbox 333 against a scripted voice engine and checks what it leaves behind:
// the engine's log of operations, the exit code where the call ends early, the console text and
// the mailbox's next.idx. The fixture stores the greeting 12.PWD to match the password "12", and
// playing it uses up the first script entry, so the keys for retrieval proper begin at the second.
// The two table tests share one fixture among all their rows and therefore rebuild the mailbox
// before each row.
class RetrieveTest : public CallTest {
 protected:
  RetrieveTest() {
    hook().password() = "12";
    write_file(box / "12.PWD", voice_bytes("owner"));
  }
  // Numbers run from 0 without gaps, so n is also the first free number: a next.idx that would
  // reach n means that nothing is left to hear.
  void messages(int n) {
    for (int i = 0; i < n; ++i) write_file(box / (std::to_string(i) + ".voi"), voice_bytes("m"));
  }
  fs::path box = voice / "333";
};

// The list of keys may be shorter than the list of operations: once the script is used up,
// operations end with "f". The first row has no keys at all and still expects eight operations.
struct Case {
  const char* name;
  int stored;                     // messages 0 .. stored-1
  const char* next_idx;           // nullptr: no index file
  std::vector<std::string> keys;  // one entry per voice operation after the owner's greeting
  std::vector<std::string> ops;   // the operations after the owner's greeting
  const char* nextidx_after;      // nullptr: no index file afterwards
};

// The index afterwards follows the highest message reached, not the one played last. In the third
// row playback goes from 3 back to 2, yet next.idx becomes 4. When highest plus one equals the
// number stored, the file goes away: the first row reaches message 4 of 0 to 4, and 5 is past the
// end. An empty key string stands for an operation that ends without a key, so it is needed as a
// filler wherever a later operation is to get one.
const Case kCases[] = {
    {"from the index to the end, no keys",
     5,
     "3\r\n",
     {},
     {"play 333\\3.voi RETRIEVE.ACT -> f", "play SENDCOM.VOI RETRIEVE.ACT -> f",
      "detect RETRIEVE.ACT 30 -> f", "play 333\\4.voi RETRIEVE.ACT -> f",
      "play SENDCOM.VOI RETRIEVE.ACT -> f", "detect RETRIEVE.ACT 30 -> f",
      "play BYE2.VOI RETRIEVE.ACT -> f", "detect RETRIEVE.ACT 30 -> f"},
     nullptr},
    {"star ends, the index moves behind the message",
     5,
     "3\r\n",
     {"*"},
     {"play 333\\3.voi RETRIEVE.ACT -> *", "play BYE2.VOI RETRIEVE.ACT -> f",
      "detect RETRIEVE.ACT 30 -> f"},
     "4\r\n"},
    {"star, then 1 at the goodbye steps back",
     5,
     "3\r\n",
     {"*", "1", "*"},
     {"play 333\\3.voi RETRIEVE.ACT -> *", "play BYE2.VOI RETRIEVE.ACT -> 1",
      "play 333\\2.voi RETRIEVE.ACT -> *", "play BYE2.VOI RETRIEVE.ACT -> f",
      "detect RETRIEVE.ACT 30 -> f"},
     "4\r\n"},
    {"1 during the first message plays it again, 2 repeats, 4 goes to the first",
     3,
     "0\r\n",
     {"1", "5", "2", "4", "*"},
     {"play 333\\0.voi RETRIEVE.ACT -> 1", "play 333\\0.voi RETRIEVE.ACT -> 5",
      "play 333\\1.voi RETRIEVE.ACT -> 2", "play 333\\1.voi RETRIEVE.ACT -> 4",
      "play 333\\0.voi RETRIEVE.ACT -> *", "play BYE2.VOI RETRIEVE.ACT -> f",
      "detect RETRIEVE.ACT 30 -> f"},
     "2\r\n"},
    {"keys after SENDCOM.VOI, while it plays and during the wait",
     3,
     "1\r\n",
     {"", "2", "", "", "4", "", "*"},
     {"play 333\\1.voi RETRIEVE.ACT -> f", "play SENDCOM.VOI RETRIEVE.ACT -> 2",
      "play 333\\1.voi RETRIEVE.ACT -> f", "play SENDCOM.VOI RETRIEVE.ACT -> f",
      "detect RETRIEVE.ACT 30 -> 4", "play 333\\0.voi RETRIEVE.ACT -> f",
      "play SENDCOM.VOI RETRIEVE.ACT -> *", "play BYE2.VOI RETRIEVE.ACT -> f",
      "detect RETRIEVE.ACT 30 -> f"},
     "2\r\n"},
    {"no index: NONEWS, then 1 at the goodbye plays the last, 4 the first",
     5,
     nullptr,
     {"", "1", "*", "", "4", "*"},
     {"play NONEWS.VOI NONE.ACT -> f", "play BYE2.VOI RETRIEVE.ACT -> 1",
      "play 333\\4.voi RETRIEVE.ACT -> *", "play BYE2.VOI RETRIEVE.ACT -> f",
      "detect RETRIEVE.ACT 30 -> 4", "play 333\\0.voi RETRIEVE.ACT -> *",
      "play BYE2.VOI RETRIEVE.ACT -> f", "detect RETRIEVE.ACT 30 -> f"},
     nullptr},
    {"no index and no messages: NONEWS only",
     0,
     nullptr,
     {},
     {"play NONEWS.VOI NONE.ACT -> f"},
     nullptr},
    {"index beyond the list ends at once and is deleted", 2, "7\r\n", {}, {}, nullptr},
    {"3 at the goodbye after the wait steps back; at 0 nothing steps back",
     1,
     "0\r\n",
     {"5", "", "3", "*", "3"},
     {"play 333\\0.voi RETRIEVE.ACT -> 5", "play BYE2.VOI RETRIEVE.ACT -> f",
      "detect RETRIEVE.ACT 30 -> 3", "play 333\\0.voi RETRIEVE.ACT -> *",
      "play BYE2.VOI RETRIEVE.ACT -> 3"},
     nullptr},
};

TEST_F(RetrieveTest, Stepping) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Messages and next.idx from the row before would otherwise change where this row starts and
    // ends. This also removes the greeting the constructor wrote, hence the write that follows.
    fs::remove_all(box);
    write_file(box / "12.PWD", voice_bytes("owner"));
    messages(c.stored);
    if (c.next_idx) write_file(box / "next.idx", c.next_idx);
    engine->log.clear();
    // The extra empty entry is for the greeting; without it each key would reach the operation
    // before the one it is meant for.
    engine->script(std::vector<std::string>{""} + c.keys);
    call->retrieve("333");
    std::vector<std::string> ops = brief();
    // Stops here on an empty log, since ops[0] and ops.begin() + 1 below need at least one
    // element.
    ASSERT_FALSE(ops.empty());
    EXPECT_EQ(ops[0], "play 333\\12.pwd NONE.ACT -> f");
    // Compares the whole rest of the log in order, so an additional operation after the expected
    // end fails as well as a missing one.
    EXPECT_THAT(std::vector<std::string>(ops.begin() + 1, ops.end()), ElementsAreArray(c.ops));
    if (c.nextidx_after) {
      EXPECT_EQ(read_file(box / "next.idx"), c.nextidx_after);
    } else {
      EXPECT_FALSE(fs::exists(box / "next.idx"));
    }
  }
}

// The owner who hangs up (the busy tone, "be 1" in the shipped RETRIEVE.ACT and NONE.ACT)
// ends the call at once, wherever in retrieval: no more messages are played to an empty line,
// and next.idx moves behind the highest message reached, as after any end of retrieval.
TEST_F(RetrieveTest, TheOwnersHangUpEndsTheCallAtOnce) {
  // The key "b" plays the part of the busy tone. The count of operations shows that nothing
  // follows it: in the third row message 3, SENDCOM.VOI and the wait make 3, and a goodbye would
  // make it 4.
  struct HangUp {
    const char* name;
    std::vector<std::string> keys;  // after the owner's greeting
    size_t ops;                     // operations after the greeting
    const char* nextidx_after;
  };
  // Five messages with the index at 3 leave two to play. A hang-up in message 3 gives 4, while one
  // in message 4 gives 5, the number stored, so the last row expects no index file.
  for (const HangUp& c : {HangUp{"during a message", {"b"}, 1, "4\r\n"},
                          HangUp{"during SENDCOM.VOI", {"", "b"}, 2, "4\r\n"},
                          HangUp{"while waiting after SENDCOM.VOI", {"", "", "b"}, 3, "4\r\n"},
                          HangUp{"at the goodbye", {"*", "b"}, 2, "4\r\n"},
                          HangUp{"during the last message", {"", "", "", "b"}, 4, nullptr}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(box);
    write_file(box / "12.PWD", voice_bytes("owner"));
    messages(5);
    write_file(box / "next.idx", "3\r\n");
    engine->log.clear();
    engine->script(std::vector<std::string>{""} + c.keys);
    // Hanging up leaves through an exit with code 1 instead of a normal return, so the call has to
    // run inside exit_code.
    EXPECT_EQ(exit_code([&] { call->retrieve("333"); }), 1);
    // The added 1 is the greeting, which the table does not count.
    EXPECT_EQ(brief().size(), c.ops + 1) << ::testing::PrintToString(brief());
    if (c.nextidx_after) {
      EXPECT_EQ(read_file(box / "next.idx"), c.nextidx_after);
    } else {
      EXPECT_FALSE(fs::exists(box / "next.idx"));
    }
  }
  // During the owner's greeting nothing was reached: next.idx stays.
  engine->log.clear();
  // The last row above ended with the index deleted, so it has to be written anew.
  write_file(box / "next.idx", "3\r\n");
  engine->script({"b"});
  EXPECT_EQ(exit_code([&] { call->retrieve("333"); }), 1);
  EXPECT_EQ(brief().size(), 1u);
  EXPECT_EQ(read_file(box / "next.idx"), "3\r\n");
}

// There is no next.idx, so retrieval goes by way of NONEWS.VOI to the goodbye, where the star ends
// it. The full comparison of the text proves that no line appears for 12.PWD although it is played
// first.
TEST_F(RetrieveTest, ConsoleShowsTheOwnerButNotThePasswordFile) {
  messages(1);
  engine->script({"", "", "*"});
  call->retrieve("333");
  EXPECT_EQ(console(),
            "MERVO: User identified.\r\n"
            "MERVO: Playing .\\voice\\NONEWS.VOI.\r\n"
            "MERVO: Playing .\\voice\\BYE2.VOI.\r\n"
            "MERVO: DTMF * detected.\r\n");
  EXPECT_FALSE(hook().keys().hidetrace);
}

// The unreadable index is found only after the greeting, which is why the script has one entry.
// The file must keep its text, not be replaced or deleted as at a normal end.
TEST_F(RetrieveTest, IndexWithoutANumberEndsWithError106AndIsLeftAsItWas) {
  messages(2);
  write_file(box / "next.idx", "one\r\n");
  engine->script({""});
  EXPECT_EQ(exit_code([&] { call->retrieve("333"); }), 106);
  EXPECT_THAT(console(), HasSubstr("Runtime error 106 at 0300:0030.\r\n"));
  EXPECT_EQ(read_file(box / "next.idx"), "one\r\n");
}

// Message 1 plays to its end before the missing SENDCOM.VOI stops the call. Unlike a hang-up at
// the same place, this exit must not count the message as heard, so the index stays at 1.
TEST_F(RetrieveTest, MissingPromptEndsOnTheFileErrorWithTheIndexUnchanged) {
  messages(2);
  write_file(box / "next.idx", "1\r\n");
  fs::remove(voice / "SENDCOM.VOI");
  engine->script({"", ""});
  EXPECT_EQ(exit_code([&] { call->retrieve("333"); }), 2);
  EXPECT_EQ(read_file(box / "next.idx"), "1\r\n");
}

// With messages 0 and 1 stored and no index, the new recording becomes number 2 and the index
// points to it. Hearing it brings the index to 3, the number now stored, so the file is gone
// again. Entry 0 of the log is the greeting, entry 1 the first message.
TEST_F(RetrieveTest, NewMessageAfterEverythingWasHeardStartsTheNextRetrievalThere) {
  messages(2);
  write_file(box / "NEWS.VOI", voice_bytes("new"));
  call->sortnews("333");
  EXPECT_EQ(read_file(box / "next.idx"), "2\r\n");
  engine->script({"", "*"});
  call->retrieve("333");
  EXPECT_EQ(brief()[1], "play 333\\2.voi RETRIEVE.ACT -> *");
  EXPECT_FALSE(fs::exists(box / "next.idx"));
}

}  // namespace
}  // namespace callflow::testing
