// The web page of mervo-box in front of a large mailbox.
//
// Lays out an installation whose mailbox 333 holds --messages messages (default 60,000; hard
// links of one short voice file, so the layout takes a second and a few kilobytes, and one
// message of a minute in the middle) and a call log of as many calls, starts `mervo-box serve` on
// it and prints, as minimum / median / maximum over --runs runs (default 7):
//  - GET /mailbox/333 (the first page) and its size, GET /mailbox/333?page=LAST,
//  - GET / (the index), GET /calls (the first page of the last week's calls),
//  - POST of "Mark heard" for one message of the first page,
//  - one range request of 64 KB from the middle of the minute-long message's audio, and 100
//    of them one after the other (a player seeking about),
//  - the server's peak resident memory (VmHWM) after one of each, a fresh server per run,
// beside the ceilings of the same run: a plain read of the mailbox directory
// (opendir/readdir, what anything that lists the mailbox pays at least once), of the call log
// (which names the callers), a plain read of
// 64 KB of the message file, a GET of the style sheet (the server's own floor: one request
// that touches no file), and the peak memory of a server that has answered only that.
// Goals: the mailbox page 150 ms and 300 KB, the index 100 ms, a range request 20 ms.
#include <dirent.h>
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr const char* kName = "web_bench";

// A 3-bit voice file of `seconds`, as mervo records one.
std::string voice_file(double seconds) {
  std::string f = "ZyXEL";
  f += '\x02';
  f += std::string(4, '\0');
  f += '\x02';  // AT+VSM 3
  f += std::string(5, '\0');
  f += std::string(static_cast<size_t>(seconds * 3600), '\0');
  return f;
}

bool write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream o(p, std::ios::binary);
  o << bytes;
  return static_cast<bool>(o);
}

// The installation: voice/333 with a greeting, `messages` messages and next.idx at the
// middle, so that half of them are new.
bool lay_out(const fs::path& root, int messages, int long_one) {
  fs::path box = root / "voice" / "333";
  std::error_code ec;
  fs::create_directories(box, ec);
  if (ec) return false;
  if (!write_file(box / "HELLO.VOI", voice_file(1)) || !write_file(box / "123.PWD", voice_file(1)))
    return false;
  fs::path one = root / "short.voi";
  if (!write_file(one, voice_file(0.5))) return false;
  for (int n = 0; n < messages; ++n) {
    fs::path p = box / (std::to_string(n) + ".voi");
    if (n == long_one) {
      if (!write_file(p, voice_file(60))) return false;
    } else if (::link(one.c_str(), p.c_str()) != 0) {
      std::fprintf(stderr, "%s: link %s: %s\n", kName, p.c_str(), std::strerror(errno));
      return false;
    }
  }
  // The line supervisor's call log: one call for each message, ten minutes apart, the last
  // one now.
  std::ofstream log(root / "calls.jsonl", std::ios::binary);
  time_t now = time(nullptr);
  for (int n = 0; n < messages; ++n) {
    char ring[32], end[32];
    time_t t = now - static_cast<time_t>(messages - n) * 600;
    time_t e = t + 50;
    strftime(ring, sizeof ring, "%Y-%m-%dT%H:%M:%S+00:00", gmtime(&t));
    strftime(end, sizeof end, "%Y-%m-%dT%H:%M:%S+00:00", gmtime(&e));
    log << "{\"ring_time\": \"" << ring << "\", \"end_time\": \"" << end
        << "\", \"caller_number\": \"030 " << 1000000 + n
        << "\", \"caller_name\": null, \"caller_status\": \"present\", \"rings\": 2, "
           "\"exit_code\": 0, \"exit_meaning\": \"normal end\", \"duration_s\": 50.0, "
           "\"messages\": [{\"mailbox\": \"333\", \"name\": \""
        << n << ".voi\", \"seconds\": 0.5}]}\n";
  }
  if (!log) return false;
  return write_file(box / "next.idx", std::to_string(messages / 2) + "\r\n");
}

// `mervo-box serve` on a free port of the loopback without a login (this program owns the
// installation, so it is answered), with a session.
class Server {
 public:
  Server(const std::string& tool, const fs::path& root) {
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addclose(&fa, out[1]);
    std::string dir = root.string();
    std::vector<char*> argv = {const_cast<char*>(tool.c_str()),
                               const_cast<char*>("--dir"),
                               dir.data(),
                               const_cast<char*>("serve"),
                               const_cast<char*>("--port"),
                               const_cast<char*>("0"),
                               const_cast<char*>("--no-login"),
                               nullptr};
    if (posix_spawn(&pid_, tool.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    // The first line names the address: "... at http://127.0.0.1:PORT/ ...".
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    size_t at = line.find("http://127.0.0.1:");
    if (pid_ <= 0 || at == std::string::npos) {
      std::fprintf(stderr, "%s: the server said: %s\n", kName, line.c_str());
      return;
    }
    int port = std::atoi(line.c_str() + at + 17);
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port);
    client_->set_read_timeout(120, 0);
    client_->set_keep_alive(true);
    auto r = client_->Get("/style.css");
    if (!r) return;
    // The first page makes the session.
    auto s = client_->Get("/");
    if (!s) return;
    std::string set = s->get_header_value("Set-Cookie");
    size_t eq = set.find('=');
    size_t semi = set.find(';');
    if (eq != std::string::npos) cookie_ = set.substr(0, semi);
  }
  ~Server() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  bool ok() const { return client_ != nullptr && !cookie_.empty(); }

  // The response, or nothing.
  httplib::Result get(const std::string& path, const std::string& range = "") {
    httplib::Headers h = {{"Cookie", cookie_}};
    if (!range.empty()) h.emplace("Range", range);
    return client_->Get(path, h);
  }

  httplib::Result post(const std::string& path, const httplib::Params& form) {
    return client_->Post(path, {{"Cookie", cookie_}}, form);
  }

  // The peak resident memory in MB.
  double peak_mb() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024;
    }
    return 0;
  }

 private:
  pid_t pid_ = -1;
  std::unique_ptr<httplib::Client> client_;
  std::string cookie_;
};

// The value of the first hidden field `name` after `from` in a page ("" when there is none).
std::string field(const std::string& html, const std::string& name, const std::string& from) {
  size_t at = from.empty() ? 0 : html.find(from);
  if (at == std::string::npos) return "";
  const std::string lead = "name=\"" + name + "\" value=\"";
  at = html.find(lead, at);
  if (at == std::string::npos) return "";
  at += lead.size();
  return html.substr(at, html.find('"', at) - at);
}

double ms_of(const std::function<bool()>& work, bool* ok) {
  auto t0 = std::chrono::steady_clock::now();
  if (!work()) *ok = false;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

std::string row(const char* what, const std::vector<double>& v, const char* unit) {
  benchtool::Spread s = benchtool::spread(v);
  char buf[160];
  std::snprintf(buf, sizeof buf, "  %-44s %10.2f %10.2f %10.2f  %s", what, s.min, s.median, s.max,
                unit);
  return buf;
}

bool read_directory(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  size_t n = 0;
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n > 0;
}

bool read_whole(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY);
  if (fd < 0) return false;
  std::vector<char> buf(1 << 20);
  size_t total = 0;
  for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) total += static_cast<size_t>(n);
  ::close(fd);
  return total > 0;
}

bool read_piece(const fs::path& file, off_t at, size_t bytes) {
  int fd = ::open(file.c_str(), O_RDONLY);
  if (fd < 0) return false;
  std::vector<char> buf(bytes);
  ssize_t n = ::pread(fd, buf.data(), bytes, at);
  ::close(fd);
  return n > 0;
}

}  // namespace

int main(int argc, char** argv) {
  int messages = 60000, runs = 7, memory_runs = 3;
  std::string tool = std::string(BIN_DIR) + "/mervo-box";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help") {
      std::printf(
          "usage: web_bench [--messages N] [--runs N] [--memory-runs N] [--tool MERVO-BOX]\n"
          "Times mervo-box serve's mailbox page, index and a range request of a message's\n"
          "audio in front of a mailbox of N messages (default 60000), and its peak memory;\n"
          "min/median/max of the runs (default 7; 3 fresh servers for the memory), beside a\n"
          "plain read of the directory, of the bytes, and the server's cheapest request.\n");
      return 0;
    } else if (a == "--messages" && i + 1 < argc) {
      messages = std::max(1, std::min(65535, std::atoi(argv[++i])));
    } else if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--memory-runs" && i + 1 < argc) {
      memory_runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--tool" && i + 1 < argc) {
      tool = argv[++i];
    } else {
      std::fprintf(stderr, "%s: unknown argument %s (see --help)\n", kName, argv[i]);
      return 2;
    }
  }
  if (!benchtool::tools_built(kName, {tool})) return 1;
  std::string scratch = benchtool::scratch_dir(kName, "web_bench");
  if (scratch.empty()) return 1;
  fs::path root = scratch;
  int long_one = messages / 2;
  auto t0 = std::chrono::steady_clock::now();
  if (!lay_out(root, messages, long_one)) {
    std::fprintf(stderr, "%s: cannot lay out the mailbox in %s\n", kName, scratch.c_str());
    fs::remove_all(root);
    return 1;
  }
  double layout_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  fs::path box = root / "voice" / "333";
  std::string wav = "/mailbox/333/" + std::to_string(long_one) + ".wav";
  // 64 KB from the middle of the minute: 9600 samples a second, 2 bytes each.
  const size_t piece = 65536;
  const uint64_t middle = 44 + 30 * 9600 * 2;
  std::string range = "bytes=" + std::to_string(middle) + "-" + std::to_string(middle + piece - 1);
  std::string last_page = "/mailbox/333?page=" + std::to_string((messages + 49) / 50);

  std::printf("%s: %d messages in mailbox 333 (laid out in %.1f s), %s\n", kName, messages,
              layout_s, tool.c_str());
  std::printf("  %-44s %10s %10s %10s\n", "", "min", "median", "max");
  bool ok = true;
  std::vector<double> page, page_kb, last, index, calls, calls_kb, heard, ranged, hundred, floor,
      dir, bytes, log;
  {
    Server s(tool, root);
    if (!s.ok()) {
      fs::remove_all(root);
      return 1;
    }
    for (int i = 0; i < runs && ok; ++i) {
      size_t size = 0;
      page.push_back(ms_of(
          [&] {
            auto r = s.get("/mailbox/333");
            size = r ? r->body.size() : 0;
            return r && r->status == 200;
          },
          &ok));
      page_kb.push_back(static_cast<double>(size) / 1024);
      last.push_back(ms_of(
          [&] {
            auto r = s.get(last_page);
            return r && r->status == 200;
          },
          &ok));
      index.push_back(ms_of(
          [&] {
            auto r = s.get("/");
            return r && r->status == 200;
          },
          &ok));
      // Marking one message heard from the first page (each run the next one, so that each
      // writes next.idx).
      {
        const int n = messages - 50 + i;
        auto shown = s.get("/mailbox/333");
        std::string html = shown ? shown->body : "";
        std::string csrf = field(html, "csrf", ""),
                    key = field(html, "key", "/333/" + std::to_string(n) + "/heard\"");
        heard.push_back(ms_of(
            [&] {
              auto r = s.post("/mailbox/333/" + std::to_string(n) + "/heard",
                              {{"csrf", csrf}, {"key", key}});
              return r && r->status == 303 &&
                     r->get_header_value("Location").find("marked") != std::string::npos;
            },
            &ok));
      }
      calls.push_back(ms_of(
          [&] {
            auto r = s.get("/calls");
            size = r ? r->body.size() : 0;
            return r && r->status == 200;
          },
          &ok));
      calls_kb.push_back(static_cast<double>(size) / 1024);
      ranged.push_back(ms_of(
          [&] {
            auto r = s.get(wav, range);
            return r && r->status == 206 && r->body.size() == piece;
          },
          &ok));
      // A player seeking about: 100 range requests one after the other.
      hundred.push_back(ms_of(
          [&] {
            for (int k = 0; k < 100; ++k) {
              uint64_t at = 44 + static_cast<uint64_t>(k) * 9600 * 2 * 50 / 100;
              auto r =
                  s.get(wav, "bytes=" + std::to_string(at) + "-" + std::to_string(at + piece - 1));
              if (!r || r->status != 206) return false;
            }
            return true;
          },
          &ok));
      floor.push_back(ms_of(
          [&] {
            auto r = s.get("/style.css");
            return r && r->status == 200;
          },
          &ok));
      dir.push_back(ms_of([&] { return read_directory(box); }, &ok));
      log.push_back(ms_of([&] { return read_whole(root / "calls.jsonl"); }, &ok));
      bytes.push_back(ms_of(
          [&] {
            return read_piece(box / (std::to_string(long_one) + ".voi"), 16 + 30 * 3600,
                              piece * 3 / 16);
          },
          &ok));
    }
  }
  std::vector<double> peak, idle;
  for (int i = 0; i < memory_runs && ok; ++i) {
    Server quiet(tool, root);
    if (!quiet.ok()) ok = false;
    if (ok) idle.push_back(quiet.peak_mb());
    Server s(tool, root);
    if (!s.ok()) ok = false;
    if (!ok) break;
    auto a = s.get("/mailbox/333");
    auto b = s.get("/");
    auto c = s.get(wav, range);
    auto d = s.get(wav);  // the whole minute, as a download would
    auto e = s.get("/calls");
    if (!a || !b || !c || !d || !e) ok = false;
    peak.push_back(s.peak_mb());
  }
  if (!ok) {
    std::fprintf(stderr, "%s: a request failed\n", kName);
    fs::remove_all(root);
    return 1;
  }
  std::puts(row("GET /mailbox/333", page, "ms").c_str());
  std::puts(row("  its size", page_kb, "KB").c_str());
  std::puts(row(("GET " + last_page.substr(0, 30)).c_str(), last, "ms").c_str());
  std::puts(row("GET / (the index)", index, "ms").c_str());
  std::puts(row("GET /calls (the last week: 1,008 calls)", calls, "ms").c_str());
  std::puts(row("  its size", calls_kb, "KB").c_str());
  std::puts(row("POST mark one message heard", heard, "ms").c_str());
  std::puts(row("one range request of 64 KB of audio", ranged, "ms").c_str());
  std::puts(row("100 range requests one after the other", hundred, "ms").c_str());
  std::puts(row("ceiling: read the mailbox directory", dir, "ms").c_str());
  std::puts(row("ceiling: read the call log (1 MB pieces)", log, "ms").c_str());
  std::puts(row("ceiling: read the range's bytes of the file", bytes, "ms").c_str());
  std::puts(row("ceiling: GET /style.css (no file)", floor, "ms").c_str());
  std::puts(row("server's peak memory after each of them", peak, "MB").c_str());
  std::puts(row("ceiling: a server that answered /style.css", idle, "MB").c_str());
  std::puts("  goals: mailbox page 150 ms and 300 KB, index 100 ms, range request 20 ms");
  fs::remove_all(root);
  return 0;
}
