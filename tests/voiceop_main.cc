// voiceop: one voice operation of mervo's voice engine on the real host, for end-to-end tests
// and benchmarks of the engine against the simulated modem.
//
// It starts like mervo (banner, dovuz.ini from the working directory), switches the modem into
// voice mode, runs the one operation, and prints the line "VOICEOP: dtmfbuffer " + what the
// operation left in dtmfbuffer. Its exit code is 0 then, or whatever code ended the program on
// the way (a runtime error, a time-out, a local key).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "host/dos/posix_host.h"
#include "host/exit.h"
#include "modem/modem_link.h"
#include "modem/settings.h"
#include "voice/modem_voice_engine.h"

namespace {

constexpr int kUsageError = 64;

constexpr const char* kUsage =
    "usage: voiceop [--dir DIR] [--hidetrace] OPERATION\n"
    "  play FILE ACTIONFILE [LINE]   play a voice file (LINE defaults to 2)\n"
    "  record FILE ACTIONFILE        record into a new voice file\n"
    "  detect ACTIONFILE SECONDS     collect keys for at most SECONDS\n"
    "Runs like mervo: reads dovuz.ini in DIR (default: the current directory), switches the\n"
    "modem into voice mode, runs the operation and prints \"VOICEOP: dtmfbuffer \" and the keys.\n"
    "File names are DOS names (\"\\\" or \"/\" between components, any case).\n"
    "--hidetrace keeps the key and \"Playing\" lines off the console.\n";

int usage(const char* problem) {
  std::fprintf(stderr, "voiceop: %s\n%s", problem, kUsage);
  return kUsageError;
}

bool parse_seconds(const std::string& text, int16_t* out) {
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || v < INT16_MIN || v > INT16_MAX) return false;
  *out = static_cast<int16_t>(v);
  return true;
}

int real_main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string dir;
  bool hidetrace = false;
  size_t i = 0;
  for (; i < args.size() && args[i].rfind("--", 0) == 0; ++i) {
    if (args[i] == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (args[i] == "--hidetrace") {
      hidetrace = true;
    } else if (args[i] == "--dir" && i + 1 < args.size()) {
      dir = args[++i];
    } else {
      return usage(("unknown option " + args[i]).c_str());
    }
  }
  std::vector<std::string> op(args.begin() + static_cast<long>(i), args.end());
  int16_t seconds = 0;
  if (op.empty()) return usage("no operation given");
  if (op[0] == "play") {
    if (op.size() != 3 && op.size() != 4) return usage("play takes FILE ACTIONFILE [LINE]");
  } else if (op[0] == "record") {
    if (op.size() != 3) return usage("record takes FILE ACTIONFILE");
  } else if (op[0] == "detect") {
    if (op.size() != 3) return usage("detect takes ACTIONFILE SECONDS");
    if (!parse_seconds(op[2], &seconds)) return usage("SECONDS must be a whole number");
  } else {
    return usage(("unknown operation " + op[0]).c_str());
  }
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::current_path(dir, ec);
    if (ec) return usage(("cannot enter " + dir + ": " + ec.message()).c_str());
  }

  std::unique_ptr<host::Host> h = host::make_posix_host();
  try {
    modem::Settings settings = modem::read_settings(*h);
    modem::ModemLink link(*h, modem::Echo::kInWaitfor);
    link.write_limit = settings.replytimeout;  // as in mervo
    voice::ModemVoiceEngine engine(*h, link, settings);
    voice::KeyInput keys;
    keys.hidetrace = hidetrace;
    engine.voicemodeon();
    if (op[0] == "play") {
      engine.playvoice(op[1], op[2], op.size() == 4 ? op[3] : "2", keys);
    } else if (op[0] == "record") {
      engine.recordvoice(op[1], op[2], keys);
      // The engine records into a private file beside the name; the tests read the name.
      if (int err = h->files().replace(engine.recorded_file, op[1])) host::exit_program(err);
    } else {
      engine.detecttones(op[1], seconds, keys);
    }
    h->console().write_line("VOICEOP: dtmfbuffer " + keys.dtmfbuffer);
    host::exit_program(0);
  } catch (const host::LineFailure& e) {
    return host::report(h->console(), e);
  } catch (const host::ProgramExit& e) {
    return e.code;
  }
}

}  // namespace

int main(int argc, char** argv) {
  return real_main(argc, argv);
}
