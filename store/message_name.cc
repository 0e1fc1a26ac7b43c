/*
 * Converts between message numbers and file names in both directions. message_number accepts just
 * the spellings that message_file_name can produce, apart from the case of the suffix, so a number
 * read from a name leads back to the same file on a file system that ignores case.
 */
#include "store/message_name.h"

namespace store {

std::string message_name(std::string_view voicedir, std::string_view box, uint16_t n) {
  return mailbox_file(voicedir, box, message_file_name(n));
}

std::string mailbox_file(std::string_view voicedir, std::string_view box, std::string_view name) {
  std::string out(voicedir);
  out += box;
  out += '\\';
  out += name;
  return out;
}

std::optional<uint16_t> message_number(std::string_view file_name) {
  constexpr std::string_view kSuffix = ".voi";
  if (file_name.size() <= kSuffix.size()) return std::nullopt;
  std::string_view digits = file_name.substr(0, file_name.size() - kSuffix.size());
  std::string_view suffix = file_name.substr(digits.size());
  // Only A to Z are folded, by hand, so the result does not depend on the locale.
  for (size_t i = 0; i < kSuffix.size(); ++i) {
    char c = suffix[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kSuffix[i]) return std::nullopt;
  }
  // Written without sign, leading zeros or blanks, as message_name writes it.
  if (digits.empty() || digits.size() > 5 || (digits.size() > 1 && digits[0] == '0'))
    return std::nullopt;
  // Five digits at most reach this loop, so v stays within 99999 and cannot overflow; 65536 to
  // 99999 are turned away after it.
  uint32_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 0xFFFF) return std::nullopt;
  return static_cast<uint16_t>(v);
}

bool capital_style(std::string_view name) {
  size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return false;
  bool capital = false;
  // "7.Voi" fails at the "o", and an extension of digits alone ends with capital still false.
  for (char c : name.substr(dot + 1)) {
    if (c >= 'a' && c <= 'z') return false;
    capital = capital || (c >= 'A' && c <= 'Z');
  }
  return capital;
}

std::string message_file_name(uint16_t n, std::string_view like) {
  return std::to_string(n) + (capital_style(like) ? ".VOI" : ".voi");
}

}  // namespace store
