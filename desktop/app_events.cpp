// Front-end events of the App: its own ordered queue, "agent:ready", "runtime:rebuilt", the tabs'
// activity statuses and "project-tree:changed".
#include <mutex>
#include <shared_mutex>

#include "base/format.h"
#include "desktop/app.h"
#include "desktop/session_list_cache.h"
#include "desktop/tab_sink.h"

namespace kestovan::desktop {

void App::emitRuntimeEvent(std::string name, base::Json payload) {
  runtimeEvents.Emit(shellContext(), std::move(name), std::move(payload));
}

// A set readyHook replaces the event entirely. Otherwise only the first tab ID is sent, trimmed:
// {" a ", "b"} yields ["a"], while an empty list or a blank first ID yields [].
void App::emitReady(const ShellContext& ctx, const std::vector<std::string>& tabIDs) {
  std::function<void()> hook;
  {
    // Copy the hook under the lock but call it after release, so a hook that takes mu does not
    // deadlock.
    std::shared_lock lock(mu);
    hook = readyHook;
  }
  if (hook) {
    hook();
    return;
  }
  if (!ctx) return;
  std::string id = tabIDs.empty() ? std::string() : std::string(base::TrimSpace(tabIDs.front()));
  runtimeEvents.Emit(ctx, "agent:ready",
                     id.empty() ? base::Json::array() : base::Json::array({id}));
}

void App::notifyTabRuntimeRebuilt(const std::shared_ptr<WorkspaceTab>& tab) {
  if (!tab) return;
  std::string epoch;
  {
    // Advancing the epoch needs the exclusive lock, which must be released before the call below
    // locks mu again, as std::shared_mutex is not recursive.
    std::unique_lock lock(mu);
    epoch = advanceSessionRuntimeEpochLocked(tab);
  }
  notifyTabRuntimeRebuiltAtEpoch(tab, epoch);
}

void App::notifyTabRuntimeRebuiltAtEpoch(const std::shared_ptr<WorkspaceTab>& tab,
                                         std::string_view epoch) {
  if (!tab) return;
  std::shared_ptr<tabEventSink> sink;
  {
    std::shared_lock lock(mu);
    sink = tab->sink;
  }
  base::Json payload = base::Json::array({tab->ID, std::string(epoch)});
  // Prefer the tab's own sink; without one, or without a context on it, the event goes through the
  // App queue.
  if (sink && sink->context()) {
    sink->emitRuntimeEvent("runtime:rebuilt", std::move(payload));
  } else {
    emitRuntimeEvent("runtime:rebuilt", std::move(payload));
  }
}

// Caller must hold mu. Open tabs win over detached sessions, which are scanned by their ID rather
// than by map key.
std::shared_ptr<WorkspaceTab> App::openOrDetachedTabLocked(std::string_view id) const {
  if (auto it = tabs.find(std::string(id)); it != tabs.end()) return it->second;
  for (const auto& [key, detached] : detachedSessions) {
    if (detached && detached->ID == id) return detached;
  }
  return nullptr;
}

// Unlisted statuses are stored as empty, so "done" clears "thinking" and returns true; repeating
// it returns false because nothing changed.
bool App::setTabActivityStatus(std::string_view tabID, std::string_view status) {
  std::string stored;
  for (std::string_view known :
       {"thinking", "streaming", "waiting_confirmation", "paused", "error", "background_job"}) {
    if (status == known) stored = std::string(status);
  }
  std::unique_lock lock(mu);
  std::shared_ptr<WorkspaceTab> tab = openOrDetachedTabLocked(tabID);
  if (!tab || tab->ActivityStatus == stored) return false;
  tab->ActivityStatus = std::move(stored);
  return true;
}

void App::emitProjectTreeChangedEvent() {
  if (projectTreeChangedHook) {
    projectTreeChangedHook();
    return;
  }
  emitRuntimeEvent("project-tree:changed");
}

void App::emitProjectTreeChanged() {
  // Invalidate before emitting, so a listener that reloads at once does not read the stale list.
  desktopSessionListCache().invalidate();
  emitProjectTreeChangedEvent();
}

void App::emitProjectTreeChangedForSessionDirs(const std::vector<std::string>& dirs) {
  // Falls back to dropping the whole cache when the per-directory invalidation returns false.
  if (!desktopSessionListCache().invalidateDirs(dirs)) desktopSessionListCache().invalidate();
  emitProjectTreeChangedEvent();
}

}  // namespace kestovan::desktop
