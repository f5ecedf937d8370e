#include "control/explain.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/unicode.h"
#include "provider/types.h"
#include "secrets/redact.h"

namespace kestovan::control {

namespace {

constexpr size_t kExplainBodyReasonRunes = 800;
constexpr size_t kExplainTraceRunes = 200;

// The MiniMax content-review codes standing alone (not part of a longer number). Compiled once,
// when the program starts.
const re2::RE2 explainInputCodePattern("(^|[^0-9])1026([^0-9]|$)");
const re2::RE2 explainOutputCodePattern("(^|[^0-9])1027([^0-9]|$)");

// s cut to its first n code points and "…" when it has more.
std::string explainCutRunes(std::string_view s, size_t n) {
  if (base::RuneCount(s) <= n) return std::string(s);
  return std::string(base::FirstRunes(s, n)) + "…";
}

// The text of member key of object j: "" when absent or null, nullopt when it is not a text.
std::optional<std::string> explainTextMember(const base::Json& j, std::string_view key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The object member key of j: a null Json when absent or null, nullopt when it is no object.
std::optional<base::Json> explainObjectMember(const base::Json& j, std::string_view key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return base::Json();
  if (!it->is_object()) return std::nullopt;
  return *it;
}

// "error"."message" and "base_resp"."status_msg" of a body of that shape; nullopt for any other
// body (not JSON, not an object, a member of another type).
struct explainBodyFields {
  std::string message;
  std::string status_msg;
};
std::optional<explainBodyFields> explainParseBody(std::string_view body) {
  auto parsed = base::ParseJson(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  explainBodyFields out;
  auto error = explainObjectMember(*parsed, "error");
  auto base_resp = explainObjectMember(*parsed, "base_resp");
  if (!error || !base_resp) return std::nullopt;
  if (error->is_object()) {
    auto m = explainTextMember(*error, "message");
    if (!m) return std::nullopt;
    out.message = std::move(*m);
  }
  if (base_resp->is_object()) {
    auto m = explainTextMember(*base_resp, "status_msg");
    if (!m) return std::nullopt;
    out.status_msg = std::move(*m);
  }
  return out;
}

// The three extra lines of an HTTP error reply, each "" when absent.
struct explainReplyLines {
  std::string body_reason;
  std::string trace_id;  // the id alone, trimmed and cut
  std::string tool_context;
};
explainReplyLines explainReplyLinesOf(const provider::APIError& e) {
  return {.body_reason = providerBodyReason(e.Body),
          .trace_id = explainCutRunes(base::TrimUnicodeSpace(e.TraceID), kExplainTraceRunes),
          .tool_context = e.ToolContext};
}

void explainAppendLine(std::string& out, std::string_view line) {
  if (line.empty()) return;
  if (!out.empty()) out += '\n';
  out += line;
}

// message and the reply's lines, redacted. The trace id only goes through the plain redaction:
// the strict pass hides every long run of letters and digits, which would leave nothing of an id
// that exists to be quoted to the vendor's support.
std::string explainRedactedReply(std::string_view message, const explainReplyLines& lines) {
  std::string head(message);
  if (!lines.body_reason.empty()) head += "\n" + lines.body_reason;
  std::string out = secrets::RedactCredentials(head);
  if (!lines.trace_id.empty()) out += "\nTrace ID: " + secrets::Redact(lines.trace_id);
  if (!lines.tool_context.empty()) out += "\n" + secrets::RedactCredentials(lines.tool_context);
  return out;
}

base::Error explainAPIError(const base::Error& err, const provider::APIError& e,
                            const i18n::Messages& m) {
  std::string message = providerContentSafetyMessage(&e, m);
  if (message.empty()) message = std::string(m.ProviderStatusMessage(e.Status));
  if (message.empty()) return err;
  return base::NewError(explainRedactedReply(message, explainReplyLinesOf(e)));
}

base::Error explainAuthError(const provider::AuthError& e, const i18n::Messages& m) {
  std::string message(e.HasKey ? m.ProviderErrAuthRejected : m.ProviderErrAuth);
  if (!e.KeyEnv.empty()) {
    message = e.KeySource.empty() ? fmt::format("{} ({})", message, e.KeyEnv)
                                  : fmt::format("{} ({} from {})", message, e.KeyEnv, e.KeySource);
  }
  explainAppendLine(message, providerBodyReason(e.Body));
  return base::NewError(secrets::RedactCredentials(message));
}

}  // namespace

std::string providerBodyReason(std::string_view body) {
  if (body.empty()) return "";
  std::string_view reason = body;
  auto fields = explainParseBody(body);
  if (fields && !fields->message.empty()) {
    reason = fields->message;
  } else if (fields && !fields->status_msg.empty()) {
    reason = fields->status_msg;
  }
  return explainCutRunes(reason, kExplainBodyReasonRunes);
}

std::string apiErrorReason(const provider::APIError& e) {
  const explainReplyLines lines = explainReplyLinesOf(e);
  std::string out;
  explainAppendLine(out, lines.body_reason);
  if (!lines.trace_id.empty()) explainAppendLine(out, "Trace ID: " + lines.trace_id);
  explainAppendLine(out, lines.tool_context);
  return out;
}

std::string providerContentSafetyMessage(const provider::APIError* e, const i18n::Messages& m) {
  if (e == nullptr || e->Status != 422) return "";
  const std::string body = base::ToLowerUnicode(e->Body);
  const bool minimax = base::ToLowerUnicode(e->Provider).find("minimax") != std::string::npos;
  if (body.find("input new_sensitive") != std::string::npos ||
      (minimax && re2::RE2::PartialMatch(body, explainInputCodePattern))) {
    return std::string(m.ProviderErrInputSensitive);
  }
  if (body.find("output new_sensitive") != std::string::npos ||
      (minimax && re2::RE2::PartialMatch(body, explainOutputCodePattern))) {
    return std::string(m.ProviderErrOutputSensitive);
  }
  return "";
}

std::string providerContentSafetyMessage(const provider::APIError* e) {
  return providerContentSafetyMessage(e, *i18n::Current());
}

base::Error explainError(const base::Error& err, const i18n::Messages& m) {
  if (!err) return {};
  if (provider::IsStreamInterrupted(err)) {
    return base::NewError(secrets::RedactCredentials(
        fmt::format("model stream interrupted after recovery attempts: {}. The partial response "
                    "was kept; retry or ask Kestovan to continue",
                    err.Message())));
  }
  if (provider::IsConnReset(err)) {
    return base::NewError(secrets::RedactCredentials(
        fmt::format("model stream disconnected before completion after retry attempts: {}. Check "
                    "the provider/proxy connection, then retry or ask Kestovan to continue",
                    err.Message())));
  }
  if (const auto* api = base::As<provider::APIError>(err)) return explainAPIError(err, *api, m);
  if (const auto* auth = base::As<provider::AuthError>(err)) return explainAuthError(*auth, m);
  return err;
}

base::Error explainError(const base::Error& err) {
  if (!err) return {};
  return explainError(err, *i18n::Current());
}

}  // namespace kestovan::control
