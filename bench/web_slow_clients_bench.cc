// How the web page of mervo-box answers while slow clients hold connections: 100 clients, each
// from an address of its own, send a request head one line every 4 s and never finish it. The
// time to a whole answer of a page is measured beside the same page on an idle server, in the
// same run (minimum, median and maximum of 20 requests each); then how many of the slow
// connections the server has cut off by its deadline for a request.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"

namespace {

constexpr const char* kName = "web_slow_clients_bench";

int connect_from(const std::string& from, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return ::close(fd), -1;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return ::close(fd), -1;
  return fd;
}

// Seconds to a whole answer of GET `path` (-1 when none came within 10 s).
double fetch(int port, const std::string& path) {
  auto start = std::chrono::steady_clock::now();
  int fd = connect_from("127.0.0.1", port);
  if (fd < 0) return -1;
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
    return ::close(fd), -1;
  pollfd p{fd, POLLIN, 0};
  std::string got;
  while (::poll(&p, 1, 10000) == 1) {
    char buf[8192];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (got.rfind("HTTP/1.1 200", 0) != 0) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void print(const char* what, const std::vector<double>& v) {
  benchtool::Spread s = benchtool::spread(v);
  std::printf("%-44s %8.2f %8.2f %8.2f ms\n", what, s.min * 1e3, s.median * 1e3, s.max * 1e3);
}

}  // namespace

int main() {
  const std::string bin = BIN_DIR;
  if (!benchtool::tools_built(kName, {bin + "/mervo-init", bin + "/mervo-box"})) return 1;
  std::string dir = benchtool::scratch_dir(kName, "web-slow");
  if (dir.empty()) return 1;
  const std::string inst = dir + "/inst";
  if (std::system((bin + "/mervo-init " + inst + " --password 12 >/dev/null").c_str()) != 0)
    return 1;
  int out[2];
  if (::pipe(out) != 0) return 1;
  pid_t server = ::fork();
  if (server == 0) {
    ::dup2(out[1], 1);
    ::execl((bin + "/mervo-box").c_str(), "mervo-box", "--dir", inst.c_str(), "serve", "--port",
            "0", "--no-login", static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(out[1]);
  char line[512] = {};
  ssize_t n = ::read(out[0], line, sizeof line - 1);
  std::string said(line, n > 0 ? static_cast<size_t>(n) : 0);
  size_t at = said.find("127.0.0.1:");
  if (at == std::string::npos) {
    std::fprintf(stderr, "%s: mervo-box serve said: %s\n", kName, said.c_str());
    return 1;
  }
  const int port = std::atoi(said.c_str() + at + 10);

  std::vector<double> idle, loaded;
  for (int i = 0; i < 20; ++i) idle.push_back(fetch(port, "/style.css"));

  std::vector<int> slow;
  for (int i = 0; i < 100; ++i) {
    int fd = connect_from("127.0.1." + std::to_string(i + 1), port);
    if (fd >= 0) slow.push_back(fd);
  }
  std::atomic<bool> done{false};
  std::thread dribble([&] {
    // One header line every 4 s on each slow connection.
    for (int line_no = 0; !done; ++line_no) {
      for (int fd : slow) {
        std::string l =
            line_no == 0 ? "GET / HTTP/1.1\r\n" : "X-Slow: " + std::to_string(line_no) + "\r\n";
        ::send(fd, l.data(), l.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      for (int t = 0; t < 40 && !done; ++t)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  for (int i = 0; i < 20; ++i) {
    loaded.push_back(fetch(port, "/style.css"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  // By now (6 s and more) plus the deadline (10 s) every slow connection must have been cut.
  std::this_thread::sleep_for(std::chrono::seconds(6));
  done = true;
  dribble.join();
  int cut = 0;
  for (int fd : slow) {
    pollfd p{fd, POLLIN, 0};
    char buf[256];
    if (::poll(&p, 1, 0) == 1 && ::recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0) ++cut;
    ::close(fd);
  }
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  std::filesystem::remove_all(dir);

  std::printf("GET /style.css, time to the whole answer       min   median      max\n");
  print("idle server (the ceiling)", idle);
  print("100 slow clients (a head line every 4 s)", loaded);
  int failed = 0;
  for (double v : loaded) failed += v < 0;
  std::printf(
      "answers missing under load: %d of 20; slow connections connected %zu, cut off by "
      "the 10 s request deadline: %d\n",
      failed, slow.size(), cut);
  return 0;
}
