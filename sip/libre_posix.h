// libre's declarations in a namespace of their own: its `struct sip` would clash with our
// namespace sip. The system headers it needs come first, at global scope.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <inttypes.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/types.h>

namespace re {
extern "C" {
#include <re.h>
}
}  // namespace re
