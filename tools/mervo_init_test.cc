// mervo-init: the installation it lays out, what it refuses, the password, and a whole call
// run on the result.

#include "tools/mervo_init.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "callflow/mervo.h"
#include "host/exit.h"
#include "modem/settings.h"
#include "testkit/fake_host.h"
#include "testkit/scratch_dir.h"
#include "testkit/scripted_voice_engine.h"
#include "tools/web_passphrase.h"

namespace tools {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A missing file reads as an empty string, so comparing with known contents fails instead of
// throwing. Binary mode keeps the \r\n bytes for the dovuz.ini check.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Creates the parent directories too, so a test can plant "Actions/x" in a target that does not
// exist yet. The temporary stream is closed at the end of its statement.
void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// The length 16 is given because the header contains zero bytes, at which the literal would
// otherwise end. The tag behind it makes each file's contents distinct, so a copy can be matched
// with its source.
std::string voice_bytes(const std::string& tag) {
  return std::string("ZyXEL\x02\0\0\0\0\x02\0\0\0\0\0", 16) + tag;
}

// All regular files under `dir`, as relative paths.
std::vector<std::string> tree(const fs::path& dir) {
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) files.push_back(fs::relative(e.path(), dir).string());
  }
  // Directory iteration has no fixed order; sorting makes the lists comparable.
  std::sort(files.begin(), files.end());
  return files;
}

// Gives each test a complete source tree of its own, which it may damage, and a target path that
// does not exist yet. The tests go through run and then look at the exit code, the two text
// streams and the files in target.
class MervoInitTest : public ::testing::Test {
 protected:
  MervoInitTest() {
    source = scratch / "install";
    target = scratch / "target";
    fs::create_directories(source);
    // The action files are the real ones, found relative to this source file, because the
    // whole-call test runs on them. The voice files are small stand-alone samples made below.
    fs::copy(fs::path(__FILE__).parent_path().parent_path() / "install" / "actions",
             source / "actions", fs::copy_options::recursive);
    // Together with the digits and owner.voi this must cover the voice files that mervo-init
    // requires; a name added to that list has to be added here, or every installing test fails
    // with "lacks".
    for (const char* p : {"HELLO.VOI", "INSTRUCT.VOI", "GIVEID.VOI", "GIVEPWD.VOI", "BYE.VOI",
                          "NONEWS.VOI", "SENDCOM.VOI", "BYE2.VOI", "333/HELLO.VOI"}) {
      write_file(source / "voice" / p, voice_bytes(p));
    }
    for (const char* d : {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "#"}) {
      write_file(source / "voice" / "numbers" / (std::string(d) + ".VOI"), voice_bytes(d));
    }
    write_file(source / "owner.voi", voice_bytes("owner"));
  }
  int run(std::vector<std::string> args) {
    // Emptied so that each check sees the text of the latest run only, also in tests that run
    // several times.
    out.str("");
    err.str("");
    // The first source does not exist, so each run without --from that gets as far as looking for
    // a source also shows that a missing one is passed over.
    return run_mervo_init(args, {(scratch / "nowhere").string(), source.string()}, out, err);
  }

  testkit::ScratchDir scratch{"mervo_init_test"};
  fs::path source, target;
  std::ostringstream out, err;
};

TEST_F(MervoInitTest, LaysOutTheInstallationWithTheGivenPassword) {
  // Planted in the source to show that a password file there is not carried over.
  write_file(source / "voice" / "333" / "999.PWD", voice_bytes("a shipped password"));
  ASSERT_EQ(run({target.string(), "--password", "#7"}), 0) << err.str();
  EXPECT_THAT(out.str(), HasSubstr("password of mailbox 333 is #7."));
  EXPECT_EQ(read_file(target / "dovuz.ini"),
            "1\r\n3\r\n5\r\n240\r\nAT+VSD=30,50|\r\n.\\voice\\\r\n.\\actions\\\r\n");
  EXPECT_EQ(read_file(target / "voice" / "333" / "#7.PWD"), voice_bytes("owner"));
  EXPECT_FALSE(fs::exists(target / "voice" / "333" / "999.PWD"));
  EXPECT_EQ(read_file(target / "actions" / "BASIC.ACT"),
            read_file(source / "actions" / "BASIC.ACT"));
  // The sum is 27. The last two are the mailbox's HELLO.VOI and #7.PWD; had the planted 999.PWD
  // been copied, there would be 28.
  std::vector<std::string> files = tree(target);
  // dovuz.ini, the web passphrase's hash, actions, prompts, digits, 333
  EXPECT_EQ(files.size(), 2 + 4 + 8 + 11 + 2u);
  EXPECT_FALSE(fs::exists(target / ".mervo-init.partial"));
}

// The installation is its owner's alone whatever the umask: directories 0700, files 0600.
TEST_F(MervoInitTest, TheInstallationIsPrivateWhateverTheUmask) {
  // Mask 0 would leave new files open to everybody and 077 would hide a missing permissions call,
  // so the result has to be the same under each.
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    fs::remove_all(target);
    // The umask belongs to the whole process. It is put back right after the run, before an
    // assertion can leave the test.
    mode_t old = ::umask(mask);
    int code = run({target.string(), "--password", "12"});
    ::umask(old);
    ASSERT_EQ(code, 0) << err.str();
    auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
    EXPECT_EQ(mode(target), fs::perms::owner_all);
    // Counted because the loop would pass without checking anything if the walk found no entries.
    // Directories count as well as files.
    size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(target)) {
      ++files;
      EXPECT_EQ(mode(e.path()), e.is_directory() ? fs::perms::owner_all
                                                 : fs::perms::owner_read | fs::perms::owner_write)
          << e.path();
    }
    EXPECT_GT(files, 25u);
  }
}

TEST_F(MervoInitTest, InstalledFilesAreWritableEvenFromAReadOnlySource) {
  // mervo opens voice files for reading and writing and counts a read-only greeting or
  // password file as absent, so a read-only source tree must not give a read-only install.
  for (const auto& e : fs::recursive_directory_iterator(source)) {
    // Takes away just the owner's write bit, and from files only; the directories of the source
    // keep their modes.
    if (e.is_regular_file())
      fs::permissions(e.path(), fs::perms::owner_write, fs::perm_options::remove);
  }
  ASSERT_EQ(run({target.string(), "--password", "12"}), 0) << err.str();
  for (const char* f : {"voice/HELLO.VOI", "voice/333/HELLO.VOI", "voice/333/12.PWD",
                        "voice/numbers/#.VOI", "actions/NONE.ACT"}) {
    EXPECT_NE(fs::status(target / f).permissions() & fs::perms::owner_write, fs::perms::none) << f;
  }
}

TEST_F(MervoInitTest, RefusesAnExistingInstallation) {
  // Covers the ini file in two spellings, and a voice or actions directory that alone is enough
  // for a refusal, again in any case.
  for (const char* present : {"dovuz.ini", "DOVUZ.INI", "voice/HELLO.VOI", "Actions/x"}) {
    SCOPED_TRACE(present);
    fs::remove_all(target);
    write_file(target / present, "mine");
    EXPECT_EQ(run({target.string()}), 1);
    EXPECT_THAT(err.str(), HasSubstr("already holds an installation"));
    // Compares the whole list of files, so a file added beside the existing one would show, not
    // just a change to it.
    EXPECT_EQ(tree(target), std::vector<std::string>{present});
    EXPECT_EQ(read_file(target / present), "mine");
  }
  // A second run over a fresh installation is refused as well.
  fs::remove_all(target);
  // The second run uses another password, so the two checks below can tell whose password file is
  // there.
  ASSERT_EQ(run({target.string(), "--password", "12"}), 0);
  EXPECT_EQ(run({target.string(), "--password", "34"}), 1);
  EXPECT_TRUE(fs::exists(target / "voice" / "333" / "12.PWD"));
  EXPECT_FALSE(fs::exists(target / "voice" / "333" / "34.PWD"));
}

TEST_F(MervoInitTest, RefusesPasswordsThatCannotWork) {
  // In turn: too short, too long, three with keys that are not allowed, and the three beginnings
  // of 505.
  for (const char* p : {"", "1234", "12a", "*", "1*", "5", "50", "505"}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(run({target.string(), "--password", p}), 2);
    EXPECT_THAT(err.str(), HasSubstr("cannot use the password"));
    // The password is judged before the file system is touched, so not even the target directory
    // may appear.
    EXPECT_FALSE(fs::exists(target));
  }
  // Near misses that must pass: "506" and "5#" share only their first keys with 505, and "055"
  // holds the same digits but does not begin with 5.
  for (const char* p : {"0", "#", "999", "055", "506", "5#"}) {
    EXPECT_EQ(check_password(p), "") << p;
  }
}

TEST_F(MervoInitTest, DrawsAPasswordAtRandomAndPrintsIt) {
  ASSERT_EQ(run({target.string()}), 0) << err.str();
  std::string printed = out.str();
  size_t at = printed.find("mailbox 333 is ");
  ASSERT_NE(at, std::string::npos);
  // The phrase searched for is 15 characters long, and a drawn password is three digits.
  std::string password = printed.substr(at + 15, 3);
  EXPECT_EQ(check_password(password), "");
  EXPECT_THAT(printed, HasSubstr("drawn at random"));
  EXPECT_TRUE(fs::exists(target / "voice" / "333" / (password + ".PWD")));

  // 505 is refused and drawn again, and 7 is padded to "007". Exactly two draws are expected; a
  // third would read past the end of the vector.
  std::vector<unsigned> draws = {505, 7};
  size_t i = 0;
  EXPECT_EQ(draw_password([&] { return draws[i++]; }), "007");
}

TEST_F(MervoInitTest, DrawsTheWebPassphraseKeepsOnlyItsHashAndMakesAnExistingDirPrivate) {
  fs::create_directories(target);
  // Mode 0755, so that the run has something to tighten and must say so.
  fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  ASSERT_EQ(run({target.string(), "--password", "12"}), 0) << err.str();
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_THAT(out.str(), HasSubstr("made private"));
  const std::string printed = out.str();
  const std::string lead = "web page (mervo-box serve) is ";
  size_t at = printed.find(lead);
  ASSERT_NE(at, std::string::npos) << printed;
  // Cuts out 24 characters. The check for a space below shows that the cut did not run on into the
  // " (shown only now" that follows.
  std::string passphrase = printed.substr(at + lead.size(), 24);
  EXPECT_EQ(passphrase.size(), 24u);
  EXPECT_EQ(passphrase.find(' '), std::string::npos);
  std::string stored = read_file(target / kWebPassphraseFile);
  EXPECT_EQ(stored.find(passphrase), std::string::npos);
  // rfind from position 0 tests how the text begins: the stored line is an encoded Argon2id hash.
  EXPECT_EQ(stored.rfind("$argon2id$", 0), 0u);
  // The file ends the hash with a newline, which has to be cut off before verifying.
  EXPECT_TRUE(verify_web_passphrase(stored.substr(0, stored.find('\n')), passphrase));
  EXPECT_FALSE(verify_web_passphrase(stored.substr(0, stored.find('\n')), "wrong"));
  // Another installation draws another passphrase.
  fs::path second = scratch / "second";
  ASSERT_EQ(run({second.string(), "--password", "12"}), 0) << err.str();
  EXPECT_EQ(out.str().find(passphrase), std::string::npos);
  EXPECT_EQ(out.str().find("made private"), std::string::npos);  // made 0700 in the first place
}

TEST_F(MervoInitTest, UsageAndBrokenSources) {
  EXPECT_EQ(run({"--help"}), 0);
  EXPECT_THAT(out.str(), HasSubstr("usage: mervo-init DIR"));
  EXPECT_EQ(run({}), 2);
  EXPECT_EQ(run({target.string(), "--bogus"}), 2);
  EXPECT_EQ(run({target.string(), "--password"}), 2);

  // One missing digit is enough for a refusal, and since the source is checked first, the target
  // is not created.
  fs::remove(source / "voice" / "numbers" / "#.VOI");
  EXPECT_EQ(run({target.string()}), 1);
  EXPECT_THAT(err.str(), HasSubstr("lacks voice/numbers/#.VOI"));
  EXPECT_FALSE(fs::exists(target));
  // A tree that does not exist is a failed installation, code 1, and not a usage error, code 2.
  EXPECT_EQ(run({target.string(), "--from", (scratch / "none").string()}), 1);
}

TEST_F(MervoInitTest, AWholeCallRunsOnTheInstallation) {
  ASSERT_EQ(run({target.string(), "--password", "42"}), 0);
  // The fake host is rooted in the new installation, so startup reads the dovuz.ini just written.
  testkit::FakeHost h(target.string());
  modem::Settings settings = callflow::startup(h);
  testkit::ScriptedVoiceEngine engine(h);
  callflow::Call call(h, settings, engine);
  // Greeting: nothing; the message ends on quiet; "#" at the goodbye; mailbox 3-3-3; its
  // greeting; password 4-2; the owner's greeting; the message played to its end, then "*".
  engine.script({"", "q", "#", "", "3", "", "3", "", "3", "", "", "", "4", "", "2", "", "", "*"});
  call.run();
  // The path is the voice directory from dovuz.ini, .\voice\, followed by the mailbox and the
  // message, so this also shows that the relative paths lead to the right place.
  EXPECT_THAT(h.con.out, HasSubstr("MERVO: Sorting .\\voice\\333\\0.VOI.\r\n"));
  EXPECT_THAT(h.con.out, HasSubstr("MERVO: User identified.\r\n"));
  EXPECT_THAT(engine.played, ::testing::Contains(".\\voice\\333\\0.voi"));
  EXPECT_EQ(engine.log.back(), "off");
  EXPECT_FALSE(fs::exists(target / "voice" / "333" / "next.idx"));
}

}  // namespace
}  // namespace tools
