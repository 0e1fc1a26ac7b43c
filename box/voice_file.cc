#include "box/voice_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "box/error.h"
#include "codec/adpcm.h"
#include "codec/sound_file.h"
#include "codec/voice_header.h"

namespace box {

namespace {

// Reads up to `limit` bytes of a regular file, never through a symlink.
std::string read_regular(const std::string& path, size_t limit, std::string* problem) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *problem = errno == ELOOP ? "a symbolic link, not a voice file" : std::strerror(errno);
    return "";
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *problem = "not a regular file";
    ::close(fd);
    return "";
  }
  std::string bytes;
  char buf[65536];
  while (bytes.size() < limit) {
    ssize_t r = ::read(fd, buf, std::min(sizeof buf, limit - bytes.size()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      *problem = std::strerror(errno);
      ::close(fd);
      return "";
    }
    if (r == 0) break;
    bytes.append(buf, static_cast<size_t>(r));
  }
  ::close(fd);
  return bytes;
}

struct Parsed {
  VoiceInfo info;
  int bits = 0;
};

Parsed parse_header(const std::string& bytes, size_t total) {
  Parsed p;
  std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  if (total < codec::kVoiceHeaderSize) {
    p.info.problem = "shorter than a voice file header";
    return p;
  }
  if (!codec::haszyxel(b)) {
    p.info.problem = "not a voice file (no ZyXEL header)";
    return p;
  }
  auto c = codec::compressionforbyte(b[codec::kCompressionByteOffset]);
  if (!c) {
    p.info.problem = "unknown compression";
    return p;
  }
  size_t data = total - codec::kVoiceHeaderSize;
  if (c->bits == 0) {
    p.info.problem = std::string(c->name) + " cannot be decoded on the PC";
    p.info.seconds = static_cast<double>(data) / c->rate;
    return p;
  }
  p.bits = c->bits;
  p.info.readable = true;
  p.info.seconds = static_cast<double>(codec::codewordcount(data, c->bits)) / codec::kSampleRate;
  return p;
}

}  // namespace

VoiceInfo voice_info(const std::string& path) {
  std::string problem;
  std::string head = read_regular(path, codec::kVoiceHeaderSize, &problem);
  if (!problem.empty()) return VoiceInfo{false, problem, 0};
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return VoiceInfo{false, std::strerror(errno), 0};
  return parse_header(head, static_cast<size_t>(st.st_size)).info;
}

std::vector<int16_t> decode_voice(const std::string& path) {
  std::string problem;
  // A message is at most a few MiB (maxrecblocks); a larger file is no message of ours.
  constexpr size_t kLimit = size_t{256} << 20;
  std::string bytes = read_regular(path, kLimit, &problem);
  if (!problem.empty()) throw BoxError(path + ": " + problem);
  Parsed p = parse_header(bytes, bytes.size());
  if (!p.info.readable) throw BoxError(path + ": " + p.info.problem);
  std::span<const uint8_t> data(
      reinterpret_cast<const uint8_t*>(bytes.data()) + codec::kVoiceHeaderSize,
      bytes.size() - codec::kVoiceHeaderSize);
  return codec::decode(data, p.bits);
}

std::string wav_bytes(const std::vector<int16_t>& samples, int rate) {
  auto u32 = [](std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  auto u16 = [](std::string& s, uint16_t v) {
    s += static_cast<char>(v & 0xff);
    s += static_cast<char>(v >> 8);
  };
  const uint32_t data = static_cast<uint32_t>(samples.size() * 2);
  std::string w = "RIFF";
  u32(w, 36 + data);
  w += "WAVEfmt ";
  u32(w, 16);
  u16(w, 1);  // PCM
  u16(w, 1);  // mono
  u32(w, static_cast<uint32_t>(rate));
  u32(w, static_cast<uint32_t>(rate * 2));
  u16(w, 2);
  u16(w, 16);
  w += "data";
  u32(w, data);
  w.reserve(w.size() + data);
  for (int16_t s : samples) u16(w, static_cast<uint16_t>(s));
  return w;
}

void encode_voice(const std::string& from, const std::string& to, int vsm) {
  auto c = codec::compressionforvsm(vsm);
  if (!c || c->bits == 0)
    throw BoxError("recordings use AT+VSM " + std::to_string(vsm) +
                   ", which cannot be encoded on the PC");
  try {
    std::vector<int16_t> samples = codec::readsound(from);
    codec::Encoder enc(c->bits);
    std::vector<uint8_t> data;
    enc.encode(samples, data);
    enc.finish(data);
    codec::VoiceHeaderBytes head = codec::makevoiceheader(vsm);
    codec::writefileatomic(to, head, data);
  } catch (const codec::SoundFileError& e) {
    throw BoxError(e.what());
  }
}

}  // namespace box
