// mervo-box serve: the messages on a web page.
//
// One page per mailbox lists its messages, new ones first, 50 to a page (read from the
// mailbox's names, opening only the files shown), with arrival time, length and caller
// (from the call log), a player for each (the message decoded to WAV; range requests let the
// player seek), and buttons to mark it heard, delete it (through the same journaled renumbering
// as the command line) and download it; another page shows the calls of the last days. Plain
// HTML and CSS, no script beyond a confirmation before deleting.
//
// Private by default: it listens on 127.0.0.1; on any other address (or with [web] login) it
// asks for the passphrase set with mervo-box web-password. Every change is a POST carrying the
// session's CSRF token. Mailboxes and messages are looked up among what is on disk, never
// built from the request's text, so no request reaches a file outside the mailboxes.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

#include "box/auth.h"
#include "box/settings.h"
#include "box/store.h"

namespace httplib {
class Server;
}

namespace box {

struct WebOptions {
  WebSettings settings;
  BoxSettings box;
  bool login = false;  // ask for the passphrase
  Clock clock = wall_seconds;
};

// True when `listen` is 127.0.0.1, ::1 or localhost: then no login is needed.
bool private_address(const std::string& listen);

class WebApp {
 public:
  WebApp(const std::string& root, WebOptions options);
  ~WebApp();
  // Adds the routes to `server`.
  void install(httplib::Server& server);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Serves until the process is stopped. Returns an exit code.
int serve(const std::string& root, const std::string& listen, int port, bool login,
          std::ostream& out, std::ostream& err);

}  // namespace box
