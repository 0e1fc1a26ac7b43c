// libFuzzer target: voi on files it did not make. The first byte chooses what the rest is: a
// voice file for `voi info` and `voi decode`, or a sound file for `voi encode`. A refusal (exit
// code 1 with one "voi:" line) is an ordinary outcome; a crash, a sanitizer report, a hang or
// an exit code other than 0 and 1 is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "fuzz/fuzz_support.h"
#include "tools/voi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const std::string dir = fuzzing::scratch();
  std::ostringstream out, err;
  auto check = [](int code) {
    if (code != tools::kVoiOk && code != tools::kVoiFailed) std::abort();
  };
  if (mode % 2 == 0) {
    fuzzing::put("in.voi", data + 1, size - 1);
    check(tools::run_voi({"info", dir + "/in.voi"}, out, err));
    check(tools::run_voi({"decode", dir + "/in.voi", dir + "/out.wav"}, out, err));
  } else {
    fuzzing::put("in.wav", data + 1, size - 1);
    const char* bits[] = {"2", "3", "4"};
    check(tools::run_voi(
        {"encode", dir + "/in.wav", dir + "/out.voi", "--compression", bits[(mode / 2) % 3]}, out,
        err));
  }
  return 0;
}
