// mervo-sip end to end with the caller's keys as RFC 4733 telephone events: baresip (package
// baresip) calls mervo-sip with the real mervo-line and mervo on its line, cuts the greeting
// short with "#", keys mailbox 333 and its password, and hears the mailbox's message played
// back. baresip is driven through its ctrl_tcp module, so each key goes when the modem's log
// shows mervo listening for it; it sends keys as telephone events only, never as tones in the
// voice (its voice is silence). Without baresip the test is skipped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "codec/sound_file.h"
#include "codec/voice_stream.h"
#include "tests/e2e_harness.h"
#include "tests/sip_peers.h"

namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

const char kBaresip[] = "/usr/bin/baresip";

// The message waiting in mailbox 333: 4 s of a tone sliding from 300 Hz to 3 kHz whose loudness
// rises and falls unevenly, so that its shape alone finds it among the prompts in a recording.
std::vector<int16_t> message_signal(int rate) {
  const double seconds = 4;
  std::vector<int16_t> s(static_cast<size_t>(seconds * rate));
  double phase = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const double t = double(i) / rate;
    phase += 2 * M_PI * (300 + 2700 * t / seconds) / rate;
    const double level = 0.55 + 0.45 * std::sin(2 * M_PI * 1.7 * t) * std::cos(2 * M_PI * 0.45 * t);
    s[i] = static_cast<int16_t>(9000 * level * std::sin(phase));
  }
  return s;
}

// The time of the first line of mervo-sip's log that holds `text` (seconds since its start), or
// -1 when there is none.
double log_time(const std::string& log, const std::string& text) {
  const size_t at = log.find(text);
  if (at == std::string::npos) return -1;
  const size_t line = log.rfind('\n', at);
  return std::strtod(log.c_str() + (line == std::string::npos ? 0 : line + 1), nullptr);
}

// The keys the log says the caller sent, in order, each with the way it came: `# (RFC 4733)`.
std::vector<std::string> keys_logged(const std::string& log) {
  std::vector<std::string> out;
  const std::string mark = "the caller keys \"";
  for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
    const size_t key = at + mark.size(), end = log.find('\n', key);
    std::string k = log.substr(key, end == std::string::npos ? std::string::npos : end - key);
    k.erase(std::remove(k.begin(), k.end(), '"'), k.end());
    out.push_back(k);
  }
  return out;
}

class SipKeysE2E : public e2e::ScratchDir {
 protected:
  void SetUp() override {
    e2e::ScratchDir::SetUp();
    if (!e2e::have_program(kBaresip)) GTEST_SKIP() << "baresip is not installed";
    inst_ = path("inst");
    ASSERT_TRUE(lay_out_installation(inst_));  // mailbox 333 with the password 42
    mkdir(path("lock").c_str(), 0755);
    settings();
    // One message in mailbox 333, not yet heard.
    codec::write_sound(path("message.wav"), message_signal(9600), 9600);
    codec::encode_voice_file(path("message.wav"), inst_ + "/voice/333/0.voi", 3);
    write("inst/voice/333/next.idx", "0\r\n");
  }
  // mervo.toml with a free port for mervo-sip to listen on.
  void settings() {
    sip_port_ = e2e::free_udp_port();
    write("inst/mervo.toml", "[line]\nlock_dir = \"" + path("lock") +
                                 "\"\n[sip]\nlisten = \"127.0.0.1:" + std::to_string(sip_port_) +
                                 "\"\nring_interval_s = 1\n");
  }
  // mervo-sip at path("link") running mervo-line for one call, once mervo-line has the port.
  void start_line_on_sip() {
    sip_ =
        e2e::start_mervo_sip({BIN_DIR "/mervo-sip", "--log", path("sip.log"), path("link"), inst_,
                              "--", BIN_DIR "/mervo-line", "--calls", "1", path("link"), inst_},
                             path("sip.out"), [&] { settings(); });
    ASSERT_TRUE(sip_) << read("sip.out");
    ASSERT_TRUE(e2e::eventually([&] {
      return read("sip.out").find("answering at ring") != std::string::npos;
    })) << read("sip.out");
  }
  // baresip as the caller "Anna Berg" <sip:5551234@127.0.0.1>, quiet, dialling mervo-sip; what
  // it hears lands in path("snd").
  void call() {
    mkdir(path("baresip").c_str(), 0755);
    mkdir(path("snd").c_str(), 0755);
    // Quiet for longer than the call takes: the call would end with the file.
    codec::write_sound(path("quiet.wav"), std::vector<int16_t>(150 * 8000, 0), 8000);
    const int control_port = e2e::free_tcp_port();
    write("baresip/config",
          "poll_method epoll\nsip_listen 127.0.0.1:" + std::to_string(e2e::free_udp_port()) +
              "\nnet_interface 127.0.0.1\naudio_source aufile," + path("quiet.wav") +
              "\naudio_alert aufile,/dev/null\naudio_srate 8000\naudio_channels 1\n"
              "module_path /usr/lib/baresip/modules\nmodule g711.so\nmodule aufile.so\n"
              "module sndfile.so\nsnd_path " +
              path("snd") +
              "\nmodule_app menu.so\nmodule_app account.so\nmodule_app ctrl_tcp.so\n"
              "ctrl_tcp_listen 127.0.0.1:" +
              std::to_string(control_port) + "\n");
    write("baresip/accounts", "\"Anna Berg\" <sip:5551234@127.0.0.1>;regint=0;audio_codecs=PCMU\n");
    write("baresip/contacts", "");
    caller_ = std::make_unique<e2e::Background>(
        std::vector<std::string>{kBaresip, "-4", "-f", path("baresip")}, path("baresip.out"));
    ASSERT_TRUE(control_.connect(control_port)) << read("baresip.out");
    ASSERT_TRUE(control_.command("dial", "sip:mervo@127.0.0.1:" + std::to_string(sip_port_)))
        << control_.transcript();
  }
  // Waits until mervo-sip's log holds `text`.
  bool logged(const std::string& text, int ms = 30000) {
    return e2e::eventually([&] { return read("sip.log").find(text) != std::string::npos; }, ms);
  }
  // The key as a telephone event, once the modem's log holds `when`.
  void key_when(const std::string& when, char key) {
    ASSERT_TRUE(logged(when)) << "waiting to key " << key << diagnostics();
    ASSERT_TRUE(control_.command("sndcode", std::string(1, key))) << control_.transcript();
  }
  // What the caller heard (baresip's recording of the decoded voice), at 8000 Hz.
  std::vector<int16_t> heard() { return e2e::baresip_heard(path("snd")); }
  std::string diagnostics() {
    const std::string log = read("sip.log"), bs = read("baresip.out");
    return "\n--- mervo-sip\n" + read("sip.out") + "\n--- its log (tail)\n" +
           log.substr(log.size() > 4000 ? log.size() - 4000 : 0) + "\n--- baresip (tail)\n" +
           bs.substr(bs.size() > 3000 ? bs.size() - 3000 : 0) + "\n--- baresip's control\n" +
           control_.transcript();
  }

  std::string inst_;
  int sip_port_ = 0;
  std::unique_ptr<e2e::Background> sip_, caller_;
  e2e::BaresipControl control_;
};

// The owner's call: "#" two seconds into the greeting stops it; mailbox 333 and the password 42
// are keyed a digit at a time, each while mervo listens for tones (a key during the entry's
// prompt is not kept, doc/call-flow.md); the message plays; "*" after it and "*" after the
// goodbye end the call. Every key reaches the modem exactly once; the caller hears the stored
// message as closely as the greeting (two codecs on the way); the message counts as heard.
TEST_F(SipKeysE2E, TheOwnerKeysInByTelephoneEventsAndHearsTheMessage) {
  ASSERT_NO_FATAL_FAILURE(start_line_on_sip());
  ASSERT_NO_FATAL_FAILURE(call());
  // The modem logs every 1024 bytes played: 7168 are two seconds of 3-bit voice.
  ASSERT_NO_FATAL_FAILURE(key_when("playback 1 played to byte 7168", '#'));
  // Receive sessions: 1-3 the mailbox digits, 4-5 the password, 6 after SENDCOM.VOI, 7 after
  // BYE2.VOI.
  const std::string keys = "33342**";
  for (size_t i = 0; i < keys.size(); ++i)
    ASSERT_NO_FATAL_FAILURE(key_when("receive " + std::to_string(i + 1) + " begins", keys[i]));
  ASSERT_EQ(sip_->wait(60000), 0) << diagnostics();
  // mervo-line hung up: baresip closes the call and its recording.
  EXPECT_TRUE(control_.event_seen("CALL_CLOSED")) << diagnostics();
  control_.command("quit");
  caller_->wait(5000);

  const std::string log = read("sip.log");
  EXPECT_THAT(keys_logged(log),
              ElementsAreArray({"# (RFC 4733)", "3 (RFC 4733)", "3 (RFC 4733)", "3 (RFC 4733)",
                                "4 (RFC 4733)", "2 (RFC 4733)", "* (RFC 4733)", "* (RFC 4733)"}));

  const std::vector<nlohmann::json> calls = e2e::json_lines(read("inst/calls.jsonl"));
  ASSERT_EQ(calls.size(), 1u) << read("inst/calls.jsonl");
  EXPECT_EQ(calls[0].value("caller_number", ""), "5551234");
  EXPECT_EQ(calls[0].value("caller_name", ""), "Anna Berg");
  EXPECT_EQ(calls[0].value("answered", false), true);
  EXPECT_EQ(calls[0]["exit_code"], 0) << calls[0].dump();
  EXPECT_EQ(calls[0]["messages"], nlohmann::json::array()) << calls[0].dump();
  // The owner reached the message: nothing is left unheard.
  EXPECT_FALSE(std::filesystem::exists(inst_ + "/voice/333/next.idx"));
  EXPECT_TRUE(std::filesystem::exists(inst_ + "/voice/333/0.voi"));

  // What the caller heard holds the message: found by its shape, then matched half a second at
  // a time (3-bit ADPCM is in the reference; G.711 and two resamplings leave some 37 dB, a
  // window with a dropout matches far worse).
  const std::vector<int16_t> h = heard();
  const std::vector<int16_t> message = e2e::voice_file_samples(inst_ + "/voice/333/0.voi");
  ASSERT_GT(h.size(), message.size()) << diagnostics();
  const e2e::WindowsHeard w = e2e::windows_heard(message, h);
  ASSERT_EQ(w.windows(), message.size() / 4000);
  EXPECT_GT(w.median(), 30);
  EXPECT_GE(w.clean, int(w.windows()) - 2) << "more than two half-seconds of the message were hurt";

  // The greeting until the key: where it starts in the recording, then how far it is heard.
  // The recording begins with the answer, so the key's place in it is its time after the answer
  // in mervo-sip's log (the event takes no measurable time over the loopback).
  const std::vector<int16_t> greeting = e2e::voice_file_samples(inst_ + "/voice/HELLO.VOI");
  const std::vector<int16_t> head(greeting.begin(), greeting.begin() + 8000);
  const e2e::SoundMatch start = e2e::locate(head, h);
  ASSERT_GT(start.snr_db, 20);
  // The end of the last 0.1 s that matches, in steps of 20 ms.
  const double heard_until = e2e::heard_until(greeting, h, start.offset, 160);
  const double key_at = log_time(log, "the caller keys \"#\"") - log_time(log, "answered (200 OK)");
  EXPECT_GT(heard_until, key_at) << "the greeting was not heard up to the key";
  EXPECT_LT(heard_until - key_at, 2.0);
  std::printf(
      "[ figures  ] the message heard: SNR per 0.5 s min %.1f median %.1f max %.1f dB, %d of "
      "%zu windows clean; RFC 4733 key to silence at the caller's ear: %.2f s (greeting from "
      "%.3f s, heard until %.2f s, key at %.2f s)\n",
      w.snr_db.front(), w.median(), w.snr_db.back(), w.clean, w.windows(), heard_until - key_at,
      double(start.offset) / 8000, heard_until, key_at);
}

}  // namespace
