// The caller's RTP packets: a small jitter buffer for the voice, and RFC 4733 telephone
// events turned into the modem's key characters.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace sip {

// RFC 4733: the key of an event code (0-9, *, #, A-D), or 0 for one that is no key.
char telephone_event_key(int event);

// Telephone events of one call: a key is reported once, when its first packet comes (every
// packet of an event repeats it, with the same timestamp; the end is sent three times).
class TelephoneEvents {
 public:
  // The payload of one telephone-event packet and its RTP timestamp: the key it starts, or 0.
  char take(uint32_t timestamp, std::span<const uint8_t> payload);

 private:
  std::optional<uint32_t> last_ts_;
};

// Voice frames in the order of their sequence numbers, played out one per 20 ms tick after a
// short fill. A lost frame gives silence; a frame that comes too late, a duplicate or one far
// out of order is dropped; a jump in the sequence (a new source) starts afresh.
class JitterBuffer {
 public:
  explicit JitterBuffer(size_t fill_frames = 3, size_t max_frames = 50)
      : fill_(fill_frames), max_(max_frames) {}
  void put(uint16_t seq, std::span<const uint8_t> payload);
  // The next frame's payload, or nothing (silence) while filling or for a lost frame.
  std::optional<std::vector<uint8_t>> get();
  void clear();
  size_t size() const { return frames_.size(); }

 private:
  size_t fill_, max_;
  std::map<uint32_t, std::vector<uint8_t>> frames_;  // by extended sequence number
  bool playing_ = false;
  uint32_t next_ = 0;  // extended sequence number to play next
  bool seen_ = false;
  uint32_t highest_ = 0;  // extended sequence number of the newest frame
};

}  // namespace sip
