// mervo-sip at the edges of SIP, against Debian's sipp (package sip-tester) and raw datagrams,
// with the test itself as the modem's host: it opens the link and reads what the modem says.
//
// A CANCEL before the answer stops the rings; a second call while one rings gets 486; a caller
// from an address calls are not taken from gets 403 and never rings the line; malformed,
// oversized and stray packets are dropped and the line goes on. Without sipp the tests that
// need it are skipped.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/e2e_harness.h"
#include "tests/sip_peers.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const char kSipp[] = "/usr/bin/sipp";

// An INVITE with an SDP offer of PCMU; after its 180 the caller waits `[$1]` ms and cancels.
const char kCancelScenario[] = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="cancel">
  <send><![CDATA[
INVITE sip:mervo@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/UDP [local_ip]:[local_port];branch=z9hG4bK-inv-[call_number]
From: "Carl" <sip:5550100@[local_ip]:[local_port]>;tag=[call_number]
To: <sip:mervo@[remote_ip]:[remote_port]>
Call-ID: [call_id]
CSeq: 1 INVITE
Contact: <sip:5550100@[local_ip]:[local_port]>
Max-Forwards: 70
Content-Type: application/sdp
Content-Length: [len]

v=0
o=- 1 1 IN IP4 [local_ip]
s=-
c=IN IP4 [local_ip]
t=0 0
m=audio [media_port] RTP/AVP 0 101
a=rtpmap:0 PCMU/8000
a=rtpmap:101 telephone-event/8000
]]></send>
  <recv response="100" optional="true"/>
  <recv response="180"/>
  <pause milliseconds="[$1]"/>
  <send><![CDATA[
CANCEL sip:mervo@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/UDP [local_ip]:[local_port];branch=z9hG4bK-inv-[call_number]
From: "Carl" <sip:5550100@[local_ip]:[local_port]>;tag=[call_number]
To: <sip:mervo@[remote_ip]:[remote_port]>
Call-ID: [call_id]
CSeq: 1 CANCEL
Max-Forwards: 70
Content-Length: 0

]]></send>
  <recv response="200"/>
  <recv response="487"/>
  <send><![CDATA[
ACK sip:mervo@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/UDP [local_ip]:[local_port];branch=z9hG4bK-inv-[call_number]
From: "Carl" <sip:5550100@[local_ip]:[local_port]>;tag=[call_number]
To: <sip:mervo@[remote_ip]:[remote_port]>[peer_tag_param]
Call-ID: [call_id]
CSeq: 1 ACK
Max-Forwards: 70
Content-Length: 0

]]></send>
</scenario>
)";

// An INVITE that must be refused with the final response `[$2]`, then its ACK.
const char kRefusedScenario[] = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="refused">
  <send><![CDATA[
INVITE sip:mervo@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/UDP [local_ip]:[local_port];branch=[branch]
From: <sip:5550199@[local_ip]:[local_port]>;tag=[call_number]
To: <sip:mervo@[remote_ip]:[remote_port]>
Call-ID: [call_id]
CSeq: 1 INVITE
Contact: <sip:5550199@[local_ip]:[local_port]>
Max-Forwards: 70
Content-Type: application/sdp
Content-Length: [len]

v=0
o=- 1 1 IN IP4 [local_ip]
s=-
c=IN IP4 [local_ip]
t=0 0
m=audio [media_port] RTP/AVP 0
a=rtpmap:0 PCMU/8000
]]></send>
  <recv response="100" optional="true"/>
  <recv response="[$2]"/>
  <send><![CDATA[
ACK sip:mervo@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/UDP [local_ip]:[local_port];branch=[branch]
From: <sip:5550199@[local_ip]:[local_port]>;tag=[call_number]
To: <sip:mervo@[remote_ip]:[remote_port]>[peer_tag_param]
Call-ID: [call_id]
CSeq: 1 ACK
Max-Forwards: 70
Content-Length: 0

]]></send>
</scenario>
)";

// The scenario with its parameter filled in.
std::string with(const char* scenario, const std::string& what, const std::string& value) {
  std::string s = scenario;
  for (size_t at; (at = s.find(what)) != std::string::npos;) s.replace(at, what.size(), value);
  return s;
}

const char kKamailio[] = "/usr/sbin/kamailio";

// A registrar of one account (any user, the password "hunter2") that routes calls to where
// the user registered.
const char kKamailioConfig[] = R"(#!KAMAILIO
debug=2
log_stderror=yes
children=1
listen=udp:127.0.0.1:@PORT@
mpath="/usr/lib/x86_64-linux-gnu/kamailio/modules/"
loadmodule "tm.so"
loadmodule "sl.so"
loadmodule "rr.so"
loadmodule "pv.so"
loadmodule "maxfwd.so"
loadmodule "usrloc.so"
loadmodule "registrar.so"
loadmodule "textops.so"
loadmodule "siputils.so"
loadmodule "xlog.so"
loadmodule "auth.so"
request_route {
  if (is_method("REGISTER")) {
    if (!pv_www_authenticate("$td", "hunter2", "0")) {
      www_challenge("$td", "0");
      exit;
    }
    save("location");
    exit;
  }
  if (has_totag()) {
    loose_route();
    t_relay();
    exit;
  }
  if (is_method("CANCEL")) {
    t_relay();
    exit;
  }
  if (is_method("INVITE")) {
    if (!lookup("location")) {
      sl_send_reply("404", "Not Found");
      exit;
    }
    record_route();
  }
  t_relay();
}
)";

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
    write("mervo.toml", "[sip]\nlisten = \"127.0.0.1:" + std::to_string(port_) +
                            "\"\nring_interval_s = 1\n" + more);
  }
  // mervo-sip, and the test as its host on the link, in raw mode.
  void start(const std::string& name = "sip") {
    sip_ = std::make_unique<e2e::Background>(
        std::vector<std::string>{BIN_DIR "/mervo-sip", "--log", path(name + ".log"), path("link"),
                                 dir()},
        path(name + ".out"));
    ASSERT_TRUE(e2e::eventually([&] {
      return read(name + ".out").find("the modem is at") != std::string::npos;
    })) << read(name + ".out");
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
  // sipp playing `scenario` (its file and output named after `name`) against mervo-sip.
  std::unique_ptr<e2e::Background> sipp(const std::string& name, const std::string& scenario) {
    write(name + ".xml", scenario);
    return std::make_unique<e2e::Background>(
        std::vector<std::string>{kSipp, "-sf", path(name + ".xml"), "-m", "1", "-i", "127.0.0.1",
                                 "-p", std::to_string(e2e::free_udp_port()), "-nostdin", "-timeout",
                                 "20", "-timeout_error", "-trace_err",
                                 "127.0.0.1:" + std::to_string(port_)},
        path(name + ".out"), dir());
  }
  void datagram(const std::string& bytes) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    close(fd);
  }

  int port_ = 0;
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
  auto first = sipp("first", with(kCancelScenario, "[$1]", "2500"));
  ASSERT_TRUE(modem_says("\r\nRING\r\n")) << e2e::printable(said_);
  ASSERT_TRUE(modem_says("NMBR = 5550100\r\nNAME = Carl\r\n")) << e2e::printable(said_);

  auto second = sipp("second", with(kRefusedScenario, "[$2]", "486"));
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
  auto third = sipp("third", with(kCancelScenario, "[$1]", "200"));
  EXPECT_TRUE(modem_says("\r\nRING\r\n"));
  EXPECT_EQ(third->wait(15000), 0) << third->output();
}

// Who may not call and what is no call: 403 without a ring, and garbage of every size dropped,
// after which a proper call still rings.
TEST_F(SipEdgesE2E, StrangersGet403AndGarbageIsDropped) {
  if (!e2e::have_program(kSipp)) GTEST_SKIP() << "sipp is not installed";
  settings("allow_from = [\"10.9.8.7\"]\n");
  ASSERT_NO_FATAL_FAILURE(start());
  auto stranger = sipp("stranger", with(kRefusedScenario, "[$2]", "403"));
  EXPECT_EQ(stranger->wait(15000), 0) << stranger->output();
  EXPECT_FALSE(modem_says("RING", 1500));
  EXPECT_THAT(read("sip.out"), HasSubstr("refused (403)"));

  settings("");
  sip_->stop();
  close(host_);
  host_ = -1;
  said_.clear();
  from_ = 0;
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
  auto caller = sipp("caller", with(kCancelScenario, "[$1]", "200"));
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
  if (!e2e::have_program(kSipp) || !e2e::have_program(kKamailio))
    GTEST_SKIP() << "sipp or kamailio is not installed";
  const int kport = e2e::free_udp_port();
  write("kamailio.cfg", with(kKamailioConfig, "@PORT@", std::to_string(kport)));
  e2e::Background registrar({kKamailio, "-f", path("kamailio.cfg"), "-DD", "-E", "-n", "1", "-Y",
                             dir(), "-P", path("kamailio.pid")},
                            path("kamailio.out"));
  ASSERT_TRUE(e2e::eventually([&] {
    return read("kamailio.out").find("Listening on") != std::string::npos;
  })) << read("kamailio.out");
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
  write("call.xml", with(kCancelScenario, "[$1]", "1500"));
  e2e::Background caller({kSipp, "-sf", path("call.xml"), "-m", "1", "-i", "127.0.0.1", "-p",
                          std::to_string(e2e::free_udp_port()), "-nostdin", "-timeout", "20",
                          "-timeout_error", "-trace_err", to_registrar},
                         path("call.out"), dir());
  EXPECT_TRUE(modem_says("\r\nRING\r\n")) << read("sip.out") << read("kamailio.out");
  EXPECT_EQ(caller.wait(15000), 0) << caller.output();
  EXPECT_THAT(read("sip.out"), Not(HasSubstr("hunter2")));
  EXPECT_THAT(read("sip.log"), Not(HasSubstr("hunter2")));
}

}  // namespace
