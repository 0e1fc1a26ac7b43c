// Recordings that are no message: a hang-up after the beep leaves tone or silence, which the
// store takes out after the call and tidy takes out later, by the one rule on voice.
#include "store/hang_ups.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>

#include "codec/adpcm.h"
#include "codec/voice_header.h"
#include "store/renumber.h"
#include "testkit/box_fixture.h"

namespace store {
namespace {

namespace fs = std::filesystem;
using testkit::BoxFixture;

std::string voice_file(const std::vector<int16_t>& samples) {
  const codec::VoiceFileHeader h = codec::make_voice_header(3);
  std::vector<uint8_t> data = codec::encode(samples, 3);
  return std::string(h.begin(), h.end()) + std::string(data.begin(), data.end());
}

// `seconds` of the busy tone, 480+620 Hz in a 0.5 s cadence.
std::string busy_tone(double seconds) {
  std::vector<int16_t> s(static_cast<size_t>(seconds * codec::kSampleRate));
  for (size_t i = 0; i < s.size(); ++i) {
    double t = static_cast<double>(i) / codec::kSampleRate;
    if (std::fmod(t, 1.0) < 0.5) {
      s[i] = static_cast<int16_t>(9000 * (std::sin(2 * std::numbers::pi * 480 * t) +
                                          std::sin(2 * std::numbers::pi * 620 * t)));
    }
  }
  return voice_file(s);
}

// The shipped greeting: speech.
std::string spoken() {
  std::ifstream in(fs::path(__FILE__).parent_path().parent_path() / "install/voice/HELLO.VOI",
                   std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

struct Installed {
  BoxFixture f;
  // What a call filed, as the line supervisor finds it.
  std::vector<FiledMessage> filed_since(const StoreSnapshot& before) {
    return filed_between(f.root() + "/voice", before, snapshot_store(f.root() + "/voice"));
  }
};

TEST(HangUps, WhatTheCallFiledWithoutVoiceIsTakenOut) {
  Installed in;
  in.f.raw("0.voi", in.f.voice_file("old short", 0.5), 0);  // not this call's: left alone
  in.f.next_idx(1);
  const StoreSnapshot before = snapshot_store(in.f.root() + "/voice");
  in.f.raw("1.voi", busy_tone(5), 10);  // hung up at the beep: 5 s of the busy tone
  in.f.raw("2.voi", spoken(), 20);
  const std::vector<FiledMessage> filed = in.filed_since(before);
  ASSERT_EQ(filed.size(), 2u);

  const auto gone = take_out_hang_ups(in.f.root(), ".\\voice\\", filed, kMinMessageSeconds, 1000);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].name, "1.voi");
  EXPECT_EQ(in.f.list(), "0.voi2.voi");  // the spoken message moved up to 1
  EXPECT_EQ(in.f.next_idx(), 1);
  EXPECT_TRUE(in.f.strays().empty());
  // 0 keeps every recording.
  in.f.raw("2.voi", busy_tone(3), 30);
  EXPECT_TRUE(
      take_out_hang_ups(in.f.root(), ".\\voice\\", in.filed_since(before), 0, 1000).empty());
}

TEST(HangUps, TidyJudgesByVoiceNotByLength) {
  BoxFixture f;
  f.raw("0.voi", busy_tone(6), 0);
  f.raw("1.voi", spoken(), 10);
  f.raw("2.voi", voice_file(std::vector<int16_t>(4 * codec::kSampleRate)), 20);  // silence
  StoreHost h(f.root());
  Store st(h, ".\\voice\\", f.root() + "/voice");
  EXPECT_EQ(tidy(st, "333", kMinMessageSeconds), (std::vector<uint16_t>{0, 2}));
  EXPECT_EQ(f.list(), "1.voi");
}

TEST(HangUps, TheStoreInUseRefusesAndChangesNothing) {
  Installed in;
  const StoreSnapshot before = snapshot_store(in.f.root() + "/voice");
  in.f.raw("0.voi", busy_tone(5), 10);
  StoreHost h(in.f.root());
  Store st(h, ".\\voice\\", in.f.root() + "/voice");
  auto held = lock_store(st, 0);
  try {
    take_out_hang_ups(in.f.root(), ".\\voice\\", in.filed_since(before), 2, 0);
    FAIL() << "no error";
  } catch (const StoreError& e) {
    EXPECT_EQ(e.kind(), StoreError::Kind::kBusy);
  }
  EXPECT_EQ(in.f.list(), "0.voi");
  // A call that left a message needs no lock at all: the next call is never held up by it.
  const StoreSnapshot spoken_before = snapshot_store(in.f.root() + "/voice");
  in.f.raw("1.voi", spoken(), 20);
  EXPECT_TRUE(
      take_out_hang_ups(in.f.root(), ".\\voice\\", in.filed_since(spoken_before), 2, 0).empty());
}

}  // namespace
}  // namespace store
