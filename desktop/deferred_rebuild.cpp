/*
 * Keeps a map of tabs that wait for a rebuild and works through it from one background loop, with
 * extra passes on request. Scheduling adds an entry and starts the loop if none is running; a pass
 * copies the map and hands each entry to a retry, which either drops it or leaves it for the next
 * pass. Retries run one at a time under runtimeRebuildMu, take mu only in short blocks around tab
 * state, and probe the session lease before they start a build.
 */
#include "desktop/deferred_rebuild.h"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "control/controller.h"
#include "desktop/app.h"
#include "desktop/rebuild_errors.h"
#include "desktop/tab.h"
#include "desktop/tab_sink.h"
#include "session/lease.h"

namespace kestovan::desktop {

namespace {

constexpr auto kDeferredRebuildTick = std::chrono::seconds(2);

}  // namespace

bool isDeferredStartupBuild(std::string_view reason) { return reason == kDeferredStartupReason; }

// ---- bookkeeping ----

void App::enableDeferredRebuildRetry() {
  // Entries scheduled before this call have only been stored; setting the flag and starting the
  // loop under one lock picks them up.
  std::lock_guard lock(deferredRebuild_.mu);
  deferredRebuild_.enabled = true;
  startDeferredRebuildLoopLocked();
}

void App::scheduleDeferredRebuild(std::string_view tabID, std::string_view reason) {
  std::string id(base::TrimSpace(tabID));
  if (id.empty()) return;
  std::lock_guard lock(deferredRebuild_.mu);
  if (deferredRebuild_.stopped) return;
  // One entry per tab: a second reason replaces the first, so "model" followed by "effort" leaves
  // only "effort" to retry.
  deferredRebuild_.pending[id] = std::string(reason);
  startDeferredRebuildLoopLocked();
}

void App::scheduleDeferredStartupBuild(std::string_view tabID) {
  scheduleDeferredRebuild(tabID, kDeferredStartupReason);
}

void App::clearDeferredRebuild(std::string_view tabID) {
  std::lock_guard lock(deferredRebuild_.mu);
  deferredRebuild_.pending.erase(std::string(tabID));
}

bool App::deferredRebuildLoopRunning() const {
  std::lock_guard lock(deferredRebuild_.mu);
  return deferredRebuild_.running;
}

std::map<std::string, std::string> App::deferredRebuildsSnapshot() const {
  std::lock_guard lock(deferredRebuild_.mu);
  return deferredRebuild_.pending;
}

void App::stopDeferredRebuildRetry() {
  std::lock_guard lock(deferredRebuild_.mu);
  if (deferredRebuild_.stopped) return;
  deferredRebuild_.stopped = true;
  // Cancelling ends the loop's sleep at once instead of after the rest of the tick. The loop then
  // needs this same lock to clear its running flag, so it finishes after this method returns.
  if (deferredRebuild_.stopCancel) deferredRebuild_.stopCancel();
}

void App::kickDeferredRebuildRetry() {
  if (!shellContext()) return;
  // Passes false because this pass is not the loop: if it finds nothing pending, it must not clear
  // the flag of a loop that is still alive.
  goSafe("deferredRebuildKick", [this] { (void)deferredRebuildTick(false); });
}

// ---- the loop ----

void App::startDeferredRebuildLoopLocked() {
  // The caller holds the state's lock, so the checks and the setting of running are one step and
  // two callers cannot both start a loop.
  deferredRebuildState& st = deferredRebuild_;
  if (!st.enabled || st.running || st.stopped || st.pending.empty()) return;
  // The context is made once and shared by later loops, so a single cancel at shutdown reaches
  // whichever loop is running.
  if (!st.stopCancel) {
    auto [ctx, cancel] = base::WithCancel(tasksContext());
    st.stop = std::move(ctx);
    st.stopCancel = std::move(cancel);
  }
  st.running = true;
  base::Context stop = st.stop;
  if (!goSafe("deferredRebuildLoop", [this, stop] { deferredRebuildLoop(stop); })) {
    // No task was started, so the flag goes back; otherwise later schedules would take the loop
    // for running and never start one.
    st.running = false;
  }
}

void App::deferredRebuildLoop(base::Context stop) {
  for (;;) {
    // A true result means the context ended. The sleep comes first, so a new entry gets its first
    // try from the loop one tick after the loop starts.
    if (clock->Sleep(stop, kDeferredRebuildTick)) {
      std::lock_guard lock(deferredRebuild_.mu);
      deferredRebuild_.running = false;
      return;
    }
    // The tick has already cleared the running flag under the lock, so nothing is left to reset
    // here.
    if (!deferredRebuildTick(true)) return;
  }
}

bool App::deferredRebuildTick(bool fromLoop) {
  std::map<std::string, std::string> entries;
  {
    std::lock_guard lock(deferredRebuild_.mu);
    if (deferredRebuild_.stopped || deferredRebuild_.pending.empty()) {
      // Cleared under the same lock that found the map empty: an entry added afterwards sees no
      // running loop and starts one, so it is not stranded.
      if (fromLoop) deferredRebuild_.running = false;
      return false;
    }
    // The retries work on a copy because they call clearDeferredRebuild, which takes this same
    // non-recursive lock.
    entries = deferredRebuild_.pending;
  }
  for (const auto& [id, reason] : entries) retryDeferredRebuild(id, reason);
  return true;
}

// ---- retries ----

void App::retryDeferredRebuild(const std::string& tabID, const std::string& reason) {
  if (!shellContext()) return;
  auto tab = tabByID(tabID);
  // A tab that answers under another ID counts as gone, and the entry is dropped with it.
  if (!tab || tab->ID != tabID) {
    clearDeferredRebuild(tabID);
    return;
  }
  if (isDeferredStartupBuild(reason)) {
    retryDeferredStartupBuild(tabID, tab);
    return;
  }
  // Held through the rebuild, so the checks below and the rebuild they permit are not interleaved
  // with another retry.
  std::lock_guard rebuild(runtimeRebuildMu);
  std::shared_ptr<control::SessionAPI> ctrl;
  {
    std::shared_lock lock(mu);
    // Only the active tab gets a settings rebuild; the entry stays until the tab is active again.
    if (activeTabLocked() != tab) return;
    ctrl = tab->Ctrl;
  }
  if (!ctrl || controllerHasActiveRuntimeWork(ctrl.get())) return;
  if (!deferredRebuildLeaseLooksFree(tab)) return;
  base::Error err = rebuildSettingLocked(reason, tab);
  if (!err) {
    noticeForTab(tabID,
                 fmt::format("{} applied: session refreshed after the lease was released", reason));
    return;
  }
  // The lease was taken after the probe, or the runtime is busy: both can pass, so the entry
  // stays. Any other error ends the retries and is shown to the user.
  if (base::Is(err, session::ErrSessionLeaseHeld) || base::As<rebuildBusyError>(err)) return;
  clearDeferredRebuild(tabID);
  base::log::Warn("desktop: deferred settings rebuild failed",
                  {{"setting", reason}, {"tab", tabID}, {"err", err}});
  warnForTab(tabID, fmt::format("{} was saved but the session could not refresh: {}", reason,
                                err.Message()));
}

void App::retryDeferredStartupBuild(const std::string& tabID,
                                    const std::shared_ptr<WorkspaceTab>& tab) {
  std::lock_guard rebuild(runtimeRebuildMu);
  if (!tabHasRetryableStartupLeaseError(tab)) {
    clearDeferredRebuild(tabID);
    return;
  }
  std::string path;
  {
    std::shared_lock lock(mu);
    path = std::string(base::TrimSpace(tab->SessionPath));
  }
  // A runtime already living in this process is moved into the tab first; a build would meet the
  // lease which that runtime may still hold.
  if (!path.empty() && attachExistingSessionRuntime(tab, path, bootContext())) {
    clearDeferredRebuild(tabID);
    // The page still shows the tab blocked until it hears the tab is ready.
    emitReady(shellContext(), {tabID});
    return;
  }
  if (!deferredRebuildLeaseLooksFree(tab)) return;
  base::Error err = rebuildStartupTabLocked(tab);
  if (!err) {
    clearDeferredRebuild(tabID);
  } else if (!base::Is(err, session::ErrSessionLeaseHeld)) {
    clearDeferredRebuild(tabID);
    base::log::Warn("desktop: deferred session startup failed", {{"tab", tabID}, {"err", err}});
  }
}

bool App::tryRecoverStartupLeaseHeldTab(const std::shared_ptr<WorkspaceTab>& tab) {
  if (!shellContext() || !tabHasRetryableStartupLeaseError(tab)) return false;
  std::lock_guard rebuild(runtimeRebuildMu);
  auto hasCtrl = [&] {
    std::shared_lock lock(mu);
    return tab->Ctrl != nullptr;
  };
  // Checked again now that the lock is held: another retry may have brought the tab up during the
  // wait, and then its controller is the answer.
  if (!tabHasRetryableStartupLeaseError(tab)) return hasCtrl();
  if (!deferredRebuildLeaseLooksFree(tab)) return false;
  if (base::Error err = rebuildStartupTabLocked(tab)) {
    if (base::Is(err, session::ErrSessionLeaseHeld)) {
      scheduleDeferredStartupBuild(tab->ID);
    } else {
      clearDeferredRebuild(tab->ID);
    }
    return false;
  }
  clearDeferredRebuild(tab->ID);
  // A rebuild without error can also mean that the tab was closed meanwhile, so the controller
  // itself is checked.
  return hasCtrl();
}

bool App::tabHasRetryableStartupLeaseError(const std::shared_ptr<WorkspaceTab>& tab) const {
  if (!tab) return false;
  std::shared_lock lock(mu);
  auto it = tabs.find(tab->ID);
  // Comparing the pointer as well as the ID rules out a tab object that has been replaced under
  // the same ID.
  return it != tabs.end() && it->second == tab && !tab->removed && !tab->Ctrl &&
         tab->StartupErrLeaseHeld;
}

base::Error App::rebuildStartupTabLocked(const std::shared_ptr<WorkspaceTab>& tab) {
  auto [ctx, cancel] = base::WithCancel(bootContext());
  uint64_t generation = 0;
  {
    std::unique_lock lock(mu);
    auto it = tabs.find(tab->ID);
    if (it == tabs.end() || it->second != tab || tab->removed || tab->Ctrl ||
        !tab->StartupErrLeaseHeld) {
      // The lock is released before cancelling, so whatever the cancel sets off does not run under
      // mu.
      lock.unlock();
      cancel();
      return {};
    }
    generation = ++tab->buildGeneration;
    // The new build's cancel takes the slot and the earlier one is called, so an older build of
    // this tab is told to stop.
    if (auto previous = std::exchange(tab->buildCancel, cancel)) previous();
    tab->Ready = false;
    clearTabStartupError(tab.get());
    setSessionRuntimePhaseLocked(tab, kRuntimeStarting, {});
    tab->ActivityStatus.clear();
    if (!tab->sink) tab->sink = std::make_shared<tabEventSink>(tab->ID, this, shellContext());
    saveTabsLocked();
  }
  // Runs without mu. The outcome is read back from the tab afterwards, under a fresh lookup,
  // because the tab may have been closed during the build.
  buildTabControllerWithContext(tab, {}, ctx, generation, cancel);

  std::shared_lock lock(mu);
  auto it = tabs.find(tab->ID);
  if (it == tabs.end() || it->second != tab || tab->removed || tab->Ctrl) return {};
  // Tested before the error text so that callers can recognise the lease error and keep retrying.
  if (tab->StartupErrLeaseHeld) return session::ErrSessionLeaseHeld;
  if (!base::TrimSpace(tab->StartupErr).empty()) {
    return base::NewError(fmt::format("session startup: {}", tab->StartupErr));
  }
  return base::NewError("session startup: controller was not built");
}

bool App::deferredRebuildLeaseLooksFree(const std::shared_ptr<WorkspaceTab>& tab) {
  std::string path;
  std::shared_ptr<control::SessionAPI> ctrl;
  {
    std::shared_lock lock(mu);
    ctrl = tab->Ctrl;
    path = std::string(base::TrimSpace(tab->SessionPath));
  }
  if (ctrl) {
    std::string ctrlPath(base::TrimSpace(ctrl->SessionPath()));
    // The controller's path wins over the tab's when the two differ, as it names the session being
    // written.
    if (!ctrlPath.empty()) path = ctrlPath;
  }
  if (path.empty()) return true;
  const std::string key = sessionRuntimeKey(path);
  {
    std::shared_lock lock(mu);
    if (auto it = runtimeBySessionKey.find(key); it != runtimeBySessionKey.end()) {
      const desktopSessionRuntime& rt = *it->second;
      if (rt.ownedBy(tab)) {
        // The tab already holds the lease for this key; a probe would only run into its own lease.
        if (tab->sessionLeaseRuntimeKey() == key) return true;
      } else if (!rt.Owner.expired() && runtimeOwnerLiveLocked(rt)) {
        return false;
      }
    }
  }
  auto probe = session::TryAcquireSessionLease(key);
  if (probe) {
    // The probe lease is given back at once, so true is no reservation: another process can take
    // it before the build does, and callers still handle the held error.
    session::ReleaseSessionLease(*probe);
    return true;
  }
  if (sameCurrentProcessLease(probe.error())) return true;
  // Only a lease held elsewhere blocks. Other probe errors let the rebuild go ahead and report its
  // own result.
  return !base::Is(probe.error(), session::ErrSessionLeaseHeld);
}

}  // namespace kestovan::desktop
