#include "tests/sip_peers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "codec/sound_file.h"
#include "codec/voice_stream.h"
#include "tests/e2e_harness.h"

namespace e2e {

Background::Background(const std::vector<std::string>& argv, const std::string& output,
                       const std::string& cwd)
    : output_(output) {
  pid_ = fork();
  if (pid_ == 0) {
    // A process group of its own lets the destructor's kill(-pid_) reach the program's children
    // too.
    setpgid(0, 0);
    const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = open("/dev/null", O_RDONLY);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    if (in >= 0) dup2(in, 0);
    // _exit skips the exit handlers and stdio buffers copied from the test process; wait() then
    // reports 126.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execv does not search PATH, so argv must hold at least a usable path to the program.
    execv(args[0], args.data());
    _exit(126);
  }
}

Background::~Background() {
  if (pid_ > 0 && status_ < 0) stop(2000);
  if (pid_ > 0 && status_ < 0) {
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    wait(5000);
  }
}

int Background::wait(int ms) {
  if (pid_ <= 0) return -1;
  if (status_ >= 0) return status_;
  // Polling keeps the wait bounded, and wait(0) still looks once. The result is kept in status_
  // because a child can be reaped only once.
  for (int waited = 0; waited <= ms; waited += 10) {
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

int Background::stop(int ms) {
  if (pid_ <= 0 || status_ >= 0) return status_;
  kill(pid_, SIGTERM);
  return wait(ms);
}

std::string Background::output() const {
  return read_file(output_);
}

std::unique_ptr<Background> start_mervo_sip(const std::vector<std::string>& argv,
                                            const std::string& output,
                                            const std::function<void()>& new_port) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    auto sip = std::make_unique<Background>(argv, output);
    eventually([&] {
      return read_file(output).find("the modem is at") != std::string::npos || sip->wait(0) >= 0;
    });
    if (read_file(output).find("the modem is at") != std::string::npos) return sip;
    if (read_file(output).find("Address already in use") == std::string::npos) break;
    new_port();
  }
  return nullptr;
}

std::string sip_test_data(const std::string& file,
                          const std::vector<std::pair<std::string, std::string>>& fill) {
  std::string s = read_file(SOURCE_DIR "/tests/data/sip/" + file);
  if (s.empty()) ADD_FAILURE() << "no tests/data/sip/" << file;
  for (const auto& [name, value] : fill) {
    const std::string what = "@" + name + "@";
    for (size_t at; (at = s.find(what)) != std::string::npos;) s.replace(at, what.size(), value);
  }
  // A placeholder left: "@name@" of lower-case letters and underscores.
  for (size_t at = s.find('@'); at != std::string::npos; at = s.find('@', at + 1)) {
    const size_t end = s.find_first_not_of("abcdefghijklmnopqrstuvwxyz_", at + 1);
    if (end != at + 1 && end != std::string::npos && s[end] == '@') {
      ADD_FAILURE() << file << ": " << s.substr(at, end - at + 1) << " left unfilled";
      break;
    }
  }
  return s;
}

std::unique_ptr<Background> start_kamailio(const std::string& dir, int port,
                                           const std::string& name) {
  const std::string base = dir + "/" + name;
  write_file(base + ".cfg", sip_test_data("kamailio.cfg", {{"port", std::to_string(port)}}));
  auto k = std::make_unique<Background>(
      std::vector<std::string>{kKamailio, "-f", base + ".cfg", "-DD", "-E", "-n", "1", "-Y", dir,
                               "-P", base + ".pid"},
      base + ".out");
  if (!eventually(
          [&] { return read_file(base + ".out").find("Listening on") != std::string::npos; }))
    return nullptr;
  return k;
}

namespace {

int free_port(int type) {
  const int fd = socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  if (fd >= 0) close(fd);
  return port;
}

// Whether `port` of 127.0.0.1 can be bound for `type` just now.
bool port_free(int type, int port) {
  const int fd = socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

}  // namespace

// Free for TCP as well: a SIP program such as baresip listens on both at its port.
int free_udp_port() {
  int port = free_port(SOCK_DGRAM);
  for (int tries = 0; tries < 20 && port != 0 && !port_free(SOCK_STREAM, port); ++tries)
    port = free_port(SOCK_DGRAM);
  return port;
}

int free_tcp_port() {
  return free_port(SOCK_STREAM);
}

BaresipControl::~BaresipControl() {
  if (fd_ >= 0) close(fd_);
}

bool BaresipControl::connect(int port, int ms) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return eventually(
      [&] {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
          close(fd);
          return false;
        }
        fd_ = fd;
        return true;
      },
      ms);
}

bool BaresipControl::command(const std::string& name, const std::string& params, int ms) {
  if (fd_ < 0) return false;
  const std::string token = "t" + std::to_string(++next_token_);
  const std::string body =
      nlohmann::json{{"command", name}, {"params", params}, {"token", token}}.dump();
  const std::string frame = std::to_string(body.size()) + ":" + body + ",";
  if (send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) != ssize_t(frame.size())) return false;
  const size_t from = messages_.size();
  bool ok = false;
  const bool answered = eventually(
      [&] {
        pump(0);
        for (size_t i = from; i < messages_.size(); ++i)
          if (messages_[i].value("token", "") == token) {
            ok = messages_[i].value("ok", false);
            return true;
          }
        return false;
      },
      ms);
  return answered && ok;
}

bool BaresipControl::event_seen(const std::string& type, int ms) {
  return eventually(
      [&] {
        pump(0);
        for (const nlohmann::json& m : messages_)
          if (m.value("event", false) && m.value("type", "") == type) return true;
        return false;
      },
      ms);
}

std::string BaresipControl::transcript() const {
  std::string out;
  for (const nlohmann::json& m : messages_) out += m.dump() + "\n";
  return out;
}

void BaresipControl::pump(int ms) {
  pollfd p{fd_, POLLIN, 0};
  char chunk[4096];
  while (fd_ >= 0 && poll(&p, 1, ms) > 0) {
    const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      close(fd_);
      fd_ = -1;
      break;
    }
    buf_.append(chunk, size_t(n));
    ms = 0;
  }
  // Netstrings: "<length>:<bytes>,".
  for (;;) {
    const size_t colon = buf_.find(':');
    if (colon == std::string::npos) break;
    const size_t len = std::strtoul(buf_.c_str(), nullptr, 10);
    if (buf_.size() < colon + 1 + len + 1) break;
    nlohmann::json m =
        nlohmann::json::parse(buf_.substr(colon + 1, len), nullptr, /*allow_exceptions=*/false);
    if (m.is_object()) messages_.push_back(std::move(m));
    buf_.erase(0, colon + 1 + len + 1);
  }
}

bool eventually(const std::function<bool()>& ok, int ms) {
  for (int waited = 0; waited < ms; waited += 20) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look after the final sleep, so `ok` is tested even when `ms` is 0.
  return ok();
}

bool have_program(const std::string& path) {
  return access(path.c_str(), X_OK) == 0;
}

namespace {

// Mean absolute level per block; a partial block at the end is dropped, so 250 samples in blocks
// of 80 give 3 values.
std::vector<double> envelope(const std::vector<int16_t>& s, size_t block) {
  std::vector<double> e(s.size() / block);
  for (size_t b = 0; b < e.size(); ++b) {
    double sum = 0;
    for (size_t i = 0; i < block; ++i) sum += std::abs(double(s[b * block + i]));
    e[b] = sum / double(block);
  }
  return e;
}

}  // namespace

SoundMatch locate(const std::vector<int16_t>& ref, const std::vector<int16_t>& heard) {
  SoundMatch m;
  if (ref.empty() || heard.size() < ref.size()) return m;
  const size_t block = 80;
  const std::vector<double> er = envelope(ref, block), eh = envelope(heard, block);
  double best = -1;
  long best_b = 0;
  for (size_t b = 0; b + er.size() <= eh.size(); ++b) {
    double dot = 0, norm = 0;
    for (size_t i = 0; i < er.size(); ++i) {
      dot += er[i] * eh[b + i];
      norm += eh[b + i] * eh[b + i];
    }
    // Dividing by the recording's own level keeps a loud passage from winning by volume alone. The
    // reference's level is the same at each place, so it can be left out.
    const double score = norm > 0 ? dot / std::sqrt(norm) : 0;
    if (score > best) {
      best = score;
      best_b = static_cast<long>(b);
    }
  }
  // Sample by sample around the envelope's best place.
  double best_dot = -1e300;
  for (long off = best_b * long(block) - long(block); off <= best_b * long(block) + long(block);
       ++off) {
    if (off < 0 || size_t(off) + ref.size() > heard.size()) continue;
    double dot = 0;
    // Every second sample is enough to rank the offsets; gain and noise below use them all.
    for (size_t i = 0; i < ref.size(); i += 2) dot += double(ref[i]) * heard[size_t(off) + i];
    if (dot > best_dot) {
      best_dot = dot;
      m.offset = off;
    }
  }
  double rr = 0, rh = 0;
  for (size_t i = 0; i < ref.size(); ++i) {
    rr += double(ref[i]) * ref[i];
    rh += double(ref[i]) * heard[size_t(m.offset) + i];
  }
  // The least-squares gain: a recording at exactly half the reference's level gives 0.5.
  m.gain = rr > 0 ? rh / rr : 0;
  double sig = 0, noise = 0;
  for (size_t i = 0; i < ref.size(); ++i) {
    const double r = m.gain * ref[i], d = heard[size_t(m.offset) + i] - r;
    sig += r * r;
    noise += d * d;
  }
  m.snr_db = noise > 0 ? 10 * std::log10(sig / noise) : 100;
  return m;
}

namespace {

// The caller must ensure that off is not negative and off + n stays within `heard`; nothing is
// checked here.
SoundMatch match_at(const int16_t* ref, size_t n, const std::vector<int16_t>& heard, long off) {
  SoundMatch m;
  m.offset = off;
  double rr = 0, rh = 0;
  for (size_t i = 0; i < n; ++i) {
    rr += double(ref[i]) * ref[i];
    rh += double(ref[i]) * heard[size_t(off) + i];
  }
  m.gain = rr > 0 ? rh / rr : 0;
  double sig = 0, noise = 0;
  for (size_t i = 0; i < n; ++i) {
    const double r = m.gain * ref[i], d = heard[size_t(off) + i] - r;
    sig += r * r;
    noise += d * d;
  }
  m.snr_db = noise > 0 ? 10 * std::log10(sig / noise) : 100;
  return m;
}

}  // namespace

WindowsHeard windows_heard(const std::vector<int16_t>& ref, const std::vector<int16_t>& heard) {
  WindowsHeard out;
  const std::vector<SoundMatch> w = locate_windows(ref, heard);
  if (!w.empty()) {
    out.first_offset = w.front().offset;
    out.last_offset = w.back().offset;
  }
  for (const SoundMatch& m : w) {
    out.snr_db.push_back(m.snr_db);
    out.clean += m.snr_db > 30 && std::abs(m.gain - 1) < 0.05;
  }
  std::sort(out.snr_db.begin(), out.snr_db.end());
  return out;
}

std::vector<int16_t> voice_file_samples(const std::string& file) {
  codec::VoiceSamples v(file, 8000);
  std::vector<int16_t> s(v.count());
  v.read(s);
  return s;
}

std::vector<int16_t> baresip_heard(const std::string& snd_dir) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(snd_dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.find("-dec.wav") != std::string::npos) return codec::read_sound(e.path(), 8000);
  }
  return {};
}

double heard_until(const std::vector<int16_t>& ref, const std::vector<int16_t>& heard, long start,
                   size_t step) {
  double until = 0;
  for (size_t w = 0; w + 800 <= ref.size(); w += step) {
    const size_t at = static_cast<size_t>(start) + w;
    if (at + 800 > heard.size()) break;
    double sig = 0, noise = 0;
    for (size_t i = 0; i < 800; ++i) {
      sig += double(ref[w + i]) * ref[w + i];
      const double d = heard[at + i] - ref[w + i];
      noise += d * d;
    }
    if (sig > 0 && 10 * std::log10(sig / noise) > 15) until = double(at + 800) / 8000;
  }
  return until;
}

std::vector<SoundMatch> locate_windows(const std::vector<int16_t>& ref,
                                       const std::vector<int16_t>& heard, size_t window) {
  std::vector<SoundMatch> out;
  const SoundMatch whole = locate(ref, heard);
  long base = whole.offset;
  // Only full windows count: 10000 samples in windows of 4000 give two.
  for (size_t w = 0; w + window <= ref.size(); w += window) {
    double best = -1e300;
    long at = -1;
    // Offsets are those of the whole reference's start, not the window's. With base 1000 the
    // search covers 200 to 1800.
    for (long off = base - 800; off <= base + 800; ++off) {
      if (off + long(w) < 0 || size_t(off) + w + window > heard.size()) continue;
      double dot = 0;
      for (size_t i = 0; i < window; i += 2) dot += double(ref[w + i]) * heard[size_t(off) + w + i];
      if (dot > best) {
        best = dot;
        at = off;
      }
    }
    if (at < 0) break;
    SoundMatch m = match_at(ref.data() + w, window, heard, at + long(w));
    // Replaces the window's own position with the reference's start, so windows without a slip
    // between them report equal offsets.
    m.offset = at;
    if (m.snr_db > 20) base = at;  // follow a slip once it is certain
    out.push_back(m);
  }
  return out;
}

Loudness loud_part(const std::vector<int16_t>& s, int rate, double threshold) {
  // 160 samples at a rate of 8000. The rate must be at least 50, or the block is empty and the
  // loop never advances.
  const size_t block = static_cast<size_t>(rate / 50);
  size_t loud = 0;
  double sum = 0;
  for (size_t b = 0; b + block <= s.size(); b += block) {
    double e = 0;
    for (size_t i = 0; i < block; ++i) e += double(s[b + i]) * s[b + i];
    if (std::sqrt(e / double(block)) > threshold) {
      ++loud;
      sum += e;
    }
  }
  Loudness l;
  l.seconds = double(loud * block) / rate;
  // Only loud blocks enter the sum, so pauses do not lower the RMS.
  l.rms = loud ? std::sqrt(sum / double(loud * block)) : 0;
  return l;
}

}  // namespace e2e
