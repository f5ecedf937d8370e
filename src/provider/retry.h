// The one way every wire client sends its streaming request: retries of transient failures with
// exponential backoff, the server's Retry-After honoured, a bounded read of error bodies, and
// failed replies turned into the typed errors of provider/errors.h.
//
//   // Encoded once per Stream; every attempt sends these bytes.
//   auto build = [&](const base::Context&) -> base::Result<netclient::Request> {
//     return MakeRequest(url, body);
//   };
//   auto resp = SendWithRetry(ctx, http, build, name, key_env, key_source, has_key,
//                             had_success, clock);
//   if (resp) had_success = true;
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "netclient/http.h"
#include "provider/errors.h"

namespace kestovan::provider {

// Attempts in all: the first and up to kMaxRetries retries.
inline constexpr int kMaxAttempts = 11;
inline constexpr int kMaxRetries = kMaxAttempts - 1;
// Backoff: kRetryBaseDelay doubled per retry, capped at kRetryMaxDelay, plus a jitter of 0 to
// kRetryJitterMs - 1 whole milliseconds.
inline constexpr base::Duration kRetryBaseDelay = std::chrono::milliseconds(500);
inline constexpr base::Duration kRetryMaxDelay = std::chrono::seconds(15);
inline constexpr int64_t kRetryJitterMs = 250;
// A server's Retry-After is honoured up to this wait.
inline constexpr base::Duration kRetryAfterCap = std::chrono::seconds(15);
// Error bodies: at most this many bytes kept, read within kErrorBodyTimeout.
inline constexpr size_t kErrorBodyLimit = 4096;
inline constexpr base::Duration kErrorBodyTimeout = std::chrono::seconds(10);

// True for 408, 429 and 500 to 599.
bool RetryableStatus(int status);

// Makes a fresh request for one attempt (the body bytes encoded once by the caller and copied in).
using RequestBuilder = std::function<base::Result<netclient::Request>(const base::Context&)>;

// The jitter of one backoff wait in whole milliseconds, 0 to kRetryJitterMs - 1. Empty: uniformly
// random.
using JitterSource = std::function<int64_t()>;

// Sends the request built by build, retrying transient failures, and returns the response of
// status 200 with its body unread (the caller reads and closes it).
//  - A build failure: "<provider>: build request: <cause>", at once.
//  - A transport failure: "<provider>: request failed: <cause>"; returned at once when the cause
//    is (or wraps) base::Canceled or base::DeadlineExceeded, retried otherwise (the transport's
//    own time-outs included).
//  - 401/403: AuthError; retried at most twice, and only when had_success (the provider has had a
//    successful reply before).
//  - 408, 429, 5xx: APIError, retried. Any other status, other 2xx included: APIError at once.
//  - The context ending during a wait: the context's own error, unwrapped.
// Up to kMaxAttempts attempts; after the last, its failure. Waits (and the error-body read limit)
// run on clock; before each wait the notifier of ctx (WithRetryNotify) is called.
base::Result<netclient::Response> SendWithRetry(
    const base::Context& ctx, const netclient::HTTPClient& client, const RequestBuilder& build,
    std::string_view provider, std::string_view key_env, std::string_view key_source, bool has_key,
    bool had_success, base::Clock& clock = base::RealClock(), const JitterSource& jitter = {});

}  // namespace kestovan::provider
