#include "sim/modem_model.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <utility>

#include "codec/adpcm.h"
#include "codec/voice_header.h"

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

std::string hex(std::string_view b, size_t max) {
  std::string s;
  char buf[4];
  for (size_t i = 0; i < b.size() && i < max; ++i) {
    snprintf(buf, sizeof buf, "%02x", static_cast<unsigned char>(b[i]));
    if (i) s += ' ';
    s += buf;
  }
  if (b.size() > max) s += " ...";
  return s;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

// The "{id:NAME}" marker a test may embed in a voice file's data.
std::string find_id(std::string_view data) {
  size_t p = data.find("{id:");
  if (p == std::string_view::npos) return "";
  size_t e = data.find('}', p);
  if (e == std::string_view::npos || e - p > 68) return "";
  return std::string(data.substr(p + 4, e - p - 4));
}

}  // namespace

ModemModel::ModemModel(const Scenario& s) : sc_(s), echo_(s.echo) {
  rule_matched_.assign(sc_.rules.size(), 0);
  event_generation_.assign(sc_.events.size(), 0);
}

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

void ModemModel::out(std::string_view bytes) {
  if (bytes.empty()) return;
  flush_echo();
  out_ += bytes;
  if (mode_ == Mode::kVoiceRx) return;  // the data stream logs itself, in hexadecimal
  log("modem< \"" + escape(bytes) + "\"");
}

void ModemModel::start(Micros now) {
  now_ = now;
  log(std::string("modem ready, echo ") + (echo_ ? "on" : "off"));
  for (size_t e = 0; e < sc_.events.size(); ++e)
    if (!sc_.events[e].after) arm_event(e, now_);
  if (!sc_.calls.empty()) schedule_call(now_);
}

void ModemModel::arm_event(size_t e, Micros base) {
  uint64_t g = ++event_generation_[e];
  at(base + sc_.events[e].at, [this, e, g] { fire_event(e, g, 0); });
}

void ModemModel::fire_event(size_t e, uint64_t generation, int fired) {
  if (event_generation_[e] != generation) return;  // re-armed or stopped meanwhile
  const TimedEvent& ev = sc_.events[e];
  log("timed event (line " + std::to_string(ev.line) + ")");
  run_actions(&ev.actions, 0, "");
  ++fired;
  if (ev.every > 0 && (ev.count == 0 || fired < ev.count))
    at(now_ + ev.every, [this, e, generation, fired] { fire_event(e, generation, fired); });
}

void ModemModel::advance(Micros now) {
  if (now > now_) now_ = now;
  while (!tasks_.empty() && tasks_.top().due <= now_) {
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
      j = j == std::string_view::npos ? bytes.size() : j + 1;
      log("host> \"" + escape(bytes.substr(i, j - i)) + "\"");
      for (size_t k = i; k < j; ++k) command_byte(bytes[k]);
      flush_echo();
      i = j;
    } else if (mode_ == Mode::kVoiceTx) {
      // Up to and including the DLE ETX that ends the data, if it is in this piece.
      bool dle = after_dle_;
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
      log("host> playback " + std::to_string(playbacks_.back().index) + " " +
          std::to_string(j - i) + " bytes: " + hex(bytes.substr(i, j - i), 1 << 30));
      update_buffer();  // what has played up to now, before the new bytes join the buffer
      for (size_t k = i; k < j; ++k) playback_byte(bytes[k]);
      update_buffer();
      i = j;
    } else if (mode_ == Mode::kVoiceRx) {
      log("host> \"" + escape(bytes.substr(i, 1)) + "\" during receive");
      reception_byte(bytes[i++]);
    } else {
      const char* what = mode_ == Mode::kData ? "data" : "ignored";
      log(std::string("host> ") + what + " \"" + escape(bytes.substr(i)) + "\"");
      i = bytes.size();
    }
  }
  advance(now_);  // what the bytes set off at once (a VCON, the start of a stream)
}

void ModemModel::flush_echo() {
  if (echo_pending_.empty()) return;
  out_ += echo_pending_;
  log("modem< echo \"" + escape(echo_pending_) + "\"");
  echo_pending_.clear();
}

// ---------------------------------------------------------------- command mode

void ModemModel::command_byte(char c) {
  if (swallow_ == Swallow::kByte) {
    // The second byte of the DLE pair that stopped a voice receive (DLE "!").
    swallow_ = Swallow::kNone;
    return;
  }
  if (swallow_ == Swallow::kLine) {
    // The rest of the command line whose "A" stopped a voice receive ("AT" CR).
    if (c == '\r') swallow_ = Swallow::kNone;
    return;
  }
  if (echo_) echo_pending_ += c;
  if (!inline_) {
    if ((prev_ == 'A' || prev_ == 'a') && (c == 'T' || c == 't')) {
      inline_ = true;
      line_ = std::string(1, prev_) + c;
      prev_ = 0;
    } else {
      prev_ = c;
    }
    return;
  }
  if (c == '\r') {
    inline_ = false;
    std::string cmd = line_;
    line_.clear();
    flush_echo();
    dispatch(cmd);
  } else if (c == 8) {
    if (line_.size() > 2) line_.pop_back();
  } else if (c != '\n') {
    line_ += c;
  }
}

void ModemModel::dispatch(const std::string& cmd) {
  log("command \"" + escape(cmd) + "\"");
  for (size_t e = 0; e < sc_.events.size(); ++e) {
    const TimedEvent& ev = sc_.events[e];
    if (ev.until && ev.until->matches(cmd) && event_generation_[e] % 2 == 1) {
      ++event_generation_[e];  // stops it
      log("timed event (line " + std::to_string(ev.line) + ") stopped");
    }
  }
  hook_effect(cmd);
  bool handled = false;
  for (size_t r = 0; r < sc_.rules.size() && !handled; ++r) {
    const CommandRule& rule = sc_.rules[r];
    if (!rule.match.matches(cmd)) continue;
    int n = ++rule_matched_[r];
    if (rule.times > 0 && n > rule.times) continue;
    if (rule.nth > 0 && n != rule.nth) continue;
    log("  rule of line " + std::to_string(rule.line));
    handled = true;
    run_actions(&rule.actions, 0, cmd);
  }
  if (!handled) builtin(cmd);
  for (size_t e = 0; e < sc_.events.size(); ++e) {
    const TimedEvent& ev = sc_.events[e];
    if (ev.after && ev.after->matches(cmd)) {
      // Generations are odd while armed, even once stopped.
      if (event_generation_[e] % 2 == 1) ++event_generation_[e];
      arm_event(e, now_);
    }
  }
}

void ModemModel::run_actions(const std::vector<Action>* actions, size_t from, std::string cmd) {
  for (size_t i = from; i < actions->size(); ++i) {
    const Action& a = (*actions)[i];
    switch (a.kind) {
      case Action::kReply:
        reply_from_rule(a.text, cmd);
        break;
      case Action::kSend:
        out(a.text);
        break;
      case Action::kWait:
        at(now_ + a.wait, [this, actions, i, cmd] { run_actions(actions, i + 1, cmd); });
        return;
      case Action::kDefault:
        builtin(cmd);
        break;
      case Action::kKey:
        keys_ += a.text;
        log("operator types \"" + escape(a.text) + "\"");
        break;
      case Action::kUnplug:
        unplug();
        return;
    }
  }
}

void ModemModel::unplug() {
  log("the modem leaves the serial line (unplugged): the host's port hangs up");
  unplugged_ = true;
  mode_ = Mode::kDead;
  ++session_;  // nothing more of the voice session
}

void ModemModel::reply_from_rule(const std::string& text, const std::string& cmd) {
  result(text);
  if (text.compare(0, 7, "CONNECT") != 0 || mode_ != Mode::kCommand) return;
  std::string u = upper(cmd);
  if (u.find("+VTX") != std::string::npos)
    start_playback();
  else if (u.find("+VRX") != std::string::npos)
    start_reception();
  else {
    mode_ = Mode::kData;
    log("data connection: what the host sends from here is only logged");
  }
}

// The built-in behaviour of a ZyXEL-like voice modem for one command line.
void ModemModel::builtin(const std::string& cmd) {
  std::string u = upper(cmd.substr(std::min<size_t>(2, cmd.size())));
  std::string code = "OK";
  std::string info;  // an information line before the result code
  enum { kNone, kTx, kRx } enter = kNone;
  size_t i = 0;
  while (i < u.size() && code == "OK") {
    char c = u[i];
    if (c == ' ') {
      ++i;
      continue;
    }
    if (c == '+') {
      size_t end = u.find(';', i);
      std::string ext = u.substr(i + 1, end == std::string::npos ? std::string::npos : end - i - 1);
      i = end == std::string::npos ? u.size() : end + 1;
      size_t k = ext.find_first_of("=?");
      std::string name = ext.substr(0, k);
      std::string arg = k == std::string::npos ? "" : ext.substr(k);
      int value = arg.size() > 1 && arg[0] == '=' ? atoi(arg.c_str() + 1) : 0;
      if (name == "FCLASS") {
        if (arg == "?")
          info = std::to_string(fclass_);
        else if (arg == "=?")
          info = "0,1,2,6,8";
        else if (arg.size() > 1 && arg[0] == '=' && isdigit(static_cast<unsigned char>(arg[1])))
          fclass_ = value;
        else
          code = "ERROR";
      } else if (name == "VSM") {
        if (arg.size() > 1 && arg[0] == '=' && isdigit(static_cast<unsigned char>(arg[1])))
          vsm_ = value;
        else if (arg != "?" && arg != "=?")
          code = "ERROR";
      } else if (name == "VSD" || name == "VNH" || name == "VGT" || name == "VGR" ||
                 name == "VIP" || name == "VRA" || name == "VRN" || name == "VDD" ||
                 name == "VIT" || name == "VDH" || name == "FLO") {
        // accepted; they change nothing the simulation models
      } else if (fax_params_.count(name) != 0) {
        // Fax class 2.0 parameters: set, read back, or their range; nothing faxes here.
        std::string& param = fax_params_[name];
        if (arg == "?")
          info = param;
        else if (arg == "=?")
          info = "(" + param + ")";
        else if (arg.size() > 1 && arg[0] == '=')
          param = arg.substr(1);
        else
          code = "ERROR";
      } else if ((name == "FMFR" || name == "FMDL" || name == "FREV") && arg == "?") {
        info = name == "FMFR" ? "ZyXEL" : name == "FMDL" ? "U-1496E" : "V 6.15";
      } else if (name == "VTS") {
        log("  beep " + arg.substr(std::min<size_t>(1, arg.size())));
      } else if (name == "VLS") {
        if (fclass_ != 8)
          code = "ERROR";
        else if (value != 0)
          code = "VCON";
      } else if (name == "VTX" || name == "VRX") {
        if (fclass_ != 8) {
          code = "ERROR";
        } else {
          code = "CONNECT";
          enter = name == "VTX" ? kTx : kRx;
        }
      } else {
        code = "ERROR";
      }
      continue;
    }
    // Basic commands: a letter (after & # \ % for the extended sets) and its number.
    if (c == '&' || c == '#' || c == '\\' || c == '%') ++i;
    char letter = i < u.size() ? u[i] : 0;
    ++i;
    std::string digits;
    while (i < u.size() && isdigit(static_cast<unsigned char>(u[i]))) digits += u[i++];
    if (c != letter) continue;  // an extended-set command: accepted
    if (letter == 'S') {
      // S registers: Sn=v, Sn?, and bit n.b=v.
      int reg = digits.empty() ? 0 : atoi(digits.c_str());
      int bit = -1;
      if (i < u.size() && u[i] == '.') {
        std::string b;
        for (++i; i < u.size() && isdigit(static_cast<unsigned char>(u[i]));) b += u[i++];
        bit = b.empty() ? -1 : atoi(b.c_str());
        if (bit < 0 || bit > 7) {
          code = "ERROR";
          break;
        }
      }
      if (i < u.size() && u[i] == '?') {
        ++i;
        int v = sreg_[reg];
        info = std::to_string(bit < 0 ? v : (v >> bit) & 1);
      } else if (i < u.size() && u[i] == '=') {
        std::string v;
        for (++i; i < u.size() && isdigit(static_cast<unsigned char>(u[i]));) v += u[i++];
        int value = v.empty() ? 0 : atoi(v.c_str());
        if (bit < 0)
          sreg_[reg] = value & 255;
        else
          sreg_[reg] = (sreg_[reg] & ~(1 << bit)) | ((value & 1) << bit);
      }
      continue;
    }
    if (letter == 'I') {
      // Identification of the modem family; a scenario rule can give any other text.
      if (digits.empty() || digits == "0")
        info = "1496";
      else if (digits == "1")
        // The ROM checksum, then the version line in the family's fixed columns (two blanks
        // before the "V", a letter after the release): peers read the release from there.
        info = "5CD1\r\nU1496E  V 6.15 M";
      else
        info = "";
      continue;
    }
    if (letter == 'E') {
      echo_ = digits != "0";
    } else if (letter == 'Z') {
      echo_ = sc_.echo;
      fclass_ = 0;
      vsm_ = 0;
    } else if (letter == 'A' || letter == 'D') {
      if (fclass_ == 8) {
        code = "VCON";  // a voice call: the line is taken, voice command mode
      } else {
        code = "NO CARRIER";  // no data modem there unless a rule says otherwise
        set_hook(false, "no carrier");
      }
      break;
    } else if (!isalpha(static_cast<unsigned char>(letter))) {
      code = "ERROR";
    }
  }
  if (!info.empty()) out("\r\n" + info + "\r\n");
  result(code);
  if (enter == kTx) start_playback();
  if (enter == kRx) start_reception();
}

// ---------------------------------------------------------------- voice transmit

int ModemModel::play_rate() const {
  if (sc_.pace > 0) return sc_.pace;
  if (sc_.pace < 0) return vsm_rate(vsm_);
  return 0;
}

void ModemModel::start_playback() {
  mode_ = Mode::kVoiceTx;
  ++session_;
  Session p;
  p.index = static_cast<int>(playbacks_.size()) + 1;
  p.vsm = vsm_;
  p.start = now_;
  playbacks_.push_back(p);
  after_dle_ = false;
  play_novcon_ = false;
  played_ = 0;
  played_at_ = now_;
  playing_ = play_rate() > 0;
  ++play_gen_;
  next_played_log_ = kPlayedLogStep;
  gap_logged_ = false;
  xoff_sent_ = false;
  overrun_ = 0;
  play_active_.assign(sc_.plays.size(), false);
  play_pending_.assign(sc_.plays.size(), {});
  if (phase_ == Phase::kAnswered) ++call_plays_;
  log("playback " + std::to_string(p.index) + " begins (AT+VSM=" + std::to_string(vsm_) +
      (play_rate() ? ", paced at " + std::to_string(play_rate()) + " bytes/s" : "") + ")");
  for (size_t r = 0; r < sc_.plays.size(); ++r) {
    const PlayRule& pr = sc_.plays[r];
    if ((pr.selector == PlayRule::kAny || pr.selector == PlayRule::kIndex) &&
        rule_applies(pr.call, pr.selector == PlayRule::kAny, pr.index, p.index, call_plays_))
      activate_play_rule(r);
  }
  if (caller_gone_) busy_tone(session_);
}

void ModemModel::activate_play_rule(size_t r) {
  const PlayRule& pr = sc_.plays[r];
  play_active_[r] = true;
  if (pr.novcon) play_novcon_ = true;
  Session& p = playbacks_.back();
  log("  caller script of line " + std::to_string(pr.line) + " acts on playback " +
      std::to_string(p.index));
  uint64_t s = session_;
  for (const PlayItem& it : pr.items) {
    if (it.by_bytes) {
      if (it.bytes <= played_bytes())
        play_item(it);
      else
        play_pending_[r].push_back(&it);
    } else {
      const PlayItem* ip = &it;
      at(std::max(now_, p.start + it.after), [this, s, ip] {
        if (s == session_ && mode_ == Mode::kVoiceTx) play_item(*ip);
      });
    }
  }
}

void ModemModel::play_item(const PlayItem& it) {
  Session& p = playbacks_.back();
  std::string where = " at byte " + std::to_string(played_bytes()) + " of playback " +
                      std::to_string(p.index) +
                      (playing_ ? " (" + std::to_string(p.data.size()) + " arrived)" : "");
  if (it.kind == PlayItem::kKey) {
    keys_ += it.text;
    log("operator types \"" + escape(it.text) + "\"" + where);
    return;
  }
  if (caller_gone_) return;
  if (it.kind == PlayItem::kHangup) {
    caller_hangs_up("at byte " + std::to_string(played_bytes()) + " of playback " +
                    std::to_string(p.index));
    return;
  }
  log(std::string(it.kind == PlayItem::kPress ? "caller presses " : "event ") + "\"" +
      escape(it.text) + "\"" + where);
  for (char c : it.text) out(std::string{kDle, c});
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
  int64_t n = static_cast<int64_t>(p.data.size());
  for (size_t r = 0; r < sc_.plays.size(); ++r) {
    const PlayRule& pr = sc_.plays[r];
    if (!play_active_[r]) {
      if (!rule_applies(pr.call, true, 0, 0, 0)) continue;
      bool hit = false;
      if (pr.selector == PlayRule::kStarts)
        hit = n == static_cast<int64_t>(pr.text.size()) && p.data == pr.text;
      else if (pr.selector == PlayRule::kContains)
        hit = n >= static_cast<int64_t>(pr.text.size()) &&
              p.data.compare(n - pr.text.size(), pr.text.size(), pr.text) == 0;
      if (hit) activate_play_rule(r);
      continue;
    }
    if (playing_) continue;  // paced: items fire as the bytes are played (play_progress)
    auto& pend = play_pending_[r];
    for (auto it = pend.begin(); it != pend.end();) {
      if ((*it)->bytes <= n) {
        play_item(**it);
        it = pend.erase(it);
      } else {
        ++it;
      }
    }
  }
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

// What happens as the bytes are played: the caller's items at byte counts, a line in the log
// every kPlayedLogStep bytes, a gap when the buffer runs dry before the end; then the next
// moment worth waking for.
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
  int64_t next = next_played_log_;
  for (size_t r = 0; r < sc_.plays.size(); ++r) {
    auto& pend = play_pending_[r];
    for (auto it = pend.begin(); it != pend.end();) {
      if ((*it)->bytes <= played) {
        play_item(**it);
        it = pend.erase(it);
      } else {
        next = std::min(next, (*it)->bytes);
        ++it;
      }
    }
  }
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

// ---------------------------------------------------------------- voice receive

void ModemModel::start_reception() {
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
  rec_ = nullptr;
  if (phase_ == Phase::kAnswered) ++call_records_;
  for (const RecordRule& rr : sc_.records) {
    if (rule_applies(rr.call, rr.any, rr.index, r.index, call_records_)) {
      rec_ = &rr;
      break;
    }
  }
  if (caller_gone_) rec_ = nullptr;  // nobody there: the line gives its busy tone
  rec_item_ = 0;
  log("receive " + std::to_string(r.index) + " begins (AT+VSM=" + std::to_string(vsm_) + ")" +
      (rec_ ? ", caller script of line " + std::to_string(rec_->line) : ", no caller script"));
  uint64_t s = session_;
  at(now_, [this, s] { run_script(s); });
  if (caller_gone_) busy_tone(session_);
}

void ModemModel::emit_data(std::string_view data) {
  if (data.empty()) return;
  receptions_.back().data += data;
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

void ModemModel::run_script(uint64_t session) {
  while (session == session_ && rec_ && !caller_gone_ && rec_item_ < rec_->items.size()) {
    const RecordItem& it = rec_->items[rec_item_++];
    int rate = play_rate();
    switch (it.kind) {
      case RecordItem::kSay:
      case RecordItem::kSaySound:
      case RecordItem::kSilence: {
        Bytes data;
        if (it.kind == RecordItem::kSay) {
          data = it.data;
          log("caller says " + std::to_string(data.size()) + " bytes");
        } else if (it.kind == RecordItem::kSilence) {
          int r = rate ? rate : vsm_rate(vsm_);
          data.assign(static_cast<size_t>(it.time * r / kSecond), '\0');
          log("caller is silent for " + std::to_string(it.time / 1e6) + " s (" +
              std::to_string(data.size()) + " bytes)");
        } else {
          int bits = vsm_bits(vsm_);
          if (!bits) {
            log("caller's sound " + it.path +
                " cannot be encoded for AT+VSM=" + std::to_string(vsm_) + ": skipped");
            continue;
          }
          std::vector<uint8_t> enc = codec::encode(it.samples, bits);
          data.assign(enc.begin(), enc.end());
          log("caller says " + it.path + ": " + std::to_string(it.samples.size()) + " samples, " +
              std::to_string(data.size()) + " bytes at " + std::to_string(bits) + " bits");
        }
        if (!rate) {
          emit_data(data);
          continue;
        }
        stream(session, std::move(data), 0, now_, rate);
        return;  // stream() resumes the script when the data are out
      }
      case RecordItem::kWait:
        at(now_ + it.time, [this, session] { run_script(session); });
        return;
      case RecordItem::kPress:
      case RecordItem::kEvent:
        log(std::string(it.kind == RecordItem::kPress ? "caller presses" : "event") + " \"" +
            escape(it.data) + "\" after " + std::to_string(receptions_.back().data.size()) +
            " data bytes");
        for (char c : it.data) {
          out_ += kDle;
          out_ += c;
        }
        break;
      case RecordItem::kKey:
        keys_ += it.data;
        log("operator types \"" + escape(it.data) + "\"");
        break;
      case RecordItem::kEnd:
        end_reception("the modem ends the stream (scenario)", false);
        return;
      case RecordItem::kUnplug:
        unplug();
        return;
      case RecordItem::kHangup:
        caller_hangs_up("after " + std::to_string(receptions_.back().data.size()) +
                        " data bytes of receive " + std::to_string(receptions_.back().index));
        return;
    }
  }
  if (session == session_ && rec_ && !caller_gone_ && rec_item_ == rec_->items.size()) {
    log("caller script done; the stream idles");
    ++rec_item_;
  }
}

// Sends `data` at `rate` bytes per second from t0, a slice every 10 ms.
void ModemModel::stream(uint64_t session, Bytes data, size_t pos, Micros t0, int rate) {
  if (session != session_ || caller_gone_) return;
  size_t due = std::min(data.size(), static_cast<size_t>((now_ - t0) * rate / kSecond));
  if (due > pos) {
    emit_data(std::string_view(data).substr(pos, due - pos));
    pos = due;
  }
  if (pos >= data.size()) {
    run_script(session);
    return;
  }
  size_t slice = std::max(1, rate / 100);
  Micros next = t0 + static_cast<Micros>(std::min(data.size(), pos + slice)) * kSecond / rate;
  auto d = std::make_shared<Bytes>(std::move(data));
  at(std::max(next, now_ + 1),
     [this, session, d, pos, t0, rate] { stream(session, std::move(*d), pos, t0, rate); });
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
      std::to_string(r.data.size()) + " data bytes sent");
  if (by_host && rec_ && !rec_->tail.empty()) emit_data(rec_->tail);
  r.end = now_;
  r.ended_by = why;
  if (rec_ && rec_->noetx) {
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
  if (rec_ && rec_->novcon) {
    log("  no VCON (scenario)");
  } else {
    result("VCON");
  }
  if (!by_host) swallow_ = Swallow::kNone;
}

// ---------------------------------------------------------------- the line and its calls

void ModemModel::answer_call() {
  const Call& c = sc_.calls[call_];
  phase_ = Phase::kAnswered;
  uint64_t g = ++call_gen_;
  call_plays_ = call_records_ = 0;
  caller_gone_ = false;
  log("call " + std::to_string(call_ + 1) + " answered after " + std::to_string(rings_given_) +
      " rings");
  if (c.hangup_after >= 0)
    at(now_ + c.hangup_after, [this, g] {
      if (g == call_gen_) caller_hangs_up("as the call's script says");
    });
}

void ModemModel::set_hook(bool off, const std::string& why) {
  if (off == off_hook_) return;
  off_hook_ = off;
  log(std::string("line ") + (off ? "off-hook" : "on-hook") + " (" + why + ")");
  if (off) {
    spells_.push_back({now_, -1});
  } else if (!spells_.empty()) {
    spells_.back().second = now_;
  }
  if (off && phase_ == Phase::kRinging) {
    answer_call();
  } else if (!off && phase_ == Phase::kAnswered) {
    log("call " + std::to_string(call_ + 1) + " ends");
    caller_gone_ = false;
    ++call_;
    schedule_call(now_);
  }
}

// What a command line does to the hook: ATA, ATD, ATH1 and AT+VLS=n (n > 0, voice class) take
// the line; ATH, ATH0, ATZ, AT+FCLASS=0 and AT+VLS=0 put it back. The last one in the line wins.
void ModemModel::hook_effect(const std::string& cmd) {
  std::string u = upper(cmd.substr(std::min<size_t>(2, cmd.size())));
  std::optional<bool> off;
  for (size_t i = 0; i < u.size();) {
    char c = u[i];
    if (c == '+') {
      size_t end = u.find(';', i);
      std::string ext = u.substr(i + 1, end == std::string::npos ? std::string::npos : end - i - 1);
      i = end == std::string::npos ? u.size() : end + 1;
      if (ext.rfind("VLS=", 0) == 0 && ext.size() > 4 && fclass_ == 8)
        off = atoi(ext.c_str() + 4) != 0;
      else if (ext == "FCLASS=0")
        off = false;
      continue;
    }
    if (c == '&' || c == '#' || c == '\\' || c == '%') {
      i += 2;  // an extended-set command: no hook effect
    } else {
      ++i;
    }
    std::string digits;
    while (i < u.size() && isdigit(static_cast<unsigned char>(u[i]))) digits += u[i++];
    if (c == 'H') off = digits == "1";
    if (c == 'Z') off = false;
    if (c == 'A' || c == 'D') {
      off = true;
      break;  // the rest is a dial string
    }
  }
  if (off) set_hook(*off, cmd);
}

void ModemModel::schedule_call(Micros base) {
  if (call_ >= sc_.calls.size()) {
    phase_ = Phase::kDone;
    log("no more calls in the scenario");
    return;
  }
  phase_ = Phase::kWaiting;
  uint64_t g = ++call_gen_;
  at(base + sc_.calls[call_].after, [this, g] { call_due(g); });
}

void ModemModel::call_due(uint64_t gen) {
  if (gen != call_gen_) return;
  const Call& c = sc_.calls[call_];
  phase_ = Phase::kRinging;
  rings_given_ = 0;
  uint64_t g = ++call_gen_;
  log("call " + std::to_string(call_ + 1) + " (line " + std::to_string(c.line) + ") comes in" +
      (c.cid ? ", caller " +
                   (c.number.empty() ? std::string("without a number")
                                     : "\"" + escape(c.number) + "\"") +
                   (c.name.empty() ? "" : " \"" + escape(c.name) + "\"")
             : ""));
  if (off_hook_) {
    log("the line is off-hook already: the call is answered at once");
    answer_call();
    return;
  }
  if (c.rings > 0) ring(g);
}

void ModemModel::ring(uint64_t gen) {
  if (gen != call_gen_ || phase_ != Phase::kRinging) return;
  const Call& c = sc_.calls[call_];
  if (rings_given_ >= c.rings) {
    log("call " + std::to_string(call_ + 1) + " not answered after " +
        std::to_string(rings_given_) + " rings: the caller gives up");
    ++call_;
    schedule_call(now_);
    return;
  }
  ++rings_given_;
  if (mode_ == Mode::kCommand)
    result("RING");
  else
    log("the line rings; the modem is not in command mode and says nothing");
  if (rings_given_ == 1 && c.cid)
    at(now_ + c.every / 2, [this, gen] {
      if (gen == call_gen_ && phase_ == Phase::kRinging) send_callerid(sc_.calls[call_]);
    });
  at(now_ + c.every, [this, gen] { ring(gen); });
}

void ModemModel::send_callerid(const Call& c) {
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
  if (c.form == Call::kFields) {
    text = "\r\nDATE = " + date + "\r\nTIME = " + time + "\r\n";
    if (!c.number.empty()) text += "NMBR = " + c.number + "\r\n";
    if (!c.name.empty()) text += "NAME = " + c.name + "\r\n";
  } else {
    text = "\r\nCALLER NUMBER: " + c.number + "\r\n";
    if (!c.name.empty()) text += "\r\nCALLER NAME: " + c.name + "\r\n";
  }
  log("caller ID of call " + std::to_string(call_ + 1));
  if (mode_ == Mode::kCommand) out(text);
}

void ModemModel::caller_hangs_up(const std::string& how) {
  if (caller_gone_) return;
  caller_gone_ = true;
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
  if (session != session_ || !caller_gone_) return;
  if (mode_ != Mode::kVoiceTx && mode_ != Mode::kVoiceRx) return;
  out_ += std::string{kDle, 'b'};
  log("modem< DLE b (busy tone)");
  at(now_ + kSecond, [this, session] { busy_tone(session); });
}

bool ModemModel::rule_applies(int rule_call, bool any, int index, int global_index,
                              int call_index) const {
  if (rule_call == 0) return any || index == global_index;
  if (phase_ != Phase::kAnswered || static_cast<int>(call_) + 1 != rule_call) return false;
  return any || index == call_index;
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
  }
  ++session_;
  ++play_gen_;
  playing_ = false;
  mode_ = Mode::kCommand;
  swallow_ = Swallow::kNone;
  inline_ = after_dle_ = xoff_sent_ = host_xoff_ = false;
  prev_ = 0;
  line_.clear();
  set_hook(false, "DTR dropped");
}

void ModemModel::finish(Micros now) {
  advance(now);
  std::string r = "hook report:";
  char b[96];
  for (const auto& [from, to] : spells_) {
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
