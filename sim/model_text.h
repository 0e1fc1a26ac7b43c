// Small text helpers the modem model's files share for the log.
#pragma once

#include <string>
#include <string_view>

namespace sim {

// Bytes in hexadecimal, at most `max` of them ("10 03 ...").
std::string hex(std::string_view b, size_t max);
// ASCII upper case, for matching commands.
std::string upper(std::string s);
// The "{id:NAME}" marker a test may embed in a voice file's data ("" for none).
std::string find_id(std::string_view data);

}  // namespace sim
