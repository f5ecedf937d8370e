/*
 * Turns a Request into an HTTP call that carries the tenant token, and the answer into a Response,
 * a Download or a plain body. Do, RawGet and Fetch share one pattern: take a token from
 * TenantToken, send through roundTrip and, when the platform's code refuses the token, drop it
 * from the cache and go round once more. Do and Fetch build their requests with buildRequest,
 * which checks the path parameters before expandPath fills them in, while RawGet joins base and
 * path itself. After construction only the cached token and its expiry change, and the mutex
 * beside them guards both.
 */
#include "bot/feishu/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/random.h"
#include "netclient/http.h"
#include "netclient/netclient.h"
#include "netclient/url.h"

namespace kestovan::bot::feishu {

// Helpers of this file (in a namespace of its own: the package's sources compile in one batch).
namespace clientcpp {
namespace {

constexpr std::string_view kTokenPath = "/open-apis/auth/v3/tenant_access_token/internal";
// The platform's codes for a tenant token it no longer takes (invalid, expired).
constexpr int64_t kCodeTokenInvalid = 99991663;
constexpr int64_t kCodeTokenExpired = 99991668;
// A token is renewed this long before the platform says it expires.
constexpr auto kTokenMargin = std::chrono::seconds(60);
// Used when the token answer has no positive integer "expire".
constexpr auto kDefaultTokenLife = std::chrono::seconds(7200);
// A longer life than this is taken as this (the platform answers two hours).
constexpr auto kMaxTokenLife = std::chrono::hours(24);
// JSON answers are small; anything beyond this is not an answer of the API.
constexpr size_t kMaxAnswerBytes = 8u << 20;
// How much of a body that is not JSON an error text quotes.
constexpr size_t kErrorBodyBytes = 512;

// Do, RawGet and Fetch ask this on their first attempt; a yes makes them drop the cached token and
// try again.
bool tokenRefused(int64_t code) { return code == kCodeTokenInvalid || code == kCodeTokenExpired; }

// A missing or empty path parameter of req, which would change the path's shape; "" when all
// are set.
std::string missingParam(const Request& req) {
  std::string_view rest = req.path;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    // A lone ":" is literal text, not a parameter; expandPath applies the same test, so both agree
    // on which segments are filled.
    if (seg.size() > 1 && seg.front() == ':') {
      auto it = req.pathParams.find(std::string(seg.substr(1)));
      // An empty value is refused like an absent one: "/a/:id/b" would otherwise become "/a//b",
      // another path.
      if (it == req.pathParams.end() || it->second.empty()) return std::string(seg.substr(1));
    }
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return {};
}

// A quoted-string parameter value of a form-data header: quotes and line breaks escaped.
std::string formQuote(std::string_view s) {
  // A raw quote would end the value early and a raw line break would start a new header line. The
  // name a"b comes out as "a%22b", with the outer quotes included.
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') {
      out += "%22";
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Writes each part as a "--boundary" line, its headers, a blank line and the value, then ends with
// "--boundary--". Values go in byte for byte, so the boundary must not occur in them; buildRequest
// checks that before calling. A part without a file name gets no Content-Type line.
std::string partsBody(const std::vector<FormPart>& form, std::string_view boundary) {
  std::string out;
  for (const FormPart& p : form) {
    out += "--";
    out += boundary;
    out += "\r\nContent-Disposition: form-data; name=" + formQuote(p.name);
    if (!p.fileName.empty()) {
      out += "; filename=" + formQuote(p.fileName);
      out += "\r\nContent-Type: ";
      out += p.contentType.empty() ? std::string_view("application/octet-stream")
                                   : std::string_view(p.contentType);
    }
    out += "\r\n\r\n";
    out += p.value;
    out += "\r\n";
  }
  out += "--";
  out += boundary;
  out += "--\r\n";
  return out;
}

// Searches for the bare boundary without its leading dashes, which is stricter than the format
// needs. An empty boundary clashes with any part, as an empty string is found in every value.
bool boundaryClashes(const std::vector<FormPart>& form, std::string_view boundary) {
  return std::any_of(form.begin(), form.end(), [&](const FormPart& p) {
    return p.value.find(boundary) != std::string::npos;
  });
}

// Gives 0 to 15, or -1 for a character that is no hex digit, which percentDecode uses to leave a
// malformed escape as it is.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must be present and valid; otherwise the "%" is copied as plain text. "%41"
    // gives 4 * 16 + 1 = 65, the letter A, while "%4" and "%zz" stay unchanged.
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The value of one Content-Disposition parameter at rest (after the "="): a quoted string (with
// backslash escapes) or a token up to the next ";". rest is moved past it.
std::string dispositionValue(std::string_view& rest) {
  std::string value;
  if (!rest.empty() && rest.front() == '"') {
    size_t i = 1;
    for (; i < rest.size() && rest[i] != '"'; ++i) {
      // A backslash is dropped and the character after it taken literally, so an escaped quote
      // does not end the value.
      if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
      value += rest[i];
    }
    // Without a closing quote i equals the size, and i + 1 would be past the end, where substr
    // throws; min keeps it in range.
    rest = rest.substr(std::min(i + 1, rest.size()));
    size_t semi = rest.find(';');
    // rest is left empty or starting at a ";", which the loop in contentDispositionName counts on.
    // Text between the closing quote and that ";" is skipped.
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi);
    return value;
  }
  size_t semi = rest.find(';');
  value = std::string(base::TrimSpace(rest.substr(0, semi)));
  rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi);
  return value;
}

// Replaces every occurrence of the secrets in text (an answer quoted in an error).
std::string redact(std::string text, const std::vector<std::string_view>& secrets) {
  for (std::string_view s : secrets) {
    // An empty string is found at every position, so replacing it would lengthen the text without
    // end.
    if (s.empty()) continue;
    for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at)) {
      text.replace(at, s.size(), "[redacted]");
      // Steps over the 10 characters of "[redacted]", so the search goes on behind the replacement
      // and cannot match inside it.
      at += 10;
    }
  }
  return text;
}

// Gives "" for a missing member, a member of another type and a value that is not an object, so
// callers need no checks of their own.
std::string stringMember(const base::Json& v, std::string_view key) {
  if (!v.is_object()) return {};
  auto it = v.find(std::string(key));
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The platform's "code" of an answer: an integer (0 when absent or of another type).
int64_t codeOf(const base::Json& v) {
  // A result of 0 counts as success, so callers that must tell failures apart also look at the
  // HTTP status.
  if (!v.is_object()) return 0;
  auto it = v.find("code");
  if (it == v.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_unsigned()) return static_cast<int64_t>(it->get<uint64_t>());
  return 0;
}

// Parameters after ";" and letter case do not matter: "Application/Problem+JSON; charset=utf-8"
// counts as JSON. Fetch uses this to tell a platform answer from a file.
bool isJSONType(std::string_view content_type) {
  std::string t = base::LowerTrimmed(content_type.substr(0, content_type.find(';')));
  return t == "application/json" || (t.starts_with("application/") && t.ends_with("+json"));
}

}  // namespace
}  // namespace clientcpp

std::string OpenBase(std::string_view domain_key) {
  // Case and outer spaces are ignored; any other key, the empty one included, gets the Feishu
  // base.
  if (base::LowerTrimmed(domain_key) == "lark") return KESTOVAN_LARK_OPEN_BASE;
  return KESTOVAN_FEISHU_OPEN_BASE;
}

std::string LarkAccountsBase() { return KESTOVAN_LARK_ACCOUNTS_BASE; }

std::string expandPath(const Request& req) {
  std::string out;
  std::string_view rest = req.path;
  bool first = true;
  while (true) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    // A leading "/" makes the first segment empty, and the flag keeps a slash from being put in
    // front of it. "/x/:id" with id 7 is built from "", "x" and "7" to "/x/7".
    if (!first) out += '/';
    first = false;
    if (seg.size() > 1 && seg.front() == ':') {
      auto it = req.pathParams.find(std::string(seg.substr(1)));
      // A missing parameter becomes an empty segment here without an error; buildRequest rejects
      // it beforehand, and other callers have to check for themselves.
      out += it != req.pathParams.end() ? netclient::PathEscape(it->second) : std::string();
    } else {
      out += seg;
    }
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  // A path that already has a "?" gets its first query pair joined with "&", so the URL keeps a
  // single query.
  char sep = out.find('?') == std::string::npos ? '?' : '&';
  for (const auto& [k, v] : req.query) {
    out += sep;
    out += netclient::QueryEscape(k);
    out += '=';
    out += netclient::QueryEscape(v);
    sep = '&';
  }
  return out;
}

// The file name of a Content-Disposition header value: filename* (RFC 5987, UTF-8 or ISO-8859-1
// with percent escapes) when present, else filename; "" when neither.
std::string contentDispositionName(std::string_view header) {
  std::string plain;
  std::string extended;
  std::string_view rest = header;
  size_t semi = rest.find(';');
  // Skips the disposition type, such as "attachment"; a header without any ";" has no parameters
  // and gives "".
  rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi);
  while (!rest.empty()) {
    // At the top of each turn rest begins with a ";", since every branch below leaves it empty or
    // at the next one.
    rest.remove_prefix(1);  // the ";"
    size_t eq = rest.find('=');
    size_t next = rest.find(';');
    // A parameter without "=" is skipped up to the next ";", or its text would be taken as part of
    // the following name. A ";" inside a quoted value does no harm, because it comes after the
    // "=".
    if (eq == std::string_view::npos || (next != std::string_view::npos && next < eq)) {
      rest = next == std::string_view::npos ? std::string_view() : rest.substr(next);
      continue;
    }
    const std::string name = base::LowerTrimmed(rest.substr(0, eq));
    rest = base::TrimSpace(rest.substr(eq + 1));
    std::string value = clientcpp::dispositionValue(rest);
    if (name == "filename") {
      plain = std::move(value);
    } else if (name == "filename*") {
      // charset'language'value
      size_t q1 = value.find('\'');
      size_t q2 = q1 == std::string::npos ? std::string::npos : value.find('\'', q1 + 1);
      // Without two quote marks the value is not in the extended form and is ignored, so a plain
      // filename can still be used.
      if (q2 == std::string::npos) continue;
      const std::string charset = base::ToLowerASCII(value.substr(0, q1));
      // In UTF-8''a%20b.txt the quote marks are at 5 and 6, so decoding starts at 7 and gives "a
      // b.txt".
      std::string decoded = clientcpp::percentDecode(std::string_view(value).substr(q2 + 1));
      if (charset == "utf-8" && base::ValidUTF8(decoded)) {
        extended = std::move(decoded);
      } else if (charset == "iso-8859-1") {
        std::string utf8;
        // An ISO-8859-1 byte equals its code point, so %E9 becomes U+00E9, two bytes in UTF-8. The
        // unsigned type keeps bytes above 0x7F from turning negative.
        for (unsigned char c : decoded) base::AppendRune(utf8, c);
        extended = std::move(utf8);
      }
    }
  }
  // The extended name wins wherever it stands in the header. An unknown charset or invalid UTF-8
  // leaves it empty, and the plain name is used.
  return extended.empty() ? plain : extended;
}

// What the client shares between calls. http, clock and userAgent are set in the constructor and
// only read afterwards, so they need no lock; token and expires change with each fetch.
struct apiClient::impl {
  netclient::HTTPClient http;
  base::Clock* clock = nullptr;
  std::string userAgent;

  std::mutex mu;  // guards token and expires; never held across a request
  std::string token;
  base::Time expires{};

  // Forgets the cached token when it is still `used` (a newer one stays).
  void drop(const std::string& used) {
    std::lock_guard lock(mu);
    // Several calls can have the same token refused at once. If one has already stored a new
    // token, a late drop of the old one must not throw it away.
    if (token == used) token.clear();
  }
};

// Trailing slashes are cut from the base because request paths are appended directly and bring
// their own leading "/". settings() therefore shows the trimmed base.
apiClient::apiClient(ClientSettings s) : s_(std::move(s)), impl_(std::make_unique<impl>()) {
  while (s_.baseURL.ends_with('/')) s_.baseURL.pop_back();
  // Mode "env" never fails: only a custom proxy can be invalid.
  auto http = netclient::NewHTTPClient(s_.transport, netclient::ProxySpec{.Mode = "env"});
  impl_->http =
      (http ? *http : netclient::HTTPClient(netclient::NewTransport(s_.transport, nullptr)))
          .WithTimeout(s_.timeout)
          .WithMaxRedirects(0);
  // The clock is borrowed, not owned: one passed in the settings must outlive the client.
  impl_->clock = s_.clock ? s_.clock : &base::RealClock();
  impl_->userAgent = "kestovan-bot " + s_.sourceTag;
}

// Defined here because the unique_ptr needs the complete impl type to delete it, and the header
// only declares that type.
apiClient::~apiClient() = default;

namespace clientcpp {
namespace {

struct rawAnswer {
  int status = 0;
  std::string contentType;
  std::string contentDisposition;
  std::string body;
};

// Sends one request and collects the parts of the answer the callers need. The HTTP status is not
// judged: an error here means that sending or reading failed, and a 500 with a readable body is a
// result. at_most is set by Fetch, which wants the first max_bytes of a longer body.
base::Result<rawAnswer> roundTrip(const base::Context& ctx, const netclient::HTTPClient& http,
                                  netclient::Request req, size_t max_bytes, bool at_most) {
  auto resp = http.Do(ctx, std::move(req));
  if (!resp) return base::Fail(resp.error());
  rawAnswer out;
  out.status = resp->status;
  out.contentType = resp->headers.Get("Content-Type");
  out.contentDisposition = resp->headers.Get("Content-Disposition");
  auto body = at_most ? resp->body->ReadAtMost(ctx, max_bytes) : resp->body->ReadAll(ctx, max_bytes);
  // Closed before the read result is looked at, so that a failed read closes the body too.
  resp->body->Close();
  if (!body) return base::Fail(body.error());
  out.body = std::move(*body);
  return out;
}

}  // namespace
}  // namespace clientcpp

base::Result<std::string> apiClient::TenantToken(const base::Context& ctx) {
  {
    // The lock ends with this block, before the request is sent. Several callers that find no
    // usable token may each fetch one, and the last to finish sets the cache.
    std::lock_guard lock(impl_->mu);
    // With a life of 7200 seconds a token is reused for just under 7140 seconds; one with a life
    // of 60 seconds or less is fetched anew on every call.
    if (!impl_->token.empty() && impl_->clock->Now() + clientcpp::kTokenMargin < impl_->expires) {
      return impl_->token;
    }
  }
  if (s_.appID.empty() || s_.appSecret.empty()) {
    return base::Fail(base::NewError("feishu tenant token: app_id and app secret are required"));
  }
  base::Json body = base::Json::object();
  body["app_id"] = s_.appID;
  body["app_secret"] = s_.appSecret;
  netclient::Request req;
  req.method = "POST";
  req.url = s_.baseURL + std::string(clientcpp::kTokenPath);
  req.headers.Set("Content-Type", "application/json; charset=utf-8");
  req.headers.Set("User-Agent", impl_->userAgent);
  req.body = base::CompactJson(body);
  // Read before sending, so the time the request takes shortens the assumed life and cannot
  // stretch it past the platform's own count.
  const base::Time asked = impl_->clock->Now();
  auto ans = clientcpp::roundTrip(ctx, impl_->http, std::move(req), clientcpp::kMaxAnswerBytes,
                                  false);
  if (!ans) return base::Fail(base::Errorf("feishu tenant token: {}", ans.error()));
  auto v = base::ParseJson(ans->body);
  if (!v || !v->is_object()) {
    return base::Fail(base::NewError(
        fmt::format("feishu tenant token: http {}: the answer is not JSON", ans->status)));
  }
  const int64_t code = clientcpp::codeOf(*v);
  if (code != 0) {
    std::string msg = std::string(base::TrimSpace(clientcpp::stringMember(*v, "msg")));
    // The platform's message ends up in the error text, so the app secret is blanked out in case
    // the answer repeats it.
    msg = clientcpp::redact(std::move(msg), {s_.appSecret});
    return base::Fail(base::NewError(fmt::format("feishu tenant token: {} (code {})",
                                                 msg.empty() ? "unknown error" : msg, code)));
  }
  std::string token = clientcpp::stringMember(*v, "tenant_access_token");
  if (token.empty()) {
    return base::Fail(base::NewError("feishu tenant token: the answer holds no token"));
  }
  base::Duration life = clientcpp::kDefaultTokenLife;
  // Zero, a negative number, a string or a missing member keeps the default life. A value of 3600
  // is taken as it is, and 90000 is cut to 86400, the 24 hours of the cap.
  if (auto e = v->find("expire"); e != v->end() && e->is_number_integer() && e->get<int64_t>() > 0) {
    // Compared in seconds: a huge value would overflow once in nanoseconds.
    const int64_t secs = e->get<int64_t>();
    life = secs < std::chrono::seconds(clientcpp::kMaxTokenLife).count()
               ? base::Duration(std::chrono::seconds(secs))
               : base::Duration(clientcpp::kMaxTokenLife);
  }
  // Token and expiry are stored under one lock, so no reader sees a new token with an old expiry.
  std::lock_guard lock(impl_->mu);
  impl_->token = token;
  impl_->expires = asked + life;
  return token;
}

namespace clientcpp {
namespace {

// The request of req (with token) at base, or why it cannot be made.
base::Result<netclient::Request> buildRequest(const ClientSettings& s, std::string_view ua,
                                              const Request& req, const std::string& token) {
  // Has to come before expandPath, which turns a missing parameter into an empty segment without
  // complaint.
  if (std::string missing = missingParam(req); !missing.empty()) {
    return base::Fail(base::NewError("feishu " + req.method + " " + req.path +
                                     ": path parameter " + base::Quote(missing) + " is empty"));
  }
  netclient::Request out;
  out.method = req.method;
  out.url = s.baseURL + expandPath(req);
  out.headers.Set("Authorization", "Bearer " + token);
  out.headers.Set("User-Agent", std::string(ua));
  // A form takes precedence: when one is set, body is not sent. With neither, the request has no
  // body and no Content-Type.
  if (!req.form.empty()) {
    std::string boundary;
    // Draws a random boundary up to four times, until one occurs in no part's value. The empty
    // test comes first so that the first turn always draws.
    for (int i = 0; i < 4 && (boundary.empty() || boundaryClashes(req.form, boundary)); ++i) {
      auto hex = base::RandomHex(16);
      if (!hex) return base::Fail(base::Errorf("feishu multipart boundary: {}", hex.error()));
      boundary = "kestovan-" + *hex;
    }
    // The loop can also end because its turns are used up, so the last boundary is tested again
    // before it is used.
    if (boundaryClashes(req.form, boundary)) {
      return base::Fail(base::NewError("feishu multipart boundary: no free boundary"));
    }
    out.headers.Set("Content-Type", "multipart/form-data; boundary=" + boundary);
    out.body = partsBody(req.form, boundary);
  } else if (req.body) {
    out.headers.Set("Content-Type", "application/json; charset=utf-8");
    out.body = base::CompactJson(*req.body);
  }
  return out;
}

}  // namespace
}  // namespace clientcpp

base::Result<Response> apiClient::Do(const base::Context& ctx, const Request& req) {
  // Runs at most twice: the only way round again is a refused token on attempt 1. A second refusal
  // is returned as a Response with the platform's code.
  for (int attempt = 1;; ++attempt) {
    auto token = TenantToken(ctx);
    if (!token) return base::Fail(token.error());
    // Built anew on each turn, since the Authorization header holds the token and the previous
    // request was moved away.
    auto hreq = clientcpp::buildRequest(s_, impl_->userAgent, req, *token);
    if (!hreq) return base::Fail(hreq.error());
    auto ans = clientcpp::roundTrip(ctx, impl_->http, std::move(*hreq),
                                    clientcpp::kMaxAnswerBytes, false);
    if (!ans) return base::Fail(ans.error());
    Response out;
    out.status = ans->status;
    // A blank body with a status below 400 is a success with nothing to decode. With 400 or more
    // it goes on to the parse and ends as an error naming the status.
    if (base::TrimSpace(ans->body).empty() && ans->status < 400) {
      out.empty = true;
      return out;
    }
    auto v = base::ParseJson(ans->body);
    if (!v || !v->is_object()) {
      std::string shown = ans->body.substr(0, clientcpp::kErrorBodyBytes);
      // The quoted body may repeat what was sent, so the token and the app secret are blanked out
      // before it goes into an error.
      shown = clientcpp::redact(std::move(shown), {*token, s_.appSecret});
      if (ans->status >= 400) {
        return base::Fail(base::NewError(fmt::format("feishu http {}: {}", ans->status, shown)));
      }
      return base::Fail(base::NewError(
          fmt::format("feishu http {}: the answer is not JSON: {}", ans->status, shown)));
    }
    out.code = clientcpp::codeOf(*v);
    if (clientcpp::tokenRefused(out.code) && attempt == 1) {
      impl_->drop(*token);
      continue;
    }
    out.msg = clientcpp::stringMember(*v, "msg");
    // A failing status without a platform code (a proxy's JSON, say) is no success.
    if (out.code == 0 && ans->status >= 400) {
      // Callers test code alone, so it must not stay 0 here. A 502 with a JSON body that has
      // neither code nor msg gives code -1 and "http 502".
      out.code = -1;
      if (out.msg.empty()) out.msg = fmt::format("http {}", ans->status);
    }
    if (auto d = v->find("data"); d != v->end()) out.data = *d;
    // The body is moved last, once everything else has been taken from the answer.
    out.raw = std::move(ans->body);
    return out;
  }
}

// path is appended as given: no parameters are filled in and nothing is escaped, so the caller
// passes it ready for use, with its leading "/" and any query.
base::Result<std::string> apiClient::RawGet(const base::Context& ctx, std::string_view path) {
  for (int attempt = 1;; ++attempt) {
    auto token = TenantToken(ctx);
    if (!token) return base::Fail(token.error());
    netclient::Request req;
    req.url = s_.baseURL + std::string(path);
    req.headers.Set("Authorization", "Bearer " + *token);
    req.headers.Set("User-Agent", impl_->userAgent);
    auto ans = clientcpp::roundTrip(ctx, impl_->http, std::move(req), clientcpp::kMaxAnswerBytes,
                                    false);
    if (!ans) return base::Fail(ans.error());
    // The body is parsed only to notice a refused token; the second answer is returned unread,
    // even if it is another refusal.
    if (attempt == 1) {
      auto v = base::ParseJson(ans->body);
      if (v && clientcpp::tokenRefused(clientcpp::codeOf(*v))) {
        impl_->drop(*token);
        continue;
      }
    }
    return std::move(ans->body);
  }
}

base::Result<Download> apiClient::Fetch(const base::Context& ctx, const Request& req,
                                        size_t max_bytes) {
  // One byte more than allowed is requested, so that a longer body can be told from one that just
  // fits. For the largest size_t the sum wraps to 0, and the limit then stays at max_bytes.
  const size_t limit = max_bytes + 1 > max_bytes ? max_bytes + 1 : max_bytes;
  for (int attempt = 1;; ++attempt) {
    auto token = TenantToken(ctx);
    if (!token) return base::Fail(token.error());
    // Works on a copy without body and form, so that buildRequest adds no payload; path,
    // parameters and query stay.
    Request get = req;
    get.body.reset();
    get.form.clear();
    auto hreq = clientcpp::buildRequest(s_, impl_->userAgent, get, *token);
    if (!hreq) return base::Fail(hreq.error());
    auto ans = clientcpp::roundTrip(ctx, impl_->http, std::move(*hreq), limit, true);
    if (!ans) return base::Fail(ans.error());
    Download out;
    out.status = ans->status;
    // Only a JSON content type is examined for a platform code, so other files are not parsed.
    if (clientcpp::isJSONType(ans->contentType)) {
      auto v = base::ParseJson(ans->body);
      if (v && v->is_object()) {
        out.code = clientcpp::codeOf(*v);
        if (clientcpp::tokenRefused(out.code) && attempt == 1) {
          impl_->drop(*token);
          continue;
        }
        out.msg = clientcpp::stringMember(*v, "msg");
        if (out.code == 0 && ans->status >= 400) out.code = -1;  // a failure without a code
        // A code other than 0 is returned as a result with code and msg and no bytes. JSON with
        // code 0 or without a code, at a status below 400, is the resource itself and is handed on
        // as bytes.
        if (out.code != 0) return out;
      }
    }
    if (ans->status >= 400) {
      std::string shown = ans->body.substr(0, clientcpp::kErrorBodyBytes);
      shown = clientcpp::redact(std::move(shown), {*token, s_.appSecret});
      return base::Fail(base::NewError(fmt::format("feishu http {}: {}", ans->status, shown)));
    }
    // With max_bytes 1000, a body of 1000 bytes is whole, and 1001 bytes read means it was cut.
    // bytes then holds the extra byte as well.
    out.truncated = ans->body.size() > max_bytes;
    out.bytes = std::move(ans->body);
    out.fileName = contentDispositionName(ans->contentDisposition);
    return out;
  }
}

}  // namespace kestovan::bot::feishu
