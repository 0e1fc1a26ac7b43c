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

// libsndfile's messages for people: without its "System error : " prefix and the full stop.
std::string tidy(std::string message) {
  const std::string prefix = "System error : ";
  if (message.rfind(prefix, 0) == 0) message.erase(0, prefix.size());
  while (!message.empty() && (message.back() == '.' || message.back() == '\n')) {
    message.pop_back();
  }
  return message;
}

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

namespace {

std::vector<float> resamplefloat(const std::vector<float>& in, int fromrate, int torate) {
  size_t outlen =
      static_cast<size_t>(std::ceil(static_cast<double>(in.size()) * torate / fromrate)) + 16;
  std::vector<float> out(outlen);
  size_t done = 0;
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
  soxr_error_t err = soxr_oneshot(fromrate, torate, 1, in.data(), in.size(), nullptr, out.data(),
                                  out.size(), &done, &io, &q, nullptr);
  if (err) throw SoundFileError(std::string("cannot resample: ") + err);
  out.resize(done);
  return out;
}

// An open sound file, closed again on every path.
class SoundIn {
 public:
  explicit SoundIn(const std::string& path) : path_(path) {
    f_ = sf_open(path.c_str(), SFM_READ, &info_);
    if (f_ == nullptr) {
      std::string reason = tidy(sf_strerror(nullptr));
      struct stat st {};
      if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
        reason = "the file is empty";
      } else if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        reason = "it is a directory";
      }
      throw SoundFileError("cannot read " + path + " as a sound file: " + reason);
    }
    if (info_.channels < 1 || info_.samplerate < 1) {
      sf_close(f_);
      throw SoundFileError(path + " has no channels or no sample rate");
    }
  }
  ~SoundIn() { sf_close(f_); }
  SoundIn(const SoundIn&) = delete;
  SoundIn& operator=(const SoundIn&) = delete;

  // 16-bit mono: the samples can be taken as they stand.
  bool plain() const {
    return info_.channels == 1 && (info_.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16 &&
           info_.frames >= 0 && info_.frames < (sf_count_t{1} << 32);
  }
  int rate() const { return info_.samplerate; }
  size_t frames() const { return info_.frames > 0 ? static_cast<size_t>(info_.frames) : 0; }

  // Reads up to `count` 16-bit mono samples into `out`; returns how many.
  size_t readplain(int16_t* out, size_t count) {
    sf_count_t got = sf_readf_short(f_, out, static_cast<sf_count_t>(count));
    check();
    return got > 0 ? static_cast<size_t>(got) : 0;
  }

  // Everything else: normalised floats (so nothing wraps), the channels averaged, at `rate`.
  std::vector<int16_t> readmixed(int rate) {
    std::vector<float> frames;
    const size_t channels = static_cast<size_t>(info_.channels);
    std::vector<float> block(4096 * channels);
    for (;;) {
      sf_count_t got = sf_readf_float(f_, block.data(), 4096);
      if (got <= 0) break;
      for (size_t i = 0; i < static_cast<size_t>(got); ++i) {
        double sum = 0;
        for (size_t c = 0; c < channels; ++c) sum += block[i * channels + c];
        frames.push_back(static_cast<float>(sum / static_cast<double>(channels)));
      }
    }
    check();
    if (info_.samplerate != rate && !frames.empty()) {
      frames = resamplefloat(frames, info_.samplerate, rate);
    }
    std::vector<int16_t> mono(frames.size());
    for (size_t i = 0; i < frames.size(); ++i) mono[i] = tosample(frames[i]);
    return mono;
  }

 private:
  void check() {
    if (sf_error(f_) != SF_ERR_NO_ERROR) {
      throw SoundFileError("cannot read " + path_ + ": " + tidy(sf_strerror(f_)));
    }
  }

  std::string path_;
  SF_INFO info_{};
  SNDFILE* f_ = nullptr;
};

}  // namespace

std::vector<int16_t> readsound(const std::string& path, int rate) {
  SoundIn in(path);
  if (!in.plain()) return in.readmixed(rate);
  std::vector<int16_t> mono(in.frames());
  mono.resize(in.readplain(mono.data(), mono.size()));
  if (in.rate() == rate) return mono;
  return resample(mono, in.rate(), rate);
}

BigBuffer<int16_t> readsoundbuffer(const std::string& path, int rate) {
  SoundIn in(path);
  if (in.plain() && in.rate() == rate) {
    BigBuffer<int16_t> mono(in.frames());
    mono.shrink(in.readplain(mono.data(), mono.size()));
    return mono;
  }
  std::vector<int16_t> samples = readsound(path, rate);
  BigBuffer<int16_t> out(samples.size());
  std::copy(samples.begin(), samples.end(), out.data());
  return out;
}

std::vector<int16_t> resample(std::span<const int16_t> samples, int fromrate, int torate) {
  if (fromrate == torate || samples.empty()) return {samples.begin(), samples.end()};
  std::vector<float> in(samples.size());
  for (size_t i = 0; i < samples.size(); ++i) in[i] = static_cast<float>(samples[i] / 32768.0);
  std::vector<float> out = resamplefloat(in, fromrate, torate);
  std::vector<int16_t> result(out.size());
  for (size_t i = 0; i < out.size(); ++i) result[i] = tosample(out[i]);
  return result;
}

bool soundformatknown(const std::string& path) {
  return formatfor(path) != 0;
}

struct SoundWriter::Impl {
  std::string path;
  TempFile temp;
  SNDFILE* f = nullptr;
  Impl(const std::string& p) : path(p), temp(p) {}
  ~Impl() {
    if (f != nullptr) sf_close(f);
  }
};

SoundWriter::SoundWriter(const std::string& path, int rate) {
  int format = formatfor(path);
  if (format == 0) {
    throw SoundFileError("cannot tell the sound format of " + path +
                         " from its name (use .wav, .flac, .ogg, .aiff or .au)");
  }
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 1;
  info.format = format;
  if (rate < 1 || !sf_format_check(&info)) {
    throw SoundFileError("cannot write " + path + " at " + std::to_string(rate) + " Hz");
  }
  impl_ = std::make_unique<Impl>(path);
  impl_->f = sf_open_fd(impl_->temp.fd(), SFM_WRITE, &info, SF_FALSE);
  if (impl_->f == nullptr) {
    throw SoundFileError("cannot write " + path + ": " + tidy(sf_strerror(nullptr)));
  }
}

SoundWriter::~SoundWriter() = default;

void SoundWriter::write(std::span<const int16_t> samples) {
  if (samples.empty()) return;
  sf_count_t done =
      sf_writef_short(impl_->f, samples.data(), static_cast<sf_count_t>(samples.size()));
  if (done != static_cast<sf_count_t>(samples.size()) || sf_error(impl_->f) != SF_ERR_NO_ERROR) {
    std::string error =
        sf_error(impl_->f) != SF_ERR_NO_ERROR ? tidy(sf_strerror(impl_->f)) : "incomplete write";
    throw SoundFileError("cannot write " + impl_->path + ": " + error);
  }
}

void SoundWriter::commit() {
  std::string error = sf_error(impl_->f) != SF_ERR_NO_ERROR ? tidy(sf_strerror(impl_->f)) : "";
  int closed = sf_close(impl_->f);
  impl_->f = nullptr;
  if (!error.empty() || closed != 0) {
    if (error.empty()) error = tidy(sf_error_number(closed));
    throw SoundFileError("cannot write " + impl_->path + ": " + error);
  }
  impl_->temp.commit();
}

void writesound(const std::string& path, std::span<const int16_t> samples, int rate) {
  SoundWriter w(path, rate);
  w.write(samples);
  w.commit();
}

void writefileatomic(const std::string& path, std::span<const uint8_t> bytes) {
  writefileatomic(path, bytes, {});
}

void writefileatomic(const std::string& path, std::span<const uint8_t> head,
                     std::span<const uint8_t> body) {
  TempFile temp(path);
  for (std::span<const uint8_t> part : {head, body}) {
    size_t off = 0;
    while (off < part.size()) {
      ssize_t n = write(temp.fd(), part.data() + off, part.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw SoundFileError("cannot write " + path + ": " + std::strerror(errno));
      }
      off += static_cast<size_t>(n);
    }
  }
  temp.commit();
}

}  // namespace codec
