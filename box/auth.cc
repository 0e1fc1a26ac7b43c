#include "box/auth.h"

#include <sodium.h>

#include <algorithm>
#include <chrono>

#include "box/error.h"
#include "host/whole_file.h"

namespace box {

namespace {

void init_sodium() {
  static const bool ok = sodium_init() >= 0;
  if (!ok) throw BoxError("libsodium cannot start");
}

}  // namespace

std::string hash_passphrase(const std::string& passphrase) {
  init_sodium();
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(out, passphrase.data(), passphrase.size(),
                        crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    throw BoxError("not enough memory to hash the passphrase");
  }
  return out;
}

bool verify_passphrase(const std::string& hash, const std::string& passphrase) {
  init_sodium();
  if (hash.empty() || hash.size() >= crypto_pwhash_STRBYTES) return false;
  return crypto_pwhash_str_verify(hash.c_str(), passphrase.data(), passphrase.size()) == 0;
}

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

std::string load_passphrase_hash(const std::string& root) {
  std::string error;
  std::string text = host::read_whole_file(root + "/" + kPassphraseFile, &error).value_or("");
  return text.substr(0, text.find('\n'));
}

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

int64_t LoginThrottle::pause(const Count& c) {
  if (c.failures < 3) return 0;
  int shift = std::min(c.failures - 3, 9);
  return std::min<int64_t>(int64_t{1} << shift, 300);
}

int64_t LoginThrottle::wait(const std::string& addr) {
  std::lock_guard<std::mutex> g(mu_);
  int64_t now = clock_();
  int64_t until = 0;
  if (auto it = by_addr_.find(addr); it != by_addr_.end())
    until = it->second.last + pause(it->second);
  // All addresses together get ten times the room of one.
  Count all = all_;
  all.failures = all_.failures / 10;
  until = std::max(until, all.last + pause(all));
  return std::max<int64_t>(0, until - now);
}

void LoginThrottle::failed(const std::string& addr) {
  std::lock_guard<std::mutex> g(mu_);
  int64_t now = clock_();
  Count& c = by_addr_[addr];
  ++c.failures;
  c.last = now;
  ++all_.failures;
  all_.last = now;
}

void LoginThrottle::succeeded(const std::string& addr) {
  std::lock_guard<std::mutex> g(mu_);
  by_addr_.erase(addr);
}

}  // namespace box
