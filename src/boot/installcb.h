// The runtime's callbacks that put MCP servers into a running session: the install_source tool
// with its connect and disconnect callbacks, the "install_source" and "mcp" enablers of the
// tool-source connector, and the completion the controller applies to every MCP server settings
// it builds from a configuration entry.
//
// Installing runs downloaded code, so it never happens unasked: the install tool is built with
// the model's approval policy (an apply must echo the plan id of an earlier plan call) and an
// approver that shows the user every action (command, arguments, address, package and version)
// as a fresh request that needs a person. Without an approver (a headless session) every apply is
// refused. A server installed by an approved apply is launch-authorised with its package launcher
// pinned, and only when its entry is exactly one of the approved actions; any other server the
// install tool asks to connect starts only under a grant the workspace already holds.
//
// Everything connected here lives under the runtime's context and on its MCP host, not under the
// context of the tool call that asked for it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "installsource/fetch.h"
#include "installsource/records.h"
#include "installsource/tool.h"
#include "mcp/host.h"
#include "mcp/server_spec.h"
#include "mcplaunch/mcplaunch.h"
#include "tool/registry.h"

namespace kestovan::control {
class Controller;
}

namespace kestovan::boot {

// One planned install action as the user is shown it.
struct installApprovalAction {
  std::string kind;    // "skill", "mcp" or "plugin"
  std::string action;  // what the apply does, e.g. "install", "install_package"
  std::string name;    // skill, server or package name
  std::string scope;
  std::string source;
  std::string target;
  std::string command;  // the program an MCP server runs
  std::vector<std::string> args;
  std::string url;      // an MCP server's address
  std::string version;  // a package's version
  std::string commit;   // a package's pinned commit
  std::string risk;
  std::vector<std::string> riskReasons;

  bool operator==(const installApprovalAction&) const = default;
};

// What one apply asks the user to approve.
struct installApprovalRequest {
  std::vector<installApprovalAction> actions;

  // The prompt's subject: one block of lines per action.
  std::string subject() const;
};

// Asks the user about an install: true to go on, false when declined, an error when no answer
// came (the turn ended, the controller closed).
using installApprover =
    std::function<base::Result<bool>(const base::Context&, const installApprovalRequest&)>;

// The public view of planned actions.
installApprovalRequest installApprovalRequestFor(const std::vector<installsource::action>& actions);

// The approver on the controller's approval road: a fresh request (only a person answers it), tool
// "install_source", the request's subject. controller gives the controller at the time of the
// request (the controller is made after the tools); no controller is an error.
installApprover controllerInstallApprover(
    std::function<std::shared_ptr<control::Controller>()> controller);

// The approver of a runtime: none in a headless session (headlessApprovalMode of the options not
// blank after trimming), where no person answers and every apply is refused; otherwise
// controllerInstallApprover.
installApprover sessionInstallApprover(
    std::string_view headlessApprovalMode,
    std::function<std::shared_ptr<control::Controller>()> controller);

// The settings of a configuration entry with the runtime's launch settings (time-outs, launch
// manager, isolation, state folder) for the workspace root.
using installSpecFromEntry = std::function<base::Result<mcp::Spec>(const config::PluginEntry&)>;

// What the callbacks are made from; everything is captured when the runtime is built.
struct installCallbackInputs {
  base::Context life;  // the runtime's context: servers connected here live under it
  std::shared_ptr<mcp::Host> host;
  std::shared_ptr<tool::Registry> registry;
  std::string workspaceRoot;
  std::string home;  // the user's home folder for the install tool; empty: the account's
  installsource::FetchNet net;
  // Entry → settings (required by the install callbacks).
  installSpecFromEntry specFromEntry;
  // The runtime's launch manager and default start-up limit, and the isolation of a settings
  // record (may be absent), for mcpConfigureSpec.
  std::shared_ptr<mcplaunch::Manager> launchManager;
  base::Duration defaultStartupTimeout{0};
  std::function<mcp::Spec(mcp::Spec)> isolate;
  // Where the servers' error output goes (absent: the host's default); it must outlive the
  // servers' output, which may arrive after the runtime closed (process standard error does).
  std::ostream* stderrStream = nullptr;
  // The configured servers the "mcp" source may connect, keyed by trimmed name.
  std::map<std::string, mcp::Spec, std::less<>> configuredSpecs;
  // The user's answer to an install; absent in a headless session, where apply is refused.
  installApprover approve;
};

// The callbacks of one runtime. Thread-safe: the install tool may run on several tasks.
class installCallbacks : public std::enable_shared_from_this<installCallbacks> {
 public:
  explicit installCallbacks(installCallbackInputs in);

  // The install_source tool over these callbacks (model approval policy; the approver when there
  // is one). Marks the install source enabled.
  std::shared_ptr<installsource::InstallSourceTool> newInstallSourceTool();
  // The connector's "install_source" source.
  base::Result<std::string> installSourceEnabler(const base::Context& ctx);
  // The connector's "mcp" source: the configured server of that name.
  base::Result<std::string> mcpServerEnabler(const base::Context& ctx, std::string_view name);

  // The install tool's connect callback.
  base::Result<installsource::MCPConnectResult> connectInstalledServer(
      const base::Context& ctx, const config::PluginEntry& entry);
  // The install tool's disconnect callback.
  bool disconnectInstalledServer(std::string_view name);
  // The controller's completion of a settings record built from a configuration entry.
  mcp::Spec mcpConfigureSpec(mcp::Spec spec) const;

  // The tool's approval callback: asks the approver and remembers the approved MCP entries.
  base::Error approveActions(const base::Context& ctx,
                             const std::vector<installsource::action>& actions);

  bool installSourceEnabled() const;

 private:
  // Whether entry's launch was approved by the user in an apply (consumes the approval).
  bool takeApprovedLaunch(const config::PluginEntry& entry);
  void attachStderr(mcp::Spec& spec) const;
  std::function<void()> undoFor(const mcp::Spec& spec);

  const installCallbackInputs in_;
  mutable std::mutex mu_;
  bool installEnabled_ = false;
  std::vector<installApprovalAction> approvedLaunches_;
};

std::shared_ptr<installCallbacks> NewInstallCallbacks(installCallbackInputs in);

// The refusal the model gets when the user declines an install.
inline constexpr std::string_view kInstallDeclinedText =
    "the user declined this install; do not retry it, ask the user how to proceed";

}  // namespace kestovan::boot
