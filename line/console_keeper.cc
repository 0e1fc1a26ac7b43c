/*
 * Sifts console output that arrives in pieces: take joins each piece to the unfinished line before
 * it and hands finished lines to keep, so a line split between two reads is still recognised.
 */
#include "line/console_keeper.h"

namespace line {

std::string last_line(const std::string& text) {
  const size_t end = text.find_last_not_of("\r\n");
  if (end == std::string::npos) return "";
  size_t begin = text.find_last_of("\r\n", end);
  begin = begin == std::string::npos ? 0 : begin + 1;
  return text.substr(begin, end + 1 - begin);
}

void ConsoleKeeper::take(std::string* chunk) {
  pending_ += *chunk;
  chunk->clear();
  size_t at = 0;
  for (size_t end; (end = pending_.find_first_of("\r\n", at)) != std::string::npos; at = end + 1) {
    keep(pending_.substr(at, end - at));
  }
  pending_.erase(0, at);
  // Cuts from the front, so the newest bytes of an endless line remain.
  if (pending_.size() > kPendingCap) pending_.erase(0, pending_.size() - kPendingCap);
}

std::string ConsoleKeeper::last() const {
  const std::string p = last_line(pending_);
  // The unfinished line is newer than last_, so it wins unless it is empty.
  return p.empty() ? last_ : p;
}

void ConsoleKeeper::keep(const std::string& line) {
  if (line.empty()) return;
  last_ = line;
  if ((line.find("MERVO: ") != std::string::npos ||
       line.find("Runtime error") != std::string::npos) &&
      kept_.size() < kKeepCap) {
    kept_ += line + "\n";
  }
}

}  // namespace line
