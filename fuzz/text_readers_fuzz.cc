// libFuzzer target: the readers of the installation's text files. The input is, in turn, the
// whole of dovuz.ini, an action file, next.idx and mervo.toml, each read the way mervo reads
// it; every way in which a reader may end the program (error 106, a file error) is an ordinary
// outcome, anything else (a crash, a sanitizer report, a hang) is a finding.
#include <cstddef>
#include <cstdint>
#include <string>

#include "callflow/owner_limits.h"
#include "fuzz/fuzz_support.h"
#include "host/exit.h"
#include "host/places.h"
#include "host/text_file.h"
#include "modem/settings.h"
#include "store/next_idx.h"
#include "testkit/fake_host.h"
#include "voice/action_table.h"

namespace {

template <typename F>
void ends_or_returns(F f) {
  try {
    f();
  } catch (const host::ProgramExit&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  testkit::FakeHost h(fuzzing::scratch());
  for (const char* name : {"dovuz.ini", "T.ACT", "next.idx", "mervo.toml"}) {
    fuzzing::put(name, data, size);
  }
  ends_or_returns([&] {
    modem::Settings s = modem::read_settings(h);
    if (s.vsmcode.size() > 3 || s.voicedir.size() > 80 || s.actiondir.size() > 80) std::abort();
  });
  ends_or_returns([&] {
    voice::KeyInput keys;
    keys.loadactions(h, "T.ACT");
    for (int c = 0; c < 256; ++c) {
      keys.action_table.action(static_cast<uint8_t>(c));
      keys.action_table.exit_code(static_cast<uint8_t>(c));
    }
  });
  ends_or_returns([&] { store::read_next_idx(h, "next.idx"); });
  ends_or_returns([&] { callflow::read_owner_limits(h); });
  ends_or_returns([&] {
    host::TextFile t = host::TextFile::from_text(
        h, std::string(reinterpret_cast<const char*>(data), size), host::kDovuzPlace);
    for (int i = 0; i < 64 && !t.eof(); ++i) {
      switch (i % 4) {
        case 0:
          t.read_int();
          break;
        case 1:
          t.read_line(80);
          break;
        case 2:
          t.skip_line();
          break;
        default:
          t.read_char();
          break;
      }
    }
  });
  return 0;
}
