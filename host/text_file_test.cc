/*
 * Checks the reader and fileexists, first over text in memory, then over files in a scratch
 * directory. The table cases go through script(), which runs one operation per letter and collects
 * the results as strings. The failing reads expect run_error to arrive as a ProgramExit exception,
 * with its message on the fake host's console.
 */
#include "host/text_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/exit.h"
#include "testkit/fake_host.h"
#include "testkit/scratch_dir.h"

namespace host {
namespace {

namespace fs = std::filesystem;

// The error tests expect this in the message as 0100:00F0.
constexpr Place kPlace{0x0100, 0x00F0};

using testkit::ScratchDir;

// Runs a script of reads over `contents`: 'i' read_int, 'L' read_line(255), '3' read_line(3),
// 's' skip_line, 'c' read_char, 'z' eof. Each read but skip_line adds its result.
std::vector<std::string> script(Host& h, const std::string& contents, const std::string& ops) {
  // One reader serves the whole script, so each operation starts where the last one stopped.
  TextFile f = TextFile::from_text(h, contents, kPlace);
  std::vector<std::string> out;
  for (char op : ops) {
    switch (op) {
      case 'i':
        out.push_back(std::to_string(f.read_int()));
        break;
      case 'L':
        out.push_back(f.read_line(255));
        break;
      case '3':
        out.push_back(f.read_line(3));
        break;
      case 's':
        f.skip_line();
        break;
      case 'c':
        out.push_back(std::string(1, f.read_char()));
        break;
      case 'z':
        out.push_back(f.eof() ? "eof" : "more");
        break;
    }
  }
  return out;
}

// One row of the table. The name becomes part of the test's name, and expected holds one entry for
// each operation except 's'.
struct ReadCase {
  const char* name;
  std::string contents;
  std::string ops;
  std::vector<std::string> expected;
};

class TextReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(TextReadTest, ReadsAsExpected) {
  testkit::FakeHost h;
  const ReadCase& c = GetParam();
  EXPECT_EQ(script(h, c.contents, c.ops), c.expected);
  // A read that succeeds, even at the end of the text, prints nothing.
  EXPECT_EQ(h.con.out, "");
}

// In CrCrLfIsAnEmptyLine the first CR ends "ab" and has no LF directly behind it; the second CR,
// with its LF, ends an empty line, and "cd" runs to the end of the text. The literals holding \x1a
// are split because a hex escape takes in all the hex digits behind it, here "cd" and "34".
INSTANTIATE_TEST_SUITE_P(
    TextFile, TextReadTest,
    ::testing::Values(
        ReadCase{"CrLfLines", "ab\r\ncd\r\n", "LLz", {"ab", "cd", "eof"}},
        ReadCase{"LoneCrEndsALine", "ab\rcd", "LLz", {"ab", "cd", "eof"}},
        ReadCase{"LoneLfIsAnOrdinaryChar", "ab\ncd\r\nef", "LL", {"ab\ncd", "ef"}},
        ReadCase{"OnlyOneLfBelongsToTheLineEnd", "ab\r\n\ncd", "LL", {"ab", "\ncd"}},
        ReadCase{"CrCrLfIsAnEmptyLine", "ab\r\r\ncd", "LLL", {"ab", "", "cd"}},
        ReadCase{"CtrlZEndsTheFile",
                 "ab\r\n\x1a"
                 "cd\r\n",
                 "LLz",
                 {"ab", "", "eof"}},
        ReadCase{"CtrlZEndsANumber",
                 "12\x1a"
                 "34",
                 "iz",
                 {"12", "eof"}},
        ReadCase{"ReadcharGivesCtrlZAtTheEnd", "a", "cc", {"a", "\x1a"}},
        ReadCase{"NumberAfterBlankLines", "\r\n\r\n \t7\r\nx", "isL", {"7", "x"}},
        ReadCase{"NumberAfterLoneLf", "\n9", "i", {"9"}},
        ReadCase{"RestOfANumberLineIsSkipped", "5 abc\r\nnext", "isL", {"5", "next"}},
        ReadCase{"NumberWithoutSkiplineLeavesTheLine", "5 abc\r\n", "iL", {"5", " abc"}},
        ReadCase{
            "SignsAndLimits", "-32768\r\n+32767\r\n-0 007", "iiii", {"-32768", "32767", "0", "7"}},
        ReadCase{"TextIsCut", "12345\r\nx", "3L", {"123", "x"}},
        ReadCase{"BlanksAreKept", "  ab  \r\n", "L", {"  ab  "}},
        ReadCase{"EndOfFileGivesZeroAndEmpty", "", "iLz", {"0", "", "eof"}},
        ReadCase{"OnlyBlanksGiveZero", " \r\n\t\r\n", "iz", {"0", "eof"}},
        ReadCase{"MissingLinesAreEmpty", "1", "isLL", {"1", "", ""}}),
    [](const auto& info) { return std::string(info.param.name); });

class BadNumberTest : public ::testing::TestWithParam<std::string> {};

TEST_P(BadNumberTest, EndsWithError106AtThePlace) {
  testkit::FakeHost h;
  TextFile f = TextFile::from_text(h, GetParam(), kPlace);
  try {
    f.read_int();
    FAIL() << "read_int returned";
  } catch (const ProgramExit& e) {
    EXPECT_EQ(e.code, 106);
  }
  EXPECT_EQ(h.con.out, "Runtime error 106 at 0100:00F0.\r\n");
}

// 32768 passes the bound in the digit loop but not the 16-bit check, while 99999999999 is refused
// at its fifth digit, long before it could overflow. "+" and "-" have no digits. In the AT text
// the line end and blanks are skipped first, and the A fails. The byte E9h belongs to the token,
// since separator() compares unsigned values, and it is no digit.
INSTANTIATE_TEST_SUITE_P(TextFile, BadNumberTest,
                         ::testing::Values("COM2", "32768", "-32769", "99999999999", "+", "-", "1x",
                                           "1.5", "0x10", "--1", "\r\n  AT+VSD=30,50|", "12\xe9"));

TEST(TextFileOnDisk, ReadsTheWholeFile) {
  ScratchDir dir("textfile");
  std::string contents;
  // 30 + 360 + 4500 + 12000 = 16890 bytes, so the constructor's 4096-byte buffer needs at least
  // five reads.
  for (int i = 0; i < 3000; ++i) contents += std::to_string(i) + "\r\n";  // well over one read
  dir.write("BIG.TXT", contents);
  testkit::FakeHost h(dir.str());
  TextFile f(h, "big.txt", kPlace);
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(f.read_int(), i);
  // Only the last CR LF is left: it is skipped as separators and the read gives 0.
  EXPECT_EQ(f.read_int(), 0);
  EXPECT_TRUE(f.eof());
}

TEST(TextFileOnDisk, AMissingFileTakesTheCommonFailurePath) {
  ScratchDir dir("textfile");
  testkit::FakeHost h(dir.str());
  try {
    TextFile f(h, "ABSENT.TXT", kPlace);
    FAIL() << "opened an absent file";
  } catch (const ProgramExit& e) {
    EXPECT_EQ(e.code, kFileNotFound);
  }
  EXPECT_EQ(h.con.out, "Runtime error 002 at 0100:00F0.\r\n");
}

TEST(TextFileOnDisk, ANameInAStringIsANameNotContents) {
  ScratchDir dir("textfile");
  dir.write("A.TXT", "42");
  testkit::FakeHost h(dir.str());
  const std::string name = "A.TXT";
  TextFile f(h, name, kPlace);
  // Had the name been taken as the contents, "A.TXT" would have ended in error 106.
  EXPECT_EQ(f.read_int(), 42);
}

TEST(FileExists, TrueOnlyForAFileThatOpensForWriting) {
  ScratchDir dir("textfile");
  dir.write("PLAIN", "x");
  dir.write("LOCKED", "x");
  chmod((dir.path() / "LOCKED").c_str(), 0444);
  fs::create_directory(dir.path() / "SUB");
  testkit::FakeHost h(dir.str());
  EXPECT_TRUE(fileexists(h, "PLAIN"));
  EXPECT_TRUE(fileexists(h, "plain"));
  EXPECT_FALSE(fileexists(h, "ABSENT"));
  EXPECT_FALSE(fileexists(h, "LOCKED"));  // read-only counts as absent, for root as well
  EXPECT_FALSE(fileexists(h, "SUB"));
  EXPECT_FALSE(fileexists(h, "NODIR\\PLAIN"));
  // The failed opens came back as error codes; fileexists does not call run_error.
  EXPECT_EQ(h.con.out, "");
}

TEST(FileExists, LooksAtTheFirst80Characters) {
  ScratchDir dir("textfile");
  // Exactly 80 characters, so the 84 of name + "TAIL" are cut back to this file's name.
  const std::string name(80, 'n');
  dir.write(name, "x");
  testkit::FakeHost h(dir.str());
  EXPECT_TRUE(fileexists(h, name + "TAIL"));
}

}  // namespace
}  // namespace host
