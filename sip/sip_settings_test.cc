/*
 * Checks the settings loader and the password file reader against real files written into a
 * scratch directory. The loader's tests cover the defaults, the values of a filled table and the
 * refusals, which must name the setting at fault. The password test changes the file's mode
 * between reads to show that the permissions decide, not the content.
 */
#include "sip/sip_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "config/settings_file.h"
#include "sip/password_file_posix.h"
#include "testkit/scratch_dir.h"

namespace sip {
namespace {

// The file exists and holds another program part's table, so this covers a missing [sip] table and
// not a missing file.
TEST(SipSettings, AbsentTableGivesTheDefaults) {
  testkit::ScratchDir dir;
  dir.write("mervo.toml", "[line]\nrings = 2\n");
  const SipSettings s = load_sip_settings(dir / "mervo.toml");
  EXPECT_EQ(s.listen.text(), "127.0.0.1:5060");
  EXPECT_TRUE(s.registrar.empty());
  EXPECT_EQ(s.codecs, (std::vector<std::string>{"PCMU", "PCMA"}));
  EXPECT_EQ(s.ring_interval_s, 5);
  EXPECT_EQ(s.allow_from, (std::vector<std::string>{"127.0.0.1", "::1"}));
}

// Some values are written differently from how they come back: the registrar gains its "sip:"
// prefix and "pcma" becomes upper case.
TEST(SipSettings, ReadsEveryKey) {
  testkit::ScratchDir dir;
  dir.write("mervo.toml",
            "[sip]\nlisten = \"[::1]:5070\"\nregistrar = \"192.168.1.1:5080\"\nuser = \"anna\"\n"
            "password_file = \"/etc/mervo/sip.pw\"\ncodecs = [\"pcma\"]\nring_interval_s = 2\n"
            "allow_from = [\"10.0.0.7\"]\n");
  const SipSettings s = load_sip_settings(dir / "mervo.toml");
  EXPECT_EQ(s.listen.host, "::1");
  EXPECT_EQ(s.listen.port, 5070);
  EXPECT_EQ(s.registrar, "sip:192.168.1.1:5080");
  EXPECT_EQ(s.user, "anna");
  EXPECT_EQ(s.codecs, std::vector<std::string>{"PCMA"});
  EXPECT_EQ(s.ring_interval_s, 2);
  EXPECT_EQ(s.allow_from, std::vector<std::string>{"10.0.0.7"});
}

TEST(SipSettings, WrongValuesAreRefusedByName) {
  // Each line is wrong in one way, and `names` is the text that the error message must contain for
  // the user to find the setting.
  const struct {
    const char* text;
    const char* names;
  } cases[] = {
      {"listen = \"127.0.0.1:99999\"", "listen"},
      {"listen = \"a b:5060\"", "listen"},
      {"codecs = [\"G729\"]", "codecs"},
      {"codecs = []", "codecs"},
      {"ring_interval_s = 0", "ring_interval_s"},
      {"registrar = \"10.0.0.1\"", "registrar"},  // without user and password_file
      {"user = \"a@b\"", "user"},
      {"allow_from = [\"10.0.0.1:5060\"]", "allow_from"},
      {"colour = \"red\"", "colour"},
  };
  // A fresh directory for each case keeps one case's file from reaching the next. The path in the
  // message is that of mervo.toml, so the setting's name has to come from the message proper.
  for (const auto& c : cases) {
    testkit::ScratchDir dir;
    dir.write("mervo.toml", std::string("[sip]\n") + c.text + "\n");
    try {
      load_sip_settings(dir / "mervo.toml");
      // Reached only if the load did not throw; the message then says which line was accepted.
      ADD_FAILURE() << c.text << " was taken";
    } catch (const config::SettingsError& e) {
      EXPECT_NE(std::string(e.what()).find(c.names), std::string::npos) << e.what();
    }
  }
}

TEST(PasswordFile, OnlyAFilePrivateToItsOwnerIsRead) {
  testkit::ScratchDir dir;
  dir.write("pw", "s3cret\nsecond line\n");
  const std::string path = dir / "pw";
  ::chmod(path.c_str(), 0600);
  // Only the first line is the password, without its newline.
  EXPECT_EQ(read_password_file(path), "s3cret");
  ::chmod(path.c_str(), 0640);
  // Caught by hand because the text matters as well as the type: it must give the reason and must
  // not repeat the password.
  try {
    read_password_file(path);
    ADD_FAILURE() << "a file others may read was taken";
  } catch (const PasswordFileError& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("read by others"), std::string::npos) << what;
    EXPECT_EQ(what.find("s3cret"), std::string::npos) << "the message shows the password";
  }
  // A missing file and an empty one raise the same exception type as wrong permissions, so one
  // handler covers them.
  EXPECT_THROW(read_password_file(dir / "absent"), PasswordFileError);
  dir.write("empty", "");
  ::chmod((dir / "empty").c_str(), 0600);
  EXPECT_THROW(read_password_file(dir / "empty"), PasswordFileError);
}

}  // namespace
}  // namespace sip
