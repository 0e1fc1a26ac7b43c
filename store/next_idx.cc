#include "store/next_idx.h"

#include <memory>
#include <string>

#include "host/exit.h"
#include "host/places.h"
#include "host/text_file.h"

namespace store {

using host::kCloseNextIdx;
using host::kCreateNextIdx;
using host::kReadNextIdx;
using host::kRemoveNextIdx;
using host::kSyncNextIdx;
using host::kSyncNextIdxDir;
using host::kWriteNextIdx;

uint16_t read_next_idx(host::Host& h, std::string_view name) {
  host::TextFile idx(h, name, kReadNextIdx);
  // Message numbers are 16-bit unsigned, so the number is read here rather than by the
  // reader's signed read_int: blanks and line ends skipped, then the run of characters above
  // the space as a decimal number with an optional sign.
  std::string token;
  while (!idx.eof()) {
    char c = idx.read_char();
    if (static_cast<uint8_t>(c) > ' ') {
      token += c;
    } else if (!token.empty()) {
      break;
    }
  }
  if (token.empty()) return 0;
  size_t i = token[0] == '+' || token[0] == '-' ? 1 : 0;
  if (i == token.size()) host::run_error(h.console(), host::kBadNumber, kReadNextIdx);
  uint32_t v = 0;
  for (; i < token.size(); ++i) {
    if (token[i] < '0' || token[i] > '9')
      host::run_error(h.console(), host::kBadNumber, kReadNextIdx);
    v = v * 10 + static_cast<uint32_t>(token[i] - '0');
    if (v > 0xFFFF) host::run_error(h.console(), host::kBadNumber, kReadNextIdx);
  }
  return static_cast<uint16_t>(token[0] == '-' ? 0x10000 - v : v);
}

namespace {

// Writes the index n into a new file beside `name` and puts it in place: over the old one
// (`replace`), or only where there is none. Returns false when there was one and `replace` is
// off. A kill or a full disk at any moment leaves either the old index or the new one, never
// an empty or a short one.
bool put_next_idx(host::Host& h, std::string_view name, uint16_t n, bool replace) {
  host::FileSystem& fs = h.files();
  size_t dot = name.find_last_of('.');
  std::string_view stem = name.substr(0, dot == std::string_view::npos ? name.size() : dot);
  std::string_view ext = name.substr(stem.size());
  std::unique_ptr<host::File> f;
  std::string temp;
  int err = fs.create_private(std::string(stem) + "~", ext, &f, &temp);
  if (err != host::kOk) host::run_error(h.console(), err, kCreateNextIdx);
  auto fail = [&](int error, host::Place place) {
    f.reset();
    fs.remove(temp);
    host::run_error(h.console(), error, place);
  };
  std::string line = std::to_string(n) + "\r\n";
  size_t put = 0;
  err = f->write(reinterpret_cast<const uint8_t*>(line.data()), line.size(), &put);
  if (err != host::kOk) fail(err, kWriteNextIdx);
  if (put != line.size()) fail(host::kDiskWrite, kWriteNextIdx);
  err = f->sync();
  if (err != host::kOk) fail(err, kSyncNextIdx);
  err = f->close();
  if (err != host::kOk) fail(err, kCloseNextIdx);
  err = replace ? fs.replace(temp, name) : fs.rename(temp, name);
  if (err == host::kAccessDenied && !replace && fs.occupied(name)) {
    fs.remove(temp);
    return false;
  }
  if (err != host::kOk) fail(err, kCreateNextIdx);
  err = fs.sync_dir(name);
  if (err != host::kOk) host::run_error(h.console(), err, kSyncNextIdxDir);
  return true;
}

}  // namespace

void write_next_idx(host::Host& h, std::string_view name, uint16_t n) {
  put_next_idx(h, name, n, true);
}

void create_next_idx(host::Host& h, std::string_view name, uint16_t n) {
  if (put_next_idx(h, name, n, false)) return;
  // Another line filed a message and created the index since this one looked: the index must
  // name the earlier of the two unheard messages.
  // One that fileexists does not count (read-only, a directory) cannot be created over.
  if (!host::fileexists(h, name)) host::run_error(h.console(), host::kAccessDenied, kCreateNextIdx);
  if (read_next_idx(h, name) > n) write_next_idx(h, name, n);
}

void remove_next_idx(host::Host& h, std::string_view name) {
  int err = h.files().remove(name);
  if (err != host::kOk) host::run_error(h.console(), err, kRemoveNextIdx);
}

bool has_next_idx(host::Host& h, std::string_view name) {
  return host::fileexists(h, name) && !h.files().is_link(name);
}

void drop_next_idx(host::Host& h, std::string_view name) {
  if (host::fileexists(h, name) || h.files().is_link(name)) remove_next_idx(h, name);
}

}  // namespace store
