/*
 * Judges a voice file by its header and its size, without reading the voice data. voice_info
 * checks length, signature and compression in that order, stops at the first failure with a
 * reason, and takes the length from message_seconds.
 */
#include "store/message_length.h"

#include <span>

#include "codec/voice_header.h"
#include "host/service_files.h"

namespace store {

double message_seconds(int64_t size, uint8_t compression) {
  const auto c = codec::compression_for_byte(compression);
  if (!c || size <= static_cast<int64_t>(codec::kVoiceHeaderSize)) return 0;
  // The rate counts bytes per second: a header followed by twice the rate in bytes gives 2.0.
  return static_cast<double>(size - static_cast<int64_t>(codec::kVoiceHeaderSize)) / c->rate;
}

VoiceInfo voice_info(const std::string& path, int64_t size) {
  VoiceInfo v;
  codec::VoiceFileHeader head{};
  size_t got = host::read_head(path, head.data(), head.size());
  if (got < head.size()) {
    v.problem = "shorter than a voice file header";
    return v;
  }
  if (!codec::has_zyxel(std::span<const uint8_t>(head.data(), head.size()))) {
    v.problem = "not a voice file (no ZyXEL header)";
    return v;
  }
  const uint8_t byte = head[codec::kCompressionByteOffset];
  const auto c = codec::compression_for_byte(byte);
  if (!c) {
    v.problem = "unknown compression";
    return v;
  }
  // Set before the decoding check, so that a recording the PC cannot decode still reports its
  // length.
  v.seconds = message_seconds(size, byte);
  if (c->bits == 0) {
    v.problem = std::string(c->name) + " cannot be decoded on the PC";
  } else {
    v.readable = true;
  }
  return v;
}

}  // namespace store
