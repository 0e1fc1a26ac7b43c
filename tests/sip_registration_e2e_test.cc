// mervo-sip's registration at a real registrar (Debian's kamailio, tests/data/sip/kamailio.cfg,
// with digest authentication) over time: refreshed before it runs out, and tried again with a
// growing pause while the registrar is away, at the start or later, until it is back.
//
// libre keeps the registration's timers: it refreshes at 90 % of the lifetime the registrar
// grants (at least 60 s, the setting's floor) and, after a REGISTER that went unanswered (32 s,
// the transaction's timeout), pauses 30-60 s, then 60-120 s, doubling up to 15-30 min. In real
// time that is minutes; mervo-sip runs under libfaketime 20 times as fast (the registrar at its
// own pace), so a test takes seconds. The times are read from mervo-sip's log, which has a line
// for every new REGISTER and every answer, on the faked clock. Without kamailio the tests are
// skipped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e_harness.h"
#include "tests/sip_peers.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr int kExpires = 60;

class SipRegistrationE2E : public e2e::ScratchDir {
 protected:
  void SetUp() override {
    e2e::ScratchDir::SetUp();
    if (!e2e::have_program(e2e::kKamailio)) GTEST_SKIP() << "kamailio is not installed";
    registrar_port_ = e2e::free_udp_port();
    write("pw", "hunter2\n");
    chmod(path("pw").c_str(), 0600);
    settings();
  }
  void settings() {
    write("mervo.toml", "[sip]\nlisten = \"127.0.0.1:" + std::to_string(e2e::free_udp_port()) +
                            "\"\nregistrar = \"127.0.0.1:" + std::to_string(registrar_port_) +
                            "\"\nuser = \"mervo\"\npassword_file = \"pw\"\n"
                            "register_expires_s = " +
                            std::to_string(kExpires) + "\n");
  }
  // mervo-sip on its faster clock, once it listens.
  void start_sip() {
    std::vector<std::string> argv{"/usr/bin/env"};
    for (const std::string& e : e2e::faketime_env("2024-01-01 12:00:00 x20")) argv.push_back(e);
    for (const char* a : {BIN_DIR "/mervo-sip", "--log"}) argv.push_back(a);
    for (const std::string& a : {path("sip.log"), path("link"), dir()}) argv.push_back(a);
    sip_ = e2e::start_mervo_sip(argv, path("sip.out"), [&] { settings(); });
    ASSERT_TRUE(sip_) << read("sip.out");
  }
  void start_registrar(const std::string& name) {
    registrar_ = e2e::start_kamailio(dir(), registrar_port_, name);
    ASSERT_TRUE(registrar_) << read(name + ".out");
  }
  // The times (s, on mervo-sip's clock) of its log lines that hold `what`.
  std::vector<double> times(const std::string& what) {
    std::vector<double> t;
    std::istringstream in(read("sip.log"));
    for (std::string line; std::getline(in, line);) {
      if (line.find(what) != std::string::npos) t.push_back(std::atof(line.c_str()));
    }
    return t;
  }
  // Waits until the log has `n` lines holding `what`.
  bool logged(const std::string& what, size_t n, int ms = 20000) {
    return e2e::eventually([&] { return times(what).size() >= n; }, ms);
  }
  // The first time of `t` after `after`, or -1.
  static double first_after(const std::vector<double>& t, double after) {
    for (double x : t)
      if (x > after) return x;
    return -1;
  }
  std::string diagnostics() { return "\n--- mervo-sip log\n" + read("sip.log"); }

  int registrar_port_ = 0;
  std::unique_ptr<e2e::Background> registrar_, sip_;
};

// Registered, then refreshed before the lifetime runs out (and not long before); the registrar
// goes away, the next refresh goes unanswered; mervo-sip tries again after a pause and is
// registered once the registrar is back.
TEST_F(SipRegistrationE2E, RefreshedBeforeItExpiresAndRenewedAfterTheRegistrarWasAway) {
  ASSERT_NO_FATAL_FAILURE(start_registrar("kamailio"));
  ASSERT_NO_FATAL_FAILURE(start_sip());
  ASSERT_TRUE(logged("registered at", 2)) << diagnostics();
  EXPECT_THAT(read("sip.log"), HasSubstr("for " + std::to_string(kExpires) + " s"));
  const double registered = times("registered at")[0];
  const double refresh = first_after(times("REGISTER sent"), registered) - registered;
  EXPECT_LT(refresh, kExpires) << diagnostics();
  EXPECT_GT(refresh, kExpires / 2) << diagnostics();

  registrar_->stop();
  ASSERT_TRUE(logged("registration failed", 1)) << diagnostics();
  const double failed = times("registration failed")[0];
  ASSERT_NO_FATAL_FAILURE(start_registrar("kamailio-back"));
  ASSERT_TRUE(logged("registered at", 3)) << diagnostics();
  const double pause = first_after(times("REGISTER sent"), failed) - failed;
  EXPECT_GT(pause, 5) << diagnostics();
  EXPECT_GT(times("registered at")[2], failed);
  std::printf(
      "[ figures  ] registration refreshed %.1f s into its %d s (%.0f %%); tried again "
      "%.1f s after the registrar was found away\n",
      refresh, kExpires, 100 * refresh / kExpires, pause);
  EXPECT_THAT(read("sip.log"), Not(HasSubstr("hunter2")));
}

// No registrar at the start: each REGISTER goes unanswered, and the pause before the next one
// grows; once the registrar is there, the next try registers.
TEST_F(SipRegistrationE2E, TriedAgainWithAGrowingPauseUntilTheRegistrarIsThere) {
  ASSERT_NO_FATAL_FAILURE(start_sip());
  ASSERT_TRUE(logged("registration failed", 2, 30000)) << diagnostics();
  ASSERT_NO_FATAL_FAILURE(start_registrar("kamailio"));
  ASSERT_TRUE(logged("registered at", 1, 30000)) << diagnostics();

  const std::vector<double> failed = times("registration failed"), sent = times("REGISTER sent");
  ASSERT_EQ(failed.size(), 2u) << diagnostics();
  const double first = first_after(sent, failed[0]) - failed[0];
  const double second = first_after(sent, failed[1]) - failed[1];
  // Not hammering the registrar, and growing: libre draws each pause from the upper half of a
  // span that doubles, so the second is never the shorter (give or take the clock's speed-up of
  // the log's own delays).
  EXPECT_GT(first, 10) << diagnostics();
  EXPECT_GT(second, first - 2) << diagnostics();
  EXPECT_GT(times("registered at")[0], failed[1]);
  std::printf("[ figures  ] pauses after unanswered REGISTERs: %.1f s, then %.1f s\n", first,
              second);
}

}  // namespace
