// A private temporary file (mode 0600, in $TMPDIR or /tmp) that is removed when it goes.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace host {

class TempFile {
 public:
  // A new file whose name ends in `suffix` (".wav"); null with a one-line reason.
  static std::unique_ptr<TempFile> create(const std::string& suffix, std::string* error);
  ~TempFile();  // closes and removes it
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& path() const { return path_; }
  // Appends; false on a short write.
  bool write(const void* data, size_t n);
  // Closes the file (flushed to the system), keeping the name until the object goes.
  bool close();

 private:
  TempFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_;
};

}  // namespace host
