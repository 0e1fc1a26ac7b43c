// The private files that recordings are written to, and how their leftovers are known.
//
// A recording into NEWS.VOI is written to a new file beside it, named after it with "~" and a
// token of its own before the extension ("NEWS~1a2b3c4d.VOI"), created exclusively and
// owner-only, and locked while its mervo runs. One whose lock can be taken is the leftover of a
// run that ended before filing it. A header without code: the voice engine, which creates the
// file, includes it without linking the store.
#pragma once

#include <string>
#include <string_view>

namespace store {

// How the private files of recordings into `name` (a voice file's DOS name) begin and end:
// "…\NEWS~" and ".VOI" for "…\NEWS.VOI".
inline std::string recording_prefix(std::string_view name) {
  size_t dot = name.find_last_of('.');
  size_t sep = name.find_last_of("\\/");
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) {
    dot = name.size();
  }
  return std::string(name.substr(0, dot)) + "~";
}

inline std::string recording_suffix(std::string_view name) {
  return std::string(name.substr(recording_prefix(name).size() - 1));
}

}  // namespace store
