/*
 * Draws, hashes and checks passphrases with libsodium; each of the three functions first passes
 * one shared start-up check and reports failure as an empty string, no value or false.
 */
#include "tools/web_passphrase.h"

#include <sodium.h>

namespace tools {

namespace {

bool sodium_ready() {
  // sodium_init returns 1 when already started, so only a negative result is failure.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

}  // namespace

std::string draw_web_passphrase() {
  static constexpr char kLetters[] = "abcdefghijkmnpqrstuvwxyz23456789";  // 32, no l 1 o 0
  std::string out;
  if (!sodium_ready()) return out;
  for (int i = 0; i < 20; ++i) {
    if (i > 0 && i % 4 == 0) out += '-';
    // sizeof counts the closing null, 33 in all; subtracting 1 gives indexes 0 to 31.
    out += kLetters[randombytes_uniform(sizeof kLetters - 1)];
  }
  return out;
}

std::optional<std::string> hash_web_passphrase(const std::string& passphrase) {
  if (!sodium_ready()) return std::nullopt;
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(out, passphrase.data(), passphrase.size(),
                        crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    return std::nullopt;
  }
  return std::string(out);
}

bool verify_web_passphrase(const std::string& hash, const std::string& passphrase) {
  if (!sodium_ready() || hash.empty() || hash.size() >= crypto_pwhash_STRBYTES) return false;
  return crypto_pwhash_str_verify(hash.c_str(), passphrase.data(), passphrase.size()) == 0;
}

}  // namespace tools
