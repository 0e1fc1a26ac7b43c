// libFuzzer target: the recording path. The input is what the modem sends after its CONNECT
// (voice data, DLE-shielded events, the closing DLE ETX or none); the recording runs on the
// fake host against a scripted modem, and the file it leaves is compared with the stream's
// data as the shielding rules give them: DLE DLE is one byte 16, DLE ETX ends the stream and
// is not stored, a DLE before anything else stays with that byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_support.h"
#include "host/exit.h"
#include "modem/modem_link.h"
#include "modem/settings.h"
#include "testkit/fake_host.h"
#include "testkit/voice_fixture.h"
#include "voice/modem_voice_engine.h"

namespace {

// The data bytes of a stream up to its closing DLE ETX; *closed tells whether it had one.
std::string unshield(const std::string& stream, bool* closed) {
  std::string out;
  *closed = false;
  for (size_t i = 0; i < stream.size(); ++i) {
    char c = stream[i];
    if (c == testkit::kDle && i + 1 < stream.size()) {
      char next = stream[i + 1];
      if (next == testkit::kEtx) {
        *closed = true;
        return out;
      }
      out += c;
      if (next == testkit::kDle) ++i;  // the pair stands for one byte 16
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string stream(reinterpret_cast<const char*>(data), size);
  testkit::FakeHost h(fuzzing::scratch());
  fuzzing::put("T.ACT", reinterpret_cast<const uint8_t*>("1\r\n"), 3);
  modem::Settings s;
  s.maxrecblocks = 0;
  modem::ModemLink link(h, modem::Echo::kInWaitfor);
  voice::ModemVoiceEngine engine(h, link, s);
  testkit::ModemPeer peer(h);
  peer.rx_stream = stream;
  peer.on_stop = "";  // only the stream itself closes
  voice::KeyInput keys;
  bool ended = false;
  try {
    engine.recordvoice("R.VOI", "T.ACT", keys);
  } catch (const host::ProgramExit&) {
    ended = true;  // no VCON in time
  } catch (const testkit::FakeHost::Deadlock&) {
    ended = true;  // a stream that never closes: nothing more will come
  }
  bool closed = false;
  const std::string expected = unshield(stream, &closed);
  if (closed) {
    const std::string file = testkit::read_file(h.files().host_path(engine.recorded_file));
    if (file.size() != 16 + expected.size() || file.compare(16, std::string::npos, expected) != 0) {
      std::abort();
    }
  }
  std::filesystem::remove(h.files().host_path(engine.recorded_file));
  (void)ended;
  return 0;
}
