// mervo, the answering machine: one call, then the exit code. It takes no arguments.

#include "callflow/mervo.h"
#include "host/posix_host.h"

int main() {
  std::unique_ptr<host::Host> h = host::make_posix_host();
  return callflow::mervo(*h);
}
