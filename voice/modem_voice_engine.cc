#include "voice/modem_voice_engine.h"

#include <memory>
#include <string>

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
// Playback sends the voice data in runs of at most this many file bytes (a data byte 16 goes
// out doubled within its run, so a DLE pair is never split), one port write per run, and looks
// at the modem and the console after each run. One write(2) and one look per byte cost about
// 2 % of a core at the modem's pace; per run of 32 it is a thirty-second of that. A completing
// key or 'e' stops the data at the end of the run in which it was read: at most 32 bytes
// later than a look after every byte would, about 7 ms of voice at 4800 bytes/s, while the
// device (on a serial port up to the lead of PlaybackLead, 100 ms) and the modem hold more than
// that unplayed.
constexpr size_t kRunBytes = 32;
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

  size_t position = codec::kVoiceHeaderSize;
  bool after_dle = false;
  bool stop = false;
  keys.dtmfbuffer.clear();
  // The received bytes (a DLE and an event key go to dtmfevent) and the console ('e'), after
  // every run and after every wait for the modem to catch up.
  auto look = [&] {
    while (link_.portready(port)) {
      link_.portread(port);
      uint8_t r = link_.lastchar;
      if (after_dle && event_key(r) && keys.dtmfevent(console, r)) stop = true;
      after_dle = r == kDle;
    }
    if (console.key_pressed() && console.read_key() == 'e') stop = true;
  };
  // Sleeps while the lead says so, waking for the modem's bytes and the console's keys.
  host::SerialPort* serial = &host_.serial(port);
  PlaybackLead lead(*serial, PlaybackLead::rate_for_vsm(vsm), kStallMs);
  auto hold_back = [&](auto ms_to_wait) {
    while (!stop) {
      int ms = ms_to_wait();
      if (ms <= 0) break;
      host_.idle({.port = serial, .keys = true, .ms = ms});
      look();
    }
  };
  BlockReader reader(*file, count > 0);
  while (!reader.ateof() && !stop) {
    if (int err = reader.next(voicebuffer_, &count)) host::run_error(console, err, kPlayReadPlace);
    // One run at a time, looking at the modem and the console after each: no byte is sent
    // after the key that completes the input has been read. On a port that reports its queue,
    // a run waits while it would take the lead over the modem past its bound. While the modem
    // holds us off with XOFF, portwrite waits in the operating system.
    while (position < count && !stop) {
      uint8_t run[2 * kRunBytes];
      size_t n = 0;
      for (size_t taken = 0; taken < kRunBytes && position < count; ++taken, ++position) {
        uint8_t c = voicebuffer_[position];
        run[n++] = c;
        if (c == kDle) run[n++] = c;
      }
      hold_back([&] { return lead.ms_before(n); });
      if (stop) break;
      link_.portwrite(port, run, n);
      look();
    }
    position = 0;
  }
  if (int err = file->close()) host::run_error(console, err, kPlayClosePlace);
  // The whole file went out: the end of the data waits until the device has sent the voice, so
  // that keys pressed until then still count and VCON comes soon after.
  hold_back([&] { return lead.ms_before_end(); });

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
