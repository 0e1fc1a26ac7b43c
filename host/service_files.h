// Files for a supervisor: what a directory holds (host/directory.h, to compare a message store
// before and after a call), the head of a file, a line appended to a log, and the local time in ISO
// 8601.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/directory.h"

namespace host {

// Reads up to n bytes from the start of a plain file; returns how many were read (0 on error).
size_t read_head(const std::string& path, uint8_t* buf, size_t n);

// Appends `text` to the file (created 0600 when absent; a symlink is refused) in one write, or
// nothing of it when the write falls short (a full disk), and
// flushes it to the disk. False with a one-line reason when that fails.
bool append_text(const std::string& path, const std::string& text, std::string* error);

// True when `path` is a symbolic link (not followed).
bool is_symlink(const std::string& path);

// Makes `dir` the working directory; false with a one-line reason.
bool change_dir(const std::string& dir, std::string* error);
// The working directory ("" when it cannot be told).
std::string working_dir();
// Sets an environment variable of this process (and so of the programs it starts).
void set_env(const std::string& name, const std::string& value);
// The value of an environment variable, or `fallback`.
std::string get_env(const std::string& name, const std::string& fallback);

// Now, in nanoseconds since the epoch.
int64_t unix_ns_now();
// A time as local time with its offset: "2026-12-18T18:40:05+01:00".
std::string iso_local_time(int64_t unix_ns);

}  // namespace host
