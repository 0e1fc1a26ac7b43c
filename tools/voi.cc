// voi's subcommands over the codec library.
#include "tools/voi.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <optional>
#include <ostream>
#include <sstream>

#include "codec/adpcm.h"
#include "codec/sound_file.h"
#include "codec/voice_header.h"

namespace tools {
namespace {

// A failure that ends the subcommand with one line on the error stream.
struct VoiError {
  int code;
  std::string message;
};

[[noreturn]] void fail(const std::string& message) {
  throw VoiError{kVoiFailed, message};
}
[[noreturn]] void usage(const std::string& message) {
  throw VoiError{kVoiUsage, message + " (voi --help shows the usage)"};
}

std::string inquotes(const std::string& s) {
  return "\"" + s + "\"";
}

// Reads a whole file; throws VoiError with the system's reason when it cannot.
codec::BigBuffer<uint8_t> readfile(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) fail("cannot open " + path + ": " + std::strerror(errno));
  struct Closer {
    FILE* f;
    ~Closer() { std::fclose(f); }
  } closer{f};
  struct stat st {};
  if (fstat(fileno(f), &st) != 0) fail("cannot read " + path + ": " + std::strerror(errno));
  if (S_ISDIR(st.st_mode)) fail("cannot read " + path + ": it is a directory");
  // The size as the file system tells it; a file that changes meanwhile is read as far as
  // that size.
  codec::BigBuffer<uint8_t> bytes(static_cast<size_t>(std::max<off_t>(st.st_size, 0)));
  size_t got = std::fread(bytes.data(), 1, bytes.size(), f);
  if (std::ferror(f)) fail("cannot read " + path + ": " + std::strerror(errno));
  bytes.shrink(got);
  return bytes;
}

// Parses a whole decimal number, or nothing.
std::optional<long> parsenumber(const std::string& s) {
  long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// The command line of one subcommand: positional arguments and --name value options.
struct Arguments {
  std::vector<std::string> positional;
  std::vector<std::pair<std::string, std::string>> options;
  std::vector<std::string> flags;

  std::optional<std::string> option(const std::string& name) const {
    std::optional<std::string> v;
    for (const auto& [n, value] : options) {
      if (n == name) v = value;
    }
    return v;
  }
  bool flag(const std::string& name) const {
    for (const auto& f : flags) {
      if (f == name) return true;
    }
    return false;
  }
};

// Splits the arguments after the subcommand. `valued` are the options that take a value
// ("--rate 8000" or "--rate=8000"), `switches` those that do not; "--" ends the options.
Arguments parse(const std::vector<std::string>& args, const std::vector<std::string>& valued,
                const std::vector<std::string>& switches) {
  Arguments a;
  bool optionsdone = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (optionsdone || arg.size() < 2 || arg[0] != '-') {
      a.positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsdone = true;
      continue;
    }
    std::string name = arg;
    std::optional<std::string> value;
    if (size_t eq = arg.find('='); eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    if (std::find(valued.begin(), valued.end(), name) != valued.end()) {
      if (!value) {
        if (i + 1 >= args.size()) usage("option " + name + " needs a value");
        value = args[++i];
      }
      a.options.emplace_back(name, *value);
    } else if (!value && std::find(switches.begin(), switches.end(), name) != switches.end()) {
      a.flags.push_back(name);
    } else {
      usage("unknown option " + arg + " for voi " + args[0]);
    }
  }
  return a;
}

std::string hexbyte(uint8_t b) {
  static const char kDigits[] = "0123456789ABCDEF";
  return {kDigits[b >> 4], kDigits[b & 15]};
}

std::string seconds(double s) {
  std::ostringstream o;
  o << std::fixed << std::setprecision(2) << s << " s";
  return o.str();
}

// What voi info says about one file; returns false when the file has a problem, which is
// then also named on the error stream.
bool infofile(const std::string& path, std::ostream& out, std::ostream& err) {
  std::optional<codec::BigBuffer<uint8_t>> file;
  try {
    file.emplace(readfile(path));
  } catch (const VoiError& e) {
    out << path << ": " << e.message << "\n";
    err << "voi: " << e.message << "\n";
    return false;
  }
  std::span<const uint8_t> bytes = file->span();
  out << path << ":\n";
  if (bytes.size() < codec::kVoiceHeaderSize) {
    std::string problem = path + " is shorter than a voice file header (" +
                          std::to_string(bytes.size()) + " of " +
                          std::to_string(codec::kVoiceHeaderSize) + " bytes)";
    out << "  " << problem << "\n";
    err << "voi: " << problem << "\n";
    return false;
  }
  bool ok = true;
  std::string headerhex;
  for (size_t i = 0; i < codec::kVoiceHeaderSize; ++i) {
    headerhex += (i ? " " : "") + hexbyte(bytes[i]);
  }
  out << "  header:      " << headerhex << "\n";
  if (codec::haszyxel(bytes)) {
    out << "  letters:     ZyXEL\n";
  } else {
    std::string problem = path +
                          " does not begin with the letters \"ZyXEL\": it is probably not "
                          "a voice file";
    out << "  letters:     missing: probably not a voice file\n";
    err << "voi: " << problem << "\n";
    ok = false;
  }
  out << "  byte 5:      " << int{bytes[5]} << (bytes[5] == 2 ? "" : " (2 is usual)") << "\n";
  bool zeros = true;
  for (size_t i : {6, 7, 8, 9, 11, 12, 13, 14, 15}) zeros = zeros && bytes[i] == 0;
  out << "  other bytes: " << (zeros ? "zero" : "not all zero (the modem ignores them)") << "\n";

  const uint8_t byte = bytes[codec::kCompressionByteOffset];
  const size_t data = bytes.size() - codec::kVoiceHeaderSize;
  std::optional<codec::Compression> c = codec::compressionforbyte(byte);
  if (c) {
    out << "  compression: byte " << int{byte} << " = AT+VSM " << c->vsm << ", " << c->name << ": "
        << c->detail << "\n";
  } else {
    std::string problem = path + " has the unknown compression byte " + std::to_string(byte) +
                          " (AT+VSM " + std::to_string(byte + 1) + ")";
    out << "  compression: unknown byte " << int{byte} << " (AT+VSM " << byte + 1 << ")\n";
    err << "voi: " << problem << "\n";
    ok = false;
  }
  out << "  data:        " << data << " bytes\n";
  if (c && c->bits > 0) {
    size_t samples = codec::codewordcount(data, c->bits);
    out << "  duration:    " << seconds(static_cast<double>(samples) / codec::kSampleRate) << " ("
        << samples << " samples at " << codec::kSampleRate << " Hz"
        << (c->guessed ? ", if it is 3-bit ADPCM, which is a guess" : "") << ")\n";
  } else if (c && c->vsm == 1) {
    out << "  duration:    " << seconds(static_cast<double>(data) / 1200) << " (at 1200 bytes "
        << "per second)\n";
  } else {
    out << "  duration:    unknown\n";
  }
  return ok;
}

int info(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  Arguments a = parse(args, {}, {});
  if (a.positional.empty()) usage("voi info needs at least one file");
  bool ok = true;
  for (const std::string& path : a.positional) ok = infofile(path, out, err) && ok;
  return ok ? kVoiOk : kVoiFailed;
}

// The codeword size for decoding a header's compression byte, or a VoiError that says why the
// file cannot be converted.
int bitsfordecoding(const std::string& path, uint8_t byte, bool assume3bit, std::ostream& err) {
  std::optional<codec::Compression> c = codec::compressionforbyte(byte);
  if (!c) {
    fail(path + " has the unknown compression byte " + std::to_string(byte) + " (AT+VSM " +
         std::to_string(byte + 1) + "), which voi cannot convert");
  }
  if (c->vsm == 1) {
    fail(path +
         " holds CELP voice data (AT+VSM 1): the modem can play it, but it cannot be "
         "converted on the PC");
  }
  if (c->guessed) {
    if (!assume3bit) {
      fail(path +
           " holds the \"new\" 3-bit ADPCM (AT+VSM 30), whose packing is not known; "
           "--assume-3bit reads it as 3-bit ADPCM, which is a guess");
    }
    err << "voi: warning: reading " << path << " as 3-bit ADPCM is a guess\n";
  }
  return c->bits;
}

int decodecmd(const std::vector<std::string>& args, std::ostream&, std::ostream& err) {
  Arguments a = parse(args, {"--rate"}, {"--assume-3bit"});
  if (a.positional.size() != 2) usage("voi decode needs an input voice file and an output name");
  const std::string& in = a.positional[0];
  const std::string& outname = a.positional[1];
  int rate = codec::kSampleRate;
  if (auto r = a.option("--rate")) {
    std::optional<long> v = parsenumber(*r);
    if (!v || *v < 1000 || *v > 384000) {
      usage("--rate needs a whole number of samples per second from 1000 to 384000, not " +
            inquotes(*r));
    }
    rate = static_cast<int>(*v);
  }
  if (!codec::soundformatknown(outname)) {
    fail("cannot tell the sound format of " + outname +
         " from its name (use .wav, .flac, .ogg, .aiff or .au)");
  }
  codec::BigBuffer<uint8_t> file = readfile(in);
  std::span<const uint8_t> bytes = file.span();
  if (bytes.size() < codec::kVoiceHeaderSize) {
    fail(in + " is shorter than a voice file header (" + std::to_string(bytes.size()) + " of " +
         std::to_string(codec::kVoiceHeaderSize) + " bytes)");
  }
  if (!codec::haszyxel(bytes)) {
    fail(in + " does not begin with the letters \"ZyXEL\": it is not a voice file");
  }
  int bits =
      bitsfordecoding(in, bytes[codec::kCompressionByteOffset], a.flag("--assume-3bit"), err);
  std::span<const uint8_t> data = bytes.subspan(codec::kVoiceHeaderSize);
  codec::BigBuffer<int16_t> samples(codec::codewordcount(data.size(), bits));
  codec::decodeinto(data, bits, samples.span());
  if (rate == codec::kSampleRate) {
    codec::writesound(outname, samples.span(), rate);
  } else {
    codec::writesound(outname, codec::resample(samples.span(), codec::kSampleRate, rate), rate);
  }
  return kVoiOk;
}

int encodecmd(const std::vector<std::string>& args, std::ostream&, std::ostream&) {
  Arguments a = parse(args, {"--compression"}, {});
  if (a.positional.size() != 2) usage("voi encode needs an input sound file and an output name");
  const std::string& in = a.positional[0];
  const std::string& outname = a.positional[1];
  int vsm = 3;
  if (auto c = a.option("--compression")) {
    std::optional<long> v = parsenumber(*c);
    if (v && *v == 1) fail("CELP (compression 1) cannot be made on the PC; use 2, 3 or 4");
    if (v && *v == 30) {
      fail(
          "the \"new\" 3-bit ADPCM (compression 30) has an unknown packing and cannot be made "
          "on the PC; use 2, 3 or 4");
    }
    if (!v || *v < 2 || *v > 4) {
      usage("--compression must be 2, 3 or 4 (bits per sample), not " + inquotes(*c));
    }
    vsm = static_cast<int>(*v);
  }
  codec::BigBuffer<int16_t> samples = codec::readsoundbuffer(in);
  if (samples.size() == 0) fail(in + " holds no sound");
  codec::VoiceHeaderBytes header = codec::makevoiceheader(vsm);
  // AT+VSM 2, 3 and 4 use that many bits per sample.
  codec::BigBuffer<uint8_t> data(codec::encodedsize(samples.size(), vsm));
  codec::encodeinto(samples.span(), vsm, data.span());
  codec::writefileatomic(outname, header, data.span());
  return kVoiOk;
}

}  // namespace

std::string voiusage() {
  return "Usage: voi COMMAND ARGUMENTS\n"
         "Voice files of the answering machine to and from ordinary sound files.\n"
         "\n"
         "  voi info FILE...\n"
         "      Shows each voice file's header, its compression and what that means, the\n"
         "      duration and the number of data bytes.\n"
         "  voi decode IN OUT [--rate R] [--assume-3bit]\n"
         "      Decodes every codeword of the voice file IN into the sound file OUT, whose\n"
         "      name gives the format: .wav (16-bit PCM), .flac, .ogg, .aiff or .au; at 9600\n"
         "      samples per second unless --rate says otherwise. Files of the \"new\" 3-bit\n"
         "      ADPCM (AT+VSM 30) are decoded only with --assume-3bit, as plain 3-bit ADPCM,\n"
         "      which is a guess. CELP files (AT+VSM 1) cannot be converted.\n"
         "  voi encode IN OUT [--compression 2|3|4]\n"
         "      Encodes any sound file that libsndfile reads (mixed to mono, resampled to 9600\n"
         "      Hz, clamped to 16 bits) into the voice file OUT with 2, 3 (the default) or 4\n"
         "      bits per sample, behind the header the answering machine writes. A 16-bit mono\n"
         "      file at 9600 Hz is encoded sample for sample.\n"
         "  voi --help\n"
         "      Shows this text.\n"
         "\n"
         "Exit codes: 0 done; 1 bad input, a file that cannot be converted or a failed\n"
         "write; 2 a command line voi does not understand. Outputs are written to a\n"
         "temporary file and renamed, so a failure leaves no half-written file behind.\n";
}

int runvoi(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  try {
    if (args.empty()) usage("voi needs a command");
    const std::string& cmd = args[0];
    if (cmd == "--help" || cmd == "-h" || cmd == "help") {
      out << voiusage();
      return kVoiOk;
    }
    for (size_t i = 1; i < args.size(); ++i) {
      if (args[i] == "--help" || args[i] == "-h") {
        out << voiusage();
        return kVoiOk;
      }
    }
    if (cmd == "info") return info(args, out, err);
    if (cmd == "decode") return decodecmd(args, out, err);
    if (cmd == "encode") return encodecmd(args, out, err);
    usage("unknown command " + inquotes(cmd));
  } catch (const VoiError& e) {
    err << "voi: " << e.message << "\n";
    return e.code;
  } catch (const codec::SoundFileError& e) {
    err << "voi: " << e.what() << "\n";
    return kVoiFailed;
  } catch (const std::bad_alloc&) {
    err << "voi: out of memory\n";
    return kVoiFailed;
  }
}

}  // namespace tools
