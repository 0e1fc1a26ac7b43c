/*
 * Runs identify_caller over a table of addresses and compares the number and name it gives for
 * each row. The rows cover quoted names, escaped and separated digits, withheld callers, line
 * breaks inside a name and a number beyond 20 characters.
 */
#include "sip/caller_identity.h"

#include <gtest/gtest.h>

namespace sip {
namespace {

TEST(CallerIdentity, NumberAndNameFromTheCallersAddress) {
  const struct {
    const char *dname, *user, *host, *privacy, *number, *name;
  } cases[] = {
      {"\"Anna Berg\"", "+4930123456", "example.org", "", "+4930123456", "Anna Berg"},
      {"", "%2B49-30-123", "example.org", "", "+4930123", ""},
      {"Bob", "bob", "example.org", "", "P", "Bob"},  // a name, not a number
      {"", "alice", "example.org", "", "P", "alice"},
      {"Carl", "555123", "example.org", "id", "P", ""},  // withheld
      {"Anonymous", "anonymous", "anonymous.invalid", "", "P", ""},
      {"\"Evil\r\nNMBR = 1\"", "5550", "x", "", "5550", "EvilNMBR = 1"},
      {"", "123456789012345678901234567890", "x", "", "12345678901234567890", ""},
  };
  for (const auto& c : cases) {
    const CallerIdentity id = identify_caller(c.dname, c.user, c.host, c.privacy);
    // The streamed text tells which row failed.
    EXPECT_EQ(id.number, c.number) << c.user;
    EXPECT_EQ(id.name, c.name) << c.dname;
  }
}

}  // namespace
}  // namespace sip
