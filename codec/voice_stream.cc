// Voice files decoded and encoded in bounded pieces.
#include "codec/voice_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

namespace codec {
namespace {

// Codewords per piece: 2, 3 or 4 times 64 KiB of voice data, 1 MiB of samples, which is long
// enough for the vector lanes (a quarter of a million samples and more) and small beside the
// memory of the program.
constexpr size_t kPieceCodewords = size_t{1} << 19;

// An open file, closed on every path.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// Opens `path` for reading and returns its size; throws for a directory or an error.
uint64_t open_for_reading(const std::string& path, Fd& f) {
  f.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) throw SoundFileError("cannot open " + path + ": " + std::strerror(errno));
  struct stat st {};
  if (fstat(f.fd, &st) != 0) {
    throw SoundFileError("cannot read " + path + ": " + std::strerror(errno));
  }
  if (S_ISDIR(st.st_mode)) throw SoundFileError("cannot read " + path + ": it is a directory");
  return static_cast<uint64_t>(std::max<off_t>(st.st_size, 0));
}

// Reads up to `count` bytes at `offset`; returns how many (fewer only at the end of the file).
size_t read_at(int fd, const std::string& path, uint8_t* out, size_t count, uint64_t offset) {
  size_t done = 0;
  while (done < count) {
    ssize_t n = pread(fd, out + done, count - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw SoundFileError("cannot read " + path + ": " + std::strerror(errno));
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

VoiceFileInfo read_info(const std::string& path, Fd& f) {
  VoiceFileInfo info;
  info.file_bytes = open_for_reading(path, f);
  size_t got = read_at(f.fd, path, info.header.data(), kVoiceHeaderSize, 0);
  info.has_header = got == kVoiceHeaderSize && info.file_bytes >= kVoiceHeaderSize;
  if (got < kVoiceHeaderSize) info.file_bytes = std::min<uint64_t>(info.file_bytes, got);
  if (info.has_header) {
    info.compression = compression_for_byte(info.header[kCompressionByteOffset]);
  }
  return info;
}

void put_le(uint8_t* p, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The 44-byte header of a 16-bit mono PCM WAV file of `count` samples; false when the sizes do
// not fit into it.
bool wav_header(uint64_t count, int rate, uint8_t* h) {
  const uint64_t data = count * 2;
  if (data + WavStream::kWavHeaderSize - 8 > UINT32_MAX) return false;
  std::memcpy(h, "RIFF", 4);
  put_le(h + 4, static_cast<uint32_t>(36 + data), 4);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  put_le(h + 16, 16, 4);
  put_le(h + 20, 1, 2);  // PCM
  put_le(h + 22, 1, 2);  // mono
  put_le(h + 24, static_cast<uint32_t>(rate), 4);
  put_le(h + 28, static_cast<uint32_t>(rate) * 2, 4);
  put_le(h + 32, 2, 2);
  put_le(h + 34, 16, 2);
  std::memcpy(h + 36, "data", 4);
  put_le(h + 40, static_cast<uint32_t>(data), 4);
  return true;
}

// The samples as little-endian bytes: on a little-endian machine the samples' own memory.
std::span<const uint8_t> le_bytes(std::span<const int16_t> samples, std::vector<uint8_t>& buf) {
  if constexpr (std::endian::native == std::endian::little) {
    return {reinterpret_cast<const uint8_t*>(samples.data()), samples.size() * 2};
  }
  buf.resize(samples.size() * 2);
  for (size_t k = 0; k < samples.size(); ++k) {
    const uint16_t v = static_cast<uint16_t>(samples[k]);
    buf[2 * k] = static_cast<uint8_t>(v);
    buf[2 * k + 1] = static_cast<uint8_t>(v >> 8);
  }
  return buf;
}

bool is_wav_name(const std::string& path) {
  if (path.size() < 4) return false;
  std::string ext = path.substr(path.size() - 4);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".wav";
}

}  // namespace

VoiceFileInfo read_voice_info(const std::string& path) {
  Fd f;
  return read_info(path, f);
}

// ---- VoiceSamples

struct VoiceSamples::Impl {
  std::string path;
  Fd file;
  uint64_t data_bytes = 0;
  int bits = 3;
  int rate = kSampleRate;
  bool guessed = false;
  uint64_t count = 0;

  std::optional<Decoder> decoder;
  std::unique_ptr<Resampler> resampler;
  uint64_t read_bytes = 0;  // of the voice data
  bool flushed = false;     // the resampler gave out its last samples
  uint64_t delivered = 0;
  std::vector<uint8_t> input;
  std::vector<int16_t> decoded;    // made once; the decoder writes into it
  std::vector<int16_t> resampled;  // the resampler's output, or silence at the end
  std::span<const int16_t> ready;  // the piece being handed out
  size_t taken = 0;                // of ready

  void start() {
    decoder.emplace(bits);
    resampler = rate == kSampleRate ? nullptr : std::make_unique<Resampler>(kSampleRate, rate);
    read_bytes = 0;
    flushed = false;
    delivered = 0;
    ready = {};
    taken = 0;
  }

  // The next piece of samples into `ready`.
  void refill() {
    ready = {};
    taken = 0;
    while (ready.empty()) {
      if (read_bytes < data_bytes) {
        const size_t want = static_cast<size_t>(
            std::min<uint64_t>(data_bytes - read_bytes, kPieceCodewords / 8 * bits));
        input.resize(want);
        size_t got = read_at(file.fd, path, input.data(), want, kVoiceHeaderSize + read_bytes);
        if (got < want) throw SoundFileError("cannot read " + path + ": it became shorter");
        read_bytes += got;
        // Sized once, so no piece pays for clearing memory it is about to overwrite.
        if (decoded.empty()) decoded.resize(kPieceCodewords + 8);
        const size_t n = decoder->decode(input, std::span(decoded));
        ready = std::span<const int16_t>(decoded).first(n);
        if (resampler) {
          resampled.clear();
          resampler->process(ready, resampled);
          ready = resampled;
        }
      } else if (resampler && !flushed) {
        resampled.clear();
        resampler->finish(resampled);
        flushed = true;
        ready = resampled;
      } else {
        // The resampler gave fewer samples than the rate asks for: silence up to the count.
        resampled.assign(static_cast<size_t>(std::min<uint64_t>(count - delivered, 65536)), 0);
        ready = resampled;
      }
    }
  }
};

VoiceSamples::VoiceSamples(const std::string& path, int rate, bool assume_3bit)
    : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.path = path;
  VoiceFileInfo info = read_info(path, m.file);
  if (!info.has_header) {
    throw SoundFileError(path + " is shorter than a voice file header (" +
                         std::to_string(info.file_bytes) + " of " +
                         std::to_string(kVoiceHeaderSize) + " bytes)");
  }
  if (!has_zyxel(info.header)) {
    throw SoundFileError(path +
                         " does not begin with the letters \"ZyXEL\": it is not a voice file");
  }
  const uint8_t byte = info.header[kCompressionByteOffset];
  const std::optional<Compression>& c = info.compression;
  if (!c) {
    throw SoundFileError(path + " has the unknown compression byte " + std::to_string(byte) +
                         " (AT+VSM " + std::to_string(byte + 1) + "), which cannot be converted");
  }
  if (c->bits == 0) {
    throw SoundFileError(path + " holds " + std::string(c->name) + " voice data (AT+VSM " +
                         std::to_string(c->vsm) +
                         "): the modem can play it, but it cannot be converted on the PC");
  }
  if (c->guessed && !assume_3bit) {
    throw SoundFileError(path + " holds the \"new\" 3-bit ADPCM (AT+VSM " + std::to_string(c->vsm) +
                         "), whose packing is not known; --assume-3bit reads it as 3-bit "
                         "ADPCM, which is a guess");
  }
  if (rate < 1)
    throw SoundFileError("cannot decode " + path + " at " + std::to_string(rate) + " Hz");
  m.bits = c->bits;
  m.guessed = c->guessed;
  m.rate = rate;
  m.data_bytes = info.data_bytes();
  const uint64_t codewords = codeword_count(static_cast<size_t>(m.data_bytes), m.bits);
  m.count = rate == kSampleRate
                ? codewords
                : (codewords * static_cast<uint64_t>(rate) + kSampleRate / 2) / kSampleRate;
  m.start();
}

VoiceSamples::~VoiceSamples() = default;

uint64_t VoiceSamples::count() const {
  return impl_->count;
}
int VoiceSamples::rate() const {
  return impl_->rate;
}
int VoiceSamples::bits() const {
  return impl_->bits;
}
bool VoiceSamples::guessed() const {
  return impl_->guessed;
}

size_t VoiceSamples::read(std::span<int16_t> out) {
  Impl& m = *impl_;
  size_t done = 0;
  while (done < out.size() && m.delivered < m.count) {
    if (m.taken == m.ready.size()) m.refill();
    const size_t n = static_cast<size_t>(
        std::min<uint64_t>({out.size() - done, m.ready.size() - m.taken, m.count - m.delivered}));
    std::copy_n(m.ready.data() + m.taken, n, out.data() + done);
    m.taken += n;
    m.delivered += n;
    done += n;
  }
  return done;
}

std::span<const int16_t> VoiceSamples::next() {
  Impl& m = *impl_;
  if (m.delivered == m.count) return {};
  if (m.taken == m.ready.size()) m.refill();
  const size_t n =
      static_cast<size_t>(std::min<uint64_t>(m.ready.size() - m.taken, m.count - m.delivered));
  std::span<const int16_t> piece(m.ready.data() + m.taken, n);
  m.taken += n;
  m.delivered += n;
  return piece;
}

void VoiceSamples::rewind() {
  impl_->start();
}

// ---- WavStream

WavStream::WavStream(const std::string& path, int rate, bool assume_3bit)
    : samples_(path, rate, assume_3bit) {
  if (!wav_header(samples_.count(), rate, header_)) {
    throw SoundFileError(path + " is too long for a WAV file");
  }
}

WavStream::~WavStream() = default;

uint64_t WavStream::size() const {
  return kWavHeaderSize + samples_.count() * 2;
}

size_t WavStream::read(uint64_t offset, std::span<uint8_t> out) {
  size_t n = 0;
  const uint64_t end = size();
  while (n < out.size() && offset < end) {
    if (offset < kWavHeaderSize) {
      out[n++] = header_[offset++];
      continue;
    }
    const uint64_t sample = (offset - kWavHeaderSize) / 2;
    if (sample < position_) {
      samples_.rewind();
      position_ = 0;
      piece_ = {};
    }
    while (sample >= position_ + piece_.size()) {
      position_ += piece_.size();
      piece_ = samples_.next();
      if (piece_.empty()) return n;  // cannot happen: count() samples are always given
    }
    // Whole samples from here, little-endian.
    size_t i = static_cast<size_t>(sample - position_);
    if ((offset - kWavHeaderSize) % 2 == 1) {
      out[n++] = static_cast<uint8_t>(static_cast<uint16_t>(piece_[i]) >> 8);
      ++offset;
      ++i;
    }
    const size_t whole = std::min(piece_.size() - i, (out.size() - n) / 2);
    std::vector<uint8_t> swapped;
    std::span<const uint8_t> bytes = le_bytes(piece_.subspan(i, whole), swapped);
    std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(n));
    n += 2 * whole;
    offset += 2 * whole;
    i += whole;
    if (i < piece_.size() && n < out.size()) {  // room for the first byte of one more
      out[n++] = static_cast<uint8_t>(static_cast<uint16_t>(piece_[i]));
      ++offset;
    }
  }
  return n;
}

// ---- decoding and encoding files

void decode_voice_file(VoiceSamples& samples, const std::string& out) {
  if (is_wav_name(out) && samples.count() * 2 + WavStream::kWavHeaderSize - 8 <= UINT32_MAX) {
    // WAV straight from the decoder's pieces: no copy through libsndfile's buffers.
    AtomicFile file(out);
    uint8_t header[WavStream::kWavHeaderSize];
    wav_header(samples.count(), samples.rate(), header);
    file.write(header);
    std::vector<uint8_t> swapped;
    for (std::span<const int16_t> piece; !(piece = samples.next()).empty();) {
      file.write(le_bytes(piece, swapped));
    }
    file.commit();
    return;
  }
  SoundWriter writer(out, samples.rate());
  for (std::span<const int16_t> piece; !(piece = samples.next()).empty();) writer.write(piece);
  writer.commit();
}

void encode_voice(const std::string& in, int vsm,
                  const std::function<void(std::span<const uint8_t>)>& put) {
  if (!valid_bits(vsm)) {
    throw SoundFileError("voice files can be made with 2, 3 or 4 bits per sample, not " +
                         std::to_string(vsm));
  }
  SoundReader reader(in);
  VoiceFileHeader header = make_voice_header(vsm);
  // AT+VSM 2, 3 and 4 use that many bits per sample.
  Encoder encoder(vsm);
  // Not shorter: 2-bit chunks on the lanes take up to 37,000 samples to agree with the true
  // state, and in pieces of a quarter of a million samples (32,768 per lane) that made 2-bit
  // encoding a fifth slower than 3-bit.
  std::vector<int16_t> samples(kPieceCodewords);
  std::vector<uint8_t> bytes;
  uint64_t total = 0;
  for (;;) {
    const size_t n = reader.read(samples);
    total += n;
    bytes.clear();
    // The header goes out with the first piece, so that input without sound gives nothing.
    if (total == 0) break;
    if (total == n) bytes.assign(header.begin(), header.end());
    encoder.encode(std::span(samples).first(n), bytes);
    if (n < samples.size()) encoder.finish(bytes);
    put(bytes);
    if (n < samples.size()) break;
  }
  if (total == 0) throw SoundFileError(in + " holds no sound");
}

void encode_voice_file(const std::string& in, const std::string& out, int vsm) {
  std::unique_ptr<AtomicFile> file;  // made once the input has given its first sound
  encode_voice(in, vsm, [&](std::span<const uint8_t> b) {
    if (!file) file = std::make_unique<AtomicFile>(out);
    file->write(b);
  });
  file->commit();
}

}  // namespace codec
