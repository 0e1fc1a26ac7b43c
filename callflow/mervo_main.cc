// mervo, the answering machine: build the real host, run one call, return the exit code. It
// takes no arguments but --help and --version. The host is destroyed before main returns on
// every path, which restores the console.
#include "callflow/mervo.h"
#include "host/dos/posix_host.h"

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
    "doc/call-flow.md. A supervisor that names a pipe in MERVO_EVENTS_FD gets the call's\n"
    "events there, one JSON object per line (doc/events.md).\n"
    "\n"
    "  --help      this text\n"
    "  --version   the version\n";

}  // namespace

int main(int argc, char** argv) {
  // Any argument but a lone --help or --version is passed over, as always.
  return host::run_on_posix_host(argc, argv, "mervo", kHelp,
                                 [&](host::Host& h) { return callflow::mervo(h); });
}
