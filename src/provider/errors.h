// Typed provider errors and the tests callers use on provider failures. Callers find these by
// unwrapping (base::As<APIError>(err)), never by matching message text.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace kestovan::provider {

// A failed reply: any status other than 200 that is not an authentication failure.
class APIError final : public base::ErrorObject {
 public:
  APIError() = default;
  APIError(std::string provider, int status, std::string body, std::string trace_id = {},
           std::string tool_context = {})
      : Provider(std::move(provider)),
        Status(status),
        Body(std::move(body)),
        TraceID(std::move(trace_id)),
        ToolContext(std::move(tool_context)) {}

  // "<provider>: status <code>: <body>" ("<provider>: status <code>" with an empty body), then a
  // line feed and ToolContext when that is set.
  std::string Message() const override;

  std::string Provider;
  int Status = 0;
  // The first 4096 bytes of the reply body, trimmed of surrounding white space.
  std::string Body;
  // The vendor's trace id from the reply headers; empty when none.
  std::string TraceID;
  // Names the tool a tool-schema complaint refers to; empty when none.
  std::string ToolContext;
};

// A reply with status 401 or 403.
class AuthError final : public base::ErrorObject {
 public:
  AuthError() = default;
  AuthError(std::string provider, std::string key_env, std::string key_source, int status,
            bool has_key, std::string body)
      : Provider(std::move(provider)),
        KeyEnv(std::move(key_env)),
        KeySource(std::move(key_source)),
        Status(status),
        HasKey(has_key),
        Body(std::move(body)) {}

  // Names the provider, the status and where the key comes from; never the key itself.
  std::string Message() const override;

  std::string Provider;
  // The environment variable the key comes from ("api_key_env").
  std::string KeyEnv;
  // Where the key was found ("api_key_source").
  std::string KeySource;
  int Status = 0;
  // Whether a key was sent at all.
  bool HasKey = false;
  // The first 4096 bytes of the reply body, trimmed.
  std::string Body;
};

// One retry notice of SendWithRetry.
struct RetryInfo {
  int Attempt = 0;  // the attempt about to be made, 1 to 10
  int Max = 0;      // always 10
  base::Duration Delay{0};
  base::Error Err;  // the failure that caused the retry
};

using RetryNotify = std::function<void(const RetryInfo&)>;

// A context carrying notify, called by SendWithRetry on the caller's task before each wait. An
// empty notify leaves ctx unchanged. Contexts derived from the returned one carry it too.
base::Context WithRetryNotify(const base::Context& ctx, RetryNotify notify);
// The notifier ctx carries; empty when none.
RetryNotify RetryNotifyOf(const base::Context& ctx);

// Whether err means the connection dropped: false for no error and for anything that is or wraps
// a cancellation or an exceeded deadline; true when it is or wraps a cut-off body
// (netclient::ErrUnexpectedEOF), a read on a closed body (netclient::ErrBodyClosed) or a network
// failure of the transport (netclient::TransportError other than TLS and unclassified ones).
bool IsConnReset(const base::Error& err);

// Whether err is or wraps a StreamInterruptedError.
bool IsStreamInterrupted(const base::Error& err);

}  // namespace kestovan::provider
