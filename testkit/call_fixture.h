// Test support for the call flow: a scratch installation on disk (the shipped action files,
// small voice files for every prompt, mailbox 333), a FakeHost rooted there, the scripted
// voice engine and a Call on the default settings. Header only, for the *_test.cc files.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "callflow/call.h"
#include "callflow/mervo.h"
#include "host/exit.h"
#include "modem/settings.h"
#include "testkit/exit_code.h"
#include "testkit/fake_host.h"
#include "testkit/scratch_dir.h"
#include "testkit/scripted_voice_engine.h"

namespace testkit {

namespace fs = std::filesystem;

// The shipped action files, found beside this source tree.
inline fs::path shipped_actions() {
  return fs::path(__FILE__).parent_path().parent_path() / "install" / "actions";
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A small voice file: the header and a few bytes that name it.
inline std::string voice_bytes(const std::string& tag) {
  std::string v = {'Z', 'y', 'X', 'E', 'L', 2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0};
  return v + tag;
}

inline void make_read_only(const fs::path& p) {
  ::chmod(p.c_str(), 0444);
}

// Keys for the operations of a mailbox or password entry: the prompt gets `prompt`, then each
// key is one detection followed (for a digit) by its spoken echo, which gets no keys. A key
// "" stands for a detection that runs out ("f").
inline std::vector<std::string> entry(const std::vector<std::string>& keys,
                                      std::string prompt = "") {
  std::vector<std::string> ops{prompt};
  for (const std::string& k : keys) {
    ops.push_back(k);
    bool digit = k.size() == 1 && (k[0] == '#' || (k[0] >= '0' && k[0] <= '9'));
    if (digit) ops.push_back("");
  }
  return ops;
}

inline std::vector<std::string> operator+(std::vector<std::string> a,
                                          const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The test hook of a Call: sets up a state and reads the outcome.
class CallHook {
 public:
  explicit CallHook(callflow::Call& c) : c_(c) {}
  std::string& mailbox() { return c_.mailbox; }
  std::string& password() { return c_.password; }
  bool& recorded() { return c_.recorded; }
  callflow::CallState& state() { return c_.state; }
  voice::KeyInput& keys() { return c_.keys; }

 private:
  callflow::Call& c_;
};

class CallTest : public ::testing::Test {
 protected:
  CallTest() {
    root = scratch.path();
    voice = root / "voice";
    fs::copy(shipped_actions(), root / "actions");
    for (const char* p : {"HELLO.VOI", "INSTRUCT.VOI", "GIVEID.VOI", "GIVEPWD.VOI", "BYE.VOI",
                          "NONEWS.VOI", "SENDCOM.VOI", "BYE2.VOI"}) {
      write_file(voice / p, voice_bytes(p));
    }
    for (const char* d : {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "#"}) {
      write_file(voice / "numbers" / (std::string(d) + ".VOI"), voice_bytes(d));
    }
    write_file(voice / "333" / "HELLO.VOI", voice_bytes("333 greeting"));
    host = std::make_unique<testkit::FakeHost>(root.string());
    engine = std::make_unique<ScriptedVoiceEngine>(*host);
    call = std::make_unique<callflow::Call>(*host, settings, *engine);
  }
  // Runs f and returns the exit code it ended the program with, or nullopt when it returned.
  template <typename F>
  std::optional<int> exit_code(F f) {
    int code = testkit::exit_code(f);
    if (code == testkit::kReturned) return std::nullopt;
    return code;
  }

  std::string console() const { return host->con.out; }
  CallHook hook() { return CallHook(*call); }

  // The engine's log with the default directories taken out and the line "2" left off:
  // "play 333\3.voi RETRIEVE.ACT -> f".
  std::vector<std::string> brief() const {
    std::vector<std::string> out;
    for (std::string line : engine->log) {
      for (const std::string cut : {".\\voice\\", ".\\actions\\"}) {
        for (size_t at; (at = line.find(cut)) != std::string::npos;) line.erase(at, cut.size());
      }
      size_t at = line.find(".ACT 2 -> ");
      if (at != std::string::npos) line.erase(at + 4, 2);
      out.push_back(line);
    }
    return out;
  }

  ScratchDir scratch{"callflow_test"};
  fs::path root;   // scratch.path()
  fs::path voice;  // root / "voice", the default voicedir
  modem::Settings settings;
  std::unique_ptr<testkit::FakeHost> host;
  std::unique_ptr<ScriptedVoiceEngine> engine;
  std::unique_ptr<callflow::Call> call;
};

}  // namespace testkit
