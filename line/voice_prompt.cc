/*
 * Reads a short voice file into memory and splits off its header, setting the outputs only once
 * the file is accepted.
 */
#include "line/voice_prompt.h"

#include <vector>

#include "codec/voice_header.h"
#include "host/service_files.h"

namespace line {

namespace {

constexpr size_t kPromptCap = 256 * 1024;  // a minute of the finest voice data is less

}  // namespace

bool read_prompt(const std::string& path, std::string* data, int* compression) {
  // One byte beyond the cap, so that a file too long shows as n > kPromptCap instead of being cut
  // short.
  std::vector<uint8_t> buf(kPromptCap + 1);
  const size_t n = host::read_head(path, buf.data(), buf.size());
  if (n <= codec::kVoiceHeaderSize || n > kPromptCap) return false;
  for (size_t i = 0; i < 5; ++i) {
    if (buf[i] != codec::kVoiceFileHeader[i]) return false;
  }
  *compression = buf[codec::kCompressionByteOffset] + 1;
  data->assign(buf.begin() + codec::kVoiceHeaderSize, buf.begin() + static_cast<long>(n));
  return true;
}

}  // namespace line
