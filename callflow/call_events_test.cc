// The events a call tells its supervisor: one JSON object per fact, and a console that stays
// as it is whether anyone listens or not.
#include "callflow/call_events.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testkit/call_fixture.h"

namespace callflow::testing {
using namespace testkit;
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class CallEventsTest : public CallTest {
 protected:
  CallEventsTest() { call->set_events(&events); }
  std::vector<std::string> told;
  CallEvents events{[this](const std::string& line) { told.push_back(line); }};
};

TEST_F(CallEventsTest, AMessageLeftInTheDefaultMailbox) {
  engine->script({"", "q", ""});
  EXPECT_EQ(exit_code([&] { call->run(); }), std::nullopt);
  EXPECT_THAT(told, ElementsAre("{\"event\":\"answered\"}",
                                "{\"event\":\"filed\",\"mailbox\":\"333\",\"number\":0,"
                                "\"name\":\"0.voi\"}"));
}

// A caller who hangs up inside the password entry (the busy tone, an exit key of GIVEID.ACT)
// is refused as one who keyed a wrong password: the entry is cut off.
TEST_F(CallEventsTest, AHangUpInsideThePasswordEntryIsARefusal) {
  write_file(voice / "333" / "742.PWD", voice_bytes("owner"));
  engine->script(std::vector<std::string>{""} + entry({"7", "4", "b"}));
  hook().mailbox() = "333";
  hook().state() = checkowner;
  EXPECT_EQ(exit_code([&] { call->action(); }), 1);
  EXPECT_THAT(told, ElementsAre("{\"event\":\"password_entry\",\"mailbox\":\"333\"}",
                                "{\"event\":\"exit_key\",\"key\":\"b\",\"exit_code\":1}",
                                "{\"event\":\"password_refused\",\"mailbox\":\"333\","
                                "\"cut_off\":true,\"exit_code\":1}"));
}

TEST_F(CallEventsTest, AWrongPasswordTheOwnerAndTheMessageCode) {
  write_file(voice / "333" / "742.PWD", voice_bytes("owner"));
  struct Case {
    std::vector<std::string> keys;
    const char* last;
  };
  for (const Case& c :
       {Case{{"1", "2", "3", "*"},
             "{\"event\":\"password_refused\","
             "\"mailbox\":\"333\",\"locked\":false,"
             "\"cut_off\":false}"},
        Case{{"5", "0", "5"}, "{\"event\":\"message_code\",\"mailbox\":\"333\"}"},
        Case{{"7", "4", "2"}, "{\"event\":\"owner_identified\",\"mailbox\":\"333\"}"}}) {
    told.clear();
    engine->script(std::vector<std::string>{""} + entry(c.keys));
    hook().mailbox() = "333";
    hook().state() = checkowner;
    call->action();
    ASSERT_GE(told.size(), 2u);
    EXPECT_EQ(told[0], "{\"event\":\"password_entry\",\"mailbox\":\"333\"}");
    EXPECT_EQ(told[1], c.last);
  }
  EXPECT_THAT(console(), Not(HasSubstr("refused")));
}

TEST(CallEventsText, QuotedIsJsonForAnyBytes) {
  EXPECT_EQ(CallEvents::quoted("333"), "\"333\"");
  EXPECT_EQ(CallEvents::quoted("a\"b\\c\n\x01\xfc"), "\"a\\\"b\\\\c\\u000a\\u0001\\u00fc\"");
  CallEvents none;  // no sink: nothing happens
  none.answered();
  none.ended(0, "normal");
}

}  // namespace
}  // namespace callflow::testing
