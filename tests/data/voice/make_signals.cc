// Writes the test signals of the voice reference data as 16-bit mono WAV files at 9600 Hz into
// the directory given as the only argument. Built and run by ./remake; it needs nothing but a
// C++ compiler, so the signals are the project's own and the same on every machine.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int kRate = 9600;

std::vector<int16_t> sine() {
  std::vector<int16_t> s(kRate);  // one second of 1 kHz at half scale
  for (int i = 0; i < kRate; ++i) {
    s[i] = static_cast<int16_t>(std::lround(16384 * std::sin(2 * M_PI * 1000 * i / kRate)));
  }
  return s;
}

std::vector<int16_t> chirp() {
  std::vector<int16_t> s;
  double phase = 0;
  for (int i = 0; i < kRate / 2; ++i) {
    phase += 2 * M_PI * (100 + 4000.0 * i / (kRate / 2)) / kRate;  // 100 Hz up to 4.1 kHz
    s.push_back(static_cast<int16_t>(std::lround(20000 * std::sin(phase))));
  }
  return s;
}

std::vector<int16_t> noise() {
  std::vector<int16_t> s;
  uint32_t x = 2463534242u;  // xorshift32: the same numbers everywhere
  for (int i = 0; i < kRate / 2; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s.push_back(static_cast<int16_t>(static_cast<int32_t>(x % 24001) - 12000));
  }
  return s;
}

// Full-scale square wave with a pause: the step size runs to its top and falls back.
std::vector<int16_t> square() {
  std::vector<int16_t> s;
  for (int i = 0; i < kRate / 2; ++i) {
    bool quiet = i >= kRate / 4 && i < kRate / 4 + 600;
    s.push_back(quiet ? int16_t{0} : (i / 16) % 2 ? int16_t{-32768} : int16_t{32767});
  }
  return s;
}

bool write_wav(const std::string& path, const std::vector<int16_t>& samples) {
  std::vector<uint8_t> b;
  auto put = [&b](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  auto tag = [&b](const char* t) { b.insert(b.end(), t, t + 4); };
  const uint32_t data = static_cast<uint32_t>(samples.size() * 2);
  tag("RIFF");
  put(36 + data, 4);
  tag("WAVE");
  tag("fmt ");
  put(16, 4);
  put(1, 2);  // PCM
  put(1, 2);  // mono
  put(kRate, 4);
  put(2 * kRate, 4);
  put(2, 2);
  put(16, 2);
  tag("data");
  put(data, 4);
  for (int16_t v : samples) put(static_cast<uint16_t>(v), 2);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = std::fwrite(b.data(), 1, b.size(), f) == b.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_signals DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  bool ok = write_wav(dir + "/sine.wav", sine()) && write_wav(dir + "/chirp.wav", chirp()) &&
            write_wav(dir + "/noise.wav", noise()) && write_wav(dir + "/square.wav", square());
  if (!ok) std::perror("make_signals");
  return ok ? 0 : 1;
}
