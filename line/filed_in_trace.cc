/*
 * Picks mailbox and number pairs out of a console trace and uses them to select messages.
 * filed_in_trace reduces each run of attempts to its last one; named_in_trace calls it and keeps
 * the found messages that match a pair, in the order they were found.
 */
#include "line/filed_in_trace.h"

#include <cctype>

namespace line {

std::vector<std::pair<std::string, std::string>> filed_in_trace(const std::string& console) {
  static constexpr std::string_view kSorting = "MERVO: Sorting ";
  std::vector<std::pair<std::string, std::string>> out;
  bool in_run = false;  // the line before was a Sorting line
  size_t at = 0;
  while (at < console.size()) {
    size_t end = console.find_first_of("\r\n", at);
    if (end == std::string::npos) end = console.size();
    const std::string_view line(console.data() + at, end - at);
    at = end + 1;
    if (line.empty()) continue;
    const size_t k = line.find(kSorting);
    if (k == std::string_view::npos) {
      // Another step line ends the run, so a later Sorting line for the same mailbox is a new
      // message. Modem dialogue in between does not end it.
      if (line.find("MERVO: ") != std::string_view::npos) in_run = false;
      continue;
    }
    // ...\<mailbox>\<n>.VOI.
    std::string_view name = line.substr(k + kSorting.size());
    if (name.size() > 5 && name.substr(name.size() - 5) == ".VOI.") name.remove_suffix(5);
    const size_t b = name.find_last_of("\\/");
    // A name without a mailbox part is passed over; with b at 0, b - 1 below would wrap round.
    if (b == std::string_view::npos || b == 0) continue;
    // For ".\voice\333\4.VOI." b is the backslash before 4 and a the one before 333, which gives
    // ("333", "4").
    const size_t a = name.find_last_of("\\/", b - 1);
    std::pair<std::string, std::string> filed{
        std::string(name.substr(a == std::string_view::npos ? 0 : a + 1,
                                b - (a == std::string_view::npos ? 0 : a + 1))),
        std::string(name.substr(b + 1))};
    if (in_run && !out.empty() && out.back().first == filed.first) {
      out.back() = filed;  // the number before was taken: this one is the attempt that counts
    } else {
      out.push_back(filed);
    }
    in_run = true;
  }
  return out;
}

std::vector<FiledMessage> named_in_trace(const std::vector<FiledMessage>& found,
                                         const std::string& console) {
  const auto named = filed_in_trace(console);
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  std::vector<FiledMessage> out;
  for (const FiledMessage& m : found) {
    const std::string number = m.name.substr(0, m.name.find('.'));
    for (const auto& [box, n] : named) {
      // Mailboxes are compared without regard to case, numbers exactly.
      if (lower(box) == lower(m.mailbox) && n == number) {
        out.push_back(m);
        break;
      }
    }
  }
  return out;
}

}  // namespace line
