// The check at start: a directory is an installation when mervo would find its voice directory
// with the default mailbox and its action directory there, as dovuz.ini (or its defaults) says.
#include "line/installation.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "store/store_host.h"
#include "testkit/scratch_dir.h"

namespace line {
namespace {

TEST(Installation, WhatIsMissingIsNamed) {
  struct Case {
    std::vector<std::string> dirs;
    std::string dovuz;  // "" : none
    std::string fault;  // the start of the answer, "" : an installation
  };
  for (const Case& c : {
           Case{{}, "", "no voice directory"},
           Case{{"voice"}, "", "no mailbox 333 in"},
           Case{{"voice/333"}, "", "no action directory"},
           Case{{"voice/333", "actions"}, "", ""},
           // dovuz.ini's directories, found without regard to case as mervo finds them.
           Case{{"Vox/333", "ACT"},
                "1\r\n3\r\n5\r\n240\r\nAT+VSD=30,50|\r\n.\\vox\\\r\n.\\act\\\r\n",
                ""},
           Case{{"voice/333", "actions"},
                "1\r\n3\r\n5\r\n240\r\nAT+VSD=30,50|\r\n.\\vox\\\r\n.\\act\\\r\n",
                "no voice directory"},
       }) {
    testkit::ScratchDir d("installation");
    for (const std::string& dir : c.dirs) std::filesystem::create_directories(d / dir);
    if (!c.dovuz.empty()) d.write("dovuz.ini", c.dovuz);
    store::StoreHost h(d.str());
    const std::string fault = installation_fault(h);
    if (c.fault.empty()) {
      EXPECT_EQ(fault, "") << c.dirs.size();
    } else {
      EXPECT_EQ(fault.rfind(c.fault, 0), 0u) << fault;
    }
  }
}

}  // namespace
}  // namespace line
