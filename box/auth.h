// The web page's login: a passphrase kept only as a salted slow hash (libsodium's
// crypto_pwhash_str, Argon2id), sessions named by a random cookie, a CSRF token per session for
// every change, and a pause after failed logins that grows with each failure.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "tools/web_passphrase.h"

namespace box {

// The file in the installation directory that holds the hash (mode 0600).
inline constexpr const char* kPassphraseFile = tools::kWebPassphraseFile;

// The hash of a passphrase, with its salt and cost inside. Throws BoxError when out of memory.
std::string hash_passphrase(const std::string& passphrase);
bool verify_passphrase(const std::string& hash, const std::string& passphrase);

// Why a passphrase is refused, or empty.
std::string check_passphrase(const std::string& passphrase);

// Writes the hash to DIR/mervo-box.pass (mode 0600, replaced atomically); reads it back (empty
// when there is none).
void store_passphrase_hash(const std::string& root, const std::string& hash);
std::string load_passphrase_hash(const std::string& root);

// `bytes` random bytes as hexadecimal text.
std::string random_token(size_t bytes = 32);

// Seconds on a clock that tests can set.
using Clock = std::function<int64_t()>;
int64_t wall_seconds();

class Sessions {
 public:
  Sessions(Clock clock, int64_t lifetime_s) : clock_(std::move(clock)), lifetime_(lifetime_s) {}
  // A new session: its cookie value.
  std::string create();
  // The CSRF token of a live session, or nothing.
  std::optional<std::string> csrf(const std::string& cookie);
  void end(const std::string& cookie);

 private:
  struct Session {
    std::string csrf;
    int64_t expires;
  };
  Clock clock_;
  int64_t lifetime_;
  std::mutex mu_;
  std::map<std::string, Session> sessions_;
};

// Failed logins from one address make the next wait: none for the first 3, then 1, 2, 4, ...
// seconds up to 5 minutes, forgotten after a success. All addresses together (an attacker
// spread over many made-up addresses) are slowed the same way with ten times the room, by a
// count that forgets one failure a second, so that no run of failures locks the owner out for
// longer than a few minutes.
class LoginThrottle {
 public:
  explicit LoginThrottle(Clock clock) : clock_(std::move(clock)) {}
  // One try from `addr`, checked and counted in one step: the seconds to wait (the try is
  // refused and not counted), or 0: the try may go on and counts as failed until succeeded().
  int64_t attempt(const std::string& addr);
  // The try just allowed had the right passphrase: it and the address's failures are forgotten.
  void succeeded(const std::string& addr);

 private:
  struct Count {
    int failures = 0;
    int64_t last = 0;
  };
  static int64_t pause(int failures);
  void decay(int64_t now);
  Clock clock_;
  std::mutex mu_;
  std::map<std::string, Count> by_addr_;
  double all_ = 0;  // failures from all addresses, less one for each second since all_at_
  int64_t all_at_ = 0;
  int64_t all_last_ = 0;  // the last counted failure
};

}  // namespace box
