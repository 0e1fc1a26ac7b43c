/*
 * Tests the settings loader and the command line parser. The settings tests write a mervo.toml
 * into a scratch directory and load it by its path, covering the defaults, the values read and the
 * errors thrown. The command line test runs a table of argument lists through parse_options and
 * compares the options only where the parser says to go on.
 */
#include "line/line_settings.h"

#include <gtest/gtest.h>

#include "config/settings_file.h"
#include "line/command_line.h"
#include "modem/exitcodes.h"
#include "testkit/scratch_dir.h"

namespace line {
namespace {

// Covers two ways of having no settings: first no file at all, then a file that has only another
// table. The expected numbers repeat the initial values of LineSettings, so changing a default
// there means changing it here.
TEST(LineSettings, EveryDefaultWithoutTheFileOrTheTable) {
  testkit::ScratchDir d("line");
  const LineSettings none = load_line_settings((d / "mervo.toml").string());
  EXPECT_EQ(none.rings, 2);
  EXPECT_EQ(none.call_log, "calls.jsonl");
  EXPECT_EQ(none.lock_dir, "/var/lock");
  EXPECT_EQ(none.owner_lockout_failures, 6);
  EXPECT_EQ(none.owner_lockout_window_minutes, 60);
  EXPECT_EQ(none.owner_lockout_minutes, 60);
  EXPECT_EQ(none.fax_code, 51);
  EXPECT_TRUE(none.hook.empty());
  EXPECT_TRUE(none.fax_command.empty());
  EXPECT_FALSE(none.init_commands.empty());

  // A table that belongs to another part of the program must be neither an error nor an influence
  // on the line's own values.
  d.write("mervo.toml", "[call]\npassword_key_limit = 9\n");
  EXPECT_EQ(load_line_settings((d / "mervo.toml").string()).rings, 2);
}

TEST(LineSettings, ValuesOfTheTable) {
  testkit::ScratchDir d("line");
  // The retry pauses are given the wrong way round on purpose, to reach the correction at the end
  // of the loader.
  d.write("mervo.toml",
          "[line]\nrings = 4\ninit_commands = [\"ATZ|\", \"AT#CID=1|\"]\nhook = \"mail-it\"\n"
          "lock_dir = \"/tmp/locks\"\nretry_pause_min_s = 30\nretry_pause_max_s = 5\n");
  const LineSettings s = load_line_settings((d / "mervo.toml").string());
  EXPECT_EQ(s.rings, 4);
  EXPECT_EQ(s.init_commands, (std::vector<std::string>{"ATZ|", "AT#CID=1|"}));
  EXPECT_EQ(s.hook, "mail-it");
  EXPECT_EQ(s.lock_dir, "/tmp/locks");
  EXPECT_EQ(s.retry_pause_max_s, 30);  // never below the first pause
}

// A wrong setting stops the line with a message that names the file, the line and the key.
TEST(LineSettings, AWrongSettingNamesFileLineAndSetting) {
  testkit::ScratchDir d("line");
  const std::string path = (d / "mervo.toml").string();
  struct Case {
    const char* text;
    const char* key;
  };
  for (const Case& c :
       {Case{"[line]\n\nrings = \"two\"\n", "rings"}, Case{"[line]\n\nrings = 0\n", "rings"},
        Case{"[line]\n\nring = 2\n", "ring"}, Case{"[line]\n\nhook = [1, 2]\n", "hook"}}) {
    SCOPED_TRACE(c.text);
    d.write("mervo.toml", c.text);
    // The catch is written out, where EXPECT_THROW would do for the type alone, because the text
    // of the error is checked too. ADD_FAILURE marks the case that loads without an error.
    try {
      load_line_settings(path);
      ADD_FAILURE() << "no error";
    } catch (const config::SettingsError& e) {
      const std::string m = e.what();
      EXPECT_NE(m.find(path), std::string::npos) << m;
      EXPECT_NE(m.find("3"), std::string::npos) << m;
      EXPECT_NE(m.find(c.key), std::string::npos) << m;
    }
  }
  // The unclosed bracket makes the file itself malformed, and this must come out as the same
  // exception type as a wrong value.
  d.write("mervo.toml", "[line\nrings = 2\n");
  EXPECT_THROW(load_line_settings(path), config::SettingsError);
}

TEST(LineOptions, CommandLine) {
  struct Case {
    std::vector<const char*> args;
    int code;
    std::string device, dir;
    int calls;
  };
  // A code of -1 means that the line goes on to run. In the second case the 2 belongs to --calls,
  // so COM2 is still the first positional argument and becomes the device, while the directory
  // keeps its default.
  for (const Case& c :
       {Case{{"mervo-line", "/dev/ttyUSB0", "/srv/m"}, -1, "/dev/ttyUSB0", "/srv/m", 0},
        Case{{"mervo-line", "--calls", "2", "COM2"}, -1, "COM2", ".", 2},
        Case{{"mervo-line"}, -1, "", ".", 0}, Case{{"mervo-line", "--help"}, 0, "", ".", 0},
        Case{{"mervo-line", "--version"}, 0, "", ".", 0},
        Case{{"mervo-line", "--calls", "x"}, exitcodes::kLineUsage, "", ".", 0},
        Case{{"mervo-line", "--calls"}, exitcodes::kLineUsage, "", ".", 0},
        Case{{"mervo-line", "--bogus"}, exitcodes::kLineUsage, "", ".", 0},
        Case{{"mervo-line", "a", "b", "c"}, exitcodes::kLineUsage, "a", ".", 0}}) {
    Options o;
    std::string out;
    EXPECT_EQ(parse_options(static_cast<int>(c.args.size()), c.args.data(), &o, &out), c.code)
        << c.args.back();
    // On an exit code only the presence of some text to print is checked; the device, dir and
    // calls written in those cases are not compared.
    if (c.code != -1) {
      EXPECT_FALSE(out.empty());
      continue;
    }
    EXPECT_EQ(o.device, c.device);
    EXPECT_EQ(o.dir, c.dir);
    EXPECT_EQ(o.calls, c.calls);
  }
}

}  // namespace
}  // namespace line
