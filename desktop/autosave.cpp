// Autosave: after every turn a tab's session is saved on a task of its own, at most one per tab.
// Requests that arrive while it runs are coalesced into one more save; a failed save is tried
// again after 100 ms and then 250 ms before the user is told. Closing a tab quiesces its
// autosave first (quiesceTabAutosave in tab_close.cpp).
#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "base/log.h"
#include "control/controller.h"
#include "desktop/app.h"
#include "desktop/tab_sink.h"

namespace kestovan::desktop {

namespace {

// The pause before the second and the third attempt.
constexpr auto kFirstRetryPause = std::chrono::milliseconds(100);
constexpr auto kSecondRetryPause = std::chrono::milliseconds(250);
// Attempts of one autosave (unless newer requests keep it going).
constexpr int kAutosaveAttempts = 3;

}  // namespace

void tabEventSink::scheduleAutosave(App* app) { app->scheduleTabSnapshot(tabID()); }

void App::scheduleTabSnapshot(std::string_view tabID) {
  std::shared_ptr<WorkspaceTab> tab;
  {
    std::shared_lock lock(mu);
    tab = openOrDetachedTabLocked(tabID);
  }
  if (!tab) return;
  {
    std::lock_guard lock(tab->saveMu);
    if (tab->closing) return;
    if (tab->saving) {
      tab->saveAgain = true;
      return;
    }
    tab->saving = true;
    tab->saveFailures = 0;
  }
  if (goSafe("tabSnapshotLoop", [this, tab] { tabSnapshotLoop(tab); })) return;
  // The App's tasks have ended: no save runs, and a teardown waiting on it must not hang.
  {
    std::lock_guard lock(tab->saveMu);
    tab->saving = false;
    tab->saveAgain = false;
  }
  tab->saveCond.notify_all();
}

void App::tabSnapshotLoop(const std::shared_ptr<WorkspaceTab>& tab) {
  base::Error err;
  std::unique_lock save(tab->saveMu, std::defer_lock);
  for (;;) {
    std::shared_ptr<control::SessionAPI> ctrl;
    {
      std::shared_lock lock(mu);
      ctrl = tab->Ctrl;
    }
    err = {};
    if (ctrl) {
      err = snapshotTab(tab);
      if (!err && !maybeAutoTitleTopic(tab)) {
        emitProjectTreeChangedForSessionDirs({ctrl->SessionDir()});
      }
    }

    save.lock();
    tab->saveFailures = err ? tab->saveFailures + 1 : 0;
    if (tab->closing) {
      tab->saving = false;
      save.unlock();
      tab->saveCond.notify_all();
      if (err) {
        base::log::Warn("desktop: session autosave failed during teardown",
                        {{"tab", tab->ID}, {"err", err}});
      }
      return;
    }
    if (tab->saveAgain) {
      tab->saveAgain = false;
      save.unlock();
      if (err) {
        base::log::Warn("desktop: session autosave failed; newer snapshot queued",
                        {{"tab", tab->ID}, {"err", err}});
      }
      continue;
    }
    if (!err || tab->saveFailures >= kAutosaveAttempts) break;
    const int attempt = tab->saveFailures;
    save.unlock();
    base::log::Warn("desktop: session autosave failed; retrying",
                    {{"tab", tab->ID}, {"attempt", attempt}, {"err", err}});
    (void)clock->Sleep(tasksContext(), attempt == 1 ? kFirstRetryPause : kSecondRetryPause);
  }
  tab->saving = false;
  save.unlock();
  tab->saveCond.notify_all();
  if (err) reportTabSnapshotError(tab, "autosave", err);
}

}  // namespace kestovan::desktop
