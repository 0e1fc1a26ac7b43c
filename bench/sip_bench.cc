// mervo-sip's figures: CPU per call and wakeups between calls, against the outside peer on the
// same calls (baresip, the caller, which carries the same G.711 stream at the other end).
//
// Each run starts mervo-sip with mervo-line on its line (mervo-sip -- mervo-line --calls 1),
// lets it sit idle for 5 s (wakeups: context switches of all its threads, and baresip's idle
// ones before it dials), then baresip calls: 10 s quiet through the greeting, 3 s of voice,
// a second's pause, hang-up. mervo-sip's own CPU time over the call (its threads only, not
// mervo-line's or mervo's) is set against the call's wall time: the share of one core. Every
// other run has mervo-line open the link by itself instead, without the write filter, whose
// round trip for each of the host's writes is most of the cost of the first way.
//
//   sip_bench [RUNS]     (default 3)
#include <signal.h>
#include <sys/stat.h>

#include <cmath>
#include <sstream>
#include <thread>

#include "bench/bench_support.h"

namespace {

pid_t start(const std::vector<std::string>& argv, const std::string& out) {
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

// CPU seconds of the process's own threads (user + system), from /proc.
double cpu_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = s.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(s.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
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
    std::ifstream in(file);
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (s.find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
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

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::printf(
        "usage: sip_bench [RUNS]\nmervo-sip's CPU per call and wakeups between calls, "
        "against baresip on the same calls.\n");
    return 0;
  }
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::string bin = BIN_DIR;
  if (!benchtool::tools_built("sip_bench", {bin + "/mervo-sip", bin + "/mervo-line", bin + "/mervo",
                                            bin + "/mervo-init", "/usr/bin/baresip"}))
    return 1;
  std::vector<int16_t> voice(10 * 8000, 0);
  for (int i = 0; i < 3 * 8000; ++i)
    voice.push_back(static_cast<int16_t>(6000 * std::sin(2 * M_PI * 440 * i / 8000)));
  voice.resize(voice.size() + 8000, 0);

  std::vector<double> cpu_share, alone_share, peer_share, idle_rate, peer_idle_rate;
  for (int r = 0; r < 2 * runs; ++r) {
    // Even runs: mervo-line on mervo-sip's own line (the write filter paces it); odd runs:
    // mervo-line opening the link by itself (no filter).
    const bool own = r % 2 == 0;
    const std::string dir = benchtool::scratch_dir("sip_bench", "sip-bench");
    if (dir.empty()) return 1;
    const std::string inst = dir + "/inst", link = dir + "/link";
    if (std::system((bin + "/mervo-init '" + inst + "' --password 42 >/dev/null").c_str()) != 0)
      return 1;
    mkdir((dir + "/lock").c_str(), 0755);
    mkdir((dir + "/bs").c_str(), 0755);
    const int port = free_port();
    std::ofstream(inst + "/mervo.toml")
        << "[line]\nlock_dir = \"" << dir << "/lock\"\n[sip]\nlisten = \"127.0.0.1:" << port
        << "\"\nring_interval_s = 1\n";
    write_wav(dir + "/caller.wav", voice);
    std::ofstream(dir + "/bs/config")
        << "poll_method epoll\nsip_listen 127.0.0.1:" << port + 1
        << "\nnet_interface 127.0.0.1\naudio_source aufile," << dir
        << "/caller.wav\naudio_alert aufile,/dev/null\naudio_srate 8000\naudio_channels 1\n"
           "module_path /usr/lib/baresip/modules\nmodule g711.so\nmodule aufile.so\n"
           "module_app menu.so\nmodule_app account.so\n";
    std::ofstream(dir + "/bs/accounts") << "<sip:5551234@127.0.0.1>;regint=0;audio_codecs=PCMU\n";
    std::ofstream(dir + "/bs/contacts");

    std::vector<std::string> sip_argv{bin + "/mervo-sip", link, inst};
    const std::vector<std::string> line_argv{bin + "/mervo-line", "--calls", "1", link, inst};
    if (own) {
      sip_argv.push_back("--");
      sip_argv.insert(sip_argv.end(), line_argv.begin(), line_argv.end());
    }
    const pid_t sip = start(sip_argv, dir + "/sip.out");
    if (!wait_for_text(dir + "/sip.out", "the modem is at", 10000)) return 1;
    const pid_t line = own ? -1 : start(line_argv, dir + "/line.out");
    // Idle: mervo-line waits for a ring, mervo-sip for a call.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long s0 = switches_of(sip);
    std::this_thread::sleep_for(std::chrono::seconds(5));
    if (own) idle_rate.push_back(double(switches_of(sip) - s0) / 5);

    const pid_t peer = start({"/usr/bin/baresip", "-4", "-f", dir + "/bs", "-e",
                              "/dial sip:mervo@127.0.0.1:" + std::to_string(port)},
                             dir + "/baresip.out");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long p0 = switches_of(peer);  // baresip ready, the call not yet answered: near idle
    const double cpu0 = cpu_of(sip);
    auto t0 = std::chrono::steady_clock::now();
    wait_for_text(dir + "/sip.out", "answered (200 OK)", 20000);
    peer_idle_rate.push_back(
        double(switches_of(peer) - p0) /
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    wait_for_text(dir + "/baresip.out", "terminated (duration", 60000);  // the caller hung up
    const double peer_cpu = cpu_of(peer);
    const double cpu1 = cpu_of(sip);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    int st;
    kill(peer, SIGTERM);
    waitpid(peer, &st, 0);
    kill(sip, SIGTERM);
    waitpid(sip, &st, 0);
    if (line > 0) {
      kill(line, SIGTERM);
      waitpid(line, &st, 0);
    }
    (own ? cpu_share : alone_share).push_back(100 * (cpu1 - cpu0) / wall);
    if (own) peer_share.push_back(100 * peer_cpu / wall);
    std::filesystem::remove_all(dir);
  }
  auto show = [](const char* what, const std::vector<double>& v, const char* unit) {
    const benchtool::Spread s = benchtool::spread(v);
    std::printf("%-48s min %6.2f  median %6.2f  max %6.2f %s\n", what, s.min, s.median, s.max,
                unit);
  };
  std::printf("sip_bench: %d calls of 14 s (greeting, 3 s message, hang-up)\n", runs);
  show("mervo-sip CPU per call, mervo-line on its line", cpu_share, "% of a core");
  show("mervo-sip CPU per call, mervo-line on the link", alone_share, "% of a core");
  show("baresip, the caller, on the same call", peer_share, "% of a core");
  show("mervo-sip wakeups between calls", idle_rate, "per second");
  show("baresip wakeups while it waits for the answer", peer_idle_rate, "per second");
  return 0;
}
