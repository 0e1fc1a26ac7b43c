// mervo-box serve: the messages on a web page.
//
// One page per mailbox lists its messages, new ones first, 50 to a page (read from the
// mailbox's names, opening only the files shown), with arrival time, length and caller
// (from the call log), a player for each (the message decoded to WAV; range requests let the
// player seek), and buttons to mark it heard, delete it (through the same journaled renumbering
// as the command line) and download it; another page shows the calls of the last days. Plain
// HTML and CSS, no script beyond a confirmation before deleting.
//
// Private by default: it listens on 127.0.0.1 and asks for the passphrase (mervo-init makes
// one; mervo-box web-password sets another). Without a login (--no-login, [web] login = false:
// on 127.0.0.1 or ::1 only) it answers only the programs of the installation's owner, which the
// kernel tells for each connection. Every change is a POST carrying the
// session's CSRF token. Mailboxes and messages are looked up among what is on disk, never
// built from the request's text, so no request reaches a file outside the mailboxes.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "box/auth.h"
#include "box/settings.h"
#include "box/store.h"
#include "box/web_server.h"

namespace box {

struct WebOptions {
  WebSettings settings;
  BoxSettings box;
  bool login = true;  // ask for the passphrase
  // Without a login: the uid whose programs alone are answered (the installation's owner).
  uint32_t owner_uid = 0;
  Clock clock = wall_seconds;
};

struct ServeOptions {
  std::string listen = "127.0.0.1";
  int port = 8025;
  bool no_login = false;  // its owner alone, on this machine, without the passphrase
  WebLimits limits;
};

// `--listen unix:PATH`: a Unix socket (for instance the end of `ssh -L 8025:PATH host`).
inline constexpr std::string_view kUnixPrefix = "unix:";

// True when `listen` is 127.0.0.1, ::1, localhost or a Unix socket: the only places served
// without a login.
bool private_address(const std::string& listen);

class WebApp {
 public:
  WebApp(const std::string& root, WebOptions options);
  ~WebApp();
  // Adds the routes to `server`.
  void install(WebServer& server);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Serves until the process is stopped. Returns an exit code.
int serve(const std::string& root, const ServeOptions& options, std::ostream& out,
          std::ostream& err);

}  // namespace box
