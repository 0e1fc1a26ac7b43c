// A host for the store's procedures when a program on the PC runs them (mervo-box, mervo-line).
//
// The store's reading and writing of next.idx and its numbering rules speak to a host::Host.
// This one's files are the DOS names under the installation directory, its console keeps what
// they write (the "Runtime error" line of a failed file operation) and it has no serial port.
// A failure there unwinds as host::ProgramExit; guarded() turns it into a StoreError instead of
// ending the program, so that a server or a supervisor keeps running.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "host/exit.h"
#include "host/host.h"
#include "store/store_error.h"

namespace store {

class StoreHost : public host::Host {
 public:
  explicit StoreHost(std::string root);
  ~StoreHost() override;

  host::Console& console() override;
  host::Clock& clock() override;
  host::FileSystem& files() override { return *files_; }
  host::SerialPort& serial(int16_t port) override;
  void idle(const host::Wake&) override {}

  // What the store's procedures wrote since the last call, line ends removed.
  std::string take_output();

 private:
  class Console;
  std::unique_ptr<Console> console_;
  std::unique_ptr<host::Clock> clock_;
  std::unique_ptr<host::FileSystem> files_;
};

// Runs f(); a run_error inside it becomes a StoreError naming `what` and the store's own line.
template <class F>
auto guarded(StoreHost& h, const std::string& what, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const host::ProgramExit& e) {
    std::string said = h.take_output();
    throw StoreError(what + " failed" + (said.empty() ? "" : ": " + said));
  }
}

}  // namespace store
