#include "box/web.h"

#include <httplib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <ostream>
#include <sstream>
#include <thread>

#include "box/call_log.h"
#include "box/format.h"
#include "box/voice_file.h"
#include "box/web_page.h"
#include "host/stop_signals.h"
#include "store/message_name.h"
#include "store/renumber.h"

namespace box {

bool private_address(const std::string& listen) {
  return listen == "127.0.0.1" || listen == "::1" || listen == "localhost";
}

namespace {

constexpr const char* kSessionCookie = "mervo_session";
constexpr const char* kLoginCookie = "mervo_login";

std::string cookie(const httplib::Request& req, const std::string& name) {
  std::string all = req.get_header_value("Cookie");
  std::stringstream parts(all);
  std::string part;
  while (std::getline(parts, part, ';')) {
    size_t start = part.find_first_not_of(' ');
    if (start == std::string::npos) continue;
    part = part.substr(start);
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

void no_store(httplib::Response& res) {
  res.set_header("Cache-Control", "no-store");
}

}  // namespace

struct WebApp::Impl {
  std::string root;
  WebOptions opt;
  Sessions sessions;
  LoginThrottle throttle;
  std::mutex store_mu;  // one change of the store at a time from this server

  Impl(const std::string& r, WebOptions o)
      : root(r),
        opt(std::move(o)),
        sessions(opt.clock, int64_t{opt.settings.session_hours} * 3600),
        throttle(opt.clock) {}

  void page(httplib::Response& res, int status, const std::string& html) {
    res.status = status;
    no_store(res);
    res.set_content(html, "text/html; charset=utf-8");
  }

  void error_page(httplib::Response& res, int status, const std::string& text) {
    page(res, status, render_error(status, text));
  }

  // The session of the request: its cookie and CSRF token; in private mode one is made on the
  // first page that is asked for.
  struct Who {
    std::string cookie, csrf;
  };
  std::optional<Who> session(const httplib::Request& req) {
    std::string c = cookie(req, kSessionCookie);
    if (c.empty()) return std::nullopt;
    auto t = sessions.csrf(c);
    if (!t) return std::nullopt;
    return Who{c, *t};
  }

  void set_session_cookie(httplib::Response& res, const std::string& value, int64_t max_age) {
    res.set_header("Set-Cookie",
                   std::string(kSessionCookie) + "=" + value +
                       "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" + std::to_string(max_age));
  }

  // Runs before every route: the host check, the login, the CSRF token of a POST.
  httplib::Server::HandlerResponse guard(const httplib::Request& req, httplib::Response& res) {
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("X-Frame-Options", "DENY");
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; style-src 'self'; script-src 'self'; media-src 'self'; "
                   "img-src 'self' data:; form-action 'self'; frame-ancestors 'none'; "
                   "base-uri 'none'");
    if (!opt.login) {
      // Without a login only this machine may ask, under its own names: a page elsewhere that
      // points a name of its own at 127.0.0.1 is refused.
      std::string host = req.get_header_value("Host");
      size_t colon = host.rfind(':');
      std::string name =
          colon == std::string::npos || host.back() == ']' ? host : host.substr(0, colon);
      if (name != "127.0.0.1" && name != "localhost" && name != "[::1]") {
        error_page(res, 403, "This page answers only to 127.0.0.1 and localhost.");
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    if (req.path == "/style.css" || req.path == "/app.js")
      return httplib::Server::HandlerResponse::Unhandled;
    if (opt.login && req.path == "/login") return httplib::Server::HandlerResponse::Unhandled;
    std::optional<Who> who = session(req);
    if (!who) {
      if (opt.login) {
        if (req.method == "GET" && req.path.find(".wav") == std::string::npos) {
          res.status = 303;
          res.set_header("Location", "/login");
          no_store(res);
          return httplib::Server::HandlerResponse::Handled;
        }
        error_page(res, 403, "Log in first.");
        return httplib::Server::HandlerResponse::Handled;
      }
      if (req.method != "GET") {
        error_page(res, 403, "The page was too old; load it again.");
        return httplib::Server::HandlerResponse::Handled;
      }
      set_session_cookie(res, sessions.create(), int64_t{opt.settings.session_hours} * 3600);
      // The page that made the session carries its token after a reload; send the browser there.
      res.status = 303;
      res.set_header("Location", req.target);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  }

  // A POST carries the session's token in its form (read only once the route has the body).
  bool csrf_ok(const httplib::Request& req) {
    if (opt.login && req.path == "/login") return true;  // checked against its own cookie
    std::optional<Who> who = session(req);
    if (!who) return false;
    std::string token = req.get_param_value("csrf");
    if (token.size() != who->csrf.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < token.size(); ++i)
      diff |= static_cast<unsigned char>(token[i] ^ who->csrf[i]);
    return diff == 0;
  }

  std::vector<Call> calls() { return read_call_log(call_log_path(root)); }

  void index(const httplib::Request& req, httplib::Response& res) {
    Installation inst(root);
    std::vector<MailboxSummary> boxes;
    for (const std::string& n : inst.mailbox_names()) {
      Mailbox b = inst.mailbox(n);
      boxes.push_back({b.name, b.greeting, b.messages.size(), b.count_new()});
    }
    page(res, 200, render_index(boxes, page_context(req)));
  }

  PageContext page_context(const httplib::Request& req) {
    PageContext pc;
    auto who = session(req);
    pc.csrf = who ? who->csrf : "";
    pc.login = opt.login;
    return pc;
  }

  void mailbox_page(const httplib::Request& req, httplib::Response& res) {
    Installation inst(root);
    Mailbox b = inst.mailbox(req.matches[1]);
    std::vector<Call> log = calls();
    std::vector<MessageRow> rows;
    for (const Message& m : b.messages) {
      MessageRow r;
      r.m = m;
      const Call* c = call_for(log, b.name, m.mtime_ns / 1000000000);
      r.caller = c ? c->caller() : "";
      rows.push_back(r);
    }
    // New first, then heard; the latest first within each.
    std::stable_sort(rows.begin(), rows.end(), [](const MessageRow& a, const MessageRow& x) {
      if (a.m.heard != x.m.heard) return !a.m.heard;
      return a.m.mtime_ns > x.m.mtime_ns;
    });
    PageContext pc = page_context(req);
    pc.notice = req.get_param_value("done");
    page(res, 200, render_mailbox(b, rows, pc));
  }

  const Message& message(const Mailbox& b, const std::string& n) {
    auto number = url_number(n);
    const Message* m = number ? b.find(*number) : nullptr;
    if (!m) throw BoxError("mailbox " + b.name + " has no message " + n, BoxError::Kind::kNotFound);
    return *m;
  }

  void audio(const httplib::Request& req, httplib::Response& res, bool download) {
    Installation inst(root);
    Mailbox b = inst.mailbox(req.matches[1]);
    const Message& m = message(b, req.matches[2]);
    if (!m.readable)
      throw BoxError("message " + std::to_string(m.number) + " cannot be decoded: " + m.problem);
    std::shared_ptr<codec::WavStream> wav = open_wav(m.path);
    res.set_header("Accept-Ranges", "bytes");
    res.set_header("Cache-Control", "private, max-age=0, must-revalidate");
    // The key changes whenever the number points at another file.
    res.set_header("ETag", "\"" + m.key + "\"");
    if (download) {
      std::string name = "mailbox" + b.name + "-" + std::to_string(m.number) + ".wav";
      std::replace(name.begin(), name.end(), '#', 'H');
      res.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
    }
    // Made while it is sent; a range request reads from its offset, so the player can seek.
    res.set_content_provider(static_cast<size_t>(wav->size()), "audio/wav",
                             [wav](size_t offset, size_t length, httplib::DataSink& sink) {
                               std::vector<uint8_t> buf(std::min<size_t>(length, 65536));
                               size_t n = 0;
                               try {
                                 n = wav->read(offset, buf);
                               } catch (const std::exception&) {
                                 return false;
                               }
                               return n > 0 &&
                                      sink.write(reinterpret_cast<const char*>(buf.data()), n);
                             });
  }

  void audio_inline(const httplib::Request& q, httplib::Response& r) { audio(q, r, false); }
  void audio_download(const httplib::Request& q, httplib::Response& r) { audio(q, r, true); }
  void post_heard(const httplib::Request& q, httplib::Response& r) { change(q, r, "heard"); }
  void post_delete(const httplib::Request& q, httplib::Response& r) { change(q, r, "delete"); }
  void post_heard_all(const httplib::Request& q, httplib::Response& r) {
    change(q, r, "heard-all");
  }

  // A change of the store: the message must still be the one the page showed.
  void change(const httplib::Request& req, httplib::Response& res, const std::string& what) {
    std::lock_guard<std::mutex> g(store_mu);
    Installation inst(root);
    Mailbox b = inst.mailbox(req.matches[1]);
    auto lock = store::lock_store(inst.store(), opt.box.lock_wait_seconds * 1000);
    b = inst.mailbox(b.name);
    std::string done;
    if (what == "heard-all") {
      store::mark_heard(inst.store(), b.name, std::nullopt);
      done = "Every message marked heard.";
    } else {
      const Message& m = message(b, req.matches[2]);
      if (req.get_param_value("key") != m.key) {
        throw BoxError("The messages have changed since the page was loaded; nothing was done.",
                       BoxError::Kind::kConflict);
      }
      if (what == "heard") {
        store::mark_heard(inst.store(), b.name, m.number);
        done = "Message marked heard.";
      } else {
        store::delete_messages(inst.store(), b.name, {m.number});
        done = "Message deleted.";
      }
    }
    res.status = 303;
    res.set_header("Location", "/mailbox/" + httplib::detail::encode_query_param(b.name) +
                                   "?done=" + httplib::detail::encode_query_param(done));
  }

  void calls_page(const httplib::Request& req, httplib::Response& res) {
    std::vector<Call> log = calls();
    int64_t since = opt.clock() - int64_t{opt.settings.call_log_days} * 86400;
    std::vector<Call> recent;
    for (auto it = log.rbegin(); it != log.rend(); ++it) {
      if (it->ring_s >= since) recent.push_back(*it);
    }
    page(res, 200, render_calls(recent, opt.settings.call_log_days, page_context(req)));
  }

  void login_form(const httplib::Request& req, httplib::Response& res, const std::string& problem,
                  int status) {
    std::string token = cookie(req, kLoginCookie);
    if (token.size() != 64) token = random_token();
    res.set_header("Set-Cookie", std::string(kLoginCookie) + "=" + token +
                                     "; Path=/login; HttpOnly; SameSite=Strict");
    page(res, status, render_login(token, problem));
  }

  void login(const httplib::Request& req, httplib::Response& res) {
    std::string token = cookie(req, kLoginCookie);
    if (token.empty() || req.get_param_value("csrf") != token) {
      login_form(req, res, "The form was too old; try again.", 403);
      return;
    }
    int64_t wait = throttle.wait(req.remote_addr);
    if (wait > 0) {
      login_form(req, res, "Too many failed logins: wait " + std::to_string(wait) + " s.", 429);
      return;
    }
    std::string hash = load_passphrase_hash(root);
    if (!verify_passphrase(hash, req.get_param_value("passphrase"))) {
      throttle.failed(req.remote_addr);
      login_form(req, res, "Wrong passphrase.", 403);
      return;
    }
    throttle.succeeded(req.remote_addr);
    set_session_cookie(res, sessions.create(), int64_t{opt.settings.session_hours} * 3600);
    res.status = 303;
    res.set_header("Location", "/");
  }

  void logout(const httplib::Request& req, httplib::Response& res) {
    sessions.end(cookie(req, kSessionCookie));
    set_session_cookie(res, "", 0);
    res.status = 303;
    res.set_header("Location", opt.login ? "/login" : "/");
  }

  // Every handler's failure as a page: 404 for what is not there, 409 for a stale page, 503
  // while a call holds the store.
  template <class F>
  httplib::Server::Handler safe(F f) {
    return [this, f](const httplib::Request& req, httplib::Response& res) {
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

void WebApp::install(httplib::Server& s) {
  Impl* d = impl_.get();
  s.set_pre_routing_handler(
      [d](const httplib::Request& q, httplib::Response& r) { return d->guard(q, r); });
  s.Get("/style.css", [](const httplib::Request&, httplib::Response& r) {
    r.set_header("Cache-Control", "max-age=3600");
    r.set_content(style_sheet(), "text/css; charset=utf-8");
  });
  s.Get("/app.js", [](const httplib::Request&, httplib::Response& r) {
    r.set_header("Cache-Control", "max-age=3600");
    r.set_content(page_script(), "text/javascript; charset=utf-8");
  });
  s.Get("/", d->safe(&Impl::index));
  s.Get("/calls", d->safe(&Impl::calls_page));
  s.Get(R"(/mailbox/([^/]+))", d->safe(&Impl::mailbox_page));
  s.Get(R"(/mailbox/([^/]+)/([^/]+)\.wav)", d->safe(&Impl::audio_inline));
  s.Get(R"(/mailbox/([^/]+)/([^/]+)/download)", d->safe(&Impl::audio_download));
  s.Post(R"(/mailbox/([^/]+)/([^/]+)/heard)", d->safe(&Impl::post_heard));
  s.Post(R"(/mailbox/([^/]+)/([^/]+)/delete)", d->safe(&Impl::post_delete));
  s.Post(R"(/mailbox/([^/]+)/heard-all)", d->safe(&Impl::post_heard_all));
  if (d->opt.login) {
    s.Get("/login",
          [d](const httplib::Request& q, httplib::Response& r) { d->login_form(q, r, "", 200); });
    s.Post("/login", d->safe(&Impl::login));
  }
  s.Post("/logout", d->safe(&Impl::logout));
  s.set_error_handler([d](const httplib::Request&, httplib::Response& r) {
    if (r.body.empty())
      d->error_page(r, r.status,
                    r.status == 404 ? "There is no such page." : "The request was not understood.");
  });
}

int serve(const std::string& root, const std::string& listen, int port, bool login,
          std::ostream& out, std::ostream& err) {
  WebOptions o;
  o.settings = load_web_settings(root);
  o.box = load_box_settings(root);
  o.login = login || !private_address(listen);
  if (o.login && load_passphrase_hash(root).empty()) {
    err << "mervo-box: serving on " << listen
        << " needs a login: set its passphrase first with mervo-box web-password\n";
    return 1;
  }
  httplib::Server server;
  // SIGINT and SIGTERM stop the server and end the program normally.
  host::StopSignals stop([&server] { server.stop(); });
  WebApp app(root, o);
  app.install(server);
  server.set_payload_max_length(64 * 1024);
  server.set_read_timeout(10, 0);
  int bound = port;
  if (port == 0) {
    bound = server.bind_to_any_port(listen);
    if (bound < 0) bound = 0;
  } else if (!server.bind_to_port(listen, port)) {
    bound = 0;
  }
  if (bound <= 0) {
    err << "mervo-box: cannot listen on " << listen << " port " << port << ": "
        << std::strerror(errno) << "\n";
    return 1;
  }
  std::string shown = listen.find(':') != std::string::npos ? "[" + listen + "]" : listen;
  out << "mervo-box: serving the mailboxes of " << root << " at http://" << shown << ":" << bound
      << "/" << (o.login ? " (login required)" : " (this machine only)") << std::endl;
  server.listen_after_bind();
  out << "mervo-box: stopped" << std::endl;
  return 0;
}

}  // namespace box
