// mervo, the answering machine: build the real host, run one call, return the exit code. It
// takes no arguments. The host is destroyed before main returns on every path, which restores
// the console.
#include "callflow/mervo.h"
#include "host/exit.h"
#include "host/posix_host.h"

int main() {
  try {
    std::unique_ptr<host::Host> h = host::make_posix_host();
    return callflow::mervo(*h);
  } catch (const host::ProgramExit& e) {
    return e.code;  // an end while the host was being built
  }
}
