// mervo-sip's figures: the CPU of a call, for each process that carries it and in all, memory
// over a long call, and wakeups between calls; against the outside peer on the same calls
// (baresip, the caller, which carries the same G.711 stream at the other end) and the ceiling
// (mervo-line opening the link itself, without the write filter that paces it by the line).
//
// A call: mervo-sip with mervo-line on its line (mervo-sip -- mervo-line --calls 1) sits idle
// for 5 s (its wakeups between calls), then baresip calls and plays its file: 12 s quiet
// through the greeting, then voice (3 s, or what a long call asks), a second's pause, and
// hangs up at the file's end. The call lasts from the dial until mervo-line, which took the
// one call, has ended with the mervo it ran. Each process's CPU time (its own threads: user +
// system, from /proc) over that span is set against the span's wall time: the share of one
// core. Every other call has mervo-line open the link by itself, without the filter.
//
//   sip_bench [RUNS] [--long SECONDS] [--registered SECONDS] [--bin DIR] [--log]
//     RUNS             calls each way (default 3)
//     --long S         also one call of S seconds (memory at its start, middle and end)
//     --registered S   also S seconds idle registered at a registrar (kamailio): wakeups
//                      against the registration's refreshes
//     --bin DIR        the programs from DIR (a copy, to go on while the build changes)
//     --log            mervo-sip logs the modem's dialogue (costs CPU: to look into a call)
#include <signal.h>
#include <sys/stat.h>

#include <cmath>
#include <map>
#include <sstream>
#include <thread>

#include "bench/bench_support.h"

namespace {

using Clock = std::chrono::steady_clock;

bool g_log = false;  // --log: mervo-sip keeps the modem's dialogue (for a call gone wrong)

double since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

pid_t start(const std::vector<std::string>& argv, const std::string& out) {
  std::fflush(stdout);  // the child's freopen would write what is buffered once more
  pid_t pid = fork();
  if (pid == 0) {
    FILE* f = std::freopen(out.c_str(), "w", stdout);
    if (f) dup2(fileno(stdout), 2);
    std::vector<char*> a;
    for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    execv(a[0], a.data());
    _exit(127);
  }
  return pid;
}

std::string slurp(const std::string& file) {
  std::ifstream in(file);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The fields of /proc/PID/stat after the command's name (field 3 first); empty once it has
// gone (or is a zombie, whose times its parent has taken).
std::vector<std::string> stat_of(pid_t pid) {
  const std::string s = slurp("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = s.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(s.substr(close + 2));
  std::vector<std::string> f;
  for (std::string field; rest >> field;) f.push_back(field);
  if (f.size() < 20 || f[0] == "Z" || f[0] == "X") return {};
  return f;
}

// CPU seconds of the process's own threads (user + system); -1 once it has gone.
double cpu_of(pid_t pid) {
  const std::vector<std::string> f = stat_of(pid);
  if (f.empty()) return -1;
  return (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Resident memory in KiB; 0 once it has gone.
long rss_of(pid_t pid) {
  std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// A child of `parent` whose command is `comm` (-1 for none).
pid_t child_named(pid_t parent, const std::string& comm) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    const std::string s = slurp(e.path() / "stat");
    const size_t open = s.find('('), close = s.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(s.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && s.substr(open + 1, close - open - 1) == comm) return std::stoi(name);
  }
  return -1;
}

// Context switches of all the process's threads so far.
long switches_of(pid_t pid) {
  long total = 0;
  const std::string task = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator(task, ec)) {
    std::ifstream in(t.path() / "status");
    for (std::string line; std::getline(in, line);) {
      if (line.find("ctxt_switches:") != std::string::npos)
        total += std::stol(line.substr(line.find(':') + 1));
    }
  }
  return total;
}

bool wait_for_text(const std::string& file, const std::string& text, int ms) {
  for (int t = 0; t < ms; t += 20) {
    if (slurp(file).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

size_t count_of(const std::string& file, const std::string& text) {
  const std::string s = slurp(file);
  size_t n = 0;
  for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + 1)) ++n;
  return n;
}

int free_port() {
  static int next = 20000 + static_cast<int>(getpid() % 20000);
  return next += 2;
}

void write_wav(const std::string& path, const std::vector<int16_t>& s) {
  std::ofstream f(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  f.write("RIFF", 4);
  u32(36 + static_cast<uint32_t>(s.size() * 2));
  f.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(8000);
  u32(16000);
  u16(2);
  u16(16);
  f.write("data", 4);
  u32(static_cast<uint32_t>(s.size() * 2));
  f.write(reinterpret_cast<const char*>(s.data()), static_cast<std::streamsize>(s.size() * 2));
}

std::string load_average() {
  std::string s = slurp("/proc/loadavg");
  std::istringstream in(s);
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  int st;
  kill(pid, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid, &st, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &st, 0);
}

// One process of the call: its CPU at the call's start and as last seen, its memory over time.
struct Proc {
  pid_t pid = -1;
  double cpu0 = 0, cpu = 0;
  std::vector<std::pair<double, long>> rss;  // (seconds into the call, KiB)
  void look(double t) {
    if (pid <= 0) return;
    const double c = cpu_of(pid);
    if (c < 0) return;
    cpu = c;
    const long r = rss_of(pid);
    if (r > 0 && (rss.empty() || t - rss.back().first >= 1)) rss.push_back({t, r});
  }
  double used() const { return pid > 0 ? cpu - cpu0 : 0; }
  // Memory at the sample nearest `t`.
  long rss_at(double t) const {
    long best = 0;
    double d = 1e18;
    for (const auto& [at, kb] : rss)
      if (std::abs(at - t) < d) d = std::abs(at - t), best = kb;
    return best;
  }
};

struct Call {
  bool ok = false;
  double wall = 0;                      // the dial to mervo-line's end
  double sip = 0, line = 0, mervo = 0;  // CPU shares, % of a core
  double peer = 0;                      // baresip's, over its own part of the call
  double idle_wakeups = 0, line_idle_wakeups = 0, peer_idle_wakeups = 0;
  Proc sip_p, line_p, mervo_p;
  double answered_at = 0, hung_up_at = 0;  // seconds into the call
  uintmax_t message_bytes = 0;
};

struct Setup {
  std::string bin, dir, inst, link;
  int port = 0;
};

// Makes an installation answering calls at a port of its own; `voice_s` of the caller's voice.
bool make_setup(Setup* s, const std::string& bin, int voice_s) {
  s->bin = bin;
  s->dir = benchtool::scratch_dir("sip_bench", "sip-bench");
  if (s->dir.empty()) return false;
  s->inst = s->dir + "/inst";
  s->link = s->dir + "/link";
  if (std::system((bin + "/mervo-init '" + s->inst + "' --password 42 >/dev/null").c_str()) != 0)
    return false;
  // A message as long as the caller talks: room for all of its 3-bit voice (3600 bytes/s).
  std::string ini = slurp(s->inst + "/dovuz.ini");
  const size_t l4 = ini.find("240\r\n");
  if (l4 != std::string::npos)
    ini.replace(l4, 3, std::to_string(std::max(240, (voice_s + 30) * 3600 / 1024)));
  std::ofstream(s->inst + "/dovuz.ini", std::ios::binary) << ini;
  mkdir((s->dir + "/lock").c_str(), 0755);
  mkdir((s->dir + "/bs").c_str(), 0755);
  s->port = free_port();
  std::ofstream(s->inst + "/mervo.toml")
      << "[line]\nlock_dir = \"" << s->dir << "/lock\"\n[sip]\nlisten = \"127.0.0.1:" << s->port
      << "\"\nring_interval_s = 1\n";
  std::vector<int16_t> voice(12 * 8000, 0);  // the greeting and its beep take some 10 s
  // A voice of two partials away from every call-progress tone (the store takes those for a
  // line's noise, not a message) and from the touch-tones' pairs, in syllables of 1/4 s.
  for (int i = 0; i < voice_s * 8000; ++i) {
    const double t = i / 8000.0, syllable = 0.6 + 0.4 * std::sin(2 * M_PI * 4 * t);
    voice.push_back(static_cast<int16_t>(
        syllable * (4000 * std::sin(2 * M_PI * 550 * t) + 2500 * std::sin(2 * M_PI * 1800 * t))));
  }
  voice.resize(voice.size() + 8000, 0);
  write_wav(s->dir + "/caller.wav", voice);
  std::ofstream(s->dir + "/bs/config")
      << "poll_method epoll\nsip_listen 127.0.0.1:" << s->port + 1
      << "\nnet_interface 127.0.0.1\naudio_source aufile," << s->dir
      << "/caller.wav\naudio_alert aufile,/dev/null\naudio_srate 8000\naudio_channels 1\n"
         "module_path /usr/lib/baresip/modules\nmodule g711.so\nmodule aufile.so\n"
         "module_app menu.so\nmodule_app account.so\n";
  std::ofstream(s->dir + "/bs/accounts") << "<sip:5551234@127.0.0.1>;regint=0;audio_codecs=PCMU\n";
  std::ofstream(s->dir + "/bs/contacts");
  return true;
}

// One call; `own`: mervo-line on mervo-sip's line (else on the link, unfiltered).
Call one_call(bool own, int voice_s, const std::string& bin) {
  Call c;
  Setup s;
  if (!make_setup(&s, bin, voice_s)) return c;
  std::vector<std::string> sip_argv{bin + "/mervo-sip", s.link, s.inst};
  if (g_log) sip_argv.insert(sip_argv.begin() + 1, {"--log", s.dir + "/modem.log"});
  const std::vector<std::string> line_argv{bin + "/mervo-line", "--calls", "1", s.link, s.inst};
  if (own) {
    sip_argv.push_back("--");
    sip_argv.insert(sip_argv.end(), line_argv.begin(), line_argv.end());
  }
  const std::string sip_out = s.dir + "/sip.out", peer_out = s.dir + "/baresip.out";
  c.sip_p.pid = start(sip_argv, sip_out);
  pid_t line = -1, peer = -1;
  auto finish = [&] {
    stop(peer);
    stop(line);
    stop(c.sip_p.pid);
    if (c.ok)
      std::filesystem::remove_all(s.dir);
    else
      std::fprintf(stderr, "sip_bench: the call went wrong; see %s\n", s.dir.c_str());
    return c;
  };
  if (!wait_for_text(sip_out, "the modem is at", 10000)) return finish();
  if (!own) line = start(line_argv, s.dir + "/line.out");
  // Idle: mervo-line waits for a ring, mervo-sip for a call.
  for (int i = 0; i < 100 && c.line_p.pid < 0; ++i) {
    c.line_p.pid = own ? child_named(c.sip_p.pid, "mervo-line") : line;
    if (c.line_p.pid < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!wait_for_text(own ? sip_out : s.dir + "/line.out", "answering at ring", 10000))
    return finish();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long s0 = switches_of(c.sip_p.pid), l0 = switches_of(c.line_p.pid);
  std::this_thread::sleep_for(std::chrono::seconds(5));
  c.idle_wakeups = double(switches_of(c.sip_p.pid) - s0) / 5;
  c.line_idle_wakeups = double(switches_of(c.line_p.pid) - l0) / 5;

  const auto t0 = Clock::now();
  c.sip_p.cpu0 = c.sip_p.cpu = cpu_of(c.sip_p.pid);
  c.line_p.cpu0 = c.line_p.cpu = cpu_of(c.line_p.pid);
  peer = start({"/usr/bin/baresip", "-4", "-f", s.dir + "/bs", "-e",
                "/dial sip:mervo@127.0.0.1:" + std::to_string(s.port)},
               peer_out);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long p0 = switches_of(peer);  // baresip ready, the call not yet answered: near idle
  const double peer_cpu0 = cpu_of(peer);
  const double peer_t0 = since(t0);
  double peer_cpu1 = -1, peer_t1 = 0;
  // Up to the call's end: every process looked at each 20 ms (CPU time counts in ticks of
  // 10 ms, so the last look misses little).
  const double limit = voice_s + 60;
  bool line_gone = false;
  while (since(t0) < limit) {
    const double t = since(t0);
    if (c.mervo_p.pid < 0 && c.line_p.pid > 0) c.mervo_p.pid = child_named(c.line_p.pid, "mervo");
    c.sip_p.look(t);
    c.mervo_p.look(t);
    c.line_p.look(t);
    if (c.answered_at == 0 && slurp(sip_out).find("answered (200 OK)") != std::string::npos) {
      c.answered_at = t;
      c.peer_idle_wakeups = double(switches_of(peer) - p0) / (t - peer_t0);
    }
    if (peer_cpu1 < 0 && slurp(peer_out).find("terminated (duration") != std::string::npos) {
      peer_cpu1 = cpu_of(peer);
      peer_t1 = t;
      c.hung_up_at = t;
    }
    if (cpu_of(c.line_p.pid) < 0) {
      line_gone = true;
      c.wall = t;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The message the caller left: 0.voi in the default mailbox.
  std::error_code ec;
  c.message_bytes = std::filesystem::file_size(s.inst + "/voice/333/0.voi", ec);
  if (ec) c.message_bytes = 0;
  c.ok =
      line_gone && c.mervo_p.pid > 0 && peer_cpu1 >= 0 && c.answered_at > 0 && c.message_bytes > 0;
  if (c.ok) {
    c.sip = 100 * c.sip_p.used() / c.wall;
    c.line = 100 * c.line_p.used() / c.wall;
    c.mervo = 100 * c.mervo_p.used() / c.wall;
    c.peer = 100 * (peer_cpu1 - peer_cpu0) / (peer_t1 - peer_t0);
  }
  return finish();
}

// Idle, registered at kamailio for `seconds`: mervo-sip's wakeups and the REGISTERs it sent.
bool registered_idle(const std::string& bin, int seconds, double* wakeups, size_t* registers) {
  Setup s;
  if (access("/usr/sbin/kamailio", X_OK) != 0) {
    std::fprintf(stderr, "sip_bench: kamailio is not installed: no registered figure\n");
    return false;
  }
  if (!make_setup(&s, bin, 0)) return false;
  const int kport = free_port();
  std::ofstream(s.dir + "/kamailio.cfg")
      << "#!KAMAILIO\ndebug=2\nlog_stderror=yes\nchildren=1\nlisten=udp:127.0.0.1:" << kport
      << "\nmpath=\"/usr/lib/x86_64-linux-gnu/kamailio/modules/\"\n"
         "loadmodule \"tm.so\"\nloadmodule \"sl.so\"\nloadmodule \"pv.so\"\n"
         "loadmodule \"usrloc.so\"\nloadmodule \"registrar.so\"\nloadmodule \"xlog.so\"\n"
         "loadmodule \"auth.so\"\nloadmodule \"textops.so\"\nloadmodule \"siputils.so\"\n"
         "request_route {\n  if (is_method(\"REGISTER\")) {\n"
         "    if (!pv_www_authenticate(\"$td\", \"hunter2\", \"0\")) {\n"
         "      www_challenge(\"$td\", \"0\");\n      exit;\n    }\n"
         "    xlog(\"L_ERR\", \"bench: REGISTER taken\\n\");\n"
         "    save(\"location\");\n    exit;\n  }\n  sl_send_reply(\"404\", \"Not Found\");\n}\n";
  const std::string kout = s.dir + "/kamailio.out";
  const pid_t registrar = start({"/usr/sbin/kamailio", "-f", s.dir + "/kamailio.cfg", "-DD", "-E",
                                 "-n", "1", "-Y", s.dir, "-P", s.dir + "/kamailio.pid"},
                                kout);
  bool ok = wait_for_text(kout, "Listening on", 10000);
  std::ofstream(s.inst + "/pw") << "hunter2\n";
  chmod((s.inst + "/pw").c_str(), 0600);
  std::ofstream(s.inst + "/mervo.toml", std::ios::app)
      << "registrar = \"127.0.0.1:" << kport
      << "\"\nuser = \"mervo\"\npassword_file = \"pw\"\nregister_expires_s = 60\n";
  const std::string sip_out = s.dir + "/sip.out";
  const pid_t sip = ok ? start({bin + "/mervo-sip", s.link, s.inst}, sip_out) : -1;
  ok = ok && wait_for_text(sip_out, "registered at", 10000);
  if (ok) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const size_t r0 = count_of(kout, "bench: REGISTER taken");
    const long w0 = switches_of(sip);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    *wakeups = double(switches_of(sip) - w0);
    *registers = count_of(kout, "bench: REGISTER taken") - r0;
  }
  stop(sip);
  stop(registrar);
  if (ok)
    std::filesystem::remove_all(s.dir);
  else
    std::fprintf(stderr, "sip_bench: registering went wrong; see %s\n", s.dir.c_str());
  return ok;
}

void show(const char* what, const std::vector<double>& v, const char* unit) {
  const benchtool::Spread s = benchtool::spread(v);
  std::printf("  %-44s min %6.2f  median %6.2f  max %6.2f %s\n", what, s.min, s.median, s.max,
              unit);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3, long_s = 0, registered_s = 0;
  std::string bin = BIN_DIR;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::printf(
          "usage: sip_bench [RUNS] [--long SECONDS] [--registered SECONDS] [--bin DIR] [--log]\n"
          "The CPU of a call for mervo-sip, mervo-line and mervo (with mervo-line on mervo-sip's\n"
          "line, and opening the link itself), against baresip on the same calls; memory over\n"
          "a call of SECONDS; wakeups between calls, idle and registered at kamailio.\n");
      return 0;
    }
    if (a == "--bin" && i + 1 < argc) {
      bin = argv[++i];
    } else if (a == "--log") {
      g_log = true;
    } else if (a == "--long" && i + 1 < argc) {
      long_s = std::max(10, std::atoi(argv[++i]));
    } else if (a == "--registered" && i + 1 < argc) {
      registered_s = std::max(10, std::atoi(argv[++i]));
    } else {
      runs = std::max(1, std::atoi(argv[i]));
    }
  }
  if (!benchtool::tools_built("sip_bench", {bin + "/mervo-sip", bin + "/mervo-line", bin + "/mervo",
                                            bin + "/mervo-init", "/usr/bin/baresip"}))
    return 1;
  signal(SIGPIPE, SIG_IGN);
  const std::string load0 = load_average();

  std::map<std::string, std::vector<double>> f;
  int failed = 0;
  for (int r = 0; r < 2 * runs; ++r) {
    const bool own = r % 2 == 0;
    const Call c = one_call(own, 3, bin);
    if (!c.ok) {
      ++failed;
      continue;
    }
    const std::string k = own ? "own " : "link ";
    f[k + "sip"].push_back(c.sip);
    f[k + "line"].push_back(c.line);
    f[k + "mervo"].push_back(c.mervo);
    f[k + "total"].push_back(c.sip + c.line + c.mervo);
    f[k + "wall"].push_back(c.wall);
    f[k + "message"].push_back(static_cast<double>(c.message_bytes));
    f["peer"].push_back(c.peer);
    f["peer idle"].push_back(c.peer_idle_wakeups);
    if (own) f["idle"].push_back(c.idle_wakeups);
    if (own) f["line idle"].push_back(c.line_idle_wakeups);
  }
  std::printf("sip_bench: %d calls each way (greeting, a 3 s message, hang-up); load average %s\n",
              runs, load0.c_str());
  if (failed) std::printf("  %d calls went wrong and are left out\n", failed);
  for (const auto& [way, title] :
       {std::pair<std::string, const char*>{"own",
                                            "mervo-line on mervo-sip's line (its writes "
                                            "paced by the line)"},
        {"link", "mervo-line opening the link itself (no filter: the ceiling)"}}) {
    std::printf("CPU per call, %s:\n", title);
    show("mervo-sip", f[way + " sip"], "% of a core");
    show("mervo-line", f[way + " line"], "% of a core");
    show("mervo", f[way + " mervo"], "% of a core");
    show("all three", f[way + " total"], "% of a core");
    show("the call's length", f[way + " wall"], "s");
    show("the message left", f[way + " message"], "bytes");
  }
  std::printf("The caller:\n");
  show("baresip on the same calls", f["peer"], "% of a core");
  std::printf("Wakeups:\n");
  show("mervo-sip between calls (no registration)", f["idle"], "per second");
  show("mervo-line on its line between calls", f["line idle"], "per second");
  show("baresip waiting for the answer", f["peer idle"], "per second");

  if (registered_s > 0) {
    double wakeups = 0;
    size_t registers = 0;
    if (registered_idle(bin, registered_s, &wakeups, &registers))
      std::printf(
          "  mervo-sip registered (expiry 60 s), %d s idle: %.0f wakeups, %zu REGISTERs taken "
          "(%.1f wakeups each)\n",
          registered_s, wakeups, registers, registers ? wakeups / double(registers) : wakeups);
  }
  if (long_s > 0) {
    const Call c = one_call(true, long_s, bin);
    if (!c.ok) {
      std::printf("the long call went wrong\n");
    } else {
      const double a = c.answered_at + 2, z = c.hung_up_at - 2, m = (a + z) / 2;
      std::printf(
          "A call of %.0f s (answered at %.0f s, hung up at %.0f s), mervo-line on the line:\n",
          c.wall, c.answered_at, c.hung_up_at);
      std::printf("  the message left: %ju bytes\n", c.message_bytes);
      std::printf("  CPU: mervo-sip %.2f, mervo-line %.2f, mervo %.2f, all %.2f %% of a core\n",
                  c.sip, c.line, c.mervo, c.sip + c.line + c.mervo);
      for (const auto& [name, p] : {std::pair<const char*, const Proc*>{"mervo-sip", &c.sip_p},
                                    {"mervo-line", &c.line_p},
                                    {"mervo", &c.mervo_p}}) {
        std::printf("  RSS %-11s at %4.0f s %6ld KiB, at %4.0f s %6ld KiB, at %4.0f s %6ld KiB\n",
                    name, a, p->rss_at(a), m, p->rss_at(m), z, p->rss_at(z));
      }
    }
  }
  std::printf("load average at the end: %s\n", load_average().c_str());
  return failed ? 1 : 0;
}
