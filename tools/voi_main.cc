// voi: converting voice files to and from ordinary sound files. See tools/voi.h.
#include <iostream>

#include "tools/voi.h"

int main(int argc, char** argv) {
  return tools::run_voi(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
