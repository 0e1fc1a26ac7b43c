// The web page's handlers over a real socket: the login and its slowing down, sessions and
// CSRF tokens, range requests, and requests that try to reach files outside the mailboxes.
#include "box/web.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <thread>

#include "host/store_lock.h"
#include "testkit/box_fixture.h"

namespace box::testing {
namespace {

using testkit::BoxFixture;

class WebTest : public ::testing::Test, public BoxFixture {
 protected:
  void start(bool login) {
    message(0, "a", 0);
    message(1, "b", 10);
    message(2, "c", 20);
    next_idx(1);
    WebOptions o;
    o.login = login;
    o.box.lock_wait_seconds = 0;
    o.clock = [this] { return now_.load(); };
    if (login) store_passphrase_hash(root(), hash_passphrase(kPassphrase));
    app_ = std::make_unique<WebApp>(root(), o);
    app_->install(server_);
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
  }
  void TearDown() override {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  // A session in private mode: the first page sets the cookie.
  std::string session() {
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
    size_t end = c.find_first_not_of("0123456789abcdef", at);
    return c.substr(at, end == std::string::npos ? std::string::npos : end - at);
  }
  std::string page(const std::string& path, const std::string& cookie) {
    auto r = client_->Get(path, {{"Cookie", "mervo_session=" + cookie}});
    return r ? r->body : "";
  }
  // The value of the first hidden field `name` after `from` in the page.
  static std::string field(const std::string& html, const std::string& name,
                           const std::string& from = "") {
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
  std::atomic<int64_t> now_{1797000000};
  httplib::Server server_;
  std::unique_ptr<WebApp> app_;
  int port_ = 0;
  std::thread thread_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(WebTest, PrivateModeAnswersOnlyToThisMachinesNames) {
  start(false);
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
  EXPECT_EQ(list(), "abc");
  // The number now names another file than the page showed: refused.
  EXPECT_EQ(post("/mailbox/333/1/delete", c, {{"csrf", csrf}, {"key", key0}})->status, 409);
  EXPECT_EQ(list(), "abc");
  auto r = post("/mailbox/333/0/delete", c, {{"csrf", csrf}, {"key", key0}});
  EXPECT_EQ(r->status, 303);
  EXPECT_EQ(list(), "bc");
  EXPECT_EQ(next_idx(), 0);
  // Mark heard.
  html = page("/mailbox/333", c);
  std::string key = field(html, "key", "/mailbox/333/0/heard\"");
  EXPECT_EQ(post("/mailbox/333/0/heard", c, {{"csrf", csrf}, {"key", key}})->status, 303);
  EXPECT_EQ(next_idx(), 1);
}

TEST_F(WebTest, AStoreLockHeldByACallRefusesTheChange) {
  start(false);
  std::string c = session();
  std::string html = page("/mailbox/333", c);
  std::string why;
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
  std::vector<int> out;
  const std::string lead = "data-number=\"";
  for (size_t at = html.find(lead); at != std::string::npos; at = html.find(lead, at + 1))
    out.push_back(std::stoi(html.substr(at + lead.size())));
  return out;
}

std::vector<int> down(int from, int to) {
  std::vector<int> v;
  for (int n = from; n >= to; --n) v.push_back(n);
  return v;
}

TEST_F(WebTest, TheMailboxInPagesNewFirst) {
  start(false);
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
  auto r = post("/mailbox/333/69/delete", c,
                {{"csrf", field(second, "csrf")}, {"key", key}, {"page", "2"}});
  ASSERT_EQ(r->status, 303);
  EXPECT_NE(r->get_header_value("Location").find("&page=2"), std::string::npos);
  EXPECT_EQ(listed(page("/mailbox/333?page=3", c)), down(18, 0));
}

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
    std::string row = second.substr(second.find("id=\"m" + std::to_string(n) + "\""));
    row = row.substr(0, row.find("</li>"));
    EXPECT_NE(row.find("<span class=\"caller\">030 " + std::to_string(n) + "</span>"),
              std::string::npos)
        << row;
  }
  EXPECT_EQ(second.find("0999"), std::string::npos);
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

TEST(WebAddress, OnlyLoopbackNamesGoWithoutLogin) {
  EXPECT_TRUE(private_address("127.0.0.1"));
  EXPECT_TRUE(private_address("::1"));
  EXPECT_FALSE(private_address("0.0.0.0"));
  EXPECT_FALSE(private_address("192.168.1.5"));
  EXPECT_FALSE(private_address("::"));
}

}  // namespace
}  // namespace box::testing
