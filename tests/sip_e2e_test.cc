// mervo-sip end to end: a real SIP client from Debian calls it on 127.0.0.1, the real
// mervo-line runs the real mervo on its link, and what the caller heard and what was filed are
// compared with the greeting and with what the caller said.
//
// The caller is baresip (package baresip), headless: its aufile module plays a WAV file as the
// caller's voice (and the call ends when the file does), its sndfile module records what it
// hears. Without baresip the tests are skipped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "codec/adpcm.h"
#include "codec/sound_file.h"
#include "codec/voice_stream.h"
#include "tests/e2e_harness.h"
#include "tests/sip_peers.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const char kBaresip[] = "/usr/bin/baresip";

class SipE2E : public e2e::ScratchDir {
 protected:
  void SetUp() override {
    e2e::ScratchDir::SetUp();
    if (!e2e::have_program(kBaresip)) GTEST_SKIP() << "baresip is not installed";
    inst_ = path("inst");
    ASSERT_TRUE(lay_out_installation(inst_));
    mkdir(path("lock").c_str(), 0755);
    sip_port_ = e2e::free_udp_port();
    settings("");
  }
  void settings(const std::string& more_sip) {
    more_sip_ = more_sip;
    // The callers' test signals are not speech: every recording is kept (household_e2e_test
    // shows the rule that drops a hang-up).
    write("inst/mervo.toml", "[line]\nmin_message_seconds = 0\nlock_dir = \"" + path("lock") +
                                 "\"\n[sip]\nlisten = \"127.0.0.1:" + std::to_string(sip_port_) +
                                 "\"\nring_interval_s = 1\n" + more_sip);
  }
  // mervo-sip at path("link"), once it listens; with `program`, running it on the line.
  void start_sip(const std::vector<std::string>& program = {}) {
    std::vector<std::string> argv{BIN_DIR "/mervo-sip", "--log", path("sip.log"), path("link"),
                                  inst_};
    if (!program.empty()) {
      argv.push_back("--");
      argv.insert(argv.end(), program.begin(), program.end());
    }
    sip_ = e2e::start_mervo_sip(argv, path("sip.out"), [&] {
      sip_port_ = e2e::free_udp_port();
      settings(more_sip_);
    });
    ASSERT_TRUE(sip_) << read("sip.out");
  }
  // mervo-line for one call on the line that mervo-sip runs (so its writes are paced by the
  // line), once it has the port: a call that came sooner would ring into a port nobody has set
  // up yet, whose own echo sends the modem's lines back to it.
  void start_line_on_sip() {
    ASSERT_NO_FATAL_FAILURE(
        start_sip({BIN_DIR "/mervo-line", "--calls", "1", path("link"), inst_}));
    ASSERT_TRUE(e2e::eventually([&] {
      return read("sip.out").find("answering at ring") != std::string::npos;
    })) << read("sip.out");
  }
  void start_line(int calls) {
    line_ = std::make_unique<e2e::Background>(
        std::vector<std::string>{BIN_DIR "/mervo-line", "--calls", std::to_string(calls),
                                 path("link"), inst_},
        path("line.out"));
  }
  // baresip as the caller "Anna Berg" <sip:5551234@127.0.0.1>, saying `voice` (8000 Hz) and
  // dialling mervo-sip; what it hears lands in path("snd").
  std::unique_ptr<e2e::Background> call(const std::vector<int16_t>& voice) {
    const std::string conf = path("baresip");
    mkdir(conf.c_str(), 0755);
    mkdir(path("snd").c_str(), 0755);
    codec::write_sound(path("caller.wav"), voice, 8000);
    write("baresip/config",
          "poll_method epoll\nsip_listen 127.0.0.1:" + std::to_string(e2e::free_udp_port()) +
              "\nnet_interface 127.0.0.1\naudio_source aufile," + path("caller.wav") +
              "\naudio_alert aufile,/dev/null\naudio_srate 8000\n"
              "audio_channels 1\nmodule_path /usr/lib/baresip/modules\n"
              "module g711.so\nmodule aufile.so\nmodule sndfile.so\nsnd_path " +
              path("snd") + "\nmodule_app menu.so\nmodule_app account.so\n");
    write("baresip/accounts", "\"Anna Berg\" <sip:5551234@127.0.0.1>;regint=0;audio_codecs=PCMU\n");
    write("baresip/contacts", "");
    return std::make_unique<e2e::Background>(
        std::vector<std::string>{kBaresip, "-4", "-f", conf, "-e",
                                 "/dial sip:mervo@127.0.0.1:" + std::to_string(sip_port_)},
        path("baresip.out"));
  }
  // What the caller heard (baresip's recording of the decoded voice), at 8000 Hz.
  std::vector<int16_t> heard() { return e2e::baresip_heard(path("snd")); }
  std::string diagnostics() {
    return "\n--- mervo-sip\n" + read("sip.out") + "\n--- mervo-line\n" + read("line.out") +
           "\n--- baresip (tail)\n" +
           read("baresip.out")
               .substr(read("baresip.out").size() > 3000 ? read("baresip.out").size() - 3000 : 0);
  }

  std::string inst_;
  int sip_port_ = 0;
  std::string more_sip_;  // the [sip] settings beyond the listening address
  std::unique_ptr<e2e::Background> sip_, line_;
};

std::vector<int16_t> tone(double hz, double seconds, double amplitude) {
  std::vector<int16_t> s(static_cast<size_t>(seconds * 8000));
  for (size_t i = 0; i < s.size(); ++i)
    s[i] = static_cast<int16_t>(amplitude * std::sin(2 * M_PI * hz * double(i) / 8000));
  return s;
}

// The call of the house's promise: the caller stays quiet through the greeting, speaks and
// hangs up. One message is filed in mailbox 333 holding what the caller said, as long and as
// loud; the call log names the caller; the caller heard the shipped greeting.
TEST_F(SipE2E, ACallerLeavesAMessageThroughMervoLine) {
  // mervo-line on the line that mervo-sip runs, so that its writes are paced by the line.
  ASSERT_NO_FATAL_FAILURE(start_line_on_sip());
  // Quiet through the rings, the greeting (9.7 s) and the beep; 3 s of voice; a second's pause.
  std::vector<int16_t> voice(12 * 8000, 0);
  const std::vector<int16_t> said = tone(440, 3.0, 6000);
  voice.insert(voice.end(), said.begin(), said.end());
  voice.resize(voice.size() + 8000, 0);
  auto caller = call(voice);

  ASSERT_EQ(sip_->wait(60000), 0) << diagnostics();
  caller->wait(5000);

  const std::string log = read("inst/calls.jsonl");
  EXPECT_THAT(log, HasSubstr("\"caller_number\":\"5551234\"")) << log;
  EXPECT_THAT(log, HasSubstr("\"caller_name\":\"Anna Berg\"")) << log;
  EXPECT_THAT(log, HasSubstr("the caller hung up (busy tone)")) << log;

  // One message, the caller's 3 s of voice at the caller's level (G.711 and 3-bit ADPCM on the
  // way: within 2 dB).
  const std::string message = inst_ + "/voice/333/0.voi";
  ASSERT_TRUE(std::filesystem::exists(message)) << log << diagnostics();
  EXPECT_FALSE(std::filesystem::exists(inst_ + "/voice/333/1.voi"));
  const std::vector<int16_t> filed = e2e::voice_file_samples(message);
  const e2e::Loudness loud = e2e::loud_part(filed, 8000);
  EXPECT_NEAR(loud.seconds, 3.0, 0.1) << log;
  EXPECT_NEAR(20 * std::log10(loud.rms / (6000 / std::sqrt(2.0))), 0, 2) << loud.rms;

  // What the caller heard: the greeting, found in the recording and matched closely.
  const std::vector<int16_t> greeting =
      e2e::voice_file_samples(SOURCE_DIR "/install/voice/HELLO.VOI");
  const std::vector<int16_t> h = heard();
  ASSERT_GT(h.size(), greeting.size()) << diagnostics();
  // Half a second at a time: G.711 and two resamplings leave some 37 dB; a window with a
  // dropout (a 20 ms frame the line had not got in time) matches far worse.
  const e2e::WindowsHeard w = e2e::windows_heard(greeting, h);
  ASSERT_GT(w.windows(), 0u);
  EXPECT_GT(w.median(), 30);
  EXPECT_GE(w.clean, int(w.windows()) - 2)
      << "more than two half-seconds of the greeting were hurt";
  std::printf(
      "[ figures  ] the caller heard the greeting %.3f s after answering; SNR per 0.5 s "
      "min %.1f median %.1f max %.1f dB; %d of %zu windows clean; last offset %.3f s\n",
      double(w.first_offset) / 8000, w.snr_db.front(), w.median(), w.snr_db.back(), w.clean,
      w.windows(), double(w.last_offset) / 8000);
}

// vgetty (mgetty-voice, a black box) on mervo-sip's line: it sets the modem up, answers the SIP
// call after two rings, plays its greeting, beeps and records the caller until the caller
// hangs up. It needs its own /etc/mgetty, /var/spool/voice, /var/log/mgetty and /run/lock,
// bind-mounted in a mount namespace of its own (root only, as in CI).
TEST_F(SipE2E, VgettyTakesACallOnTheLine) {
  if (geteuid() != 0 || !e2e::have_program("/usr/sbin/vgetty") ||
      !e2e::have_program("/usr/bin/unshare"))
    GTEST_SKIP() << "vgetty (mgetty-voice) and root for its mount namespace are needed";
  const char* dirs[][2] = {{"etc", "/etc/mgetty"},
                           {"spool", "/var/spool/voice"},
                           {"log", "/var/log/mgetty"},
                           {"lock", "/run/lock"}};
  std::string script = "set -e; ";
  for (const auto& d : dirs) {
    std::filesystem::create_directories(path(d[0]));
    script += std::string("mount --bind '") + path(d[0]) + "' '" + d[1] + "'; ";
  }
  for (const char* rec : {"/run/utmp", "/var/log/wtmp", "/var/log/btmp"})
    script += std::string("if [ -f ") + rec + " ]; then : >'" + path("records") +
              "' && mount --bind '" + path("records") + "' " + rec + "; fi; ";
  script += "exec /usr/sbin/vgetty -x 6 \"${COM2#/dev/}\"";
  std::filesystem::create_directories(path("spool/messages"));
  std::filesystem::create_directories(path("spool/incoming"));
  write("etc/voice.conf",
        "voice_log_level 6\nvoice_dir /var/spool/voice\nreceive_dir incoming\n"
        "message_dir messages\nmessage_list Index\nbackup_message standard.rmd\n"
        "rec_compression 3\nrec_speed 9600\nrec_max_len 20\nrec_min_len 0\n"
        "rec_always_keep true\nrings 2\nanswer_mode voice\ndtmf_program\ncall_program\n"
        "message_program\nport_timeout 10\n");
  write("etc/mgetty.config", "debug 6\nspeed 38400\n");
  // Its greeting in its own file format, made by its own converter from our test signal.
  ASSERT_EQ(std::system(("wavtopvf '" SOURCE_DIR "/tests/data/voice/chirp.wav' 2>/dev/null | "
                         "pvftormd ZyXEL_1496 3 >'" +
                         path("spool/messages/greeting.rmd") + "' 2>/dev/null")
                            .c_str()),
            0);
  write("spool/messages/Index", "greeting.rmd\n");

  ASSERT_NO_FATAL_FAILURE(
      start_sip({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script}));
  // The peer sets the modem up (some seconds), then waits for a call.
  auto peer_log = [&] {
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(path("log")))
      all += e2e::read_file(e.path().string());
    return all;
  };
  ASSERT_TRUE(
      e2e::eventually([&] { return peer_log().find("waiting") != std::string::npos; }, 30000))
      << peer_log() << diagnostics();
  std::vector<int16_t> voice(5 * 8000, 0);
  const std::vector<int16_t> said = tone(440, 2.0, 6000);
  voice.insert(voice.end(), said.begin(), said.end());
  voice.resize(voice.size() + 8000, 0);
  auto caller = call(voice);
  EXPECT_EQ(sip_->wait(60000), 0) << peer_log() << diagnostics();
  const std::string log = peer_log();
  EXPECT_THAT(log, HasSubstr("ZyXEL 1496 detected"));
  EXPECT_THAT(log, HasSubstr("CALLER_ID=5551234"));
  std::vector<std::string> saved;
  for (const auto& e : std::filesystem::directory_iterator(path("spool/incoming")))
    saved.push_back(e.path().string());
  ASSERT_EQ(saved.size(), 1u) << log;
  EXPECT_THAT(saved[0], ::testing::EndsWith("-5551234.rmd"));
  // The recording holds the caller's two seconds of voice.
  const std::string rec = e2e::read_file(saved[0]);
  ASSERT_GT(rec.size(), 32u);
  const std::string data = rec.substr(32);
  std::vector<int16_t> samples = codec::decode(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()), 3);
  EXPECT_NEAR(e2e::loud_part(samples, 9600).seconds, 2.0, 0.1) << log;
}

// The caller keys "#" as a touch-tone in the voice, 3 s into the greeting: the greeting stops
// (mervo goes on to ask for the mailbox). How soon after the key the caller stops hearing it is
// one of mervo-sip's figures: the key's way in (jitter buffer, detector) and the greeting's rest
// on its way out (the line's queue and the modem's buffer).
TEST_F(SipE2E, AKeyInTheVoiceCutsTheGreetingShort) {
  ASSERT_NO_FATAL_FAILURE(start_line_on_sip());
  const double key_at = 3.0;
  std::vector<int16_t> voice(static_cast<size_t>(key_at * 8000), 0);
  for (int i = 0; i < 800; ++i)  // "#": 941 Hz and 1477 Hz, 100 ms
    voice.push_back(static_cast<int16_t>(
        4000 * (std::sin(2 * M_PI * 941 * i / 8000) + std::sin(2 * M_PI * 1477 * i / 8000))));
  voice.resize(voice.size() + 6 * 8000, 0);
  auto caller = call(voice);
  ASSERT_GE(sip_->wait(60000), 0) << diagnostics();
  caller->wait(5000);
  EXPECT_THAT(read("sip.log"), HasSubstr("the caller keys \"#\" (in band)"));

  const std::vector<int16_t> greeting =
      e2e::voice_file_samples(SOURCE_DIR "/install/voice/HELLO.VOI");
  const std::vector<int16_t> h = heard();
  ASSERT_GT(h.size(), 8000u * 5) << diagnostics();
  // Where the greeting starts (the whole of it cannot be there), then up to where it is heard.
  const std::vector<int16_t> head(greeting.begin(), greeting.begin() + 8000);
  const e2e::SoundMatch start = e2e::locate(head, h);
  ASSERT_GT(start.snr_db, 20);
  const double heard_until = e2e::heard_until(greeting, h, start.offset, 800);
  const double key_to_silence = heard_until - key_at;
  EXPECT_GT(heard_until, key_at) << "the greeting was not heard up to the key";
  EXPECT_LT(key_to_silence, 2.0);
  std::printf(
      "[ figures  ] key to silence at the caller's ear: %.2f s (greeting heard until "
      "%.2f s, key at %.2f s)\n",
      key_to_silence, heard_until, key_at);
}

// The caller hangs up (BYE) in the middle of the greeting: the modem reports the busy tone,
// mervo ends the call as a caller who hung up, and nothing is filed.
TEST_F(SipE2E, AByeMidGreetingEndsTheCallWithNoMessage) {
  ASSERT_NO_FATAL_FAILURE(start_line_on_sip());
  auto caller = call(std::vector<int16_t>(3 * 8000, 0));  // three quiet seconds, then BYE
  ASSERT_EQ(sip_->wait(60000), 0) << diagnostics();
  const std::string log = read("inst/calls.jsonl");
  EXPECT_THAT(log, HasSubstr("the caller hung up (busy tone)")) << log;
  EXPECT_THAT(log, HasSubstr("\"messages\":[]")) << log;
  EXPECT_FALSE(std::filesystem::exists(inst_ + "/voice/333/0.voi"));
  EXPECT_THAT(read("sip.log"), HasSubstr("the caller hangs up"));
}

// The service's stop: SIGTERM to mervo-sip alone mid-call (systemd's KillMode=mixed) reaches
// mervo-line, which ends the call and hangs up, and mervo-sip serves the line until it has:
// the whole stops with mervo-line's code, the caller is hung up on, the port's lock is free.
TEST_F(SipE2E, ASigtermToMervoSipMidCallEndsMervoLineAndTheCall) {
  ASSERT_NO_FATAL_FAILURE(start_line_on_sip());
  auto caller = call(std::vector<int16_t>(40 * 8000, 0));
  ASSERT_TRUE(e2e::eventually([&] {
    return read("sip.log").find("playback 1 played to byte 2048") != std::string::npos;
  })) << diagnostics();
  ASSERT_EQ(kill(sip_->pid(), SIGTERM), 0);
  EXPECT_EQ(sip_->wait(15000), 0) << diagnostics();
  EXPECT_THAT(read("sip.log"), HasSubstr("stop: the program is asked to end"));
  EXPECT_THAT(read("sip.log"), Not(HasSubstr("the program is killed")));
  EXPECT_THAT(read("sip.log"), HasSubstr("ATH"));
  // The caller's call was over before baresip is stopped: ended by the BYE, or, when
  // mervo-sip's socket closed before baresip's answer to it, by the port that answer met.
  // baresip's output reaches its file in full only as it ends.
  caller->stop(5000);
  const std::string out = read("baresip.out");
  const size_t stopped = out.find("terminated by signal");
  const size_t ended = std::min(out.find(" terminated (duration"), out.find("session closed"));
  EXPECT_LT(ended, stopped) << diagnostics();
  EXPECT_TRUE(std::filesystem::is_empty(path("lock"))) << "the port's lock outlives the line";
}

}  // namespace
