// One live connection to an MCP server (Client), the contract every transport fulfils, the
// JSON-RPC records they share, and the start-up failure record every start path reports through.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "mcp/server_spec.h"
#include "tool/tool.h"

namespace kestovan::mcp {

// Parameters of a request or notification: absent (no "params" member) or any JSON value, shared
// (copies are cheap). A string-keyed map is a JSON object (not raw JSON text).
class Params {
 public:
  Params() = default;
  Params(std::nullopt_t) {}  // NOLINT: absent, as for the default
  Params(base::Json v);      // NOLINT: any value, null included
  explicit operator bool() const { return v_ != nullptr; }
  const base::Json& operator*() const { return *v_; }
  const base::Json* operator->() const { return v_.get(); }

 private:
  std::shared_ptr<const base::Json> v_;
};

// ---- JSON-RPC records -----------------------------------------------------------------------

// The error object of a response. Text: "rpc error %d: %s".
class rpcError final : public base::ErrorObject {
 public:
  rpcError(int64_t code, std::string message) : code(code), message(std::move(message)) {}
  std::string Message() const override;
  int64_t code;
  std::string message;
};

struct rpcRequest {
  int64_t id = 0;  // 0: left out (a notification)
  std::string method;
  Params params;
};
// The compact JSON of a request (no line feed).
std::string encodeRequest(const rpcRequest& req);

struct rpcResponse {
  int64_t id = 0;
  std::string result;             // raw JSON text; empty when absent
  std::optional<rpcError> error;  // set when the member holds an object
};

// ---- Transports -----------------------------------------------------------------------------

class transport {
 public:
  virtual ~transport() = default;
  // One request; the raw "result" JSON or an error (one that wraps an rpcError for an error
  // response, or the context's error when it ends first).
  virtual base::Result<std::string> call(const base::Context& ctx, std::string_view method,
                                         const Params& params) = 0;
  // Releases the connection: process, streams, pending waiters.
  virtual void close() = 0;
  // One notification; no answer is awaited.
  virtual base::Error notify(const base::Context& ctx, std::string_view method,
                             const Params& params) = 0;
};

// Optional ability: progress notifications routed by token.
class progressTransport {
 public:
  virtual ~progressTransport() = default;
  // Returns the unregister operation.
  virtual std::function<void()> registerProgress(const std::string& token,
                                                 tool::ProgressFunc fn) = 0;
};

// Optional ability: the captured error output of a server that failed to start.
class startupDiagnosticTransport {
 public:
  virtual ~startupDiagnosticTransport() = default;
  virtual std::string startupStderr() = 0;
};

// The HTTP transport's error for a session the server no longer knows. Declared here so that the
// session recovery of Client can recognise it.
// Text: "http %d: %s" (status, body), or "http %d: MCP session expired" without a body.
class httpSessionExpiredError : public base::ErrorObject {
 public:
  explicit httpSessionExpiredError(int status = 404, std::string body = "")
      : status(status), body(std::move(body)) {}
  std::string Message() const override;
  int status;
  std::string body;  // the trimmed start of the response body
};
bool isHTTPSessionExpired(const base::Error& err);

// The error that blocks a start of a server that needs the user's launch approval.
class launchApprovalError final : public base::ErrorObject {
 public:
  launchApprovalError(std::string server, bool changed)
      : server(std::move(server)), changed(changed) {}
  std::string Message() const override;
  std::string server;
  bool changed;
};
bool requiresLaunchApproval(const base::Error& err);

// ---- Records the host keeps per client ------------------------------------------------------

class Client;

struct ToolInfo {
  std::string Name;
  std::string Description;
  bool ReadOnlyHint = false;
  bool DestructiveHint = false;
  std::string SchemaError;
};

struct PromptArg {
  std::string name;
  std::string description;
  bool required = false;
};

struct Prompt {
  std::string Name;
  std::string Server;
  std::string Raw;
  std::string Description;
  std::vector<PromptArg> Args;
  // The connection it is fetched through (the server's main connection); owned by the host.
  std::weak_ptr<Client> client;

  // The prompt rendered with the arguments through its connection. Fails when the connection is
  // gone.
  base::Result<std::string> Get(const base::Context& ctx,
                                const std::map<std::string, std::string>& args) const;
};

struct Resource {
  std::string Server;
  std::string URI;
  std::string Name;
  std::string Description;
  std::string MimeType;
};

// One entry of a "tools/list" result.
struct mcpTool {
  std::string name;  // the server's own tool name
  std::string description;
  std::string inputSchema;    // raw JSON text; "" when absent
  std::string outputSchema;   // raw JSON text; "" when absent
  bool readOnlyHint = false;  // "annotations" (absent or null: both false)
  bool destructiveHint = false;
};

// ---- Client ---------------------------------------------------------------------------------

// Always owned by a shared_ptr (start makes it so): tool adapters and prompts refer back to it
// weakly.
class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(std::string name, std::unique_ptr<mcp::transport> t, Spec spec, std::string kind);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  base::Error initialize(const base::Context& ctx);
  base::Error initializeSession(const base::Context& ctx, bool first);
  // One request with progress, time limit and session recovery.
  base::Result<std::string> call(const base::Context& ctx, std::string_view method,
                                 const Params& params);
  base::Result<std::string> callTransport(const base::Context& ctx, std::string_view method,
                                          const Params& params);
  base::Error notify(const base::Context& ctx, std::string_view method, const Params& params);
  void close();

  struct CallContext {
    base::Context ctx;
    std::optional<base::CancelFunc> cancel;
    base::Duration limit{0};
  };
  CallContext contextWithCallTimeout(const base::Context& ctx, std::string_view method,
                                     const Params& params) const;
  base::Duration callTimeout(std::string_view method, const Params& params) const;
  base::Error timeoutError(std::string_view method, const Params& params,
                           base::Duration limit) const;
  // The parameters to send and the cleanup operation.
  std::pair<Params, std::function<void()>> withProgress(const base::Context& ctx,
                                                        std::string_view method,
                                                        const Params& params);

  struct Auxiliary {
    std::shared_ptr<Client> client;
    base::Context ctx;
    base::CancelFunc cancel;
  };
  base::Result<Auxiliary> auxiliaryClient(const base::Context& ctx) const;
  std::string startupStderr() const;

  // ---- Tools ----
  // Lists the server's tools once per connection (under toolsMu) and hands out copies of the
  // adapters, sorted by their model-visible names.
  base::Result<std::vector<std::shared_ptr<tool::Tool>>> listTools(const base::Context& ctx);
  // Copies of the adapters and true once listed; nothing and false before.
  std::pair<std::vector<std::shared_ptr<tool::Tool>>, bool> cachedTools();
  // One "tools/list" request.
  base::Result<std::vector<mcpTool>> listToolsRaw(const base::Context& ctx);
  // The request, repeated after 50, 150 and 300 ms while a server that announced tools answers
  // with none.
  base::Result<std::vector<mcpTool>> listToolsRawSettled(const base::Context& ctx);

  // ---- Prompts and resources ----
  base::Result<std::vector<Prompt>> listPrompts(const base::Context& ctx);
  base::Result<std::string> getPrompt(const base::Context& ctx, std::string_view raw_name,
                                      const std::map<std::string, std::string>& args);
  base::Result<std::vector<Resource>> listResources(const base::Context& ctx);
  base::Result<std::string> readResource(const base::Context& ctx, std::string_view uri);

  const std::string name;
  const std::unique_ptr<mcp::transport> t;
  const Spec spec;
  // Capability flags: written during the first initialisation only, before the client is handed
  // out; read without a lock.
  bool hasTools = false;
  bool hasPrompts = false;
  bool hasResources = false;
  std::atomic<int> toolCount{0};
  const std::string transport;  // transport kind for display
  std::vector<Prompt> prompts;
  std::vector<Resource> resources;
  std::mutex toolsMu;
  std::vector<ToolInfo> tools;
  bool toolsListed = false;
  std::vector<std::shared_ptr<tool::Tool>> toolAdapters;
  // The status records of the listed tools, published under a small lock of their own when a
  // listing is stored, so that status views never wait for a listing in progress (toolsMu is held
  // over the server round trips).
  std::vector<ToolInfo> toolInfos() const;
  mutable std::mutex publishedMu;
  std::vector<ToolInfo> publishedTools;
  std::atomic<uint64_t> progressID{0};

 private:
  std::once_flag close_once_;
};

// Connects and initialises one server. lifetime bounds the transport for as long as the
// connection lives; startup bounds the launch checks and the initialize handshake.
base::Result<std::shared_ptr<Client>> start(const base::Context& lifetime,
                                            const base::Context& startup, const Spec& spec);
base::Result<std::unique_ptr<transport>> newTransport(const base::Context& lifetime,
                                                      const Spec& spec);

// The limit of a connection opened by Client::auxiliaryClient: 5 s. Tests on a loaded machine
// may raise it (process-wide).
base::Duration auxiliaryTimeout();
void setAuxiliaryTimeoutForTesting(base::Duration d);

// The string member "name" of a string-keyed map, else empty.
std::string rawToolNameFromCallParams(const Params& params);
// "%ds" for a whole number of seconds above 0, else the usual duration notation.
std::string formatTimeout(base::Duration d);
// Below 1 ms as it is; above rounded to the millisecond.
std::string formatElapsed(base::Duration d);

// ---- Start failures -------------------------------------------------------------------------

class startupFailure final : public base::ErrorObject {
 public:
  startupFailure(std::string stage, base::Duration elapsed, std::string stderr_text,
                 base::Error err)
      : Stage(std::move(stage)),
        Elapsed(elapsed),
        Stderr(std::move(stderr_text)),
        Err(std::move(err)) {}
  std::string Message() const override;
  std::vector<base::Error> Causes() const override;

  std::string Stage;
  base::Duration Elapsed;
  std::string Stderr;
  base::Error Err;
};

// Wraps a start failure; no cause gives no error; a cause that already carries a start failure
// is returned unchanged (the innermost stage wins). started is a steady-clock reading.
base::Error newStartupFailure(std::string_view stage, std::chrono::steady_clock::time_point started,
                              std::string_view stderr_text, base::Error cause);
struct StartupFailureDetails {
  std::string stage;
  base::Duration elapsed{0};
  std::string stderr_text;
};
StartupFailureDetails startupFailureDetails(const base::Error& err);

}  // namespace kestovan::mcp
