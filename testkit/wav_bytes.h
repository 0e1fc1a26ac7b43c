// A plain 16-bit mono WAV file, written byte by byte as a reader expects it: the 44-byte
// header, then the samples little-endian. Tests compare against it or feed it to outside tools,
// so it is spelled out here rather than taken from the code under test.
#pragma once

#include <cstdint>
#include <vector>

namespace testkit {

inline std::vector<uint8_t> wav_bytes(const std::vector<int16_t>& samples, uint32_t rate) {
  std::vector<uint8_t> b;
  auto put = [&b](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  // Byte by byte: a range insert here draws a false overflow warning from GCC 12.
  auto tag = [&b](const char* t) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(t[i]));
  };
  const uint32_t data = static_cast<uint32_t>(samples.size() * 2);
  tag("RIFF");
  put(36 + data, 4);
  tag("WAVE");
  tag("fmt ");
  put(16, 4);
  put(1, 2);  // PCM
  put(1, 2);  // mono
  put(rate, 4);
  put(rate * 2, 4);
  put(2, 2);
  put(16, 2);
  tag("data");
  put(data, 4);
  for (int16_t v : samples) put(static_cast<uint16_t>(v), 2);
  return b;
}

}  // namespace testkit
