#include "line/mervo_events.h"

#include <gtest/gtest.h>

#include <string>

namespace line {
namespace {

// Lines come in pieces as the pipe gives them; what is no event is passed over.
TEST(MervoEvents, FilingsAndTheEndInPieces) {
  MervoEvents e;
  std::string chunk = "{\"event\":\"answered\"}\n{\"event\":\"filed\",\"mailbox\":\"333\",\"num";
  e.take(&chunk);
  EXPECT_TRUE(chunk.empty());
  EXPECT_TRUE(e.answered());
  EXPECT_TRUE(e.filed().empty());
  chunk =
      "ber\":4,\"name\":\"4.voi\"}\nMERVO: Sorting .\\voice\\333\\9.VOI.\n[1]\n"
      "{\"event\":\"leftover_filed\",\"mailbox\":\"12\",\"number\":0,\"name\":\"0.voi\","
      "\"recording\":\"NEWS~ab.VOI\"}\n{\"event\":\"ended\",\"exit_code\":1,"
      "\"reason\":\"exit key\"}\n";
  e.take(&chunk);
  ASSERT_EQ(e.filed().size(), 2u);
  EXPECT_EQ(e.filed()[0].mailbox, "333");
  EXPECT_EQ(e.filed()[0].name, "4.voi");
  EXPECT_FALSE(e.filed()[0].leftover);
  EXPECT_TRUE(e.filed()[1].leftover);
  EXPECT_EQ(e.filed()[1].recording, "NEWS~ab.VOI");
  EXPECT_EQ(e.ended_code(), 1);
  EXPECT_EQ(e.ended_reason(), "exit key");

  std::string huge(MervoEvents::kLineCap * 3, 'x');
  huge += "\n{\"event\":\"answered\"}\n";
  MervoEvents capped;
  capped.take(&huge);
  EXPECT_TRUE(capped.answered());  // the line after an over-long one still counts
}

// An entry counts as refused when mervo refuses it, when it is cut off, and when it begins
// and never ends (mervo killed inside it); an entry that opens the mailbox or takes the
// message code does not.
TEST(MervoEvents, PasswordEntriesThatOpenNoMailboxAreRefusals) {
  const std::string entry = "{\"event\":\"password_entry\",\"mailbox\":\"333\"}\n";
  const std::string refused =
      "{\"event\":\"password_refused\",\"mailbox\":\"333\",\"cut_off\":false}\n";
  const std::string cut = "{\"event\":\"password_refused\",\"mailbox\":\"333\",\"cut_off\":true}\n";
  const std::string opened = "{\"event\":\"owner_identified\",\"mailbox\":\"333\"}\n";
  const std::string code = "{\"event\":\"message_code\",\"mailbox\":\"333\"}\n";
  for (const auto& [text, refusals] :
       std::vector<std::pair<std::string, int>>{{"", 0},
                                                {entry + refused, 1},
                                                {entry + cut, 1},
                                                {entry, 1},
                                                {entry + opened, 0},
                                                {entry + code, 0},
                                                {entry + refused + entry + refused + entry, 3},
                                                {entry + code + entry + opened, 0}}) {
    MervoEvents e;
    std::string chunk = text;
    e.take(&chunk);
    EXPECT_EQ(e.refusals(), refusals) << text;
  }
}

}  // namespace
}  // namespace line
