// A peer that has never seen modemsim takes a whole call through it: Debian's vgetty (package
// mgetty-voice), run as a black box. It initialises the modem as a ZyXEL 1496, waits for the
// rings, answers in voice, plays its greeting, beeps, records the caller (who presses a key in
// between) and hangs up; the recording it saves must hold exactly the bytes the modem sent.
//
// vgetty reads its settings from /etc/mgetty, its greeting from /var/spool/voice, logs to
// /var/log/mgetty and locks the port in /run/lock. The test gives it scratch directories in
// place of all of these through bind mounts in a mount namespace of its own (unshare -m), so
// the machine's own files are never touched and nothing is left behind. That needs root (as
// in CI); otherwise the test is skipped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e_harness.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const char kVgetty[] = "/usr/sbin/vgetty";

// The machine's directories the peer uses, each replaced by a scratch directory of the same
// name for the run.
struct Mount {
  const char* scratch;
  const char* target;
};
const Mount kMounts[] = {{"etc", "/etc/mgetty"},
                         {"spool", "/var/spool/voice"},
                         {"log", "/var/log/mgetty"},
                         {"lock", "/run/lock"}};

// Its settings: a voice answer after two rings, greeting and recording at 3-bit ADPCM, no
// helper programs, a log as detailed as it gets (shown when the test fails).
const char kVoiceConf[] =
    "voice_log_level 6\n"
    "voice_dir /var/spool/voice\n"
    "receive_dir incoming\n"
    "message_dir messages\n"
    "message_list Index\n"
    "backup_message standard.rmd\n"
    "rec_compression 3\n"
    "rec_speed 9600\n"
    "rec_max_len 20\n"
    "rec_min_len 0\n"
    "rec_always_keep true\n"
    "rings 2\n"
    "answer_mode voice\n"
    "dtmf_program\n"
    "call_program\n"
    "message_program\n"
    "port_timeout 10\n";
const char kMgettyConfig[] = "debug 6\nspeed 38400\n";

bool program_at(const std::string& path) {
  return access(path.c_str(), X_OK) == 0;
}

class VgettyE2E : public e2e::ScratchDir {
 protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "vgetty needs its own /etc/mgetty and /var/spool/voice, which the test "
                      "bind-mounts in a private mount namespace: run the test as root (CI does)";
    if (!program_at(kVgetty) || !program_at("/usr/bin/unshare") ||
        !program_at("/usr/bin/pvftormd") || !program_at("/usr/bin/wavtopvf"))
      GTEST_SKIP() << "vgetty (mgetty-voice), pvftools (mgetty-pvftools) or unshare missing: "
                      "tools/install-deps installs them";
    e2e::ScratchDir::SetUp();
    for (const Mount& m : kMounts) {
      ASSERT_TRUE(std::filesystem::is_directory(m.target))
          << m.target << " is missing: is mgetty-voice installed properly?";
      std::filesystem::create_directories(path(m.scratch));
    }
    std::filesystem::create_directories(path("spool/messages"));
    std::filesystem::create_directories(path("spool/incoming"));
    write("etc/voice.conf", kVoiceConf);
    write("etc/mgetty.config", kMgettyConfig);
  }

  // The shell line, run by unshare in the new namespace, that mounts the scratch directories
  // and then becomes vgetty on the simulator's pty (its name below /dev, as vgetty wants it).
  // The login records are covered too, so that the peer's entries do not reach the machine's.
  std::string namespace_script() const {
    std::string s = "set -e; ";
    for (const Mount& m : kMounts)
      s += "mount --bind '" + path(m.scratch) + "' '" + m.target + "'; ";
    for (const char* rec : {"/run/utmp", "/var/log/wtmp", "/var/log/btmp"})
      s += std::string("if [ -f ") + rec + " ]; then : >'" + dir() +
           "/login-records' && mount --bind '" + dir() + "/login-records' " + rec + "; fi; ";
    return s + "exec " + kVgetty + " -x 6 \"${COM2#/dev/}\"";
  }

  std::string peer_log() const {
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(path("log")))
      all += e2e::read_file(e.path().string());
    return all;
  }
};

TEST_F(VgettyE2E, TakesAWholeCallGreetingBeepRecordingAndAKey) {
  // The greeting in the peer's own file format, made from our test signal by its outside
  // converter. Its voice data are the same 3-bit ADPCM as our own file of that signal.
  const std::string wav = std::string(SOURCE_DIR) + "/tests/data/voice/chirp.wav";
  const std::string greeting = path("spool/messages/greeting.rmd");
  ASSERT_EQ(std::system(("wavtopvf '" + wav + "' 2>/dev/null | pvftormd ZyXEL_1496 3 >'" +
                         greeting + "' 2>/dev/null")
                            .c_str()),
            0);
  write("spool/messages/Index", "greeting.rmd\n");
  const std::string rmd = read(greeting.substr(dir().size() + 1));
  const std::string ours =
      e2e::read_file(std::string(SOURCE_DIR) + "/tests/data/voice/chirp-adpcm3.voi");
  ASSERT_GT(rmd.size(), 32u);
  ASSERT_GT(ours.size(), 16u);
  EXPECT_EQ(rmd.substr(32), ours.substr(16)) << "the peer's file holds other voice data than ours";

  // The caller: the first ring comes when the peer has long finished setting up the modem (it
  // takes about 5 s), the caller-ID lines after it; the caller speaks our voice file's data
  // (every byte value, DLE among them), presses 5, speaks again and goes quiet.
  write("caller.voi", ours);
  e2e::SimRun r = run_of("modemsim");
  r.program = "/usr/bin/unshare";
  r.args = {"-m", "--propagation", "private", "/bin/sh", "-c", namespace_script()};
  r.scenario =
      "pace auto\n"
      "call after 10 rings 8 every 2 number 0123456789 name \"ALICE\"\n"
      "record 1 -> say file " +
      path("caller.voi") + "; press 5; say file " + path("caller.voi") + "; event q\n";
  r.sim_args = {"--save-playback", dir(), "--save-receive", dir()};
  r.time_limit_ms = 90000;
  e2e::RunResult res = e2e::run_with_sim(r);
  const std::string log = peer_log();
  ASSERT_FALSE(res.timed_out) << res.log << "\n" << log;
  EXPECT_EQ(res.exit_code, 0) << res.sim_stderr << "\n" << res.log << "\n" << log;

  // It took the simulator for the modem family and found nothing to complain about.
  EXPECT_THAT(log, HasSubstr("ZyXEL 1496 detected"));
  EXPECT_THAT(log, HasSubstr("ROM release 6.15 detected"));
  for (const char* complaint :
       {"Invalid modem answer", "cannot set", "Cannot set", "Huh?", "couldn't", "Could not"})
    EXPECT_THAT(log, Not(HasSubstr(complaint))) << log;
  // The caller ID reached it, the greeting played byte for byte, the beep came, the key too.
  EXPECT_THAT(log, HasSubstr("CALLER_ID=0123456789"));
  EXPECT_THAT(res.log, HasSubstr("call 1 answered"));
  EXPECT_EQ(read("play-001.raw"), rmd.substr(32));
  EXPECT_THAT(res.log, HasSubstr("playback 1 played out"));
  EXPECT_THAT(res.log, HasSubstr("beep [933,0,15]"));
  EXPECT_THAT(log, HasSubstr("RECEIVED_DTMF with data <5>"));
  EXPECT_THAT(res.log, HasSubstr("line on-hook (AT+VLS=0)"));

  // The recording it saved: a file named with the caller's number, whose voice data are what
  // the modem sent (the doubled DLEs undone), the key not among them.
  std::vector<std::string> saved;
  for (const auto& e : std::filesystem::directory_iterator(path("spool/incoming")))
    saved.push_back(e.path().string());
  ASSERT_EQ(saved.size(), 1u) << log;
  EXPECT_THAT(saved[0], ::testing::EndsWith("-0123456789.rmd"));
  const std::string recording = e2e::read_file(saved[0]);
  const std::string sent = read("recv-001.raw");
  EXPECT_EQ(sent, ours.substr(16) + ours.substr(16));
  ASSERT_GT(recording.size(), 32u);
  EXPECT_TRUE(recording.substr(32) == sent)
      << "recording " << recording.size() - 32 << " bytes, the modem sent " << sent.size();
  // The port's lock was made in the scratch directory and removed again.
  EXPECT_TRUE(std::filesystem::is_empty(path("lock")));
}

}  // namespace
