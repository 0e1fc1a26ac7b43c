// What the benchmarks share: measuring a child program's CPU time, finding themselves, and
// the spread of a figure over its runs.
//
// A benchmark runs the program under test inside the simulator by starting itself again in
// its --wrap mode, which forks the program, waits for it with wait4 and writes its CPU times.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace benchtool {

// --wrap RESULT PROGRAM ARGS... (argv[2] RESULT, argv[3] on the program): runs the program,
// writes "user system wall" seconds and its context switches (voluntary and preempted, with
// those of the children it waited for) to RESULT and returns the program's exit code.
inline int wrap(char** argv) {
  const char* result = argv[2];
  auto start = std::chrono::steady_clock::now();
  pid_t child = fork();
  if (child < 0) return 127;
  if (child == 0) {
    execv(argv[3], argv + 3);
    _exit(127);
  }
  int status = 0;
  struct rusage ru = {};
  if (wait4(child, &status, 0, &ru) < 0) return 127;
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::ofstream(result) << ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 << " "
                        << ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6 << " " << wall << " "
                        << ru.ru_nvcsw + ru.ru_nivcsw << "\n";
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Whether every program in `tools` is there to run; the first missing one is named on standard
// error under the benchmark's `name`.
inline bool tools_built(const char* name, const std::vector<std::string>& tools) {
  for (const std::string& tool : tools) {
    if (access(tool.c_str(), X_OK) != 0) {
      std::fprintf(stderr, "%s: %s is missing; build it first\n", name, tool.c_str());
      return false;
    }
  }
  return true;
}

// A new directory of the benchmark's own under the temporary directory, named STEM.XXXXXX;
// "" when it cannot be made (the reason on standard error under `name`).
inline std::string scratch_dir(const char* name, const std::string& stem) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (stem + ".XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) {
    std::fprintf(stderr, "%s: mkdtemp: %s\n", name, std::strerror(errno));
    return "";
  }
  return tmpl;
}

// Whether vgetty (Debian's mgetty-voice) can be run as a peer: it needs root for its mounts.
inline bool vgetty_there() {
  return geteuid() == 0 && access("/usr/sbin/vgetty", X_OK) == 0 &&
         access("/usr/bin/unshare", X_OK) == 0;
}

// vgetty, a black box, on the simulator's port (COM2), as the end-to-end test runs it: in a mount
// namespace of its own with scratch directories under `v` over /etc/mgetty, its spool, log and
// lock directories and the login records, so nothing of the machine's own changes. `greeting`:
// the bytes of the greeting it plays after answering ("" for none); `seconds` > 0 ends it
// (SIGTERM) after that long. Returns the program to run.
inline std::vector<std::string> vgetty_program(const std::filesystem::path& v,
                                               const std::string& greeting, int seconds = 0) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::remove_all(v, ec);
  const char* mounts[][2] = {{"etc", "/etc/mgetty"},
                             {"spool", "/var/spool/voice"},
                             {"log", "/var/log/mgetty"},
                             {"lock", "/run/lock"}};
  std::string script = "set -e; ";
  for (auto& m : mounts) {
    fs::create_directories(v / m[0]);
    script += "mount --bind '" + (v / m[0]).string() + "' '" + m[1] + "'; ";
  }
  fs::create_directories(v / "spool/messages");
  fs::create_directories(v / "spool/incoming");
  if (!greeting.empty()) {
    std::ofstream(v / "spool/messages/greeting.rmd", std::ios::binary) << greeting;
    std::ofstream(v / "spool/messages/Index") << "greeting.rmd\n";
  }
  std::ofstream(v / "etc/voice.conf")
      << "voice_log_level 1\nvoice_dir /var/spool/voice\nreceive_dir incoming\n"
         "message_dir messages\nmessage_list Index\nrings 2\nanswer_mode voice\n"
         "port_timeout 10\nrec_max_len 5\nrec_min_len 0\n";
  std::ofstream(v / "etc/mgetty.config") << "speed 38400\n";
  std::ofstream(v / "login-records");
  for (const char* rec : {"/run/utmp", "/var/log/wtmp", "/var/log/btmp"}) {
    script += std::string("if [ -f ") + rec + " ]; then mount --bind '" +
              (v / "login-records").string() + "' " + rec + "; fi; ";
  }
  script += "exec ";
  if (seconds > 0) script += "timeout -s TERM " + std::to_string(seconds) + " ";
  script += "/usr/sbin/vgetty \"${COM2#/dev/}\"";
  return {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script};
}

// The path of the running executable ("" when it cannot be read).
inline std::string self() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

// Minimum, median and maximum of a figure's runs (all 0 for none).
struct Spread {
  double min = 0, median = 0, max = 0;
};
inline Spread spread(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {v.front(), median, v.back()};
}

}  // namespace benchtool
