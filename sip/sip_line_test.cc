/*
 * Tests SipLine between a fake modem and a fake call, both of which write down what they are told.
 * Events and hook changes are fed in by hand, and time moves only through run_to(), so the
 * recorded strings show the order and the millisecond of what happened. One test covers ringing
 * and caller ID, one the hook against the call's phases, and one the voice and keys in both
 * directions.
 */
#include "sip/sip_line.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "codec/adpcm.h"

namespace sip {
namespace {

// The modem as the line sees it, on a clock of the test's own; it records what it was told.
class FakeModem : public sim::ModemSide {
 public:
  sim::Micros now() const override { return now_; }
  void at(sim::Micros due, std::function<void()> fn) override {
    tasks_.emplace(due, std::move(fn));
  }
  void note(const std::string& text) override { notes += text + "\n"; }
  bool off_hook() const override { return off_hook_; }
  sim::Mode mode() const override { return mode_; }
  uint64_t session() const override { return 1; }
  int vsm() const override { return 3; }
  // In bytes a second: 9600 samples of 3 bits make 3600.
  int play_rate() const override { return 3600; }
  sim::Micros silence_time() const override { return sim::kSecond; }
  void ring() override { said += "RING@" + std::to_string(now_ / 1000) + " "; }
  void caller_id(const sim::CallerId& id) override {
    said += "CID " + id.number + "/" + id.name + "@" + std::to_string(now_ / 1000) + " ";
  }
  void voice(std::string_view data) override { received += data; }
  void tone(char event) override { tones += event; }
  void far_end_hangs_up(const std::string& how) override { said += "GONE(" + how + ") "; }

  // Runs the timers up to `t`.
  void run_to(sim::Micros t) {
    // The clock stops at each task's due time, so a task that sets another from now() gets the
    // right base, and new tasks due by `t` run in the same call. The task is erased before it runs
    // because it may add to the map.
    while (!tasks_.empty() && tasks_.begin()->first <= t) {
      auto it = tasks_.begin();
      now_ = it->first;
      auto fn = std::move(it->second);
      tasks_.erase(it);
      fn();
    }
    now_ = t;
  }
  void set_hook(sim::Line& line, bool off) {
    // Set before the line is told, since SipLine::off_hook() asks the modem.
    off_hook_ = off;
    line.hook(off);
  }

  // `said` stamps rings and caller IDs with the time in milliseconds.
  std::string said, notes, tones, received;
  sim::Mode mode_ = sim::Mode::kCommand;

 private:
  sim::Micros now_ = 0;
  bool off_hook_ = false;
  // Ordered by due time; tasks due at the same moment keep the order they were added in.
  std::multimap<sim::Micros, std::function<void()>> tasks_;
};

class FakeCall : public CallControl {
 public:
  void answer() override { done += "answer "; }
  void hang_up() override { done += "hang_up "; }
  void send_voice(std::span<const int16_t> pcm, bool last) override {
    // Counts samples, not calls or frames.
    sent += pcm.size();
    if (last) done += "last ";
  }
  void drop_voice() override { done += "drop "; }
  void line_free(bool f) override { free = f; }
  std::string done;
  size_t sent = 0;
  bool free = true;
};

struct SipLineTest : ::testing::Test {
  void SetUp() override { line.start(modem); }
  FakeModem modem;
  FakeCall call;
  // Declared after `call`, which it holds by reference. The 2 s ring interval puts the caller ID
  // at 1 s.
  SipLine line{call, 2};
};

TEST_F(SipLineTest, RingsEveryIntervalWithTheCallerIdAfterTheFirstUntilTheCancel) {
  line.offered({"5550100", "Carl"});
  EXPECT_FALSE(call.free);
  // 4.5 s covers the rings at 0, 2 and 4 s; the one due at 6 s is still pending when the CANCEL
  // comes.
  modem.run_to(4500 * 1000);
  EXPECT_EQ(modem.said, "RING@0 CID 5550100/Carl@1000 RING@2000 RING@4000 ");
  line.missed("CANCEL");
  // The pending ring runs at 6 s, finds its generation stale and sets no further timer. The clock
  // stands at 20 s afterwards, where the next call starts.
  modem.run_to(20 * sim::kSecond);
  EXPECT_EQ(modem.said, "RING@0 CID 5550100/Carl@1000 RING@2000 RING@4000 ");  // no more
  EXPECT_TRUE(call.free);
  EXPECT_NE(modem.notes.find("missed call after 3 rings"), std::string::npos);
  // A withheld number gives no name.
  modem.said.clear();
  line.offered({"P", "Secret"});
  modem.run_to(22 * sim::kSecond);
  // The 26 characters end two letters into the ring at 22 s, which runs because run_to() includes
  // tasks due exactly at its limit.
  EXPECT_EQ(modem.said.substr(0, 26), "RING@20000 CID P/@21000 RI");
}

TEST_F(SipLineTest, OffHookAnswersOnHookHangsUpAndTheCallersByeIsTheBusyTone) {
  modem.set_hook(line, true);  // off-hook with no call: nothing to answer
  EXPECT_EQ(call.done, "");
  // Off-hook alone takes the line, even with no call.
  EXPECT_FALSE(call.free);
  modem.set_hook(line, false);
  line.offered({"1", ""});
  modem.set_hook(line, true);
  EXPECT_EQ(call.done, "answer ");
  modem.run_to(10 * sim::kSecond);
  EXPECT_EQ(modem.said, "RING@0 ");  // the caller ID never came: answered before it
  line.ended("BYE");
  EXPECT_EQ(modem.said, "RING@0 GONE(the caller hung up: BYE) ");
  modem.set_hook(line, false);
  // The "drop" comes from ended(); going on-hook afterwards adds nothing.
  EXPECT_EQ(call.done, "answer drop ");  // no BYE of ours after the caller's
  EXPECT_TRUE(call.free);
  // And hanging up an answered call is a BYE.
  line.offered({"2", ""});
  modem.set_hook(line, true);
  modem.set_hook(line, false);
  EXPECT_EQ(call.done, "answer drop answer hang_up ");
}

TEST_F(SipLineTest, PlayedVoiceGoesOutInFramesAndTheCallersVoiceComesIn) {
  line.offered({"1", ""});
  modem.set_hook(line, true);
  sim::Session p;
  p.vsm = 3;
  // One second at 9600 samples a second, so about 3600 bytes once encoded and 8000 samples at the
  // call's rate.
  std::vector<int16_t> sine(9600);
  for (size_t i = 0; i < sine.size(); ++i)
    sine[i] = static_cast<int16_t>(5000 * std::sin(2 * M_PI * 500 * double(i) / 9600));
  const std::vector<uint8_t> data = codec::encode(sine, 3);
  p.data.assign(data.begin(), data.end());
  line.playback_begins(p);
  EXPECT_EQ(line.next_played_wanted(), 72);  // 20 ms of 3-bit voice
  // Reports progress in the 20 ms steps the line asked for; playback_ends() sends what is left.
  for (int64_t n = 72; n <= static_cast<int64_t>(p.data.size()); n += 72) line.played(p, n);
  EXPECT_EQ(call.sent % kFrameSamples, 0u);  // whole frames while it plays
  p.ended_by = "DLE ETX";
  line.playback_ends(p);
  // Two frames of tolerance leave room for resampling and for the last frame, which is sent whole
  // even if only partly filled.
  EXPECT_NEAR(double(call.sent), 8000, 2 * kFrameSamples);
  EXPECT_NE(call.done.find("last"), std::string::npos);

  // The caller's voice during a receive: 1 s in, 3600 bytes out; keys in band too.
  sim::Session r;
  r.vsm = 3;
  line.reception_begins(r);
  std::vector<int16_t> frame(kFrameSamples);
  // 50 frames of 160 samples are one second. The phase runs on over f * 160 + i, so the tones have
  // no jumps between frames.
  for (int f = 0; f < 50; ++f) {
    for (int i = 0; i < kFrameSamples; ++i)
      frame[i] = static_cast<int16_t>(3000 * (std::sin(2 * M_PI * 770 * (f * 160 + i) / 8000.) +
                                              std::sin(2 * M_PI * 1336 * (f * 160 + i) / 8000.)));
    line.heard(frame);
  }
  EXPECT_NEAR(double(modem.received.size()), 3600, 400);
  // 770 Hz with 1336 Hz is the DTMF pair for 5. Held for the whole second, it has to count as one
  // key.
  EXPECT_EQ(modem.tones, "5");
  // A telephone event skips the tone watch's detection and goes to the modem directly.
  line.key('#');
  EXPECT_EQ(modem.tones, "5#");
}

}  // namespace
}  // namespace sip
