// What mervo's exit code says, in words for the call log.
#pragma once

#include <string>

namespace line {

// `signalled`: mervo died of signal `code`.
std::string exit_meaning(bool signalled, int code, int fax_code);

}  // namespace line
