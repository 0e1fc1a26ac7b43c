// DOS names on the host's file system.
//
// A DOS path maps to a host path with "/" for each "\". Each component is found in its
// directory by reading the directory and comparing names letter by letter without regard to
// ASCII case: never through a wildcard or pattern, since callers' keys ("*", "#") become
// parts of names. A new file takes the spelling it is given unless a file of that name in
// another case exists, which is then used. The read-only attribute is a file without its
// owner write bit, judged on the mode bits so that it holds for root as well; a directory is
// not a file. errno maps to DOS error numbers here and nowhere else.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "host/host.h"

namespace host {

// Names are resolved relative to `root` (empty: the current directory).
std::unique_ptr<FileSystem> make_dos_files(std::string root = "");

// The DOS error number for an errno of a failed open, rename or delete. `path_part` says the
// failure was in a directory component rather than the last name (2 becomes 3).
int dos_error(int err, bool path_part = false);

// Whether two names are the same DOS name: letter by letter, without regard to ASCII case.
bool same_dos_name(std::string_view a, std::string_view b);

}  // namespace host
