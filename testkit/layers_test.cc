// The layers of doc/design.md, checked on the tree: no product file includes a folder that its
// layer may not use, none includes a test double, and only the host (with the codec's sound
// files and the simulator's *_posix files) includes the operating system's headers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

namespace testkit {
namespace {

namespace fs = std::filesystem;

// Folder -> the folders its code may include (besides its own). A header named after a folder
// ("codec/voice_header.h") is allowed on its own where the layer takes only that header.
const std::map<std::string, std::set<std::string>> kMayUse = {
    {"host", {}},
    {"host/dos", {"host"}},
    {"host/service", {"host"}},
    {"modem", {"host"}},
    {"voice",
     {"host", "modem", "codec/voice_header.h", "store/recording_name.h", "store/mailbox_dir.h"}},
    {"store", {"host", "codec"}},
    {"callflow", {"host", "modem", "voice", "store", "config", "codec/voice_header.h"}},
    {"frontend", {"host", "modem"}},
    {"codec", {}},
    {"config", {}},
    {"sim", {"codec", "host"}},
    {"sip", {"sim", "codec", "config", "host"}},
    {"tools", {"codec", "callflow/call_state.h"}},
    {"line", {"host", "modem", "config", "store", "codec/voice_header.h"}},
    {"box",
     {"host", "modem", "store", "callflow", "codec", "config", "tools", "line/call_record.h"}},
};

// Folders that are no layer of the product.
const std::set<std::string> kBeside = {"testkit", "tests", "bench",  "fuzz",
                                       "demo",    "doc",   "install"};

// The operating system's own headers (and prefixes of them).
const std::set<std::string> kSystemHeaders = {
    "unistd.h", "dirent.h", "fcntl.h", "termios.h", "poll.h",  "signal.h", "csignal",  "spawn.h",
    "pty.h",    "pwd.h",    "grp.h",   "pthread.h", "netdb.h", "sys/",     "netinet/", "arpa/"};

bool system_header(const std::string& header) {
  for (const std::string& h : kSystemHeaders) {
    if (h.back() == '/' ? header.starts_with(h) : header == h) return true;
  }
  return false;
}

// Product files outside host/ that may include them: the codec reads and writes sound files
// through its libraries' descriptors, the simulator runs programs on a pseudo-terminal, and
// mervo-sip's network side and threads sit in its *_posix files.
bool may_use_the_system(const std::string& folder, const std::string& name) {
  return folder == "host" || folder.starts_with("host/") ||
         (folder == "codec" &&
          (name.starts_with("sound_file.") || name.starts_with("voice_stream."))) ||
         ((folder == "sim" || folder == "sip") && name.find("_posix.") != std::string::npos);
}

TEST(Layers, EveryFolderWithCodeHasItsPlace) {
  const fs::path root = fs::path(__FILE__).parent_path().parent_path();
  for (const auto& e : fs::directory_iterator(root)) {
    const std::string name = e.path().filename().string();
    if (!e.is_directory() || name.starts_with(".") || name.starts_with("build") ||
        kBeside.count(name) || kMayUse.count(name)) {
      continue;
    }
    bool code = false;
    for (const auto& f : fs::directory_iterator(e.path())) {
      code = code || f.path().extension() == ".cc" || f.path().extension() == ".h";
    }
    EXPECT_FALSE(code) << name << "/ holds code but has no place in the layers (doc/design.md)";
  }
}

TEST(Layers, NoProductFileIncludesOutsideItsLayer) {
  const fs::path root = fs::path(__FILE__).parent_path().parent_path();
  int files = 0;
  for (const auto& [folder, allowed] : kMayUse) {
    for (const auto& e : fs::directory_iterator(root / folder)) {
      const std::string name = e.path().filename().string();
      const bool source = name.ends_with(".cc") || name.ends_with(".h");
      if (!source || name.ends_with("_test.cc")) continue;
      ++files;
      std::ifstream in(e.path());
      for (std::string line; std::getline(in, line);) {
        if (line.rfind("#include <", 0) == 0) {
          const std::string header = line.substr(10, line.find('>', 10) - 10);
          if (system_header(header) && !may_use_the_system(folder, name))
            ADD_FAILURE() << folder << "/" << name << " includes <" << header
                          << ">: only host/ touches the operating system";
          continue;
        }
        if (line.rfind("#include \"", 0) != 0) continue;
        const std::string header = line.substr(10, line.find('"', 10) - 10);
        const std::string dir = header.substr(0, header.find('/'));
        if (dir == folder || allowed.count(dir) || allowed.count(header)) continue;
        ADD_FAILURE() << folder << "/" << name << " includes " << header;
      }
    }
  }
  EXPECT_GT(files, 50);  // the tree was found
}

}  // namespace
}  // namespace testkit
