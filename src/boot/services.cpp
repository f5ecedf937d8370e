/*
 * Each builder returns a closure that owns what it needs: the sink, lease owner, root or path is
 * moved or copied into the capture, so the caller's locals may go away first. The two notice
 * builders fill a fresh event at each call and emit it on their sink. The job observer links a
 * job's done signal to the lease through a queue that it only closes, while the remember callbacks
 * pass their argument on with the root bound in front.
 */
#include "boot/services.h"

#include <utility>
#include <variant>

#include "base/chan.h"
#include "boot/remember.h"
#include "lsp/manager.h"
#include "session/lease.h"

namespace kestovan::boot {

jobs::Option stalledWarningOption(base::Duration span) {
  // WithStalledWarningAfter itself ignores a span that is not positive.
  return jobs::WithStalledWarningAfter(span);
}

jobs::Option sessionOwnershipOption() {
  return jobs::WithSessionOwnershipProbe(
      [](const std::string& path) { return session::SessionLeaseHeldByCurrentRuntime(path); });
}

jobs::Option jobStartOption(workspacelease::Owner owner) {
  return jobs::WithJobStartObserver(
      [owner = std::move(owner)](std::shared_ptr<jobs::DoneSignal> done) mutable {
        // Without a signal nothing would ever close the queue, so a job that has none gets no hold
        // on the lease.
        if (!done) return;
        // The lease waits on a queue; the job's signal closes it when the job ends.
        auto queue = base::MakeChan<std::monostate>();
        // The callback keeps its own handle to the queue, which can therefore be closed long after
        // this observer call has returned.
        done->OnSet([queue] { queue->Close(); });
        owner.RetainUntil(queue);
      });
}

workspacelease::WaitNotice leaseWaitNotice(std::shared_ptr<event::Sink> sink) {
  // The sink must not be null, since it is dereferenced at each wait without a check.
  return [sink = std::move(sink)] {
    event::Event e;
    e.Kind = event::Kind::Notice;
    e.Level = event::Level::Info;
    e.Text = std::string(kLeaseWaitText);
    e.Detail = std::string(kLeaseWaitDetail);
    e.Code = std::string(kLeaseWaitCode);
    sink->Emit(std::move(e));
  };
}

hook::Notify hookNotifier(std::shared_ptr<event::Sink> sink) {
  return [sink = std::move(sink)](const std::string& text) {
    event::Event e;
    e.Kind = event::Kind::Notice;
    e.Level = event::Level::Warn;
    // Detail and Code keep their defaults, which is how a hook notice differs from the lease
    // notice above.
    e.Text = text;
    sink->Emit(std::move(e));
  };
}

// Only kPowerShell is singled out; another kind passes its Path through, so a shell kind added
// later counts as bash here.
std::string hookBashPath(const sandbox::Shell& shell) {
  return shell.Kind == sandbox::ShellKind::kPowerShell ? std::string() : shell.Path;
}

hook::Spawner hookSpawner(const sandbox::Shell& shell) {
  // The path is worked out once and stored in opts, so the spawner does not refer back to shell
  // after this call.
  return [opts = hook::RuntimeOptions{.BashPath = hookBashPath(shell)}](
             const base::Context& ctx, const hook::SpawnInput& in) {
    return hook::defaultSpawner(ctx, opts, in);
  };
}

std::function<void()> cleanupWithLanguageServers(
    std::function<void()> previous, std::shared_ptr<std::shared_ptr<lsp::Manager>> cell) {
  // The cell is read when the clean-up runs, not when it is built, so a manager put into it in
  // between is still closed.
  return [previous = std::move(previous), cell = std::move(cell)] {
    if (previous) previous();
    if (cell && *cell) (*cell)->Close();
  };
}

std::function<control::RememberResult(std::string_view rule)> onRememberCallback(
    std::string workspace_root) {
  return [root = std::move(workspace_root)](std::string_view rule) {
    return rememberPermissionRule(root, rule);
  };
}

std::function<control::PlanModeReadOnlyCommandTrustResult(std::string_view command)>
onRememberPlanModeReadOnlyCommandCallback(std::string workspace_root) {
  return [root = std::move(workspace_root)](std::string_view command) {
    return rememberPlanModeReadOnlyCommand(root, command);
  };
}

}  // namespace kestovan::boot
