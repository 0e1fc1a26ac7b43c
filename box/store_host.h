// A host for the message store's own procedures when mervo-box runs them.
//
// The store's reading and writing of next.idx and its numbering rules live in callflow/ and
// speak to a host::Host. mervo-box gives them one whose files are the DOS names under the
// installation directory, whose console keeps what they write (the "Runtime error" line of a
// failed file operation) and which has no serial port. A failure there unwinds as
// host::ProgramExit; guarded() turns it into a BoxError instead of ending the program, so that
// the web server keeps running.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "box/error.h"
#include "host/exit.h"
#include "host/host.h"

namespace box {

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

// Runs f(); a run_error inside it becomes a BoxError naming `what` and the store's own line.
template <class F>
auto guarded(StoreHost& h, const std::string& what, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const host::ProgramExit& e) {
    std::string said = h.take_output();
    throw BoxError(what + " failed" + (said.empty() ? "" : ": " + said));
  }
}

}  // namespace box
