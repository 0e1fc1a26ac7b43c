// Times and lengths of messages as people and scripts read them.
#pragma once

#include <cstdint>
#include <string>

namespace box {

// Local time "2026-12-18 18:40:05".
std::string local_time(int64_t seconds);
// Local time ISO 8601 with offset "2026-12-18T18:40:05+01:00".
std::string iso_time(int64_t seconds);
// "4.2 s".
std::string length_text(double seconds);

}  // namespace box
