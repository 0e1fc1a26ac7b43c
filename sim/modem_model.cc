// The model's clock, its log and output, and the host's bytes taken by mode.
#include "sim/modem_model.h"

#include <cstdio>
#include <optional>
#include <utility>

#include "codec/voice_header.h"
#include "sim/model_text.h"

namespace sim {

int vsm_rate(int vsm) {
  std::optional<codec::Compression> c = codec::compression_for_vsm(vsm);
  return c ? c->rate : 4800;
}

int vsm_bits(int vsm) {
  std::optional<codec::Compression> c = codec::compression_for_vsm(vsm);
  return c ? c->bits : 0;
}

namespace {

// The line of a model attached to none: nothing rings, nobody listens.
class QuietLine : public Line {
 public:
  void start(ModemSide&) override {}
  void hook(bool) override {}
  void playback_begins(const Session&) override {}
  void playback_data(const Session&) override {}
  void played(const Session&, int64_t) override {}
  void playback_ends(const Session&) override {}
  void reception_begins(const Session&) override {}
  void reception_ends(const Session&) override {}
};

// One instance serves every unattached model, which works because it keeps no state.
QuietLine quiet_line;

}  // namespace

ModemModel::ModemModel(const Scenario& s) : sc_(s), line_(&quiet_line), echo_(s.echo) {
  // Both vectors run parallel to the scenario's lists and are sized once, so the scenario must not
  // gain rules or events afterwards.
  rule_matched_.assign(sc_.rules.size(), 0);
  event_generation_.assign(sc_.events.size(), 0);
}

// Only queues: fn runs from the loop in advance(), even if its time has already passed. Tasks with
// equal times run in the order they were queued, by seq_.
void ModemModel::at(Micros due, std::function<void()> fn) {
  tasks_.push(Task{due, seq_++, std::move(fn)});
}

void ModemModel::log(const std::string& text) {
  char stamp[32];
  snprintf(stamp, sizeof stamp, "%9.3f ", now_ / 1e6);
  log_ += stamp;
  log_ += text;
  log_ += '\n';
}

// Without keep_voice: the data of every session but the newest of each kind goes (the line has
// had what it wanted of them; the newest playback may still be playing out).
void ModemModel::forget_voice() {
  if (keep_voice_) return;
  for (std::vector<Session>* kind : {&playbacks_, &receptions_})
    for (size_t i = 0; i + 1 < kind->size(); ++i) Bytes().swap((*kind)[i].data);
}

void ModemModel::out(std::string_view bytes) {
  if (bytes.empty()) return;
  // Held echo goes first, so the host sees its command echoed before the reply to it.
  flush_echo();
  out_ += bytes;
  if (mode_ == Mode::kVoiceRx) return;  // the data stream logs itself, in hexadecimal
  log("modem< \"" + escape(bytes) + "\"");
}

void ModemModel::flush_echo() {
  if (echo_pending_.empty()) return;
  out_ += echo_pending_;
  log("modem< echo \"" + escape(echo_pending_) + "\"");
  echo_pending_.clear();
}

void ModemModel::start(Micros now) {
  now_ = now;
  log(std::string("modem ready, echo ") + (echo_ ? "on" : "off"));
  for (size_t e = 0; e < sc_.events.size(); ++e)
    if (!sc_.events[e].after) arm_event(e, now_);
  // Started last, because the line may call back at once and then finds the clock set and the
  // events armed.
  line_->start(*this);
}

void ModemModel::advance(Micros now) {
  // Late calls do not replay the time between: a task due at 1 s that first runs at 5 s sees now_
  // as 5 s, and a repeat it sets for now_ + kSecond comes at 6 s.
  if (now > now_) now_ = now;
  while (!tasks_.empty() && tasks_.top().due <= now_) {
    // Copied and popped before the call, because fn may queue tasks and reorder the heap. A task
    // it queues for now_ or earlier runs in this same loop.
    Task t = tasks_.top();
    tasks_.pop();
    t.fn();
  }
}

std::optional<Micros> ModemModel::next_due() const {
  if (tasks_.empty()) return std::nullopt;
  return tasks_.top().due;
}

Bytes ModemModel::take_output() {
  if (host_xoff_) return "";
  Bytes b;
  b.swap(out_);
  return b;
}

Bytes ModemModel::take_keys() {
  Bytes b;
  b.swap(keys_);
  return b;
}

std::string ModemModel::take_log() {
  std::string b;
  b.swap(log_);
  return b;
}

void ModemModel::type_keys(const Bytes& keys) {
  keys_ += keys;
}

void ModemModel::receive(std::string_view bytes, Micros now) {
  advance(now);
  size_t i = 0;
  while (i < bytes.size()) {
    if (host_xoff_ && bytes[i] == kXon && mode_ != Mode::kVoiceRx) {
      // The host lets go of a stream that has ended meanwhile.
      host_xoff_ = false;
      log("host> XON");
      ++i;
      continue;
    }
    if (mode_ == Mode::kCommand) {
      // Up to and including the next CR: a command there may change the mode.
      size_t j = bytes.find('\r', i);
      // For "ATE0\rAT+VTX\r" the first pass takes 5 bytes, and mode_ is looked at again before the
      // second command.
      j = j == std::string_view::npos ? bytes.size() : j + 1;
      log("host> \"" + escape(bytes.substr(i, j - i)) + "\"");
      for (size_t k = i; k < j; ++k) command_byte(bytes[k]);
      flush_echo();
      i = j;
    } else if (mode_ == Mode::kVoiceTx) {
      // Up to and including the DLE ETX that ends the data, if it is in this piece.
      bool dle = after_dle_;
      // The scan starts from after_dle_, so a DLE that ended the last piece pairs with an ETX that
      // starts this one. In 10 10 03 the second 10 completes a pair, so the 03 does not end the
      // scan.
      size_t j = i;
      while (j < bytes.size()) {
        char c = bytes[j++];
        if (dle) {
          if (c == kEtx) break;
          dle = false;
        } else if (c == kDle) {
          dle = true;
        }
      }
      playback_piece(bytes.substr(i, j - i));
      i = j;
    } else if (mode_ == Mode::kVoiceRx) {
      log("host> \"" + escape(bytes.substr(i, 1)) + "\" during receive");
      // One byte at a time, since this byte may end the stream and the rest then belongs to
      // another mode.
      reception_byte(bytes[i++]);
    } else {
      const char* what = mode_ == Mode::kData ? "data" : "ignored";
      log(std::string("host> ") + what + " \"" + escape(bytes.substr(i)) + "\"");
      i = bytes.size();
    }
  }
  advance(now_);  // what the bytes set off at once (a VCON, the start of a stream)
}

void ModemModel::unplug() {
  log("the modem leaves the serial line (unplugged): the host's port hangs up");
  unplugged_ = true;
  mode_ = Mode::kDead;
  ++session_;  // nothing more of the voice session
}

void ModemModel::dtr_drop(Micros now) {
  advance(now);
  log("DTR drops (the host has closed the port, HUPCL set)");
  if (mode_ == Mode::kVoiceTx || mode_ == Mode::kVoiceRx) {
    Session& s = mode_ == Mode::kVoiceTx ? playbacks_.back() : receptions_.back();
    s.end = now_;
    s.ended_by = "DTR dropped";
    log((mode_ == Mode::kVoiceTx ? "playback " : "receive ") + std::to_string(s.index) +
        " ends: DTR dropped");
    // The line hears of the end while mode_ and session_ still have their old values; both change
    // only below.
    if (mode_ == Mode::kVoiceTx)
      line_->playback_ends(s);
    else
      line_->reception_ends(s);
  } else if (playing_) {
    line_->playback_ends(playbacks_.back());  // cut off while it played out
  }
  ++session_;
  ++play_gen_;
  playing_ = false;
  mode_ = Mode::kCommand;
  swallow_ = Swallow::kNone;
  inline_ = after_dle_ = xoff_sent_ = host_xoff_ = false;
  prev_ = 0;
  line_text_.clear();
  // Comes last, so that the line's hook() call finds the modem already in command mode. Nothing
  // happens here if the modem is on-hook.
  set_hook(false, "DTR dropped");
}

void ModemModel::finish(Micros now) {
  advance(now);
  std::string r = "hook report:";
  char b[96];
  for (const auto& [from, to] : spells_) {
    // set_hook stores -1 as the end of an open spell. A closed one from 1500000 to 4000000 reads
    // "off-hook 1.500-4.000 (2.500 s)".
    if (to < 0)
      snprintf(b, sizeof b, " off-hook %.3f until the end;", from / 1e6);
    else
      snprintf(b, sizeof b, " off-hook %.3f-%.3f (%.3f s);", from / 1e6, to / 1e6,
               (to - from) / 1e6);
    r += b;
  }
  if (spells_.empty()) r += " on-hook throughout";
  if (!spells_.empty() && spells_.back().second >= 0) r += " on-hook at the end";
  if (!spells_.empty() && r.back() == ';') r.pop_back();
  log(r);
}

}  // namespace sim
