/*
 * Reads DOS text from memory: a constructor loads the whole file through the host, or takes given
 * text, and cuts it at the first Ctrl-Z. From then on the reads work on text_ alone and only move
 * pos_ forward, so eof() covers both kinds of end. Failures go to run_error, and the code behind
 * those calls relies on it not returning.
 */
#include "host/text_file.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>

namespace host {

namespace {

constexpr char kCR = 0x0D;
constexpr char kLF = 0x0A;
constexpr char kCtrlZ = 0x1A;
constexpr size_t kMaxName = 80;

// Characters up to 20h separate numbers: blanks, tabs, line ends and other control codes.
bool separator(char c) {
  return static_cast<unsigned char>(c) <= 0x20;
}

// A decimal integer with an optional sign that fits 16 bits.
bool parse_int16(std::string_view token, int16_t* value) {
  size_t i = 0;
  bool negative = false;
  if (i < token.size() && (token[i] == '+' || token[i] == '-')) {
    negative = token[i] == '-';
    ++i;
  }
  if (i == token.size()) return false;
  int32_t v = 0;
  for (; i < token.size(); ++i) {
    if (token[i] < '0' || token[i] > '9') return false;
    v = v * 10 + (token[i] - '0');
    if (v > 32768) return false;  // stops growth; 32768 is allowed only as -32768
  }
  if (negative) v = -v;
  // "+32768" passes the loop and is refused here; "-32768" has been negated and fits.
  if (v < INT16_MIN || v > INT16_MAX) return false;
  *value = static_cast<int16_t>(v);
  return true;
}

}  // namespace

TextFile::TextFile(Host& h, std::string_view dos_name, Place place) : host_(h), place_(place) {
  std::unique_ptr<File> file;
  int err = h.files().open(dos_name, OpenMode::kRead, &file);
  if (err != kOk) run_error(h.console(), err, place);
  uint8_t buf[4096];
  for (;;) {
    size_t got = 0;
    err = file->read(buf, sizeof buf, &got);
    if (err != kOk) run_error(h.console(), err, place);
    if (got == 0) break;
    text_.append(reinterpret_cast<const char*>(buf), got);
  }
  err = file->close();
  if (err != kOk) run_error(h.console(), err, place);
  // Without a Ctrl-Z, find gives npos and substr keeps the whole text.
  text_ = text_.substr(0, text_.find(kCtrlZ));
}

TextFile::TextFile(Host& h, InMemory, std::string contents, Place place)
    : host_(h), text_(std::move(contents)), place_(place) {
  text_ = text_.substr(0, text_.find(kCtrlZ));
}

TextFile TextFile::from_text(Host& h, std::string contents, Place place) {
  return TextFile(h, InMemory{}, std::move(contents), place);
}

bool TextFile::eof() const {
  return pos_ >= text_.size();
}

int16_t TextFile::read_int() {
  while (!eof() && separator(text_[pos_])) ++pos_;
  if (eof()) return 0;
  const size_t begin = pos_;
  while (!eof() && !separator(text_[pos_])) ++pos_;
  int16_t value = 0;
  if (!parse_int16(std::string_view(text_).substr(begin, pos_ - begin), &value)) {
    run_error(host_.console(), kBadNumber, place_);
  }
  // pos_ stays on the separator: after the 5 of "5 abc", read_line gives " abc".
  return value;
}

std::string TextFile::read_line(size_t max_len) {
  const size_t begin = pos_;
  while (!eof() && text_[pos_] != kCR) ++pos_;
  // Only the copy is cut. pos_ has passed the whole line, so "12345" with max_len 3 gives "123"
  // and the next read starts on the following line.
  std::string line = text_.substr(begin, std::min(pos_ - begin, max_len));
  skip_line();
  return line;
}

void TextFile::skip_line() {
  while (!eof() && text_[pos_] != kCR) ++pos_;
  if (eof()) return;
  ++pos_;  // the CR
  if (!eof() && text_[pos_] == kLF) ++pos_;
}

char TextFile::read_char() {
  // The text was cut at its first Ctrl-Z, so this value always means the end.
  if (eof()) return kCtrlZ;
  return text_[pos_++];
}

bool fileexists(Host& h, std::string_view name) {
  std::unique_ptr<File> file;
  if (h.files().open(name.substr(0, kMaxName), OpenMode::kReadWrite, &file) != kOk) {
    return false;
  }
  file->close();
  return true;
}

}  // namespace host
