// mervo-box: the messages on the PC. See box/commands.h.
#include <iostream>

#include "box/commands.h"

int main(int argc, char** argv) {
  return box::run_box(std::vector<std::string>(argv + 1, argv + argc), std::cin, std::cout,
                      std::cerr);
}
