/*
 * Provides the pieces of the web login: the stored passphrase hash, random tokens, sessions with
 * their CSRF tokens, and a throttle on login attempts. Sessions and LoginThrottle each guard their
 * state with a mutex and read the time through clock_. The throttle counts an attempt as a failure
 * the moment it admits it, so attempt comes before the passphrase check and succeeded takes the
 * count back afterwards.
 */
#include "box/auth.h"

#include <sodium.h>

#include <algorithm>
#include <chrono>

#include "box/error.h"
#include "host/whole_file.h"
#include "tools/web_passphrase.h"

namespace box {

namespace {

void init_sodium() {
  // The static runs sodium_init once, even with several threads arriving together. It returns 1
  // when already initialised, hence the test for >= 0.
  static const bool ok = sodium_init() >= 0;
  if (!ok) throw BoxError("libsodium cannot start");
}

}  // namespace

std::string hash_passphrase(const std::string& passphrase) {
  std::optional<std::string> hash = tools::hash_web_passphrase(passphrase);
  if (!hash) throw BoxError("not enough memory to hash the passphrase");
  return *hash;
}

bool verify_passphrase(const std::string& hash, const std::string& passphrase) {
  return tools::verify_web_passphrase(hash, passphrase);
}

// Returns the reason for refusal, or an empty string when the passphrase is acceptable.
std::string check_passphrase(const std::string& passphrase) {
  if (passphrase.size() < 10) return "a passphrase needs at least 10 characters";
  if (passphrase.size() > 1024) return "a passphrase is at most 1024 characters";
  return "";
}

void store_passphrase_hash(const std::string& root, const std::string& hash) {
  std::string error;
  if (!host::replace_file(root + "/" + kPassphraseFile, hash + "\n", 0600, &error))
    throw BoxError(error);
}

// A file that cannot be read gives an empty string instead of an exception. The cut drops the
// newline that store_passphrase_hash adds.
std::string load_passphrase_hash(const std::string& root) {
  std::string error;
  std::string text = host::read_whole_file(root + "/" + kPassphraseFile, &error).value_or("");
  return text.substr(0, text.find('\n'));
}

// The result is hex, twice as long as `bytes`: 16 bytes give 32 characters.
std::string random_token(size_t bytes) {
  init_sodium();
  std::string raw(bytes, '\0');
  randombytes_buf(raw.data(), raw.size());
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

int64_t wall_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Sessions::create() {
  std::lock_guard<std::mutex> g(mu_);
  int64_t now = clock_();
  // Expired sessions are swept here because csrf only drops the one it is asked about.
  std::erase_if(sessions_, [&](const auto& s) { return s.second.expires <= now; });
  std::string cookie = random_token();
  sessions_[cookie] = Session{random_token(), now + lifetime_};
  return cookie;
}

std::optional<std::string> Sessions::csrf(const std::string& cookie) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = sessions_.find(cookie);
  if (it == sessions_.end()) return std::nullopt;
  if (it->second.expires <= clock_()) {
    sessions_.erase(it);
    return std::nullopt;
  }
  return it->second.csrf;
}

void Sessions::end(const std::string& cookie) {
  std::lock_guard<std::mutex> g(mu_);
  sessions_.erase(cookie);
}

// Seconds to wait after the last attempt: none below 3 failures, then 1, 2, 4 and so on. 11
// failures give 256, and from 12 on 512 is capped to 300.
int64_t LoginThrottle::pause(int failures) {
  if (failures < 3) return 0;
  int shift = std::min(failures - 3, 9);
  return std::min<int64_t>(int64_t{1} << shift, 300);
}

// The shared count drains by one per second. A clock that steps back changes nothing.
void LoginThrottle::decay(int64_t now) {
  if (now > all_at_) all_ = std::max(0.0, all_ - static_cast<double>(now - all_at_));
  all_at_ = std::max(all_at_, now);
}

int64_t LoginThrottle::attempt(const std::string& addr) {
  std::lock_guard<std::mutex> g(mu_);
  const int64_t now = clock_();
  decay(now);
  // The shared pause takes a tenth of the total: 30 undrained attempts from any addresses count as
  // 3 failures, a pause of 1 s.
  int64_t until = all_last_ + pause(static_cast<int>(all_) / 10);
  auto it = by_addr_.find(addr);
  if (it != by_addr_.end()) until = std::max(until, it->second.last + pause(it->second.failures));
  // A refused attempt is not counted, so retrying early does not lengthen the wait.
  if (until > now) return until - now;
  // Addresses whose pause has long ended are forgotten, so made-up ones fill no memory.
  if (by_addr_.size() > 10000) {
    // 600 s is beyond the longest pause of 300 s, so no address still waiting is forgotten.
    std::erase_if(by_addr_, [&](const auto& e) { return e.second.last + 600 < now; });
  }
  Count& c = by_addr_[addr];
  ++c.failures;
  c.last = now;
  all_ += 1;
  all_last_ = now;
  return 0;
}

void LoginThrottle::succeeded(const std::string& addr) {
  std::lock_guard<std::mutex> g(mu_);
  by_addr_.erase(addr);
  // Only this one attempt is taken off the total; failures from other addresses keep counting.
  all_ = std::max(0.0, all_ - 1);
}

}  // namespace box
