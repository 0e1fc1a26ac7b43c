// Voice transmit: the host's data into the modem's buffer, played out at the voice rate (when
// paced) with XOFF and XON, what has played handed to the line, and the end on DLE ETX.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "sim/model_text.h"
#include "sim/modem_model.h"

namespace sim {

int ModemModel::play_rate() const {
  if (sc_.pace > 0) return sc_.pace;
  if (sc_.pace < 0) return vsm_rate(vsm_);
  return 0;
}

void ModemModel::start_playback() {
  if (playing_) line_->playback_ends(playbacks_.back());  // cut off while it played out
  mode_ = Mode::kVoiceTx;
  ++session_;
  Session p;
  p.index = static_cast<int>(playbacks_.size()) + 1;
  p.vsm = vsm_;
  p.start = now_;
  playbacks_.push_back(p);
  forget_voice();
  after_dle_ = false;
  play_novcon_ = false;
  played_ = 0;
  played_at_ = now_;
  told_played_ = 0;
  playing_ = play_rate() > 0;
  ++play_gen_;
  next_played_log_ = kPlayedLogStep;
  gap_logged_ = false;
  xoff_sent_ = false;
  overrun_ = 0;
  log("playback " + std::to_string(p.index) + " begins (AT+VSM=" + std::to_string(vsm_) +
      (play_rate() ? ", paced at " + std::to_string(play_rate()) + " bytes/s" : "") + ")");
  line_->playback_begins(playbacks_.back());
  if (busy_) busy_tone(session_);
}

// A piece of the host's data, up to and including the DLE ETX that ends them.
void ModemModel::playback_piece(std::string_view bytes) {
  log("host> playback " + std::to_string(playbacks_.back().index) + " " +
      std::to_string(bytes.size()) + " bytes: " + hex(bytes, 1 << 30));
  update_buffer();  // what has played up to now, before the new bytes join the buffer
  for (char c : bytes) playback_byte(c);
  update_buffer();
}

void ModemModel::playback_byte(char c) {
  if (after_dle_) {
    after_dle_ = false;
    if (c == kDle) {
      playback_data(kDle);
    } else if (c == kEtx) {
      end_playback();
    } else {
      log("  host sent DLE \"" + escape(std::string(1, c)) + "\" during playback: ignored");
    }
  } else if (c == kDle) {
    after_dle_ = true;
  } else {
    playback_data(c);
  }
}

void ModemModel::playback_data(char c) {
  Session& p = playbacks_.back();
  p.data += c;
  line_->playback_data(p);
  if (playing_) return;  // paced: the line hears the bytes as they are played (play_progress)
  told_played_ = static_cast<int64_t>(p.data.size());
  line_->played(p, told_played_);
}

int64_t ModemModel::played_bytes() const {
  if (!playing_) return static_cast<int64_t>(playbacks_.back().data.size());
  return static_cast<int64_t>(played_ + 1e-6);
}

// The paced modem plays its buffer out at the voice rate; the host fills it.
void ModemModel::update_buffer() {
  int rate = play_rate();
  if (!playing_) return;
  Session& p = playbacks_.back();
  double level = static_cast<double>(p.data.size()) - played_;
  played_ += std::min(level, (now_ - played_at_) * rate / 1e6);
  played_at_ = now_;
  level = static_cast<double>(p.data.size()) - played_;
  play_progress();
  if (mode_ != Mode::kVoiceTx) return;  // after the DLE ETX: only the rest is played out
  if (level > sc_.buffer) {
    int64_t lost = static_cast<int64_t>(level) - sc_.buffer;
    if (lost > overrun_) {
      log("  OVERRUN: the playback buffer is full, " + std::to_string(lost - overrun_) +
          " more bytes would be lost");
      overrun_ = lost;
    }
  }
  if (sc_.flow && !xoff_sent_ && level >= sc_.high) {
    xoff_sent_ = true;
    log("  buffer holds " + std::to_string(static_cast<int64_t>(level)) + " bytes: XOFF" +
        (host_ixon_ ? " (the host's output stops)" : ""));
    if (!host_ixon_) out(std::string(1, kXoff));
    uint64_t s = session_;
    at(now_ + static_cast<Micros>((level - sc_.low) * 1e6 / rate) + 1, [this, s] { check_xon(s); });
  }
}

// What happens as the bytes are played: a line in the log every kPlayedLogStep bytes, a gap
// when the buffer runs dry before the end, the line told what the caller has heard; then the
// next moment worth waking for (the line's too).
void ModemModel::play_progress() {
  Session& p = playbacks_.back();
  int64_t played = played_bytes(), arrived = static_cast<int64_t>(p.data.size());
  while (played >= next_played_log_) {
    log("  playback " + std::to_string(p.index) + " played to byte " +
        std::to_string(next_played_log_));
    next_played_log_ += kPlayedLogStep;
  }
  if (mode_ == Mode::kVoiceTx && played >= arrived && arrived > 0 && !gap_logged_) {
    log("  playback " + std::to_string(p.index) + ": buffer empty at byte " +
        std::to_string(played) + ", the caller hears a gap");
    gap_logged_ = true;
  } else if (played < arrived) {
    gap_logged_ = false;
  }
  if (played != told_played_) {
    told_played_ = played;
    line_->played(p, played);
  }
  int64_t next = std::min(next_played_log_, line_->next_played_wanted());
  if (mode_ == Mode::kVoiceTx) next = std::min(next, arrived);  // to see a gap
  next = std::min(next, arrived);
  if (next <= played) return;
  uint64_t g = ++progress_gen_;
  Micros due = played_at_ + static_cast<Micros>(std::ceil((next - played_) * 1e6 / play_rate()));
  at(std::max(due, now_ + 1), [this, g] {
    if (g == progress_gen_ && playing_) update_buffer();
  });
}

void ModemModel::check_xon(uint64_t session) {
  if (session != session_ || !xoff_sent_) return;
  update_buffer();
  double level = static_cast<double>(playbacks_.back().data.size()) - played_;
  if (level <= sc_.low + 0.5) {
    xoff_sent_ = false;
    log("  buffer down to " + std::to_string(static_cast<int64_t>(level)) + " bytes: XON" +
        (host_ixon_ ? " (the host's output goes on)" : ""));
    if (!host_ixon_) out(std::string(1, kXon));
    return;
  }
  at(now_ + static_cast<Micros>((level - sc_.low) * 1e6 / play_rate()) + 1,
     [this, session] { check_xon(session); });
}

void ModemModel::end_playback() {
  update_buffer();
  Session& p = playbacks_.back();
  p.end = now_;
  p.ended_by = "DLE ETX";
  log(describe_playback(p));
  if (overrun_)
    log("  playback " + std::to_string(p.index) + " overran by " + std::to_string(overrun_) +
        " bytes");
  ++session_;
  mode_ = Mode::kCommand;
  inline_ = false;
  prev_ = 0;
  int rate = play_rate();
  double level = static_cast<double>(p.data.size()) - played_;
  Micros drain = rate ? static_cast<Micros>(std::ceil(level * 1e6 / rate)) : 0;
  // A modem that had stopped the host with XOFF lets it go again before it answers.
  bool xon = xoff_sent_;
  xoff_sent_ = false;
  int index = p.index;
  uint64_t g = play_gen_;
  auto answer = [this, xon, index, g] {
    if (g != play_gen_) return;  // a DTR drop or a new session came first
    if (playing_) {
      update_buffer();
      playing_ = false;
      log("  playback " + std::to_string(index) + " played out");
    }
    line_->playback_ends(playbacks_[static_cast<size_t>(index) - 1]);
    if (xon && !host_ixon_) out(std::string(1, kXon));
    if (play_novcon_) {
      log("  no VCON (scenario)");
      return;
    }
    result("VCON");
  };
  if (drain > 0)
    at(now_ + drain, answer);
  else
    answer();
}

std::string ModemModel::describe_playback(const Session& p) {
  char h[20];
  snprintf(h, sizeof h, "%016llx", static_cast<unsigned long long>(fnv1a64(p.data)));
  std::string id = find_id(p.data);
  return "playback " + std::to_string(p.index) + ": " + std::to_string(p.data.size()) +
         " bytes, fnv1a64 " + h + ", AT+VSM=" + std::to_string(p.vsm) +
         (id.empty() ? "" : ", id " + id) + ", first bytes " + hex(p.data, 16);
}

}  // namespace sim
