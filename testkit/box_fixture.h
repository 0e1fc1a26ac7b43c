// A small installation for mervo-box's tests: mailbox 333 with messages whose contents name
// them ("a", "b", ...) and whose modification times give their order of arrival.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testkit/scratch_dir.h"

namespace testkit {

class BoxFixture {
 public:
  BoxFixture() {
    scratch_.write("voice/333/HELLO.VOI", voice_file("hello", 0));
    scratch_.write("voice/333/123.PWD", voice_file("owner", 0));
  }

  std::string root() const { return scratch_.str(); }
  std::string mailbox_dir() const { return root() + "/voice/333"; }

  // A 3-bit voice file of `seconds` whose data begins with `tag`.
  static std::string voice_file(const std::string& tag, double seconds) {
    std::string f = "ZyXEL";
    f += '\x02';
    f += std::string(4, '\0');
    f += '\x02';  // AT+VSM 3
    f += std::string(5, '\0');
    size_t bytes = static_cast<size_t>(seconds * 3600);
    std::string data = tag + "|";
    data.resize(std::max(bytes, data.size()), 'x');
    if (seconds == 0) data.clear();
    return f + data;
  }

  // Message n with `tag`, arriving at second `arrival` (of a fixed day).
  void message(int n, const std::string& tag, int arrival, double seconds = 2) {
    std::string rel = "voice/333/" + std::to_string(n) + ".voi";
    scratch_.write(rel, seconds == 0 ? voice_file("", 0) : voice_file(tag, seconds));
    tags_[voice_file(tag, seconds)] = tag;
    if (seconds == 0) tags_[voice_file("", 0)] = tag;
    set_time(rel, arrival);
  }
  void raw(const std::string& name, const std::string& bytes, int arrival) {
    scratch_.write("voice/333/" + name, bytes);
    tags_[bytes] = name;
    set_time("voice/333/" + name, arrival);
  }
  void set_time(const std::string& rel, int arrival) {
    struct timespec t[2];
    t[0].tv_sec = t[1].tv_sec = 1797000000 + arrival;
    t[0].tv_nsec = t[1].tv_nsec = 0;
    ::utimensat(AT_FDCWD, (scratch_ / rel).c_str(), t, 0);
  }
  void next_idx(std::optional<int> n) {
    std::filesystem::remove(scratch_ / "voice/333/next.idx");
    if (n) scratch_.write("voice/333/next.idx", std::to_string(*n) + "\r\n");
  }
  std::optional<int> next_idx() const {
    if (!scratch_.exists("voice/333/next.idx")) return std::nullopt;
    return std::stoi(scratch_.read("voice/333/next.idx"));
  }

  // The tags of 0.voi, 1.voi, ... up to the first missing number.
  std::string list() const {
    std::string out;
    for (int n = 0;; ++n) {
      std::string rel = "voice/333/" + std::to_string(n) + ".voi";
      if (!scratch_.exists(rel)) return out;
      out += tag_of(scratch_.read(rel));
    }
  }
  // How often each tag is found among every file of the mailbox.
  std::map<std::string, int> census() const {
    std::map<std::string, int> c;
    for (const auto& e : std::filesystem::directory_iterator(mailbox_dir())) {
      std::string bytes = scratch_.read(std::filesystem::relative(e.path(), scratch_.path()));
      auto it = tags_.find(bytes);
      if (it != tags_.end()) ++c[it->second];
    }
    return c;
  }
  // Names in the mailbox other than messages, the greeting and the password.
  std::vector<std::string> strays() const {
    std::vector<std::string> s;
    for (const auto& e : std::filesystem::directory_iterator(mailbox_dir())) {
      std::string n = e.path().filename().string();
      if (n == "HELLO.VOI" || n == "123.PWD" || n == "next.idx") continue;
      if (n.size() > 4 && n.substr(n.size() - 4) == ".voi" &&
          n.find_first_not_of("0123456789") == n.size() - 4)
        continue;
      s.push_back(n);
    }
    return s;
  }

  std::string tag_of(const std::string& bytes) const {
    auto it = tags_.find(bytes);
    return it == tags_.end() ? "?" : it->second;
  }

  ScratchDir scratch_{"box"};
  std::map<std::string, std::string> tags_;
};

}  // namespace testkit
