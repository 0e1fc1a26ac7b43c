#include "voice/modem_voice_engine.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "host/exit.h"
#include "host/places.h"
#include "modem/voice_mode.h"
#include "voice/block_reader.h"
#include "voice/playback_lead.h"
#include "voice/record_file.h"

namespace voice {

namespace {

constexpr size_t kMaxName = 80;
constexpr uint8_t kDle = 16;
constexpr uint8_t kEtx = 3;
constexpr int32_t kSecondsPerDay = 24 * 3600;
// Playback: XON/XOFF both ways. Recording and detection: XON/XOFF on receive only, so that the
// bytes 11h and 13h in the modem's data reach us as data.
constexpr uint8_t kFlowPlay = 9;
constexpr uint8_t kFlowReceive = 8;
// A queue toward the modem that does not go down for this long is no longer waited for (see
// PlaybackLead): the writes then wait in the device, as its flow control says.
constexpr int kStallMs = 1000;
// Recording and detection take the modem's bytes in batches: while the stream flows, a pass
// that found nothing sleeps this long and the bytes wait in the device, rather than waking at
// every arrival of a few dozen bytes (about a hundred a second at 3600 bytes/s). Every byte
// still gets its own pass; a key in the stream, and 'e' at the console, which is looked at in
// those passes, are acted on at most this much later.
constexpr int kGatherMs = 50;
// A voice file too short to hold a compression byte at offset 10 holds no voice data either;
// it is played as if the byte were 2, the usual 3-bit ADPCM, rather than with whatever an
// earlier file left in the transfer buffer.
constexpr int kShortFileVsm = 3;

using host::kPlayClosePlace;
using host::kPlayFirstClosePlace;
using host::kPlayFirstReadPlace;
using host::kPlayOpenPlace;
using host::kPlayReadPlace;
using host::kPlayReopenPlace;
using host::kRecordCreatePlace;

const std::string kEndOfData{static_cast<char>(kDle), static_cast<char>(kEtx)};
constexpr std::string_view kStopRequest = "AT|";

// The receive rule of recording and detection, applied to each character read from the modem.
class ReceiveRule {
 public:
  ReceiveRule(KeyInput& keys, modem::ModemLink& link, host::Console& console, int16_t port)
      : keys_(keys), link_(link), console_(console), port_(port) {}

  // Returns true when `c` was the second DLE of a DLE DLE pair, which stands with the first for
  // one data byte 16 and is not stored.
  bool receive(uint8_t c) {
    if (after_dle_ && c == kEtx) done = true;
    if (after_dle_ && event_key(c) && keys_.dtmfevent(console_, c))
      link_.sendcmd(port_, kStopRequest);
    if (console_.key_pressed() && console_.read_key() == 'e') link_.sendcmd(port_, kStopRequest);
    bool pair = after_dle_ && c == kDle;
    after_dle_ = !pair && c == kDle;
    return pair;
  }

  bool done = false;  // the closing DLE ETX has been read
  // The character before was an unpaired DLE: the next one pairs with it.
  bool after_dle() const { return after_dle_; }

 private:
  KeyInput& keys_;
  modem::ModemLink& link_;
  host::Console& console_;
  int16_t port_;
  bool after_dle_ = false;  // the character before was an unpaired DLE
};

}  // namespace

void ModemVoiceEngine::voicemodeon() {
  modem::voicemodeon(link_, settings_);
}
void ModemVoiceEngine::voicemodeoff() {
  modem::voicemodeoff(link_, settings_);
}
void ModemVoiceEngine::beep() {
  modem::beep(link_, settings_);
}

std::unique_ptr<host::File> ModemVoiceEngine::open_voice(std::string_view name, host::OpenMode mode,
                                                         host::Place place) {
  std::unique_ptr<host::File> file;
  if (int err = host_.files().open(name, mode, &file)) host::run_error(host_.console(), err, place);
  return file;
}

void ModemVoiceEngine::playvoice(std::string_view voicefile, std::string_view actionfile,
                                 std::string_view line, KeyInput& keys) {
  host::Console& console = host_.console();
  const std::string name(voicefile.substr(0, kMaxName));
  const int16_t port = settings_.comport;
  if (!keys.hidetrace) console.write_line("MERVO: Playing " + name + ".");
  keys.loadactions(host_, actionfile);

  // The first block only tells the compression code; the data are read again from the start.
  std::unique_ptr<host::File> file = open_voice(name, host::OpenMode::kReadWrite, kPlayOpenPlace);
  size_t count = 0;
  if (int err = file->read(voicebuffer_, kBlockSize, &count)) {
    host::run_error(console, err, kPlayFirstReadPlace);
  }
  if (int err = file->close()) host::run_error(console, err, kPlayFirstClosePlace);
  file = open_voice(name, host::OpenMode::kReadWrite, kPlayReopenPlace);
  const int vsm = count > codec::kCompressionByteOffset
                      ? voicebuffer_[codec::kCompressionByteOffset] + 1
                      : kShortFileVsm;
  const std::string compression = std::to_string(vsm);

  modem::voiceconnect(link_, settings_, "VTX", compression, line.substr(0, 3));
  while (link_.portready(port)) link_.portread(port);  // nothing before the data counts
  link_.portflow(port, kFlowPlay);

  bool after_dle = false;
  bool stop = false;
  keys.dtmfbuffer.clear();
  // The received bytes (a DLE and an event key go to dtmfevent) and the console ('e'), after
  // every wait: no byte is written once the key that completes the input has been read.
  auto look = [&] {
    while (link_.portready(port)) {
      link_.portread(port);
      uint8_t r = link_.lastchar;
      if (after_dle && event_key(r) && keys.dtmfevent(console, r)) stop = true;
      after_dle = r == kDle;
    }
    if (console.key_pressed() && console.read_key() == 'e') stop = true;
  };
  host::SerialPort* serial = &host_.serial(port);
  PlaybackLead lead(*serial, host_.clock(), PlaybackLead::rate_for_vsm(vsm), kStallMs);
  auto sleep = [&](int ms) {
    host_.idle({.port = serial, .keys = true, .ms = ms});
    look();
  };

  // The data go out in pieces of line bytes (a data byte 16 doubled, the pair never split), one
  // write per look, each as large as the lead leaves room for. The file is read block by block
  // as the pieces need it; the first block's data start behind the header.
  BlockReader reader(*file, count > 0);
  size_t position = codec::kVoiceHeaderSize;
  bool first_block = true;
  count = 0;
  std::vector<uint8_t> piece;  // made, not yet taken by the device
  piece.reserve(lead.bound() + 1);
  bool mid_pair = false;  // the device took the first DLE of a pair and not the second
  auto at_end = [&] { return position >= count && reader.ateof(); };
  // The longest start of the piece of at most `limit` bytes that does not end inside a pair.
  auto boundary = [&](size_t limit) {
    size_t at = mid_pair ? 1 : 0;
    if (at > limit) return size_t{0};
    for (size_t next; at < piece.size(); at = next) {
      next = at + (piece[at] == kDle ? 2 : 1);
      if (next > limit) break;
    }
    return std::min(at, piece.size());
  };
  auto fill = [&](size_t room) {
    while (piece.size() < room) {
      if (position >= count) {
        if (reader.ateof()) return;
        if (int err = reader.next(voicebuffer_, &count)) {
          host::run_error(console, err, kPlayReadPlace);
        }
        position = first_block ? codec::kVoiceHeaderSize : 0;
        first_block = false;
        continue;
      }
      const uint8_t c = voicebuffer_[position];
      if (c == kDle && piece.size() + 2 > room && !piece.empty()) return;
      piece.push_back(c);
      if (c == kDle) piece.push_back(c);
      ++position;
    }
  };
  // While the modem holds us off for good, the writes wait in the device (portwrite), as its
  // flow control says.
  auto write_waiting = [&] {
    if (piece.empty()) fill(lead.bound());
    link_.portwrite(port, piece.data(), piece.size());
    piece.clear();
    mid_pair = false;
    look();
  };
  while (!stop) {
    size_t room = lead.room();
    // A sliver of room waits for more, unless it takes the rest of the file.
    if (room < lead.least() && !(at_end() && piece.size() <= room)) room = 0;
    if (room > 0) fill(room);
    if (piece.empty() && at_end()) break;
    if (room == 0) {
      const int ms = lead.ms_for_room();
      if (lead.held()) {
        write_waiting();
      } else {
        sleep(ms);
      }
      continue;
    }
    // A piece left over from a write the device did not take whole goes out within the room.
    const size_t offer = boundary(std::min(room, piece.size()));
    const size_t taken = std::min(serial->write_some(piece.data(), offer), offer);
    // The voice bytes that went: a pair of DLEs is one, begun or whole.
    size_t voice = 0;
    for (size_t at = mid_pair ? 1 : 0; at < taken; at += piece[at] == kDle ? 2 : 1) ++voice;
    if (taken > 0) mid_pair = boundary(taken) != taken;
    piece.erase(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(taken));
    const int ms = lead.ms_after_write(taken, piece.size(), voice);
    if (lead.held()) {
      write_waiting();
    } else if (ms > 0) {
      sleep(ms);
    } else {
      look();
    }
  }
  // The second half of a pair whose first went out, so that the DLE ETX reads as the end.
  if (mid_pair) link_.portwrite(port, piece.data(), 1);
  if (int err = file->close()) host::run_error(console, err, kPlayClosePlace);
  // The whole file went out: the end of the data waits until the device has sent the voice, so
  // that keys pressed until then still count and VCON comes soon after.
  while (!stop) {
    const int ms = lead.ms_before_end();
    if (ms <= 0) break;
    sleep(ms);
  }

  link_.sendcmd(port, kEndOfData);
  link_.waitfor(port, "VCON", settings_.replytimeout);
  if (keys.dtmfbuffer.empty()) keys.dtmfbuffer = "f";
}

void ModemVoiceEngine::recordvoice(std::string_view voicefile, std::string_view actionfile,
                                   KeyInput& keys) {
  host::Console& console = host_.console();
  const std::string name(voicefile.substr(0, kMaxName));
  const int16_t port = settings_.comport;
  console.write_line("MERVO: Recording " + name + ".");
  keys.loadactions(host_, actionfile);
  recording_lock_.reset();  // the last recording has been filed or kept by now
  recorded_file.clear();
  std::unique_ptr<host::File> file =
      create_recording(host_, name, kRecordCreatePlace, &recording_lock_, &recorded_file);
  // The receive mask goes on before AT+VRX: the modem streams right behind its CONNECT, and
  // with the playback's XON/XOFF still on, data bytes 11h and 13h would be taken as flow
  // control (lost from the recording, and our output stopped).
  link_.portflow(port, kFlowReceive);
  modem::voiceconnect(link_, settings_, "VRX", settings_.vsmcode, "2");

  putheader(voicebuffer_);
  voicebuffer_[codec::kCompressionByteOffset] = codec::compression_byte(settings_.vsmcode);
  RecordFile out(host_, std::move(file), recorded_file, voicebuffer_);
  ReceiveRule rule(keys, link_, console, port);
  size_t position = codec::kVoiceHeaderSize;  // where the next stored character falls in its block
  uint16_t blocks = 0;                        // full blocks so far
  keys.dtmfbuffer.clear();
  host::SerialPort* serial = &host_.serial(port);
  try {
    while (!rule.done) {
      if (!link_.portready(port)) {
        // Only a received byte can change anything here.
        host_.idle({.port = serial, .gather_ms = kGatherMs});
        continue;
      }
      link_.portread(port);
      const uint8_t c = link_.lastchar;
      // The second DLE of a pair is not stored (the first stands for the data byte 16), nor
      // the ETX of the closing pair. The byte goes to the file before the rule acts on it, so
      // that it is there also when the stop request it causes fails.
      const bool pair = rule.after_dle() && c == kDle;
      if (!pair && !(rule.after_dle() && c == kEtx)) out.append(c);
      rule.receive(c);
      if (pair) continue;
      if (++position == kBlockSize) {
        position = 0;
        ++blocks;
        if (settings_.maxrecblocks > 0 && blocks == settings_.maxrecblocks) {
          link_.sendcmd(port, kStopRequest);
        }
      }
    }
  } catch (const host::LineFailure&) {
    // The line went away, or the modem stopped taking our stop request: what came so far is
    // the caller's message, every byte of it (there is no closing pair to leave out).
    out.finish_whole();
    throw;
  }
  out.finish();

  link_.waitfor(port, "VCON", settings_.replytimeout);
  if (keys.dtmfbuffer.empty()) keys.dtmfbuffer = "f";
}

void ModemVoiceEngine::detecttones(std::string_view actionfile, int16_t seconds, KeyInput& keys) {
  host::Console& console = host_.console();
  const int16_t port = settings_.comport;
  console.write_line("MERVO: Detecting tones.");
  const int32_t start = host_.clock().now().day_second();
  const int32_t deadline = start + seconds;
  keys.loadactions(host_, actionfile);
  link_.portflow(port, kFlowReceive);  // before AT+VRX, as in recordvoice
  modem::voiceconnect(link_, settings_, "VRX", settings_.vsmcode, "2");

  ReceiveRule rule(keys, link_, console, port);
  keys.dtmfbuffer.clear();
  host::SerialPort* serial = &host_.serial(port);
  do {
    bool received = link_.portready(port);
    if (received) {
      link_.portread(port);
      rule.receive(link_.lastchar);  // the voice data themselves are thrown away
    }
    int32_t now = host_.clock().now().day_second();
    if (now < start) now += kSecondsPerDay;  // the clock went past midnight
    const bool late = now > deadline;
    if (late) link_.sendcmd(port, kStopRequest);
    if (!rule.done && !received) {
      if (late) {
        // Every pass asks again; a pass without a byte waits for the next byte or the next
        // second, so a modem that ignores the request gets one a second, not a flood.
        host_.idle({.port = serial, .second = true});
      } else {
        // Until the deadline only a byte can change anything, and then the clock at the
        // second after it: sleep until one of them, taking the stream in batches.
        host_.idle(
            {.port = serial, .timeout = host::Timeout{start, seconds}, .gather_ms = kGatherMs});
      }
    }
  } while (!rule.done);

  link_.waitfor(port, "VCON", settings_.replytimeout);
  if (keys.dtmfbuffer.empty()) keys.dtmfbuffer = "f";
}

}  // namespace voice
