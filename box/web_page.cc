#include "box/web_page.h"

#include <algorithm>
#include <ctime>

#include "box/format.h"
#include "box/web_server.h"

namespace box {

namespace {

// The day and the time; the year too when it is not this year's.
std::string short_time(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  time_t now = std::time(nullptr);
  struct tm tm, today;
  localtime_r(&t, &tm);
  localtime_r(&now, &today);
  char buf[64];
  std::strftime(buf, sizeof buf,
                tm.tm_year == today.tm_year ? "%a %e %b, %H:%M" : "%a %e %b %Y, %H:%M", &tm);
  return buf;
}

// The anchor of a message on its mailbox page, by its arrival (which renumbering keeps).
std::string arrival_anchor(int64_t mtime_s) {
  return "at" + std::to_string(mtime_s);
}

// How a call ended, for people: mervo's end for an answered call, else why it was not.
std::string call_end(const Call& c) {
  const std::string rings = std::to_string(c.rings) + (c.rings == 1 ? " ring" : " rings");
  if (c.screened == "blocked") return "blocked" + (c.outcome.empty() ? "" : ": " + c.outcome);
  if (c.screened == "allowed") return "allowed: left to ring, " + rings;
  if (!c.answered) return "missed: the caller gave up after " + rings;
  if (!c.outcome.empty()) return c.outcome;
  return c.exit_meaning;
}

std::string url_part(const std::string& s) {
  return url_encode(s);
}

std::string head(const std::string& title) {
  // The script is loaded with defer, so it runs once the body is parsed and finds the delete
  // forms, although it is named up here.
  return "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
         "<title>" +
         html_escape(title) +
         "</title><link rel=\"stylesheet\" href=\"/style.css\">"
         "<script src=\"/app.js\" defer></script></head><body>";
}

std::string top(const std::string& here, const PageContext& pc) {
  // `here` is compared with "boxes" and "calls" to mark the current link; another value would mark
  // neither. A single mailbox's page passes "boxes" as well.
  std::string h = "<header class=\"top\"><a class=\"brand\" href=\"/\">mervo</a><nav>";
  h += std::string("<a href=\"/\"") + (here == "boxes" ? " aria-current=\"page\"" : "") +
       ">Mailboxes</a>";
  h += std::string("<a href=\"/calls\"") + (here == "calls" ? " aria-current=\"page\"" : "") +
       ">Calls</a>";
  // Logging out is a POST like every change, so it needs a form with the token instead of a link.
  if (pc.login) {
    h += "<form method=\"post\" action=\"/logout\"><input type=\"hidden\" name=\"csrf\" value=\"" +
         html_escape(pc.csrf) + "\"><button class=\"link\">Log out</button></form>";
  }
  return h + "</nav></header><main>";
}

std::string foot() {
  return "</main></body></html>\n";
}

std::string hidden(const std::string& name, const std::string& value) {
  // Only the value is escaped: name has to be a literal from this file.
  return "<input type=\"hidden\" name=\"" + name + "\" value=\"" + html_escape(value) + "\">";
}

std::string plural(size_t n, const std::string& one) {
  // Fits only words that take a plain "s". Zero counts as plural, giving "0 messages".
  return std::to_string(n) + " " + one + (n == 1 ? "" : "s");
}

}  // namespace

std::string html_escape(const std::string& s) {
  std::string o;
  // Works on each input character once, so the ampersands it writes are not escaped again. Both
  // kinds of quote are covered because the result is also put inside attributes. Bytes of UTF-8
  // characters fall to the default and pass unchanged.
  for (char c : s) {
    switch (c) {
      case '&':
        o += "&amp;";
        break;
      case '<':
        o += "&lt;";
        break;
      case '>':
        o += "&gt;";
        break;
      case '"':
        o += "&quot;";
        break;
      case '\'':
        o += "&#39;";
        break;
      default:
        o += c;
    }
  }
  return o;
}

std::string render_index(const std::vector<MailboxSummary>& boxes, const PageContext& pc) {
  std::string h = head("Mailboxes") + top("boxes", pc) + "<h1>Mailboxes</h1>";
  if (boxes.empty()) h += "<p class=\"empty\">There are no mailboxes in this installation.</p>";
  h += "<ul class=\"boxes\">";
  for (const MailboxSummary& b : boxes) {
    // The name is written in two ways: encoded for the URL, where a bare "#" would cut the path
    // short, and escaped for the visible text.
    h += "<li><a href=\"/mailbox/" + url_part(b.name) + "\"><span class=\"boxname\">" +
         html_escape(b.name) + "</span><span class=\"count\">" + plural(b.messages, "message") +
         "</span>";
    if (b.unheard) h += "<span class=\"badge\">" + std::to_string(b.unheard) + " new</span>";
    if (!b.greeting) h += "<span class=\"badge warn\">no greeting</span>";
    h += "</a></li>";
  }
  return h + "</ul>" + foot();
}

std::optional<PageOf> page_of(const std::string& asked, size_t messages) {
  PageOf p;
  // Rounds up: 50 messages make (50 + 49) / 50 = 1 page and 51 make 2. An empty mailbox still has
  // one page, so that it can be shown.
  p.pages = std::max<size_t>(1, (messages + kPageSize - 1) / kPageSize);
  if (asked.empty()) return p;
  // Digits only, without a leading zero; a number beyond the last page is the last.
  if (asked[0] == '0' || asked.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  // At most nine digits reach stoul, which hold no more than 999999999 and so cannot overflow;
  // anything longer is beyond the last page anyway. With 120 messages, "7" gives page 3.
  p.page = asked.size() > 9 ? p.pages : std::min<size_t>(std::stoul(asked), p.pages);
  return p;
}

namespace {

// Links to the newer and older pages and to a few around this one, the first and the last.
std::string pager(const std::string& base, const PageOf& p, size_t messages) {
  if (p.pages <= 1) return "";
  // text and rel are inserted as they are, since the arrows are written as entities; pass literals
  // or numbers only.
  auto link = [&](size_t k, const std::string& text, const std::string& rel) {
    return "<a href=\"" + base + "?page=" + std::to_string(k) + "\"" +
           (rel.empty() ? "" : " rel=\"" + rel + "\"") + ">" + text + "</a>";
  };
  std::string h = "<nav class=\"pages\" aria-label=\"Pages\">";
  if (p.page > 1) h += link(p.page - 1, "&larr; Newer", "prev");
  // Two pages on either side, kept within 1 and p.pages. The test comes before the subtraction
  // because size_t would wrap round for page 1.
  size_t from = p.page > 2 ? p.page - 2 : 1, to = std::min(p.pages, p.page + 2);
  // The gap stands for at least one page left out. Page 6 of 12 gives 1, gap, 4 to 8, gap, 12; on
  // page 4 the run starts at 2, right after the 1, so there is no gap.
  if (from > 1) h += link(1, "1", "") + (from > 2 ? "<span class=\"gap\">&hellip;</span>" : "");
  for (size_t k = from; k <= to; ++k) {
    h += k == p.page ? "<span aria-current=\"page\">" + std::to_string(k) + "</span>"
                     : link(k, std::to_string(k), "");
  }
  if (to < p.pages)
    h += (to + 1 < p.pages ? "<span class=\"gap\">&hellip;</span>" : "") +
         link(p.pages, std::to_string(p.pages), "");
  if (p.page < p.pages) h += link(p.page + 1, "Older &rarr;", "next");
  // The last page may be partly filled: page 3 of 120 messages reads 101 to 120, not 150. A pager
  // is drawn only for two pages or more, so the range is not empty.
  size_t last = std::min(messages, p.first() + kPageSize);
  h += "<span class=\"shown\">" + std::to_string(p.first() + 1) + "&ndash;" + std::to_string(last) +
       " of " + std::to_string(messages) + "</span>";
  return h + "</nav>";
}

}  // namespace

std::string render_mailbox(const MailboxView& b, const std::vector<MessageRow>& rows,
                           const PageOf& page, const PageContext& pc) {
  std::string base = "/mailbox/" + url_part(b.name);
  std::string here = page.page > 1 ? hidden("page", std::to_string(page.page)) : "";
  std::string h = head("Mailbox " + b.name) + top("boxes", pc);
  h += "<div class=\"titlebar\"><h1>Mailbox " + html_escape(b.name) + "</h1><p class=\"sub\">" +
       plural(b.messages(), "message") + ", " + std::to_string(b.count_new()) + " new</p>";
  if (b.count_new() > 0) {
    h += "<form method=\"post\" action=\"" + base + "/heard-all\">" + hidden("csrf", pc.csrf) +
         "<button class=\"quiet\">Mark all heard</button></form>";
  }
  h += "</div>";
  if (!pc.notice.empty())
    h += "<p class=\"notice\" role=\"status\">" + html_escape(pc.notice) + "</p>";
  if (!b.greeting)
    h += "<p class=\"notice warn\">This mailbox has no greeting, so callers cannot choose it.</p>";
  if (b.journal)
    h += "<p class=\"notice warn\">A renumbering was cut short; the next change finishes it.</p>";
  if (rows.empty()) h += "<p class=\"empty\">No messages.</p>";
  std::string nav = pager(base, page, b.messages());
  h += nav + "<ol class=\"messages\">";
  for (const MessageRow& r : rows) {
    const Message& m = r.m;
    std::string n = std::to_string(m.number);
    std::string mbase = base + "/" + n;
    h += std::string("<li class=\"message") + (m.heard ? "" : " new") + "\" id=\"m" + n +
         "\" data-number=\"" + n + "\"><div class=\"meta\">";
    h += std::string("<span class=\"badge") + (m.heard ? " heard\">heard" : "\">new") + "</span>";
    // The time is the message's anchor for the calls page: its arrival, which renames keep.
    h += "<time id=\"" + arrival_anchor(m.mtime_ns / 1000000000) + "\" datetime=\"" +
         iso_time(m.mtime_ns / 1000000000) + "\">" +
         html_escape(short_time(m.mtime_ns / 1000000000)) + "</time>";
    h += "<span class=\"caller\">" + html_escape(r.caller.empty() ? "unknown" : r.caller) +
         "</span>";
    h += "<span class=\"num\">#" + n + "</span></div>";
    if (m.readable) {
      // Nothing is fetched before the message is played: a page of players costs no request.
      h += "<div class=\"player\"><audio controls preload=\"none\" src=\"" + mbase +
           ".wav\"></audio><span class=\"len\">" + length_text(m.seconds) + "</span></div>";
    } else {
      h += "<p class=\"unreadable\">Cannot be played: " + html_escape(m.problem) + " (" +
           std::to_string(m.size) + " bytes)</p>";
    }
    h += "<div class=\"actions\">";
    if (!m.heard && m.in_list) {
      h += "<form method=\"post\" action=\"" + mbase + "/heard\">" + hidden("csrf", pc.csrf) +
           hidden("key", m.key) + here + "<button>Mark heard</button></form>";
    }
    if (m.readable) h += "<a class=\"button\" href=\"" + mbase + "/download\">Download</a>";
    h += "<form method=\"post\" action=\"" + mbase + "/delete\" class=\"delete\">" +
         hidden("csrf", pc.csrf) + hidden("key", m.key) + here +
         "<button class=\"danger\">Delete</button></form>";
    h += "</div></li>";
  }
  return h + "</ol>" + nav + foot();
}

std::string render_calls(const std::vector<Call>& calls, size_t total, const PageOf& page, int days,
                         const PageContext& pc) {
  std::string h = head("Calls") + top("calls", pc) + "<h1>Calls</h1><p class=\"sub\">" +
                  plural(total, "call") + " in the last " +
                  plural(static_cast<size_t>(days), "day") + ", latest first.</p>";
  const std::string nav = pager("/calls", page, total);
  if (calls.empty()) {
    h += "<p class=\"empty\">No calls.</p>";
  } else {
    h += nav +
         "<table class=\"calls\"><thead><tr><th>Time</th><th>Caller</th><th>Length</th>"
         "<th>Messages</th><th>End</th></tr></thead><tbody>";
    for (const Call& c : calls) {
      h += std::string("<tr") + (c.answered ? "" : " class=\"unanswered\"") +
           "><td data-label=\"Time\"><span>" + html_escape(short_time(c.ring_s)) +
           "</span></td><td data-label=\"Caller\"><span>" + html_escape(c.caller()) +
           "</span></td><td data-label=\"Length\"><span>" +
           (c.answered ? length_text(c.duration_s) : "-") +
           "</span></td><td data-label=\"Messages\"><span>";
      if (c.filed.empty()) {
        h += std::to_string(c.messages);
      } else {
        // Each message links to its place on its mailbox's page.
        h += std::to_string(c.messages) + " (";
        for (size_t i = 0; i < c.filed.size(); ++i) {
          const CallMessage& m = c.filed[i];
          h += std::string(i ? ", " : "") + "<a href=\"/mailbox/" + url_part(m.mailbox) +
               (m.mtime_s ? "#" + arrival_anchor(m.mtime_s) : "") + "\">" + html_escape(m.mailbox) +
               "</a>";
        }
        h += ")";
      }
      // Each cell's content is one span: on a phone the cell is its label and that.
      h += "</span></td><td data-label=\"End\"><span>" + html_escape(call_end(c)) +
           "</span></td></tr>";
    }
    h += "</tbody></table>" + nav;
  }
  return h + foot();
}

std::string render_login(const std::string& token, const std::string& problem) {
  // No top bar here, as there is no session whose token its log-out form could carry. The hidden
  // field is the login cookie's value, sent under the same name as a session token but compared by
  // login itself.
  std::string h = head("Log in") + "<main class=\"narrow\"><h1>mervo</h1>";
  if (!problem.empty())
    h += "<p class=\"notice warn\" role=\"alert\">" + html_escape(problem) + "</p>";
  h += "<form method=\"post\" action=\"/login\" class=\"login\">" + hidden("csrf", token) +
       "<label for=\"passphrase\">Passphrase</label><input id=\"passphrase\" name=\"passphrase\" "
       "type=\"password\" autocomplete=\"current-password\" required autofocus>"
       "<button>Log in</button></form>";
  return h + foot();
}

std::string render_error(int status, const std::string& text) {
  // Takes no PageContext, because guard also calls it for requests that have no session; a link
  // home stands in for the navigation.
  return head("Error " + std::to_string(status)) + "<main class=\"narrow\"><h1>" +
         std::to_string(status) + "</h1><p>" + html_escape(text) +
         "</p><p><a href=\"/\">Back to the mailboxes</a></p>" + foot();
}

const std::string& style_sheet() {
  static const std::string css = R"(:root {
  --bg: #f5f6f8; --card: #fff; --ink: #1d2330; --muted: #667085; --line: #e3e6eb;
  --accent: #2458d6; --new: #e8efff; --danger: #b42318; --warn: #fff4e5;
  color-scheme: light;
}
* { box-sizing: border-box; }
body { margin: 0; background: var(--bg); color: var(--ink);
  font: 16px/1.45 system-ui, -apple-system, "Segoe UI", Roboto, "Noto Sans", sans-serif; }
a { color: var(--accent); }
.top { display: flex; align-items: center; justify-content: space-between; gap: 1rem;
  padding: .75rem max(1rem, calc((100% - 46rem) / 2)); background: #1d2330; }
.top .brand { color: #fff; font-weight: 700; letter-spacing: .02em; text-decoration: none;
  font-size: 1.1rem; }
.top nav { display: flex; align-items: center; gap: 1rem; }
.top nav a, .top .link { color: #c9d1e0; text-decoration: none; font: inherit; background: none;
  border: 0; padding: 0; cursor: pointer; }
.top nav a[aria-current] { color: #fff; font-weight: 600; }
main { max-width: 46rem; margin: 0 auto; padding: 1rem; }
main.narrow { max-width: 24rem; padding-top: 3rem; }
h1 { font-size: 1.5rem; margin: .5rem 0; }
.titlebar { display: flex; flex-wrap: wrap; align-items: baseline; gap: .25rem 1rem; }
.titlebar form { margin-left: auto; }
.sub { color: var(--muted); margin: 0 0 1rem; }
.empty { color: var(--muted); }
.notice { background: #e7f6ec; border: 1px solid #b7e1c3; padding: .5rem .75rem;
  border-radius: .5rem; }
.notice.warn { background: var(--warn); border-color: #f5d3a1; }
ul.boxes, ol.messages { list-style: none; margin: 0; padding: 0; display: grid; gap: .75rem; }
ul.boxes a { display: flex; align-items: center; gap: .75rem; padding: 1rem; background: var(--card);
  border: 1px solid var(--line); border-radius: .75rem; text-decoration: none; color: inherit; }
.boxname { font-weight: 700; font-size: 1.2rem; min-width: 3rem; }
.count { color: var(--muted); flex: 1; }
.message { background: var(--card); border: 1px solid var(--line); border-radius: .75rem;
  padding: .75rem 1rem; }
.message.new { border-left: 4px solid var(--accent); background: linear-gradient(var(--new), var(--card) 3rem); }
.meta { display: flex; flex-wrap: wrap; align-items: center; gap: .25rem .75rem; }
.meta time { font-weight: 600; }
.meta .caller { color: var(--muted); }
.meta .num { margin-left: auto; color: var(--muted); font-variant-numeric: tabular-nums; }
.badge { display: inline-block; font-size: .75rem; font-weight: 700; text-transform: uppercase;
  letter-spacing: .04em; padding: .1rem .5rem; border-radius: 1rem; background: var(--accent);
  color: #fff; }
.badge.heard { background: var(--line); color: var(--muted); }
.badge.warn { background: #f79009; }
.player { display: flex; align-items: center; gap: .75rem; margin: .6rem 0; }
.player audio { flex: 1; min-width: 0; width: 100%; height: 2.5rem; }
.len { color: var(--muted); font-variant-numeric: tabular-nums; white-space: nowrap; }
.unreadable { color: var(--danger); margin: .6rem 0; }
nav.pages { display: flex; flex-wrap: wrap; align-items: center; gap: .25rem .6rem; margin: .75rem 0; }
nav.pages a, nav.pages span[aria-current] { padding: .2rem .55rem; border-radius: .4rem;
  font-variant-numeric: tabular-nums; }
nav.pages span[aria-current] { background: var(--accent); color: #fff; font-weight: 700; }
nav.pages .gap { color: var(--muted); }
nav.pages .shown { margin-left: auto; color: var(--muted); font-size: .9rem; }
.actions { display: flex; flex-wrap: wrap; gap: .5rem; }
.actions form { margin: 0; }
.actions form.delete { margin-left: auto; }
button, .button { font: inherit; font-size: .9rem; padding: .4rem .9rem; border-radius: .5rem;
  border: 1px solid var(--line); background: #fff; color: var(--ink); cursor: pointer;
  text-decoration: none; display: inline-block; }
button:hover, .button:hover { border-color: #b9c0cc; }
button.danger { color: var(--danger); }
button.danger:hover { background: #fef3f2; border-color: #fda29b; }
button.quiet { font-size: .85rem; }
table.calls { width: 100%; border-collapse: collapse; background: var(--card);
  border: 1px solid var(--line); border-radius: .75rem; overflow: hidden; }
.calls th, .calls td { text-align: left; padding: .5rem .75rem; border-bottom: 1px solid var(--line); }
.calls th { font-size: .8rem; color: var(--muted); text-transform: uppercase; }
.calls td:first-child { white-space: nowrap; }
form.login { display: grid; gap: .5rem; }
form.login input { font: inherit; padding: .6rem; border: 1px solid var(--line); border-radius: .5rem; }
form.login button { background: var(--accent); color: #fff; border: 0; padding: .6rem; }
.calls tr.unanswered td { color: var(--muted); }
@media (max-width: 32rem) {
  /* A phone: each call is a card of labelled lines, so that no column is cut off. */
  table.calls, .calls tbody, .calls tr, .calls td { display: block; }
  .calls thead { display: none; }
  .calls tr { padding: .5rem .75rem; border-bottom: 1px solid var(--line); }
  .calls td { display: flex; gap: .75rem; padding: .1rem 0; border: 0; overflow-wrap: anywhere; }
  .calls td::before { content: attr(data-label); flex: 0 0 5.5rem; font-size: .8rem;
    color: var(--muted); text-transform: uppercase; padding-top: .15rem; }
  main { padding: .75rem; }
  .message { padding: .75rem; }
  button, .button { padding: .4rem .7rem; }
}
)";
  return css;
}

const std::string& page_script() {
  // The only script: ask before a message is deleted.
  static const std::string js = R"(document.querySelectorAll('form.delete').forEach(function (f) {
  f.addEventListener('submit', function (e) {
    if (!confirm('Delete this message? The others keep their order.')) e.preventDefault();
  });
});
)";
  // Cancelling the dialog stops the submit event, so no request is sent at all.
  return js;
}

}  // namespace box
