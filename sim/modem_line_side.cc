// The modem's side of the telephone line: the hook, what the line tells the modem (rings, the
// caller-ID lines, the caller's tones, a far end that hangs up) and the busy tone it reports.
#include <cstdio>
#include <ctime>

#include "sim/modem_model.h"

namespace sim {

void ModemModel::set_hook(bool off, const std::string& why) {
  if (off == off_hook_) return;
  off_hook_ = off;
  log(std::string("line ") + (off ? "off-hook" : "on-hook") + " (" + why + ")");
  if (off) {
    spells_.push_back({now_, -1});
  } else {
    if (!spells_.empty()) spells_.back().second = now_;
    busy_ = false;  // the busy tone ends with the call
  }
  line_->hook(off);
}

void ModemModel::ring() {
  if (mode_ == Mode::kCommand)
    result("RING");
  else
    log("the line rings; the modem is not in command mode and says nothing");
}

void ModemModel::caller_id(const CallerId& c) {
  std::string date = c.date, time = c.time;
  if (date.empty() || time.empty()) {
    time_t t = ::time(nullptr);
    tm lt;
    localtime_r(&t, &lt);
    char b[32];
    if (date.empty()) {
      snprintf(b, sizeof b, "%02d%02d", lt.tm_mon + 1, lt.tm_mday);
      date = b;
    }
    if (time.empty()) {
      snprintf(b, sizeof b, "%02d%02d", lt.tm_hour, lt.tm_min);
      time = b;
    }
  }
  std::string text;
  if (c.form == CallerId::kFields) {
    text = "\r\nDATE = " + date + "\r\nTIME = " + time + "\r\n";
    if (!c.number.empty()) text += "NMBR = " + c.number + "\r\n";
    if (!c.name.empty()) text += "NAME = " + c.name + "\r\n";
  } else {
    text = "\r\nCALLER NUMBER: " + c.number + "\r\n";
    if (!c.name.empty()) text += "\r\nCALLER NAME: " + c.name + "\r\n";
  }
  if (mode_ == Mode::kCommand) out(text);
}

void ModemModel::tone(char event) {
  // Reported in a voice session, and while a playback's buffer plays out after its DLE ETX.
  if (mode_ != Mode::kVoiceTx && mode_ != Mode::kVoiceRx && !playing_) {
    log("tone \"" + escape(std::string(1, event)) + "\" outside a voice session: not reported");
    return;
  }
  out(std::string{kDle, event});
}

void ModemModel::far_end_hangs_up(const std::string& how) {
  if (busy_) return;
  busy_ = true;
  log("the caller hangs up (" + how + "): the line gives a busy tone");
  if (mode_ == Mode::kData) {
    mode_ = Mode::kCommand;
    inline_ = false;
    prev_ = 0;
    result("NO CARRIER");
    set_hook(false, "carrier lost");
  } else if (mode_ == Mode::kVoiceTx || mode_ == Mode::kVoiceRx) {
    busy_tone(session_);
  }
}

// The modem reports the busy tone (DLE b) in the voice stream, once a second while it lasts.
void ModemModel::busy_tone(uint64_t session) {
  if (session != session_ || !busy_) return;
  if (mode_ != Mode::kVoiceTx && mode_ != Mode::kVoiceRx) return;
  out_ += std::string{kDle, 'b'};
  log("modem< DLE b (busy tone)");
  at(now_ + kSecond, [this, session] { busy_tone(session); });
}

}  // namespace sim
