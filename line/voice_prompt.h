// The short prompt a blocked caller hears (with [screen] blocked = "message"): BLOCKED.VOI in
// the voice directory, shipped with the installation.
#pragma once

#include <string>
#include <string_view>

namespace line {

inline constexpr std::string_view kBlockedPrompt = "BLOCKED.VOI";

// Reads the voice file at `path`: its data after the header into *data and the AT+VSM value
// it was recorded under into *compression. False when it is no voice file (or too long for a
// short prompt).
bool read_prompt(const std::string& path, std::string* data, int* compression);

}  // namespace line
