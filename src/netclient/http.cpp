/*
 * Provides case-insensitive header fields, buffered reading of response bodies and a client that
 * follows redirects. Body reads sit on a stream's ReadSome; what line reading fetches beyond a
 * line stays in a buffer that later reads drain first, so line and block reads can be mixed. The
 * client sends a fresh copy of the request through its transport on each hop, then rewrites the
 * request for the next target. Its failures are wrapped with the operation and the redacted URL.
 */
#include "netclient/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ostream>
#include <utility>

#include "base/format.h"
#include "netclient/url.h"

namespace kestovan::netclient {

std::ostream& operator<<(std::ostream& os, const Body& body) { return os << body.view(); }

const base::Error ErrUnexpectedEOF = base::NewError("unexpected EOF");
const base::Error ErrBodyClosed = base::NewError("netclient: read on closed response body");
const base::Error ErrLineTooLong = base::NewError("netclient: line too long");
const base::Error ErrBodyTooLarge = base::NewError("netclient: response body too large");

namespace {

// Converts ASCII letters only, so comparing field names does not depend on the locale.
char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFold(std::string_view a, std::string_view b) {
  // The size test comes first because std::equal reads as many bytes of b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lowerASCII(x) == lowerASCII(y);
         });
}

constexpr size_t kReadChunk = 32 * 1024;

}  // namespace

// ---- Header ----

Header::Header(std::initializer_list<std::pair<std::string, std::string>> fields)
    : fields_(fields) {}

// The first matching field wins. A missing field and one with an empty value both give "", which
// Has can tell apart.
std::string Header::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (equalFold(k, name)) return v;
  }
  return "";
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (equalFold(k, name)) out.push_back(v);
  }
  return out;
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return equalFold(f.first, name); });
}

void Header::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Header::Set(std::string name, std::string value) {
  // All fields of that name go, whatever their case, and the new one is appended at the end. Del
  // must run before name is moved from.
  Del(name);
  Add(std::move(name), std::move(value));
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return equalFold(f.first, name); });
}

// ---- ResponseBody ----

void ResponseBody::Close() {
  // The exchange lets only the first of several callers, even concurrent ones, reach CloseStream.
  if (closed_.exchange(true)) return;
  CloseStream();
}

base::Error ResponseBody::readable(const base::Context& ctx) const {
  // Tested before the context, so a closed body reports ErrBodyClosed even when ctx is cancelled
  // as well.
  if (closed_) return ErrBodyClosed;
  return ctx.Err();
}

base::Result<size_t> ResponseBody::Read(const base::Context& ctx, char* buf, size_t n) {
  if (auto err = readable(ctx)) return base::Fail(err);
  // A zero result for a non-empty buffer means the end of the body; for n == 0 it says nothing
  // about it.
  if (n == 0) return size_t{0};
  // Bytes left over by ReadLine come first. They are returned alone, even if fewer than n, rather
  // than waiting for the stream to fill the rest.
  if (pending_pos_ < pending_.size()) {
    size_t take = std::min(n, pending_.size() - pending_pos_);
    std::memcpy(buf, pending_.data() + pending_pos_, take);
    pending_pos_ += take;
    if (pending_pos_ == pending_.size()) {
      pending_.clear();
      pending_pos_ = 0;
    }
    return take;
  }
  return ReadSome(ctx, buf, n);
}

base::Result<std::optional<std::string>> ResponseBody::ReadLine(const base::Context& ctx,
                                                                size_t max_len) {
  if (auto err = readable(ctx)) return base::Fail(err);
  // Marks how far the buffer has been searched, so a long line arriving in pieces is not rescanned
  // from its start.
  size_t scanned = pending_pos_;
  while (true) {
    size_t nl = pending_.find('\n', scanned);
    if (nl != std::string::npos) {
      size_t end = nl;
      // With "ab\r\ncd" buffered, nl is 3, end drops to 2, the line is "ab" and reading resumes at
      // 4. The bound keeps an empty line from looking at a byte before its own start.
      if (end > pending_pos_ && pending_[end - 1] == '\r') --end;
      // Nothing is consumed on this failure, so another call with the same limit fails the same
      // way.
      if (end - pending_pos_ > max_len) return base::Fail(ErrLineTooLong);
      std::string line = pending_.substr(pending_pos_, end - pending_pos_);
      pending_pos_ = nl + 1;
      if (pending_pos_ == pending_.size()) {
        pending_.clear();
        pending_pos_ = 0;
      }
      return std::optional<std::string>(std::move(line));
    }
    // One more byte than the limit may be a "\r" before the line feed.
    if (pending_.size() - pending_pos_ > max_len + 1) return base::Fail(ErrLineTooLong);
    // Consumed lines are dropped before the buffer grows; the offsets shift with them, which is
    // why scanned is set only afterwards.
    if (pending_pos_ > 0) {
      pending_.erase(0, pending_pos_);
      pending_pos_ = 0;
    }
    scanned = pending_.size();
    size_t old = pending_.size();
    pending_.resize(old + kReadChunk);
    auto n = ReadSome(ctx, pending_.data() + old, kReadChunk);
    // Cut back to what really arrived. After a failed read that is nothing, and the bytes buffered
    // earlier stay for a later call.
    pending_.resize(old + (n ? *n : 0));
    if (!n) return base::Fail(n.error());
    if (*n == 0) {
      // No value means the end of the body, while a blank line is returned as an empty string.
      // Text left without a final line feed is returned below as the last line.
      if (pending_.empty()) return std::optional<std::string>();
      std::string line = std::move(pending_);
      pending_.clear();
      if (line.ends_with('\r')) line.pop_back();
      if (line.size() > max_len) return base::Fail(ErrLineTooLong);
      return std::optional<std::string>(std::move(line));
    }
  }
}

bool ResponseBody::LineBuffered() const {
  // True when ReadLine can answer without touching the stream; an unfinished last line does not
  // count.
  return pending_.find('\n', pending_pos_) != std::string::npos;
}

base::Result<std::string> ResponseBody::ReadAll(const base::Context& ctx, size_t max_bytes) {
  std::string out;
  while (true) {
    size_t old = out.size();
    // Asks for up to one byte beyond the limit: with max_bytes 10 and 10 bytes held, a further
    // byte proves the body too large and an end shows that it fits. want is never 0 here, which
    // would make Read's answer look like the end.
    size_t want = std::min(kReadChunk, max_bytes + 1 - old);
    out.resize(old + want);
    auto n = Read(ctx, out.data() + old, want);
    out.resize(old + (n ? *n : 0));
    if (!n) return base::Fail(n.error());
    if (*n == 0) return out;
    if (out.size() > max_bytes) return base::Fail(ErrBodyTooLarge);
  }
}

base::Result<std::string> ResponseBody::ReadAtMost(const base::Context& ctx, size_t limit) {
  std::string out;
  // Reaching the limit is not an error, and the rest of the body stays unread. A limit of 0
  // returns an empty string without calling Read.
  while (out.size() < limit) {
    size_t old = out.size();
    size_t want = std::min(kReadChunk, limit - old);
    out.resize(old + want);
    auto n = Read(ctx, out.data() + old, want);
    out.resize(old + (n ? *n : 0));
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
  }
  return out;
}

namespace {

class StringBody final : public ResponseBody {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}

 protected:
  void CloseStream() override { closed_ = true; }

  base::Result<size_t> ReadSome(const base::Context& ctx, char* buf, size_t n) override {
    if (closed_) return base::Fail(ErrBodyClosed);
    if (auto err = ctx.Err()) return base::Fail(err);
    // Once the data is used up take is 0, which the readers in the base class treat as the end.
    size_t take = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, take);
    pos_ += take;
    return take;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
  std::atomic<bool> closed_{false};
};

}  // namespace

std::shared_ptr<ResponseBody> NewStringBody(std::string data) {
  return std::make_shared<StringBody>(std::move(data));
}

// ---- Errors ----

TransportError::TransportError(Kind kind, int code, std::string message)
    : kind_(kind), code_(code), message_(std::move(message)) {}

std::string TransportError::Message() const { return message_; }

std::vector<base::Error> TransportError::Causes() const {
  // A transfer that ended before its announced length carries ErrUnexpectedEOF as its cause, so
  // callers need not know libcurl's code.
  if (code_ == CURLE_PARTIAL_FILE) return {ErrUnexpectedEOF};
  return {};
}

bool IsTimeout(const base::Error& err) {
  const auto* te = base::As<TransportError>(err);
  return te && te->Timeout();
}

// ---- HTTPClient ----

namespace {

// "POST" as "Post": how errors name the operation.
std::string opName(std::string_view method) {
  // An empty method is named as a GET.
  if (method.empty()) return "Get";
  return base::ToUpperASCII(method.substr(0, 1)) + base::ToLowerASCII(method.substr(1));
}

bool isRedirect(int status) {
  // Other 3xx answers, such as 304, go back to the caller as they are.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Resolves a Location against the URL of the request that received it.
base::Result<std::string> resolveLocation(const std::string& base_url, const std::string& loc) {
  CURLU* h = curl_url();
  if (!h) return base::Fail(base::NewError("out of memory"));
  std::string out;
  CURLUcode rc = curl_url_set(h, CURLUPART_URL, base_url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc == CURLUE_OK) rc = curl_url_set(h, CURLUPART_URL, loc.c_str(), CURLU_NON_SUPPORT_SCHEME);
  char* s = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(h, CURLUPART_URL, &s, 0);
  if (rc == CURLUE_OK) {
    out = s;
    // The string from curl_url_get belongs to the caller and has to be released with curl_free.
    curl_free(s);
  }
  curl_url_cleanup(h);
  if (rc != CURLUE_OK) {
    return base::Fail(base::NewError(fmt::format("failed to parse Location header {}: {}",
                                                 base::Quote(loc), curl_url_strerror(rc))));
  }
  return out;
}

std::string lowerHost(const std::string& url) {
  auto u = ParseURL(url);
  return u ? base::ToLowerASCII(u->host) : std::string();
}

// Credentials follow a redirect only to the same host or one of its subdomains.
bool keepCredentials(const std::string& from, const std::string& to) {
  std::string a = lowerHost(from);
  std::string b = lowerHost(to);
  // The dot matters: from a.test, x.a.test keeps the credentials but nota.test does not. Going up
  // from x.a.test to a.test drops them.
  return a == b || (b.size() > a.size() && b.ends_with("." + a));
}

}  // namespace

HTTPClient HTTPClient::WithTimeout(base::Duration timeout) const {
  HTTPClient c = *this;
  c.timeout_ = timeout;
  return c;
}

HTTPClient HTTPClient::WithMaxRedirects(int n) const {
  HTTPClient c = *this;
  // Negative counts become 0, which makes Do hand the redirect answer itself to the caller.
  c.max_redirects_ = std::max(0, n);
  return c;
}

HTTPClient HTTPClient::WithRedirectCheck(RedirectCheck check) const {
  HTTPClient c = *this;
  c.redirect_check_ = std::move(check);
  return c;
}

base::Result<Response> HTTPClient::Do(const base::Context& ctx, Request req) const {
  auto wrap = [&](const Request& r, base::Error cause) {
    return base::Fail(base::Errorf("{} {}: {}", opName(r.method), base::Quote(RedactURL(r.url)),
                                   std::move(cause)));
  };
  if (!transport_) return wrap(req, base::NewError("netclient: client has no transport"));
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // One deadline covers all hops: with a limit of 10 seconds and 4 spent on the first hop, the
  // second gets at most 6.
  if (timeout_ > base::Duration::zero()) deadline = std::chrono::steady_clock::now() + timeout_;
  std::string first_url = req.url;
  for (int hop = 0;; ++hop) {
    // A copy for this hop, so the shortened timeout set below does not carry over to the next one.
    Request r = req;
    if (deadline) {
      auto left =
          std::chrono::duration_cast<base::Duration>(*deadline - std::chrono::steady_clock::now());
      if (left <= base::Duration::zero()) {
        return wrap(r, base::MakeError<TransportError>(TransportError::Kind::kTimeout,
                                                       CURLE_OPERATION_TIMEDOUT,
                                                       "client time limit exceeded"));
      }
      // A request without a time limit of its own gets what is left; a shorter limit of its own is
      // kept.
      if (r.timeout <= base::Duration::zero() || r.timeout > left) r.timeout = left;
    }
    auto resp = transport_->RoundTrip(ctx, r);
    if (!resp) return wrap(r, resp.error());
    std::string location = resp->headers.Get("Location");
    if (!isRedirect(resp->status) || location.empty() || max_redirects_ == 0) return resp;
    resp->body->Close();
    // hop counts from 0, so a limit of 3 allows four requests: three redirects are followed and a
    // fourth redirect answer fails.
    if (hop >= max_redirects_) {
      return wrap(r, base::NewError(fmt::format("stopped after {} redirects", max_redirects_)));
    }
    // Resolved against the URL of this hop, not the first one, since a relative Location refers to
    // the request that received it.
    auto next = resolveLocation(r.url, location);
    if (!next) return wrap(r, next.error());
    // Only 301, 302 and 303 get here, as isRedirect has ruled out lower codes. They continue as a
    // GET without a body, or as HEAD if it was one; 307 and 308 repeat the method and body.
    if (resp->status <= 303) {
      if (req.method != "HEAD") req.method = "GET";
      req.body.clear();
      req.headers.Del("Content-Type");
      req.headers.Del("Content-Length");
    }
    // Compared with the first URL, not the previous hop. The fields are removed from req itself,
    // so they stay gone even if a later redirect leads back to the first host.
    if (!keepCredentials(first_url, *next)) {
      // Vendor key headers are credentials too: never forward them to another host.
      for (const char* name : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2",
                               "X-Api-Key", "Api-Key", "X-Goog-Api-Key"}) {
        req.headers.Del(name);
      }
    }
    req.url = *next;
    if (redirect_check_) {
      // The check sees the request as it would be sent next, already rewritten and stripped, with
      // redirects numbered from 1. A refusal is reported under the new URL.
      if (auto refused = redirect_check_(req, hop + 1)) return wrap(req, std::move(refused));
    }
  }
}

}  // namespace kestovan::netclient
