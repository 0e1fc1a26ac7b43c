// The table of failure places: every place is distinct, and doc/design.md lists exactly them.
#include "host/places.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace host {
namespace {

// Padded to four upper-case digits, so 0x1A becomes "001A". The rows in the document must use the
// same form for the two sets to match.
std::string hex4(uint16_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04X", v);
  return buf;
}

TEST(Places, AreDistinctAndListedInTheDesignDoc) {
  std::set<std::string> code;
  for (const Place& p : kAllPlaces) {
    EXPECT_TRUE(code.insert(hex4(p.segment) + ":" + hex4(p.offset)).second)
        << "used twice: " << hex4(p.segment) << ":" << hex4(p.offset);
  }
  const auto doc =
      std::filesystem::path(__FILE__).parent_path().parent_path() / "doc" / "design.md";
  std::ifstream in(doc);
  ASSERT_TRUE(in) << doc;
  std::set<std::string> listed;
  // The rows "| SSSS:OOOO | operation |".
  for (std::string line; std::getline(in, line);) {
    // In "| 0012:00AB | x" the colon is at index 6 and the space after the offset at 11. The size
    // test comes first so that both indexes exist.
    if (line.size() < 14 || line.compare(0, 2, "| ") != 0 || line[6] != ':' || line[11] != ' ') {
      continue;
    }
    const std::string place = line.substr(2, 9);
    if (place.find_first_not_of("0123456789ABCDEF:") == std::string::npos) {
      EXPECT_TRUE(listed.insert(place).second) << line;
    }
  }
  // Fails both for a place without a row and for a row without a place.
  EXPECT_EQ(listed, code);
}

}  // namespace
}  // namespace host
