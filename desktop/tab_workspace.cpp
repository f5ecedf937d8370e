// Finding a tab and its controller without ever acting on a controller that is no longer the tab's,
// the session path and folder of a tab, saves before an action, whether a tab may take work now
// (workspace runtime admission) and the workspace check that rebuilds an idle controller which
// drifted away from the tab's workspace root, session folder or pinned session.
#include "desktop/tab_workspace.h"

#include <fmt/format.h>

#include <exception>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/format.h"
#include "base/log.h"
#include "control/controller.h"
#include "desktop/app.h"
#include "desktop/projects.h"
#include "desktop/rebuild_errors.h"
#include "desktop/session_dirs.h"
#include "desktop/session_paths.h"
#include "desktop/shared_host.h"
#include "desktop/tab_identity.h"
#include "desktop/tab_runtime.h"
#include "event/event.h"
#include "paths/locations.h"

namespace kestovan::desktop {

namespace {

// Shortest gap between two autosave notices on one tab. The log entry is not held back by it.
constexpr base::Duration kAutosaveWarnInterval = std::chrono::minutes(5);

// A controller call that throws is treated as not answered.
template <class F>
std::pair<std::string, bool> safeControllerString(control::SessionAPI* ctrl, F f) {
  if (!ctrl) return {"", false};
  try {
    // The string is built inside the try, so true means the whole call came back. An empty string
    // with true is therefore a real answer, not a failure.
    return {std::string(f(ctrl)), true};
  } catch (const std::exception& e) {
    base::log::Warn("desktop: controller accessor failed", {{"err", std::string(e.what())}});
  } catch (...) {
    base::log::Warn("desktop: controller accessor failed", {});
  }
  return {"", false};
}

}  // namespace

base::Error readOnlyChannelErr() { return base::NewError("channel session is read-only"); }

base::Error tabNotFoundErr(std::string_view id) {
  return base::NewError(fmt::format("tab {} not found", base::Quote(id)));
}

std::pair<std::string, bool> safeControllerWorkspaceRoot(control::SessionAPI* ctrl) {
  return safeControllerString(
      ctrl, [](control::SessionAPI* c) -> std::string { return c->WorkspaceRoot(); });
}

std::pair<std::string, bool> safeControllerSessionDir(control::SessionAPI* ctrl) {
  return safeControllerString(
      ctrl, [](control::SessionAPI* c) -> std::string { return c->SessionDir(); });
}

std::string sessionDirForSnapshot(const tabRuntimeSnapshot& snap) {
  // A root of blanks counts as no root. The root goes before the controller, so a drifted
  // controller cannot decide which folder the tab belongs to.
  if (!base::TrimSpace(snap.workspaceRoot).empty()) return desktopSessionDir(snap.workspaceRoot);
  if (snap.ctrl && !snap.ctrl->SessionDir().empty()) return snap.ctrl->SessionDir();
  return desktopSessionDir("");
}

// ---- lookups ----

App::tabAndCtrl App::tabAndCtrlByID(std::string_view id) {
  std::shared_ptr<WorkspaceTab> tab;
  std::shared_ptr<control::SessionAPI> ctrl;
  bool leaseHeld = false;
  {
    std::shared_lock lock(mu);
    tab = tabByIDLocked(id);
    if (!tab) return {};
    ctrl = tab->Ctrl;
    // The flag counts only while the tab has no controller; with one bound, the lookup never goes
    // into the retry below.
    leaseHeld = !ctrl && tab->StartupErrLeaseHeld;
  }
  if (!leaseHeld) return {tab, ctrl};
  // The retry runs with mu released, so the tab can be closed or replaced meanwhile. That is why
  // it is looked up again under a new lock before its controller is read. A failed retry still
  // returns the tab, which lets the caller tell it from an unknown id.
  if (!tryRecoverStartupLeaseHeldTab(tab)) return {tab, nullptr};
  std::shared_lock lock(mu);
  if (!tabRegisteredLocked(tab)) return {};
  return {tab, tab->Ctrl};
}

App::tabAndCtrl App::activeTabAndCtrl() const {
  // Tab and controller are read under one lock, so the pair belongs together at that moment.
  std::shared_lock lock(mu);
  auto tab = activeTabLocked();
  if (!tab) return {};
  return {tab, tab->Ctrl};
}

App::mcpRuntime App::activeMCPRuntime() const {
  std::shared_lock lock(mu);
  auto tab = activeTabLocked();
  if (!tab) return {};
  return {tab, tab->Ctrl, tab->WorkspaceRoot};
}

// The caller holds mu. The pointer is compared as well as the id: if "tab_a" was replaced by a new
// object with the same id, the old object is no longer registered.
bool App::tabRegisteredLocked(const std::shared_ptr<WorkspaceTab>& tab) const {
  if (!tab) return false;
  auto it = tabs.find(tab->ID);
  return it != tabs.end() && it->second == tab;
}

// A tab with an empty id skips the registration check and gets its controller as it stands.
std::shared_ptr<control::SessionAPI> App::controllerForTab(
    const std::shared_ptr<WorkspaceTab>& tab) const {
  if (!tab) return nullptr;
  std::shared_lock lock(mu);
  // A replaced or closed tab's controller may already be closed.
  if (!tab->ID.empty() && !tabRegisteredLocked(tab)) return nullptr;
  return tab->Ctrl;
}

std::string App::currentSessionPathFor(const std::shared_ptr<WorkspaceTab>& tab) const {
  if (!tab) return "";
  std::string stored;
  std::shared_ptr<control::SessionAPI> ctrl;
  {
    std::shared_lock lock(mu);
    stored = std::string(base::TrimSpace(tab->SessionPath));
    ctrl = tab->Ctrl;
  }
  // The controller is asked after mu is released; the shared_ptr keeps the object alive even if
  // the tab drops it meanwhile. A blank answer falls back to the stored path.
  if (ctrl) {
    std::string own(base::TrimSpace(ctrl->SessionPath()));
    if (!own.empty()) return own;
  }
  return stored;
}

std::string App::reconciledSessionPathForTab(const std::shared_ptr<WorkspaceTab>& tab) {
  if (!tab) return "";
  // The pinned session goes first. The controller is asked only when that path is empty, and
  // through controllerForTab, so a replaced tab yields an empty path.
  std::string path = reconcileTabWithPinnedSessionMeta(tab).first;
  if (path.empty()) {
    if (auto ctrl = controllerForTab(tab)) return ctrl->SessionPath();
  }
  return path;
}

std::string App::tabSessionDir(const std::shared_ptr<WorkspaceTab>& tab) const {
  return sessionDirForSnapshot(tabRuntimeSnapshot(tab));
}

bool App::tabIsReadOnly(const std::shared_ptr<WorkspaceTab>& tab) const {
  if (!tab) return false;
  std::shared_lock lock(mu);
  return tab->ReadOnly;
}

// ---- saves before an action ----

base::Error App::snapshotTabForAction(const std::shared_ptr<WorkspaceTab>& tab,
                                      std::string_view action) {
  base::Error err = snapshotTab(tab);
  if (!err) return {};
  // A failed save is both shown on the tab and returned, so the caller need not report it again.
  // Wrapping keeps the cause, which base::Is still finds.
  reportTabSnapshotError(tab, action, err);
  if (base::TrimSpace(action).empty()) return base::Errorf("save current session: {}", err);
  return base::Errorf("save current session before {}: {}", action, err);
}

void App::reportTabSnapshotError(const std::shared_ptr<WorkspaceTab>& tab, std::string_view action,
                                 const base::Error& err) {
  if (!err) return;
  base::log::Warn(
      "desktop: session snapshot failed",
      {{"tab", tab ? tab->ID : std::string()}, {"action", std::string(action)}, {"err", err}});
  if (!tab) return;
  std::shared_ptr<tabEventSink> sink;
  {
    std::shared_lock lock(mu);
    sink = tab->sink;
  }
  if (!sink) return;
  // Only the exact action "autosave" is limited. A default time means no notice was sent yet.
  // After a notice at 10:00, one at 10:04 is dropped, while one at 10:05 passes because the gap is
  // no longer below the interval. A dropped notice leaves the stored time alone, so repeated
  // failures cannot push the next one back.
  if (action == "autosave") {
    std::lock_guard lock(tab->saveMu);
    const base::Time now = clock->Now();
    if (tab->lastAutosaveWarnAt != base::Time{} &&
        now - tab->lastAutosaveWarnAt < kAutosaveWarnInterval) {
      return;
    }
    tab->lastAutosaveWarnAt = now;
  }
  // A blank action gets the autosave wording but was not limited above.
  const bool autosave = base::TrimSpace(action).empty() || action == "autosave";
  std::string text = autosave ? std::string("Session autosave failed")
                              : "Session save failed before " + std::string(action);
  event::Event e;
  e.Kind = event::Kind::Notice;
  e.Level = event::Level::Warn;
  e.Text = text + ": " + err.Message();
  // Neither mu nor saveMu is held by this function here, so the sink may take its time.
  sink->Emit(std::move(e));
}

// ---- workspace runtime admission ----

base::Error App::workspaceNotReadyErrLocked(const std::shared_ptr<WorkspaceTab>& tab) const {
  // The caller holds mu. A recorded start-up error goes before the issue of the runtime view; with
  // neither, or with no tab, the answer is that the workspace is still starting.
  if (tab) {
    if (!base::TrimSpace(tab->StartupErr).empty()) {
      return base::Errorf("workspace failed to start: {}", tab->StartupErr);
    }
    SessionRuntimeView view = sessionRuntimeViewLocked(tab);
    if (view.Issue && !base::TrimSpace(view.Issue->Message).empty()) {
      return base::Errorf("workspace failed to start: {}", view.Issue->Message);
    }
  }
  return base::NewError("workspace is still starting");
}

base::Error App::workspaceNotReadyErr(const std::shared_ptr<WorkspaceTab>& tab) const {
  std::shared_lock lock(mu);
  return workspaceNotReadyErrLocked(tab);
}

base::Error App::workspaceRuntimeAdmissionErr(
    const std::shared_ptr<WorkspaceTab>& tab,
    const std::shared_ptr<control::SessionAPI>& ctrl) const {
  std::shared_lock lock(mu);
  // All conditions are checked under one lock. A controller fetched before a rebuild fails the
  // pointer comparison even if the tab is ready again with a new one. The answer holds only for
  // the moment of the check, as mu is released on return.
  if (tab && ctrl && tab->Ctrl == ctrl && sessionRuntimeViewLocked(tab).Phase == kRuntimeReady) {
    return {};
  }
  return workspaceNotReadyErrLocked(tab);
}

// ---- the workspace check ----

base::Error App::ensureTabControllerWorkspace(const std::shared_ptr<WorkspaceTab>& tab) {
  // Lock order is runtimeAdmissionMu, then the tab's reconcileMu, then mu. A caller that already
  // holds the admission lock calls the AdmissionHeld variant instead of locking twice.
  std::shared_lock admission(runtimeAdmissionMu);
  return ensureTabControllerWorkspaceAdmissionHeld(tab);
}

base::Error App::ensureTabControllerWorkspaceAdmissionHeld(
    const std::shared_ptr<WorkspaceTab>& tab) {
  if (!tab) return {};
  // Held until the return, so two checks of one tab cannot both close and rebuild. The second
  // waits, then judges the controller the first one left.
  std::lock_guard reconcile(tab->reconcileMu);
  std::shared_ptr<control::SessionAPI> ctrl;
  {
    std::shared_lock lock(mu);
    if (!tabRegisteredLocked(tab) || !tab->Ctrl || tab->ReadOnly) return {};
    ctrl = tab->Ctrl;
  }
  // A busy controller is never rebuilt.
  if (controllerHasActiveRuntimeWork(ctrl.get())) return {};

  auto [pinned, bound] = reconcileTabWithPinnedSessionMeta(tab);
  std::string tabRoot;
  std::string scope;
  {
    std::shared_lock lock(mu);
    tabRoot = std::string(base::TrimSpace(tab->WorkspaceRoot));
    scope = tab->Scope;
  }
  auto [ctrlRoot, rootOK] = safeControllerWorkspaceRoot(ctrl.get());
  auto [ctrlDir, dirOK] = safeControllerSessionDir(ctrl.get());
  // A controller that cannot name its root or folder is left alone, since drift cannot be shown.
  if (!rootOK || !dirOK) return {};
  ctrlRoot = std::string(base::TrimSpace(ctrlRoot));
  // Without a pinned session only two different, non-blank roots, such as "/w/a" and "/w/b", lead
  // further. With one, equal roots are not enough, because the folder or session may still differ.
  if (!bound && (tabRoot.empty() || ctrlRoot.empty() || sameDesktopPath(ctrlRoot, tabRoot))) {
    return {};
  }

  const std::string tabDir = tabSessionDir(tab);
  bool rootMatches = tabRoot.empty() || sameDesktopPath(ctrlRoot, tabRoot);
  bool dirMatches = base::TrimSpace(tabDir).empty() || sameDesktopPath(ctrlDir, tabDir);
  // Another folder is accepted if the pinned session resolves inside it to the same file. Runtime
  // keys are compared, so a different spelling of the path does not count as drift.
  if (!dirMatches && !pinned.empty()) {
    auto resolved = validateSessionPath(ctrlDir, pinned);
    dirMatches = resolved && sessionRuntimeKey(resolved->path) == sessionRuntimeKey(pinned);
  }
  // A controller without a root is judged by its folder alone.
  if (ctrlRoot.empty() && dirMatches) rootMatches = true;
  // Global tabs may use either of two session folders, so neither counts as drift, and a blank
  // controller root is accepted.
  if (scope == "global") {
    if (ctrlRoot.empty()) rootMatches = true;
    if (sameDesktopPath(ctrlDir, paths::SessionDir()) ||
        sameDesktopPath(ctrlDir, desktopSessionDir(globalWorkspaceRoot()))) {
      dirMatches = true;
    }
  }
  const bool sessionMatches =
      pinned.empty() || sessionRuntimeKey(ctrl->SessionPath()) == sessionRuntimeKey(pinned);
  if (rootMatches && dirMatches && sessionMatches) return {};

  // Rebuild: save, close, unbind under mu, then build again at once.
  if (base::Error err = ctrl->Snapshot()) return err;
  // Reached only after a successful save; a failed one has returned with the controller still open
  // and bound.
  ctrl->Close();
  std::string hostKey;
  {
    std::unique_lock lock(mu);
    // mu was free during the save and close, so the tab may have been replaced. Then its fields
    // and the saved tab list are left untouched.
    if (tabRegisteredLocked(tab)) {
      tab->Ctrl = nullptr;
      tab->Ready = false;
      // The old error must go, because the text read after the build is taken as the reason for a
      // failed restart.
      tab->StartupErr.clear();
      tab->StartupErrLeaseHeld = false;
      tab->ActivityStatus.clear();
      if (!tab->sink) tab->sink = std::make_shared<tabEventSink>(tab->ID, this, shellContext());
      // The key is taken under mu, but the host is released only after the lock is dropped.
      hostKey = takeTabSharedHostKey(tab.get());
      saveTabsLocked();
    }
  }
  if (!hostKey.empty()) releaseSharedHost(hostKey);
  // The admission lock is already held, hence this variant. It reports nothing here; the bound
  // controller or StartupErr tells the outcome.
  buildTabControllerWithContextAdmissionHeld(tab, loadedTabSession{}, bootContext(), 0, {});
  std::string startupErr;
  {
    std::shared_lock lock(mu);
    if (tab->Ctrl) return {};
    startupErr = tab->StartupErr;
  }
  if (!base::TrimSpace(startupErr).empty()) {
    return base::Errorf("workspace failed to restart with corrected root: {}", startupErr);
  }
  return base::NewError("workspace failed to restart with corrected root");
}

}  // namespace kestovan::desktop
