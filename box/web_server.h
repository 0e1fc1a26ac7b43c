// The HTTP server under the web page, on GNU libmicrohttpd: its event loop holds a slow client
// as a descriptor, not a thread, so a hundred of them leave the page answering. Each connection
// must finish every request (head and body) within a deadline from its start or from the end
// of the previous answer, or it is closed; one client address holds a few connections at most.
// A body made while it is sent answers a single byte range (206), or up to a few disjoint ones
// (multipart/byteranges); an unsatisfiable, overlapping or too long list of ranges gets 416.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace box {

struct HttpRequest {
  std::string method, path;                    // the path decoded
  std::string target;                          // the path and query as sent
  std::map<std::string, std::string> headers;  // names in lower case
  std::map<std::string, std::string> params;   // the query's and a form body's
  std::string remote_addr;
  std::optional<uint32_t> peer_uid;  // who owns the client's end, when the kernel tells
  std::vector<std::string> matches;  // the route's groups; [0] is the whole path

  std::string header(const std::string& name) const;  // "" when absent
  std::string param(const std::string& name) const;   // "" when absent
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // A body made while it is sent instead: `size` bytes; `read` fills up to n bytes at `offset`
  // and returns how many (0: it failed, and the connection is ended).
  std::function<size_t(uint64_t offset, char* buf, size_t n)> read;
  uint64_t size = 0;

  void set_header(const std::string& name, const std::string& value);
  std::string header(const std::string& name) const;
  void set_content(std::string text, const std::string& type);
  void set_provider(uint64_t bytes, const std::string& type,
                    std::function<size_t(uint64_t, char*, size_t)> reader);
};

// A range header against a body of `size` bytes: nothing for none or one to ignore (not in
// bytes), else the ranges (first, last inclusive), or an empty list when it cannot be served
// (416). At most kMaxRanges, in ascending order and not overlapping.
inline constexpr size_t kMaxRanges = 4;
std::optional<std::vector<std::pair<uint64_t, uint64_t>>> parse_ranges(const std::string& header,
                                                                       uint64_t size);

// A text as a URL's query value (%XX for all but letters, digits and -_.~).
std::string url_encode(const std::string& s);

struct WebLimits {
  int request_seconds = 10;  // head and body of one request
  int per_address = 8;       // connections from one client address
  int connections = 512;     // all together
  int threads = 4;           // event loops
  size_t max_body = 64 * 1024;
};

class WebServer {
 public:
  using Handler = std::function<void(const HttpRequest&, HttpResponse&)>;
  // Runs before the routes; true when it answered the request itself.
  using Guard = std::function<bool(const HttpRequest&, HttpResponse&)>;

  explicit WebServer(WebLimits limits = {});
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // A pattern is a path whose segments may hold one "*" each: it matches a non-empty part of
  // one segment of the path ("/mailbox/*/*.wav"), and the parts are the request's matches.
  void get(const std::string& pattern, Handler h) { route("GET", pattern, std::move(h)); }
  void post(const std::string& pattern, Handler h) { route("POST", pattern, std::move(h)); }
  void route(const std::string& method, const std::string& pattern, Handler h);
  void set_guard(Guard g) { guard_ = std::move(g); }
  // Fills in a page for an answer without a body (404, 405, 413, 416, ...).
  void set_error_page(Handler h) { error_page_ = std::move(h); }

  // Serves on a listening socket (taken over: closed by stop). False with a reason.
  bool start(int listen_fd, std::string* error);
  void stop();

  // Answers one request: the routes, the guard, the ranges (for tests and the event loop).
  void answer(const HttpRequest& req, HttpResponse& res);

 private:
  struct Route {
    std::string method;
    std::string pattern;
    Handler handler;
  };
  struct Loop;
  WebLimits limits_;
  std::vector<Route> routes_;
  Guard guard_;
  Handler error_page_;
  std::unique_ptr<Loop> loop_;
};

}  // namespace box
