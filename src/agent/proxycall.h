// Proxied MCP calls of `use_capability` (action "call") and the tools such a call resolves to.
//
// A call names a whole server ("mcp-server:<name>": the listing of a connected server, or a
// connect pseudo-tool for one that is not) or one tool ("mcp-tool:<server>/<raw tool>": the
// registered tool, the live tool of a connected server, or an on-demand placeholder that starts
// the server when it first runs). Nothing is started while resolving.
//
// Locks. Every proxied MCP operation holds the runtime's dispatch lock shared from the
// authorisation check until the MCP work returns (lockAuthorizedRuntimeServer is the only place
// that takes it; the operations that run under a hold never take it again). The lock prefers
// writers, so a second shared hold on one path would wait behind a queued configuration change
// that waits for the first: the catalogue (whose function takes the hold itself) is therefore read
// before the hold is taken. A resolution gives its hold back before it returns; execution takes a
// new one and re-checks the server's identity and authorisation.
//
// Starting a server: the host connects it in the background under the proxy's lifetime; a call
// waits at most 5 seconds (on the clock its context carries, for tests) and then reports that the
// start-up goes on, so a later call finds the server connected.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "agent/boundary.h"
#include "agent/capproxy.h"
#include "agent/pipeline.h"
#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "mcp/host.h"
#include "mcp/server_spec.h"
#include "tool/tool.h"

namespace kestovan::agent {

// How long one call waits for an on-demand start-up before it gives up (the start goes on).
inline constexpr base::Duration kProxyConnectWait = std::chrono::seconds(5);

// The clock the connect wait runs on: the one carried by ctx, else the real clock.
base::Context WithProxyConnectClock(const base::Context& ctx, base::Clock& clock);
base::Clock& proxyConnectClock(const base::Context& ctx);

// ---- Identifiers and lookup ------------------------------------------------------------------

struct mcpToolCapabilityID {
  std::string server;
  std::string tool;  // the raw MCP name; may contain "/"

  bool operator==(const mcpToolCapabilityID&) const = default;
};

// "mcp-tool:<server>/<tool>" (trimmed; cut at the first "/", both parts non-empty and untrimmed).
// Errors name the trimmed id: the invalid-id error, the server-id error for "mcp-server:..." and
// "action=call requires an mcp-tool capability id" for anything else.
base::Result<mcpToolCapabilityID> parseMCPCapabilityID(std::string_view id);

// The first tool whose raw MCP name is raw (tools with MCP metadata) or whose Name is model_name;
// null when none.
tool::ToolPtr findMCPTool(const mcp::ToolPtrs& tools, std::string_view raw,
                          std::string_view model_name);

// ---- The connect wait ------------------------------------------------------------------------

// What waitForProxyConnect saw first.
struct proxyConnectWait {
  bool delivered = false;  // the host's result came (result holds it)
  mcp::ConnectionResult result;
  base::Error err;  // the call's error when it ended first; none when the wait ran out
};

// Waits for the first of: the host's one-shot result, the end of ctx, `wait` passing on clock.
// The timer is stopped on every way out; the start-up itself is never cancelled here.
proxyConnectWait waitForProxyConnect(const base::Context& ctx,
                                     base::Chan<mcp::ConnectionResult>& results,
                                     base::Duration wait, base::Clock& clock);

// "MCP server %q is still initializing after <wait>; startup continues in background (limit
// <limit>) — retry on a later turn", durations in Go notation ("5s", "1m0s").
base::Error stillInitializingError(std::string_view server, base::Duration wait,
                                   base::Duration limit);

// ---- Resolved tools --------------------------------------------------------------------------

// A registered or live MCP tool bound to the runtime: every run goes through
// withRuntimeBoundMCP, so it holds the dispatch lock and re-checks the server's identity.
class runtimeBoundMCPTool final : public tool::Tool,
                                  public tool::ImageTool,
                                  public tool::MCPMetadata,
                                  public tool::MCPVisibleMetadata,
                                  public tool::MCPPackageMetadata,
                                  public tool::MCPAnnotations,
                                  public tool::MCPServerAuthorization {
 public:
  runtimeBoundMCPTool(std::shared_ptr<UseCapabilityTool> proxy, tool::ToolPtr target,
                      std::string server, bool authorized);

  std::string Name() const override { return target_->Name(); }
  std::string Description() const override { return target_->Description(); }
  std::string Schema() const override { return target_->Schema(); }
  bool ReadOnly() const override { return target_->ReadOnly(); }
  base::Result<std::string> Execute(const base::Context& ctx, std::string_view args) override;
  base::Result<tool::ImageResult> ExecuteWithImages(const base::Context& ctx,
                                                    std::string_view args) override;

  bool MCPServerAuthorized() const override { return authorized_; }
  std::string MCPServerName() const override { return server_; }
  std::string MCPRawToolName() const override;
  bool MCPDestructiveHint() const override;
  std::string MCPVisibleToolName() const override;
  std::string MCPPackageName() const override;

  const tool::ToolPtr& target() const { return target_; }

 private:
  base::Result<tool::ImageResult> run(const base::Context& ctx, std::string_view args, bool images);

  std::shared_ptr<UseCapabilityTool> proxy_;
  tool::ToolPtr target_;
  std::string server_;
  bool authorized_;
};

// The placeholder of a tool of a server that is not connected: its first run starts the server
// (waiting at most 5 s), then calls the live tool after checking that the live server is the one
// resolved and that its safety annotations are no worse than the cached ones.
class onDemandMCPTool final : public tool::Tool,
                              public tool::ImageTool,
                              public tool::MCPMetadata,
                              public tool::MCPAnnotations,
                              public tool::MCPServerAuthorization,
                              public tool::ReadOnlyExecutionHostMutationHint,
                              public tool::ReadOnlyExecutionBlockReasoner {
 public:
  struct fields {
    mcp::Spec spec;  // as resolved and authorised
    std::string server;
    std::string raw;
    std::string modelName;
    bool destructive = false;
    bool readOnly = false;
  };
  onDemandMCPTool(std::shared_ptr<UseCapabilityTool> proxy, fields f);

  std::string Name() const override { return f_.modelName; }
  std::string Description() const override;
  std::string Schema() const override { return R"({"type":"object"})"; }
  bool ReadOnly() const override { return f_.readOnly; }
  base::Result<std::string> Execute(const base::Context& ctx, std::string_view args) override;
  base::Result<tool::ImageResult> ExecuteWithImages(const base::Context& ctx,
                                                    std::string_view args) override;

  bool MCPServerAuthorized() const override { return f_.spec.ServerAuthorized(); }
  std::string MCPServerName() const override { return f_.server; }
  std::string MCPRawToolName() const override { return f_.raw; }
  bool MCPDestructiveHint() const override { return f_.destructive; }
  bool ReadOnlyExecutionHostMutation() const override { return true; }
  std::string ReadOnlyExecutionBlockReason() const override;

  const fields& placeholder() const { return f_; }

 private:
  base::Result<tool::ImageResult> run(const base::Context& ctx, std::string_view args, bool images);

  std::shared_ptr<UseCapabilityTool> proxy_;
  const fields f_;
};

// The pseudo-tool "mcp_connect__<server>": starts the server (waiting at most 5 s) and answers
// with its tool listing. Its arguments are ignored.
class onDemandMCPConnect final : public tool::Tool,
                                 public tool::MCPServerAuthorization,
                                 public tool::ReadOnlyExecutionHostMutationHint,
                                 public tool::ReadOnlyExecutionBlockReasoner,
                                 public mcpLifecycleConnect {
 public:
  onDemandMCPConnect(std::shared_ptr<UseCapabilityTool> proxy, mcp::Spec spec, std::string server);

  std::string Name() const override;
  std::string Description() const override;
  std::string Schema() const override { return R"({"type":"object"})"; }
  bool ReadOnly() const override { return false; }
  base::Result<std::string> Execute(const base::Context& ctx, std::string_view args) override;

  bool MCPServerAuthorized() const override { return spec_.ServerAuthorized(); }
  bool ReadOnlyExecutionHostMutation() const override { return true; }
  std::string ReadOnlyExecutionBlockReason() const override;
  // Connects as Execute does, without the listing.
  base::Error MCPLifecycleConnect(const base::Context& ctx) override;

  const std::string& MCPServerName() const { return server_; }
  const mcp::Spec& spec() const { return spec_; }

 private:
  std::shared_ptr<UseCapabilityTool> proxy_;
  mcp::Spec spec_;
  std::string server_;
};

}  // namespace kestovan::agent
