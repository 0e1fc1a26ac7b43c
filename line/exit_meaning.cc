/*
 * Puts the way mervo ended into words, for a signal or for an exit code.
 */
#include "line/exit_meaning.h"

#include <cstring>

#include "host/host.h"
#include "modem/exitcodes.h"

namespace line {

std::string exit_meaning(bool signalled, int code, int fax_code) {
  // After a signal, code is the signal's number and must not be looked up among the exit codes
  // below.
  if (signalled) return "killed by signal " + std::to_string(code) + " (" + strsignal(code) + ")";
  // fax_code is a setting, so it cannot be a case label. Tested first, it wins when it equals one
  // of the codes below.
  if (code == fax_code) return "fax calling tone";
  switch (code) {
    case exitcodes::kNormal:
      return "normal end";
    case exitcodes::kHungUp:
      return "the caller hung up (busy tone)";
    case host::kFileNotFound:
      return "file not found";
    case host::kPathNotFound:
      return "path not found";
    case host::kTooManyOpenFiles:
      return "too many open files";
    case host::kAccessDenied:
      return "access denied";
    case exitcodes::kEvaltsBadInput:
      return "internal error: a key string not one character long";
    case exitcodes::kNoReply:
      return "no modem reply in time";
    case exitcodes::kLineGone:
      return "the line went away";
    case exitcodes::kLocalL:
    case exitcodes::kLocalE:
      return "a local key ended it";
    case host::kDiskWrite:
      return "disk write failed";
    case host::kBadNumber:
      return "a number in a settings file is not a number";
    case exitcodes::kNotStarted:
      return "mervo could not be started";
    case exitcodes::kBreak:
      return "interrupted";
    default:
      break;
  }
  // Codes without a case above are put down to an action file: 42 gives "exit code 42 of an action
  // file".
  return "exit code " + std::to_string(code) + " of an action file";
}

}  // namespace line
