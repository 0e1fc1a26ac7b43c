// mervo-box on the command line: the one-line failures and exit codes, listing with the caller
// from the call log, playing through the system's player, export, and setting up mailboxes.
#include "box/commands.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "box/store.h"
#include "testkit/box_fixture.h"

namespace box::testing {
namespace {

using testkit::BoxFixture;

// Runs the whole command in-process on an installation laid out by BoxFixture, with string streams
// in place of the terminal. Each test has its own object, so messages and streams do not carry
// over from one test to the next.
class CommandsTest : public ::testing::Test, public BoxFixture {
 protected:
  int run(std::vector<std::string> args, std::string input = "") {
    // Both streams are emptied first, so the checks after a run see the output of that run alone.
    out_.str("");
    err_.str("");
    // Not std::cin, so a passphrase is read as one plain line and no prompt can block the test.
    std::istringstream in(input);
    return run_box(args, in, out_, err_);
  }
  std::vector<std::string> in_dir(std::vector<std::string> args) {
    // --dir belongs to the program and not to a subcommand, so it has to stand in front of the
    // subcommand's name.
    args.insert(args.begin(), {"--dir", root()});
    return args;
  }
  std::ostringstream out_, err_;
};

// A table of refused command lines with their exact messages. An empty text means that the wording
// is not compared, as for the unknown subcommand, whose message comes from the parser library. The
// order matters: the serve case without a passphrase relies on the web-password case before it
// having stored nothing, since a server that did start would not return.
TEST_F(CommandsTest, BadInputGivesOneClearLine) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{"--dir", "/nonexistent/x", "list"},
       1,
       "mervo-box: /nonexistent/x is not an installation of mervo: no such directory\n"},
      {{"--dir", "/", "list"},
       1,
       "mervo-box: / is not an installation of mervo: no dovuz.ini and no voice directory "
       "(mervo-init lays one out; --dir names another directory)\n"},
      {in_dir({"list", "999"}), 1, "mervo-box: there is no mailbox 999\n"},
      {in_dir({"play", "333", "4"}), 1, "mervo-box: mailbox 333 has no message 4\n"},
      {in_dir({"delete", "333", "4"}), 1,
       "mervo-box: mailbox 333 has no message 4; nothing was deleted\n"},
      {in_dir({"mark-heard", "444"}), 1, "mervo-box: there is no mailbox 444\n"},
      {in_dir({"password", "333", "50"}), 1,
       "mervo-box: cannot use the password \"50\": keying the leave-a-message code 505 would "
       "reach the password 50 first and open the mailbox instead\n"},
      {in_dir({"add-mailbox", "33", "--password", "12"}), 1,
       "mervo-box: mailbox 33 would make mailbox 333 unreachable (callers keying 333 would stop "
       "at 33)\n"},
      {in_dir({"add-mailbox", "3334"}), 1,
       "mervo-box: a mailbox number is 1 to 3 keys from 0-9 and #, not \"3334\"\n"},
      {in_dir({"web-password"}), 1,
       "mervo-box: a passphrase needs at least 10 characters; nothing was changed\n"},
      // The page never starts open: without a passphrase, or without a login off the loopback.
      {in_dir({"serve", "--port", "0"}), 1,
       "mervo-box: the page needs a login: set its passphrase first with mervo-box web-password "
       "(or serve its owner alone with --no-login)\n"},
      {in_dir({"serve", "--port", "0", "--no-login", "--listen", "0.0.0.0"}), 1,
       "mervo-box: without a login the page serves only on 127.0.0.1, ::1 or a unix: socket, "
       "not on 0.0.0.0\n"},
      {{"frobnicate"}, 2, ""},
  };
  // The only message, number 0 of mailbox 333, so that number 4 in the play and delete cases is
  // missing.
  message(0, "a", 0);
  for (const Case& c : cases) {
    // Only web-password reads this input: "short" has 5 characters where 10 are needed.
    EXPECT_EQ(run(c.args, "short\n"), c.code) << c.args.back();
    if (!c.err.empty()) {
      EXPECT_EQ(err_.str(), c.err);
    }
    std::string e = err_.str();
    if (c.code == 1) {
      // Exactly one line break, so a failure that prints two lines is caught as well.
      EXPECT_EQ(std::count(e.begin(), e.end(), '\n'), 1) << e;
    }
  }
  // The refused delete must have left the message in place.
  EXPECT_EQ(list(), "a");
}

TEST_F(CommandsTest, HelpAndVersion) {
  EXPECT_EQ(run({"--help"}), 0);
  EXPECT_NE(out_.str().find("serve"), std::string::npos);
  EXPECT_EQ(run({"--version"}), 0);
  EXPECT_EQ(out_.str(), std::string("mervo-box ") + kVersion + "\n");
  // Help has to win over the missing required arguments, and "MAILBOX" shows that the text is that
  // of the subcommand and not of the whole program.
  EXPECT_EQ(run({"delete", "--help"}), 0);
  EXPECT_NE(out_.str().find("MAILBOX"), std::string::npos);
}

// Message 0 arrives at 14:40:00 UTC, inside the first call (14:39:50 to 14:40:10). Message 1
// arrives at 14:41:40; the second call is written with +01:00 and runs from 14:41:30 to 14:42:00
// UTC, so the match holds only if the offset is taken off. The line between them that is not JSON
// must be passed over without losing the call after it.
TEST_F(CommandsTest, ListNamesTheCallerFromTheCallLog) {
  message(0, "a", 0);
  message(1, "b", 100);
  // With next.idx at 1, message 0 counts as heard and message 1 as new, which the checks on
  // "heard" and on "1 new" rely on.
  next_idx(1);
  // Arrivals are at 1797000000 + 0 and + 100 (UTC).
  scratch_.write(
      "calls.jsonl",
      "{\"ring_time\":\"2026-12-11T14:39:50+00:00\",\"end_time\":\"2026-12-11T14:40:10+00:00\","
      "\"caller_number\":\"0301\",\"caller_name\":\"Ann\",\"caller_status\":\"present\","
      "\"messages\":[{\"mailbox\":\"333\"}]}\n"
      "not json\n"
      "{\"ring_time\":\"2026-12-11T15:41:30+01:00\",\"end_time\":\"2026-12-11T15:42:00+01:00\","
      "\"caller_number\":null,\"caller_name\":null,\"caller_status\":\"withheld\","
      "\"messages\":[{\"mailbox\":\"333\"}]}\n");
  ASSERT_EQ(run(in_dir({"list", "333", "--json"})), 0) << err_.str();
  auto j = nlohmann::json::parse(out_.str());
  auto& m = j["mailboxes"][0]["messages"];
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0]["caller"], "Ann (0301)");
  EXPECT_EQ(m[0]["heard"], true);
  // The status decides here: without it, a call with neither number nor name would read "unknown".
  EXPECT_EQ(m[1]["caller"], "withheld");
  EXPECT_EQ(m[1]["heard"], false);
  EXPECT_DOUBLE_EQ(m[1]["seconds"].get<double>(), 2.0);
  ASSERT_EQ(run(in_dir({"list"})), 0);
  EXPECT_NE(out_.str().find("mailbox 333: greeting present, 1 password, 2 messages, 1 new"),
            std::string::npos)
      << out_.str();
}

// An unfiled NEWS.VOI (a recording that ended on silence) is told apart from a recording that
// is being made or waits for the next call: only the latter is "being made".
TEST_F(CommandsTest, ListTellsTheUnfiledRecordingsApart) {
  raw("NEWS.VOI", voice_file("silent", 1), 0);
  ASSERT_EQ(run(in_dir({"list", "333"})), 0) << err_.str();
  EXPECT_NE(out_.str().find("NEWS.VOI: a recording that ended on silence"), std::string::npos)
      << out_.str();
  EXPECT_EQ(out_.str().find("being made"), std::string::npos) << out_.str();
  // NEWS.VOI is still there; the second file alone must bring up the line about a recording being
  // made.
  raw("NEWS~1a2b3c4d.VOI", voice_file("live", 1), 10);
  out_.str("");
  ASSERT_EQ(run(in_dir({"list", "333"})), 0) << err_.str();
  EXPECT_NE(out_.str().find("a recording is being made"), std::string::npos) << out_.str();
}

TEST_F(CommandsTest, PlayHandsTheDecodedMessageToThePlayer) {
  message(0, "a", 0);
  // A player on the PATH that keeps what it was given.
  std::string bin = root() + "/bin";
  scratch_.write("bin/aplay", "#!/bin/sh\ncp \"$1\" \"" + root() + "/played.wav\"\n");
  // Without the execute permission the script could not be run as a player.
  std::filesystem::permissions(bin + "/aplay", std::filesystem::perms::owner_all);
  // Copied into a string, since the memory returned by getenv may change with the next setenv. The
  // old value also stays behind the new directory in PATH, so that the script still finds cp.
  std::string path = std::getenv("PATH");
  ::setenv("PATH", (bin + ":" + path).c_str(), 1);
  // The code is kept and checked only after PATH is restored: a failing ASSERT leaves the function
  // at once and would hand the changed PATH to later tests.
  int code = run(in_dir({"play", "333", "0"}));
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_EQ(code, 0) << err_.str();
  std::string wav = scratch_.read("played.wav");
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  // A 44-byte WAV header, then 2 seconds of 9600 samples at 2 bytes each: 44 + 38400 = 38444
  // bytes.
  EXPECT_EQ(wav.size(), 44u + 2 * 2 * 9600);
  EXPECT_FALSE(std::filesystem::exists(root() + "/played.wav.tmp"));
}

TEST_F(CommandsTest, ExportAndMailboxes) {
  message(0, "a", 0);
  message(1, "b", 10);
  // No numbers are given, so both messages are exported.
  ASSERT_EQ(run(in_dir({"export", "333", "--to", root() + "/out", "--format", "flac"})), 0)
      << err_.str();
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root() + "/out"), {}), 2);
  ASSERT_EQ(run(in_dir({"add-mailbox", "44", "--password", "12"})), 0) << err_.str();
  EXPECT_TRUE(scratch_.exists("voice/44/HELLO.VOI"));
  // The password is in the file's name, not in its content, so the files of two different
  // passwords are equal.
  EXPECT_EQ(scratch_.read("voice/44/12.PWD"), scratch_.read("voice/333/123.PWD"));
  namespace fs = std::filesystem;
  // Only the owner may enter the mailbox directory (0700) or read the password file (0600).
  EXPECT_EQ(fs::status(root() + "/voice/44").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(root() + "/voice/44/12.PWD").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  // The first is refused because 44 exists by now, the second because callers keying 44 would
  // already stop at 4.
  EXPECT_EQ(run(in_dir({"add-mailbox", "44", "--password", "12"})), 1);
  EXPECT_EQ(run(in_dir({"add-mailbox", "4", "--password", "12"})), 1);
  ASSERT_EQ(run(in_dir({"password", "44", "#7"})), 0) << err_.str();
  // Setting a password replaces the old one; if its file stayed, 12 would still open the mailbox.
  EXPECT_FALSE(scratch_.exists("voice/44/12.PWD"));
  EXPECT_EQ(scratch_.read("voice/44/#7.PWD"), scratch_.read("voice/333/123.PWD"));
  // A new greeting from a sound file.
  scratch_.write("in.raw", "");
  ASSERT_EQ(run(in_dir({"export", "333", "0", "--to", root() + "/wav"})), 0);
  // One message was exported to a fresh directory, so the first entry is the only one. The format
  // is left out, which also checks that wav is the default.
  std::string wav = std::filesystem::directory_iterator(root() + "/wav")->path().string();
  ASSERT_EQ(run(in_dir({"greeting", "44", wav})), 0) << err_.str();
  // The WAV must have been encoded to the voice format, not copied as it is, and must differ from
  // the greeting of mailbox 333.
  EXPECT_EQ(scratch_.read("voice/44/HELLO.VOI").substr(0, 5), "ZyXEL");
  EXPECT_NE(scratch_.read("voice/44/HELLO.VOI"), scratch_.read("voice/333/HELLO.VOI"));
}

}  // namespace
}  // namespace box::testing
