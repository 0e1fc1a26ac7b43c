#include "box/web.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <future>
#include <mutex>
#include <ostream>
#include <span>
#include <sstream>
#include <thread>

#include "box/call_log.h"
#include "box/format.h"
#include "box/mailbox_view.h"
#include "box/voice_file.h"
#include "box/web_page.h"
#include "host/directory.h"
#include "host/listen_socket.h"
#include "host/stop_signals.h"
#include "store/message_name.h"
#include "store/renumber.h"

namespace box {

bool private_address(const std::string& listen) {
  return listen == "127.0.0.1" || listen == "::1" || listen == "localhost" ||
         listen.rfind(kUnixPrefix, 0) == 0;
}

namespace {

constexpr const char* kSessionCookie = "mervo_session";
constexpr const char* kLoginCookie = "mervo_login";

std::string cookie(const HttpRequest& req, const std::string& name) {
  std::string all = req.header("Cookie");
  std::stringstream parts(all);
  std::string part;
  while (std::getline(parts, part, ';')) {
    size_t start = part.find_first_not_of(' ');
    if (start == std::string::npos) continue;
    part = part.substr(start);
    // The comparison takes in the "=", so a cookie whose name merely begins with the wanted one is
    // passed over. The first match wins, and a missing cookie reads the same as an empty one.
    if (part.compare(0, name.size() + 1, name + "=") == 0) return part.substr(name.size() + 1);
  }
  return "";
}

// A message number as written in a URL: as in its file name (digits only, no leading zeros,
// at most 65535).
std::optional<uint16_t> url_number(const std::string& s) {
  if (s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return store::message_number(s + ".voi");
}

void no_store(HttpResponse& res) {
  res.set_header("Cache-Control", "no-store");
}

}  // namespace

struct WebApp::Impl {
  std::string root;
  // Must stay declared above sessions and throttle: members are built in the order of declaration,
  // and both of those take their clock from opt, not from the moved-from parameter.
  WebOptions opt;
  Sessions sessions;
  LoginThrottle throttle;
  std::mutex store_mu;  // one change of the store at a time from this server

  Impl(const std::string& r, WebOptions o)
      : root(r),
        opt(std::move(o)),
        sessions(opt.clock, int64_t{opt.settings.session_hours} * 3600),
        throttle(opt.clock) {}

  void page(HttpResponse& res, int status, const std::string& html) {
    res.status = status;
    // Pages hold callers, message lists and form tokens, so neither the browser nor a proxy may
    // keep a copy.
    no_store(res);
    res.set_content(html, "text/html; charset=utf-8");
  }

  void error_page(HttpResponse& res, int status, const std::string& text) {
    page(res, status, render_error(status, text));
  }

  // The session of the request: its cookie and CSRF token; in private mode one is made on the
  // first page that is asked for.
  struct Who {
    std::string cookie, csrf;
  };
  std::optional<Who> session(const HttpRequest& req) {
    // No cookie and a cookie that sessions has no token for give the same empty result, so callers
    // treat a lapsed session like a visitor who never had one.
    std::string c = cookie(req, kSessionCookie);
    if (c.empty()) return std::nullopt;
    auto t = sessions.csrf(c);
    if (!t) return std::nullopt;
    return Who{c, *t};
  }

  void set_session_cookie(HttpResponse& res, const std::string& value, int64_t max_age) {
    res.set_header("Set-Cookie",
                   std::string(kSessionCookie) + "=" + value +
                       "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" + std::to_string(max_age));
  }

  // Runs before every route: the host check, the login, the CSRF token of a POST.
  bool guard(const HttpRequest& req, HttpResponse& res) {
    // These headers are set before any check, so that the refusals and redirects below carry them
    // too. Returning true means the response is complete; false lets the route's handler run.
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("X-Frame-Options", "DENY");
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; style-src 'self'; script-src 'self'; media-src 'self'; "
                   "img-src 'self' data:; form-action 'self'; frame-ancestors 'none'; "
                   "base-uri 'none'");
    if (!opt.login) {
      // Without a login only the installation's owner may ask: the kernel tells who made the
      // client's socket, so another user's process on this machine is refused.
      if (!req.peer_uid || *req.peer_uid != opt.owner_uid) {
        error_page(res, 403, "Without a login this page answers only its owner's programs.");
        return true;
      }
      // And only under this machine's own names: a page elsewhere that points a name of its
      // own at 127.0.0.1 is refused.
      std::string host = req.header("Host");
      // Cuts off the port: "localhost:8025" gives "localhost" and "[::1]:8025" gives "[::1]". A
      // host ending in "]" has no port, and its last colon belongs to the address. An empty header
      // has no colon, so back() is not reached on an empty string.
      size_t colon = host.rfind(':');
      std::string name =
          colon == std::string::npos || host.back() == ']' ? host : host.substr(0, colon);
      if (name != "127.0.0.1" && name != "localhost" && name != "[::1]") {
        error_page(res, 403, "This page answers only to 127.0.0.1 and localhost.");
        return true;
      }
    }
    // The login page needs its style sheet before there is a session, and /login itself has to
    // pass, or the redirect to it further down would go round in a circle.
    if (req.path == "/style.css" || req.path == "/app.js") return false;
    if (opt.login && req.path == "/login") return false;
    std::optional<Who> who = session(req);
    if (!who) {
      if (opt.login) {
        // Only a page is worth sending to the login form. An audio player could do nothing with
        // that form's HTML, and a POST would lose its fields in the redirect, so both get a plain
        // 403.
        if (req.method == "GET" && req.path.find(".wav") == std::string::npos) {
          res.status = 303;
          res.set_header("Location", "/login");
          no_store(res);
          return true;
        }
        error_page(res, 403, "Log in first.");
        return true;
      }
      // Without a login a new session can be started by a GET alone: a form posted without a
      // session cannot carry a token that matches one.
      if (req.method != "GET") {
        error_page(res, 403, "The page was too old; load it again.");
        return true;
      }
      set_session_cookie(res, sessions.create(), int64_t{opt.settings.session_hours} * 3600);
      // The page that made the session carries its token after a reload; send the browser there.
      res.status = 303;
      res.set_header("Location", req.target);
      return true;
    }
    return false;
  }

  // A POST carries the session's token in its form (read only once the route has the body).
  bool csrf_ok(const HttpRequest& req) {
    if (opt.login && req.path == "/login") return true;  // checked against its own cookie
    std::optional<Who> who = session(req);
    if (!who) return false;
    std::string token = req.param("csrf");
    // Unequal lengths end here, which also keeps the index within both strings. The loop then
    // gathers the differences of all bytes instead of stopping at the first, so its duration does
    // not tell how much of a guessed token was right.
    if (token.size() != who->csrf.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < token.size(); ++i)
      diff |= static_cast<unsigned char>(token[i] ^ who->csrf[i]);
    return diff == 0;
  }

  // Counts from the names alone: no message file is opened.
  void index(const HttpRequest& req, HttpResponse& res) {
    Installation inst(root);
    std::vector<MailboxSummary> boxes;
    for (const std::string& n : inst.mailbox_names()) {
      MailboxView b = read_mailbox_view(inst, n);
      boxes.push_back({b.name, b.greeting, b.messages(), b.count_new()});
    }
    page(res, 200, render_index(boxes, page_context(req)));
  }

  PageContext page_context(const HttpRequest& req) {
    PageContext pc;
    // The session is looked up again and may have ended since guard saw it; the page then gets an
    // empty token, and csrf_ok refuses its forms for want of a session.
    auto who = session(req);
    pc.csrf = who ? who->csrf : "";
    pc.login = opt.login;
    return pc;
  }

  // One page of messages: only its files are looked at.
  void mailbox_page(const HttpRequest& req, HttpResponse& res) {
    Installation inst(root);
    MailboxView b = read_mailbox_view(inst, req.matches[1]);
    std::optional<PageOf> p = page_of(req.param("page"), b.messages());
    if (!p) {
      error_page(res, 400, "There is no such page of mailbox " + b.name + ".");
      return;
    }
    std::vector<MessageRow> rows;
    std::vector<int64_t> arrivals;
    // i counts places in page order over the whole mailbox: with 120 messages and 50 to a page,
    // the third page runs from 100 to 119. A file that has vanished leaves its page one row short;
    // no later message moves up.
    for (size_t i = p->first(); i < b.messages() && i < p->first() + kPageSize; ++i) {
      std::optional<Message> m = find_message(b.path, b.in_page_order(i));
      if (!m) continue;  // deleted since the directory was read
      place_in(b, *m);
      rows.push_back({*m, ""});
      arrivals.push_back(m->mtime_ns / 1000000000);
    }
    // Only the calls of this page's messages are read from the log.
    std::sort(arrivals.begin(), arrivals.end());
    std::vector<Call> log = read_call_log(call_log_path(root), &arrivals);
    for (MessageRow& r : rows) {
      // File times are in nanoseconds and the log is matched in whole seconds. No matching call
      // leaves the caller empty, which render_mailbox shows as unknown.
      const Call* c = call_for(log, b.name, r.m.mtime_ns / 1000000000);
      r.caller = c ? c->caller() : "";
    }
    PageContext pc = page_context(req);
    pc.notice = req.param("done");
    page(res, 200, render_mailbox(b, rows, *p, pc));
  }

  // The message is found by its number alone: the mailbox is not listed for a request.
  void audio(const HttpRequest& req, HttpResponse& res, bool download) {
    Installation inst(root);
    // box is filled from the directory's own names and the URL is only compared with them, so the
    // path built below holds no text from the request. It stays empty when nothing matches.
    std::string box;
    for (const std::string& n : inst.mailbox_names()) {
      if (n == req.matches[1]) box = n;
    }
    auto number = url_number(req.matches[2]);
    std::optional<Message> found;
    if (!box.empty() && number) found = find_message(inst.voicedir_path() + "/" + box, *number);
    if (!found) {
      throw BoxError("mailbox " + std::string(req.matches[1]) + " has no message " +
                         std::string(req.matches[2]),
                     BoxError::Kind::kNotFound);
    }
    const Message& m = *found;
    if (!m.readable)
      throw BoxError("message " + std::to_string(m.number) + " cannot be decoded: " + m.problem);
    // The provider below captures this pointer by value: the stream has to outlive this function,
    // because the body is read after the handler has returned.
    std::shared_ptr<codec::WavStream> wav = open_wav(m.path);
    res.set_header("Accept-Ranges", "bytes");
    res.set_header("Cache-Control", "private, max-age=0, must-revalidate");
    // The key changes whenever the number points at another file.
    res.set_header("ETag", "\"" + m.key + "\"");
    if (download) {
      std::string name = "mailbox" + box + "-" + std::to_string(m.number) + ".wav";
      // A mailbox name can contain "#", which the download's file name replaces by a letter.
      std::replace(name.begin(), name.end(), '#', 'H');
      res.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
    }
    // Made while it is sent; a range request reads from its offset, so the player can seek.
    res.set_provider(wav->size(), "audio/wav", [wav](uint64_t offset, char* buf, size_t n) {
      return wav->read(offset, std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf), n));
    });
  }

  void audio_inline(const HttpRequest& q, HttpResponse& r) { audio(q, r, false); }
  void audio_download(const HttpRequest& q, HttpResponse& r) { audio(q, r, true); }
  void post_heard(const HttpRequest& q, HttpResponse& r) { change(q, r, "heard"); }
  void post_delete(const HttpRequest& q, HttpResponse& r) { change(q, r, "delete"); }
  void post_heard_all(const HttpRequest& q, HttpResponse& r) { change(q, r, "heard-all"); }

  // A change of the store: the message must still be the one the page showed. The mailbox is
  // read from its names and the message found by its number, as the page found it; what the
  // change itself reads is the store's.
  void change(const HttpRequest& req, HttpResponse& res, const std::string& what) {
    std::lock_guard<std::mutex> g(store_mu);
    Installation inst(root);
    const std::string name = read_mailbox_view(inst, req.matches[1]).name;
    auto lock = store::lock_store(inst.store(), opt.box.lock_wait_seconds * 1000);
    const MailboxView b = read_mailbox_view(inst, name);
    std::string done;
    if (what == "heard-all") {
      store::mark_heard(inst.store(), b.name, std::nullopt);
      done = "Every message marked heard.";
    } else {
      auto number = url_number(req.matches[2]);
      std::optional<Message> m = number ? find_message(b.path, *number) : std::nullopt;
      if (!m) {
        throw BoxError("mailbox " + b.name + " has no message " + std::string(req.matches[2]),
                       BoxError::Kind::kNotFound);
      }
      if (req.param("key") != m->key) {
        throw BoxError("The messages have changed since the page was loaded; nothing was done.",
                       BoxError::Kind::kConflict);
      }
      if (what == "heard") {
        store::mark_heard(inst.store(), b.name, m->number);
        done = "Message marked heard.";
      } else {
        store::delete_message(inst.store(), b.name, m->number, m->key);
        done = "Message deleted.";
      }
    }
    // Back to the page the form was on.
    std::string back = "/mailbox/" + url_encode(b.name) + "?done=" + url_encode(done);
    std::optional<PageOf> p = page_of(req.param("page"), b.messages());
    if (p && p->page > 1) back += "&page=" + std::to_string(p->page);
    res.status = 303;
    res.set_header("Location", back);
  }

  // One page of the last days' calls: only its lines of the log are kept.
  void calls_page(const HttpRequest& req, HttpResponse& res) {
    const int64_t since = opt.clock() - int64_t{opt.settings.call_log_days} * 86400;
    // Any page number is read as such here; one past the last is the last.
    std::optional<PageOf> asked = page_of(req.param("page"), SIZE_MAX / kPageSize);
    if (!asked) {
      error_page(res, 400, "There is no such page of calls.");
      return;
    }
    RecentCalls recent = read_recent_calls(call_log_path(root), since, asked->first(), kPageSize);
    PageOf p = *page_of("", recent.total);
    p.page = recent.skip / kPageSize + 1;
    page(
        res, 200,
        render_calls(recent.calls, recent.total, p, opt.settings.call_log_days, page_context(req)));
  }

  void login_form(const HttpRequest& req, HttpResponse& res, const std::string& problem,
                  int status) {
    std::string token = cookie(req, kLoginCookie);
    // A token of the expected length is kept, so a login form already open in another tab still
    // matches the cookie after this one is shown.
    if (token.size() != 64) token = random_token();
    res.set_header("Set-Cookie", std::string(kLoginCookie) + "=" + token +
                                     "; Path=/login; HttpOnly; SameSite=Strict");
    page(res, status, render_login(token, problem));
  }

  void login(const HttpRequest& req, HttpResponse& res) {
    std::string token = cookie(req, kLoginCookie);
    // There is no session yet to hold a token, so the form's hidden field is compared with the
    // cookie set alongside it. The empty case is tested apart, since a request with neither would
    // otherwise compare equal.
    if (token.empty() || req.param("csrf") != token) {
      login_form(req, res, "The form was too old; try again.", 403);
      return;
    }
    // Asked before the hash is loaded and checked, so an address that has to wait costs no
    // passphrase verification, and even the right passphrase is refused until the wait is over.
    int64_t wait = throttle.attempt(req.remote_addr);
    if (wait > 0) {
      login_form(req, res, "Too many failed logins: wait " + std::to_string(wait) + " s.", 429);
      return;
    }
    std::string hash = load_passphrase_hash(root);
    if (!verify_passphrase(hash, req.param("passphrase"))) {
      login_form(req, res, "Wrong passphrase.", 403);
      return;
    }
    throttle.succeeded(req.remote_addr);
    set_session_cookie(res, sessions.create(), int64_t{opt.settings.session_hours} * 3600);
    res.status = 303;
    res.set_header("Location", "/");
  }

  void logout(const HttpRequest& req, HttpResponse& res) {
    sessions.end(cookie(req, kSessionCookie));
    // Ending the session on the server is what logs out; the empty value with Max-Age 0 makes the
    // browser drop its cookie as well.
    set_session_cookie(res, "", 0);
    res.status = 303;
    res.set_header("Location", opt.login ? "/login" : "/");
  }

  // Every handler's failure as a page: 404 for what is not there, 409 for a stale page, 503
  // while a call holds the store.
  template <class F>
  WebServer::Handler safe(F f) {
    // Wraps a member function as a route handler. The token check sits here, so a POST route
    // registered without safe would run without it. The lambda keeps `this`, hence Impl must live
    // as long as the server calls its handlers.
    return [this, f](const HttpRequest& req, HttpResponse& res) {
      if (req.method == "POST" && !csrf_ok(req)) {
        error_page(res, 403, "The form's token does not match; load the page again.");
        return;
      }
      try {
        (this->*f)(req, res);
      } catch (const BoxError& e) {
        int status = 500;
        switch (e.kind()) {
          case BoxError::Kind::kNotFound:
            status = 404;
            break;
          case BoxError::Kind::kBusy:
            status = 503;
            break;
          case BoxError::Kind::kConflict:
            status = 409;
            break;
          case BoxError::Kind::kFailed:
            status = 500;
            break;
        }
        error_page(res, status, e.what());
      } catch (const std::exception& e) {
        error_page(res, 500, e.what());
      }
    };
  }
};

WebApp::WebApp(const std::string& root, WebOptions options)
    : impl_(std::make_unique<Impl>(root, std::move(options))) {}
WebApp::~WebApp() = default;

void WebApp::install(WebServer& s) {
  // The routes hold this bare pointer, so the WebApp has to outlive the serving of requests.
  Impl* d = impl_.get();
  s.set_guard([d](const HttpRequest& q, HttpResponse& r) { return d->guard(q, r); });
  s.get("/style.css", [](const HttpRequest&, HttpResponse& r) {
    r.set_header("Cache-Control", "max-age=3600");
    r.set_content(style_sheet(), "text/css; charset=utf-8");
  });
  s.get("/app.js", [](const HttpRequest&, HttpResponse& r) {
    r.set_header("Cache-Control", "max-age=3600");
    r.set_content(page_script(), "text/javascript; charset=utf-8");
  });
  s.get("/", d->safe(&Impl::index));
  s.get("/calls", d->safe(&Impl::calls_page));
  s.get("/mailbox/*", d->safe(&Impl::mailbox_page));
  s.get("/mailbox/*/*.wav", d->safe(&Impl::audio_inline));
  s.get("/mailbox/*/*/download", d->safe(&Impl::audio_download));
  s.post("/mailbox/*/*/heard", d->safe(&Impl::post_heard));
  s.post("/mailbox/*/*/delete", d->safe(&Impl::post_delete));
  s.post("/mailbox/*/heard-all", d->safe(&Impl::post_heard_all));
  // Without a login these routes do not exist, and guard does not exempt /login then either.
  if (d->opt.login) {
    s.get("/login", [d](const HttpRequest& q, HttpResponse& r) { d->login_form(q, r, "", 200); });
    s.post("/login", d->safe(&Impl::login));
  }
  s.post("/logout", d->safe(&Impl::logout));
  s.set_error_page([d](const HttpRequest&, HttpResponse& r) {
    // Pages already written by guard or by a handler have a body and are left alone; only a bare
    // status gets a text here.
    if (r.body.empty()) {
      d->error_page(r, r.status,
                    r.status == 404   ? "There is no such page."
                    : r.status == 416 ? "That part of the message cannot be sent."
                    : r.status == 413 ? "The request is too large."
                                      : "The request was not understood.");
    }
  });
}

int serve(const std::string& root, const ServeOptions& so, std::ostream& out, std::ostream& err) {
  WebOptions o;
  // The loaded tables supply times and limits such as session_hours. Address, port and whether to
  // ask for a login are taken from `so`, whose values the caller must have settled.
  o.settings = load_web_settings(root);
  o.box = load_box_settings(root);
  o.login = !so.no_login;
  if (!o.login && !private_address(so.listen)) {
    err << "mervo-box: without a login the page serves only on 127.0.0.1, ::1 or a unix: "
           "socket, not on "
        << so.listen << "\n";
    return 1;
  }
  if (o.login && load_passphrase_hash(root).empty()) {
    err << "mervo-box: the page needs a login: set its passphrase first with mervo-box "
           "web-password (or serve its owner alone with --no-login)\n";
    return 1;
  }
  // Without a login only the installation's owner is answered.
  std::optional<host::DirEntry> dir = host::entry_at(root);
  // The owner is whoever owns the directory, which need not be the user running the server; that
  // user's uid is used only if the directory cannot be looked up.
  o.owner_uid = dir ? dir->uid : host::own_uid();
  // SIGINT and SIGTERM stop the server and end the program normally; blocked from here on, so
  // in the server's threads too.
  std::promise<void> stopped;
  std::future<void> stop_asked = stopped.get_future();
  host::StopSignals stop([&stopped] { stopped.set_value(); });
  std::string error;
  const bool unix_socket = so.listen.rfind(kUnixPrefix, 0) == 0;
  std::optional<host::Listener> listener =
      unix_socket ? host::listen_unix(so.listen.substr(kUnixPrefix.size()), &error)
                  : host::listen_tcp(so.listen, so.port, &error);
  if (!listener) {
    err << "mervo-box: " << error << "\n";
    return 1;
  }
  WebServer server(so.limits);
  WebApp app(root, o);
  app.install(server);
  if (!server.start(listener->fd, &error)) {
    err << "mervo-box: " << error << "\n";
    return 1;
  }
  std::string shown = so.listen.find(':') != std::string::npos ? "[" + so.listen + "]" : so.listen;
  out << "mervo-box: serving the mailboxes of " << root << " at "
      << (unix_socket ? so.listen : "http://" + shown + ":" + std::to_string(listener->port) + "/")
      << (o.login ? " (login required)" : " (no login: its owner only, on this machine)")
      << std::endl;
  stop_asked.wait();
  // Must come before the return: app is declared after server and so destroyed first, while the
  // server's handlers still point into it.
  server.stop();
  out << "mervo-box: stopped" << std::endl;
  return 0;
}

}  // namespace box
