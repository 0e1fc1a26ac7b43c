// pelk: build the real host, run, return the exit code. The host is destroyed before main
// returns on every path, which restores the console.
#include "frontend/pelk.h"
#include "host/dos/posix_host.h"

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
  return host::run_on_posix_host(argc, argv, "pelk", kHelp,
                                 [&](host::Host& h) { return frontend::pelk(h, argc, argv); });
}
