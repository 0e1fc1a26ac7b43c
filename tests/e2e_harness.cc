#include "tests/e2e_harness.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "sim/scenario.h"
#include "sim/subprocess_posix.h"

namespace e2e {

std::vector<nlohmann::json> json_lines(const std::string& text) {
  std::vector<nlohmann::json> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // A line that is not valid JSON makes parse throw, so malformed output is not skipped the way
    // blank lines are.
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}
namespace fs = std::filesystem;

namespace {

constexpr const char* kFaketimeLib = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

}  // namespace

std::string printable(const std::string& bytes) {
  return sim::escape(bytes);
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return "";
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& data) {
  fs::path p(path);
  std::error_code ec;
  if (p.has_parent_path()) fs::create_directories(p.parent_path(), ec);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  // Closing flushes the buffer, so the one check below covers a failed open, write or flush.
  f.close();
  if (!f) ADD_FAILURE() << "cannot write " << path;
}

std::vector<std::string> faketime_env(const std::string& faketime) {
  // Under AddressSanitizer the preloaded library comes before the sanitizer's runtime, which
  // then refuses to start unless told that this order is meant.
  const char* asan = std::getenv("ASAN_OPTIONS");
  return {std::string("LD_PRELOAD=") + kFaketimeLib,
          std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
              "verify_asan_link_order=0",
          "FAKETIME=@" + faketime};
}

RunResult run_with_sim(const SimRun& r) {
  RunResult res;
  testkit::ScratchDir sim_scratch("modemsim");
  const std::string sim_dir = sim_scratch.str();
  std::string scenario = sim_dir + "/scenario.txt", log = sim_dir + "/sim.log",
              rx = sim_dir + "/received.bin", tx = sim_dir + "/sent.bin";
  write_file(scenario, r.scenario);

  sim::SubprocessSpec spec;
  spec.argv = {BIN_DIR "/modemsim",
               "--log",
               log,
               "--received",
               rx,
               "--sent",
               tx,
               "--timeout",
               std::to_string(r.time_limit_ms / 1000.0)};
  for (const auto& [name, value] : r.env) spec.argv.push_back("--env=" + name + "=" + value);
  if (!r.faketime.empty()) {
    for (const std::string& e : faketime_env(r.faketime)) spec.argv.push_back("--env=" + e);
  }
  for (const std::string& a : r.sim_args) spec.argv.push_back(a);
  spec.argv.push_back(scenario);
  spec.argv.push_back("--");
  spec.argv.push_back(r.program);
  for (const std::string& a : r.args) spec.argv.push_back(a);
  spec.cwd = r.cwd;
  spec.stdin_bytes = r.stdin_bytes;
  for (const TimedKeys& k : r.keys) spec.timed_stdin.push_back({k.delay_ms, k.bytes});
  // modemsim enforces the limit itself (and logs it); this is the backstop if it cannot.
  spec.time_limit_ms = r.time_limit_ms + 5000;

  sim::SubprocessResult sp;
  try {
    sp = sim::run_subprocess(spec);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "cannot start modemsim: " << e.what();
    return res;
  }
  res.exit_code = sp.exit_code;
  res.console = sp.out;
  res.sim_stderr = sp.err;
  res.seconds = sp.seconds;
  res.timed_out = sp.killed_at_limit || sp.err.find("modemsim: time limit") != std::string::npos;
  res.log = read_file(log);
  res.received = read_file(rx);
  res.sent = read_file(tx);
  if (res.timed_out) res.exit_code = -1;
  if (r.expect_in_time && res.timed_out) {
    ADD_FAILURE() << r.program << " did not end within " << r.time_limit_ms
                  << " ms\nconsole: " << printable(res.console) << "\nsimulator log:\n"
                  << res.log;
  }
  if (sp.err.find("modemsim: ") != std::string::npos && !res.timed_out &&
      sp.err.find("modemsim: scenario") != std::string::npos) {
    ADD_FAILURE() << "bad scenario: " << sp.err;
  }
  return res;
}

void ScratchDir::SetUp() {
  scratch_ = std::make_unique<testkit::ScratchDir>("e2e");
  dir_ = scratch_->str();
}

SimRun ScratchDir::run_of(const std::string& program) const {
  SimRun r;
  r.program = std::string(BIN_DIR) + "/" + program;
  r.cwd = dir_;
  return r;
}

::testing::AssertionResult ScratchDir::lay_out_installation(const std::string& target) const {
  std::string cmd = std::string(BIN_DIR) + "/mervo-init '" + target + "' --password 42 >'" +
                    path("init.log") + "' 2>&1";
  int rc = std::system(cmd.c_str());
  // std::system returns a wait status, not the exit code: on Linux an exit with 1 arrives as 256,
  // hence the macros.
  if (WIFEXITED(rc) && WEXITSTATUS(rc) == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << read("init.log");
}

}  // namespace e2e
