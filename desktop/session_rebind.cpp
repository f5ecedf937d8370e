// Switching a tab to another saved session: the resume and channel operations of the session
// list, the switch itself (a replacement controller built first, or a detached runtime of the
// target moved back into the tab), the tab's read-only switch and the preview of a saved session.
//
// A busy runtime is never stopped by a switch: it goes on in detachedSessions under its session's
// key, and a later switch back to that session reattaches it. Every failure before the commit
// leaves the tab on its old session; what was taken for the switch is given back in the order
// lease, candidate, reservation.
//
// Locks: runtimeRebuildMu for the whole switch, then runtimeAdmissionMu exclusively and the tab's
// turnStartMu; mu only for the checks between the unlocked steps and for the commit. No
// controller is called, saved, built or closed, no lease taken and no event emitted under mu.
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "control/controller.h"
#include "desktop/app.h"
#include "desktop/bridge.h"
#include "desktop/history_pages.h"
#include "desktop/rebind_candidate.h"
#include "desktop/rebuild_errors.h"
#include "desktop/session_dirs.h"
#include "desktop/session_list.h"
#include "desktop/session_paths.h"
#include "desktop/session_runtime.h"
#include "desktop/tab.h"
#include "desktop/tab_identity.h"
#include "desktop/tab_profile.h"
#include "desktop/tab_runtime.h"
#include "desktop/tab_sink.h"
#include "session/lease.h"
#include "session/load.h"
#include "session/sidefiles.h"

namespace kestovan::desktop {

namespace {

constexpr std::string_view kTabNotReady = "tab is not ready";
constexpr std::string_view kPreparingChanged =
    "tab changed while preparing to switch sessions; retry";
constexpr std::string_view kReattachChanged = "tab changed while reattaching session; retry";
constexpr std::string_view kRuntimeChanged = "tab runtime changed while switching sessions; retry";
constexpr std::string_view kSwitchAction = "switching sessions";

base::Error textError(std::string_view text) { return base::NewError(std::string(text)); }

// The tab is still the one its snapshot was taken of (mu held).
bool tabUnchangedLocked(const App& app, const std::shared_ptr<WorkspaceTab>& tab,
                        const desktop::tabRuntimeSnapshot& snap) {
  return !tab->removed && app.tabRegisteredLocked(tab) && tab->Ctrl == snap.ctrl;
}

// The old runtime of a committed switch, given back after mu was released.
void retireRuntime(const std::shared_ptr<control::SessionAPI>& ctrl,
                   const std::shared_ptr<tabEventSink>& sink,
                   const std::shared_ptr<session::SessionLease>& lease) {
  if (sink) {
    sink->setBinding("", nullptr);
    sink->clearContext();
  }
  if (ctrl) ctrl->Close();
  session::ReleaseSessionLease(lease);
}

}  // namespace

// ---- loading ----

base::Result<std::shared_ptr<session::Session>> App::loadResumableSession(std::string_view path) {
  return session::LoadResumableSession(path);
}

// ---- the read-only switch ----

void App::setTabReadOnly(std::string_view tabID, bool readOnly) {
  std::unique_lock lock(mu);
  auto it = tabs.find(std::string(tabID));
  if (it == tabs.end() || !it->second || it->second->ReadOnly == readOnly) return;
  // No terminal manager exists yet. Once one does, becoming read-only takes the tab's terminal
  // sessions out here (new ones refused) and closes them after mu is released; becoming writable
  // allows them again.
  it->second->ReadOnly = readOnly;
  saveTabsLocked();
}

// ---- the switch ----

base::Error App::rebindTabToSessionPath(const std::shared_ptr<WorkspaceTab>& tab,
                                        std::string_view sessionPath) {
  const std::string path = canonicalTabSessionPath(sessionPath);
  if (path.empty()) return textError("session path is required");
  auto loaded = loadResumableSession(path);
  if (!loaded) return loaded.error();
  return rebindTabToLoadedSessionPath(tab, path, *loaded);
}

void App::rebindStep(std::string_view step) {
  if (rebindStepHook) rebindStepHook(step);
}

base::Error App::rebindTabToLoadedSessionPath(const std::shared_ptr<WorkspaceTab>& tab,
                                              std::string_view sessionPath,
                                              std::shared_ptr<session::Session> loaded) {
  if (!tab) return textError(kTabNotReady);
  const std::string path = canonicalTabSessionPath(sessionPath);
  if (path.empty()) return textError("session path is required");
  if (session::IsCleanupPending(path)) return textError("session is pending cleanup");
  if (!loaded) {
    auto read = loadResumableSession(path);
    if (!read) return read.error();
    loaded = *read;
  }
  const std::string targetKey = sessionRuntimeKey(path);

  std::lock_guard rebuild(runtimeRebuildMu);

  // Already there: nothing changes. The controller's path is read after mu is released.
  std::shared_ptr<control::SessionAPI> current;
  std::string storedPath;
  {
    std::shared_lock lock(mu);
    if (tab->removed || !tabRegisteredLocked(tab)) return textError(kTabNotReady);
    current = tab->Ctrl;
    storedPath = std::string(base::TrimSpace(tab->SessionPath));
  }
  std::string currentPath = current ? std::string(base::TrimSpace(current->SessionPath())) : "";
  if (currentPath.empty()) currentPath = storedPath;
  if (sessionRuntimeKey(currentPath) == targetKey) return {};

  desktop::tabRuntimeSnapshot snap;
  bool reattach = false;
  {
    std::unique_lock lock(mu);
    if (tab->removed || !tabRegisteredLocked(tab)) return textError(kTabNotReady);
    if (tab->Ctrl != current) return textError(kPreparingChanged);
    // A build of the tab still on its way is abandoned, even when the switch fails later.
    supersedeTabBuildLocked(tab);
    snap = snapshotTabRuntimeLocked(tab.get());
    auto it = detachedSessions.find(targetKey);
    reattach = it != detachedSessions.end() && it->second && it->second->Ctrl;
  }

  std::unique_lock admission(runtimeAdmissionMu);
  std::lock_guard turnStart(tab->turnStartMu);
  // Mu was released since S was taken: the tab must still be the one S describes.
  const auto recheck = [&](std::string_view changed) -> base::Error {
    std::shared_lock lock(mu);
    if (!tabUnchangedLocked(*this, tab, snap)) return textError(changed);
    snap = snapshotTabRuntimeLocked(tab.get());
    return {};
  };
  const std::string_view changedText = reattach ? kReattachChanged : kPreparingChanged;
  if (base::Error err = recheck(changedText)) return err;

  // The session being left is saved first; that save stands even when the switch fails.
  if (snap.ctrl) {
    if (base::Error err = snapshotTabForAction(tab, kSwitchAction)) return err;
    if (std::string saved = reconciledSessionPathForTab(tab); !saved.empty()) {
      if (base::Error err = saveTabSessionMeta(tab, saved)) {
        return base::Errorf("save current session metadata before switching sessions: {}", err);
      }
    }
  }
  rebindStep("saved");
  if (base::Error err = recheck(changedText)) return err;
  const bool detachCurrent = controllerActiveRuntimeWork(snap.ctrl.get()).active();

  if (reattach) {
    reattachedSessionRuntime back =
        reattachDetachedSessionRuntimeForRebind(tab, path, detachCurrent, snap);
    if (!back.ok) return textError("failed to reattach detached session runtime");
    retireRuntime(back.oldCtrl, back.oldSink, nullptr);
    if (!back.oldSharedHostKey.empty()) releaseSharedHost(back.oldSharedHostKey);
    session::ReleaseSessionLease(back.oldLease);
    clearDeferredRebuild(tab->ID);
    emitReady(shellContext(), {tab->ID});
    return {};
  }

  // The rebuild: the target is reserved for this tab, then a candidate built and leased.
  auto reserved = reserveSessionRuntimePath(tab, path);
  if (!reserved) return userFacingSessionLeaseError("", reserved.error());
  const sessionRuntimeReservation reservation = *reserved;
  std::shared_ptr<sessionRebindCandidate> candidate;
  std::shared_ptr<session::SessionLease> lease;
  // Every way out before the commit gives back, in this order, the lease, the candidate and the
  // reservation.
  const auto undo = [&](base::Error err) {
    session::ReleaseSessionLease(lease);
    closeRebindCandidate(candidate);
    rollbackSessionRuntimePath(reservation);
    return err;
  };

  const tabSessionProfile profile = loadTabSessionProfile(path);
  auto built =
      buildSessionRebindCandidate(tab, path, loaded, detachCurrent || !snap.ctrl, snap, profile);
  if (!built) return undo(base::Errorf("resume session: {}", built.error()));
  candidate = *built;
  auto leased = acquireCandidateSessionLease(tab, path);
  if (!leased) return undo(leased.error());
  lease = *leased;
  const std::string label = candidate->ctrl->Label();
  rebindStep("leased");

  std::shared_ptr<control::SessionAPI> oldCtrl;
  std::shared_ptr<tabEventSink> oldSink;
  std::shared_ptr<session::SessionLease> oldLease;
  std::string epoch;
  {
    std::unique_lock lock(mu);
    const runtimePtr& rt = reservation.runtime;
    const bool holds = tabUnchangedLocked(*this, tab, snap) && rt && !reservation.key.empty() &&
                       runtimeForTabLocked(tab) == rt && runtimeByID.contains(rt->ID) &&
                       runtimeByID.at(rt->ID) == rt && rt->ownedBy(reservation.tab) &&
                       rt->Epoch == reservation.epoch &&
                       (rt->Key == reservation.previousKey || rt->Key == reservation.key) &&
                       runtimeBySessionKey.contains(reservation.key) &&
                       runtimeBySessionKey.at(reservation.key) == rt;
    if (!holds) {
      lock.unlock();
      return undo(textError(kRuntimeChanged));
    }

    oldCtrl = tab->Ctrl;
    oldSink = tab->sink;
    if (detachCurrent) {
      if (!detachRuntimeForReplacementLocked(tab)) {
        lock.unlock();
        return undo(textError("current session runtime cannot be detached"));
      }
      // The entry went with the detached runtime; the target gets the tab's new one below.
      if (auto it = runtimeBySessionKey.find(reservation.key);
          it != runtimeBySessionKey.end() && it->second == rt) {
        runtimeBySessionKey.erase(it);
      }
    } else {
      if (!commitSessionRuntimePathLocked(reservation)) {
        lock.unlock();
        return undo(textError(kRuntimeChanged));
      }
      oldLease = tab->takeSessionLease();
    }

    tab->adoptSessionLease(std::exchange(lease, nullptr));
    tab->Ctrl = candidate->ctrl;
    tab->sink = candidate->sink;
    tab->SessionPath = path;
    tab->model = candidate->model;
    tab->Label = label;
    applyNormalizedRuntimeToTabLocked(tab.get(), candidate->runtime);
    tab->Ready = true;
    tab->StartupErr.clear();
    tab->StartupErrLeaseHeld = false;
    tab->ActivityStatus.clear();

    // Queued side-file writes of the session left keep its totals; the target's replace them.
    tab->resetTelemetry(path);
    {
      std::lock_guard telem(tab->telemMu);
      tab->readTelemetry = candidate->telemetry.ReadFiles;
      tab->usageTelemetry = candidate->telemetry.Usage;
      tab->telemetrySessionKey = reservation.key;
    }

    if (tab->sink) {
      tab->sink->setBinding(tab->ID, this);
      tab->sink->setContext(shellContext());
    }
    if (detachCurrent) newSessionRuntimeLocked(tab, reservation.key);
    epoch = advanceSessionRuntimeEpochLocked(tab);
    saveTabsLocked();

    // Committed: the tab owns the controller, the sink and the shared-host reference now.
    candidate->ctrl.reset();
    candidate->sink.reset();
    candidate->ownsSharedHostRef = false;
  }

  if (!detachCurrent) retireRuntime(oldCtrl, oldSink, oldLease);
  persistTabSessionPath(tab, path);
  clearDeferredRebuild(tab->ID);
  notifyTabRuntimeRebuiltAtEpoch(tab, epoch);
  emitReady(shellContext(), {tab->ID});
  return {};
}

App::reattachedSessionRuntime App::reattachDetachedSessionRuntimeForRebind(
    const std::shared_ptr<WorkspaceTab>& tab, std::string_view sessionPath, bool detachCurrent,
    const desktop::tabRuntimeSnapshot& snap) {
  reattachedSessionRuntime out;
  const std::string key = sessionRuntimeKey(sessionPath);
  if (key.empty() || !tab) return out;
  std::shared_ptr<control::SessionAPI> ctrl;
  {
    std::unique_lock lock(mu);
    if (!tabUnchangedLocked(*this, tab, snap)) return out;
    auto it = detachedSessions.find(key);
    if (it == detachedSessions.end() || !it->second || !it->second->Ctrl) return out;
    const std::shared_ptr<WorkspaceTab> detached = it->second;
    if (runtimePtr rt = runtimeForTabLocked(detached)) {
      if (rt->Phase != kRuntimeReady) return out;
    } else if (!detached->Ready) {
      return out;
    }

    if (detachCurrent) {
      if (!detachRuntimeForReplacementLocked(tab)) return out;
    } else {
      out.oldCtrl = tab->Ctrl;
      out.oldSink = tab->sink;
      out.oldLease = tab->takeSessionLease();
      // The shared-host reference belongs to the tab's controller: a tab without one holds
      // none behind its key (a superseded build gave its own back), so there is none to return.
      if (tab->Ctrl && !tab->SharedHostKey.empty()) {
        out.oldSharedHostKey = std::exchange(tab->SharedHostKey, std::string());
      }
    }
    // The runtime moved into detachedSessions just now is filed under the old key, never this one.
    detachedSessions.erase(key);
    applyRuntimeTab(tab, detached, sessionPath, shellContext(), this);
    saveTabsLocked();
    ctrl = tab->Ctrl;
  }
  // The approvals and questions still open are asked again, now in this tab.
  if (ctrl) ctrl->ReplayPendingPrompts();
  out.ok = true;
  return out;
}

// ---- the resume operations ----

base::Result<std::shared_ptr<WorkspaceTab>> App::resumeSessionInTab(std::string_view tabID,
                                                                    std::string_view sessionPath,
                                                                    bool readOnly) {
  if (activeWorkbenchTargetIsRemote()) return base::Fail(remoteSavedSessionManagementErr());
  auto [tab, ctrl] = tabAndCtrlByID(tabID);
  if (!tab || !ctrl) return base::Fail(textError(kTabNotReady));
  auto checked = validateSessionPath(controllerSessionDir(ctrl.get()), sessionPath);
  if (!checked) return base::Fail(checked.error());
  const std::string path = checked->path;
  auto loaded = loadResumableSession(path);
  if (!loaded) return base::Fail(loaded.error());

  std::optional<tabSessionPathInputs> shown;
  {
    std::shared_lock lock(mu);
    shown.emplace(*tab);
  }
  const std::string key = sessionRuntimeKey(path);
  if (sessionRuntimeKey(shown->path()) != key) {
    if (base::Error err = rebindTabToLoadedSessionPath(tab, path, *loaded)) {
      return base::Fail(err);
    }
  } else if (!readOnly) {
    // The tab stays on its session and becomes writable there. A read-only tab took no lease
    // for it, and another runtime may hold it: the tab writes only once it holds the lease.
    // No switch moves the tab between the look and the lease (runtimeRebuildMu).
    std::lock_guard rebuild(runtimeRebuildMu);
    {
      std::shared_lock lock(mu);
      if (tab->removed || !tabRegisteredLocked(tab)) return base::Fail(textError(kTabNotReady));
      shown.emplace(*tab);
    }
    if (sessionRuntimeKey(shown->path()) != key) return base::Fail(textError(kPreparingChanged));
    if (shown->leaseKey != key) {
      auto lease = acquireCandidateSessionLease(tab, path);
      if (!lease) return base::Fail(lease.error());
      tab->adoptSessionLease(std::move(*lease));
    }
    setTabReadOnly(tab->ID, false);
    return tab;
  }
  setTabReadOnly(tab->ID, readOnly);
  return tab;
}

base::Result<std::vector<HistoryMessage>> App::ResumeSession(std::string_view sessionPath) {
  return ResumeSessionForTab("", sessionPath);
}

base::Result<desktop::HistoryPage> App::ResumeSessionPage(std::string_view sessionPath,
                                                          int64_t limit) {
  return ResumeSessionPageForTab("", sessionPath, limit);
}

base::Result<std::vector<HistoryMessage>> App::ResumeSessionForTab(std::string_view tabID,
                                                                   std::string_view sessionPath) {
  auto tab = resumeSessionInTab(tabID, sessionPath, false);
  if (!tab) return base::Fail(tab.error());
  return HistoryForTab((*tab)->ID);
}

base::Result<desktop::HistoryPage> App::ResumeSessionPageForTab(std::string_view tabID,
                                                                std::string_view sessionPath,
                                                                int64_t limit) {
  auto tab = resumeSessionInTab(tabID, sessionPath, false);
  if (!tab) return base::Fail(tab.error());
  return HistoryPageForTab((*tab)->ID, 0, limit);
}

base::Result<std::vector<HistoryMessage>> App::OpenChannelSessionForTab(
    std::string_view tabID, std::string_view sessionPath) {
  auto tab = resumeSessionInTab(tabID, sessionPath, true);
  if (!tab) return base::Fail(tab.error());
  return HistoryForTab((*tab)->ID);
}

base::Result<desktop::HistoryPage> App::OpenChannelSessionPageForTab(std::string_view tabID,
                                                                     std::string_view sessionPath,
                                                                     int64_t limit) {
  auto tab = resumeSessionInTab(tabID, sessionPath, true);
  if (!tab) return base::Fail(tab.error());
  return HistoryPageForTab((*tab)->ID, 0, limit);
}

base::Result<std::vector<HistoryMessage>> App::PreviewSession(std::string_view sessionPath) {
  if (activeWorkbenchTargetIsRemote()) return base::Fail(remoteSavedSessionManagementErr());
  auto found = sessionDirForPath(sessionPath);
  if (!found) return base::Fail(found.error());
  return previewSessionMessages(found->dir, found->path);
}

// ---- bound operations ----

namespace {

base::Json messageListJson(const std::vector<HistoryMessage>& msgs) {
  base::Json out = base::Json::array();
  for (const HistoryMessage& m : msgs) out.push_back(ToJson(m));
  return out;
}

base::Result<base::Json> listReply(base::Result<std::vector<HistoryMessage>> r) {
  if (!r) return base::Fail(r.error());
  return messageListJson(*r);
}

base::Result<base::Json> pageReply(base::Result<desktop::HistoryPage> r) {
  if (!r) return base::Fail(r.error());
  return ToJson(*r);
}

}  // namespace

void App::bindRebindOperations(Bridge& bridge) {
  bridge.Bind("ResumeSession",
              [this](const std::string& path) { return listReply(ResumeSession(path)); });
  bridge.Bind("ResumeSessionPage", [this](const std::string& path, int64_t limit) {
    return pageReply(ResumeSessionPage(path, limit));
  });
  bridge.Bind("ResumeSessionForTab", [this](const std::string& tabID, const std::string& path) {
    return listReply(ResumeSessionForTab(tabID, path));
  });
  bridge.Bind("ResumeSessionPageForTab",
              [this](const std::string& tabID, const std::string& path, int64_t limit) {
                return pageReply(ResumeSessionPageForTab(tabID, path, limit));
              });
  bridge.Bind("OpenChannelSessionForTab",
              [this](const std::string& tabID, const std::string& path) {
                return listReply(OpenChannelSessionForTab(tabID, path));
              });
  bridge.Bind("OpenChannelSessionPageForTab",
              [this](const std::string& tabID, const std::string& path, int64_t limit) {
                return pageReply(OpenChannelSessionPageForTab(tabID, path, limit));
              });
  bridge.Bind("PreviewSession",
              [this](const std::string& path) { return listReply(PreviewSession(path)); });
}

}  // namespace kestovan::desktop
