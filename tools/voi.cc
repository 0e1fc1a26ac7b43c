// voi's subcommands over the codec library.
#include "tools/voi.h"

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
#include "codec/voice_stream.h"

namespace tools {
namespace {

// A failure that ends the subcommand with one line on the error stream.
struct VoiError {
  // Becomes the exit code of the program; run_voi prints the message behind "voi: ".
  int code;
  std::string message;
};

// For bad input or a failed write. It throws instead of returning, so a helper at any depth can
// end the subcommand; run_voi catches it.
[[noreturn]] void fail(const std::string& message) {
  throw VoiError{kVoiFailed, message};
}
// For a command line that makes no sense. It differs from fail in the exit code and in pointing to
// the help.
[[noreturn]] void usage(const std::string& message) {
  throw VoiError{kVoiUsage, message + " (voi --help shows the usage)"};
}

std::string in_quotes(const std::string& s) {
  return "\"" + s + "\"";
}

// Parses a whole decimal number, or nothing.
std::optional<long> parse_number(const std::string& s) {
  // from_chars accepts neither leading spaces nor a "+", and ignores the locale. "96x" is refused
  // because parsing stops before the end, and a number too large for long because of the error
  // code. "-5" is accepted, so callers check the range.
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
    // Goes through the whole list so that the last one wins: "--rate 8000 --rate 9600" gives 9600.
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
  bool options_done = false;
  // Starts at 1 because args[0] is the subcommand itself, which is used below only for the error
  // text.
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" is too short to be an option and stays positional; decode and encode read it as
    // standard output.
    if (options_done || arg.size() < 2 || arg[0] != '-') {
      a.positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      // From here on a file name may begin with "-".
      options_done = true;
      continue;
    }
    std::string name = arg;
    std::optional<std::string> value;
    // Splits at the first "=": "--rate=8000" becomes the name "--rate" and the value "8000".
    if (size_t eq = arg.find('='); eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    if (std::find(valued.begin(), valued.end(), name) != valued.end()) {
      if (!value) {
        if (i + 1 >= args.size()) usage("option " + name + " needs a value");
        // Takes the next argument whatever it looks like and steps over it, so that the loop does
        // not see it again as a positional argument.
        value = args[++i];
      }
      a.options.emplace_back(name, *value);
    } else if (!value && std::find(switches.begin(), switches.end(), name) != switches.end()) {
      // Reached only without "=": a switch given a value, such as "--assume-3bit=yes", is reported
      // as unknown.
      a.flags.push_back(name);
    } else {
      usage("unknown option " + arg + " for voi " + args[0]);
    }
  }
  return a;
}

std::string hex_byte(uint8_t b) {
  static const char kDigits[] = "0123456789ABCDEF";
  // The high four bits come first: 0x5A gives "5" and then "A".
  return {kDigits[b >> 4], kDigits[b & 15]};
}

std::string seconds(double s) {
  std::ostringstream o;
  o << std::fixed << std::setprecision(2) << s << " s";
  return o.str();
}

// What voi info says about one file, from its header and the size the file system gives;
// returns false when the file has a problem, which is then also named on the error stream.
bool info_file(const std::string& path, std::ostream& out, std::ostream& err) {
  codec::VoiceFileInfo info;
  try {
    info = codec::read_voice_info(path);
  } catch (const codec::SoundFileError& e) {
    // The problem goes to both streams: the report keeps an entry for each file, and the error
    // stream carries the same reason.
    out << path << ": " << e.what() << "\n";
    err << "voi: " << e.what() << "\n";
    return false;
  }
  out << path << ":\n";
  // Has to return here, because everything below reads the header bytes.
  if (!info.has_header) {
    std::string problem = path + " is shorter than a voice file header (" +
                          std::to_string(info.file_bytes) + " of " +
                          std::to_string(codec::kVoiceHeaderSize) + " bytes)";
    out << "  " << problem << "\n";
    err << "voi: " << problem << "\n";
    return false;
  }
  const codec::VoiceFileHeader& bytes = info.header;
  // Problems found from here on clear this but do not end the report, so a file without the
  // letters still shows its compression and duration.
  bool ok = true;
  std::string header_hex;
  for (size_t i = 0; i < codec::kVoiceHeaderSize; ++i) {
    if (i > 0) header_hex += ' ';
    header_hex += hex_byte(bytes[i]);
  }
  out << "  header:      " << header_hex << "\n";
  if (codec::has_zyxel(bytes)) {
    out << "  letters:     ZyXEL\n";
  } else {
    std::string problem = path +
                          " does not begin with the letters \"ZyXEL\": it is probably not "
                          "a voice file";
    out << "  letters:     missing: probably not a voice file\n";
    err << "voi: " << problem << "\n";
    ok = false;
  }
  // int{} is needed because a uint8_t would be written as a character and not as a number.
  out << "  byte 5:      " << int{bytes[5]} << (bytes[5] == 2 ? "" : " (2 is usual)") << "\n";
  bool zeros = true;
  // Index 10 is left out of this test; the letters and byte 5 have lines of their own above. Bytes
  // that are not zero are mentioned but do not make the file a problem.
  for (size_t i : {6, 7, 8, 9, 11, 12, 13, 14, 15}) zeros = zeros && bytes[i] == 0;
  out << "  other bytes: " << (zeros ? "zero" : "not all zero (the modem ignores them)") << "\n";

  const uint8_t byte = bytes[codec::kCompressionByteOffset];
  const uint64_t data = info.data_bytes();
  const std::optional<codec::Compression>& c = info.compression;
  if (c) {
    out << "  compression: byte " << int{byte} << " = AT+VSM " << c->vsm << ", " << c->name << ": "
        << c->detail << "\n";
  } else {
    // The AT+VSM number is one more than the byte. The addition is done in int, so byte 255 gives
    // 256 and does not wrap to 0.
    std::string problem = path + " has the unknown compression byte " + std::to_string(byte) +
                          " (AT+VSM " + std::to_string(byte + 1) + ")";
    out << "  compression: unknown byte " << int{byte} << " (AT+VSM " << byte + 1 << ")\n";
    err << "voi: " << problem << "\n";
    ok = false;
  }
  out << "  data:        " << data << " bytes\n";
  if (c && c->bits > 0) {
    // Counts whole codewords, data * 8 / bits, split so that the multiplication cannot overflow on
    // a huge size. For 10 bytes at 3 bits: 10 / 3 * 8 = 24, and the byte left over adds 1 * 8 / 3
    // = 2, which makes 26, the same as 80 / 3.
    const uint64_t samples =
        data / static_cast<uint64_t>(c->bits) * 8 +
        data % static_cast<uint64_t>(c->bits) * 8 / static_cast<uint64_t>(c->bits);
    out << "  duration:    " << seconds(static_cast<double>(samples) / codec::kSampleRate) << " ("
        << samples << " samples at " << codec::kSampleRate << " Hz"
        << (c->guessed ? ", if it is 3-bit ADPCM, which is a guess" : "") << ")\n";
  } else if (c && c->vsm == 1) {
    // CELP has no bits per sample to count with, so the time comes from the byte rate: 12000 bytes
    // give 10.00 s.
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
  // info_file stands before the && so that it runs for every file; the other way round, the first
  // problem would end the reports.
  for (const std::string& path : a.positional) ok = info_file(path, out, err) && ok;
  return ok ? kVoiOk : kVoiFailed;
}

// Writes the WAV file of `samples` to `out` piece by piece.
void write_wav(codec::WavStream& wav, std::ostream& out) {
  std::vector<uint8_t> buf(size_t{1} << 16);
  // The reader is given the offset on each call, so it must grow by exactly the number of bytes
  // received. A read of 0 bytes marks the end.
  for (uint64_t offset = 0;;) {
    const size_t n = wav.read(offset, buf);
    if (n == 0) break;
    out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(n));
    // Tested after each piece, so a long file is not decoded to the end once the output has
    // failed.
    if (!out) fail("cannot write to standard output");
    offset += n;
  }
  // Bytes may still sit in the stream's buffer; only after the flush does the test cover them all.
  out.flush();
  if (!out) fail("cannot write to standard output");
}

int decode_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  Arguments a = parse(args, {"--rate"}, {"--assume-3bit"});
  if (a.positional.size() != 2) usage("voi decode needs an input voice file and an output name");
  const std::string& in = a.positional[0];
  const std::string& out_name = a.positional[1];
  int rate = codec::kSampleRate;
  if (auto r = a.option("--rate")) {
    std::optional<long> v = parse_number(*r);
    // A text that is not a number and a number out of range get the same message. Both limits are
    // allowed.
    if (!v || *v < 1000 || *v > 384000) {
      usage("--rate needs a whole number of samples per second from 1000 to 384000, not " +
            in_quotes(*r));
    }
    rate = static_cast<int>(*v);
  }
  const bool to_stdout = out_name == "-";
  // Tested before the input is opened. Standard output has no name to go by and always gets WAV.
  if (!to_stdout && !codec::sound_format_known(out_name)) {
    fail("cannot tell the sound format of " + out_name +
         " from its name (use .wav, .flac, .ogg, .aiff or .au, or - for WAV on standard "
         "output)");
  }
  const bool assume = a.flag("--assume-3bit");
  if (to_stdout) {
    codec::WavStream wav(in, rate, assume);
    // The warning goes to the error stream because `out` carries the sound data here. It does not
    // change the exit code.
    if (wav.samples().guessed())
      err << "voi: warning: reading " << in << " as 3-bit ADPCM is a guess\n";
    write_wav(wav, out);
    return kVoiOk;
  }
  codec::VoiceSamples samples(in, rate, assume);
  if (samples.guessed()) err << "voi: warning: reading " << in << " as 3-bit ADPCM is a guess\n";
  // Takes its format from the ending of out_name, which was checked above.
  codec::decode_voice_file(samples, out_name);
  return kVoiOk;
}

int encode_command(const std::vector<std::string>& args, std::ostream& out, std::ostream&) {
  Arguments a = parse(args, {"--compression"}, {});
  if (a.positional.size() != 2) usage("voi encode needs an input sound file and an output name");
  // Bits per sample when --compression is not given.
  int vsm = 3;
  if (auto c = a.option("--compression")) {
    std::optional<long> v = parse_number(*c);
    // 1 and 30 are real compressions that cannot be made here, so they end as a failure with a
    // reason. These tests must stay before the range check, which would report them as usage
    // errors.
    if (v && *v == 1) fail("CELP (compression 1) cannot be made on the PC; use 2, 3 or 4");
    if (v && *v == 30) {
      fail(
          "the \"new\" 3-bit ADPCM (compression 30) has an unknown packing and cannot be made "
          "on the PC; use 2, 3 or 4");
    }
    if (!v || *v < 2 || *v > 4) {
      usage("--compression must be 2, 3 or 4 (bits per sample), not " + in_quotes(*c));
    }
    vsm = static_cast<int>(*v);
  }
  if (a.positional[1] == "-") {
    // Standard output, for a pipe, as for decode.
    codec::encode_voice(a.positional[0], vsm, [&](std::span<const uint8_t> bytes) {
      // Called with one piece of the voice file after another, so the whole result is never held
      // here. The exception from fail passes through encode_voice up to run_voi.
      out.write(reinterpret_cast<const char*>(bytes.data()),
                static_cast<std::streamsize>(bytes.size()));
      if (!out) fail("cannot write to standard output");
    });
    // As in write_wav, an error on the last buffered bytes shows only after the flush.
    out.flush();
    if (!out) fail("cannot write to standard output");
    return kVoiOk;
  }
  codec::encode_voice_file(a.positional[0], a.positional[1], vsm);
  return kVoiOk;
}

}  // namespace

std::string voi_usage() {
  return "Usage: voi COMMAND ARGUMENTS\n"
         "Voice files of the answering machine to and from ordinary sound files.\n"
         "\n"
         "  voi info FILE...\n"
         "      Shows each voice file's header, its compression and what that means, the\n"
         "      duration and the number of data bytes.\n"
         "  voi decode IN OUT [--rate R] [--assume-3bit]\n"
         "      Decodes every codeword of the voice file IN into the sound file OUT, whose\n"
         "      name gives the format: .wav (16-bit PCM), .flac, .ogg, .aiff or .au; OUT -\n"
         "      writes WAV to standard output, for a pipe. At 9600 samples per second unless\n"
         "      --rate says otherwise. Files of the \"new\" 3-bit ADPCM (AT+VSM 30) are\n"
         "      decoded only with --assume-3bit, as plain 3-bit ADPCM, which is a guess. CELP\n"
         "      files (AT+VSM 1) cannot be converted.\n"
         "  voi encode IN OUT [--compression 2|3|4]\n"
         "      Encodes any sound file that libsndfile reads (mixed to mono, resampled to 9600\n"
         "      Hz, clamped to 16 bits) into the voice file OUT with 2, 3 (the default) or 4\n"
         "      bits per sample, behind the header the answering machine writes; OUT - writes\n"
         "      it to standard output, for a pipe. A 16-bit mono file at 9600 Hz is encoded\n"
         "      sample for sample.\n"
         "  voi --help\n"
         "      Shows this text.\n"
         "  voi --version\n"
         "      Shows the version.\n"
         "\n"
         "Exit codes: 0 done; 1 bad input, a file that cannot be converted or a failed\n"
         "write; 2 a command line voi does not understand. Outputs are written to a\n"
         "temporary file and renamed, so a failure leaves no half-written file behind.\n"
         "Files are read, converted and written in pieces: memory does not grow with their\n"
         "length.\n";
}

// The one place where failures become exit codes. The subcommands return a code when they finish
// and throw when they cannot go on, so new ones have to be called inside this try block.
int run_voi(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  try {
    if (args.empty()) usage("voi needs a command");
    const std::string& cmd = args[0];
    if (cmd == "--help" || cmd == "-h" || cmd == "help") {
      out << voi_usage();
      return kVoiOk;
    }
    // With anything after it, --version falls through and is reported as an unknown command.
    if (cmd == "--version" && args.size() == 1) {
      out << "voi " << MERVO_VERSION << "\n";
      return kVoiOk;
    }
    // Runs before a subcommand is chosen, so "voi decode --help" shows the help instead of
    // complaining about missing file names.
    for (size_t i = 1; i < args.size(); ++i) {
      if (args[i] == "--help" || args[i] == "-h") {
        out << voi_usage();
        return kVoiOk;
      }
    }
    if (cmd == "info") return info(args, out, err);
    if (cmd == "decode") return decode_command(args, out, err);
    if (cmd == "encode") return encode_command(args, out, err);
    // Does not return, so no path leaves the try block without a value.
    usage("unknown command " + in_quotes(cmd));
  } catch (const VoiError& e) {
    err << "voi: " << e.message << "\n";
    return e.code;
  } catch (const codec::SoundFileError& e) {
    // Errors from the codec library get the same form and exit code as those raised by fail.
    err << "voi: " << e.what() << "\n";
    return kVoiFailed;
  } catch (const std::bad_alloc&) {
    err << "voi: out of memory\n";
    return kVoiFailed;
  }
}

}  // namespace tools
