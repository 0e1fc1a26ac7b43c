// mervo, the answering machine: build the real host, run one call, return the exit code. It
// takes no arguments but --help and --version. The host is destroyed before main returns on
// every path, which restores the console.
#include <cstdio>
#include <string_view>

#include "callflow/mervo.h"
#include "host/exit.h"
#include "host/posix_host.h"

namespace {

constexpr char kHelp[] =
    "usage: mervo\n"
    "\n"
    "The answering machine. Reads dovuz.ini from the current directory, switches the modem on\n"
    "its port (port N is the device named by the environment variable COM<N+1>, else\n"
    "/dev/ttyS<N>) into voice mode and leads one caller through the voice prompts: leave a\n"
    "message, hear the instructions, choose a mailbox, or key its password and hear the\n"
    "messages. Ends with 0 after a normal call, or with the exit code an action file gives\n"
    "a key. mervo-init lays out an installation to run it in. See README.md and\n"
    "doc/call-flow.md.\n"
    "\n"
    "  --help      this text\n"
    "  --version   the version\n";

}  // namespace

int main(int argc, char** argv) {
  // Answered before the host is built: no port opened, the console left as it is. Any other
  // argument is passed over, as always.
  if (argc == 2 && std::string_view(argv[1]) == "--help") {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("mervo %s\n", MERVO_VERSION);
    return 0;
  }
  try {
    std::unique_ptr<host::Host> h = host::make_posix_host();
    return callflow::mervo(*h);
  } catch (const host::ProgramExit& e) {
    return e.code;  // an end while the host was being built
  }
}
