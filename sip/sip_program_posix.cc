#include "sip/sip_program_posix.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "config/settings_file.h"
#include "sim/modem_model.h"
#include "sim/pty_runner_posix.h"
#include "sim/scenario.h"
#include "sip/password_file_posix.h"
#include "sip/sip_bridge_posix.h"
#include "sip/sip_line.h"
#include "sip/sip_settings.h"

namespace sip {

namespace {

// Exit codes as sysexits.h has them, which the service's unit tells apart.
constexpr int kUsage = 64, kUnavailable = 69, kConfig = 78;

const char kHelp[] =
    "usage: mervo-sip [--log FILE] LINK [DIR] [-- PROGRAM [ARGS...]]\n"
    "A voice modem in software on a SIP account: a pseudo-terminal linked at LINK that speaks\n"
    "the voice modem's commands (as modemsim's modem does) and carries a SIP call as its\n"
    "telephone line. The [sip] table of DIR/mervo.toml (DIR default: the current directory)\n"
    "says where it listens, the account it registers and who may call:\n"
    "  listen          \"127.0.0.1:5060\"   the address for calls sent to it directly\n"
    "  allow_from      [\"127.0.0.1\", \"::1\"] who may call it directly\n"
    "  registrar       \"sip:host[:port]\"  register the account there (calls then come from it)\n"
    "  user            the account's user name\n"
    "  password_file   a file private to its owner holding the password\n"
    "  codecs          [\"PCMU\", \"PCMA\"]    G.711 codings offered, in this order\n"
    "  ring_interval_s 5                  seconds between the modem's RINGs\n"
    "Then `mervo-line LINK DIR` answers the calls. SIGTERM or SIGINT ends it.\n"
    "With -- PROGRAM, mervo-sip runs the program on the line itself (COM2 names the modem) and\n"
    "ends with it (SIGTERM is passed on to it; killed if still there 10 s later); the program's\n"
    "writes to the port then wait for the line as on a serial port, where a program that opens\n"
    "LINK on its own can be some 20 KB (5 s of voice) ahead.\n"
    "  --log FILE   the modem's dialogue and the call's events, with times\n"
    "  --help       this text\n"
    "  --version    the version\n";

// Returns the exit code as well as printing, so that a parsing branch can leave sip_main with a
// single return statement.
int usage(const char* why) {
  std::fprintf(stderr, "mervo-sip: %s (mervo-sip --help explains)\n", why);
  return kUsage;
}

}  // namespace

int sip_main(int argc, char** argv) {
  std::string log_path, link, dir = ".";
  std::vector<std::string> program;
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") {
      program.assign(argv + i + 1, argv + argc);
      if (program.empty()) return usage("-- needs a program");
      break;
    }
    if (a == "--help" || a == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (a == "--version") {
      std::printf("mervo-sip %s\n", MERVO_VERSION);
      return 0;
    }
    if (a == "--log") {
      if (++i >= argc) return usage("--log needs a file");
      log_path = argv[i];
    } else if (!a.empty() && a[0] == '-') {
      return usage(("unknown option " + a).c_str());
    } else if (positional == 0) {
      link = a;
      ++positional;
    } else if (positional == 1) {
      dir = a;
      ++positional;
    } else {
      return usage("too many arguments");
    }
  }
  if (link.empty()) return usage("LINK is missing");

  SipSettings settings;
  std::string password;
  try {
    settings = load_sip_settings((std::filesystem::path(dir) / config::kSettingsFileName).string());
    if (!settings.registrar.empty()) {
      std::filesystem::path pw(settings.password_file);
      if (pw.is_relative()) pw = std::filesystem::path(dir) / pw;
      password = read_password_file(pw.string());
    }
  } catch (const config::SettingsError& e) {
    std::fprintf(stderr, "mervo-sip: %s\n", e.what());
    return kConfig;
  } catch (const PasswordFileError& e) {
    std::fprintf(stderr, "mervo-sip: %s\n", e.what());
    return kConfig;
  }

  // SIGTERM and SIGINT end the run through the runner's stop descriptor; blocked before the
  // SIP thread starts, so that it inherits the mask and never takes them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  const int stop_fd = signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);
  signal(SIGPIPE, SIG_IGN);

  SipBridge bridge(settings, password);
  password.assign(password.size(), '\0');
  std::string error;
  if (!bridge.start(&error)) {
    std::fprintf(stderr, "mervo-sip: %s\n", error.c_str());
    if (stop_fd >= 0) ::close(stop_fd);
    return kUnavailable;
  }

  // The modem paced at the voice rate of each AT+VSM code, as a real modem plays and records.
  const sim::Scenario scenario = sim::parse_scenario("pace auto\n");
  sim::ModemModel model(scenario);
  model.keep_voice(false);  // a service that runs for months keeps no call's voice
  SipLine line(bridge, settings.ring_interval_s);
  model.attach(line);

  sim::RunnerOptions o;
  o.log_path = log_path;
  o.link = link;
  o.stop_fd = stop_fd;
  o.argv = program;
  // A serial port's kernel buffer holds 4 KB, over a second of 3-bit voice that a key cannot
  // stop; the line's own queue need not be that long.
  o.host_buffer = 1024;
  o.filter_writes = !program.empty();
  o.watches.push_back({bridge.event_fd(), POLLIN, [&](short, sim::Micros now) {
                         model.advance(now);
                         bridge.deliver(line);
                       }});
  std::fprintf(stderr, "mervo-sip: the modem is at %s\n", link.c_str());
  const sim::RunnerResult r = sim::run_on_pty(model, o);
  if (stop_fd >= 0) ::close(stop_fd);
  if (!r.error.empty()) {
    std::fprintf(stderr, "mervo-sip: %s\n", r.error.c_str());
    return kUnavailable;
  }
  return program.empty() ? 0 : r.exit_code;
}

}  // namespace sip
