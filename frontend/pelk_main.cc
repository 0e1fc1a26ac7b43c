// pelk: build the real host, run, return the exit code. The host is destroyed before main
// returns on every path, which restores the console.
#include <cstdio>
#include <string_view>

#include "frontend/pelk.h"
#include "host/exit.h"
#include "host/posix_host.h"

namespace {

constexpr char kHelp[] =
    "usage: pelk [e]\n"
    "\n"
    "The answer front-end. Reads PELK3.INI from the current directory, initialises the modem\n"
    "on its port (port N is the device named by the environment variable COM<N+1>, else\n"
    "/dev/ttyS<N>), then dials the command in CALLBACK or waits for a ring and answers it,\n"
    "and ends with an exit code that tells what connected (fax, a data speed, or neither).\n"
    "With the argument e it ends after the initialisation. An existing file ANSWER skips\n"
    "the initialisation. See README.md and doc/at-dialogue.md.\n"
    "\n"
    "  --help      this text\n"
    "  --version   the version\n";

}  // namespace

int main(int argc, char** argv) {
  // Answered before the host is built: no port opened, the console left as it is.
  if (argc == 2 && std::string_view(argv[1]) == "--help") {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("pelk %s\n", MERVO_VERSION);
    return 0;
  }
  try {
    std::unique_ptr<host::Host> h = host::make_posix_host();
    return frontend::pelk(*h, argc, argv);
  } catch (const host::ProgramExit& e) {
    return e.code;  // an end while the host was being built
  }
}
