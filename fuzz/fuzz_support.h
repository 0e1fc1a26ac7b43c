// What the fuzz targets share: a scratch directory of their own for the files they hand to the
// code under test, made once per process and removed at its end.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fuzzing {

inline const std::string& scratch() {
  struct Dir {
    Dir() {
      path = (std::filesystem::temp_directory_path() / "mervo-fuzz.XXXXXX").string();
      if (::mkdtemp(path.data()) == nullptr) std::abort();
    }
    ~Dir() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
    std::string path;
  };
  static const Dir dir;
  return dir.path;
}

inline void put(const std::string& name, const uint8_t* data, size_t size) {
  std::ofstream(scratch() + "/" + name, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace fuzzing
