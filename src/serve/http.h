// The HTTP exchange as the server's parts see it, free of the HTTP library: the gate, the page and
// the API handlers read a Request and fill a Response; server.cpp (the only source that includes
// the library) converts both ways. The event stream is served by server.cpp itself.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/json.h"

namespace kestovan::serve {

struct Request {
  std::string method;    // "GET", "POST", ...
  std::string path;      // decoded path, without the query
  std::string rawQuery;  // after "?", undecoded; empty when none
  std::string target;    // the request target as received (path and query)
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string body;
  std::string remoteAddr;  // the peer's IP address, without port
  bool tls = false;        // the connection itself is TLS
  // Ends when the client goes away or the server shuts down; model calls of a handler (titles,
  // summaries, the balance) run under it.
  base::Context ctx;

  // The first header of that name (ASCII case-insensitive), or none.
  std::optional<std::string> header(std::string_view name) const;
  // The value of the first cookie of that name over every "Cookie" header, one pair of
  // surrounding double quotes removed, or none. A value holding a byte a cookie cannot carry
  // (cookieValueByte) is skipped, and a later one of the name is taken.
  std::optional<std::string> cookie(std::string_view name) const;
  // The first value of a query parameter (decoded), or none.
  std::optional<std::string> query(std::string_view name) const;
};

// A byte a cookie value may hold: the cookie octets plus space and comma (a value with either is
// written in double quotes); no control byte, non-ASCII byte, double quote, ";" or backslash.
bool cookieValueByte(unsigned char c);

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // written in order
  std::string body;

  // Replaces every header of that name (ASCII case-insensitive) by one with value.
  void set(std::string_view name, std::string value);
  // Adds a header (Set-Cookie, several of them).
  void add(std::string name, std::string value);
  std::optional<std::string> get(std::string_view name) const;
};

// The plain error: status, Content-Type "text/plain; charset=utf-8", "X-Content-Type-Options:
// nosniff", the message and a newline.
void plainError(Response& res, int status, std::string_view message);
// An answer without a body (204, 202, ...).
void noContent(Response& res, int status);

// 200, Content-Type "application/json", the value with <, > and & escaped and a final line feed.
void writeJSON(Response& res, const base::Json& value);
// The cached form of the history and context routes: compact JSON with an "ETag"; an exact
// "If-None-Match" of it gets 304 without headers or body.
void writeJSONCached(Response& res, const Request& req, const base::Json& value);

// A route handler of the API.
using Handler = std::function<void(const Request&, Response&)>;

struct Route {
  std::string method;  // "GET" (also answers HEAD) or "POST"
  std::string path;    // exact path
  Handler handler;
};

}  // namespace kestovan::serve
