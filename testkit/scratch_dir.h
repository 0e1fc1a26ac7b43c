// A fresh directory for the files of one test.
//
// Made under the system's temporary folder with a unique name, so tests that run in parallel
// (ctest -j) never share one; removed with everything in it when the object goes, except after
// a failed test: then it stays and its path is printed, so the files can be looked at.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace testkit {

class ScratchDir {
 public:
  explicit ScratchDir(std::string_view stem = "scratch");
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

  // Writes `bytes` to `rel` (creating the folders on the way); reads a file back ("" when it
  // cannot be read); tells whether `rel` exists.
  void write(const std::filesystem::path& rel, std::string_view bytes) const;
  std::string read(const std::filesystem::path& rel) const;
  bool exists(const std::filesystem::path& rel) const;

 private:
  std::filesystem::path path_;
};

}  // namespace testkit
