/*
 * Creates, fills and clears away a test's directory. The constructor fixes path_, against which
 * write, read and exists resolve their names. The destructor asks gtest how the current test went
 * before it deletes, then restores rights ahead of removing the tree.
 */
#include "testkit/scratch_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace testkit {

namespace fs = std::filesystem;

namespace {

// A test may have taken the owner's rights away to provoke an error; give them back, from the
// top down, so that everything can be removed.
void restore_rights(const fs::path& dir) {
  std::error_code ec;
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    // is_directory follows links, so without the symlink test a link to an outside folder would
    // get that folder's rights changed.
    if (e.is_directory(ec) && !e.is_symlink(ec)) restore_rights(e.path());
  }
}

}  // namespace

ScratchDir::ScratchDir(std::string_view stem) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(stem) + ".XXXXXX")).string();
  // mkdtemp overwrites the six X in place, so tmpl must be writable; afterwards it holds the real
  // path.
  if (!::mkdtemp(tmpl.data()))
    throw std::runtime_error("cannot create a scratch directory " + tmpl);
  path_ = tmpl;
}

ScratchDir::~ScratchDir() {
  if (::testing::Test::HasFailure()) {
    std::printf("scratch directory kept: %s\n", path_.c_str());
    return;
  }
  std::error_code ec;
  restore_rights(path_);
  fs::remove_all(path_, ec);
}

void ScratchDir::write(const fs::path& rel, std::string_view bytes) const {
  const fs::path p = path_ / rel;
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ScratchDir::read(const fs::path& rel) const {
  std::ifstream in(path_ / rel, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool ScratchDir::exists(const fs::path& rel) const {
  return fs::exists(path_ / rel);
}

}  // namespace testkit
