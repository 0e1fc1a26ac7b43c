/*
 * Serves HTTP through libmicrohttpd on a listening socket handed to start, with answers sent whole
 * or as byte ranges. For each request on_uri checks the raw URL, on_request gathers the body and
 * builds an HttpRequest, answer runs the guard and then the first matching route, and queue turns
 * the HttpResponse into pieces that read_body hands out while the answer is being sent. A sweeper
 * thread cuts connections whose request is too slow in coming, so it shares the connection set and
 * its timing fields with the library's threads under Loop::mu. Routes are read without a lock, so
 * they belong before start.
 */
#include "box/web_server.h"

#include <microhttpd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "host/listen_socket.h"

namespace box {

namespace {

std::string lower(std::string s) {
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which bytes
  // above 0x7f would be with a signed char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

int64_t now_ms() {
  // The steady clock keeps the request deadline right when the wall clock is set.
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Callers test for >= 0 before they use the digit.
  return -1;
}

std::string form_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      // A '%' without two hex digits after it is kept as it stands, so "100%" stays "100%", while
      // "a%2Bb+c" becomes "a+b c".
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A control character (NUL, CR, LF, ...) in the URL as sent, literally or as %XX. The server
// hands over the path decoded as a C string, so "/calls%00x" would be answered as "/calls":
// such a URL is refused instead.
bool url_has_control(std::string_view raw) {
  auto control = [](int c) { return c < 0x20 || c == 0x7f; };
  for (size_t i = 0; i < raw.size(); ++i) {
    if (control(static_cast<unsigned char>(raw[i]))) return true;
    if (raw[i] == '%' && i + 2 < raw.size() && hex_value(raw[i + 1]) >= 0 &&
        hex_value(raw[i + 2]) >= 0 && control(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2])))
      return true;
  }
  return false;
}

// An application/x-www-form-urlencoded body into `params` (what the query set stays).
void parse_form(std::string_view body, std::map<std::string, std::string>& params) {
  while (!body.empty()) {
    size_t amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    // A pair without '=' is a key with an empty value; one with an empty key is dropped. As
    // emplace does not overwrite, the first of several equal keys wins, and a key from the query
    // beats the same key in the body.
    size_t eq = pair.find('=');
    std::string key = form_decode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : form_decode(pair.substr(eq + 1));
    if (!key.empty()) params.emplace(std::move(key), std::move(value));
    if (amp == std::string_view::npos) break;
    body.remove_prefix(amp + 1);
  }
}

}  // namespace

// Keeps letters, digits and "-_.~" and writes each other byte as %XX. The mailbox "4#" becomes
// "4%23": '#' is 0x23, so its high half picks '2' and its low half '3'.
std::string url_encode(const std::string& s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

namespace {

// The plain text used when no error page has filled the body; a status not listed here gets the
// wording for 404.
const char* reason(int status) {
  switch (status) {
    case 400:
      return "The request was not understood.";
    case 413:
      return "The request is too large.";
    case 416:
      return "That part of the file cannot be sent.";
    default:
      return "There is no such page.";
  }
}

// A body in pieces: texts of our own and stretches of the provider's bytes.
struct Piece {
  std::string text;
  uint64_t from = 0, bytes = 0;  // of the provider, when text is empty
  uint64_t size() const { return text.empty() ? bytes : text.size(); }
};

struct Body {
  // A copy of the response's reader. It runs after the handler has returned and its HttpResponse
  // is gone, so whatever it captures must live until the answer is sent.
  std::function<size_t(uint64_t, char*, size_t)> read;
  std::vector<Piece> pieces;
};

// Called by libmicrohttpd with a position in the whole answer; the loop turns it into a piece and
// an offset in it. With a text of 100 bytes and then 50 provider bytes, position 120 passes over
// the text and reads the provider from p.from + 20, at most 30 bytes. One call never crosses into
// the next piece; the library asks again for the rest.
ssize_t read_body(void* cls, uint64_t pos, char* buf, size_t max) {
  auto* b = static_cast<Body*>(cls);
  for (const Piece& p : b->pieces) {
    if (pos >= p.size()) {
      pos -= p.size();
      continue;
    }
    size_t n = static_cast<size_t>(std::min<uint64_t>(max, p.size() - pos));
    if (!p.text.empty()) {
      std::memcpy(buf, p.text.data() + pos, n);
      return static_cast<ssize_t>(n);
    }
    size_t got = 0;
    // An exception must not pass through the C library that called us, so it counts as a failed
    // read.
    try {
      got = b->read(p.from + pos, buf, n);
    } catch (const std::exception&) {
      got = 0;
    }
    // The length has already been promised to the client, so a reader that gives nothing before
    // the end must break off the answer rather than end it normally.
    return got == 0 ? MHD_CONTENT_READER_END_WITH_ERROR : static_cast<ssize_t>(got);
  }
  return MHD_CONTENT_READER_END_OF_STREAM;
}

// libmicrohttpd calls this when the last reference to the response is gone, which ends the life of
// Body.
void free_body(void* cls) {
  delete static_cast<Body*>(cls);
}

}  // namespace

std::string HttpRequest::header(const std::string& name) const {
  // collect stores header names in lower case, so the lookup lowers its name too. A missing header
  // and an empty one both give "".
  auto it = headers.find(lower(name));
  return it == headers.end() ? "" : it->second;
}

std::string HttpRequest::param(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? "" : it->second;
}

void HttpResponse::set_header(const std::string& name, const std::string& value) {
  for (auto& h : headers) {
    // A header is replaced whatever the case of its name, except Set-Cookie, of which an answer
    // may carry several, one for each cookie.
    if (lower(h.first) == lower(name) && lower(name) != "set-cookie") {
      h.second = value;
      return;
    }
  }
  headers.emplace_back(name, value);
}

std::string HttpResponse::header(const std::string& name) const {
  for (const auto& h : headers) {
    if (lower(h.first) == lower(name)) return h.second;
  }
  return "";
}

void HttpResponse::set_content(std::string text, const std::string& type) {
  body = std::move(text);
  // A response has one source, body or read. queue looks at read first, so a reader left over from
  // before would hide the new text.
  read = nullptr;
  set_header("Content-Type", type);
}

void HttpResponse::set_provider(uint64_t bytes, const std::string& type,
                                std::function<size_t(uint64_t, char*, size_t)> reader) {
  body.clear();
  size = bytes;
  read = std::move(reader);
  set_header("Content-Type", type);
}

// Reads a Range header for a file of `size` bytes into inclusive first and last positions. No
// value means the header is ignored and the file sent whole; an empty list means the ranges cannot
// be met, which queue answers with 416. For 1000 bytes, "bytes=0-99,900-" gives {0,99} and
// {900,999}, and "bytes=-200" gives {800,999}.
std::optional<std::vector<std::pair<uint64_t, uint64_t>>> parse_ranges(const std::string& header,
                                                                       uint64_t size) {
  using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;
  std::string h;
  for (char c : header) {
    if (c != ' ' && c != '\t') h += c;
  }
  if (h.rfind("bytes=", 0) != 0) return std::nullopt;  // another unit: sent whole
  Ranges out;
  std::string_view rest = std::string_view(h).substr(6);
  auto number = [](std::string_view s, uint64_t* v) {
    // Nineteen digits fit in 64 bits, as the largest such number is below 2^64, so stoull cannot
    // throw for overflow.
    if (s.empty() || s.size() > 19 || s.find_first_not_of("0123456789") != std::string::npos)
      return false;
    *v = std::stoull(std::string(s));
    return true;
  };
  size_t count = 0;
  while (true) {
    size_t comma = rest.find(',');
    std::string_view spec = rest.substr(0, comma);
    if (++count > kMaxRanges) return Ranges{};
    size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return Ranges{};
    std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
    uint64_t first = 0, last = 0;
    if (a.empty()) {
      // The last b bytes; "-0" asks for none, which no file can give.
      if (!number(b, &last) || last == 0 || size == 0) return Ranges{};
      // Asking for more than the file holds gives the whole file: "-5000" of 1000 bytes starts at
      // 0 and does not wrap below it.
      first = size - std::min(last, size);
      last = size - 1;
    } else {
      if (!number(a, &first)) return Ranges{};
      if (b.empty()) {
        // size - 1 would wrap for an empty file; the check of first against size below then
        // refuses the range.
        last = size == 0 ? 0 : size - 1;
      } else if (!number(b, &last) || last < first) {
        return Ranges{};
      }
      if (first >= size) return Ranges{};  // starts at or past the end
      last = std::min(last, size - 1);     // an end past the file is its end
    }
    out.emplace_back(first, last);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // In the order asked for, each after the one before: overlapping or unordered lists are
  // refused (they only serve to make the answer larger than the file).
  for (size_t i = 1; i < out.size(); ++i) {
    // Ranges that only touch are accepted: 0-4 and then 5-9 passes, while 0-5 and then 5-9 is
    // refused, because last is inclusive.
    if (out[i].first <= out[i - 1].second) return Ranges{};
  }
  return out;
}

// The event loop and its connections.
struct WebServer::Loop {
  // One per open socket, made and freed by on_connection. since_ms and answering are read by the
  // sweeper and change under mu; address and uid are set before the connection enters the set and
  // do not change after that.
  struct Connection {
    int fd = -1;
    int64_t since_ms = 0;  // when the request now coming began to be awaited
    bool answering = false;
    std::string address;
    std::optional<uint32_t> uid;
  };
  // What is gathered for one request across the calls to on_request; on_completed frees it.
  struct Pending {
    bool bad_url = false;  // it holds a control character
    bool started = false;  // the head has been seen
    std::string body;
    bool too_big = false;
  };

  WebServer* server = nullptr;
  MHD_Daemon* daemon = nullptr;
  // Guards connections, stopping, and the since_ms and answering fields of the connections in the
  // set.
  std::mutex mu;
  std::condition_variable wake;
  std::set<Connection*> connections;
  bool stopping = false;
  std::thread sweeper;

  // Closes the connections that took longer than the deadline for a request.
  void sweep() {
    std::unique_lock<std::mutex> g(mu);
    const int64_t limit = int64_t{server->limits_.request_seconds} * 1000;
    while (!stopping) {
      // Waiting releases mu, so connections can come and go between rounds. A round comes at least
      // every 250 ms, and sooner for a short limit: with one second, 1000 / 4 + 1 = 251 is still
      // capped at 250.
      wake.wait_for(g, std::chrono::milliseconds(std::min<int64_t>(250, limit / 4 + 1)));
      const int64_t now = now_ms();
      for (Connection* c : connections) {
        // The time runs from the start of the wait for a request, not from the last byte, so a
        // client that sends a byte now and then is cut as well. The entry stays in the set until
        // libmicrohttpd reports the close; holding mu keeps it from being deleted during the loop.
        if (!c->answering && now - c->since_ms > limit) host::shut_connection(c->fd);
      }
    }
  }

  static void on_connection(void* cls, MHD_Connection* connection, void** socket_context,
                            MHD_ConnectionNotificationCode code) {
    auto* loop = static_cast<Loop*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      auto* c = new Connection;
      const MHD_ConnectionInfo* info =
          MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
      c->fd = info ? info->connect_fd : -1;
      c->since_ms = now_ms();
      c->address = host::peer_address(c->fd);
      c->uid = host::peer_uid(c->fd);
      std::lock_guard<std::mutex> g(loop->mu);
      loop->connections.insert(c);
      *socket_context = c;
    } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
      auto* c = static_cast<Connection*>(*socket_context);
      if (!c) return;
      {
        // Taken out of the set under the lock before the delete, so that the sweeper cannot meet a
        // freed entry.
        std::lock_guard<std::mutex> g(loop->mu);
        loop->connections.erase(c);
      }
      delete c;
      *socket_context = nullptr;
    }
  }

  static void on_completed(void* cls, MHD_Connection* connection, void** req_cls,
                           MHD_RequestTerminationCode) {
    auto* loop = static_cast<Loop*>(cls);
    // Runs at the end of each request, also of one that was broken off, so Pending is freed here
    // and not in on_request.
    delete static_cast<Pending*>(*req_cls);
    *req_cls = nullptr;
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    if (!info || !info->socket_context) return;
    auto* c = static_cast<Connection*>(info->socket_context);
    std::lock_guard<std::mutex> g(loop->mu);
    // A kept-alive connection now waits for its next request with a fresh deadline; idle time
    // between requests counts towards it.
    c->answering = false;
    c->since_ms = now_ms();
  }

  // Sees the URL as sent, before it is decoded; what it returns is the request's state.
  static void* on_uri(void*, const char* uri, MHD_Connection*) {
    auto* p = new Pending;
    p->bad_url = uri == nullptr || url_has_control(uri);
    return p;
  }

  static MHD_Result collect(void* cls, MHD_ValueKind, const char* key, const char* value) {
    auto* m = static_cast<std::map<std::string, std::string>*>(cls);
    // The first of several headers with the same name is kept.
    if (key) m->emplace(lower(key), value ? value : "");
    return MHD_YES;
  }
  // With their lengths: a decoded %00 stays in the value ("2%00" is not the page "2").
  static MHD_Result collect_args(void* cls, MHD_ValueKind, const char* key, size_t key_size,
                                 const char* value, size_t value_size) {
    auto* m = static_cast<std::map<std::string, std::string>*>(cls);
    if (key) m->emplace(std::string(key, key_size), value ? std::string(value, value_size) : "");
    return MHD_YES;
  }

  static MHD_Result on_request(void* cls, MHD_Connection* connection, const char* url,
                               const char* method, const char*, const char* upload_data,
                               size_t* upload_data_size, void** req_cls) {
    auto* loop = static_cast<Loop*>(cls);
    if (*req_cls == nullptr) *req_cls = new Pending;
    auto* pending = static_cast<Pending*>(*req_cls);
    // The library's first call for a request brings only the head, and an answer is not due yet.
    // As on_uri has already put a Pending in *req_cls, a null pointer cannot mark that call; the
    // started flag does.
    if (!pending->started) {
      pending->started = true;
      return MHD_YES;
    }
    if (*upload_data_size > 0) {
      if (pending->body.size() + *upload_data_size > loop->server->limits_.max_body) {
        // The excess is dropped but the upload is still taken in to its end; the 413 follows in
        // the last call.
        pending->too_big = true;
      } else {
        pending->body.append(upload_data, *upload_data_size);
      }
      *upload_data_size = 0;
      return MHD_YES;
    }
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    auto* c = info ? static_cast<Connection*>(info->socket_context) : nullptr;
    if (c) {
      std::lock_guard<std::mutex> g(loop->mu);
      // From here until on_completed the sweeper leaves the connection alone, so a slow handler or
      // a long download is not cut by the request deadline.
      c->answering = true;
    }
    HttpRequest req;
    req.method = method;
    req.path = url;
    MHD_get_connection_values(connection, MHD_HEADER_KIND, &collect, &req.headers);
    MHD_get_connection_values_n(connection, MHD_GET_ARGUMENT_KIND, &collect_args, &req.params);
    // Built before the form is read, so target carries the query's values but no form fields. The
    // map sorts them by key: {a: "1", b: "x y"} on "/calls" gives "/calls?a=1&b=x%20y".
    req.target = req.path;
    char sep = '?';
    for (const auto& [k, v] : req.params) {
      req.target += sep + url_encode(k) + "=" + url_encode(v);
      sep = '&';
    }
    if (lower(req.header("Content-Type")).rfind("application/x-www-form-urlencoded", 0) == 0)
      parse_form(pending->body, req.params);
    if (c) {
      req.remote_addr = c->address;
      req.peer_uid = c->uid;
    }
    HttpResponse res;
    // A refused request reaches neither the guard nor a route; only the error page, if one is set,
    // sees it.
    if (pending->bad_url || pending->too_big) {
      res.status = pending->bad_url ? 400 : 413;
      if (loop->server->error_page_) loop->server->error_page_(req, res);
      if (res.body.empty()) res.set_content(reason(res.status), "text/plain");
    } else {
      loop->server->answer(req, res);
    }
    return loop->queue(connection, req, res);
  }

  // Hands a finished response to libmicrohttpd. Each branch only describes the answer as pieces;
  // the bytes are read later by read_body. Ranges apply to provider responses with status 200, and
  // text bodies are sent whole.
  MHD_Result queue(MHD_Connection* connection, const HttpRequest& req, HttpResponse& res) {
    auto* body = new Body;
    uint64_t total = res.body.size();
    if (res.read) {
      body->read = res.read;
      std::optional<std::vector<std::pair<uint64_t, uint64_t>>> ranges;
      std::string range = req.header("Range");
      if (res.status == 200 && !range.empty()) ranges = parse_ranges(range, res.size);
      // Kept now because the multipart branch replaces the header, while each part must still name
      // the file's own type.
      const std::string type = res.header("Content-Type");
      if (!ranges) {
        body->pieces.push_back({"", 0, res.size});
      } else if (ranges->empty()) {
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(res.size));
        res.body.clear();
        // The 416 answer is text from the error page, no longer the provider's bytes.
        res.read = nullptr;
        if (server->error_page_) server->error_page_(req, res);
        // Set again because the error page works on the same response and may have changed its
        // headers.
        res.set_header("Content-Range", "bytes */" + std::to_string(res.size));
        body->pieces.push_back({res.body});
      } else if (ranges->size() == 1) {
        auto [first, last] = ranges->front();
        res.status = 206;
        res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" +
                                            std::to_string(last) + "/" + std::to_string(res.size));
        // Both ends are inclusive, hence the + 1: 900-999 is a piece of 100 bytes.
        body->pieces.push_back({"", first, last - first + 1});
      } else {
        const std::string boundary = "mervo-range-boundary";
        res.status = 206;
        res.set_header("Content-Type", "multipart/byteranges; boundary=" + boundary);
        for (auto [first, last] : *ranges) {
          body->pieces.push_back({"\r\n--" + boundary + "\r\nContent-Type: " + type +
                                  "\r\nContent-Range: bytes " + std::to_string(first) + "-" +
                                  std::to_string(last) + "/" + std::to_string(res.size) +
                                  "\r\n\r\n"});
          body->pieces.push_back({"", first, last - first + 1});
        }
        body->pieces.push_back({"\r\n--" + boundary + "--\r\n"});
      }
      total = 0;
      // The announced length covers the part headers and the closing boundary as well as the
      // file's bytes.
      for (const Piece& p : body->pieces) total += p.size();
    } else {
      if (!res.body.empty()) body->pieces.push_back({res.body});
    }
    // Empty text pieces would read as the provider's: drop them.
    std::erase_if(body->pieces, [](const Piece& p) { return p.size() == 0; });
    MHD_Response* r =
        MHD_create_response_from_callback(total, 64 * 1024, &read_body, body, &free_body);
    if (!r) {
      // Without a response nobody would call free_body, so Body is still ours to delete.
      delete body;
      return MHD_NO;
    }
    for (const auto& [name, value] : res.headers) {
      MHD_add_response_header(r, name.c_str(), value.c_str());
    }
    MHD_Result ok = MHD_queue_response(connection, static_cast<unsigned>(res.status), r);
    // Drops only our own reference. A queued response lives on until it is sent; if queueing
    // failed, this frees it and, through free_body, the Body.
    MHD_destroy_response(r);
    return ok;
  }
};

WebServer::WebServer(WebLimits limits) : limits_(limits) {}

WebServer::~WebServer() {
  stop();
}

void WebServer::route(const std::string& method, const std::string& pattern, Handler h) {
  // Routes are tried in the order they were added and the first match wins, so a narrow pattern
  // must come before a wider one that also fits.
  routes_.push_back({method, pattern, std::move(h)});
}

namespace {

// The path's parts that the pattern's "*" stand for, or nothing when it does not match.
std::optional<std::vector<std::string>> match(std::string_view pattern, std::string_view path) {
  std::vector<std::string> parts = {std::string(path)};
  while (true) {
    size_t ps = pattern.find('/'), qs = path.find('/');
    // One side has run out of segments before the other, so a "*" never spans a '/'.
    if ((ps == std::string_view::npos) != (qs == std::string_view::npos)) return std::nullopt;
    std::string_view p = pattern.substr(0, ps), q = path.substr(0, qs);
    size_t star = p.find('*');
    if (star == std::string_view::npos) {
      if (p != q) return std::nullopt;
    } else {
      std::string_view head = p.substr(0, star), tail = p.substr(star + 1);
      if (q.size() <= head.size() + tail.size() || !q.starts_with(head) || !q.ends_with(tail))
        return std::nullopt;
      parts.emplace_back(q.substr(head.size(), q.size() - head.size() - tail.size()));
    }
    if (ps == std::string_view::npos) return parts;
    pattern.remove_prefix(ps + 1);
    path.remove_prefix(qs + 1);
  }
}

}  // namespace

void WebServer::answer(const HttpRequest& in, HttpResponse& res) {
  // A copy, as matches is filled in for the handler. HEAD is routed as GET, but req.method still
  // says HEAD; libmicrohttpd leaves the body out of the answer itself.
  HttpRequest req = in;
  const std::string method = req.method == "HEAD" ? "GET" : req.method;
  // A guard that returns true has made the answer itself, and no route runs.
  if (guard_ && guard_(req, res)) return;
  for (const Route& r : routes_) {
    if (r.method != method) continue;
    std::optional<std::vector<std::string>> m = match(r.pattern, req.path);
    if (!m) continue;
    req.matches = std::move(*m);
    r.handler(req, res);
    return;
  }
  // A path that exists only for another method ends here too and gets 404.
  res.status = 404;
  if (error_page_) error_page_(req, res);
  if (res.body.empty() && !res.read) res.set_content(reason(res.status), "text/plain");
}

// Takes over listen_fd: it is closed here on failure, and by the library in MHD_stop_daemon after
// a success. `error` is written only on failure.
bool WebServer::start(int listen_fd, std::string* error) {
  loop_ = std::make_unique<Loop>();
  loop_->server = this;
  // Port 0 is not used because the socket is given. The library's own timeout counts seconds
  // without activity, at least 30 (a limit of 5 gives 30, one of 20 gives 60), and so also covers
  // clients that stop reading an answer, which the sweeper leaves alone.
  loop_->daemon = MHD_start_daemon(
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL, 0, nullptr, nullptr, &Loop::on_request,
      loop_.get(), MHD_OPTION_LISTEN_SOCKET, listen_fd, MHD_OPTION_THREAD_POOL_SIZE,
      static_cast<unsigned>(limits_.threads), MHD_OPTION_CONNECTION_LIMIT,
      static_cast<unsigned>(limits_.connections), MHD_OPTION_PER_IP_CONNECTION_LIMIT,
      static_cast<unsigned>(limits_.per_address), MHD_OPTION_CONNECTION_TIMEOUT,
      static_cast<unsigned>(std::max(limits_.request_seconds * 3, 30)),
      MHD_OPTION_NOTIFY_CONNECTION, &Loop::on_connection, loop_.get(), MHD_OPTION_NOTIFY_COMPLETED,
      &Loop::on_completed, loop_.get(), MHD_OPTION_URI_LOG_CALLBACK, &Loop::on_uri, nullptr,
      MHD_OPTION_END);
  if (!loop_->daemon) {
    *error = "the web server could not start";
    host::close_socket(listen_fd);
    loop_.reset();
    return false;
  }
  loop_->sweeper = std::thread([l = loop_.get()] { l->sweep(); });
  return true;
}

void WebServer::stop() {
  // Makes a second stop, or one without a successful start, do nothing; the destructor relies on
  // this.
  if (!loop_) return;
  {
    std::lock_guard<std::mutex> g(loop_->mu);
    loop_->stopping = true;
  }
  loop_->wake.notify_all();
  // The sweeper must end first, since it uses the connection set. Stopping the daemon still calls
  // on_completed and on_connection, which need the Loop, so loop_ is freed last.
  loop_->sweeper.join();
  MHD_stop_daemon(loop_->daemon);
  loop_.reset();
}

}  // namespace box
