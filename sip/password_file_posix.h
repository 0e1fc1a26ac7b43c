// The account's password, read from a file that only its owner may read.
#pragma once

#include <stdexcept>
#include <string>

namespace sip {

class PasswordFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The first line of the file at `path`, without its line end. The file must be a regular file
// (not a link), owned by the user running the program, and neither group nor others may read
// or write it; otherwise PasswordFileError says why (never what the file holds).
std::string read_password_file(const std::string& path);

}  // namespace sip
