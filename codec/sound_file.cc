// Sound files through libsndfile, rate changes through libsoxr.
#include "codec/sound_file.h"

#include <fcntl.h>
#include <sndfile.h>
#include <soxr.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace codec {
namespace {

int16_t tosample(double v) {
  double s = std::nearbyint(v * 32768.0);
  return static_cast<int16_t>(std::clamp(s, -32768.0, 32767.0));
}

std::string lowerextension(const std::string& path) {
  size_t slash = path.find_last_of('/');
  size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = path.substr(dot);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

int formatfor(const std::string& path) {
  std::string ext = lowerextension(path);
  if (ext == ".wav") return SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  if (ext == ".flac") return SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
  if (ext == ".ogg") return SF_FORMAT_OGG | SF_FORMAT_VORBIS;
  if (ext == ".aiff" || ext == ".aif") return SF_FORMAT_AIFF | SF_FORMAT_PCM_16;
  if (ext == ".au") return SF_FORMAT_AU | SF_FORMAT_PCM_16;
  return 0;
}

// A temporary file beside the target; removed again unless committed by a rename.
class TempFile {
 public:
  explicit TempFile(const std::string& target) : target_(target) {
    size_t slash = target.find_last_of('/');
    std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    name_ = dir + "." + base + ".XXXXXX";
    fd_ = mkstemp(name_.data());
    if (fd_ < 0) {
      throw SoundFileError("cannot create a file beside " + target + ": " + std::strerror(errno));
    }
  }
  ~TempFile() {
    if (fd_ >= 0) close(fd_);
    if (!committed_) unlink(name_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int fd() const { return fd_; }

  // Closes the file, checking the close (some file systems report a failed write only there),
  // and puts it in place of the target. The data is not forced to disk: the rename makes the
  // new file appear whole or not at all, which is what a failed or interrupted write needs.
  void commit() {
    // A new file from mkstemp has mode 0600; give it the usual mode under the umask.
    mode_t mask = umask(0);
    umask(mask);
    if (fd_ >= 0) {
      int fd = fd_;
      fd_ = -1;
      if (fchmod(fd, 0666 & ~mask) != 0 || close(fd) != 0) {
        throw SoundFileError("cannot write " + target_ + ": " + std::strerror(errno));
      }
    }
    if (rename(name_.c_str(), target_.c_str()) != 0) {
      throw SoundFileError("cannot write " + target_ + ": " + std::strerror(errno));
    }
    committed_ = true;
  }

 private:
  std::string target_;
  std::string name_;
  int fd_ = -1;
  bool committed_ = false;
};

}  // namespace

std::vector<int16_t> readsound(const std::string& path, int rate) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) {
    throw SoundFileError("cannot read " + path + " as a sound file: " + sf_strerror(nullptr));
  }
  struct Closer {
    SNDFILE* f;
    ~Closer() { sf_close(f); }
  } closer{f};
  if (info.channels < 1 || info.samplerate < 1) {
    throw SoundFileError(path + " has no channels or no sample rate");
  }
  const int subtype = info.format & SF_FORMAT_SUBMASK;
  std::vector<int16_t> mono;
  if (info.channels == 1 && subtype == SF_FORMAT_PCM_16) {
    // 16-bit mono: the samples as they stand.
    mono.resize(static_cast<size_t>(info.frames));
    sf_count_t got = sf_readf_short(f, mono.data(), info.frames);
    if (got < 0 || sf_error(f) != SF_ERR_NO_ERROR) {
      throw SoundFileError("cannot read " + path + ": " + sf_strerror(f));
    }
    mono.resize(static_cast<size_t>(got));
    if (info.samplerate == rate) return mono;
    return resample(mono, info.samplerate, rate);
  }
  // Anything else: read as normalised floats (no wrapping), average the channels.
  std::vector<float> frames;
  std::vector<float> block(static_cast<size_t>(4096) * info.channels);
  for (;;) {
    sf_count_t got = sf_readf_float(f, block.data(), 4096);
    if (got <= 0) break;
    for (sf_count_t i = 0; i < got; ++i) {
      double sum = 0;
      for (int c = 0; c < info.channels; ++c)
        sum += block[static_cast<size_t>(i * info.channels + c)];
      frames.push_back(static_cast<float>(sum / info.channels));
    }
  }
  if (sf_error(f) != SF_ERR_NO_ERROR) {
    throw SoundFileError("cannot read " + path + ": " + sf_strerror(f));
  }
  if (info.samplerate != rate && !frames.empty()) {
    size_t outlen = static_cast<size_t>(
                        std::ceil(static_cast<double>(frames.size()) * rate / info.samplerate)) +
                    16;
    std::vector<float> out(outlen);
    size_t done = 0;
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
    soxr_error_t err = soxr_oneshot(info.samplerate, rate, 1, frames.data(), frames.size(), nullptr,
                                    out.data(), out.size(), &done, &io, &q, nullptr);
    if (err) throw SoundFileError("cannot resample " + path + ": " + err);
    out.resize(done);
    frames.swap(out);
  }
  mono.resize(frames.size());
  for (size_t i = 0; i < frames.size(); ++i) mono[i] = tosample(frames[i]);
  return mono;
}

std::vector<int16_t> resample(std::span<const int16_t> samples, int fromrate, int torate) {
  if (fromrate == torate || samples.empty()) return {samples.begin(), samples.end()};
  std::vector<float> in(samples.size());
  for (size_t i = 0; i < samples.size(); ++i) in[i] = static_cast<float>(samples[i] / 32768.0);
  size_t outlen =
      static_cast<size_t>(std::ceil(static_cast<double>(samples.size()) * torate / fromrate)) + 16;
  std::vector<float> out(outlen);
  size_t done = 0;
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
  soxr_error_t err = soxr_oneshot(fromrate, torate, 1, in.data(), in.size(), nullptr, out.data(),
                                  out.size(), &done, &io, &q, nullptr);
  if (err) throw SoundFileError(std::string("cannot resample: ") + err);
  std::vector<int16_t> result(done);
  for (size_t i = 0; i < done; ++i) result[i] = tosample(out[i]);
  return result;
}

bool soundformatknown(const std::string& path) {
  return formatfor(path) != 0;
}

void writesound(const std::string& path, std::span<const int16_t> samples, int rate) {
  int format = formatfor(path);
  if (format == 0) {
    throw SoundFileError("cannot tell the sound format of " + path +
                         " from its name (use .wav, .flac, .ogg, .aiff or .au)");
  }
  if (rate < 1)
    throw SoundFileError("cannot write " + path + " at a rate of " + std::to_string(rate) + " Hz");
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 1;
  info.format = format;
  if (!sf_format_check(&info)) {
    throw SoundFileError("cannot write " + path + " at " + std::to_string(rate) + " Hz");
  }
  TempFile temp(path);
  SNDFILE* f = sf_open_fd(temp.fd(), SFM_WRITE, &info, SF_FALSE);
  if (f == nullptr) {
    throw SoundFileError("cannot write " + path + ": " + sf_strerror(nullptr));
  }
  sf_count_t done =
      samples.empty() ? 0
                      : sf_writef_short(f, samples.data(), static_cast<sf_count_t>(samples.size()));
  std::string error = sf_error(f) != SF_ERR_NO_ERROR ? sf_strerror(f) : "";
  int closed = sf_close(f);
  if (done != static_cast<sf_count_t>(samples.size()) || !error.empty() || closed != 0) {
    if (error.empty()) error = closed != 0 ? sf_error_number(closed) : "incomplete write";
    throw SoundFileError("cannot write " + path + ": " + error);
  }
  temp.commit();
}

void writefileatomic(const std::string& path, std::span<const uint8_t> bytes) {
  TempFile temp(path);
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = write(temp.fd(), bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw SoundFileError("cannot write " + path + ": " + std::strerror(errno));
    }
    off += static_cast<size_t>(n);
  }
  temp.commit();
}

}  // namespace codec
