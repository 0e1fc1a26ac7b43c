/*
 * Runs read_settings against real files in a scratch directory and compares the seven values it
 * returns. Each table row gives the file's contents, or none, and either the expected settings or
 * an exit code. The fixture body handles both outcomes, since a bad number leaves read_settings by
 * a ProgramExit exception instead of a return. A separate test covers a file without write
 * permission.
 */
#include "modem/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "host/exit.h"
#include "testkit/fake_host.h"
#include "testkit/scratch_dir.h"

namespace modem {
namespace {

namespace fs = std::filesystem;

using testkit::ScratchDir;

// All seven settings in one line, so that a mismatch shows every value.
std::string describe(const Settings& s) {
  // The quotes make blanks and empty texts visible, so " 3" and "3" differ in a failure message.
  return std::to_string(s.comport) + " '" + s.vsmcode + "' " + std::to_string(s.replytimeout) +
         " " + std::to_string(s.maxrecblocks) + " '" + s.vsdcmd + "' '" + s.voicedir + "' '" +
         s.actiondir + "'";
}

Settings make(int16_t comport, std::string vsmcode, int16_t replytimeout, int16_t maxrecblocks,
              std::string vsdcmd, std::string voicedir, std::string actiondir) {
  return Settings{comport, vsmcode, replytimeout, maxrecblocks, vsdcmd, voicedir, actiondir};
}

struct IniCase {
  const char* name;
  std::optional<std::string> contents;  // no dovuz.ini at all when empty
  Settings expected;
  int code = 0;  // the program's exit code instead of settings, when not 0
};

class DovuzIniTest : public ::testing::TestWithParam<IniCase> {};

TEST_P(DovuzIniTest, GivesTheSettings) {
  const IniCase& c = GetParam();
  ScratchDir dir("settings");
  // Binary mode keeps CR, LF and Ctrl-Z bytes exactly as the row spells them.
  if (c.contents) std::ofstream(dir.path() / "dovuz.ini", std::ios::binary) << *c.contents;
  testkit::FakeHost h(dir.str());
  try {
    Settings s = read_settings(h);
    // Reached only when read_settings returns, so a row that expects 106 fails here if no exit
    // happens.
    EXPECT_EQ(c.code, 0);
    EXPECT_EQ(describe(s), describe(c.expected));
    EXPECT_EQ(h.con.out, "");
  } catch (const host::ProgramExit& e) {
    EXPECT_EQ(e.code, c.code);
    EXPECT_NE(h.con.out.find("Runtime error 106 at 0100:"), std::string::npos) << h.con.out;
  }
}

// A file that exists replaces every default: with only "0" in it, the later numbers come back as 0
// and the texts empty. In the row with an empty first line, the port number skips that line and
// takes 3, vsmcode takes "5", replytimeout takes 240, and maxrecblocks then meets "AT+VSD=30,50|",
// which is error 106. Text beyond a limit is dropped with its line, so the next setting still
// starts on its own line.
INSTANTIATE_TEST_SUITE_P(
    ReadSettings, DovuzIniTest,
    ::testing::Values(
        IniCase{"Absent", std::nullopt,
                make(1, "3", 5, 240, "AT+VSD=30,50|", ".\\voice\\", ".\\actions\\")},
        IniCase{"Full",
                "0\r\n4\r\n7\r\n100\r\nAT+VSD=20,30|\r\nc:\\vm\\\r\nc:\\act\\\r\nignored\r\n",
                make(0, "4", 7, 100, "AT+VSD=20,30|", "c:\\vm\\", "c:\\act\\")},
        IniCase{"LoneCrLines", "2\r3\r4\r5\rX|\rv\\\ra\\", make(2, "3", 4, 5, "X|", "v\\", "a\\")},
        IniCase{"OneLineOfZero", "0\r\n", make(0, "", 0, 0, "", "", "")},
        IniCase{"VsmcodeCutToThree", "1\r\n12345\r\n5\r\n240\r\n",
                make(1, "123", 5, 240, "", "", "")},
        IniCase{"EmptyVsmcode", "1\r\n\r\n5\r\n240\r\n", make(1, "", 5, 240, "", "", "")},
        IniCase{"RestOfNumberLinesIgnored", "3 COM4\r\n3\r\n9 s\r\n-1 none\r\nA|\r\n",
                make(3, "3", 9, -1, "A|", "", "")},
        IniCase{"TextsKeepBlanksAndAreCut",
                "1\r\n 3\r\n5\r\n240\r\n" + std::string(300, 'v') + "\r\n " + std::string(90, 'd') +
                    "\r\n" + std::string(81, 'a'),
                make(1, " 3", 5, 240, std::string(255, 'v'), " " + std::string(79, 'd'),
                     std::string(80, 'a'))},
        IniCase{"CtrlZEndsTheFile", "1\r\n3\x1a\r\n5\r\n", make(1, "3", 0, 0, "", "", "")},
        IniCase{"EmptyFirstLineShiftsIntoABadNumber", "\r\n3\r\n5\r\n240\r\nAT+VSD=30,50|\r\n",
                Settings{}, 106},
        IniCase{"WordForThePort", "COM2\r\n", Settings{}, 106}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadSettings, AReadOnlyDovuzIniIsTreatedAsAbsent) {
  ScratchDir dir("settings");
  const fs::path ini = dir.path() / "DOVUZ.INI";
  std::ofstream(ini, std::ios::binary) << "COM2\r\n";  // would be error 106 if it were read
  // Removes write permission but leaves the file readable; the defaults then come from the early
  // return taken when fileexists says no.
  chmod(ini.c_str(), 0444);
  testkit::FakeHost h(dir.str());
  EXPECT_EQ(describe(read_settings(h)), describe(Settings{}));
  EXPECT_EQ(h.con.out, "");
}

}  // namespace
}  // namespace modem
