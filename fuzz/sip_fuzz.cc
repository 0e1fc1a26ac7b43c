// libFuzzer target: what mervo-sip takes from the network. The first byte chooses the entry
// point: even, a datagram at the SIP socket (libre's parser, then the caller's identity and the
// SDP offer as the agent reads them); odd, a packet at the call's RTP socket (the header, then
// telephone events or the jitter buffer and G.711). Nothing may crash, leak or hang.
#include <cstddef>
#include <cstdint>
#include <span>

#include "sip/sip_agent_posix.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> rest(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    sip::inspect_sip_datagram(rest);
  } else {
    sip::inspect_rtp_packet(rest);
  }
  return 0;
}
