// The spoken prompts shipped with the installation: every one is there, is a 3-bit voice file
// with the answering machine's header, and holds speech (not silence, not a clipped mess).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "codec/adpcm.h"
#include "codec/voice_header.h"

namespace tools {
namespace {

namespace fs = std::filesystem;

const fs::path kInstall = fs::path(__FILE__).parent_path().parent_path() / "install";

TEST(InstallationPrompts, EveryPromptIsThreeBitSpeech) {
  std::vector<std::string> names = {
      "voice/HELLO.VOI",     "voice/INSTRUCT.VOI",  "voice/GIVEID.VOI",  "voice/GIVEPWD.VOI",
      "voice/BYE.VOI",       "voice/NONEWS.VOI",    "voice/SENDCOM.VOI", "voice/BYE2.VOI",
      "voice/333/HELLO.VOI", "voice/numbers/#.VOI", "owner.voi"};
  for (char d = '0'; d <= '9'; ++d) names.push_back(std::string("voice/numbers/") + d + ".VOI");
  for (const std::string& name : names) {
    std::ifstream f(kInstall / name, std::ios::binary);
    ASSERT_TRUE(f) << name;
    std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(f), {}};
    ASSERT_GT(bytes.size(), codec::kVoiceHeaderSize + 1800) << name;  // at least half a second
    codec::VoiceFileHeader h = codec::make_voice_header(3);
    EXPECT_TRUE(std::equal(h.begin(), h.end(), bytes.begin())) << name;
    std::vector<int16_t> s = codec::decode(std::span(bytes).subspan(codec::kVoiceHeaderSize), 3);
    double energy = 0;
    size_t loud = 0, clipped = 0;
    for (int16_t v : s) {
      energy += static_cast<double>(v) * v;
      loud += std::abs(v) > 3000;
      clipped += v == 32767 || v == -32768;
    }
    double rms = std::sqrt(energy / static_cast<double>(s.size()));
    EXPECT_GT(rms, 1000) << name;
    EXPECT_GT(loud, s.size() / 20) << name;
    EXPECT_LT(clipped, s.size() / 1000 + 1) << name;
    EXPECT_LT(s.size(), 9600u * 40) << name << " is longer than a prompt should be";
  }
}

}  // namespace
}  // namespace tools
