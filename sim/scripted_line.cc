/*
 * Plays a Scenario on a ModemModel: it rings and ends the calls one at a time, and acts as the
 * caller during playbacks and receives. The model drives it through the Line callbacks, and
 * whatever must happen later is queued with m_.at. Queued tasks carry the call generation or
 * session number they were made for and do nothing once that number has changed. A hang-up sets
 * caller_gone_, which silences the caller in both kinds of session until the next call.
 */
#include "sim/scripted_line.h"

#include <algorithm>
#include <memory>

#include "codec/adpcm.h"
#include "sim/modem_model.h"

namespace sim {

namespace {

// The codec's silence: the first `n` bytes its encoder writes for a zero signal at `bits`.
Bytes codec_silence(size_t n, int bits) {
  // Rounds the sample count up so that the coded bits cover n bytes: 5 bytes at 3 bits need 40
  // bits, so 14 samples, where 13 would give only 39. The division means bits must not be 0.
  std::vector<int16_t> quiet((n * 8 + static_cast<size_t>(bits) - 1) / static_cast<size_t>(bits),
                             0);
  std::vector<uint8_t> coded = codec::encode(quiet, bits);
  return Bytes(coded.begin(), coded.begin() + static_cast<std::ptrdiff_t>(n));
}

}  // namespace

ScriptedLine::ScriptedLine(const Scenario& s, ModemModel& modem) : sc_(s), m_(modem) {
  m_.attach(*this);
}

// Without calls the phase stays kNone, and only rules that belong to no call can apply.
void ScriptedLine::start(ModemSide&) {
  if (!sc_.calls.empty()) schedule_call(m_.now());
}

// ---------------------------------------------------------------- the calls

void ScriptedLine::hook(bool off) {
  // Other hook changes are ignored here. Going off-hook while a call is still waiting is noticed
  // later, by call_due.
  if (off && phase_ == Phase::kRinging) {
    answer_call();
  } else if (!off && phase_ == Phase::kAnswered) {
    m_.note("call " + std::to_string(call_ + 1) + " ends");
    caller_gone_ = false;
    ++call_;
    schedule_call(m_.now());
  }
}

void ScriptedLine::answer_call() {
  const Call& c = sc_.calls[call_];
  phase_ = Phase::kAnswered;
  // The new generation retires the ring and caller ID tasks still queued, and marks the hang-up
  // timer as belonging to this answered call.
  uint64_t g = ++call_gen_;
  // Session counts restart with each answer, so "record 1" under the second call means the first
  // receive of that call.
  call_plays_ = call_records_ = 0;
  caller_gone_ = false;
  m_.note("call " + std::to_string(call_ + 1) + " answered after " + std::to_string(rings_given_) +
          " rings");
  if (c.hangup_after >= 0)
    m_.at(m_.now() + c.hangup_after, [this, g] {
      if (g == call_gen_) hang_up("as the call's script says");
    });
}

// The quiet time of a call runs from base, the moment the previous call ended or its caller gave
// up.
void ScriptedLine::schedule_call(Micros base) {
  if (call_ >= sc_.calls.size()) {
    phase_ = Phase::kDone;
    m_.note("no more calls in the scenario");
    return;
  }
  phase_ = Phase::kWaiting;
  uint64_t g = ++call_gen_;
  m_.at(base + sc_.calls[call_].after, [this, g] { call_due(g); });
}

void ScriptedLine::call_due(uint64_t gen) {
  if (gen != call_gen_) return;
  const Call& c = sc_.calls[call_];
  phase_ = Phase::kRinging;
  rings_given_ = 0;
  uint64_t g = ++call_gen_;
  m_.note("call " + std::to_string(call_ + 1) + " (line " + std::to_string(c.line) + ") comes in" +
          (c.cid ? ", caller " +
                       (c.number.empty() ? std::string("without a number")
                                         : "\"" + escape(c.number) + "\"") +
                       (c.name.empty() ? "" : " \"" + escape(c.name) + "\"")
                 : ""));
  // No ring or caller ID is sent in this case, and the note reports 0 rings.
  if (m_.off_hook()) {
    m_.note("the line is off-hook already: the call is answered at once");
    answer_call();
    return;
  }
  if (c.rings > 0) ring(g);
}

void ScriptedLine::ring(uint64_t gen) {
  if (gen != call_gen_ || phase_ != Phase::kRinging) return;
  const Call& c = sc_.calls[call_];
  if (rings_given_ >= c.rings) {
    m_.note("call " + std::to_string(call_ + 1) + " not answered after " +
            std::to_string(rings_given_) + " rings: the caller gives up");
    ++call_;
    schedule_call(m_.now());
    return;
  }
  ++rings_given_;
  m_.ring();
  // Caller ID goes out halfway between the first and second ring, 2.5 s after the first when they
  // are 5 s apart. An answer before then suppresses it.
  if (rings_given_ == 1 && c.cid)
    m_.at(m_.now() + c.every / 2, [this, gen] {
      if (gen == call_gen_ && phase_ == Phase::kRinging) send_callerid(sc_.calls[call_]);
    });
  m_.at(m_.now() + c.every, [this, gen] { ring(gen); });
}

void ScriptedLine::send_callerid(const Call& c) {
  CallerId id;
  id.number = c.number;
  id.name = c.name;
  id.date = c.date;
  id.time = c.time;
  id.form = c.form == Call::kFields ? CallerId::kFields : CallerId::kCallerNumber;
  m_.note("caller ID of call " + std::to_string(call_ + 1));
  m_.caller_id(id);
}

// Rule call 0 means the rule stands above all calls: its index counts sessions over the whole run.
// Otherwise that very call must be answered, and the index counts within it. Calls are numbered
// from 1 in rules but from 0 in call_, hence the + 1.
bool ScriptedLine::rule_applies(int rule_call, bool any, int index, int global_index,
                                int call_index) const {
  if (rule_call == 0) return any || index == global_index;
  if (phase_ != Phase::kAnswered || static_cast<int>(call_) + 1 != rule_call) return false;
  return any || index == call_index;
}

void ScriptedLine::hang_up(const std::string& how) {
  // Both the call's timer and a script item can ask for a hang-up; only the first one reaches the
  // model.
  if (caller_gone_) return;
  caller_gone_ = true;
  m_.far_end_hangs_up(how);
}

// ---------------------------------------------------------------- the caller during a playback

void ScriptedLine::playback_begins(const Session& p) {
  // Clears what the previous playback left waiting. This and played_ = 0 must come before any rule
  // is activated, since activation compares byte counts with played_ and fills play_pending_.
  play_active_.assign(sc_.plays.size(), false);
  play_pending_.assign(sc_.plays.size(), {});
  played_ = 0;
  if (phase_ == Phase::kAnswered) ++call_plays_;
  for (size_t r = 0; r < sc_.plays.size(); ++r) {
    const PlayRule& pr = sc_.plays[r];
    if ((pr.selector == PlayRule::kAny || pr.selector == PlayRule::kIndex) &&
        rule_applies(pr.call, pr.selector == PlayRule::kAny, pr.index, p.index, call_plays_))
      activate_play_rule(r);
  }
}

// A content selector is recognised as the data arrive.
void ScriptedLine::playback_data(const Session& p) {
  int64_t n = static_cast<int64_t>(p.data.size());
  for (size_t r = 0; r < sc_.plays.size(); ++r) {
    const PlayRule& pr = sc_.plays[r];
    // Content selectors have no index, so only the call is checked. An active rule is passed over,
    // so it acts once per playback even if its text comes again.
    if (play_active_[r] || !rule_applies(pr.call, true, 0, 0, 0)) continue;
    // Both tests look only at the end of the data so far, so they rely on a call after each byte.
    // With the text "AB", a step from 1 to 3 bytes would miss a match at the start.
    bool hit = false;
    if (pr.selector == PlayRule::kStarts)
      hit = n == static_cast<int64_t>(pr.text.size()) && p.data == pr.text;
    else if (pr.selector == PlayRule::kContains)
      hit = n >= static_cast<int64_t>(pr.text.size()) &&
            p.data.compare(n - pr.text.size(), pr.text.size(), pr.text) == 0;
    if (hit) activate_play_rule(r);
  }
}

// The caller reacts to what it has heard: items at byte counts fire once played.
void ScriptedLine::played(const Session&, int64_t played) {
  // Set before the items fire, because play_item reports this count in its notes.
  played_ = played;
  for (auto& pend : play_pending_) {
    for (auto it = pend.begin(); it != pend.end();) {
      if ((*it)->bytes <= played) {
        play_item(**it);
        it = pend.erase(it);
      } else {
        ++it;
      }
    }
  }
}

// Gives the lowest byte count an item still waits for, or kNever when none does.
int64_t ScriptedLine::next_played_wanted() const {
  int64_t next = kNever;
  for (const auto& pend : play_pending_)
    for (const PlayItem* it : pend) next = std::min(next, it->bytes);
  return next;
}

void ScriptedLine::activate_play_rule(size_t r) {
  const PlayRule& pr = sc_.plays[r];
  play_active_[r] = true;
  if (pr.novcon) m_.set_playback_novcon();
  const Session& p = m_.playbacks().back();
  m_.note("  caller script of line " + std::to_string(pr.line) + " acts on playback " +
          std::to_string(p.index));
  uint64_t s = m_.session();
  for (const PlayItem& it : pr.items) {
    // A rule recognised by content may start late: with 120 bytes played, an item at byte 100
    // fires at once and one at 200 waits for played().
    if (it.by_bytes) {
      if (it.bytes <= played_)
        play_item(it);
      else
        play_pending_[r].push_back(&it);
    } else {
      // Points into the scenario, which outlives the run, so the task may keep it.
      const PlayItem* ip = &it;
      // Times count from the start of the playback, not from activation. If "after 2" belongs to a
      // rule recognised at 3 s, the item is queued for now instead of the past.
      m_.at(std::max(m_.now(), p.start + it.after), [this, s, ip] {
        if (s == m_.session() && m_.mode() == Mode::kVoiceTx) play_item(*ip);
      });
    }
  }
}

void ScriptedLine::play_item(const PlayItem& it) {
  const Session& p = m_.playbacks().back();
  std::string where =
      " at byte " + std::to_string(played_) + " of playback " + std::to_string(p.index) +
      (m_.play_rate() > 0 ? " (" + std::to_string(p.data.size()) + " arrived)" : "");
  // Keys come from the local operator, so they are handled before the caller_gone_ test and still
  // work after a hang-up.
  if (it.kind == PlayItem::kKey) {
    m_.type_keys(it.text);
    m_.note("operator types \"" + escape(it.text) + "\"" + where);
    return;
  }
  if (caller_gone_) return;
  if (it.kind == PlayItem::kHangup) {
    hang_up("at byte " + std::to_string(played_) + " of playback " + std::to_string(p.index));
    return;
  }
  m_.note(std::string(it.kind == PlayItem::kPress ? "caller presses " : "event ") + "\"" +
          escape(it.text) + "\"" + where);
  for (char c : it.text) m_.tone(c);
}

// ---------------------------------------------------------------- the caller during a receive

void ScriptedLine::reception_begins(const Session& r) {
  rec_ = nullptr;
  if (phase_ == Phase::kAnswered) ++call_records_;
  // The first matching rule wins, so their order in the scenario matters; during a playback every
  // matching rule acts.
  for (const RecordRule& rr : sc_.records) {
    if (rule_applies(rr.call, rr.any, rr.index, r.index, call_records_)) {
      rec_ = &rr;
      break;
    }
  }
  if (caller_gone_) rec_ = nullptr;  // nobody there: the line gives its busy tone
  rec_item_ = 0;
  m_.note(rec_ ? "  caller script of line " + std::to_string(rec_->line) : "  no caller script");
  // start_reception resets the ending before it calls here, so a rule's choice holds for this one
  // receive.
  if (rec_) m_.set_receive_ending(rec_->tail, rec_->noetx, rec_->novcon);
  uint64_t s = m_.session();
  m_.at(m_.now(), [this, s] { run_script(s); });
}

// Runs items until one takes time. A wait or a paced sound returns and calls back later; rec_item_
// has already moved on, so the script resumes at the following item. The conditions are tested
// again before each item because an item can itself end the session.
void ScriptedLine::run_script(uint64_t session) {
  while (session == m_.session() && rec_ && !caller_gone_ && rec_item_ < rec_->items.size()) {
    const RecordItem& it = rec_->items[rec_item_++];
    int rate = m_.play_rate();
    switch (it.kind) {
      case RecordItem::kSay:
      case RecordItem::kSaySound:
      case RecordItem::kSilence:
      case RecordItem::kZeros: {
        Bytes data;
        if (it.kind == RecordItem::kSay) {
          data = it.data;
          m_.note("caller says " + std::to_string(data.size()) + " bytes");
        } else if (it.kind == RecordItem::kSilence || it.kind == RecordItem::kZeros) {
          // Without a play rate the length comes from the voice mode's own rate. At 1000 bytes per
          // second, 1.5 s makes 1500 bytes; a fraction of a byte is dropped.
          int r = rate ? rate : vsm_rate(m_.vsm());
          const size_t n = static_cast<size_t>(it.time * r / kSecond);
          const int bits = vsm_bits(m_.vsm());
          const bool coded = it.kind == RecordItem::kSilence && bits;
          data = coded ? codec_silence(n, bits) : Bytes(n, '\0');
          m_.note(std::string(it.kind == RecordItem::kZeros ? "caller sends zero bytes for "
                                                            : "caller is silent for ") +
                  std::to_string(it.time / 1e6) + " s (" + std::to_string(data.size()) + " bytes" +
                  (coded ? ", the codec's silence at " + std::to_string(bits) + " bits"
                   : it.kind == RecordItem::kSilence
                       ? ", zero bytes: no codec for AT+VSM=" + std::to_string(m_.vsm())
                       : "") +
                  ")");
        } else {
          int bits = vsm_bits(m_.vsm());
          // Skipping takes no time: the next item follows at once.
          if (!bits) {
            m_.note("caller's sound " + it.path +
                    " cannot be encoded for AT+VSM=" + std::to_string(m_.vsm()) + ": skipped");
            continue;
          }
          std::vector<uint8_t> enc = codec::encode(it.samples, bits);
          data.assign(enc.begin(), enc.end());
          m_.note("caller says " + it.path + ": " + std::to_string(it.samples.size()) +
                  " samples, " + std::to_string(data.size()) + " bytes at " + std::to_string(bits) +
                  " bits");
        }
        // A rate of 0 means no pacing: the data go out in one piece and the script carries on in
        // the same moment.
        if (!rate) {
          m_.voice(data);
          continue;
        }
        stream(session, std::move(data), 0, m_.now(), rate);
        return;  // stream() resumes the script when the data are out
      }
      case RecordItem::kWait:
        m_.at(m_.now() + it.time, [this, session] { run_script(session); });
        return;
      case RecordItem::kPress:
      case RecordItem::kEvent:
        m_.note(std::string(it.kind == RecordItem::kPress ? "caller presses" : "event") + " \"" +
                escape(it.data) + "\" after " + std::to_string(m_.receptions().back().data.size()) +
                " data bytes");
        for (char c : it.data) {
          m_.tone(c);
        }
        break;
      case RecordItem::kKey:
        m_.type_keys(it.data);
        m_.note("operator types \"" + escape(it.data) + "\"");
        break;
      case RecordItem::kEnd:
        // False says the host did not stop it, so the tail bytes are not sent. The session number
        // changes too, and the remaining items never run.
        m_.end_reception("the modem ends the stream (scenario)", false);
        return;
      case RecordItem::kUnplug:
        m_.unplug();
        return;
      case RecordItem::kHangup:
        hang_up("after " + std::to_string(m_.receptions().back().data.size()) +
                " data bytes of receive " + std::to_string(m_.receptions().back().index));
        return;
    }
  }
  // Stepping past the end keeps this note from being logged twice. The receive itself stays open
  // until something else ends it.
  if (session == m_.session() && rec_ && !caller_gone_ && rec_item_ == rec_->items.size()) {
    m_.note("caller script done; the stream idles");
    ++rec_item_;
  }
}

// Sends `data` at `rate` bytes per second from t0, a slice every 10 ms.
void ScriptedLine::stream(uint64_t session, Bytes data, size_t pos, Micros t0, int rate) {
  if (session != m_.session() || caller_gone_) return;
  // The amount due is worked out from t0 each time, so rounding does not add up. At 2400 bytes per
  // second, 24 bytes are due after 10 ms and 48 after 20 ms.
  size_t due = std::min(data.size(), static_cast<size_t>((m_.now() - t0) * rate / kSecond));
  if (due > pos) {
    m_.voice(std::string_view(data).substr(pos, due - pos));
    pos = due;
  }
  if (pos >= data.size()) {
    run_script(session);
    return;
  }
  // Rates below 100 would give an empty slice, so at least one byte is planned.
  size_t slice = std::max(1, rate / 100);
  Micros next = t0 + static_cast<Micros>(std::min(data.size(), pos + slice)) * kSecond / rate;
  auto d = std::make_shared<Bytes>(std::move(data));
  // At least 1 microsecond must pass, because next is rounded down. At 70 bytes per second the
  // first byte is planned for 14285, when 0 bytes are due; one microsecond later it is. Without
  // the + 1 the task would requeue itself at the same time forever. The buffer is moved out of d,
  // so each task may run only once.
  m_.at(std::max(next, m_.now() + 1),
        [this, session, d, pos, t0, rate] { stream(session, std::move(*d), pos, t0, rate); });
}

}  // namespace sim
