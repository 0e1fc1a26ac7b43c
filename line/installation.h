// Whether a directory is an installation that mervo can answer from: its voice directory with
// the default mailbox and its action directory, where dovuz.ini (or its defaults) puts them.
// mervo-line answers no call from a directory that is none: each call's mervo would end at its
// first prompt with a runtime error while the caller hears nothing.
#pragma once

#include <string>

#include "host/host.h"

namespace line {

// What is missing, "" when nothing is. `h` looks up the installation's files (DOS names, as
// mervo does); a dovuz.ini that cannot be read is left to the settings' own check.
std::string installation_fault(host::Host& h);

// The check at start of the directory `dir` (the working directory stays as it was): -1 to go
// on, else the exit code after a line on standard output.
int check_installation(const std::string& dir);

}  // namespace line
