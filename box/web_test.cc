// The web page's handlers over a real socket: the login and its slowing down, sessions and
// CSRF tokens, range requests, and requests that try to reach files outside the mailboxes.
#include "box/web.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <thread>

#include "host/directory.h"
#include "host/listen_socket.h"
#include "host/store_lock.h"
#include "testkit/box_fixture.h"

namespace box::testing {
namespace {

using testkit::BoxFixture;

// Runs the web app on a live server over loopback and checks what a client gets back and what is
// left on disk. A test calls start() first, which fills the store, installs the app's routes and
// serves on a port the kernel picks; it then takes a cookie from session(), reads tokens out of a
// page with field() and sends them back with post(). Raw sockets serve where the HTTP client would
// tidy a request or hide a close. Time comes from now_, so waits and expiries need no sleeping.
// The throttle and address tests at the end need no server.
class WebTest : public ::testing::Test, public BoxFixture {
 protected:
  // Without a login the page answers `owner`'s programs alone (by default this test's own).
  void start(bool login, WebLimits limits = {}, std::optional<uint32_t> owner = std::nullopt) {
    // Three messages with next_idx at 1 make number 0 heard and numbers 1 and 2 new. Many tests
    // count on this start: list() gives "abc", and deleting 0 brings next_idx down to 0.
    message(0, "a", 0);
    message(1, "b", 10);
    message(2, "c", 20);
    next_idx(1);
    WebOptions o;
    o.login = login;
    o.owner_uid = owner.value_or(host::own_uid());
    // With no wait for the store lock, a change that meets a held lock is refused at once, which
    // the lock test needs to get its 503 without a delay.
    o.box.lock_wait_seconds = 0;
    // The app reads the test's own clock through this. It captures the fixture, so the app must
    // not be asked anything after now_ is gone.
    o.clock = [this] { return now_.load(); };
    // The hash is written before the app is built, so that the app finds a passphrase already in
    // its place under root().
    if (login) store_passphrase_hash(root(), hash_passphrase(kPassphrase));
    app_ = std::make_unique<WebApp>(root(), o);
    server_ = std::make_unique<WebServer>(limits);
    app_->install(*server_);
    std::string err;
    // Port 0 lets the kernel pick a free port, so tests can run side by side. The number it chose
    // comes back in l->port and is what the clients connect to.
    auto l = host::listen_tcp("127.0.0.1", 0, &err);
    ASSERT_TRUE(l) << err;
    port_ = l->port;
    ASSERT_TRUE(server_->start(l->fd, &err)) << err;
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
  }
  // The server stops while the app, the clock and the store still exist, since its threads may be
  // inside a handler that uses them. server_ is null when a test skipped before start() or built a
  // server of its own.
  void TearDown() override {
    if (server_) server_->stop();
  }
  // A raw connection to the server from `from` (any 127.x.y.z), -1 when it cannot be made.
  int connect_from(const char* from) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return ::close(fd), -1;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return ::close(fd), -1;
    return fd;
  }
  // How many of the connections the server ends within `ms` (a read sees the end).
  static int closed_together(const std::vector<int>& fds, int ms) {
    // The poll list is a copy, so marking an entry as done leaves the caller's descriptors alone.
    // The caller still has to close them.
    std::vector<pollfd> p;
    for (int fd : fds) p.push_back({fd, POLLIN, 0});
    int closed = 0;
    // The end is fixed once, so ms bounds the whole wait and not each poll. With 100 connections
    // closing one after another, a limit per poll could add up to 100 times as long.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (closed < static_cast<int>(fds.size())) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || ::poll(p.data(), p.size(), static_cast<int>(left.count())) <= 0)
        break;
      for (pollfd& q : p) {
        if (q.fd < 0 || !(q.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[4096];
        // Only a result of 0 or less counts as closed. Bytes, such as an error answer sent before
        // the close, are read and dropped, and the next poll then reports the end. One recv for
        // each ready descriptor cannot block.
        if (::recv(q.fd, buf, sizeof buf, 0) <= 0) {
          ++closed;
          // poll skips entries with a negative descriptor and clears their revents, so a closed
          // connection is counted once and no longer wakes the loop.
          q.fd = -1;
        }
      }
    }
    return closed;
  }

  // A session in private mode: the first page sets the cookie.
  std::string session() {
    // Asks without a cookie, which is what makes the server hand out a new session. The cookie is
    // passed by hand in later requests, so one test can act with and without a session.
    auto r = client_->Get("/");
    EXPECT_EQ(r->status, 303);
    return cookie_of(*r, "mervo_session");
  }
  static std::string cookie_of(const httplib::Result& r, const std::string& name) {
    return cookie_of(*r, name);
  }
  static std::string cookie_of(const httplib::Response& r, const std::string& name) {
    std::string c = r.get_header_value("Set-Cookie");
    size_t at = c.find(name + "=");
    if (at == std::string::npos) return "";
    at += name.size() + 1;
    // The value ends at the first character that is not a lower-case hex digit. From
    // "mervo_session=ab12; HttpOnly" this takes "ab12"; a value that runs to the end of the header
    // gives npos and is taken whole.
    size_t end = c.find_first_not_of("0123456789abcdef", at);
    return c.substr(at, end == std::string::npos ? std::string::npos : end - at);
  }
  std::string page(const std::string& path, const std::string& cookie) {
    auto r = client_->Get(path, {{"Cookie", "mervo_session=" + cookie}});
    // A request that got no answer gives "", and the status is not looked at. A check that a text
    // is absent therefore passes on an empty page too, so pair it with one that a text is present.
    return r ? r->body : "";
  }
  // The value of the first hidden field `name` after `from` in the page.
  static std::string field(const std::string& html, const std::string& name,
                           const std::string& from = "") {
    // A page repeats fields such as "key" in each message's forms, so `from` names a text just
    // before the wanted one. With "/mailbox/333/0/delete\"" the search starts at that form's
    // action, and the first "key" behind it belongs to message 0.
    size_t at = from.empty() ? 0 : html.find(from);
    if (at == std::string::npos) return "";
    std::string lead = "name=\"" + name + "\" value=\"";
    at = html.find(lead, at);
    if (at == std::string::npos) return "";
    at += lead.size();
    return html.substr(at, html.find('"', at) - at);
  }
  httplib::Result post(const std::string& path, const std::string& cookie, httplib::Params p) {
    return client_->Post(path, {{"Cookie", "mervo_session=" + cookie}}, p);
  }

  static constexpr const char* kPassphrase = "correct horse battery";
  // Atomic because the server's threads read it while the test moves it forward. Tests that
  // compute arrival times or log entries start from this same number, so a change here has to be
  // made there too.
  std::atomic<int64_t> now_{1797000000};
  std::unique_ptr<WebApp> app_;
  std::unique_ptr<WebServer> server_;
  int port_ = 0;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(WebTest, PrivateModeAnswersOnlyToThisMachinesNames) {
  start(false);
  // The connection comes from this machine, but the Host header names another site, as happens
  // when a foreign name is made to resolve to 127.0.0.1. The name alone must be enough for a 403.
  auto r = client_->Get("/", {{"Host", "attacker.example:8025"}});
  EXPECT_EQ(r->status, 403);
  std::string c = session();
  EXPECT_EQ(c.size(), 64u);
  auto first = client_->Get("/");
  std::string set = first->get_header_value("Set-Cookie");
  EXPECT_NE(set.find("HttpOnly"), std::string::npos);
  EXPECT_NE(set.find("SameSite=Strict"), std::string::npos);
  std::string html = page("/mailbox/333", c);
  EXPECT_NE(html.find("Mailbox 333"), std::string::npos);
  // New first: 2 and 1 before the heard 0.
  EXPECT_LT(html.find("id=\"m2\""), html.find("id=\"m1\""));
  EXPECT_LT(html.find("id=\"m1\""), html.find("id=\"m0\""));
}

TEST_F(WebTest, EveryChangeNeedsTheSessionsTokenAndTheMessageShown) {
  start(false);
  std::string c = session();
  std::string html = page("/mailbox/333", c);
  std::string csrf = field(html, "csrf");
  ASSERT_EQ(csrf.size(), 64u);
  // The key ties a form to the file the page showed under that number. Numbers move when a message
  // is deleted, so the number alone could hit another message.
  std::string key0 = field(html, "key", "/mailbox/333/0/delete\"");
  ASSERT_FALSE(key0.empty());
  // No session, a wrong token, no token, a GET: nothing changes.
  EXPECT_EQ(client_->Post("/mailbox/333/0/delete", httplib::Params{{"csrf", csrf}, {"key", key0}})
                ->status,
            403);
  EXPECT_EQ(
      post("/mailbox/333/0/delete", c, {{"csrf", std::string(64, '0')}, {"key", key0}})->status,
      403);
  EXPECT_EQ(post("/mailbox/333/0/delete", c, {{"key", key0}})->status, 403);
  EXPECT_EQ(client_->Get("/mailbox/333/0/delete", {{"Cookie", "mervo_session=" + c}})->status, 404);
  // The store is read directly, because a refusal that had already deleted something would still
  // show the right status.
  EXPECT_EQ(list(), "abc");
  // The number now names another file than the page showed: refused.
  EXPECT_EQ(post("/mailbox/333/1/delete", c, {{"csrf", csrf}, {"key", key0}})->status, 409);
  EXPECT_EQ(list(), "abc");
  auto r = post("/mailbox/333/0/delete", c, {{"csrf", csrf}, {"key", key0}});
  EXPECT_EQ(r->status, 303);
  EXPECT_EQ(list(), "bc");
  // Deleting message 0 renumbers the rest, so "b" is now 0 and "c" is 1. next_idx drops from 1 to
  // 0 with them; left at 1, it would show "b" as heard.
  EXPECT_EQ(next_idx(), 0);
  // Mark heard.
  html = page("/mailbox/333", c);
  // The page was loaded again because number 0 now names another file, and the old key would give
  // 409. The csrf token belongs to the session and stays valid.
  std::string key = field(html, "key", "/mailbox/333/0/heard\"");
  EXPECT_EQ(post("/mailbox/333/0/heard", c, {{"csrf", csrf}, {"key", key}})->status, 303);
  EXPECT_EQ(next_idx(), 1);
}

// A number spelled twice ("1.voi" and "1.VOI", made by hand) is the file mervo plays, "1.voi":
// the page shows and plays that one. A delete would have to renumber into the twin: it is
// refused before anything moves, with a page that says what to do.
TEST_F(WebTest, ANumberSpelledTwiceIsShownAsMervoFindsItAndNotRenumbered) {
  start(false);
  raw("1.VOI", voice_file("twin", 1), 15);
  std::string c = session();
  std::string html = page("/mailbox/333", c);
  auto wav = client_->Get("/mailbox/333/1.wav", {{"Cookie", "mervo_session=" + c}});
  ASSERT_EQ(wav->status, 200);
  EXPECT_EQ(wav->body.size(), 44u + 2u * 2 * 9600);  // b's 2 s, not the twin's 1 s
  for (const char* n : {"0", "1", "2"}) {
    std::string at = std::string("/mailbox/333/") + n + "/delete";
    auto r = post(at, c, {{"csrf", field(html, "csrf")}, {"key", field(html, "key", at + "\"")}});
    EXPECT_EQ(r->status, 409) << n;
    EXPECT_NE(r->body.find("two spellings; move one away"), std::string::npos) << r->body;
    EXPECT_NE(r->body.find("nothing was changed"), std::string::npos) << r->body;
  }
  EXPECT_EQ(list(), "abc");
  EXPECT_EQ(census()["1.VOI"], 1);
  EXPECT_EQ(page("/mailbox/333", c).find("was cut short"), std::string::npos);
}

TEST_F(WebTest, AStoreLockHeldByACallRefusesTheChange) {
  start(false);
  std::string c = session();
  std::string html = page("/mailbox/333", c);
  std::string why;
  // Takes the store lock in the shared kind, as a call would, and holds it until the test ends.
  // The change cannot get the lock beside it, and next_idx must still be 1 afterwards.
  auto call = host::StoreLock::take(Installation(root()).lock_path(),
                                    host::StoreLock::Kind::kShared, 0, &why);
  ASSERT_TRUE(call);
  auto r = post("/mailbox/333/heard-all", c, {{"csrf", field(html, "csrf")}});
  EXPECT_EQ(r->status, 503);
  EXPECT_NE(r->body.find("nothing was changed"), std::string::npos);
  EXPECT_EQ(next_idx(), 1);
}

TEST_F(WebTest, AudioAsWavWithRanges) {
  start(false);
  std::string c = session();
  auto whole = client_->Get("/mailbox/333/1.wav", {{"Cookie", "mervo_session=" + c}});
  ASSERT_EQ(whole->status, 200);
  EXPECT_EQ(whole->get_header_value("Content-Type"), "audio/wav");
  EXPECT_EQ(whole->body.substr(0, 4), "RIFF");
  EXPECT_EQ(whole->body.size(), 44u + 2u * 2 * 9600);  // 2 s at 9600 Hz, 16 bits
  auto part = client_->Get("/mailbox/333/1.wav",
                           {{"Cookie", "mervo_session=" + c}, {"Range", "bytes=1000-1999"}});
  EXPECT_EQ(part->status, 206);
  // Both ends of a range are included, so 1000-1999 is 1000 bytes. The whole file has 44 + 38400 =
  // 38444 bytes, the number expected after the slash in Content-Range.
  EXPECT_EQ(part->body, whole->body.substr(1000, 1000));
  EXPECT_EQ(part->get_header_value("Content-Range"),
            "bytes 1000-1999/" + std::to_string(whole->body.size()));
  auto dl = client_->Get("/mailbox/333/1/download", {{"Cookie", "mervo_session=" + c}});
  EXPECT_NE(dl->get_header_value("Content-Disposition").find("attachment"), std::string::npos);
}

TEST_F(WebTest, NothingOutsideTheMailboxesIsReachable) {
  start(false);
  scratch_.write("secret/0.voi", voice_file("secret", 1));
  scratch_.write("voice/333/../../outside.voi", voice_file("secret", 1));
  // The links cover both levels: a whole mailbox that points outside, and single messages in a
  // real mailbox that point to a voice file and to a system file. Their targets exist and can be
  // read, so a server that followed them would have something to send.
  std::filesystem::create_directory_symlink(scratch_ / "secret", scratch_ / "voice/444");
  std::filesystem::create_symlink(scratch_ / "secret/0.voi", scratch_ / "voice/333/7.voi");
  std::filesystem::create_symlink("/etc/passwd", scratch_ / "voice/333/8.voi");
  raw("9.voi", "not a voice file", 90);
  std::string c = session();
  const char* paths[] = {
      "/mailbox/444",
      "/mailbox/444/0.wav",
      "/mailbox/333/7.wav",
      "/mailbox/333/8.wav",
      "/mailbox/333/8/download",
      "/mailbox/..",
      "/mailbox/../secret/0.wav",
      "/mailbox/%2e%2e/secret/0.wav",
      "/mailbox/333/..%2F..%2Fsecret%2F0.wav",
      "/mailbox/333%2F..%2F..%2Fsecret/0.wav",
      "/mailbox/%2Fetc/passwd.wav",
      "/mailbox/333/%2Fetc%2Fpasswd.wav",
      "/mailbox/333/00.wav",
      "/mailbox/333/-1.wav",
      "/mailbox/333/65536.wav",
      "/mailbox/333/1%00.wav",
      "/mailbox/333/9.wav",
      "/mailbox/999",
      "/dovuz.ini",
      "/voice/333/0.voi",
  };
  for (const char* p : paths) {
    auto r = client_->Get(p, {{"Cookie", "mervo_session=" + c}});
    ASSERT_TRUE(r) << p;
    // Which error comes back is left open, since some paths fail to parse and others find no file.
    // The body is searched as well, so that an error page quoting the target's content fails the
    // test too.
    EXPECT_NE(r->status, 200) << p;
    EXPECT_EQ(r->body.find("secret|"), std::string::npos) << p;
    EXPECT_EQ(r->body.find("root:"), std::string::npos) << p;
  }
  EXPECT_EQ(client_->Get("/mailbox/999", {{"Cookie", "mervo_session=" + c}})->status, 404);
  // The page lists what it cannot play, with its size, and does not fall over.
  std::string html = page("/mailbox/333", c);
  EXPECT_NE(html.find("Cannot be played: not a voice file (no ZyXEL header) (16 bytes)"),
            std::string::npos);
  EXPECT_NE(html.find("Cannot be played: a symbolic link"), std::string::npos);
  EXPECT_EQ(html.find("/mailbox/444"), std::string::npos);
}

// The numbers of the messages a page lists, in its order.
std::vector<int> listed(const std::string& html) {
  // Each search starts one character behind the last hit, and stoi stops at the closing quote:
  // data-number="100" gives 100.
  std::vector<int> out;
  const std::string lead = "data-number=\"";
  for (size_t at = html.find(lead); at != std::string::npos; at = html.find(lead, at + 1))
    out.push_back(std::stoi(html.substr(at + lead.size())));
  return out;
}

// Both ends are included, so down(69, 20) is the 50 numbers of a full page, and the result is
// empty when from is below to.
std::vector<int> down(int from, int to) {
  std::vector<int> v;
  for (int n = from; n >= to; --n) v.push_back(n);
  return v;
}

// The status line of one request sent byte for byte (a literal control character in it too).
std::string raw_status(int fd, const std::string& request) {
  // Takes over fd and closes it. A descriptor of -1 gives "", so a failed connect shows up as a
  // wrong status line in the caller.
  if (fd < 0) return "";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[4096];
  for (ssize_t n;
       got.find("\r\n") == std::string::npos && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    got.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return got.substr(0, got.find("\r\n"));
}

TEST_F(WebTest, AControlCharacterInTheUrlIsRefusedNotCutShort) {
  start(false);
  std::string c = session();
  const httplib::Headers h = {{"Cookie", "mervo_session=" + c}};
  // These three pages must exist first. A path cut at the control character would turn into one of
  // them and give 200, and that is the mistake the list below looks for.
  ASSERT_EQ(client_->Get("/mailbox/333", h)->status, 200);
  ASSERT_EQ(client_->Get("/calls", h)->status, 200);
  ASSERT_EQ(client_->Get("/mailbox/333/1.wav", h)->status, 200);
  const char* urls[] = {
      "/mailbox/333%00/x",
      "/mailbox/333%00",
      "/calls%00x",
      "/calls%00",
      "/mailbox/333/1.wav%00",
      "/mailbox/333/1%00.wav",
      "/calls%0a",
      "/calls%0D%0AX-A:%20b",
      "/mailbox/333%09",
      "/mailbox/333%1f",
      "/mailbox/333%7F",
      "/mailbox/333?page=1%00",
      "/mailbox/333?page%00=1",
      "/calls?x=%01",
      "/calls?%0a",
  };
  for (const char* u : urls) {
    auto r = client_->Get(u, h);
    ASSERT_TRUE(r) << u;
    EXPECT_EQ(r->status, 400) << u;
    EXPECT_TRUE(listed(r->body).empty()) << u;
  }
  // Sent as they are, not encoded: none of them is answered as the page before it.
  for (const char* u : {"/calls\x01x", "/calls\tx", "/calls\x7f", "/mailbox/333\x1b?page=1"}) {
    std::string status =
        raw_status(connect_from("127.0.0.1"),
                   std::string("GET ") + u +
                       " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: mervo_session=" + c + "\r\n\r\n");
    EXPECT_EQ(status, "HTTP/1.1 400 Bad Request") << ::testing::PrintToString(u);
  }
  // A sign that only looks like one stays a page of its own.
  EXPECT_EQ(client_->Get("/mailbox/333%2500", h)->status, 404);
}

TEST_F(WebTest, TheMailboxInPagesNewFirst) {
  start(false);
  // Very short recordings keep 117 more files cheap. With the three from start() there are 120
  // messages, which at 50 to a page gives 119-70, 69-20 and 19-0.
  for (int n = 3; n < 120; ++n) message(n, "m" + std::to_string(n), 30 + n, 0.1);
  next_idx(100);  // 0..99 heard, 100..119 new
  std::string c = session();
  std::string first = page("/mailbox/333", c);
  EXPECT_NE(first.find("120 messages, 20 new"), std::string::npos);
  EXPECT_EQ(listed(first), down(119, 70));
  EXPECT_NE(
      first.find("id=\"m100\" data-number=\"100\"><div class=\"meta\"><span class=\"badge\">new"),
      std::string::npos);
  EXPECT_NE(
      first.find(
          "id=\"m99\" data-number=\"99\"><div class=\"meta\"><span class=\"badge heard\">heard"),
      std::string::npos);
  EXPECT_NE(first.find("href=\"/mailbox/333?page=2\" rel=\"next\""), std::string::npos);
  EXPECT_NE(first.find("href=\"/mailbox/333?page=3\""), std::string::npos);
  EXPECT_EQ(first.find("rel=\"prev\""), std::string::npos);
  EXPECT_EQ(page("/mailbox/333?page=1", c), first);
  std::string second = page("/mailbox/333?page=2", c);
  EXPECT_EQ(listed(second), down(69, 20));
  EXPECT_NE(second.find("href=\"/mailbox/333?page=1\" rel=\"prev\""), std::string::npos);
  std::string last = page("/mailbox/333?page=3", c);
  EXPECT_EQ(listed(last), down(19, 0));
  EXPECT_EQ(last.find("rel=\"next\""), std::string::npos);
  // A page beyond the last (one that a deletion emptied) is the last.
  EXPECT_EQ(listed(page("/mailbox/333?page=4", c)), down(19, 0));
  // This number does not fit in 64 bits. It is well formed, so it has to count as a page beyond
  // the last and neither wrap round to a small one nor be refused like the malformed ones below.
  EXPECT_EQ(listed(page("/mailbox/333?page=99999999999999999999", c)), down(19, 0));
  for (const char* bad : {"0", "-1", "01", "x", "2%00", "1e1", "%20", "%FF"}) {
    auto r =
        client_->Get(std::string("/mailbox/333?page=") + bad, {{"Cookie", "mervo_session=" + c}});
    ASSERT_TRUE(r) << bad;
    EXPECT_EQ(r->status, 400) << bad;
    EXPECT_TRUE(listed(r->body).empty()) << bad;
  }
  // A change from the second page comes back to it.
  std::string key = field(second, "key", "/mailbox/333/69/delete\"");
  ASSERT_FALSE(key.empty());
  EXPECT_EQ(field(second, "page", "/mailbox/333/69/delete\""), "2");
  // The page number travels in the form, so the redirect can lead back to where the change was
  // made. Afterwards 119 messages are left, and the third page holds 119 - 100 = 19 of them, 18
  // down to 0.
  auto r = post("/mailbox/333/69/delete", c,
                {{"csrf", field(second, "csrf")}, {"key", key}, {"page", "2"}});
  ASSERT_EQ(r->status, 303);
  EXPECT_NE(r->get_header_value("Location").find("&page=2"), std::string::npos);
  EXPECT_EQ(listed(page("/mailbox/333?page=3", c)), down(18, 0));
}

// The zone is only appended; the time is always written out in UTC fields. For another zone the
// caller shifts t itself: iso(3600, "+01:00") gives 01:00:00+01:00, the same moment as iso(0).
std::string iso(int64_t t, const char* zone = "Z") {
  time_t tt = static_cast<time_t>(t);
  struct tm tm;
  gmtime_r(&tt, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return std::string(buf) + zone;
}

TEST_F(WebTest, APageNamesItsCallersFromALongLog) {
  start(false);
  // Arrivals lie 1000 s apart, while each logged call lasts from 30 s before to 5 s after one. The
  // windows never overlap, so exactly one call of this mailbox fits each of these messages.
  for (int n = 3; n < 120; ++n) message(n, "m" + std::to_string(n), 1000 * n, 0.1);
  std::string log;
  for (int n = 3; n < 120; ++n) {
    int64_t arrival = 1797000000 + 1000 * n;
    std::string ring = iso(arrival - 30), end = iso(arrival + 5);
    if (n == 60) {  // other forms of the same times (local time at +01:00): read in full
      ring = iso(arrival - 30 + 3600, ".5+01:00");
      end = iso(arrival + 5 + 3600, "+01:00");
    }
    log += "{\"ring_time\": \"" + ring + "\", \"end_time\": \"" + end +
           "\", \"caller_number\": \"030 " + std::to_string(n) +
           "\", \"caller_status\": \"present\", \"messages\": [{\"mailbox\": \"333\"}]}\n";
    // One line that is not JSON and one whose ring_time has the wrong type stand in the middle of
    // the log. The callers from 62 on are found only if such lines are skipped and reading goes
    // on.
    if (n == 61) log += "not json at all\n{\"ring_time\": 5}\n";
  }
  // A call of another mailbox at the time of message 62 does not name its caller.
  log += "{\"ring_time\": \"" + iso(1797000000 + 62000 - 10) + "\", \"end_time\": \"" +
         iso(1797000000 + 62000 + 10) +
         "\", \"caller_number\": \"0999\", \"messages\": [{\"mailbox\": \"444\"}]}\n";
  scratch_.write("calls.jsonl", log);
  std::string c = session();
  std::string second = page("/mailbox/333?page=2", c);
  ASSERT_EQ(listed(second), down(69, 20));
  for (int n = 20; n <= 69; ++n) {
    // Cuts out the one list item, so that a caller shown in a neighbouring row cannot satisfy the
    // check. The closing quote in the id keeps "m2" from matching "m20".
    std::string row = second.substr(second.find("id=\"m" + std::to_string(n) + "\""));
    row = row.substr(0, row.find("</li>"));
    EXPECT_NE(row.find("<span class=\"caller\">030 " + std::to_string(n) + "</span>"),
              std::string::npos)
        << row;
  }
  EXPECT_EQ(second.find("0999"), std::string::npos);
}

// The calls page keeps one page of calls whatever the log holds: the last week's calls, latest
// first, in pages, with older calls, other time forms and broken lines in between.
TEST_F(WebTest, TheCallsPageShowsTheLastDaysAPageAtATime) {
  start(false);
  const int64_t now = now_.load();
  std::string log;
  auto call = [&](int64_t ring, const std::string& number, const char* zone = "Z") {
    log += "{\"ring_time\": \"" + iso(ring, zone) + "\", \"end_time\": \"" + iso(ring + 20) +
           "\", \"caller_number\": \"" + number + "\", \"caller_status\": \"present\"}\n";
  };
  for (int n = 0; n < 300; ++n) call(now - 30 * 86400 + n, "old" + std::to_string(n));
  // 120 calls of the last week, written in the order they ended: 7 rang before 6.
  for (int n = 0; n < 120; ++n) {
    if (n == 6) continue;
    call(now - 3600 * (120 - n), "0301 " + std::to_string(n));
    if (n == 7) call(now - 3600 * (120 - 6), "0301 6");
    if (n == 50) log += "not json\n{\"ring_time\": \"" + iso(now - 60) + "\", \"rings\": [\n";
  }
  call(now - 8 * 86400, "0301 just too old", ".5+01:00");
  scratch_.write("calls.jsonl", log);
  std::string c = session();
  auto numbers = [](const std::string& html) {
    std::vector<std::string> got;
    const std::string lead = "<span>0301 ";
    for (size_t at = html.find(lead); at != std::string::npos; at = html.find(lead, at + 1))
      got.push_back(html.substr(at + 6, html.find('<', at + 6) - at - 6));
    return got;
  };
  auto newest = [](int from, int count) {
    std::vector<std::string> want;
    for (int n = from; n > from - count && n >= 0; --n) want.push_back("0301 " + std::to_string(n));
    return want;
  };
  const struct {
    std::string path;
    int from, count;
  } pages[] = {{"/calls", 119, 50},
               {"/calls?page=2", 69, 50},
               {"/calls?page=3", 19, 20},
               {"/calls?page=9", 19, 20},
               {"/calls?page=999999999999", 19, 20}};
  for (const auto& p : pages) {
    std::string html = page(p.path, c);
    EXPECT_EQ(numbers(html), newest(p.from, p.count)) << p.path;
    EXPECT_NE(html.find("120 calls in the last 7 days"), std::string::npos) << p.path;
    EXPECT_EQ(html.find("old"), std::string::npos) << p.path;
  }
  EXPECT_NE(page("/calls", c).find("<a href=\"/calls?page=3\""), std::string::npos);
  for (const char* bad : {"/calls?page=0", "/calls?page=x", "/calls?page=-1", "/calls?page=01"}) {
    auto r = client_->Get(bad, {{"Cookie", "mervo_session=" + c}});
    ASSERT_TRUE(r) << bad;
    EXPECT_EQ(r->status, 400) << bad;
  }
}

TEST_F(WebTest, AudioByNumberAndPlayersThatLoadNothingFirst) {
  start(false);
  raw("5.VOI", voice_file("capitals", 1), 50);
  std::string c = session();
  std::string html = page("/mailbox/333", c);
  EXPECT_NE(html.find("<audio controls preload=\"none\" src=\"/mailbox/333/5.wav\">"),
            std::string::npos);
  EXPECT_EQ(html.find("preload=\"metadata\""), std::string::npos);
  EXPECT_EQ(html.find("preload=\"auto\""), std::string::npos);
  auto get = [&](const std::string& path) {
    return client_->Get(path, {{"Cookie", "mervo_session=" + c}});
  };
  // Found by its number in any case of the name, behind the gap at 3 as well.
  auto five = get("/mailbox/333/5.wav");
  ASSERT_EQ(five->status, 200);
  EXPECT_EQ(five->body.size(), 44u + 2u * 9600);
  EXPECT_EQ(get("/mailbox/333/5/download")->status, 200);
  for (const char* missing : {"/mailbox/333/3.wav", "/mailbox/333/4/download",
                              "/mailbox/333/65535.wav", "/mailbox/444/0.wav"})
    EXPECT_EQ(get(missing)->status, 404) << missing;
  // These are not plain numbers in range: a sign, an exponent, a leading zero, a space, too many
  // digits. An answer starting with "<!do" is an HTML page and not the "RIFF" of a recording.
  for (const char* refused :
       {"/mailbox/333/x.wav", "/mailbox/333/+1.wav", "/mailbox/333/1e0.wav", "/mailbox/333/01.wav",
        "/mailbox/333/%201.wav", "/mailbox/333/99999.wav", "/mailbox/333/1.voi.wav"}) {
    auto r = get(refused);
    ASSERT_TRUE(r) << refused;
    EXPECT_EQ(r->status, 404) << refused;
    EXPECT_EQ(r->body.substr(0, 4), "<!do") << refused;
  }
  // The ETag follows the file: a renumbering that puts another file under 5 changes it.
  std::string tag = five->get_header_value("ETag");
  // The old file goes first. On a file system that tells case apart, 5.VOI and 5.voi would
  // otherwise both exist and both claim number 5.
  std::filesystem::remove(mailbox_dir() + "/5.VOI");
  raw("5.voi", voice_file("other", 1), 60);
  auto again = get("/mailbox/333/5.wav");
  ASSERT_EQ(again->status, 200);
  EXPECT_NE(again->get_header_value("ETag"), tag);
}

TEST_F(WebTest, LoginSlowsDownAfterFailuresAndKeepsOnlyAHash) {
  start(true);
  EXPECT_EQ(load_passphrase_hash(root()).find(kPassphrase), std::string::npos);
  EXPECT_EQ(load_passphrase_hash(root()).rfind("$argon2id$", 0), 0u);
  EXPECT_EQ(std::filesystem::status(root() + "/" + kPassphraseFile).permissions() &
                std::filesystem::perms::group_read,
            std::filesystem::perms::none);
  auto r = client_->Get("/mailbox/333");
  EXPECT_EQ(r->status, 303);
  EXPECT_EQ(r->get_header_value("Location"), "/login");
  EXPECT_EQ(client_->Get("/mailbox/333/0.wav")->status, 403);
  auto form = client_->Get("/login");
  std::string token = cookie_of(form, "mervo_login");
  ASSERT_EQ(field(form->body, "csrf"), token);
  httplib::Headers h = {{"Cookie", "mervo_login=" + token}};
  // Without the form's token: refused before the passphrase is looked at.
  EXPECT_EQ(client_->Post("/login", httplib::Params{{"passphrase", kPassphrase}})->status, 403);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(client_->Post("/login", h, httplib::Params{{"csrf", token}, {"passphrase", "wrong"}})
                  ->status,
              403);
  }
  // The fourth try comes too soon, even with the right passphrase.
  auto slow =
      client_->Post("/login", h, httplib::Params{{"csrf", token}, {"passphrase", kPassphrase}});
  EXPECT_EQ(slow->status, 429);
  EXPECT_NE(slow->body.find("wait 1 s"), std::string::npos);
  // The wait was 1 s, so moving the clock by 2 s gets past it without sleeping. The same request
  // that was just refused now logs in.
  now_ += 2;
  auto ok =
      client_->Post("/login", h, httplib::Params{{"csrf", token}, {"passphrase", kPassphrase}});
  ASSERT_EQ(ok->status, 303);
  std::string c = cookie_of(ok, "mervo_session");
  EXPECT_NE(page("/mailbox/333", c).find("Mailbox 333"), std::string::npos);
  // Log out ends the session.
  std::string csrf = field(page("/mailbox/333", c), "csrf");
  EXPECT_EQ(post("/logout", c, {{"csrf", csrf}})->status, 303);
  EXPECT_EQ(client_->Get("/mailbox/333", {{"Cookie", "mervo_session=" + c}})->status, 303);
  // Sessions end on their own after [web] session_hours.
  auto again =
      client_->Post("/login", h, httplib::Params{{"csrf", token}, {"passphrase", kPassphrase}});
  c = cookie_of(again, "mervo_session");
  now_ += 13 * 3600;
  EXPECT_EQ(client_->Get("/mailbox/333", {{"Cookie", "mervo_session=" + c}})->status, 303);
}

TEST_F(WebTest, WithoutALoginOnlyTheOwnersProgramsAreAnswered) {
  // Any user id but the test's own will do as owner. The client is then a stranger to the server,
  // and even the style sheet must be refused, not just the recordings.
  start(false, {}, host::own_uid() + 1);  // the installation belongs to someone else
  EXPECT_EQ(client_->Get("/")->status, 403);
  EXPECT_EQ(client_->Get("/mailbox/333/1.wav")->status, 403);
  EXPECT_EQ(client_->Get("/style.css")->status, 403);
}

// Asks the server at `addr` with `request` as the user nobody, in a child process: 0 when it
// answered 403 and sent no audio, else the step that failed. The server's threads run in this
// process, so the child makes system calls only: an allocation there could wait for ever on a
// lock that another thread held at the fork.
int refused_as_nobody(const sockaddr* addr, socklen_t len, const std::string& request) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The group is changed first, because a process that has given up root may no longer change
    // its group.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
    const int fd = ::socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, addr, len) != 0) _exit(3);
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size()))
      _exit(4);
    // Static, so that a megabyte needs neither the heap, which is off limits in this child, nor
    // the stack. The loop reads to the end of the connection, so the request must ask for it to be
    // closed.
    static char buf[1 << 20];
    size_t got = 0;
    for (ssize_t n; got < sizeof buf && (n = ::recv(fd, buf + got, sizeof buf - got, 0)) > 0;)
      got += static_cast<size_t>(n);
    const char want[] = "HTTP/1.1 403 ";
    if (got < sizeof want - 1 || std::memcmp(buf, want, sizeof want - 1) != 0) _exit(5);
    _exit(::memmem(buf, got, "RIFF", 4) == nullptr ? 0 : 6);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal gives 128 plus the signal's number, which cannot be taken for the 0
  // of a proper refusal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(WebTest, AnotherLocalUserGetsNeitherTheListNorTheAudio) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  start(false);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (const char* path : {"/", "/mailbox/333", "/mailbox/333/1.wav"}) {
    // The process of another user on this machine.
    const std::string req = std::string("GET ") + path +
                            " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                            "\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(refused_as_nobody(reinterpret_cast<const sockaddr*>(&a), sizeof a, req), 0) << path;
  }
  EXPECT_EQ(client_->Get("/")->status, 303);  // the owner is answered
}

// The status line of GET / over the Unix socket at `path`.
std::string status_over_unix_socket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // Copies one byte less than the field holds; the last byte stays zero from the initialisation
  // and ends the path.
  path.copy(a.sun_path, sizeof a.sun_path - 1);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, size_t(n));
  }
  ::close(fd);
  return got.substr(0, got.find('\r'));
}

TEST_F(WebTest, OnAUnixSocketThePeersCredentialsTellTheOwner) {
  WebOptions o;
  o.login = false;
  o.owner_uid = host::own_uid();
  WebApp app(root(), o);
  WebServer server;
  app.install(server);
  const std::string path = root() + "/web.sock";
  std::string err;
  auto l = host::listen_unix(path, &err);
  ASSERT_TRUE(l) << err;
  EXPECT_EQ(host::entry_at(path)->mode, 0600u);
  ASSERT_TRUE(server.start(l->fd, &err)) << err;
  EXPECT_EQ(status_over_unix_socket(path), "HTTP/1.1 303 See Other");
  if (::geteuid() == 0) {
    // Another user who can reach the socket (made reachable here) is still refused.
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    // The directory has to be opened as well as the socket. Otherwise connect itself would fail
    // with step 3, and the test would show the file permissions at work and not the check of the
    // peer's user id.
    ASSERT_EQ(::chmod(root().c_str(), 0755), 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    path.copy(a.sun_path, sizeof a.sun_path - 1);
    EXPECT_EQ(refused_as_nobody(reinterpret_cast<const sockaddr*>(&a), sizeof a,
                                "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"),
              0);
  }
  server.stop();
}

TEST_F(WebTest, BadRangesAreRefusedAndAnEndPastTheFileIsClamped) {
  start(false);
  std::string c = session();
  const std::string whole =
      client_->Get("/mailbox/333/1.wav", {{"Cookie", "mervo_session=" + c}})->body;
  const std::string n = std::to_string(whole.size());
  const std::string last = std::to_string(whole.size() - 1);
  std::string many = "bytes=";
  // 800 overlapping ranges, each reaching past the end of the file. Served as asked they would
  // come to 800 times 38444 bytes, about 30 MB for one small request.
  for (int i = 0; i < 800; ++i) many += (i ? "," : "") + std::string("0-287999");
  struct Case {
    std::string range;
    int status;
    std::string content_range;  // "" for none
  } cases[] = {
      {"bytes=-0", 416, "bytes */" + n},
      {"bytes=" + n + "-", 416, "bytes */" + n},
      {"bytes=" + n + "-" + n, 416, "bytes */" + n},
      {"bytes=10-5", 416, "bytes */" + n},
      {"bytes=0-10,5-20", 416, "bytes */" + n},               // overlapping
      {"bytes=0-1,3-4,6-7,9-10,12-13", 416, "bytes */" + n},  // more than a few
      {many, 416, "bytes */" + n},
      {"bytes=1000-999999999", 206, "bytes 1000-" + last + "/" + n},
      {"bytes=-100", 206, "bytes " + std::to_string(whole.size() - 100) + "-" + last + "/" + n},
      {"bytes=" + last + "-", 206, "bytes " + last + "-" + last + "/" + n},
      {"lines=1-2", 200, ""},
  };
  for (const Case& k : cases) {
    auto r =
        client_->Get("/mailbox/333/1.wav", {{"Cookie", "mervo_session=" + c}, {"Range", k.range}});
    ASSERT_TRUE(r) << k.range.substr(0, 40);
    EXPECT_EQ(r->status, k.status) << k.range.substr(0, 40);
    EXPECT_EQ(r->get_header_value("Content-Range"), k.content_range) << k.range.substr(0, 40);
    EXPECT_LE(r->body.size(), whole.size()) << k.range.substr(0, 40);
    if (k.status == 206) {
      // Skips the six characters of "bytes " and reads up to the dash. The 206 cases in the table
      // all run to the last byte, so the expected body is simply the rest of the file from there;
      // a case ending earlier would need its own check.
      uint64_t first = std::stoull(k.content_range.substr(6));
      EXPECT_EQ(r->body, whole.substr(first)) << k.range.substr(0, 40);
    }
  }
  // A few disjoint ranges come as the parts of one answer.
  auto parts = client_->Get("/mailbox/333/1.wav",
                            {{"Cookie", "mervo_session=" + c}, {"Range", "bytes=0-3,100-103"}});
  EXPECT_EQ(parts->status, 206);
  EXPECT_EQ(parts->get_header_value("Content-Type").rfind("multipart/byteranges", 0), 0u);
  EXPECT_NE(parts->body.find("Content-Range: bytes 0-3/" + n + "\r\n\r\nRIFF"), std::string::npos);
  EXPECT_NE(
      parts->body.find("Content-Range: bytes 100-103/" + n + "\r\n\r\n" + whole.substr(100, 4)),
      std::string::npos);
}

TEST_F(WebTest, SlowClientsLeaveThePageAnsweringAndAreCutOff) {
  WebLimits limits;
  limits.request_seconds = 2;
  limits.per_address = 4;
  start(false, limits);
  // 100 clients from 100 addresses, each one header line into its request and then silent.
  std::vector<int> slow;
  // Each client has its own address, so the limit of 4 for one address does not touch them. The
  // head lacks its closing empty line, so these requests stay unfinished, and there are far more
  // of them than event loops.
  for (int i = 0; i < 100; ++i) {
    std::string from = "127.0.1." + std::to_string(i + 1);
    int fd = connect_from(from.c_str());
    ASSERT_GE(fd, 0) << from;
    const std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), ssize_t(head.size()));
    slow.push_back(fd);
  }
  client_->set_read_timeout(5, 0);
  auto r = client_->Get("/");
  ASSERT_TRUE(r) << "no answer while 100 clients are slow";
  EXPECT_EQ(r->status, 303);
  // Each slow one is closed once its request has taken longer than the deadline.
  EXPECT_EQ(closed_together(slow, 10000), 100);
  for (int fd : slow) ::close(fd);
  // A whole head whose body never comes is cut off the same way.
  int body = connect_from("127.0.3.1");
  // Announces 100 bytes of body and sends 5, so the head is complete and only the body is missing.
  const std::string post =
      "POST /logout HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\n\r\ncsrf=";
  ASSERT_EQ(::send(body, post.data(), post.size(), MSG_NOSIGNAL), ssize_t(post.size()));
  EXPECT_EQ(closed_together({body}, 10000), 1);
  ::close(body);
  // One address holds a few connections at most: the others are closed at once.
  std::vector<int> same;
  for (int i = 0; i < 10; ++i) same.push_back(connect_from("127.0.2.1"));
  // 500 ms is well under the 2 s deadline, so only connections closed for being too many are
  // counted: 10 - 4 = 6. A longer wait would count the four permitted ones too, once their time
  // ran out.
  EXPECT_EQ(closed_together(same, 500), 10 - limits.per_address);
  for (int fd : same) ::close(fd);
}

TEST(LoginThrottle, ChecksAndCountsInOneStepUnderConcurrency) {
  std::atomic<int64_t> now{1000};
  LoginThrottle t([&] { return now.load(); });
  std::atomic<int> allowed{0};
  std::vector<std::thread> tries;
  for (int i = 0; i < 40; ++i) {
    // attempt() gives 0 when the try may go ahead and counts it in the same step. The clock stands
    // still, so exactly three of the 40 may pass; with a separate check and count, several threads
    // could pass on the same old count.
    tries.emplace_back([&] { allowed += t.attempt("10.0.0.1") == 0; });
  }
  for (auto& th : tries) th.join();
  EXPECT_EQ(allowed.load(), 3);
}

TEST(LoginThrottle, FailuresFromManyAddressesDoNotLockTheOwnerOutForLong) {
  std::atomic<int64_t> now{1000};
  LoginThrottle t([&] { return now.load(); });
  // An attacker with made-up addresses, three tries each, as fast as the throttle lets him.
  int allowed = 0;
  for (int i = 0; i < 3000; ++i) {
    for (int k = 0; k < 3; ++k) allowed += t.attempt("10.1." + std::to_string(i)) == 0;
    // The clock moves 1 s for every 10 addresses, 300 s in all. Each address stays within its own
    // three free tries, so a limit by address alone would let all 9000 through; fewer than 1000
    // needs a count across addresses.
    if (i % 10 == 0) ++now;
  }
  EXPECT_LT(allowed, 1000);              // all addresses together are slowed
  EXPECT_GT(t.attempt("127.0.0.1"), 0);  // the owner waits too, for now
  now += 120;
  EXPECT_EQ(t.attempt("127.0.0.1"), 0);  // but the count has decayed
  t.succeeded("127.0.0.1");
}

TEST(WebAddress, OnlyLoopbackNamesGoWithoutLogin) {
  EXPECT_TRUE(private_address("127.0.0.1"));
  EXPECT_TRUE(private_address("::1"));
  EXPECT_FALSE(private_address("0.0.0.0"));
  EXPECT_FALSE(private_address("192.168.1.5"));
  EXPECT_FALSE(private_address("::"));
}

}  // namespace
}  // namespace box::testing
