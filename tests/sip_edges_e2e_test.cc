// mervo-sip at the edges of SIP, against Debian's sipp (package sip-tester; its scenarios are in
// tests/data/sip) and raw datagrams, with the test itself as the modem's host: it opens the link
// and reads what the modem says.
//
// A CANCEL before the answer stops the rings; a second call while one rings gets 486; a caller
// from an address calls are not taken from gets 403, and an offer without a coding in common
// 488, and neither rings the line; re-INVITEs hold, move and change the media of an answered
// call that goes on; malformed, oversized and stray packets are dropped and the line goes on.
// Without sipp the tests that need it are skipped.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "tests/e2e_harness.h"
#include "tests/sip_peers.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const char kSipp[] = "/usr/bin/sipp";

// A UDP socket of the test in the caller's place for the voice: it takes mervo-sip's RTP and
// sends RFC 4733 telephone events.
class MediaPort {
 public:
  MediaPort() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
  }
  ~MediaPort() { close(fd_); }
  MediaPort(const MediaPort&) = delete;
  MediaPort& operator=(const MediaPort&) = delete;
  std::string port() const { return std::to_string(port_); }
  // The payload type of the next RTP packet within `ms`, or -1; its sender is from().
  int receive(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return -1;
    uint8_t buf[2048];
    socklen_t len = sizeof from_;
    const ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from_), &len);
    return n >= 12 ? buf[1] & 0x7f : -1;
  }
  // Throws away what has come; how many packets.
  int drain() {
    int n = 0;
    while (receive(0) >= 0) ++n;
    return n;
  }
  const sockaddr_in& from() const { return from_; }
  // One telephone-event packet (payload type 101) of the key `event` to `to`.
  void key(const sockaddr_in& to, int event) {
    ++events_;
    const uint32_t ts = 8000u * events_;
    const uint8_t pkt[16] = {0x80,
                             0x80 | 101,
                             0,
                             static_cast<uint8_t>(events_),
                             static_cast<uint8_t>(ts >> 24),
                             static_cast<uint8_t>(ts >> 16),
                             static_cast<uint8_t>(ts >> 8),
                             static_cast<uint8_t>(ts),
                             0x12,
                             0x34,
                             0x56,
                             0x78,
                             static_cast<uint8_t>(event),
                             0x0a,
                             0x03,
                             0x20};
    sendto(fd_, pkt, sizeof pkt, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

 private:
  int fd_;
  int port_ = 0;
  sockaddr_in from_{};
  int events_ = 0;
};

class SipEdgesE2E : public e2e::ScratchDir {
 protected:
  void SetUp() override {
    e2e::ScratchDir::SetUp();
    port_ = e2e::free_udp_port();
    settings("");
  }
  void TearDown() override {
    if (host_ >= 0) close(host_);
  }
  void settings(const std::string& more) {
    more_ = more;
    write("mervo.toml", "[sip]\nlisten = \"127.0.0.1:" + std::to_string(port_) +
                            "\"\nring_interval_s = 1\n" + more);
  }
  // mervo-sip, and the test as its host on the link, in raw mode.
  void start(const std::string& name = "sip") {
    sip_ = e2e::start_mervo_sip(
        {BIN_DIR "/mervo-sip", "--log", path(name + ".log"), path("link"), dir()},
        path(name + ".out"), [&] {
          port_ = e2e::free_udp_port();
          settings(more_);
        });
    ASSERT_TRUE(sip_) << read(name + ".out");
    host_ = open(path("link").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(host_, 0);
    termios t;
    tcgetattr(host_, &t);
    cfmakeraw(&t);
    tcsetattr(host_, TCSANOW, &t);
  }
  // Reads what the modem says until `text` has come (true) or `ms` have passed.
  bool modem_says(const std::string& text, int ms = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (said_.find(text, from_) == std::string::npos) {
      const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            end - std::chrono::steady_clock::now())
                                            .count());
      if (left <= 0) return false;
      pollfd p{host_, POLLIN, 0};
      if (poll(&p, 1, left) > 0) {
        char buf[4096];
        const ssize_t n = ::read(host_, buf, sizeof buf);
        if (n > 0) said_.append(buf, static_cast<size_t>(n));
      }
    }
    from_ = said_.find(text, from_) + text.size();
    return true;
  }
  void command(const std::string& cmd) {
    const std::string line = cmd + "\r";
    ASSERT_EQ(::write(host_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  // sipp playing `scenario` (its file and output named after `name`) against mervo-sip, or
  // against `to`.
  std::unique_ptr<e2e::Background> sipp(const std::string& name, const std::string& scenario,
                                        const std::vector<std::string>& more = {},
                                        const std::string& to = "") {
    write(name + ".xml", scenario);
    std::vector<std::string> argv{kSipp,      "-sf", path(name + ".xml"), "-m",
                                  "1",        "-i",  "127.0.0.1",         "-nostdin",
                                  "-timeout", "20",  "-timeout_error",    "-trace_err"};
    if (std::find(more.begin(), more.end(), "-p") == more.end()) {
      argv.push_back("-p");
      argv.push_back(std::to_string(e2e::free_udp_port()));
    }
    argv.insert(argv.end(), more.begin(), more.end());
    argv.push_back(to.empty() ? "127.0.0.1:" + std::to_string(port_) : to);
    return std::make_unique<e2e::Background>(argv, path(name + ".out"), dir());
  }
  // An INVITE offering `codec` (payload type `pt`) that must be refused with `final`.
  static std::string refused(const std::string& final, const std::string& pt = "0",
                             const std::string& codec = "PCMU") {
    return e2e::sip_test_data("refused.xml", {{"final", final}, {"pt", pt}, {"codec", codec}});
  }
  // mervo-sip and its host gone, for a start afresh.
  void stop() {
    sip_->stop();
    close(host_);
    host_ = -1;
    said_.clear();
    from_ = 0;
  }
  void datagram(const std::string& bytes, int port = 0) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port ? port : port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    close(fd);
  }

  int port_ = 0;
  std::string more_;
  int host_ = -1;
  std::string said_;
  size_t from_ = 0;
  std::unique_ptr<e2e::Background> sip_;
};

TEST_F(SipEdgesE2E, HelpVersionAndABadSettingsFile) {
  e2e::Background help({BIN_DIR "/mervo-sip", "--help"}, path("help.out"));
  EXPECT_EQ(help.wait(5000), 0);
  EXPECT_THAT(help.output(), HasSubstr("usage: mervo-sip"));
  e2e::Background version({BIN_DIR "/mervo-sip", "--version"}, path("version.out"));
  EXPECT_EQ(version.wait(5000), 0);
  EXPECT_THAT(version.output(), HasSubstr("mervo-sip "));
  write("mervo.toml", "[sip]\ncodecs = [\"G729\"]\n");
  e2e::Background bad({BIN_DIR "/mervo-sip", path("link"), dir()}, path("bad.out"));
  EXPECT_EQ(bad.wait(5000), 78);
  EXPECT_THAT(bad.output(), HasSubstr("codecs"));
  // A password file that others may read is refused, and its text never shown.
  write("pw", "hunter2\n");
  chmod(path("pw").c_str(), 0644);
  write("mervo.toml", "[sip]\nregistrar = \"127.0.0.1:5999\"\nuser = \"anna\"\npassword_file = \"" +
                          path("pw") + "\"\n");
  e2e::Background open_pw({BIN_DIR "/mervo-sip", path("link"), dir()}, path("pw.out"));
  EXPECT_EQ(open_pw.wait(5000), 78);
  EXPECT_THAT(open_pw.output(), HasSubstr("read by others"));
  EXPECT_THAT(open_pw.output(), Not(HasSubstr("hunter2")));
}

// A call that rings and is cancelled: RING, the caller ID after the first one, no more rings
// once the caller gave up; a second call meanwhile is told 486 Busy Here.
TEST_F(SipEdgesE2E, RingsCallerIdCancelAndBusyHere) {
  if (!e2e::have_program(kSipp)) GTEST_SKIP() << "sipp is not installed";
  ASSERT_NO_FATAL_FAILURE(start());
  auto first = sipp("first", e2e::sip_test_data("cancel.xml", {{"wait_ms", "2500"}}));
  ASSERT_TRUE(modem_says("\r\nRING\r\n")) << e2e::printable(said_);
  ASSERT_TRUE(modem_says("NMBR = 5550100\r\nNAME = Carl\r\n")) << e2e::printable(said_);

  auto second = sipp("second", refused("486"));
  EXPECT_EQ(second->wait(15000), 0) << second->output();
  EXPECT_EQ(first->wait(15000), 0) << first->output() << read("sip.out");
  EXPECT_TRUE(e2e::eventually([&] {
    return read("sip.log").find("missed call") != std::string::npos;
  })) << read("sip.log");
  // No ring after the cancel.
  modem_says("\x01", 300);  // what came before it
  from_ = said_.size();
  const size_t rings = said_.size();
  EXPECT_FALSE(modem_says("RING", 2500)) << e2e::printable(said_.substr(rings));
  // The line takes the next call.
  auto third = sipp("third", e2e::sip_test_data("cancel.xml", {{"wait_ms", "200"}}));
  EXPECT_TRUE(modem_says("\r\nRING\r\n"));
  EXPECT_EQ(third->wait(15000), 0) << third->output();
}

// A flood of INVITEs while a call rings: each gets 486 at once, the ringing call is not
// disturbed (its CANCEL still makes it a missed call), and the line takes the next call.
TEST_F(SipEdgesE2E, AFloodOfInvitesIsRefusedAndTheLineGoesOn) {
  if (!e2e::have_program(kSipp)) GTEST_SKIP() << "sipp is not installed";
  ASSERT_NO_FATAL_FAILURE(start());
  auto ringing = sipp("ringing", e2e::sip_test_data("cancel.xml", {{"wait_ms", "8000"}}));
  ASSERT_TRUE(modem_says("\r\nRING\r\n")) << e2e::printable(said_);
  // 300 INVITEs at 300 a second, all of them under way at once if need be.
  auto flood = sipp("flood", refused("486"), {"-m", "300", "-r", "300", "-l", "300"});
  EXPECT_EQ(flood->wait(20000), 0) << flood->output();
  EXPECT_EQ(ringing->wait(20000), 0) << ringing->output() << read("sip.out");
  EXPECT_TRUE(e2e::eventually([&] {
    return read("sip.log").find("missed call") != std::string::npos;
  })) << read("sip.log");
  auto next = sipp("next", e2e::sip_test_data("cancel.xml", {{"wait_ms", "200"}}));
  EXPECT_TRUE(modem_says("\r\nRING\r\n"));
  EXPECT_EQ(next->wait(15000), 0) << next->output();
  EXPECT_EQ(sip_->wait(0), -1) << "mervo-sip ended";
}

// Who may not call and what is no call: 403 without a ring, and garbage of every size dropped,
// after which a proper call still rings.
TEST_F(SipEdgesE2E, StrangersGet403AndGarbageIsDropped) {
  if (!e2e::have_program(kSipp)) GTEST_SKIP() << "sipp is not installed";
  settings("allow_from = [\"10.9.8.7\"]\n");
  ASSERT_NO_FATAL_FAILURE(start());
  auto stranger = sipp("stranger", refused("403"));
  EXPECT_EQ(stranger->wait(15000), 0) << stranger->output();
  EXPECT_FALSE(modem_says("RING", 1500));
  EXPECT_THAT(read("sip.out"), HasSubstr("refused (403)"));

  settings("");
  stop();
  ASSERT_NO_FATAL_FAILURE(start("sip2"));
  datagram("");
  datagram(std::string(3000, '\xff'));
  datagram("INVITE sip:x SIP/2.0\r\nVia: broken\r\n\r\n");
  datagram(
      "INVITE sip:mervo@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:9;branch=z9hG4bK1\r\n"
      "From: <sip:1@127.0.0.1>;tag=1\r\nTo: <sip:mervo@127.0.0.1>\r\nCall-ID: big\r\n"
      "CSeq: 1 INVITE\r\nX-Huge: " +
      std::string(7000, 'a') + "\r\nContent-Length: 0\r\n\r\n");
  datagram("OPTIONS sip:mervo@127.0.0.1 SIP/2.0\r\nContent-Length: 99999999\r\n\r\n");
  auto caller = sipp("caller", e2e::sip_test_data("cancel.xml", {{"wait_ms", "200"}}));
  EXPECT_TRUE(modem_says("\r\nRING\r\n")) << read("sip2.out");
  EXPECT_EQ(caller->wait(15000), 0) << caller->output();
  EXPECT_THAT(read("sip2.out"), HasSubstr("refused"));  // the huge one
  // And the modem still answers its host.
  command("AT");
  EXPECT_TRUE(modem_says("OK"));
}

// Registration at a real registrar with digest authentication, and a call through it: the
// password goes to the registrar and nowhere else.
TEST_F(SipEdgesE2E, RegistersAtKamailioAndTakesCallsThroughIt) {
  if (!e2e::have_program(kSipp) || !e2e::have_program(e2e::kKamailio))
    GTEST_SKIP() << "sipp or kamailio is not installed";
  const int kport = e2e::free_udp_port();
  auto registrar = e2e::start_kamailio(dir(), kport);
  ASSERT_TRUE(registrar) << read("kamailio.out");
  write("pw", "hunter2\n");
  chmod(path("pw").c_str(), 0600);
  settings("registrar = \"127.0.0.1:" + std::to_string(kport) +
           "\"\nuser = \"mervo\"\npassword_file = \"pw\"\n");
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(e2e::eventually([&] {
    return read("sip.out").find("registered at") != std::string::npos;
  })) << read("sip.out")
      << read("kamailio.out");

  // A caller reaches the account's address through the registrar.
  const std::string to_registrar = "127.0.0.1:" + std::to_string(kport);
  auto caller =
      sipp("call", e2e::sip_test_data("cancel.xml", {{"wait_ms", "1500"}}), {}, to_registrar);
  EXPECT_TRUE(modem_says("\r\nRING\r\n")) << read("sip.out") << read("kamailio.out");
  EXPECT_EQ(caller->wait(15000), 0) << caller->output();
  EXPECT_THAT(read("sip.out"), Not(HasSubstr("hunter2")));
  EXPECT_THAT(read("sip.log"), Not(HasSubstr("hunter2")));
}

// An INVITE whose offer has no voice coding of ours (telephone events alone are none) is
// refused with 488 and never rings; "ours" are the codings of the settings.
TEST_F(SipEdgesE2E, AnOfferWithoutACodingInCommonGets488AndNoRing) {
  if (!e2e::have_program(kSipp)) GTEST_SKIP() << "sipp is not installed";
  struct Case {
    const char* codecs;
    const char* pt;
    const char* codec;
  };
  for (const Case& c : {Case{"", "18", "G729"}, Case{"codecs = [\"PCMA\"]\n", "0", "PCMU"}}) {
    SCOPED_TRACE(c.codec);
    settings(c.codecs);
    const std::string name = std::string("sip-") + c.codec;
    ASSERT_NO_FATAL_FAILURE(start(name));
    auto caller = sipp(std::string("caller-") + c.codec, refused("488", c.pt, c.codec));
    EXPECT_EQ(caller->wait(15000), 0) << caller->output();
    EXPECT_THAT(read(name + ".out"), HasSubstr("without a coding in common: 488"));
    EXPECT_FALSE(modem_says("RING", 1500)) << e2e::printable(said_);
    stop();
  }
}

// A caller that changes its media in the answered call (tests/data/sip/reinvite.xml): holds it
// (a=sendonly, then c=0.0.0.0), moves it to another address and coding, offers a coding we
// lack, and asks for our offer. The call goes on through all of it: while held nothing is sent;
// RTP goes to the address and in the coding of the last description taken; keys count from
// the negotiated peer only, so after the move the old address is a stranger.
TEST_F(SipEdgesE2E, ReInvitesHoldMoveAndChangeTheMediaOfACallThatGoesOn) {
  if (!e2e::have_program(kSipp)) GTEST_SKIP() << "sipp is not installed";
  ASSERT_NO_FATAL_FAILURE(start());
  command("AT+FCLASS=8");
  ASSERT_TRUE(modem_says("OK"));
  MediaPort a, b;
  const int sipp_port = e2e::free_udp_port();
  const std::string call_id = "reinvite-1@127.0.0.1";
  auto caller =
      sipp("reinvite",
           e2e::sip_test_data("reinvite.xml",
                              {{"media_a", a.port()}, {"media_b", b.port()}, {"call_id", call_id}}),
           {"-p", std::to_string(sipp_port), "-cid_str", call_id});
  // The caller's steps: each acknowledged (its file), then ours, then on to the next (INFO).
  const auto step = [&](int n) {
    const std::string file = path("step-" + std::to_string(n));
    return e2e::eventually([&] { return access(file.c_str(), F_OK) == 0; });
  };
  const auto next = [&](int n) {
    datagram("INFO sip:5550111@127.0.0.1:" + std::to_string(sipp_port) +
                 " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:9;branch=z9hG4bK-next-" +
                 std::to_string(n) +
                 "\r\nFrom: <sip:mervo@127.0.0.1>;tag=test\r\nTo: <sip:5550111@127.0.0.1>;tag=1\r\n"
                 "Call-ID: " +
                 call_id + "\r\nCSeq: " + std::to_string(n) +
                 " INFO\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n",
             sipp_port);
  };
  const auto keyed = [&](char k) {
    return e2e::eventually([&] {
      return read("sip.log").find("the caller keys \"" + std::string(1, k) + "\" (RFC 4733)") !=
             std::string::npos;
    });
  };
  const auto diagnostics = [&] { return caller->output() + read("sip.out"); };

  ASSERT_TRUE(modem_says("\r\nRING\r\n")) << diagnostics();
  command("ATA");
  ASSERT_TRUE(modem_says("VCON")) << e2e::printable(said_);
  // 1: the call is up with its media at A.
  ASSERT_TRUE(step(1)) << diagnostics();
  ASSERT_EQ(a.receive(3000), 0) << "PCMU at A";
  const sockaddr_in ours = a.from();
  a.key(ours, 1);
  EXPECT_TRUE(keyed('1')) << read("sip.log");
  next(1);
  // 2: held with a=sendonly (and answered recvonly, which the scenario checks): nothing is sent;
  // the one who holds may still send.
  ASSERT_TRUE(step(2)) << diagnostics();
  a.drain();
  EXPECT_EQ(a.receive(500), -1) << "RTP sent to a caller who holds the call";
  a.key(ours, 2);
  EXPECT_TRUE(keyed('2')) << read("sip.log");
  next(2);
  // 3: held with c=0.0.0.0: no address is the peer; A's key is a stranger's.
  ASSERT_TRUE(step(3)) << diagnostics();
  a.key(ours, 3);
  EXPECT_EQ(a.receive(500), -1) << "RTP sent while the call is held";
  next(3);
  // 4: moved to B and to PCMA: RTP goes there in PCMA; keys count from B, not from A.
  ASSERT_TRUE(step(4)) << diagnostics();
  EXPECT_EQ(b.receive(3000), 8) << "PCMA at B";
  a.key(ours, 4);
  b.key(ours, 5);
  EXPECT_TRUE(keyed('5')) << read("sip.log");
  next(4);
  // 5: G.729 only: 488, and the call goes on as it was.
  ASSERT_TRUE(step(5)) << diagnostics();
  b.drain();
  EXPECT_EQ(b.receive(3000), 8) << "PCMA at B after the refused re-INVITE";
  b.key(ours, 6);
  EXPECT_TRUE(keyed('6')) << read("sip.log");
  next(5);
  // 6: no description: we offered, the caller's ACK answered; the call goes on.
  ASSERT_TRUE(step(6)) << diagnostics();
  b.drain();
  EXPECT_EQ(b.receive(3000), 8) << "PCMA at B after the re-INVITE without a description";
  EXPECT_THAT(read("sip.log"), HasSubstr("media (answer): PCMA with 127.0.0.1:" + b.port()));
  b.key(ours, 7);
  EXPECT_TRUE(keyed('7')) << read("sip.log");

  command("ATH");
  EXPECT_EQ(caller->wait(15000), 0) << diagnostics();
  EXPECT_EQ(a.drain(), 0) << "RTP sent to A after the caller held and moved";
  const std::string log = read("sip.log");
  EXPECT_THAT(log, Not(HasSubstr("the caller keys \"3\"")));
  EXPECT_THAT(log, Not(HasSubstr("the caller keys \"4\"")));
  EXPECT_TRUE(e2e::eventually([&] {
    return read("sip.log").find("2 media packets from other addresses dropped") !=
           std::string::npos;
  })) << read("sip.log");
  EXPECT_THAT(log, Not(HasSubstr("the caller hung up")));
}

}  // namespace
