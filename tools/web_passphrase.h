// The passphrase of mervo-box's web page: drawn at random by mervo-init, kept only as a salted
// slow hash (libsodium's crypto_pwhash_str, Argon2id) in the installation's mervo-box.pass.
#pragma once

#include <optional>
#include <string>

namespace tools {

// The file in the installation directory that holds the hash (mode 0600).
inline constexpr const char* kWebPassphraseFile = "mervo-box.pass";

// A strong passphrase to type: 20 letters and digits that cannot be mistaken for one another,
// in groups of four ("k7wm-3hzq-..."), about 100 bits.
std::string draw_web_passphrase();

// The hash of a passphrase, with its salt and cost inside; nothing when out of memory (or when
// libsodium cannot start).
std::optional<std::string> hash_web_passphrase(const std::string& passphrase);
bool verify_web_passphrase(const std::string& hash, const std::string& passphrase);

}  // namespace tools
