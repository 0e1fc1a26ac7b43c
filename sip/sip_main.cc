// mervo-sip: a voice modem in software on a SIP account (sip/sip_program_posix.h).
#include <cstdio>
#include <exception>

#include "sip/sip_program_posix.h"

int main(int argc, char** argv) {
  try {
    return sip::sip_main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mervo-sip: %s\n", e.what());
    return 70;
  }
}
