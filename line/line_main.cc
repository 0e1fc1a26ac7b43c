// mervo-line: the command line, then the line itself.
#include <cstdio>
#include <string>

#include "line/line_loop.h"

int main(int argc, char** argv) {
  line::Options options;
  std::string text;
  const int code = line::parse_options(argc, argv, &options, &text);
  if (code >= 0) {
    std::fputs(text.c_str(), code == 0 ? stdout : stderr);
    return code;
  }
  return line::run_line(options);
}
