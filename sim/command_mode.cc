// Command mode: the host's command lines, the scenario's rules and timed events, the built-in
// behaviour of the modem family, and what a command line does to the hook.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>

#include "sim/model_text.h"
#include "sim/modem_model.h"

namespace sim {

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
      line_text_ = std::string(1, prev_) + c;
      prev_ = 0;
    } else {
      prev_ = c;
    }
    return;
  }
  if (c == '\r') {
    inline_ = false;
    std::string cmd = line_text_;
    line_text_.clear();
    flush_echo();
    dispatch(cmd);
  } else if (c == 8) {
    if (line_text_.size() > 2) line_text_.pop_back();
  } else if (c != '\n') {
    line_text_ += c;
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
        type_keys(a.text);
        log("operator types \"" + escape(a.text) + "\"");
        break;
      case Action::kUnplug:
        unplug();
        return;
    }
  }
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
      } else if (name == "VSD" && arg.size() > 1 && arg[0] == '=') {
        // sensitivity,time: the time in tenths of a second, for a line that reports silence
        size_t comma = arg.find(',');
        if (comma != std::string::npos)
          silence_time_ = atoi(arg.c_str() + comma + 1) * (kSecond / 10);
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

}  // namespace sim
