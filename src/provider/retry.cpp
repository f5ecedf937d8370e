#include "provider/retry.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <random>

#include "base/format.h"

namespace kestovan::provider {

bool RetryableStatus(int status) {
  return status == 408 || status == 429 || (status >= 500 && status <= 599);
}

namespace {

int64_t RandomJitter() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_int_distribution<int64_t>(0, kRetryJitterMs - 1)(rng);
}

// The wait before attempt n >= 1, given the Retry-After wait of the previous failure.
base::Duration RetryDelay(int n, base::Duration retry_after, const JitterSource& jitter) {
  if (retry_after > base::Duration::zero()) return std::min(retry_after, kRetryAfterCap);
  base::Duration d = kRetryMaxDelay;
  // 500 ms * 2^(n-1) passes the cap from n = 6 on; no need to shift further.
  if (n <= 6) d = std::min(kRetryBaseDelay * (int64_t{1} << (n - 1)), kRetryMaxDelay);
  int64_t j = jitter ? jitter() : RandomJitter();
  return d + std::chrono::milliseconds(j);
}

// "Retry-After" as a whole number of seconds >= 0; zero for anything else (an HTTP date, say).
base::Duration ParseRetryAfter(std::string_view value) {
  value = base::TrimSpace(value);
  if (value.empty()) return base::Duration::zero();
  int64_t secs = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), secs);
  if (ec != std::errc() || end != value.data() + value.size() || secs < 0) {
    return base::Duration::zero();
  }
  // Anything above the cap waits the cap; keep the conversion from overflowing.
  constexpr int64_t kMaxSecs = 24 * 3600;
  return std::chrono::seconds(std::min(secs, kMaxSecs));
}

std::string TraceID(const netclient::Header& headers) {
  for (std::string_view name : {"trace_id", "trace-id", "x-trace-id"}) {
    std::string value = headers.Get(name);
    std::string_view v = base::TrimSpace(value);
    if (!v.empty()) return std::string(v);
  }
  return {};
}

// Reads at most kErrorBodyLimit bytes of a failed reply's body, discards the rest, and closes it;
// a timer on clock closes the body after kErrorBodyTimeout. Read errors end the read (whatever was
// read is kept).
std::string ReadErrorBody(const base::Context& ctx, base::Clock& clock,
                          const std::shared_ptr<netclient::ResponseBody>& body) {
  std::string out;
  if (!body) return out;
  auto timer = clock.AfterFunc(kErrorBodyTimeout, [body] { body->Close(); });
  out.resize(kErrorBodyLimit);
  size_t got = 0;
  while (got < kErrorBodyLimit) {
    auto n = body->Read(ctx, out.data() + got, kErrorBodyLimit - got);
    if (!n || *n == 0) break;
    got += *n;
  }
  out.resize(got);
  if (got == kErrorBodyLimit) {
    std::array<char, 16 * 1024> sink;
    for (;;) {
      auto n = body->Read(ctx, sink.data(), sink.size());
      if (!n || *n == 0) break;
    }
  }
  timer->Stop();
  body->Close();
  return out;
}

}  // namespace

base::Result<netclient::Response> SendWithRetry(
    const base::Context& ctx, const netclient::HTTPClient& client, const RequestBuilder& build,
    std::string_view provider, std::string_view key_env, std::string_view key_source, bool has_key,
    bool had_success, base::Clock& clock, const JitterSource& jitter) {
  base::Error last;
  base::Duration retry_after{0};
  int auth_retries = 0;
  RetryNotify notify = RetryNotifyOf(ctx);

  for (int n = 0; n < kMaxAttempts; n++) {
    if (n > 0) {
      base::Duration delay = RetryDelay(n, retry_after, jitter);
      if (notify) notify(RetryInfo{n, kMaxRetries, delay, last});
      if (base::Error err = clock.Sleep(ctx, delay)) return base::Fail(err);
    }

    auto req = build(ctx);
    if (!req) return base::Fail(base::Errorf("{}: build request: {}", provider, req.error()));

    auto resp = client.Do(ctx, std::move(*req));
    if (!resp) {
      base::Error err = base::Errorf("{}: request failed: {}", provider, resp.error());
      if (base::Is(resp.error(), base::Canceled) ||
          base::Is(resp.error(), base::DeadlineExceeded)) {
        return base::Fail(err);
      }
      last = err;
      retry_after = base::Duration::zero();
      continue;
    }
    if (resp->status == 200) return resp;

    std::string raw = ReadErrorBody(ctx, clock, resp->body);
    std::string body(base::TrimSpace(raw));
    retry_after = ParseRetryAfter(resp->headers.Get("Retry-After"));

    if (resp->status == 401 || resp->status == 403) {
      base::Error err = base::MakeError<AuthError>(std::string(provider), std::string(key_env),
                                                   std::string(key_source), resp->status, has_key,
                                                   std::move(body));
      if (!had_success || auth_retries >= 2) return base::Fail(err);
      auth_retries++;
      last = err;
      continue;
    }

    base::Error err = base::MakeError<APIError>(std::string(provider), resp->status,
                                                std::move(body), TraceID(resp->headers));
    if (!RetryableStatus(resp->status)) return base::Fail(err);
    last = err;
  }
  return base::Fail(last);
}

}  // namespace kestovan::provider
