// Runtime assembly: Build turns a front end's Options and the configuration of one workspace into
// one ready controller.
//
//   boot::Options opts{.Sink = sink, .TokenMode = "delivery"};
//   auto ctl = boot::Build(life_ctx, std::move(opts));   // life_ctx lives as long as *ctl
//   if (!ctl) return ctl.error();
//   ...
//   (*ctl)->Close();                                     // runs the clean-up Build installed
//
// Build runs its stages strictly in order on the caller's task (see build_stages.h): workspace and
// migrations, configuration, model selection, strict validation, the event sink and start-up
// notices (nothing is emitted before that stage), job manager and delivery lease, pending
// clean-ups, network client and provider, shell, and then the controller stages. A failing stage
// ends Build with its error and no controller, after closing what the build had already made.
//
// Several builds may run at once in one process (desktop tabs, bot chats): what they share is
// process-wide and guarded where it lives (the configuration edit lock, the redaction switches,
// the credential names, the probe caches).
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "control/controller.h"
#include "event/event.h"
#include "mcp/server_spec.h"
#include "provider/types.h"
#include "sandbox/shell.h"
#include "session/meta.h"
#include "tool/builtin/pathresolve.h"

namespace kestovan::mcp {
class Host;
}

namespace kestovan::boot {

// What a front end asks of runtime assembly. A field at its zero value takes the default noted.
// Build works on its own copy; what the fields refer to (sink, host, callbacks, overlay, runner,
// resolver, stream) is shared, not copied.
struct Options {
  // The executor's model reference ("provider/model", a provider name or a bare model name), used
  // as given (not trimmed). Empty: the configuration's model for a new session.
  std::string Model;
  // Step limit of the executor and of the subagent and skill runners; 0 or less: the agent's own.
  int MaxSteps = 0;
  // The setting named in step-limit messages; empty: the agent's own.
  std::string MaxStepsKey;
  // Strict model check before anything is built; false: a missing API key only gives a notice.
  bool RequireKey = false;
  // Receives every event of the runtime; null: events are discarded.
  std::shared_ptr<event::Sink> Sink;
  // Reasoning effort replacing the model entry's; none: the configured effort.
  std::optional<std::string> EffortOverride;
  // Extra allow rules for this runtime only.
  std::vector<std::string> PermissionAllow;
  // Extra folders the agent may write besides the workspace.
  std::vector<std::string> AdditionalDirs;
  // Start-up warnings, and the error stream of the configured MCP servers and of skill discovery;
  // null: the process's standard error for warnings, the servers and discovery keep their own.
  std::ostream* Stderr = nullptr;
  // The workspace folder, used as given; empty: the nearest git root of the working folder, else
  // that folder.
  std::string WorkspaceRoot;
  // Currency of the prices that follow the detected locale; empty: no change.
  std::string AutoPricingCurrency;
  // MCP servers of the front end for this runtime only, connected while building.
  std::vector<mcp::Spec> ExtraPlugins;
  // Runtime profile word: economy, delivery, anything else balanced.
  std::string TokenMode;
  // Folder of session files; empty: the configured session folder.
  std::string SessionDir;
  // An MCP host shared with other runtimes (left open by this runtime's clean-up); null: a new
  // host owned by the runtime.
  std::shared_ptr<mcp::Host> SharedHost;
  // Reconciles interrupted session deletions in the session folder; empty:
  // control::ReconcileCleanupPending.
  std::function<base::Error(std::string_view folder)> CleanupPendingReconciler;
  // How long the job manager gives stopped background jobs to end when a session is deleted or
  // the runtime closes; zero or less: the manager's default (15 s).
  base::Duration JobTeardownGrace{0};
  // How long an approval request waits for its answer; zero: no limit.
  base::Duration ApprovalTimeout{0};
  // Approval mode of runs without a person at hand (the shared headless gate); empty: interactive.
  std::string HeadlessApprovalMode;
  // The sink is told, as a warning, which project settings an untrusted workspace ignored: for
  // interactive front ends that do not show it themselves (a headless run always is told).
  bool ReportTrustNotice = false;
  // Branch metadata of a recovered session copy; handed to the controller.
  std::function<session::BranchMeta(const control::SessionRecoveryRequest&)> SessionRecoveryMeta;
  // Told when the controller recovered a session into a new file; handed to the controller.
  std::function<base::Error(const control::SessionRecoveryInfo&)> OnSessionRecovered;
  // An editor client's unsaved buffers, read and written by the file tools; null: disk only.
  std::shared_ptr<tool::builtin::FileOverlay> FileOverlay;
  // Runs shell commands in the editor client's terminals; null: local processes.
  std::shared_ptr<tool::builtin::TerminalRunner> TerminalRunner;
  // Resolves model references to providers someone else owns; null: configured providers only.
  std::shared_ptr<provider::Resolver> ProviderResolver;
  // No planner coordinator even when planner_model is configured.
  bool DisablePlanner = false;
  // Replaces `network` of [sandbox]; none: the configured value.
  std::optional<bool> SandboxNetworkOverride;
  // Replaces the bash sandbox mode when not blank after trimming.
  std::string SandboxBashOverride;
  // Only the workspace root is writable: additional folders and extra write roots are ignored.
  bool WorkspaceOnly = false;
};

// Builds the runtime of opts and returns its controller, which the caller owns and closes. ctx is
// kept as the lifecycle context of what the runtime starts (MCP servers, later connections): it
// must live as long as the controller.
//
// Errors of the stages pass through unchanged; Build words these itself:
// "initialize Delivery workspace lease: <cause>" and the controller stages' own.
base::Result<std::shared_ptr<control::Controller>> Build(const base::Context& ctx, Options opts);

// The shell setting of cfg's [tools.shell] for a workspace: a path the project file names is held
// to the project rule (absolute, outside the workspace), so it is never run to test it.
sandbox::ShellSetting ShellSettingFor(const config::Config& cfg, std::string_view workspace_root);

}  // namespace kestovan::boot
