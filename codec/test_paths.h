// Where the tests of the codec find the shared reference recordings: beside the checkout, in
// shared/testdata/voice, located from this source file so any test binary finds them.
#pragma once

#include <filesystem>
#include <string>

namespace codec {

inline std::string referencevoicedir() {
  return (std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "shared" /
          "testdata" / "voice")
      .string();
}

}  // namespace codec
