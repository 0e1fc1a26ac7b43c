// The table of failure places: every place is distinct, and doc/design.md lists exactly them.
#include "host/places.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>

namespace host {
namespace {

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
  const std::regex row(R"(^\| ([0-9A-F]{4}:[0-9A-F]{4}) \|)");
  std::smatch m;
  for (std::string line; std::getline(in, line);) {
    if (std::regex_search(line, m, row)) {
      EXPECT_TRUE(listed.insert(m[1]).second) << line;
    }
  }
  EXPECT_EQ(listed, code);
}

}  // namespace
}  // namespace host
