/*
 * Brings up a connection to an MCP server and carries its JSON-RPC requests. A start pins and
 * authorizes the spec, builds a transport for it, then runs the initialize handshake; a failure on
 * the way comes back as a startupFailure with its stage and elapsed time. Afterwards a request
 * passes through call, which adds a progress token and a time limit, and callTransport, which
 * reopens an expired HTTP session and repeats the request once. The handshake itself travels the
 * same path, so callTransport must exempt it from recovery.
 */
#include "mcp/client.h"

#include <atomic>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json_decode.h"
#include "base/log.h"
#include "mcp/authorization.h"
#include "mcp/http_transport.h"
#include "mcp/inbound.h"
#include "mcp/launcher_pin.h"
#include "mcp/sse_transport.h"
#include "mcp/stdio.h"
#include "secrets/redact.h"

namespace kestovan::mcp {

namespace client_detail {

constexpr std::string_view kProtocolVersion = "2024-11-05";
// The limit of an auxiliary connection, in nanoseconds; tests on a loaded machine raise it.
std::atomic<int64_t> auxiliaryTimeoutNs{std::chrono::nanoseconds(std::chrono::seconds(5)).count()};

// Raw JSON text is turned down even where is_object() holds, so the tool name lookup and the _meta
// rewrite leave it alone. The null test comes first because dereferencing absent Params is
// invalid.
bool isObject(const Params& params) {
  return params && params->is_object() && !base::IsRawJson(*params);
}

}  // namespace client_detail

using namespace client_detail;

Params::Params(base::Json v) : v_(std::make_shared<const base::Json>(std::move(v))) {}

std::string rpcError::Message() const { return fmt::format("rpc error {}: {}", code, message); }

// An id of 7 with method "tools/list" and no params gives the members jsonrpc, id and method.
// Params that hold a JSON null count as present, so "params": null is written, unlike absent
// Params.
std::string encodeRequest(const rpcRequest& req) {
  base::Json msg = {{"jsonrpc", "2.0"}};
  if (req.id != 0) msg["id"] = req.id;
  msg["method"] = req.method;
  if (req.params) msg["params"] = *req.params;
  return base::CompactJson(msg);
}

std::string httpSessionExpiredError::Message() const {
  if (body.empty()) return fmt::format("http {}: MCP session expired", status);
  return fmt::format("http {}: {}", status, body);
}

bool isHTTPSessionExpired(const base::Error& err) {
  return base::As<httpSessionExpiredError>(err) != nullptr;
}

// Both wordings say that nothing was started: start checks authorization before it creates a
// transport.
std::string launchApprovalError::Message() const {
  if (changed) {
    return fmt::format(
        "project-provided MCP server {} changed; blocked before process or network startup and "
        "requires explicit re-authorization",
        base::Quote(server));
  }
  return fmt::format(
      "project-provided MCP server {} is blocked before process or network startup until the "
      "user authorizes it",
      base::Quote(server));
}

bool requiresLaunchApproval(const base::Error& err) {
  return base::As<launchApprovalError>(err) != nullptr;
}

// ---- Start failures -------------------------------------------------------------------------

std::string formatElapsed(base::Duration d) {
  // Exactly 1 ms and anything shorter skip the rounding, so very short times keep their precision.
  if (d > std::chrono::milliseconds(1)) {
    // Round half away from zero to the millisecond.
    const int64_t ns = d.count();
    // Adding half a millisecond before the truncating division rounds: 1,500,000 ns becomes 2 ms,
    // and 2,499,999 ns also becomes 2 ms.
    const int64_t ms = (ns + 500'000) / 1'000'000;
    d = std::chrono::milliseconds(ms);
  }
  return base::FormatDuration(d);
}

// 90 s prints as "90s" with no split into minutes, the same unit as the tool_timeout_seconds
// setting that timeoutError names. 1500 ms has a remainder and takes the general notation, as do
// zero and negative values.
std::string formatTimeout(base::Duration d) {
  if (d > base::Duration::zero() && d.count() % 1'000'000'000 == 0) {
    return fmt::format("{}s", d.count() / 1'000'000'000);
  }
  return base::FormatDuration(d);
}

// A blank stage reads "unknown", and the stderr part is left out when there is nothing but
// whitespace.
std::string startupFailure::Message() const {
  std::string stage = base::Trimmed(Stage);
  if (stage.empty()) stage = "unknown";
  std::string out =
      fmt::format("MCP startup {} failed after {}: {}", stage, formatElapsed(Elapsed), Err);
  const std::string tail = base::Trimmed(Stderr);
  if (!tail.empty()) out += "; stderr: " + tail;
  return out;
}

// Hands out the wrapped error as an object, not just as text; without a cause the list is empty.
std::vector<base::Error> startupFailure::Causes() const {
  if (!Err) return {};
  return {Err};
}

base::Error newStartupFailure(std::string_view stage, std::chrono::steady_clock::time_point started,
                              std::string_view stderr_text, base::Error cause) {
  if (!cause) return {};
  // Nested starts can wrap the same error twice; keeping the inner record preserves its stage,
  // elapsed time and stderr.
  if (base::As<startupFailure>(cause)) return cause;
  base::Duration elapsed = std::chrono::steady_clock::now() - started;
  // A started reading later than now would give a negative time, so it is clamped to zero.
  if (elapsed < base::Duration::zero()) elapsed = base::Duration::zero();
  // Stderr is redacted before it is stored, so both Message and startupFailureDetails hand out the
  // redacted text.
  return base::MakeError<startupFailure>(base::Trimmed(stage), elapsed,
                                         secrets::RedactCredentials(base::TrimSpace(stderr_text)),
                                         std::move(cause));
}

// An error that carries no startupFailure gives empty strings and a zero duration.
StartupFailureDetails startupFailureDetails(const base::Error& err) {
  const startupFailure* f = base::As<startupFailure>(err);
  if (!f) return {};
  return {f->Stage, f->Elapsed, f->Stderr};
}

// ---- Connecting -----------------------------------------------------------------------------

base::Result<std::unique_ptr<transport>> newTransport(const base::Context& lifetime,
                                                      const Spec& spec) {
  // Case and surrounding blanks are ignored, so " HTTP " selects the HTTP transport, and an empty
  // type means stdio. The error for an unknown type quotes the text as configured.
  const std::string kind = base::LowerTrimmed(spec.Type);
  if (kind.empty() || kind == "stdio") {
    auto t = newStdioTransport(lifetime, spec);
    if (!t) return base::Fail(t.error());
    return std::unique_ptr<transport>(std::move(*t));
  }
  if (kind == "http" || kind == "streamable-http" || kind == "streamable_http") {
    auto t = newHTTPTransport(spec);
    if (!t) return base::Fail(t.error());
    return std::unique_ptr<transport>(std::move(*t));
  }
  if (kind == "sse") {
    auto t = newSSETransport(lifetime, spec);
    if (!t) return base::Fail(t.error());
    return std::unique_ptr<transport>(std::move(*t));
  }
  return base::Fail(
      base::Errorf("unknown transport type {} (want stdio|http|sse)", base::Quote(spec.Type)));
}

base::Result<std::shared_ptr<Client>> start(const base::Context& lifetime,
                                            const base::Context& startup, const Spec& spec) {
  // Taken once on entry, so the elapsed time of a later stage also includes the stages before it.
  const auto started = std::chrono::steady_clock::now();
  auto pinned = applyStoredLauncherLock(spec);
  if (!pinned) return base::Fail(newStartupFailure("launch", started, "", pinned.error()));
  // Authorization works on the pinned spec, and the transport is built from the spec it returns.
  // Moving newTransport ahead of this step would launch or connect before approval.
  auto resolved = resolveProjectLaunchAuthorization(startup, *pinned);
  if (!resolved)
    return base::Fail(newStartupFailure("authorization", started, "", resolved.error()));
  auto t = newTransport(lifetime, *resolved);
  if (!t) return base::Fail(newStartupFailure("launch", started, "", t.error()));
  std::string kind = base::LowerTrimmed(resolved->Type);
  if (kind.empty()) kind = "stdio";
  auto client = std::make_shared<Client>(resolved->Name, std::move(*t), *resolved, kind);
  if (base::Error err = client->initialize(startup)) {
    // The client still owns its transport after close, so the captured stderr can be read on the
    // next line.
    client->close();
    return base::Fail(newStartupFailure("initialize", started, client->startupStderr(), err));
  }
  // Reached only after a successful handshake, with the resolved spec the client holds, not the
  // one passed in.
  recordLauncherHandshake(client->spec);
  return client;
}

Client::Client(std::string name, std::unique_ptr<mcp::transport> t, Spec spec, std::string kind)
    : name(std::move(name)), t(std::move(t)), spec(std::move(spec)), transport(std::move(kind)) {}

Client::~Client() = default;

base::Error Client::initialize(const base::Context& ctx) { return initializeSession(ctx, true); }

// Runs the handshake: the initialize request, then the initialized notification. With first false
// the reply's capabilities are ignored, because the flags are read without a lock once the client
// has been handed out. A failure of either message is returned.
base::Error Client::initializeSession(const base::Context& ctx, bool first) {
  base::Json capabilities = base::Json::object();
  // Roots are announced only when the workspace root yields at least one.
  if (!mcpRoots(spec.WorkspaceRoot).empty()) {
    capabilities["roots"] = {{"listChanged", false}};
  }
  base::Json params = {{"protocolVersion", kProtocolVersion},
                       {"capabilities", std::move(capabilities)},
                       {"clientInfo", {{"name", "kestovan"}, {"version", "dev"}}}};
  auto result = call(ctx, "initialize", params);
  if (!result) return result.error();
  if (first) {
    auto parsed = base::ParseJson(*result);
    const base::Json* caps =
        parsed && parsed->is_object() ? base::jsondecode::Field(*parsed, "capabilities") : nullptr;
    // An unreadable reply or a capabilities member of the wrong type is logged and the handshake
    // goes on with all flags false. A missing or null capabilities member is accepted without a
    // warning.
    if (!parsed || !parsed->is_object() || (caps && !caps->is_object() && !caps->is_null())) {
      base::log::Warn(
          "plugin: parse initialize capabilities",
          {{"server", name},
           {"err", parsed ? base::NewError("capabilities is not an object") : parsed.error()}});
    } else if (caps && caps->is_object()) {
      // Presence of the member decides, not its content: "tools": {} is enough to set hasTools.
      hasTools = base::jsondecode::Field(*caps, "tools") != nullptr;
      hasPrompts = base::jsondecode::Field(*caps, "prompts") != nullptr;
      hasResources = base::jsondecode::Field(*caps, "resources") != nullptr;
    }
  }
  return notify(ctx, "notifications/initialized", base::Json::object());
}

// Absent or non-object params, a missing name and a name that is not a string all give "", which
// callers treat as no tool.
std::string rawToolNameFromCallParams(const Params& params) {
  if (!isObject(params)) return "";
  auto it = params->find("name");
  if (it == params->end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// The most specific positive limit wins: tool, server, configured default, built-in default. With
// 600 s for tool "build" and a CallTimeout of 60 s, "build" gets 600 s and other tools without an
// entry get 60 s. Zero or negative entries count as unset and fall through.
base::Duration Client::callTimeout(std::string_view method, const Params& params) const {
  if (method == "tools/call") {
    const std::string tool_name = rawToolNameFromCallParams(params);
    if (!tool_name.empty()) {
      auto it = spec.ToolTimeouts.find(tool_name);
      if (it != spec.ToolTimeouts.end() && it->second > base::Duration::zero()) return it->second;
    }
  }
  if (spec.CallTimeout > base::Duration::zero()) return spec.CallTimeout;
  if (spec.DefaultCallTimeout > base::Duration::zero()) return spec.DefaultCallTimeout;
  return kDefaultCallTimeout;
}

Client::CallContext Client::contextWithCallTimeout(const base::Context& ctx,
                                                   std::string_view method,
                                                   const Params& params) const {
  // A deadline set by the caller replaces the configured limits, even a longer one. The zero limit
  // tells call that no timer of its own is running.
  if (ctx.Deadline()) return {ctx, std::nullopt, base::Duration::zero()};
  const base::Duration limit = callTimeout(method, params);
  auto [derived, cancel] = base::WithTimeout(ctx, limit);
  return {derived, cancel, limit};
}

// Names the settings that apply: a tool call shows server and tool as "server.tool" and points to
// tool_timeout_seconds, other methods point to mcp_call_timeout_seconds. A tools/call without a
// usable name gets the method wording.
base::Error Client::timeoutError(std::string_view method, const Params& params,
                                 base::Duration limit) const {
  const std::string tool_name = rawToolNameFromCallParams(params);
  if (method == "tools/call" && !tool_name.empty()) {
    return base::Errorf(
        "MCP tool {} timed out after {}; increase tool_timeout_seconds or call_timeout_seconds "
        "to allow longer runs: {}",
        base::Quote(name + "." + tool_name), formatTimeout(limit), base::DeadlineExceeded);
  }
  return base::Errorf(
      "MCP method {} on server {} timed out after {}; increase mcp_call_timeout_seconds or "
      "call_timeout_seconds to allow longer runs: {}",
      base::Quote(method), base::Quote(name), formatTimeout(limit), base::DeadlineExceeded);
}

// Returns the params unchanged with a no-op cleanup unless this is a tool call with object params,
// a listener in the context and a transport that can route progress. Otherwise the caller must run
// the returned cleanup to unregister the token.
std::pair<Params, std::function<void()>> Client::withProgress(const base::Context& ctx,
                                                              std::string_view method,
                                                              const Params& params) {
  auto none = [] {};
  if (method != "tools/call") return {params, none};
  tool::ProgressFunc fn = tool::ProgressFrom(ctx);
  if (!fn) return {params, none};
  auto* pt = dynamic_cast<progressTransport*>(t.get());
  if (!pt || !isObject(params)) return {params, none};
  // fetch_add returns the old value, so the first token of a client is "kestovan-1"; the atomic
  // counter keeps tokens of concurrent calls distinct.
  const uint64_t id = progressID.fetch_add(1) + 1;
  const std::string token = fmt::format("kestovan-{}", id);
  // Params share a const value, so the token goes into a copy. Other _meta members survive: {"a":
  // 1} becomes {"a": 1, "progressToken": "kestovan-1"}, while a _meta that is not an object is
  // replaced.
  base::Json next = *params;
  base::Json meta = base::Json::object();
  auto old = params->find("_meta");
  if (old != params->end() && old->is_object() && !base::IsRawJson(*old)) meta = *old;
  meta["progressToken"] = token;
  next["_meta"] = std::move(meta);
  return {std::move(next), pt->registerProgress(token, std::move(fn))};
}

base::Result<std::string> Client::call(const base::Context& ctx, std::string_view method,
                                       const Params& params) {
  // Registering before the request goes out means that early progress already finds its listener.
  auto [sent, cleanup] = withProgress(ctx, method, params);
  CallContext cc = contextWithCallTimeout(ctx, method, sent);
  auto result = callTransport(cc.ctx, method, sent);
  // The error is reworded only if the timer set here ran out: the call failed with a deadline
  // error, the derived context has expired and the caller's context has not ended. Otherwise the
  // original error stands.
  if (!result && cc.limit > base::Duration::zero() &&
      base::Is(result.error(), base::DeadlineExceeded) &&
      base::Is(cc.ctx.Err(), base::DeadlineExceeded) && !ctx.Err()) {
    base::log::Warn("plugin: MCP call timed out", {{"server", name},
                                                   {"method", std::string(method)},
                                                   {"tool", rawToolNameFromCallParams(params)},
                                                   {"timeout", formatTimeout(cc.limit)}});
    result = base::Fail(timeoutError(method, params, cc.limit));
  }
  if (cc.cancel) (*cc.cancel)();
  // Runs after callTransport is done, so the token stays registered through a session recovery and
  // the repeated request.
  cleanup();
  return result;
}

base::Result<std::string> Client::callTransport(const base::Context& ctx, std::string_view method,
                                                const Params& params) {
  auto result = t->call(ctx, method, params);
  // Initialize is exempt because initializeSession comes back here through call; recovering it
  // would recurse.
  if (result || method == "initialize" || !isHTTPSessionExpired(result.error())) return result;
  // The context already has a deadline when reached through call, so recovery and the repeat share
  // one limit rather than getting a fresh one. A second expiry is returned as it is.
  if (base::Error err = initializeSession(ctx, false)) {
    return base::Fail(base::Errorf("{}; reinitialize failed: {}", result.error(), err.Message()));
  }
  return t->call(ctx, method, params);
}

base::Error Client::notify(const base::Context& ctx, std::string_view method,
                           const Params& params) {
  return t->notify(ctx, method, params);
}

// Repeated or concurrent calls close the transport once; a concurrent caller waits until that
// close has finished.
void Client::close() {
  std::call_once(close_once_, [this] {
    if (t) t->close();
  });
}

std::string Client::startupStderr() const {
  // A transport without this ability gives an empty text, which startupFailure then leaves out of
  // its message.
  auto* d = dynamic_cast<startupDiagnosticTransport*>(t.get());
  return d ? d->startupStderr() : "";
}

base::Duration auxiliaryTimeout() {
  return std::chrono::duration_cast<base::Duration>(
      std::chrono::nanoseconds(client_detail::auxiliaryTimeoutNs.load()));
}

// The atomic store may run while other threads open connections; contexts created earlier keep
// their limit.
void setAuxiliaryTimeoutForTesting(base::Duration d) {
  client_detail::auxiliaryTimeoutNs.store(std::chrono::nanoseconds(d).count());
}

base::Result<Client::Auxiliary> Client::auxiliaryClient(const base::Context& ctx) const {
  auto [aux_ctx, cancel] = base::WithTimeout(ctx, auxiliaryTimeout());
  // One context serves as both lifetime and startup, so the limit covers the whole use of the
  // connection, not just its handshake. The spec passes through pinning and authorization again.
  auto c = start(aux_ctx, aux_ctx, spec);
  if (!c) {
    cancel();
    return base::Fail(c.error());
  }
  // On success the cancel operation passes to the caller, who must run it when finished; on
  // failure it has already run above.
  return Auxiliary{std::move(*c), aux_ctx, cancel};
}

}  // namespace kestovan::mcp
