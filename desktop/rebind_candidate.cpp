// Building, leasing and closing the replacement runtime of a session switch (rebind_candidate.h).
// Runs on the switch's task while it holds runtimeRebuildMu, runtimeAdmissionMu (exclusive) and
// the tab's turnStartMu, never mu.
#include "desktop/rebind_candidate.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/error.h"
#include "base/format.h"
#include "boot/build.h"
#include "config/config.h"
#include "config/load/load.h"
#include "config/load/resolve.h"
#include "config/load/upgrades.h"
#include "control/controller.h"
#include "desktop/app.h"
#include "desktop/rebuild_errors.h"
#include "desktop/services.h"
#include "desktop/session_dirs.h"
#include "desktop/session_prompt.h"
#include "desktop/tab.h"
#include "desktop/tab_build.h"
#include "desktop/tab_identity.h"
#include "desktop/tab_sink.h"
#include "session/lease.h"
#include "session/meta.h"

namespace kestovan::desktop {

namespace {

// Uses the error_code overload, which reports a failure, such as a deleted working directory,
// without the filesystem exception. The caller then gets an empty root.
std::string workingDirectoryOrEmpty() {
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  return ec ? std::string() : cwd;
}

}  // namespace

// The order matters. The sink loses its context first, so that events from the closing controller
// no longer reach the window; the shared host goes last, after the controller that was built with
// it. Pointers the tab has taken over are null here and are skipped.
void sessionRebindCandidate::close() {
  if (sink) {
    sink->clearContext();
    sink.reset();
  }
  if (ctrl) {
    ctrl->Close();
    ctrl.reset();
  }
  // A borrowed host is left alone, since its reference belongs to someone else. Clearing the flag
  // keeps a second call from releasing the same reference twice.
  if (ownsSharedHostRef && app != nullptr && !sharedHostKey.empty()) {
    app->releaseSharedHost(sharedHostKey);
    ownsSharedHostRef = false;
  }
}

void closeRebindCandidate(const std::shared_ptr<sessionRebindCandidate>& candidate) {
  if (candidate) candidate->close();
}

// The tab is a local that no other thread can reach, so the snapshot is taken without a lock.
normalizedTabRuntime normalizedRuntimeForSessionProfile(const tabSessionProfile& profile) {
  WorkspaceTab transient{""};
  applyTabSessionProfile(&transient, profile);
  return snapshotTabRuntimeLocked(&transient).normalizedRuntime();
}

base::Result<std::shared_ptr<sessionRebindCandidate>> App::buildSessionRebindCandidate(
    const std::shared_ptr<WorkspaceTab>& tab, std::string_view path,
    const std::shared_ptr<session::Session>& loaded, bool ownSharedHostRef,
    const desktop::tabRuntimeSnapshot& snap, const tabSessionProfile& profile) {
  if (!tab) return base::Fail(base::NewError("tab is not ready"));
  std::string root(base::TrimSpace(snap.workspaceRoot));
  if (root.empty()) root = workingDirectoryOrEmpty();

  (void)MigrateLegacyCredentialsForRoot(root);
  // A failure here needs no cleanup, because neither the sink nor a host reference exists yet.
  auto cfg = config::LoadForRoot(root);
  if (!cfg) return base::Fail(cfg.error());

  // The model the session recorded wins while the configuration still knows it.
  std::string model(base::TrimSpace(snap.model));
  if (auto recorded = session::LoadSessionModel(path)) {
    config::normalizeLegacyMimoCustomProvidersForRefs(&*cfg, {*recorded});
    if (config::ResolveModel(&*cfg, *recorded)) model = *recorded;
  }
  if (model.empty()) model = cfg->default_model;
  // Run again because the final model may come from the snapshot or the default, which the call
  // above did not cover.
  config::normalizeLegacyMimoCustomProvidersForRefs(&*cfg, {model});
  if (config::ModelChoice choice = config::ResolveModelWithFallback(&*cfg, model); choice.ok) {
    model = choice.ref;
  }

  std::string sessionDir;
  // The directory of the running controller is preferred. Without one the session file's parent is
  // used, so "/s/a.jsonl" gives "/s".
  if (snap.ctrl) sessionDir = controllerSessionDir(snap.ctrl.get());
  if (base::TrimSpace(sessionDir).empty()) {
    sessionDir = std::filesystem::path(std::string(path)).parent_path().string();
  }

  auto sink = std::make_shared<tabEventSink>(tab->ID, this, nullptr);
  normalizedTabRuntime runtime = normalizedRuntimeForSessionProfile(profile);

  // Borrowed unless the old runtime keeps its own reference (it goes on detached) or the tab
  // has no controller whose reference the new one could inherit.
  std::shared_ptr<mcp::Host> host;
  bool ownsRef = false;
  if (ownSharedHostRef && !snap.sharedHostKey.empty()) {
    // From here on each failing exit must give this reference back: by hand while there is no
    // candidate, through close() afterwards.
    host = acquireSharedHost(snap.sharedHostKey);
    ownsRef = true;
  } else {
    host = lookupSharedHost(snap.sharedHostKey);
  }

  boot::Options opts;
  opts.Model = model;
  opts.Sink = sink;
  opts.EffortOverride = cloneStringPtr(snap.effort);
  opts.WorkspaceRoot = root;
  opts.AutoPricingCurrency = desktopAutoPricingCurrency();
  opts.TokenMode = runtime.tokenMode;
  opts.SessionDir = sessionDir;
  opts.SharedHost = host;
  opts.CleanupPendingReconciler = cleanupPendingReconciler();
  opts.SessionRecoveryMeta = tabSessionRecoveryMeta(tab);
  opts.OnSessionRecovered = handleTabSessionRecovered(tab);
  // The options are moved away here, but the local sink pointer still shares the object, so the
  // failure branch can clear it.
  auto built = assembleTabController(bootContext(), std::move(opts), cfg->notifications);
  if (!built) {
    sink->clearContext();
    if (ownsRef) releaseSharedHost(snap.sharedHostKey);
    return base::Fail(built.error());
  }

  auto candidate = std::make_shared<sessionRebindCandidate>();
  candidate->app = this;
  candidate->ctrl = *built;
  candidate->sink = std::move(sink);
  candidate->model = model;
  candidate->runtime = runtime;
  candidate->sharedHostKey = snap.sharedHostKey;
  candidate->ownsSharedHostRef = ownsRef;

  bindControllerDisplayRecorder(candidate->ctrl);
  // The profile's settings are applied before the session is resumed with the same runtime.
  configureControllerRuntime(candidate->ctrl.get(), nullptr, runtime);
  auto resumed = resumeControllerRuntimeWithSession(candidate->ctrl.get(), loaded, path, runtime);
  if (!resumed) {
    // The candidate already owns the controller, the sink and perhaps a host reference, so one
    // call gives back all three.
    candidate->close();
    return base::Fail(resumed.error());
  }
  // The settings that resuming returns replace the requested ones, so the candidate describes what
  // is in force in its controller.
  candidate->runtime = *resumed;
  candidate->telemetry = loadTelemetry(telemetryPathFor(path));
  return candidate;
}

base::Result<std::shared_ptr<session::SessionLease>> App::acquireCandidateSessionLease(
    const std::shared_ptr<WorkspaceTab>& tab, std::string_view path) {
  // Taken by key, as the tab's own lease is, so that the tab adopts it as its session's.
  const std::string key = sessionRuntimeKey(path);
  // The plain attempt comes first; reclaiming is tried only after it fails.
  auto lease = session::TryAcquireSessionLease(key);
  if (lease) return *lease;
  base::Error err = lease.error();
  // A lease held by this same process may be taken back, but only if the check allows it for this
  // tab, path and error. If reclaiming fails too, its error replaces the first one and is what the
  // user sees.
  if (canReclaimCurrentProcessSessionLease(tab, path, err)) {
    auto reclaimed = session::TryReclaimCurrentProcessSessionLease(key);
    if (reclaimed) return *reclaimed;
    err = reclaimed.error();
  }
  return base::Fail(userFacingSessionLeaseError("", err));
}

}  // namespace kestovan::desktop
