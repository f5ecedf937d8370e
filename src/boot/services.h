// The small adapters runtime assembly hands to the services of a runtime: each binds a service's
// callback slot to the runtime's event sink, shell, workspace root or lease. They are made once
// per runtime, keep no state of their own, and are called later by their service on whatever
// task it uses; events go through the runtime's serialising sink.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "control/approvals.h"
#include "event/event.h"
#include "hook/exec.h"
#include "hook/runner.h"
#include "jobs/jobs.h"
#include "sandbox/shell.h"
#include "workspacelease/workspacelease.h"

namespace kestovan::lsp {
class Manager;
}

namespace kestovan::boot {

// The lease wait notice's texts.
inline constexpr std::string_view kLeaseWaitText =
    "Another Delivery session is writing to this workspace; this session will continue "
    "automatically when it is safe.";
inline constexpr std::string_view kLeaseWaitDetail =
    "workspace write lease is busy; read-only work remains concurrent";
inline constexpr std::string_view kLeaseWaitCode = "workspace_lease";

// The job manager's stalled-job warning after span; a span of 0 or less leaves the manager's own.
jobs::Option stalledWarningOption(base::Duration span);
// The job manager asks session::SessionLeaseHeldByCurrentRuntime whether this process still holds
// a session before it recovers that session's job artefacts.
jobs::Option sessionOwnershipOption();
// Every started job keeps the owner's acquired workspace lease held until the job ends.
jobs::Option jobStartOption(workspacelease::Owner owner);

// One info notice with code "workspace_lease" each time the lease owner has to wait.
workspacelease::WaitNotice leaseWaitNotice(std::shared_ptr<event::Sink> sink);
// One warn notice whose headline is the hook runner's text.
hook::Notify hookNotifier(std::shared_ptr<event::Sink> sink);
// The hook runner's spawner: the default spawner with the shell's bash, or with no bash path (the
// spawner's own choice) when the shell is PowerShell.
hook::Spawner hookSpawner(const sandbox::Shell& shell);
// The bash path hook commands get from the shell: its path for bash, empty for PowerShell.
std::string hookBashPath(const sandbox::Shell& shell);

// The controller's clean-up when language servers are on: the previous clean-up (closing the MCP
// host, or nothing for a shared one), then Close of the manager the cell holds (none: nothing).
std::function<void()> cleanupWithLanguageServers(
    std::function<void()> previous, std::shared_ptr<std::shared_ptr<lsp::Manager>> cell);

// The controller's two remember callbacks for the workspace root, passing the results back as
// the remember functions give them.
std::function<control::RememberResult(std::string_view rule)> onRememberCallback(
    std::string workspace_root);
std::function<control::PlanModeReadOnlyCommandTrustResult(std::string_view command)>
onRememberPlanModeReadOnlyCommandCallback(std::string workspace_root);

}  // namespace kestovan::boot
