// pelk: build the real host, run, return the exit code. The host is destroyed before main
// returns on every path, which restores the console.
#include "frontend/pelk.h"
#include "host/exit.h"
#include "host/posix_host.h"

int main(int argc, char** argv) {
  try {
    std::unique_ptr<host::Host> h = host::make_posix_host();
    return frontend::pelk(*h, argc, argv);
  } catch (const host::ProgramExit& e) {
    return e.code;  // an end while the host was being built
  }
}
