// Helpers for the voice engine's unit tests: a scratch directory with a FakeHost on it, a
// scripted modem peer on the fake serial port, and a file system double that logs and breaks
// file operations.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/exit.h"
#include "host/host.h"
#include "testkit/exit_code.h"
#include "testkit/fake_host.h"
#include "testkit/scratch_dir.h"

namespace testkit {

constexpr char kDle = 16;
constexpr char kEtx = 3;
inline const std::string kDleEtx{kDle, kEtx};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

// A 16-byte voice file header with `code` at offset 10.
inline std::string header(uint8_t code = 2) {
  std::string h = {'Z', 'y', 'X', 'E', 'L', 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  h[10] = static_cast<char>(code);
  return h;
}

// `n` data bytes that hold no DLE, ETX, XON or XOFF, varied so that misplaced bytes show.
inline std::string filler(size_t n, size_t seed = 0) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + (i + seed) % 26));
  return s;
}

// A test with a scratch directory as the FakeHost's root.
class ScratchTest : public ::testing::Test {
 protected:
  ScratchTest() : h(std::make_unique<FakeHost>(scratch_.str())) {}

  std::string path(const std::string& name) const { return (scratch_ / name).string(); }
  void write(const std::string& name, const std::string& data) { write_file(path(name), data); }
  std::string read(const std::string& name) const { return read_file(path(name)); }
  bool exists(const std::string& name) const { return std::filesystem::exists(path(name)); }

  // Runs `f`, returning the exit code it ended the program with, or -1 when it returned.
  template <typename F>
  int exit_code(F&& f) {
    return testkit::exit_code(f);
  }

  ScratchDir scratch_{"voice_test"};
  std::unique_ptr<FakeHost> h;
};

// The modem as the voice operations meet it: answers the voice commands, takes the data of a
// playback, sends the data of a recording, and reacts to the host's stop request.
class ModemPeer {
 public:
  enum class Mode { kCommand, kTransmit, kReceive };

  explicit ModemPeer(FakeHost& h, int16_t port = 1) : h_(h), port_(h.port(port)) {
    port_.on_write = [this](uint8_t c) { on_byte(c); };
  }

  // Playback: after the host's N-th byte of voice data (counted as sent, a doubled DLE as two),
  // the modem sends these bytes, and/or the local keys are pressed.
  std::map<size_t, std::string> send_at_byte;
  std::map<size_t, std::string> keys_at_byte;
  // Sent right behind the CONNECT of a playback, and right after the modem has taken the
  // host's DLE ETX (before its VCON).
  std::string after_connect;
  std::string after_end;
  // Recording and detection: what the modem sends right after CONNECT (include the closing
  // DLE ETX and VCON for a stream that the modem ends itself), and what it sends when the host
  // asks it to stop the first time (empty: it ignores every request).
  std::string rx_stream;
  std::string on_stop = kDleEtx + "\r\nVCON\r\n";

  std::vector<std::string> commands;   // every command line, without its CR
  std::vector<testkit::Centis> stops;  // when each stop request of a receive session began
  size_t tx_bytes = 0;                 // bytes sent during voice transmit, DLE ETX excluded
  Mode mode = Mode::kCommand;

  // Forgets a session that a test cut short: unread bytes are dropped, commands come next.
  void reset() {
    port_.unread();
    mode = Mode::kCommand;
    line_.clear();
    after_dle_ = in_request_ = closed_ = false;
  }

 private:
  void on_byte(uint8_t c) {
    switch (mode) {
      case Mode::kCommand:
        if (c == '\r') {
          command(line_);
          line_.clear();
        } else {
          line_.push_back(static_cast<char>(c));
        }
        break;
      case Mode::kTransmit:
        if (after_dle_ && c == kEtx) {
          mode = Mode::kCommand;
          after_dle_ = false;
          // The modem answers once it has played what was queued before the end (at once on
          // a port without a queue).
          port_.feed_at(static_cast<Centis>(std::ceil(port_.played.back())),
                        after_end + "\r\nVCON\r\n");
          break;
        }
        after_dle_ = !after_dle_ && c == kDle;
        ++tx_bytes;
        if (auto it = send_at_byte.find(tx_bytes); it != send_at_byte.end()) port_.feed(it->second);
        if (auto it = keys_at_byte.find(tx_bytes); it != keys_at_byte.end()) {
          h_.con.press(it->second);
        }
        break;
      case Mode::kReceive:
        // Any byte but XON/XOFF asks the modem to stop; a request runs up to its CR.
        if (c == 0x11 || c == 0x13) break;
        if (!in_request_) {
          stops.push_back(h_.clk.t);
          in_request_ = true;
          if (!on_stop.empty() && !closed_) {
            port_.feed(on_stop);
            closed_ = true;
          }
        }
        if (c == '\r') {
          in_request_ = false;
          if (closed_) mode = Mode::kCommand;
        }
        break;
    }
  }

  void command(const std::string& line) {
    commands.push_back(line);
    if (line == "AT+VTX") {
      port_.feed("CONNECT\r\n" + after_connect);
      mode = Mode::kTransmit;
    } else if (line == "AT+VRX") {
      port_.feed("CONNECT\r\n" + rx_stream);
      mode = Mode::kReceive;
      in_request_ = closed_ = false;
      // A stream that the modem closes itself leaves it in command mode right away.
      if (rx_stream.find(kDleEtx + "\r\nVCON\r\n") != std::string::npos) mode = Mode::kCommand;
    } else if (line.rfind("AT+VLS=", 0) == 0 && line != "AT+VLS=0") {
      port_.feed("VCON\r\n");
    } else {
      port_.feed("OK\r\n");
    }
  }

  FakeHost& h_;
  testkit::FakeSerialPort& port_;
  std::string line_;
  bool after_dle_ = false;
  bool in_request_ = false;
  bool closed_ = false;
};

// A file system that forwards every call to the real one: the base of the watching and
// logging file systems of the tests, which override only the calls they watch.
class ForwardingFiles : public host::FileSystem {
 public:
  explicit ForwardingFiles(std::unique_ptr<host::FileSystem> real) : real_(std::move(real)) {}

  int open(std::string_view name, host::OpenMode mode, std::unique_ptr<host::File>* out) override {
    return real_->open(name, mode, out);
  }
  int rename(std::string_view from, std::string_view to) override {
    return real_->rename(from, to);
  }
  int remove(std::string_view name) override { return real_->remove(name); }
  int replace(std::string_view from, std::string_view to) override {
    return real_->replace(from, to);
  }
  bool occupied(std::string_view name) override { return real_->occupied(name); }
  bool is_link(std::string_view name) override { return real_->is_link(name); }
  size_t count_existing(std::string_view dir, const std::function<std::string(size_t)>& name_at,
                        size_t limit) override {
    return real_->count_existing(dir, name_at, limit);
  }
  int create_private(std::string_view prefix, std::string_view suffix,
                     std::unique_ptr<host::File>* out, std::string* name) override {
    return real_->create_private(prefix, suffix, out, name);
  }
  int lock(std::string_view name, std::unique_ptr<host::File>* holder) override {
    return real_->lock(name, holder);
  }
  int find(std::string_view dir, std::string_view prefix, std::string_view suffix,
           std::vector<std::string>* names) override {
    return real_->find(dir, prefix, suffix, names);
  }
  int sync_dir(std::string_view name) override { return real_->sync_dir(name); }
  std::string host_path(std::string_view name) override { return real_->host_path(name); }

 protected:
  host::FileSystem& real() { return *real_; }

 private:
  std::unique_ptr<host::FileSystem> real_;
};

// A file system that forwards to the real one, logs what is done to the files it opens, and
// can make writes fail or come out short.
class LoggingFiles : public ForwardingFiles {
 public:
  using ForwardingFiles::ForwardingFiles;

  std::vector<std::string> log;  // "open NAME", "read N->GOT", "write N", "sync", "close", ...
  int fail_write = 0;            // the error that every write returns (0: none)
  size_t short_write = 0;        // when not 0: every write puts at most this many bytes
  int64_t space = -1;            // a disk that fills up: bytes that still fit (-1: no limit)

  int open(std::string_view name, host::OpenMode mode, std::unique_ptr<host::File>* out) override {
    log.push_back("open " + std::string(name));
    std::unique_ptr<host::File> f;
    int err = real().open(name, mode, &f);
    if (err == 0) *out = std::make_unique<LoggedFile>(*this, std::move(f));
    return err;
  }
  int create_private(std::string_view prefix, std::string_view suffix,
                     std::unique_ptr<host::File>* out, std::string* name) override {
    std::unique_ptr<host::File> f;
    int err = real().create_private(prefix, suffix, &f, name);
    if (err == 0) {
      log.push_back("create_private " + *name);
      *out = std::make_unique<LoggedFile>(*this, std::move(f));
    }
    return err;
  }
  int sync_dir(std::string_view name) override {
    log.push_back("sync_dir " + std::string(name));
    return real().sync_dir(name);
  }

 private:
  class LoggedFile : public host::File {
   public:
    LoggedFile(LoggingFiles& fs, std::unique_ptr<host::File> f) : fs_(fs), f_(std::move(f)) {}
    int read(uint8_t* buf, size_t n, size_t* got) override {
      int err = f_->read(buf, n, got);
      fs_.log.push_back("read " + std::to_string(n) + "->" + std::to_string(*got));
      return err;
    }
    int write(const uint8_t* buf, size_t n, size_t* put) override {
      fs_.log.push_back("write " + std::to_string(n));
      if (fs_.fail_write) return fs_.fail_write;
      if (fs_.short_write && n > fs_.short_write) n = fs_.short_write;
      if (fs_.space >= 0 && n > static_cast<size_t>(fs_.space)) n = static_cast<size_t>(fs_.space);
      int err = f_->write(buf, n, put);
      if (fs_.space >= 0) fs_.space -= static_cast<int64_t>(*put);
      return err;
    }
    int sync() override {
      fs_.log.push_back("sync");
      return f_->sync();
    }
    int close() override {
      fs_.log.push_back("close");
      return f_->close();
    }

   private:
    LoggingFiles& fs_;
    std::unique_ptr<host::File> f_;
  };
};

}  // namespace testkit
