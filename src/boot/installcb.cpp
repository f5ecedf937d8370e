/*
 * Asks the user to approve installs, and connects, registers and removes MCP servers while the
 * session runs. The install tool's approval callback turns the planned actions into a request,
 * asks, and notes the approved MCP launches. Its connect callback then uses up the matching note,
 * grants the launch if the spec demands approval, starts the server through the host and registers
 * its tools. Approval must therefore come before connect for a new grant to be made. The notes and
 * the enabled flag are guarded by mu_, and the tool's callbacks hold the object weakly.
 */
#include "boot/installcb.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <utility>

#include "base/format.h"
#include "boot/tokenmode.h"
#include "control/controller.h"
#include "mcp/authorization.h"
#include "mcp/tools.h"

namespace kestovan::boot {

namespace {

constexpr std::string_view kInstallcbToolName = "install_source";
constexpr std::string_view kInstallcbConfigSource = "workspace_config";

// Joins the arguments for display so that their boundaries stay visible. For {"-y", "a b"} the
// first is added as it is and the second is quoted, so it cannot be read as two arguments; an
// empty argument is quoted too, or it would vanish.
std::string installcbJoinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) {
    if (!out.empty()) out += ' ';
    const bool plain = !a.empty() && a.find_first_of(" \t\n\"'\\") == std::string::npos;
    out += plain ? a : base::Quote(a);
  }
  return out;
}

// What makes two entries the same launch: transport, program, arguments and address.
bool installcbSameLaunch(const installApprovalAction& approved, const config::PluginEntry& e) {
  // The comparison is exact, with the arguments in the same number and order: {"a", "b"} does not
  // match {"a b"}.
  return approved.kind == "mcp" && approved.name == e.name && approved.command == e.command &&
         approved.args == e.args && approved.url == e.url;
}

// One lock for every runtime's writes to the error streams: runtimes of one process usually share
// one stream, and a server's output can arrive on its reader's task after the runtime is gone.
std::mutex& installcbStderrMutex() {
  // Allocated and never freed, so that a reader still writing while the process exits finds a live
  // mutex rather than a destroyed static.
  static std::mutex* mu = new std::mutex;
  return *mu;
}

}  // namespace

// ---- Approval -----------------------------------------------------------------------------------

std::string installApprovalRequest::subject() const {
  std::string out;
  for (const installApprovalAction& a : actions) {
    if (!out.empty()) out += '\n';
    out += a.kind + " " + a.action + " " + a.name;
    if (!a.scope.empty()) out += " (" + a.scope + ")";
    // Fields with no value get no line, so an action shows only what applies to it.
    const auto line = [&out](std::string_view label, const std::string& value) {
      if (!value.empty()) out += fmt::format("\n  {}: {}", label, value);
    };
    line("command", a.command);
    line("arguments", installcbJoinArgs(a.args));
    line("url", a.url);
    line("version", a.version);
    line("commit", a.commit);
    line("source", a.source);
    line("target", a.target);
    std::string risk = a.risk;
    // Level and reasons become one line: level "high" with reasons "x" and "y" gives "high; x; y",
    // and with no level the line starts at "x".
    for (const std::string& r : a.riskReasons) risk += (risk.empty() ? "" : "; ") + r;
    line("risk", risk);
  }
  return out;
}

installApprovalRequest installApprovalRequestFor(
    const std::vector<installsource::action>& actions) {
  installApprovalRequest req;
  for (const installsource::action& a : actions) {
    installApprovalAction v;
    v.kind = a.Kind;
    v.action = a.Action;
    v.name = a.Name;
    v.scope = a.Scope;
    v.source = a.Source;
    v.target = a.Target;
    // What an MCP action will run is its entry; the public fields only echo it.
    v.command = !a.entry.command.empty() ? a.entry.command : a.Command;
    v.args = !a.entry.args.empty() ? a.entry.args : a.Args;
    v.url = !a.entry.url.empty() ? a.entry.url : a.URL;
    v.version = a.Version;
    v.commit = a.Commit;
    v.risk = a.RiskLevel;
    v.riskReasons = a.RiskReasons;
    req.actions.push_back(std::move(v));
  }
  return req;
}

installApprover controllerInstallApprover(
    std::function<std::shared_ptr<control::Controller>()> controller) {
  return [controller = std::move(controller)](
             const base::Context& ctx, const installApprovalRequest& req) -> base::Result<bool> {
    // The controller is looked up at each request, not when the approver is made, so the approver
    // can be built before the controller exists.
    std::shared_ptr<control::Controller> c = controller ? controller() : nullptr;
    if (!c) return base::Fail(base::NewError("install approval: no controller to ask"));
    const std::string reason =
        fmt::format("install {} action(s) into this workspace; this downloads and runs code",
                    req.actions.size());
    control::Controller::approvalDecision d =
        c->requestFreshApprovalDecision(ctx, kInstallcbToolName, req.subject(), reason, "");
    // A failure to ask is an error, while a refusal is a plain false; approveActions turns that
    // false into its own declined text.
    if (d.err) return base::Fail(d.err);
    return d.allow;
  };
}

installApprover sessionInstallApprover(
    std::string_view headlessApprovalMode,
    std::function<std::shared_ptr<control::Controller>()> controller) {
  // Any non-blank mode gives an empty approver. newInstallSourceTool then sets no approval
  // callback, and approveActions refuses by itself.
  if (!base::TrimSpace(headlessApprovalMode).empty()) return {};
  return controllerInstallApprover(std::move(controller));
}

// ---- Callbacks ----------------------------------------------------------------------------------

installCallbacks::installCallbacks(installCallbackInputs in) : in_(std::move(in)) {}

// The object has to live in a shared_ptr, because newInstallSourceTool and undoFor call
// weak_from_this. Otherwise their callbacks would find nothing to lock and act as if the runtime
// were closed.
std::shared_ptr<installCallbacks> NewInstallCallbacks(installCallbackInputs in) {
  return std::make_shared<installCallbacks>(std::move(in));
}

bool installCallbacks::installSourceEnabled() const {
  std::lock_guard lock(mu_);
  return installEnabled_;
}

base::Error installCallbacks::approveActions(const base::Context& ctx,
                                             const std::vector<installsource::action>& actions) {
  if (!in_.approve) {
    return base::NewError(
        "this session cannot ask the user to approve an install; show the user the plan and let "
        "them install it themselves");
  }
  installApprovalRequest req = installApprovalRequestFor(actions);
  // Asked without holding mu_, since the answer can take as long as the user does and the other
  // methods need the lock meanwhile.
  auto answer = in_.approve(ctx, req);
  if (!answer) return answer.error();
  if (!*answer) return base::NewError(std::string(kInstallDeclinedText));
  std::lock_guard lock(mu_);
  // Noted only after a yes, and only for MCP actions, as these are the ones connectInstalledServer
  // looks up.
  for (installApprovalAction& a : req.actions) {
    if (a.kind == "mcp") approvedLaunches_.push_back(std::move(a));
  }
  return {};
}

bool installCallbacks::takeApprovedLaunch(const config::PluginEntry& entry) {
  std::lock_guard lock(mu_);
  auto it =
      std::find_if(approvedLaunches_.begin(), approvedLaunches_.end(),
                   [&](const installApprovalAction& a) { return installcbSameLaunch(a, entry); });
  if (it == approvedLaunches_.end()) return false;
  // Removes a single note, so one approval covers one connect; two equal approvals would cover
  // two.
  approvedLaunches_.erase(it);
  return true;
}

std::shared_ptr<installsource::InstallSourceTool> installCallbacks::newInstallSourceTool() {
  {
    std::lock_guard lock(mu_);
    installEnabled_ = true;
  }
  // A strong pointer here would let the tool, once registered, keep this object alive along with
  // the host and registry it uses.
  std::weak_ptr<installCallbacks> weak = weak_from_this();
  installsource::ToolOptions opts;
  opts.root = in_.workspaceRoot;
  opts.home = in_.home;
  opts.net = in_.net;
  opts.policy = installsource::ApprovalPolicy::kApprovalRequired;
  opts.connect =
      [weak](const base::Context& ctx,
             const config::PluginEntry& entry) -> base::Result<installsource::MCPConnectResult> {
    auto self = weak.lock();
    if (!self) return base::Fail(base::NewError("install_source: the runtime is closed"));
    return self->connectInstalledServer(ctx, entry);
  };
  opts.onDisconnect = [weak](std::string_view name) {
    auto self = weak.lock();
    return self && self->disconnectInstalledServer(name);
  };
  // Headless: no approval callback, so the tool refuses every apply before planning.
  if (in_.approve) {
    opts.approval = [weak](const base::Context& ctx,
                           const std::vector<installsource::action>& actions) -> base::Error {
      auto self = weak.lock();
      if (!self) return base::NewError("install_source: the runtime is closed");
      return self->approveActions(ctx, actions);
    };
  }
  return installsource::NewTool(opts);
}

base::Result<std::string> installCallbacks::installSourceEnabler(const base::Context&) {
  if (installSourceEnabled()) return std::string("install_source is already enabled.");
  // Checked before the tool is made, because newInstallSourceTool sets the enabled flag and a
  // session without a registry must not report the tool as enabled.
  if (!in_.registry) return base::Fail(base::NewError("install_source: no tool registry"));
  in_.registry->Add(newInstallSourceTool());
  return std::string("enabled install_source.");
}

void installCallbacks::attachStderr(mcp::Spec& spec) const {
  if (in_.stderrStream == nullptr) return;
  std::ostream* out = in_.stderrStream;
  // Captures the bare stream pointer and not this object, so output that arrives after the
  // callbacks are gone can still be written. The stream itself must outlive every server that was
  // given this function.
  spec.Stderr = [out](std::string_view chunk) {
    std::lock_guard lock(installcbStderrMutex());
    out->write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    out->flush();
  };
}

std::function<void()> installCallbacks::undoFor(const mcp::Spec& spec) {
  std::weak_ptr<installCallbacks> weak = weak_from_this();
  std::shared_ptr<mcplaunch::Manager> manager = spec.LaunchManager;
  std::string name = spec.Name;
  // The name and launch manager are copied, so the undo does not depend on the caller's spec. The
  // tools are unregistered only if the host really removed the server, but the grant is revoked
  // either way. Once the callbacks are gone it does nothing.
  return [weak, manager, name] {
    auto self = weak.lock();
    if (!self) return;
    if (self->in_.host) {
      auto [prefix, removed] = self->in_.host->Remove(name);
      if (removed && self->in_.registry) self->in_.registry->RemovePrefix(prefix);
    }
    if (manager) (void)manager->Revoke(base::Background(), name);
  };
}

base::Result<installsource::MCPConnectResult> installCallbacks::connectInstalledServer(
    const base::Context& ctx, const config::PluginEntry& entry) {
  if (!in_.host || !in_.registry || !in_.specFromEntry) {
    return base::Fail(base::NewError("install_source: this session cannot connect MCP servers"));
  }
  auto made = in_.specFromEntry(entry);
  if (!made) return base::Fail(made.error());
  mcp::Spec spec = std::move(*made);
  attachStderr(spec);

  // An approval is used once, whether or not this server needs a launch grant.
  const bool approved = takeApprovedLaunch(entry);
  bool granted = false;
  if (spec.RequireLaunchApproval) {
    if (approved) {
      // The user saw exactly this launch: the grant pins the package launcher first, so that
      // what runs is what was shown.
      if (base::Error err = mcp::AuthorizeProjectSpecLaunch(ctx, spec)) return base::Fail(err);
      granted = true;
    }
    // Not approved in this apply (a server restored after a failed replace): it starts only
    // under a grant the workspace already holds.
    spec = mcp::ResolveStoredAuthorization(ctx, spec);
  }

  auto tools = in_.host->AddWithLifecycle(in_.life, ctx, spec);
  if (!tools) {
    // Takes back only a grant made in this call; one the workspace already held stays. It runs on
    // a background context, so a cancelled ctx, which may be why the connect failed, does not stop
    // the revocation.
    if (granted && spec.LaunchManager)
      (void)spec.LaunchManager->Revoke(base::Background(), spec.Name);
    return base::Fail(tools.error());
  }
  // Clears tools left under this prefix by an earlier connection, so that one the server no longer
  // offers does not stay callable.
  in_.registry->RemovePrefix(mcp::ToolPrefix(spec.Name));
  for (const auto& t : *tools) in_.registry->Add(t);

  installsource::MCPConnectResult out;
  out.ToolCount = static_cast<int64_t>(tools->size());
  out.Disconnect = undoFor(spec);
  return out;
}

// Tells whether the host had the server. Unlike the undo of undoFor it leaves the launch grant in
// place.
bool installCallbacks::disconnectInstalledServer(std::string_view name) {
  if (!in_.host) return false;
  auto [prefix, removed] = in_.host->Remove(name);
  if (!removed) return false;
  if (in_.registry) in_.registry->RemovePrefix(prefix);
  return true;
}

base::Result<std::string> installCallbacks::mcpServerEnabler(const base::Context& ctx,
                                                             std::string_view name) {
  auto found = in_.configuredSpecs.find(name);
  if (found == in_.configuredSpecs.end()) {
    return base::Fail(base::Errorf("no configured MCP server named {}", base::Quote(name)));
  }
  if (!in_.host || !in_.registry) {
    return base::Fail(base::NewError("this session has no MCP host"));
  }
  // A copy, so that the stderr hook does not end up in the stored configuration.
  mcp::Spec spec = found->second;
  attachStderr(spec);
  auto tools = in_.host->AddWithLifecycle(in_.life, ctx, spec);
  if (!tools) {
    // A server that is already connected is no failure: its tools are fetched and registered
    // afresh, so enabling the same server twice works.
    if (!mcp::IsServerAlreadyConnected(tools.error())) return base::Fail(tools.error());
    tools = in_.host->ToolsFor(ctx, spec.Name);
    if (!tools) return base::Fail(tools.error());
  }
  in_.registry->RemovePrefix(mcp::ToolPrefix(spec.Name));
  std::vector<std::string> names = addTools(*in_.registry, *tools);
  if (names.empty()) {
    return fmt::format("MCP server {} connected but exposed no tools.", base::Quote(spec.Name));
  }
  return fmt::format("enabled MCP server {} tools: {}.", base::Quote(spec.Name),
                     fmt::join(names, ", "));
}

// Fills in what a spec lacks before it is used. The launch manager is replaced in every case, the
// source only if blank, and the default startup timeout only if zero or negative.
mcp::Spec installCallbacks::mcpConfigureSpec(mcp::Spec spec) const {
  spec.LaunchManager = in_.launchManager;
  if (base::TrimSpace(spec.ConfigSource).empty()) spec.ConfigSource = kInstallcbConfigSource;
  if (spec.DefaultStartupTimeout <= base::Duration::zero()) {
    spec.DefaultStartupTimeout = in_.defaultStartupTimeout;
  }
  // Comes last, so the isolation step sees the completed spec and its result is what the caller
  // gets.
  if (in_.isolate) spec = in_.isolate(std::move(spec));
  return spec;
}

}  // namespace kestovan::boot
