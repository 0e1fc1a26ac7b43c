#include "line/exit_meaning.h"

#include <cstring>

namespace line {

std::string exit_meaning(bool signalled, int code, int fax_code) {
  if (signalled) return "killed by signal " + std::to_string(code) + " (" + strsignal(code) + ")";
  if (code == fax_code) return "fax calling tone";
  switch (code) {
    case 0:
      return "normal end";
    case 1:
      return "the caller hung up (busy tone)";
    case 2:
      return "file not found";
    case 3:
      return "path not found";
    case 4:
      return "too many open files";
    case 5:
      return "access denied";
    case 10:
      return "internal error: a key string not one character long";
    case 50:
      return "no modem reply in time";
    case 53:
      return "the line went away";
    case 99:
    case 100:
      return "a local key ended it";
    case 101:
      return "disk write failed";
    case 106:
      return "a number in a settings file is not a number";
    case 127:
      return "mervo could not be started";
    case 255:
      return "interrupted";
    default:
      break;
  }
  return "exit code " + std::to_string(code) + " of an action file";
}

}  // namespace line
