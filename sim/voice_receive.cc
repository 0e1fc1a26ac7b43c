// Voice receive: the caller's voice from the line into the stream to the host with every 10h
// doubled, held by the host's XOFF, and ended by the host's byte or by the modem.
#include "sim/model_text.h"
#include "sim/modem_model.h"

namespace sim {

void ModemModel::start_reception() {
  if (playing_) line_->playback_ends(playbacks_.back());  // cut off while it played out
  mode_ = Mode::kVoiceRx;
  playing_ = false;
  ++play_gen_;
  ++session_;
  host_xoff_ = false;
  Session r;
  r.index = static_cast<int>(receptions_.size()) + 1;
  r.vsm = vsm_;
  r.start = now_;
  receptions_.push_back(r);
  forget_voice();
  received_bytes_ = 0;
  rec_tail_.clear();
  rec_noetx_ = rec_novcon_ = false;
  log("receive " + std::to_string(r.index) + " begins (AT+VSM=" + std::to_string(vsm_) + ")");
  line_->reception_begins(receptions_.back());
  if (busy_) busy_tone(session_);
}

void ModemModel::voice(std::string_view data) {
  if (mode_ == Mode::kVoiceRx) emit_data(data);
}

void ModemModel::emit_data(std::string_view data) {
  if (data.empty()) return;
  if (keep_voice_) receptions_.back().data += data;
  received_bytes_ += data.size();
  std::string doubled;
  doubled.reserve(data.size() + 16);
  for (char c : data) {
    doubled += c;
    if (c == kDle) doubled += kDle;
  }
  out_ += doubled;
  log("modem< receive " + std::to_string(receptions_.back().index) + " data " +
      std::to_string(data.size()) + " bytes: " + hex(doubled, 1 << 30));
}

void ModemModel::reception_byte(char c) {
  if (c == kXoff) {
    host_xoff_ = true;
    log("  host holds the stream (XOFF)");
    return;
  }
  if (c == kXon) {
    host_xoff_ = false;
    log("  host releases the stream (XON)");
    return;
  }
  // What follows the stopping byte belongs to it: the rest of an "AT" line, or the second byte of
  // a DLE pair (DLE "!" ends a receive without a CR); a lone byte takes nothing with it.
  swallow_ = c == kDle ? Swallow::kByte : (c == 'A' || c == 'a') ? Swallow::kLine : Swallow::kNone;
  end_reception("host sent \"" + escape(std::string(1, c)) + "\"", true);
}

void ModemModel::end_reception(const std::string& why, bool by_host) {
  Session& r = receptions_.back();
  ++session_;
  log("receive " + std::to_string(r.index) + " stops: " + why + "; " +
      std::to_string(received_bytes_) + " data bytes sent");
  if (by_host && !rec_tail_.empty()) emit_data(rec_tail_);
  r.end = now_;
  r.ended_by = why;
  line_->reception_ends(r);
  if (rec_noetx_) {
    log("  no DLE ETX (scenario): the modem stays silent");
    mode_ = Mode::kDead;
    return;
  }
  out_ += kDle;
  out_ += kEtx;
  log("modem< DLE ETX");
  mode_ = Mode::kCommand;
  inline_ = false;
  prev_ = 0;
  if (rec_novcon_) {
    log("  no VCON (scenario)");
  } else {
    result("VCON");
  }
  if (!by_host) swallow_ = Swallow::kNone;
}

}  // namespace sim
