// --help and --version of every program: printed on standard output with exit code 0, and
// answered without touching the port (the ports named by COM1 and COM2 do not exist, so a
// program that opened one would end with error 2) or any file of the working directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "sim/subprocess_posix.h"
#include "tests/e2e_harness.h"

namespace {

using ::testing::HasSubstr;

class ProgramInfo : public e2e::ScratchDir {
 protected:
  sim::SubprocessResult run(const std::string& program, const std::string& arg) {
    sim::SubprocessSpec spec;
    spec.argv = {"/usr/bin/env", "COM1=/nonexistent/ttyS0", "COM2=/nonexistent/ttyS1",
                 std::string(BIN_DIR) + "/" + program, arg};
    spec.cwd = dir();
    spec.time_limit_ms = 10000;
    return sim::run_subprocess(spec);
  }
};

TEST_F(ProgramInfo, HelpAndVersionOfEveryProgram) {
  // A dovuz.ini and a PELK3.INI that would make the programs use the missing ports.
  write("dovuz.ini", "0\r\n");
  write("PELK3.INI", "0\r\n");
  for (const char* program : {"pelk", "mervo", "mervo-init", "mervo-line", "modemsim", "voi"}) {
    SCOPED_TRACE(program);
    sim::SubprocessResult help = run(program, "--help");
    EXPECT_EQ(help.exit_code, 0) << help.err;
    // The first line names the program: "usage: pelk [e]" ("Usage:" for voi).
    std::string first = help.out.substr(0, help.out.find('\n'));
    if (!first.empty()) first[0] = static_cast<char>(std::tolower(first[0]));
    EXPECT_THAT(first, ::testing::StartsWith(std::string("usage: ") + program));
    EXPECT_THAT(help.out, HasSubstr("--version"));
    EXPECT_EQ(help.err, "");
    sim::SubprocessResult version = run(program, "--version");
    EXPECT_EQ(version.exit_code, 0) << version.err;
    EXPECT_EQ(version.out, std::string(program) + " " + MERVO_VERSION + "\n");
    EXPECT_EQ(version.err, "");
  }
  // Without them, the same programs do reach for the port.
  EXPECT_EQ(run("pelk", "e").exit_code, 2);
}

TEST_F(ProgramInfo, ModemsimHelpCarriesTheScenarioFormatOfTheDoc) {
  std::string doc = e2e::read_file(std::string(SOURCE_DIR) + "/doc/simulator.md");
  sim::SubprocessResult help = run("modemsim", "--help");
  // Every heading of the doc's section on the format is in the help.
  size_t from = doc.find("## Scenario format"), to = doc.find("\n## ", from + 1);
  ASSERT_NE(from, std::string::npos);
  for (size_t at = doc.find("\n### ", from); at < to; at = doc.find("\n### ", at + 1)) {
    std::string heading = doc.substr(at + 5, doc.find('\n', at + 1) - at - 5);
    std::erase(heading, '`');
    EXPECT_THAT(help.out, HasSubstr(heading + "\n"));
  }
}

}  // namespace
