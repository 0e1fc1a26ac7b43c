/*
 * Stands between mervo-box and the codec: the two readers refuse symlinks and irregular files
 * before the codec opens the path, and each function rethrows a SoundFileError as a BoxError, so
 * callers have one error type to handle.
 */
#include "box/voice_file.h"

#include <cerrno>
#include <cstring>

#include "box/error.h"
#include "host/directory.h"

namespace box {

namespace {

// Why the path is no regular file of its own, or empty.
std::string not_regular(const std::string& path) {
  int err = 0;
  std::optional<host::DirEntry> e = host::entry_at(path, &err);
  if (!e) return std::strerror(err);
  if (e->symlink) return "a symbolic link, not a voice file";
  if (!e->regular) return "not a regular file";
  return "";
}

void require_regular(const std::string& path) {
  std::string why = not_regular(path);
  if (!why.empty()) throw BoxError(path + ": " + why);
}

}  // namespace

std::vector<int16_t> decode_voice(const std::string& path) {
  require_regular(path);
  try {
    codec::VoiceSamples s(path);
    std::vector<int16_t> out(s.count());
    // The vector is sized by the announced count, then cut to what read returns, so a file that
    // yields fewer samples leaves no zeros at the end.
    out.resize(s.read(out));
    return out;
  } catch (const codec::SoundFileError& e) {
    throw BoxError(e.what());
  }
}

std::shared_ptr<codec::WavStream> open_wav(const std::string& path) {
  require_regular(path);
  try {
    return std::make_shared<codec::WavStream>(path);
  } catch (const codec::SoundFileError& e) {
    throw BoxError(e.what());
  }
}

void encode_voice(const std::string& from, const std::string& to, int vsm) {
  try {
    codec::encode_voice_file(from, to, vsm);
  } catch (const codec::SoundFileError& e) {
    throw BoxError(e.what());
  }
}

}  // namespace box
