/*
 * Plays the engine's part in call flow tests, taking keys from a queue and writing down what was
 * asked of it. Each operation passes through next first; a voice operation then does its console
 * and file work, lets collect feed the caller's KeyInput, and logs last, with the buffer that came
 * out. The log doubles as the operation counter, so an operation that ends the program early is
 * not counted.
 */
#include "testkit/scripted_voice_engine.h"

#include <memory>
#include <stdexcept>

#include "host/exit.h"
#include "host/places.h"
#include "voice/record_file.h"
#include "voice/voice_file.h"

namespace testkit {

// The stand-in engine reports a voice file it cannot open, create or write at the real
// engine's places.
using host::kPlayOpenPlace;
using host::kRecordCreatePlace;
using host::kRecordWritePlace;

void ScriptedVoiceEngine::script(std::vector<std::string> entries) {
  // Entries join the end of the queue, so a second call adds to the script rather than replacing
  // it.
  for (std::string& e : entries) script_.push_back(std::move(e));
}

void ScriptedVoiceEngine::next() {
  // The check comes before the operation's own log line: with a limit of 2000, the 2000th
  // operation still runs and the 2001st throws.
  if (log.size() >= max_operations) {
    throw std::runtime_error("scripted voice engine: more than " + std::to_string(max_operations) +
                             " operations");
  }
}

void ScriptedVoiceEngine::collect(voice::KeyInput& keys) {
  std::string entry;
  if (!script_.empty()) {
    // The whole entry leaves the queue before its first key is used, so leftover keys cannot reach
    // the next operation.
    entry = std::move(script_.front());
    script_.pop_front();
  }
  keys.dtmfbuffer.clear();
  for (char c : entry) {
    if (keys.dtmfevent(host_.console(), static_cast<uint8_t>(c))) break;
  }
  if (keys.dtmfbuffer.empty()) keys.dtmfbuffer = "f";
}

void ScriptedVoiceEngine::voicemodeon() {
  next();
  log.push_back("on");
}

void ScriptedVoiceEngine::voicemodeoff() {
  next();
  log.push_back("off");
}

void ScriptedVoiceEngine::beep() {
  next();
  log.push_back("beep");
}

void ScriptedVoiceEngine::playvoice(std::string_view voicefile, std::string_view actionfile,
                                    std::string_view line, voice::KeyInput& keys) {
  next();
  if (!keys.hidetrace) host_.console().write_line("MERVO: Playing " + std::string(voicefile) + ".");
  keys.loadactions(host_, actionfile);
  std::unique_ptr<host::File> f;
  int err = host_.files().open(voicefile, host::OpenMode::kReadWrite, &f);
  // f is used right below, so this relies on run_error not returning.
  if (err != host::kOk) host::run_error(host_.console(), err, kPlayOpenPlace);
  f->close();
  collect(keys);
  played.emplace_back(voicefile);
  log.push_back("play " + std::string(voicefile) + " " + std::string(actionfile) + " " +
                std::string(line) + " -> " + keys.dtmfbuffer);
}

void ScriptedVoiceEngine::recordvoice(std::string_view voicefile, std::string_view actionfile,
                                      voice::KeyInput& keys) {
  next();
  host_.console().write_line("MERVO: Recording " + std::string(voicefile) + ".");
  keys.loadactions(host_, actionfile);
  std::unique_ptr<host::File> f;
  int err = host::kOk;
  if (private_files) {
    lock_.reset();
    f = voice::create_recording(host_, voicefile, kRecordCreatePlace, &lock_, &recorded_file);
  } else {
    err = host_.files().open(voicefile, host::OpenMode::kCreate, &f);
    if (err != host::kOk) host::run_error(host_.console(), err, kRecordCreatePlace);
    recorded_file = std::string(voicefile);
  }
  ++recordings_;
  std::string data(voice::kVoiceFileHeader.begin(), voice::kVoiceFileHeader.end());
  data[codec::kCompressionByteOffset] = 2;
  // The count has already risen here, so the first default text is "message 1" and each later one
  // differs.
  data += recording.empty() ? "message " + std::to_string(recordings_) : recording;
  size_t put = 0;
  err = f->write(reinterpret_cast<const uint8_t*>(data.data()), data.size(), &put);
  if (err != host::kOk) host::run_error(host_.console(), err, kRecordWritePlace);
  f->close();
  if (end_in_recording != 0) {
    int code = end_in_recording;
    // Cleared before the exit so that it strikes one recording only. The keys are not collected,
    // so the script entry stays queued for the next operation.
    end_in_recording = 0;
    host::exit_program(code);
  }
  collect(keys);
  log.push_back("record " + std::string(voicefile) + " " + std::string(actionfile) + " -> " +
                keys.dtmfbuffer);
}

void ScriptedVoiceEngine::detecttones(std::string_view actionfile, int16_t seconds,
                                      voice::KeyInput& keys) {
  next();
  host_.console().write_line("MERVO: Detecting tones.");
  keys.loadactions(host_, actionfile);
  collect(keys);
  log.push_back("detect " + std::string(actionfile) + " " + std::to_string(seconds) + " -> " +
                keys.dtmfbuffer);
}

}  // namespace testkit
