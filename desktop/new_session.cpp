// A fresh conversation for a tab: a new session (the old transcript stays on disk) or a cleared
// one (the old transcript and everything it owns are deleted). A clear while the old runtime still
// has work cannot happen inside that controller: the tab's whole runtime is replaced by a newly
// built controller, and the old one is torn down (its jobs waited for, its files removed at once
// or, when jobs outlive their teardown, by a clean-up task once they end).
//
// Until the new runtime is swapped in under mu every failure leaves the tab with its old
// controller, and its sink, detached for the replacement, is bound to the tab again.
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "boot/build.h"
#include "boot/tokenmode.h"
#include "config/config.h"
#include "config/load/load.h"
#include "control/binding.h"
#include "control/controller.h"
#include "desktop/app.h"
#include "desktop/blank_tabs.h"
#include "desktop/bridge.h"
#include "desktop/projects.h"
#include "desktop/rebuild_errors.h"
#include "desktop/session_dirs.h"
#include "desktop/session_list_cache.h"
#include "desktop/session_runtime.h"
#include "desktop/session_teardown.h"
#include "desktop/session_trash.h"
#include "desktop/tab.h"
#include "desktop/tab_build.h"
#include "desktop/tab_identity.h"
#include "desktop/tab_runtime.h"
#include "desktop/tab_sink.h"
#include "desktop/tab_workspace.h"
#include "desktop/telemetry.h"
#include "session/list.h"
#include "session/sidefiles.h"

namespace kestovan::desktop {

namespace {

constexpr std::string_view kTopicSourceAuto = "auto";
constexpr std::string_view kCleanupOperationClear = "clear";

// A tab admitted to a session change: its controller and whether that has work in flight.
struct sessionChange {
  std::shared_ptr<WorkspaceTab> tab;
  std::shared_ptr<control::SessionAPI> ctrl;
  bool active = false;
};

base::Result<sessionChange> admitSessionChange(App& app, std::string_view tabID) {
  auto [tab, ctrl] = app.tabAndCtrlByID(tabID);
  if (app.tabIsReadOnly(tab)) return tl::unexpected(readOnlyChannelErr());
  if (!ctrl) return tl::unexpected(app.workspaceNotReadyErr(tab));
  if (base::Error err = app.ensureTabControllerWorkspace(tab)) return tl::unexpected(err);
  ctrl = app.controllerForTab(tab);
  if (!ctrl) return tl::unexpected(app.workspaceNotReadyErr(tab));
  const bool active = controllerHasActiveRuntimeWork(ctrl.get());
  return sessionChange{std::move(tab), std::move(ctrl), active};
}

// The usage side file of a cleared session: the controller removes the files it knows, this
// one is the desktop's. Writes of it still queued on the tab finish first, so that none
// brings it back.
void removeClearedSessionTelemetry(WorkspaceTab& tab, std::string_view oldPath,
                                   std::string_view newPath) {
  if (base::TrimSpace(oldPath).empty()) return;
  if (sessionRuntimeKey(oldPath) == sessionRuntimeKey(newPath)) return;
  tab.waitTelemetryWrites();
  std::error_code ec;
  std::filesystem::remove(telemetryPathFor(oldPath), ec);
  if (ec) {
    base::log::Warn("desktop: remove cleared session telemetry",
                    {{"path", std::string(oldPath)}, {"err", ec.message()}});
  }
}

}  // namespace

// ---- bound operations ----

base::Error App::NewSession() { return NewSessionForTab(""); }
base::Error App::ClearSession() { return ClearSessionForTab(""); }

base::Error App::NewSessionForTab(std::string_view tabID) {
  auto admitted = admitSessionChange(*this, tabID);
  if (!admitted) return admitted.error();
  const auto& [tab, ctrl, active] = *admitted;
  // A conversation of nothing but the system prompt is already new: keep it.
  if (!active && !messagesHaveConversationContent(ctrl->History().get())) {
    persistTabSessionPath(tab, ctrl->SessionPath());
    return {};
  }
  if (base::Error err = ctrl->NewSession()) return err;
  const std::string path = ctrl->SessionPath();
  // The lease and the runtime record follow the controller to its new file, and the old
  // session is let go: it is free to be resumed, opened elsewhere or trashed.
  if (base::Error err = ensureTabSessionLeaseForRebuild(tab, path, "")) return err;
  tab->resetTelemetry(path);
  clearTabGoal(tab);
  assignFreshSessionTopic(tab);
  persistTabSessionPath(tab, path);
  invalidatePromptHistoryCache();
  emitProjectTreeChangedForSessionDirs({ctrl->SessionDir()});
  return {};
}

base::Error App::ClearSessionForTab(std::string_view tabID) {
  auto admitted = admitSessionChange(*this, tabID);
  if (!admitted) return admitted.error();
  const auto& [tab, ctrl, active] = *admitted;
  if (active) return clearActiveSessionRuntime(tab, ctrl);
  const std::string oldPath = ctrl->SessionPath();
  if (base::Error err = ctrl->ClearSession()) return err;
  const std::string path = ctrl->SessionPath();
  // The lease follows the controller to its new file (a lease held elsewhere comes back as the
  // lease-busy refusal without a setting).
  if (base::Error err = ensureTabSessionLeaseForRebuild(tab, path, "")) return err;
  tab->resetTelemetry(path);
  removeClearedSessionTelemetry(*tab, oldPath, path);
  clearTabGoal(tab);
  persistTabSessionPath(tab, path);
  invalidatePromptHistoryCache();
  return {};
}

void App::bindSessionOperations(Bridge& bridge) {
  using S = const std::string&;
  bridge.Bind("NewSession", [this] { return NewSession(); });
  bridge.Bind("NewSessionForTab", [this](S tab) { return NewSessionForTab(tab); });
  bridge.Bind("ClearSession", [this] { return ClearSession(); });
  bridge.Bind("ClearSessionForTab", [this](S tab) { return ClearSessionForTab(tab); });
}

// ---- topics and goal ----

bool App::indexFreshTopicForTab(const std::shared_ptr<WorkspaceTab>& tab, bool onlyWithoutTopic) {
  if (!tab) return false;
  if (onlyWithoutTopic) {
    // Every user turn asks: a tab that has its topic costs one shared look.
    std::shared_lock lock(mu);
    if (!base::TrimSpace(tab->TopicID).empty()) return false;
  }
  const std::string topicID = newTopicID();
  std::string scope, root;
  {
    std::unique_lock lock(mu);
    if (onlyWithoutTopic && !base::TrimSpace(tab->TopicID).empty()) return false;
    tab->TopicID = topicID;
    tab->TopicTitle = std::string(kNewTopicTitle);
    tab->topicTitleSource = std::string(kTopicSourceAuto);
    if (tabRegisteredLocked(tab)) saveTabsLocked();
    scope = tab->Scope;
    root = tab->WorkspaceRoot;
  }
  const bool global = base::TrimSpace(scope) == "global";
  const std::string projectRoot = global ? std::string() : normalizeProjectRoot(root);
  // The index is the sidebar's: a topic it misses still works in the tab.
  const std::string indexScope = onlyWithoutTopic ? (global ? "global" : "project") : scope;
  (void)ensureTopicIndexed(indexScope, projectRoot, topicID, kNewTopicTitle, kTopicSourceAuto);
  (void)setTopicCreatedAt(topicTitleRoot(scope, projectRoot), topicID, unixMillis(*clock));
  return true;
}

void App::assignFreshSessionTopic(const std::shared_ptr<WorkspaceTab>& tab) {
  (void)indexFreshTopicForTab(tab, false);
}

void App::ensureTabTopicIndexedForUserTurn(const std::shared_ptr<WorkspaceTab>& tab) {
  if (!indexFreshTopicForTab(tab, true)) return;
  const std::string path = currentSessionPathFor(tab);
  persistTabSessionPath(tab, path);
  emitProjectTreeChangedForSessionDirs({sessionListCacheDirForPath(path)});
}

void App::clearTabGoal(const std::shared_ptr<WorkspaceTab>& tab) {
  if (!tab) return;
  std::unique_lock lock(mu);
  tab->goal.clear();
  if (tabRegisteredLocked(tab)) saveTabsLocked();
}

// ---- session files ----

base::Error App::removeSessionArtifacts(std::string_view sessionPath) {
  return removeDesktopSessionArtifacts(sessionPath, displayFiles.get());
}

std::function<base::Error(std::string_view)> App::cleanupPendingReconciler() {
  return [files = displayFiles, delayed = delayedTrash](std::string_view folder) {
    return reconcileDesktopCleanupPending(
        folder, files.get(), [&delayed](std::string_view path) { return delayed->contains(path); });
  };
}

void App::startDelayedSessionCleanup(std::string sessionPath,
                                     std::vector<control::SessionDestroyHandle> handles) {
  auto run = [path = sessionPath, handles, files = displayFiles, stop = tasksContext()] {
    delayedDesktopSessionCleanup(path, handles, files, stop);
  };
  // Past shutdown no task starts: the jobs are let go and the cleanup-pending marker has the
  // next start remove the files.
  if (!goSafe("delayedDesktopSessionCleanup", std::move(run))) finishDestroyHandles(handles);
}

void App::finishDestroyHandlesOnceEnded(std::vector<control::SessionDestroyHandle> handles) {
  auto run = [handles, stop = tasksContext()] {
    (void)waitDestroyHandlesEnded(handles, stop);
    finishDestroyHandles(handles);
  };
  if (!goSafe("finishDestroyHandles", std::move(run))) finishDestroyHandles(handles);
}

// ---- replacing a busy tab's runtime ----

base::Result<std::shared_ptr<control::SessionAPI>> App::assembleReplacementController(
    const std::shared_ptr<WorkspaceTab>& tab, const desktop::tabRuntimeSnapshot& snap,
    std::shared_ptr<event::Sink> sink, std::string model, std::optional<std::string> effort,
    std::string tokenMode, const config::Config* cfg) {
  boot::Options opts;
  opts.Model = std::move(model);
  opts.AutoPricingCurrency = desktopAutoPricingCurrency();
  opts.Sink = std::move(sink);
  opts.WorkspaceRoot = snap.workspaceRoot;
  opts.SessionDir = sessionDirForSnapshot(snap);
  opts.EffortOverride = std::move(effort);
  opts.TokenMode = std::move(tokenMode);
  opts.SharedHost = lookupSharedHost(snap.sharedHostKey);
  opts.CleanupPendingReconciler = cleanupPendingReconciler();
  opts.SessionRecoveryMeta = tabSessionRecoveryMeta(tab);
  opts.OnSessionRecovered = handleTabSessionRecovered(tab);
  // The new controller tells the same notifications as the one it replaces.
  config::NotificationsConfig notifications;
  if (cfg) {
    notifications = cfg->notifications;
  } else if (auto loaded = config::LoadForRoot(snap.workspaceRoot)) {
    notifications = loaded->notifications;
  }
  return assembleTabController(bootContext(), std::move(opts), notifications);
}

base::Error App::clearActiveSessionRuntime(const std::shared_ptr<WorkspaceTab>& tab,
                                           const std::shared_ptr<control::SessionAPI>& ctrl) {
  if (!tab || !ctrl) return base::NewError("workspace is still starting");
  std::lock_guard rebuild(runtimeRebuildMu);
  std::lock_guard turnStart(tab->turnStartMu);
  std::lock_guard removal(sessionRemovalMu);

  (void)reconciledSessionPathForTab(tab);
  const std::string oldPath = ctrl->SessionPath();
  const desktop::tabRuntimeSnapshot snap = tabRuntimeSnapshot(tab);
  // Read while the old controller still runs in them.
  const std::string mode = snap.currentMode();
  const std::string approvalMode = snap.currentToolApprovalMode();

  // Whatever the old runtime still emits goes to its detached-runtime id, not to the tab.
  const std::shared_ptr<tabEventSink> oldSink = snap.sink;
  if (oldSink) {
    oldSink->setBinding(detachedRuntimeTabID(sessionRuntimeKey(oldPath)), nullptr);
    oldSink->clearContext();
  }
  bool oldLeaseReleased = false;
  // Every failure before the swap gives the tab back its old runtime as it was bound.
  const auto restoreOldRuntime = [&] {
    if (oldSink) {
      oldSink->setBinding(tab->ID, this);
      oldSink->setContext(shellContext());
    }
    if (oldLeaseReleased && !tabIsReadOnly(tab)) (void)tab->ensureSessionLease(oldPath);
  };

  if (ctrl->RuntimeStatus().Cancellable) {
    ctrl->Cancel();
    if (base::Error err = waitControllerStopped(ctrl.get(), *clock)) {
      restoreOldRuntime();
      return err;
    }
  }

  std::vector<control::SessionDestroyHandle> handles{ctrl->BeginDestroySession(oldPath)};
  const bool deferred = waitDestroyHandles(handles);
  bool handlesSettled = false;
  // The handles are finished now, or (jobs still running) by the clean-up task once they end.
  const auto settleHandles = [&] {
    if (handlesSettled) return;
    handlesSettled = true;
    if (deferred) {
      startDelayedSessionCleanup(oldPath, handles);
    } else {
      finishDestroyHandles(handles);
    }
  };
  if (deferred) {
    if (base::Error err = session::MarkCleanupPending(oldPath, kCleanupOperationClear)) {
      // Without the marker the old files must stay: the jobs are let go once they end.
      handlesSettled = true;
      finishDestroyHandlesOnceEnded(handles);
      restoreOldRuntime();
      return err;
    }
  }

  auto newSink = std::make_shared<tabEventSink>(tab->ID, this, shellContext());
  auto built = assembleReplacementController(tab, snap, newSink, snap.model, snap.effort,
                                             boot::NormalizeTokenMode(snap.tokenMode));
  if (!built) {
    settleHandles();
    restoreOldRuntime();
    return built.error();
  }
  std::shared_ptr<control::SessionAPI> next = *built;
  const auto failAfterBuild = [&](base::Error err) {
    next->Close();
    settleHandles();
    restoreOldRuntime();
    return err;
  };

  if (!deferred) {
    // The tab's own lease of the old session would refuse the removal guard.
    tab->releaseSessionLeaseForKey(sessionRuntimeKey(oldPath));
    oldLeaseReleased = true;
    base::Error removed = removeSessionArtifacts(oldPath);
    settleHandles();
    if (removed) return failAfterBuild(removed);
  }

  bindControllerDisplayRecorder(next);
  next->EnableInteractiveApproval();
  (void)applyTabModeToController(next.get(), mode);
  (void)applyTabToolApprovalModeToController(next.get(), approvalMode);

  const std::string newPath = session::NewSessionPath(next->SessionDir(), next->Label());
  if (base::Error err = ensureTabSessionLeaseForRebuild(tab, newPath, "")) {
    return failAfterBuild(err);
  }
  next->SetFreshSessionPath(newPath);

  bool installed = false;
  {
    std::unique_lock lock(mu);
    if (tabRegisteredLocked(tab)) {
      tab->Ctrl = next;
      tab->sink = newSink;
      tab->SessionPath = canonicalTabSessionPath(newPath);
      tab->Label = next->Label();
      tab->Ready = true;
      clearTabStartupError(tab.get());
      tab->goal.clear();
      supersedeTabBuildLocked(tab);
      saveTabsLocked();
      installed = true;
    }
  }
  if (!installed) {
    next->Close();
    tab->releaseSessionLease();
    settleHandles();
    ctrl->CloseAfterDestroy();
    emitProjectTreeChangedForSessionDirs({next->SessionDir()});
    return base::NewError(
        fmt::format("tab {} changed while clearing the session", base::Quote(tab->ID)));
  }
  // The lease has moved to the new session: the clean-up task can take the old one's guard.
  settleHandles();
  tab->resetTelemetry(newPath);
  removeClearedSessionTelemetry(*tab, oldPath, newPath);
  persistTabSessionPath(tab, newPath);
  ctrl->CloseAfterDestroy();
  emitProjectTreeChangedForSessionDirs({next->SessionDir()});
  notifyTabRuntimeRebuilt(tab);
  return {};
}

}  // namespace kestovan::desktop
