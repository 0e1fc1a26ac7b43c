// mervo-init: lays out a ready installation of mervo. See tools/mervo_init.h.
#include <filesystem>
#include <iostream>
#include <system_error>

#include "tools/mervo_init.h"

int main(int argc, char** argv) {
  // The shipped tree: where `cmake --install` put it beside this program (PREFIX/bin/.. /
  // share/mervo/install), beside the build directory this program runs from (build/bin/..),
  // or the source tree it was built from.
  std::vector<std::string> sources;
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const std::filesystem::path prefix = exe.parent_path().parent_path();
    sources.push_back((prefix / "share" / "mervo" / "install").string());
    sources.push_back((prefix.parent_path() / "install").string());
  }
#ifdef SOURCE_DIR
  sources.push_back(std::string(SOURCE_DIR) + "/install");
#endif
  return tools::run_mervo_init(std::vector<std::string>(argv + 1, argv + argc), sources, std::cout,
                               std::cerr);
}
