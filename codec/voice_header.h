// The 16-byte header in front of every voice file, and what its compression byte means.
//
// A voice file starts with the letters "ZyXEL", the value 2, four zero bytes, the compression
// byte at offset 10 and five more zero bytes; the modem's voice data follow to the end of the
// file. The compression byte is the AT+VSM value under which the data was recorded, minus 1.
// Only that byte matters to the modem when the file is played; the other bytes are written but
// never checked by the answering machine.
//
// This is the one description of the header for the whole tree: the voice engine writes it in
// front of every recording (voice/voice_file.h takes its VoiceFileHeader from here), and the
// PC-side tools and the simulator read and write it. It lives beside the layers, in the codec,
// because what a compression byte means (bits, rate) is the codec's knowledge; it is
// header-only and needs nothing but the standard library, so the voice engine includes it
// without linking the codec's sound-file libraries. See doc/voice-file.md.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace codec {

constexpr size_t kVoiceHeaderSize = 16;
constexpr size_t kCompressionByteOffset = 10;

using VoiceFileHeader = std::array<uint8_t, kVoiceHeaderSize>;

// The header with compression byte 0.
constexpr VoiceFileHeader kVoiceFileHeader = {'Z', 'y', 'X', 'E', 'L', 2, 0, 0,
                                              0,   0,   0,   0,   0,   0, 0, 0};

// The compression byte for the AT+VSM value `vsm`: the value minus 1, modulo 256.
constexpr uint8_t compression_byte(int vsm) {
  return static_cast<uint8_t>((vsm - 1) & 0xff);
}

// The compression byte for an AT+VSM value written as text, as the settings hold it: its
// numeric value minus 1, modulo 256. A text that is empty or not a decimal number (with an
// optional sign) counts as 0, which gives 255.
constexpr uint8_t compression_byte(std::string_view vsm) {
  size_t i = 0;
  bool negative = false;
  if (i < vsm.size() && (vsm[i] == '+' || vsm[i] == '-')) negative = vsm[i++] == '-';
  if (i == vsm.size()) return compression_byte(0);
  unsigned value = 0;  // modulo 256 is all that counts, so any length is safe
  for (; i < vsm.size(); ++i) {
    if (vsm[i] < '0' || vsm[i] > '9') return compression_byte(0);
    value = (value * 10 + static_cast<unsigned>(vsm[i] - '0')) & 0xff;
  }
  return compression_byte(negative ? -static_cast<int>(value) : static_cast<int>(value));
}

// What a compression byte stands for.
struct Compression {
  int vsm;                  // the modem's AT+VSM value (header byte + 1)
  int bits;                 // bits per sample for the ADPCM codec; 0 when it cannot be converted
  int rate;                 // voice data bytes per second (9600 samples per second)
  bool guessed;             // the bit layout is a guess (the "new" 3-bit scheme)
  std::string_view name;    // short name, e.g. "ADPCM 3-bit"
  std::string_view detail;  // one sentence for people
};

// The known compressions, by AT+VSM value: 1 CELP (no public description, cannot be converted
// on the PC), 2/3/4 ADPCM with 2/3/4 bits, 30 the "new" 3-bit ADPCM of later firmware, whose
// packing is unknown and taken to be the 3-bit one.
constexpr Compression kCompressions[] = {
    {1, 0, 1200, false, "CELP",
     "CELP, 1200 bytes per second; the modem can play it, but it cannot be "
     "converted on the PC"},
    {2, 2, 2400, false, "ADPCM 2-bit", "ADPCM, 2 bits per sample, 2400 bytes per second"},
    {3, 3, 3600, false, "ADPCM 3-bit", "ADPCM, 3 bits per sample, 3600 bytes per second"},
    {4, 4, 4800, false, "ADPCM 4-bit", "ADPCM, 4 bits per sample, 4800 bytes per second"},
    {30, 3, 3600, true, "new 3-bit ADPCM",
     "the \"new\" 3-bit ADPCM; its packing is not known, reading it as 3-bit ADPCM is a guess"},
};

// The entry for an AT+VSM value, or nothing for an unknown one.
inline std::optional<Compression> compression_for_vsm(int vsm) {
  for (const Compression& c : kCompressions) {
    if (c.vsm == vsm) return c;
  }
  return std::nullopt;
}

// The entry for a header's compression byte, or nothing for an unknown byte.
inline std::optional<Compression> compression_for_byte(uint8_t byte) {
  return compression_for_vsm(byte + 1);
}

// The header the answering machine writes for data recorded under AT+VSM `vsm`.
constexpr VoiceFileHeader make_voice_header(int vsm) {
  VoiceFileHeader h = kVoiceFileHeader;
  h[kCompressionByteOffset] = compression_byte(vsm);
  return h;
}

// True when `bytes` begins with the letters "ZyXEL".
inline bool has_zyxel(std::span<const uint8_t> bytes) {
  static constexpr uint8_t kLetters[] = {'Z', 'y', 'X', 'E', 'L'};
  if (bytes.size() < sizeof kLetters) return false;
  for (size_t i = 0; i < sizeof kLetters; ++i) {
    if (bytes[i] != kLetters[i]) return false;
  }
  return true;
}

}  // namespace codec
