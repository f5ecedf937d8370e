/*
 * Builds the messages of provider errors, carries a retry callback inside a context, and
 * classifies failures by walking the wrapped error chain rather than by reading text.
 */
#include "provider/errors.h"

#include <fmt/format.h>

#include <map>
#include <memory>
#include <mutex>

#include "base/format.h"
#include "netclient/http.h"
#include "provider/types.h"

namespace kestovan::provider {

std::string APIError::Message() const {
  std::string out = Body.empty() ? fmt::format("{}: status {}", Provider, Status)
                                 : fmt::format("{}: status {}: {}", Provider, Status, Body);
  if (!ToolContext.empty()) {
    out += '\n';
    out += ToolContext;
  }
  return out;
}

std::string AuthError::Message() const {
  // With KeyEnv "MY_KEY" and KeySource ".env" the text reads "MY_KEY from .env is invalid or
  // expired"; with both empty it says "the API key".
  std::string key = KeyEnv.empty() ? std::string("the API key") : KeyEnv;
  if (!KeySource.empty()) key += " from " + KeySource;
  return fmt::format(
      "authentication failed for provider {} (HTTP {}): {} is invalid or expired \u2014 update it "
      "(in .env or your environment) and retry, or run `kestovan setup`",
      base::Quote(Provider), Status, key);
}

// ---- Retry notifier in a context ----

namespace {
const base::ContextKey kRetryNotifyKey{"provider.retry-notify"};
}  // namespace

base::Context WithRetryNotify(const base::Context& ctx, RetryNotify notify) {
  // An empty notify does not mask a notifier that ctx already carries.
  if (!notify) return ctx;
  return base::WithValue(ctx, kRetryNotifyKey,
                         std::make_shared<const RetryNotify>(std::move(notify)));
}

RetryNotify RetryNotifyOf(const base::Context& ctx) {
  auto notify = base::ContextValueAs<RetryNotify>(ctx, kRetryNotifyKey);
  // Returns a copy, so it stays callable after ctx is gone; test it for empty before calling.
  return notify ? *notify : RetryNotify();
}

// ---- Error tests ----

bool IsConnReset(const base::Error& err) {
  if (!err) return false;
  // Must precede the checks below: an error wrapping both a cancellation and a closed body counts
  // as cancelled, not as a dropped connection.
  if (base::Is(err, base::Canceled) || base::Is(err, base::DeadlineExceeded)) return false;
  if (base::Is(err, netclient::ErrUnexpectedEOF) || base::Is(err, netclient::ErrBodyClosed)) {
    return true;
  }
  const auto* te = base::As<netclient::TransportError>(err);
  return te != nullptr && te->Network();
}

bool IsStreamInterrupted(const base::Error& err) {
  return base::As<StreamInterruptedError>(err) != nullptr;
}

}  // namespace kestovan::provider
