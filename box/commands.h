// mervo-box: the messages of an installation on the PC.
//
//   mervo-box [--dir DIR] list [MAILBOX] [--json]
//   mervo-box play MAILBOX N                 decoded, through aplay, paplay or pw-play
//   mervo-box export MAILBOX [N...] --to DIR --format wav|flac|ogg
//   mervo-box delete MAILBOX N...            the rest renumbered, next.idx kept right
//   mervo-box tidy MAILBOX                   drops recordings of less voice than [line]
//                                            min_message_seconds
//   mervo-box mark-heard MAILBOX [N]
//   mervo-box greeting MAILBOX FILE.wav
//   mervo-box add-mailbox NUMBER [--password P]
//   mervo-box password MAILBOX NEW
//   mervo-box web-password                   the passphrase of the web page's login
//   mervo-box serve [--listen ADDR] [--port N]
//
// DIR is the installation directory (default: the current one). Every failure is one line
// "mervo-box: ..." on the error stream and exit code 1; a command line that is not understood
// gives exit code 2.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace box {

inline constexpr const char* kVersion = "1.0";

// Runs mervo-box with the arguments after the program name and returns the exit code. `in`
// gives the passphrase of web-password when it is not a terminal.
int run_box(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
            std::ostream& err);

}  // namespace box
