/*
 * Turns scenario text into the tables of a Scenario, and offers helpers that match a command and
 * print bytes. Each physical line is split into tokens, indented lines are joined to the directive
 * above them, and once the next directive or the end of the text shows that a directive is
 * complete, a Parser walks its tokens and fills in one setting or appends one rule. Order matters
 * in the text: a play or record rule is tied to the number of calls defined so far, and a later
 * setting replaces an earlier one. Syntax errors are thrown as ScenarioError with a line number,
 * and parsing stops at the first.
 */
#include "sim/scenario.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "codec/sound_file.h"

namespace sim {
namespace {

// Quoted and bare text stay distinct because the grammar depends on it: after `when`, a bare any
// matches every command, while "any" in quotes matches only the command spelled that way.
struct Token {
  enum Kind { kWord, kString, kArrow, kSemi } kind;
  std::string text;  // the word, or the decoded bytes of the string
};

// Returns -1 for anything but a hexadecimal digit, so callers test the sign before they use the
// value.
int hex_val(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits one physical line into tokens; "#" outside quotes ends the line.
std::vector<Token> tokenize(std::string_view s, int line) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    // Skipping \r here lets files with CR LF line ends parse like those with LF alone.
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
    } else if (c == '#') {
      break;
    } else if (c == ';') {
      out.push_back({Token::kSemi, ";"});
      // Only a minus directly followed by > is an arrow; any other minus falls through to the word
      // branch, so -1 and a-b are single words.
      ++i;
    } else if (c == '-' && i + 1 < s.size() && s[i + 1] == '>') {
      out.push_back({Token::kArrow, "->"});
      i += 2;
    } else if (c == '"') {
      // Escapes are decoded here, so later stages see the raw bytes, and a ; # or -> inside quotes
      // is plain text. Quotes can't span physical lines, as the tokenizer gets one line at a time.
      std::string bytes;
      ++i;
      bool closed = false;
      while (i < s.size()) {
        char d = s[i++];
        if (d == '"') {
          closed = true;
          break;
        }
        if (d != '\\') {
          bytes += d;
          continue;
        }
        if (i >= s.size()) throw ScenarioError(line, "a \\ at the end of the line");
        char e = s[i++];
        switch (e) {
          case 'r':
            bytes += '\r';
            break;
          case 'n':
            bytes += '\n';
            break;
          case 't':
            bytes += '\t';
            break;
          // Adds one zero byte and reads no further digits, so \012 gives a zero byte followed by
          // the characters 1 and 2.
          case '0':
            bytes += '\0';
            break;
          case '\\':
            bytes += '\\';
            break;
          case '"':
            bytes += '"';
            break;
          case 'x': {
            // Exactly two digits are taken, with -1 standing in for one beyond the end of the
            // line. \x41B gives 4 * 16 + 1 = 65, the letter A, and then a separate B.
            int h = i < s.size() ? hex_val(s[i]) : -1;
            int l = i + 1 < s.size() ? hex_val(s[i + 1]) : -1;
            if (h < 0 || l < 0) throw ScenarioError(line, "\\x needs two hexadecimal digits");
            bytes += static_cast<char>(h * 16 + l);
            i += 2;
            break;
          }
          default:
            throw ScenarioError(line, std::string("unknown escape \\") + e);
        }
      }
      if (!closed) throw ScenarioError(line, "a text in quotes is not closed");
      // "x"*300 repeats the text.
      if (i < s.size() && s[i] == '*') {
        // The star must touch the closing quote: "ab"*3 yields ababab and "ab"*0 an empty string
        // token, but after a space *3 becomes a word of its own.
        size_t j = i + 1;
        while (j < s.size() && isdigit(static_cast<unsigned char>(s[j]))) ++j;
        if (j == i + 1) throw ScenarioError(line, "* must be followed by a count");
        long n = std::stol(std::string(s.substr(i + 1, j - i - 1)));
        std::string rep;
        for (long k = 0; k < n; ++k) rep += bytes;
        bytes = rep;
        i = j;
      }
      out.push_back({Token::kString, bytes});
    } else {
      // The branches above have taken every character that ends a word, so this one consumes at
      // least one character and the outer loop always advances.
      size_t j = i;
      while (j < s.size() && s[j] != ' ' && s[j] != '\t' && s[j] != ';' && s[j] != '"' &&
             s[j] != '#' && s[j] != '\r' && !(s[j] == '-' && j + 1 < s.size() && s[j + 1] == '>'))
        ++j;
      out.push_back({Token::kWord, std::string(s.substr(i, j - i))});
      i = j;
    }
  }
  return out;
}

// A cursor over the tokens of one directive.
class Parser {
 public:
  // Takes over the tokens but keeps only a reference to base_dir, which must outlive the parser.
  // Pointers from peek() stay valid because the token list doesn't change afterwards.
  Parser(std::vector<Token> t, int line, const std::string& base_dir)
      : t_(std::move(t)), line_(line), base_dir_(base_dir) {}

  // Being noreturn, it can end a branch that would otherwise have to yield a value. The line it
  // reports is the one where the directive starts, even if the bad token stood on an indented line
  // below.
  [[noreturn]] void fail(const std::string& what) const { throw ScenarioError(line_, what); }
  bool done() const { return p_ >= t_.size(); }
  const Token* peek() const { return done() ? nullptr : &t_[p_]; }
  bool peek_word(const char* w) const {
    return peek() && peek()->kind == Token::kWord && peek()->text == w;
  }
  // The accept functions move the cursor only on a match, so callers can try alternatives one
  // after another; word(), expect() and text() throw instead when the token doesn't fit.
  bool accept_word(const char* w) {
    if (!peek_word(w)) return false;
    ++p_;
    return true;
  }
  std::string word(const char* what) {
    if (!peek() || peek()->kind != Token::kWord) fail(std::string("expected ") + what);
    return t_[p_++].text;
  }
  bool accept(Token::Kind k) {
    if (!peek() || peek()->kind != k) return false;
    ++p_;
    return true;
  }
  void expect(Token::Kind k, const char* what) {
    if (!accept(k)) fail(std::string("expected ") + what);
  }
  // A bare word, or one or more quoted texts joined.
  Bytes text(const char* what) {
    // A bare word is taken alone, so the word after it is free to be the next option. Quoted texts
    // are joined until another kind of token comes: "AT" "Z" gives ATZ.
    if (peek() && peek()->kind == Token::kWord) return t_[p_++].text;
    if (!peek() || peek()->kind != Token::kString) fail(std::string("expected ") + what);
    Bytes b;
    while (peek() && peek()->kind == Token::kString) b += t_[p_++].text;
    return b;
  }
  // A quoted text only (for paths and patterns a bare word is fine too).
  int64_t integer(const char* what) {
    std::string w = word(what);
    char* end = nullptr;
    long long v = strtoll(w.c_str(), &end, 10);
    // The whole word must be used up, so 12x is refused. A minus sign is accepted, and limits are
    // left to the caller, as with the port range.
    if (w.empty() || *end) fail(std::string("expected a whole number for ") + what + ", got " + w);
    return v;
  }
  Micros seconds(const char* what) {
    std::string w = word((std::string("seconds for ") + what).c_str());
    // One trailing s is optional: 1.5s and 1.5 both give 1500000 microseconds. Negative, infinite
    // and NaN values are refused before the conversion to an integer, and llround rounds to the
    // nearest microsecond.
    if (!w.empty() && w.back() == 's') w.pop_back();
    char* end = nullptr;
    double v = strtod(w.c_str(), &end);
    if (w.empty() || *end || v < 0 || !std::isfinite(v))
      fail(std::string("expected seconds for ") + what + ", got " + w);
    return static_cast<Micros>(std::llround(v * kSecond));
  }
  std::string path(const char* what) {
    Bytes p = text(what);
    // Absolute and empty names are left alone; with the base directory calls, a.snd becomes
    // calls/a.snd.
    if (!p.empty() && p[0] != '/') p = base_dir_ + "/" + p;
    return p;
  }
  // An exact match must be quoted, since a bare word here is either a keyword or an error; the
  // text after prefix may be bare.
  Match match() {
    Match m;
    if (accept_word("any")) {
      m.kind = Match::kAny;
    } else if (accept_word("prefix")) {
      m.kind = Match::kPrefix;
      m.text = text("the prefix of a command");
    } else if (peek() && peek()->kind == Token::kString) {
      m.kind = Match::kExact;
      m.text = text("a command");
    } else {
      fail("expected a command in quotes, prefix \"...\" or any");
    }
    return m;
  }

  // Reads to the end of the directive, so nothing can follow an action list. Extra semicolons are
  // skipped and an empty list is accepted. *uses_keys is only ever set, never cleared, so one flag
  // can gather the answer over all directives.
  std::vector<Action> actions(bool* uses_keys) {
    std::vector<Action> out;
    while (!done()) {
      if (accept(Token::kSemi)) continue;
      std::string w = word("an action");
      Action a{Action::kSend, "", 0};
      if (w == "reply") {
        a.kind = Action::kReply;
        a.text = text("the reply");
      } else if (w == "send") {
        a.kind = Action::kSend;
        a.text = text("the bytes to send");
      } else if (w == "wait") {
        a.kind = Action::kWait;
        a.wait = seconds("wait");
      } else if (w == "default") {
        a.kind = Action::kDefault;
      } else if (w == "key") {
        a.kind = Action::kKey;
        a.text = text("the keys");
        *uses_keys = true;
      } else if (w == "unplug") {
        a.kind = Action::kUnplug;
      } else {
        fail("unknown action " + w + " (reply, send, wait, default, key, unplug)");
      }
      out.push_back(a);
      if (!done() && !accept(Token::kSemi)) fail("expected ; between actions");
    }
    return out;
  }

  // Same list rules as actions(), but each item must also say when it happens: `at` counts data
  // bytes, `after` counts time.
  std::vector<PlayItem> play_items(bool* uses_keys) {
    std::vector<PlayItem> out;
    while (!done()) {
      if (accept(Token::kSemi)) continue;
      std::string w = word("press, event, key or hangup");
      PlayItem it{PlayItem::kPress, "", true, 0, 0};
      if (w == "press") {
        it.kind = PlayItem::kPress;
      } else if (w == "event") {
        it.kind = PlayItem::kEvent;
      } else if (w == "key") {
        it.kind = PlayItem::kKey;
        *uses_keys = true;
      } else if (w == "hangup") {
        it.kind = PlayItem::kHangup;
      } else {
        fail("unknown playback item " + w + " (press, event, key, hangup)");
      }
      if (it.kind != PlayItem::kHangup) it.text = text("the keys");
      // The words byte and bytes are optional filler: at 100, at byte 100 and at bytes 100 mean
      // the same.
      if (accept_word("at")) {
        accept_word("byte");
        accept_word("bytes");
        it.by_bytes = true;
        it.bytes = integer("the byte count");
      } else if (accept_word("after")) {
        it.by_bytes = false;
        it.after = seconds("the time");
      } else {
        fail("expected at byte N or after SEC");
      }
      out.push_back(it);
      if (!done() && !accept(Token::kSemi)) fail("expected ; between items");
    }
    return out;
  }

  // Same list rules as actions(). Files named by say are loaded during parsing, so an unreadable
  // one is reported with the directive's line rather than in the middle of a run.
  std::vector<RecordItem> record_items(bool* uses_keys) {
    std::vector<RecordItem> out;
    while (!done()) {
      if (accept(Token::kSemi)) continue;
      std::string w = word("a caller item");
      RecordItem it{RecordItem::kSay, "", {}, "", 0};
      if (w == "say") {
        if (accept_word("file")) {
          it.kind = RecordItem::kSay;
          std::string p = path("a file name");
          // Binary mode keeps the voice data byte for byte on platforms that translate line ends
          // in text mode.
          std::ifstream f(p, std::ios::binary);
          if (!f) fail("cannot read " + p);
          std::ostringstream s;
          s << f.rdbuf();
          it.data = s.str();
          // A voice file: the data start behind its 16-byte header.
          if (it.data.size() >= 16 && it.data.compare(0, 5, "ZyXEL") == 0) it.data.erase(0, 16);
        } else if (accept_word("sound")) {
          it.kind = RecordItem::kSaySound;
          it.path = path("a sound file name");
          try {
            it.samples = codec::read_sound(it.path);
          } catch (const std::exception& e) {
            // Rethrown through fail() so that an error from the sound reader carries the scenario
            // line too.
            fail(e.what());
          }
        } else {
          it.kind = RecordItem::kSay;
          it.data = text("what the caller says");
        }
      } else if (w == "silence" || w == "zeros") {
        it.kind = w == "silence" ? RecordItem::kSilence : RecordItem::kZeros;
        it.time = seconds(w.c_str());
      } else if (w == "wait") {
        it.kind = RecordItem::kWait;
        it.time = seconds("wait");
      } else if (w == "press") {
        it.kind = RecordItem::kPress;
        it.data = text("the keys");
      } else if (w == "event") {
        it.kind = RecordItem::kEvent;
        it.data = text("the event character");
      } else if (w == "key") {
        it.kind = RecordItem::kKey;
        it.data = text("the keys");
        *uses_keys = true;
      } else if (w == "end") {
        it.kind = RecordItem::kEnd;
      } else if (w == "hangup") {
        it.kind = RecordItem::kHangup;
      } else if (w == "unplug") {
        it.kind = RecordItem::kUnplug;
      } else {
        fail("unknown caller item " + w +
             " (say, silence, zeros, wait, press, event, key, end, hangup, unplug)");
      }
      out.push_back(it);
      if (!done() && !accept(Token::kSemi)) fail("expected ; between items");
    }
    return out;
  }

 private:
  std::vector<Token> t_;
  size_t p_ = 0;
  int line_;
  const std::string& base_dir_;
};

// Reads the directive's name, then its arguments, and stores the result in s. Rules are appended,
// so the tables keep the order of the text. `line` is copied into each rule, event and call.
void directive(Parser& p, int line, Scenario& s) {
  std::string w = p.word("a directive");
  if (w == "port") {
    s.port = static_cast<int>(p.integer("port"));
    // The exported name is COM<port+1>, so 0 to 98 gives COM1 to COM99.
    if (s.port < 0 || s.port > 98) p.fail("port must be 0 to 98");
  } else if (w == "echo") {
    std::string v = p.word("on or off");
    if (v != "on" && v != "off") p.fail("echo on or echo off");
    s.echo = v == "on";
  } else if (w == "pace") {
    // Off is stored as 0 and auto as -1. A typed -1 therefore means auto as well, and only values
    // below it are refused.
    if (p.accept_word("off"))
      s.pace = 0;
    else if (p.accept_word("auto"))
      s.pace = -1;
    else
      s.pace = static_cast<int>(p.integer("the rate in bytes per second"));
    if (s.pace < -1) p.fail("a negative rate");
  } else if (w == "buffer") {
    s.buffer = p.integer("the buffer size");
    s.high = p.integer("the XOFF level");
    s.low = p.integer("the XON level");
    // Both comparisons with HIGH matter: LOW must lie strictly below it, and HIGH may equal SIZE.
    // 1024 768 256 passes, while 1024 256 256 fails because the two levels coincide.
    if (!(0 <= s.low && s.low < s.high && s.high <= s.buffer))
      p.fail("buffer SIZE HIGH LOW needs LOW < HIGH <= SIZE");
  } else if (w == "line") {
    s.line = static_cast<int>(p.integer("the line rate in bytes per second"));
    if (s.line < 1) p.fail("line needs a rate above 0");
    // The second number is optional; without it host_buf keeps the value it already has.
    if (!p.done()) {
      s.host_buf = static_cast<int>(p.integer("the host's transmit buffer"));
      if (s.host_buf < 1) p.fail("the host's transmit buffer needs 1 byte or more");
    }
  } else if (w == "flow") {
    std::string v = p.word("on or off");
    if (v != "on" && v != "off") p.fail("flow on or flow off");
    s.flow = v == "on";
  } else if (w == "when") {
    CommandRule r;
    r.line = line;
    r.match = p.match();
    // Options may come in any order, and a repeated one overwrites the earlier value. The first
    // token that is no option ends the loop, and the arrow must then follow.
    while (true) {
      if (p.accept_word("times"))
        r.times = static_cast<int>(p.integer("times"));
      else if (p.accept_word("nth"))
        r.nth = static_cast<int>(p.integer("nth"));
      else
        break;
    }
    p.expect(Token::kArrow, "->");
    r.actions = p.actions(&s.uses_keys);
    s.rules.push_back(r);
  } else if (w == "at") {
    TimedEvent e;
    e.line = line;
    e.at = p.seconds("at");
    while (true) {
      if (p.accept_word("every")) {
        e.every = p.seconds("every");
        // Zero is refused because it is the stored value for an event that doesn't repeat.
        if (e.every <= 0) p.fail("every needs a period above 0");
      } else if (p.accept_word("count"))
        e.count = static_cast<int>(p.integer("count"));
      else if (p.accept_word("after"))
        e.after = p.match();
      else if (p.accept_word("until"))
        e.until = p.match();
      else
        break;
    }
    p.expect(Token::kArrow, "->");
    e.actions = p.actions(&s.uses_keys);
    // A timed event answers no command, so there is no built-in behaviour for default to stand
    // for. The check sits here because actions() is shared with `when`, where default is allowed.
    for (const Action& a : e.actions)
      if (a.kind == Action::kDefault) p.fail("default only answers a command (when ...)");
    s.events.push_back(e);
  } else if (w == "play") {
    PlayRule r;
    r.line = line;
    if (p.accept_word("any")) {
      r.selector = PlayRule::kAny;
    } else if (p.accept_word("starts")) {
      r.selector = PlayRule::kStarts;
      r.text = p.text("the first bytes");
    } else if (p.accept_word("contains")) {
      r.selector = PlayRule::kContains;
      r.text = p.text("the bytes");
    } else if (p.accept_word("id")) {
      r.selector = PlayRule::kContains;
      // Shorthand for contains: id 7 looks for the bytes {id:7} in the playback.
      r.text = "{id:" + p.text("the id") + "}";
    } else {
      r.selector = PlayRule::kIndex;
      r.index = static_cast<int>(p.integer("the playback number"));
      if (r.index < 1) p.fail("playbacks count from 1");
    }
    while (p.accept_word("novcon")) r.novcon = true;
    p.expect(Token::kArrow, "->");
    r.items = p.play_items(&s.uses_keys);
    // The number of calls defined so far doubles as the number of the call this rule belongs to: 0
    // before the first call directive, which means every call, and 2 after the second.
    r.call = static_cast<int>(s.calls.size());
    s.plays.push_back(r);
  } else if (w == "record") {
    RecordRule r;
    r.line = line;
    if (p.accept_word("any")) {
      r.any = true;
    } else {
      r.any = false;
      r.index = static_cast<int>(p.integer("the receive session number"));
      if (r.index < 1) p.fail("receive sessions count from 1");
    }
    while (true) {
      if (p.accept_word("noetx"))
        r.noetx = true;
      else if (p.accept_word("novcon"))
        r.novcon = true;
      else if (p.accept_word("tail"))
        r.tail = p.text("the tail data");
      else
        break;
    }
    p.expect(Token::kArrow, "->");
    r.items = p.record_items(&s.uses_keys);
    // Tied to the latest call in the same way as a play rule.
    r.call = static_cast<int>(s.calls.size());
    s.records.push_back(r);
  } else if (w == "call") {
    Call c;
    c.line = line;
    // Takes options until the tokens run out, so peek() in the error branch below has a token to
    // show.
    while (!p.done()) {
      if (p.accept_word("after")) {
        c.after = p.seconds("after");
      } else if (p.accept_word("rings")) {
        c.rings = static_cast<int>(p.integer("rings"));
        if (c.rings < 0) p.fail("rings needs 0 or more");
      } else if (p.accept_word("every")) {
        c.every = p.seconds("every");
        if (c.every <= 0) p.fail("every needs a period above 0");
      } else if (p.accept_word("number")) {
        c.number = p.text("the caller's number");
        // A number or a name turns the caller-ID lines on; date, time and the cid form alone leave
        // them off.
        c.cid = true;
      } else if (p.accept_word("name")) {
        c.name = p.text("the caller's name");
        c.cid = true;
      } else if (p.accept_word("date")) {
        c.date = p.text("the date (MMDD)");
      } else if (p.accept_word("time")) {
        c.time = p.text("the time (HHMM)");
      } else if (p.accept_word("cid")) {
        std::string f = p.word("fields or caller");
        if (f == "fields")
          c.form = Call::kFields;
        else if (f == "caller")
          c.form = Call::kCallerNumber;
        else
          p.fail("cid fields or cid caller");
      } else if (p.accept_word("hangup")) {
        // Hangup consumes its own `after` here; otherwise the loop would read it as the quiet time
        // before the first ring.
        if (!p.accept_word("after")) p.fail("hangup after SEC");
        c.hangup_after = p.seconds("hangup");
      } else {
        p.fail("unexpected " + p.peek()->text +
               " (after, rings, every, number, name, date, time, cid, hangup after)");
      }
    }
    s.calls.push_back(c);
  } else {
    p.fail("unknown directive " + w +
           " (port, echo, pace, buffer, line, flow, when, at, play, record, call)");
  }
  // Catches leftovers after directives with a fixed number of arguments: echo on off fails with
  // "unexpected off". Action and item lists have already read to the end.
  if (!p.done()) p.fail("unexpected " + p.peek()->text);
}

}  // namespace

// Compares bytes exactly, so case matters.
bool Match::matches(std::string_view command) const {
  switch (kind) {
    case kAny:
      return true;
    case kExact:
      return command == text;
    case kPrefix:
      // substr shortens its count when the command is shorter than the prefix, so such a command
      // simply compares unequal. An empty prefix matches every command.
      return command.substr(0, text.size()) == text;
  }
  return false;
}

// Gives the match in scenario syntax, with escape() making control bytes visible.
std::string Match::describe() const {
  switch (kind) {
    case kAny:
      return "any";
    case kExact:
      return "\"" + escape(text) + "\"";
    case kPrefix:
      return "prefix \"" + escape(text) + "\"";
  }
  return "";
}

// A directive is held back in `cur` until a line that isn't indented, or the end of the text,
// shows that no continuation follows. Blank and comment lines are skipped, so they don't end a
// directive.
Scenario parse_scenario(std::string_view text, const std::string& base_dir) {
  Scenario s;
  std::vector<Token> cur;
  int cur_line = 0;
  // Does nothing while no directive is pending, as at the first line or in an empty text. The
  // tokens are moved into the parser, and clear() then brings `cur` back to a known empty state.
  auto flush = [&] {
    if (cur.empty()) return;
    Parser p(std::move(cur), cur_line, base_dir);
    directive(p, cur_line, s);
    cur.clear();
  };
  int line = 0;
  size_t pos = 0;
  // With <=, the loop also runs once for the empty piece after a final newline, which yields no
  // tokens. Setting pos to nl + 1 then takes it past the size and ends the loop.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view l = text.substr(pos, nl - pos);
    pos = nl + 1;
    ++line;
    std::vector<Token> toks = tokenize(l, line);
    if (toks.empty()) continue;
    bool continuation = !l.empty() && (l[0] == ' ' || l[0] == '\t');
    if (continuation && !cur.empty()) {
      // A line break counts as a semicolon unless the pending tokens already end in one or in an
      // arrow. So "when any ->" with "reply OK" and "wait 1" indented below reads as reply OK ;
      // wait 1. Options before the arrow can't be continued this way, because the inserted
      // semicolon would stand where an option or the arrow is expected.
      if (cur.back().kind != Token::kArrow && cur.back().kind != Token::kSemi)
        cur.push_back({Token::kSemi, ";"});
      cur.insert(cur.end(), toks.begin(), toks.end());
    } else {
      if (continuation) throw ScenarioError(line, "an indented line continues nothing");
      flush();
      cur = std::move(toks);
      cur_line = line;
    }
  }
  flush();
  return s;
}

// Between quotes, the output can be read back by tokenize() as the same bytes, since quotes and
// backslashes are escaped too.
std::string escape(std::string_view bytes) {
  std::string out;
  // Unsigned, so that bytes from 0x80 up print as two digits such as \x80 instead of as a
  // sign-extended negative number.
  for (unsigned char c : bytes) {
    if (c == '\r')
      out += "\\r";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\t')
      out += "\\t";
    else if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c >= 32 && c < 127)
      out += static_cast<char>(c);
    else {
      char b[8];
      // Always two digits, as tokenize() expects after \x; the longest result is four characters
      // and the terminator, which fits the buffer.
      snprintf(b, sizeof b, "\\x%02x", c);
      out += b;
    }
  }
  return out;
}

uint64_t fnv1a64(std::string_view bytes) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : bytes) {
    h ^= c;
    // Unsigned arithmetic wraps modulo 2^64 by definition, so overflow here is part of the
    // computation. Each step builds on the last, which makes the result depend on the order of the
    // bytes.
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace sim
