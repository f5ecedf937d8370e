// Closing: the before-close hook (to the background through the tray, or let the window close),
// the tray's ready signal, quitting, hiding and showing again, and the shutdown hook that closes
// every session.
#include <chrono>

#include "base/log.h"
#include "config/accessors.h"
#include "control/controller.h"
#include "desktop/app.h"
#include "desktop/tab_sink.h"
#include "desktop/window_state.h"

namespace kestovan::desktop {

namespace {

constexpr auto kTrayReadyWait = std::chrono::milliseconds(500);

struct shutdownItem {
  std::shared_ptr<WorkspaceTab> tab;
  std::shared_ptr<control::SessionAPI> ctrl;
  bool readOnly = false;
};

}  // namespace

bool App::beforeClose(ShellContext) {
  if (forceQuit.exchange(false)) return false;
  std::string behaviour;
  if (auto view = loadDesktopUserConfigForView()) {
    behaviour = config::DesktopCloseBehavior(&*view);
  } else {
    config::Config edit = loadUserConfigForEdit();
    behaviour = config::DesktopCloseBehavior(&edit);
  }
  if (behaviour != "background" || !backgroundCloseHasRestorePath()) return false;
  auto [last, known] = lastKnownWindowState();
  backgroundMaximised.store(known && last.Maximised);
  saveWindowStateSync();
  snapshotAllTabs();
  if (ShellContext ctx = shellContext()) hideForBackground(ctx);
  return true;
}

bool App::backgroundCloseHasRestorePath() {
  startTray();
  return waitForTrayReady(kTrayReadyWait);
}

bool App::isTrayReady() const {
  std::shared_lock lock(mu);
  return trayReady;
}

std::shared_ptr<base::ReadySignal> App::trayReadySignal() const {
  std::shared_lock lock(mu);
  return trayReadyCh;
}

bool App::waitForTrayReady(base::Duration timeout) {
  if (isTrayReady()) return true;
  std::shared_ptr<base::ReadySignal> ready = trayReadySignal();
  if (!ready || timeout <= base::Duration::zero()) {
    return ready && ready->Raised() && isTrayReady();
  }
  auto [ctx, cancel] = base::WithTimeout(base::Background(), timeout, *clock);
  ready->Wait(ctx);
  cancel();
  return isTrayReady();
}

void App::quitApp() {
  ShellContext ctx = shellContext();
  if (!ctx) return;
  forceQuit.store(true);
  ctx->Quit();
}

void App::hideForBackground(const ShellContext& ctx) { ctx->Hide(); }

void App::showFromBackground(const ShellContext& ctx, bool maximised) {
  if (maximised) ctx->Maximise();
  ctx->Show();
  if (!maximised) ctx->Unminimise();
}

void App::markTabsRestored() {
  std::unique_lock lock(mu);
  if (tabsRestored) tabsRestored->Raise();
}

std::shared_ptr<base::ReadySignal> App::tabsRestoredSignal() const {
  std::shared_lock lock(mu);
  return tabsRestored ? tabsRestored : NewClosedSignal();
}

void App::shutdown(ShellContext) {
  stopBackgroundServices();
  saveWindowStateSync();
  // Builds in flight are superseded and their contexts cancelled before the exclusive admission
  // lock is taken: shutdown waits only for them to give up, never for the slowest assembly.
  {
    std::unique_lock lock(mu);
    for (const auto* m : {&tabs, &detachedSessions}) {
      for (const auto& [id, tab] : *m) supersedeTabBuildLocked(tab);
    }
  }

  {
    std::lock_guard rebuild(runtimeRebuildMu);
    std::unique_lock admission(runtimeAdmissionMu);

    std::vector<shutdownItem> items;
    for (const auto& tab : distinctTabsShared()) {
      std::shared_lock lock(mu);
      if (tab->Ctrl) items.push_back({tab, tab->Ctrl, tab->ReadOnly});
    }
    // No autosave runs or starts while the controllers are saved and closed; the display writes
    // still queued get their last try.
    for (const auto& tab : distinctTabsShared()) stopTabAutosave(tab);
    flushAllPendingDisplayWrites();
    for (const auto& item : items) {
      if (!item.readOnly) {
        if (base::Error err = item.ctrl->SnapshotForShutdown()) {
          base::log::Warn("desktop: shutdown snapshot failed",
                          {{"tab", item.tab->ID}, {"err", err}});
        }
      }
      item.ctrl->Close();
      item.tab->releaseSessionLease();
      std::unique_lock lock(mu);
      releaseSessionRuntimeLocked(item.tab);
    }
    if (startupReady.load()) (void)RecordHealthyConfig(kProgramVersion);
    closeAllSharedHosts();
  }
  // The App's tasks end with the shell's context or here; wait for them outside the locks.
  joinTasks();
  // The shell holds the App (its options and hooks) and the App and the tabs' sinks hold the
  // shell: dropping these ends the cycle, so both go once the shell lets go.
  dropShellContexts();
}

void App::dropShellContexts() {
  ctx_.store(nullptr);
  runtimeEvents.Clear();
  std::vector<std::shared_ptr<tabEventSink>> sinks;
  {
    std::shared_lock lock(mu);
    for (const auto* m : {&tabs, &detachedSessions}) {
      for (const auto& [id, tab] : *m) {
        if (tab && tab->sink) sinks.push_back(tab->sink);
      }
    }
  }
  for (const auto& sink : sinks) sink->clearContext();
}

void App::saveWindowStateSync() { saveLastKnownWindowState(); }

}  // namespace kestovan::desktop
