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

// Telephone events of one call: a key is reported once, when the first packet of its event
// comes. Every packet of an event carries the timestamp of its start (the end is sent three
// times); a packet older than the newest event is a late one of an event already reported; an
// event held past its 16-bit duration goes on in segments under new timestamps without the
// marker bit, still one key.
class TelephoneEvents {
 public:
  // One telephone-event packet (its RTP timestamp, marker bit and payload): the key it starts,
  // or 0.
  char take(uint32_t timestamp, bool marker, std::span<const uint8_t> payload);

 private:
  struct Event {
    uint32_t timestamp = 0;
    uint8_t code = 0;
    bool ended = false;
  };
  std::optional<Event> last_;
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
