// Sound files through libsndfile, rate changes through libsoxr, both piece by piece.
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
  // Messages that libsndfile takes from the operating system carry this prefix, while those about
  // the sound data do not, so it is removed only when found at position 0.
  const std::string prefix = "System error : ";
  if (message.rfind(prefix, 0) == 0) message.erase(0, prefix.size());
  // A loop, because several such characters can follow each other: "Bad header.\n" loses the line
  // end first and then the full stop, leaving one line to put into an exception.
  while (!message.empty() && (message.back() == '.' || message.back() == '\n')) {
    message.pop_back();
  }
  return message;
}

// Maps 1.0 to full scale: 0.25 becomes 8192, while 1.0 gives 32768 and is clamped to 32767. The
// clamp has to come before the cast, since converting a double outside the range of int16_t is
// undefined.
int16_t to_sample(double v) {
  double s = std::nearbyint(v * 32768.0);
  return static_cast<int16_t>(std::clamp(s, -32768.0, 32767.0));
}

std::string lower_extension(const std::string& path) {
  size_t slash = path.find_last_of('/');
  size_t dot = path.find_last_of('.');
  // A dot before the last slash belongs to a directory, so "dir.wav/noext" has no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = path.substr(dot);
  // std::tolower is undefined for negative values, which a plain char may hold for bytes above
  // 127; hence the detour through unsigned char.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// Returns 0 for an unknown extension, which no real format equals; sound_format_known() and the
// SoundWriter constructor both rely on that.
int format_for(const std::string& path) {
  std::string ext = lower_extension(path);
  if (ext == ".wav") return SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  if (ext == ".flac") return SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
  if (ext == ".ogg") return SF_FORMAT_OGG | SF_FORMAT_VORBIS;
  if (ext == ".aiff" || ext == ".aif") return SF_FORMAT_AIFF | SF_FORMAT_PCM_16;
  if (ext == ".au") return SF_FORMAT_AU | SF_FORMAT_PCM_16;
  return 0;
}

constexpr size_t kBlockFrames = 4096;

}  // namespace

// ---- AtomicFile

AtomicFile::AtomicFile(const std::string& target, bool private_file)
    : target_(target), private_(private_file) {
  // The slash stays with the directory part, so "out/a.wav" gives the pattern "out/.a.wav.XXXXXX".
  // The temporary file must be in the target's directory because rename() cannot cross file
  // systems.
  size_t slash = target.find_last_of('/');
  std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  name_ = dir + "." + base + ".XXXXXX";
  // mkstemp replaces the X's in name_ itself, so from here on name_ is the real name that commit()
  // renames and the destructor unlinks.
  fd_ = mkstemp(name_.data());
  if (fd_ < 0) {
    throw SoundFileError("cannot create a file beside " + target + ": " + std::strerror(errno));
  }
}

AtomicFile::~AtomicFile() {
  if (fd_ >= 0) close(fd_);
  // After a commit the temporary name no longer exists, having become the target; in every other
  // case the file is still there and is removed.
  if (!committed_) unlink(name_.c_str());
}

void AtomicFile::write(std::span<const uint8_t> bytes) {
  size_t off = 0;
  // One ::write may take only part of the bytes, so the loop goes on from `off` until all are
  // written; a call interrupted by a signal is simply repeated.
  while (off < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw SoundFileError("cannot write " + target_ + ": " + std::strerror(errno));
    }
    off += static_cast<size_t>(n);
  }
}

// The data is not forced to disk: the rename makes the new file appear whole or not at all,
// which is what a failed or interrupted write needs.
void AtomicFile::commit() {
  // A new file from mkstemp has mode 0600; a file that is not private gets the usual mode
  // under the umask.
  mode_t mask = umask(0);
  // The umask can only be read by setting it, so the second call puts the old value back at once.
  umask(mask);
  // With a umask of 022 a file that is not private gets 0666 & ~022 = 0644.
  const mode_t mode = private_ ? 0600 : 0666 & ~mask;
  if (fd_ >= 0) {
    int fd = fd_;
    fd_ = -1;
    // Some file systems report a failed write only at the close.
    if (fchmod(fd, mode) != 0 || close(fd) != 0) {
      throw SoundFileError("cannot write " + target_ + ": " + std::strerror(errno));
    }
  }
  if (rename(name_.c_str(), target_.c_str()) != 0) {
    throw SoundFileError("cannot write " + target_ + ": " + std::strerror(errno));
  }
  // Set only after the rename succeeded: if anything above throws, the destructor still removes
  // the temporary file.
  committed_ = true;
}

void write_file_atomic(const std::string& path, std::span<const uint8_t> bytes) {
  AtomicFile f(path);
  f.write(bytes);
  f.commit();
}

// ---- Resampler

struct Resampler::Impl {
  soxr_t soxr = nullptr;
  double ratio = 1;
  std::vector<float> in;
  std::vector<float> out;
  ~Impl() {
    if (soxr != nullptr) soxr_delete(soxr);
  }
  // Runs `count` floats of `in` (none: the end) through the filter, appending to `result`.
  void run(const float* data, size_t count, std::vector<int16_t>& result) {
    // Room for the expected output plus a margin: 4096 samples from 48000 to 9600 Hz need
    // ceil(4096 * 0.2) + 256 = 1076. At the end, with count 0, there are 256 places and the loop
    // below drains the filter in steps.
    out.resize(static_cast<size_t>(std::ceil(static_cast<double>(count) * ratio)) + 256);
    for (;;) {
      size_t used = 0;
      size_t made = 0;
      // Null data tells soxr that the input has ended, so finish() belongs after the last
      // process(). There is then no consumed count to ask for.
      soxr_error_t err = soxr_process(soxr, data, count, data != nullptr ? &used : nullptr,
                                      out.data(), out.size(), &made);
      if (err) throw SoundFileError(std::string("cannot resample: ") + err);
      for (size_t i = 0; i < made; ++i) result.push_back(to_sample(out[i]));
      if (data != nullptr) {
        data += used;
        count -= used;
        // A completely filled output buffer may mean that more is waiting, so the loop stops only
        // when all input is used and the last call left room.
        if (count == 0 && made < out.size()) return;
      } else if (made == 0) {
        // The held-back tail may be longer than the buffer, so the end is reached only when a call
        // yields nothing.
        return;
      }
    }
  }
};

Resampler::Resampler(int from_rate, int to_rate) : impl_(std::make_unique<Impl>()) {
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
  soxr_error_t err = nullptr;
  impl_->soxr = soxr_create(from_rate, to_rate, 1, &err, &io, &q, nullptr);
  if (err || impl_->soxr == nullptr) {
    throw SoundFileError(std::string("cannot resample: ") + (err ? err : "no resampler"));
  }
  // Output samples per input sample, such as 0.2 for 48000 to 9600 Hz; run() sizes its buffer by
  // it.
  impl_->ratio = static_cast<double>(to_rate) / from_rate;
}

Resampler::~Resampler() = default;

void Resampler::process(std::span<const int16_t> in, std::vector<int16_t>& out) {
  // Empty input must not reach run(): the data pointer of an empty buffer may be null, which run()
  // takes as the end of the signal.
  if (in.empty()) return;
  impl_->in.resize(in.size());
  // The inverse of the scaling in to_sample(). A float holds each 16-bit value divided by 32768
  // exactly, so nothing is lost on the way in.
  for (size_t i = 0; i < in.size(); ++i) impl_->in[i] = static_cast<float>(in[i] / 32768.0);
  impl_->run(impl_->in.data(), in.size(), out);
}

void Resampler::process(std::span<const float> in, std::vector<int16_t>& out) {
  if (!in.empty()) impl_->run(in.data(), in.size(), out);
}

void Resampler::finish(std::vector<int16_t>& out) {
  impl_->run(nullptr, 0, out);
}

std::vector<int16_t> resample(std::span<const int16_t> samples, int from_rate, int to_rate) {
  if (from_rate == to_rate || samples.empty()) return {samples.begin(), samples.end()};
  Resampler r(from_rate, to_rate);
  std::vector<int16_t> out;
  r.process(samples, out);
  r.finish(out);
  return out;
}

// ---- SoundReader

struct SoundReader::Impl {
  std::string path;
  // Zeroed because sf_open expects a format of 0 when it is to recognise the file's format itself.
  SF_INFO info{};
  SNDFILE* f = nullptr;
  bool plain = false;  // 16-bit mono at the asked rate: taken sample for sample
  std::unique_ptr<Resampler> resampler;
  std::vector<float> block;
  std::vector<float> mono;       // read but not yet resampled
  std::vector<int16_t> pending;  // ready but not yet handed out
  size_t taken = 0;              // of pending
  bool ended = false;

  ~Impl() {
    if (f != nullptr) sf_close(f);
  }
  void check() {
    // A count of 0 from a read does not tell the end of the file from a failure, so read() and
    // refill() call this after each read.
    if (sf_error(f) != SF_ERR_NO_ERROR) {
      throw SoundFileError("cannot read " + path + ": " + tidy(sf_strerror(f)));
    }
  }
  // Refills `pending` with the next piece; false at the end.
  bool refill() {
    // Loses nothing, since read() calls this only when all of `pending` has been handed out.
    pending.clear();
    taken = 0;
    // The resampler can swallow a whole block without giving output yet, so an empty `pending`
    // means reading on, not the end.
    while (pending.empty() && !ended) {
      const size_t channels = static_cast<size_t>(info.channels);
      block.resize(kBlockFrames * channels);
      sf_count_t got = sf_readf_float(f, block.data(), kBlockFrames);
      check();
      if (got <= 0) {
        // Remembered so that the resampler is finished only once; later calls skip the loop and
        // return false.
        ended = true;
        if (resampler) resampler->finish(pending);
        break;
      }
      // Normalised floats (so nothing wraps), the channels averaged.
      mono.clear();
      for (size_t i = 0; i < static_cast<size_t>(got); ++i) {
        double sum = 0;
        // The samples of a frame lie side by side: in stereo, frame 3 is at block[6] and block[7].
        for (size_t c = 0; c < channels; ++c) sum += block[i * channels + c];
        mono.push_back(static_cast<float>(sum / static_cast<double>(channels)));
      }
      if (resampler) {
        resampler->process(std::span<const float>(mono), pending);
      } else {
        for (float v : mono) pending.push_back(to_sample(v));
      }
    }
    return !pending.empty();
  }
};

SoundReader::SoundReader(const std::string& path, int rate) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.path = path;
  m.f = sf_open(path.c_str(), SFM_READ, &m.info);
  if (m.f == nullptr) {
    // With a null handle sf_strerror describes the last failed open. The stat calls below replace
    // that text in two cases where a plainer reason can be given.
    std::string reason = tidy(sf_strerror(nullptr));
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
      reason = "the file is empty";
    } else if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      reason = "it is a directory";
    }
    throw SoundFileError("cannot read " + path + " as a sound file: " + reason);
  }
  // Must precede the code below, since the channel count is later a divisor in refill() and the
  // file's rate a divisor in the Resampler.
  if (m.info.channels < 1 || m.info.samplerate < 1) {
    throw SoundFileError(path + " has no channels or no sample rate");
  }
  const bool sixteen = (m.info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16;
  m.plain = m.info.channels == 1 && sixteen && m.info.samplerate == rate;
  // A file at the asked rate that is not plain, such as stereo, gets no resampler; refill() then
  // only mixes and scales it.
  if (m.info.samplerate != rate) m.resampler = std::make_unique<Resampler>(m.info.samplerate, rate);
}

SoundReader::~SoundReader() = default;

size_t SoundReader::read(std::span<int16_t> out) {
  Impl& m = *impl_;
  if (m.plain) {
    size_t done = 0;
    while (done < out.size()) {
      sf_count_t got =
          sf_readf_short(m.f, out.data() + done, static_cast<sf_count_t>(out.size() - done));
      m.check();
      if (got <= 0) break;
      done += static_cast<size_t>(got);
    }
    return done;
  }
  size_t done = 0;
  while (done < out.size()) {
    if (m.taken == m.pending.size() && !m.refill()) break;
    // Copies what both sides allow. With 820 samples pending and 1000 asked for, it takes 820,
    // refills, then takes 180 of the next piece; `taken` keeps the place for the next call.
    size_t n = std::min(out.size() - done, m.pending.size() - m.taken);
    std::copy_n(m.pending.begin() + static_cast<std::ptrdiff_t>(m.taken), n,
                out.begin() + static_cast<std::ptrdiff_t>(done));
    m.taken += n;
    done += n;
  }
  return done;
}

std::vector<int16_t> read_sound(const std::string& path, int rate) {
  SoundReader in(path, rate);
  std::vector<int16_t> all;
  std::vector<int16_t> piece(65536);
  for (;;) {
    size_t n = in.read(piece);
    all.insert(all.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
    // A short piece marks the end. A sound of exactly 65536 samples takes a second read, which
    // returns 0.
    if (n < piece.size()) return all;
  }
}

// ---- SoundWriter

bool sound_format_known(const std::string& path) {
  return format_for(path) != 0;
}

struct SoundWriter::Impl {
  std::string path;
  AtomicFile temp;
  SNDFILE* f = nullptr;
  Impl(const std::string& p, bool private_file) : path(p), temp(p, private_file) {}
  // This body runs before the members are destroyed, so libsndfile finishes with the descriptor
  // before `temp` closes it and removes an uncommitted file.
  ~Impl() {
    if (f != nullptr) sf_close(f);
  }
};

SoundWriter::SoundWriter(const std::string& path, int rate, bool private_file) {
  int format = format_for(path);
  if (format == 0) {
    throw SoundFileError("cannot tell the sound format of " + path +
                         " from its name (use .wav, .flac, .ogg, .aiff or .au)");
  }
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 1;
  info.format = format;
  // Checked before Impl creates the temporary file, so a bad rate or name leaves nothing on disk.
  if (rate < 1 || !sf_format_check(&info)) {
    throw SoundFileError("cannot write " + path + " at " + std::to_string(rate) + " Hz");
  }
  impl_ = std::make_unique<Impl>(path, private_file);
  // SF_FALSE leaves the descriptor to the AtomicFile, so sf_close does not close it and commit()
  // can still set the mode and check the close.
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
  // With one channel a frame is one sample, so the two counts compare directly.
  if (done != static_cast<sf_count_t>(samples.size()) || sf_error(impl_->f) != SF_ERR_NO_ERROR) {
    std::string error =
        sf_error(impl_->f) != SF_ERR_NO_ERROR ? tidy(sf_strerror(impl_->f)) : "incomplete write";
    throw SoundFileError("cannot write " + impl_->path + ": " + error);
  }
}

void SoundWriter::commit() {
  // The error text has to be fetched before sf_close, which destroys the handle.
  std::string error = sf_error(impl_->f) != SF_ERR_NO_ERROR ? tidy(sf_strerror(impl_->f)) : "";
  // Closing writes out what the encoder still holds and completes the header, so it must come
  // before the rename. If it fails, the throw below skips the rename and the old target stays.
  int closed = sf_close(impl_->f);
  // Keeps ~Impl from closing the handle a second time.
  impl_->f = nullptr;
  if (!error.empty() || closed != 0) {
    if (error.empty()) error = tidy(sf_error_number(closed));
    throw SoundFileError("cannot write " + impl_->path + ": " + error);
  }
  impl_->temp.commit();
}

void write_sound(const std::string& path, std::span<const int16_t> samples, int rate,
                 bool private_file) {
  SoundWriter w(path, rate, private_file);
  w.write(samples);
  w.commit();
}

}  // namespace codec
