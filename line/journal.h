// What the line says for people: one line at a time on standard output (the journal under
// systemd), flushed at once.
#pragma once

#include <cstdint>
#include <string>

namespace line {

void say(const std::string& text);

// A wall-clock time in milliseconds as local "18:40".
std::string hhmm(int64_t unix_ms);

}  // namespace line
