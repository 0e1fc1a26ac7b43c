// Files read and written whole. A file written here is never seen half written: it is written
// to a temporary name beside it, flushed to the disk, renamed into place, and its directory is
// flushed, so that after a crash the name holds the old file or the new one. Symlinks are never
// followed: a link planted at the name is replaced (or refused), never written through.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace host {

// The bytes of a plain file; nothing with a one-line reason in *error (also for a symlink).
std::optional<std::string> read_whole_file(const std::string& path, std::string* error);

// Writes `bytes` as `path`, replacing what is there. `tmp` is the temporary name (default:
// `path` + ".new"), which must be in the same directory. False with a one-line reason.
bool replace_file(const std::string& path, std::string_view bytes, uint32_t mode,
                  std::string* error, const std::string& tmp = "");

// Writes `bytes` as a new file `path` and never replaces an entry there: false (EEXIST) when one
// exists.
bool write_new_file(const std::string& path, std::string_view bytes, uint32_t mode,
                    std::string* error);

// Flushes a directory to the disk (its entries: a rename or a new file in it).
bool sync_dir(const std::string& dir, std::string* error);

}  // namespace host
