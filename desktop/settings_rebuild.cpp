// Rebuilding a tab's controller for a changed setting: the notices on a tab, a change of the user
// configuration followed by a rebuild of the active tab, the rebuild itself (a new controller
// resumed from the old one's history and swapped in), and the "/effort" command of a tab.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/agent.h"
#include "base/format.h"
#include "base/log.h"
#include "base/unicode.h"
#include "boot/build.h"
#include "config/config.h"
#include "config/edit/save.h"
#include "config/effort.h"
#include "config/load/load.h"
#include "config/load/resolve.h"
#include "config/load/upgrades.h"
#include "control/controller.h"
#include "desktop/app.h"
#include "desktop/rebuild_errors.h"
#include "desktop/session_dirs.h"
#include "desktop/session_prompt.h"
#include "desktop/session_runtime.h"
#include "desktop/switches.h"
#include "desktop/tab.h"
#include "desktop/tab_build.h"
#include "desktop/tab_runtime.h"
#include "desktop/tab_sink.h"
#include "desktop/tab_workspace.h"
#include "event/event.h"
#include "paths/locations.h"
#include "session/lease.h"
#include "session/list.h"
#include "session/load.h"
#include "session/pathkey.h"
#include "session/save.h"
#include "session/session.h"

namespace kestovan::desktop {

namespace {

void noticeOn(App& app, std::string_view tabID, std::string_view text, event::Level level) {
  std::shared_ptr<tabEventSink> sink;
  {
    std::shared_lock lock(app.mu);
    if (auto tab = app.tabByIDLocked(tabID)) sink = tab->sink;
  }
  if (!sink) return;
  sink->Emit(event::Event{.Kind = event::Kind::Notice, .Text = std::string(text), .Level = level});
}

}  // namespace

void App::noticeForTab(std::string_view tabID, std::string_view text) {
  noticeOn(*this, tabID, text, event::Level::Info);
}

void App::warnForTab(std::string_view tabID, std::string_view text) {
  noticeOn(*this, tabID, text, event::Level::Warn);
}

// ---- configuration changes ----

// The busy check, then the save under the edit lock (taken and released before any runtime
// lock), then the rebuild under runtimeRebuildMu: the edit lock never waits for a runtime lock.
std::pair<std::string, base::Error> App::applyConfigChangeWithWarning(
    std::string_view setting, const std::function<base::Error(config::Config&)>& edit) {
  if (base::Error busy = ensureActiveTabRebuildAllowed(setting)) return {"", busy};
  // The tab checked is the one rebuilt and warned: a tab switch takes no rebuild lock.
  const std::shared_ptr<WorkspaceTab> tab = activeTab();
  if (base::Error err = applyConfigOnly(edit)) return {"", err};
  base::Error err = rebuildSetting(setting, tab);
  if (!err) return {"", {}};
  if (auto [warning, deferred] = deferredRebuildWarning(setting, tab, err); deferred) {
    return {std::move(warning), {}};
  }
  return {"", err};
}

std::pair<std::string, bool> App::deferredRebuildWarning(std::string_view setting,
                                                         const std::shared_ptr<WorkspaceTab>& tab,
                                                         const base::Error& rebuildErr) {
  if (!rebuildErr || !base::Is(rebuildErr, session::ErrSessionLeaseHeld)) return {"", false};
  const std::string_view trimmed = base::TrimSpace(setting);
  const std::string name = trimmed.empty() ? std::string("settings") : std::string(trimmed);
  const std::string warning =
      fmt::format("{} saved, but the current session could not refresh yet: {}", name,
                  sessionLeaseBusyError(name, rebuildErr).Message());
  base::log::Warn("desktop: deferred settings rebuild", {{"setting", name}, {"err", rebuildErr}});
  if (tab) {
    warnForTab(tab->ID, warning);
    // A tab still without a controller waits for its first build, which the start-up retry
    // makes; a pending retry of another reason would skip such a tab and never end.
    if (controllerForTab(tab)) {
      scheduleDeferredRebuild(tab->ID, name);
    } else {
      scheduleDeferredStartupBuild(tab->ID);
    }
  }
  return {warning, true};
}

base::Error App::applyConfigChange(std::string_view setting,
                                   const std::function<base::Error(config::Config&)>& edit) {
  return applyConfigChangeWithWarning(setting, edit).second;
}

base::Error App::rebuildSettingLocked(std::string_view setting,
                                      const std::shared_ptr<WorkspaceTab>& tab) {
  if (!shellContext()) return {};
  if (!tab) return base::NewError("no active tab");
  std::lock_guard turnStart(tab->turnStartMu);
  return rebuildSettingTurnLocked(setting, tab, false);
}

base::Error App::rebuildSettingTurnLocked(std::string_view setting,
                                          const std::shared_ptr<WorkspaceTab>& tab,
                                          bool admissionHeld) {
  if (!shellContext()) return {};
  if (!tab) return base::NewError("no active tab");
  const std::string label(setting);
  tabRebuildPlan plan{
      .setting = label,
      .action = "rebuilding settings",
      .changed = "rebuilding settings",
      // The newest configuration of the tab's root decides the model; a model it no longer
      // offers falls back (with a notice), one that cannot be resolved stays as it is.
      .values =
          [&](const desktop::tabRuntimeSnapshot& snap, tabRebuildValues& v) {
            auto cfg = config::LoadForRoot(snap.workspaceRoot);
            if (!cfg) return base::Error();
            config::normalizeLegacyMimoCustomProvidersForRefs(&*cfg, {snap.model});
            const config::ModelChoice choice = config::ResolveModelWithFallback(&*cfg, snap.model);
            if (choice.ok) {
              if (choice.derived && !base::TrimSpace(snap.model).empty()) {
                noticeForTab(tab->ID, fmt::format("model {} is no longer available; switched to {}",
                                                  base::Quote(snap.model), choice.ref));
              }
              v.model = choice.ref;
            }
            v.cfg = std::make_shared<const config::Config>(std::move(*cfg));
            return base::Error();
          },
      .readyAtSwap = true,
      .admissionHeld = admissionHeld,
      .recordStartupFailure = true,
      .repriceUsage = label == "currency",
      .emitReady = true,
  };
  return rebuildTabControllerTurnLocked(tab, plan);
}

// ---- the rebuild ----

namespace {

// Notes the phases of a rebuild into a timing record (nothing without one).
class rebuildPhases {
 public:
  explicit rebuildPhases(modelSwitchTiming* t) : t_(t), last_(std::chrono::steady_clock::now()) {}
  // The time since the last mark goes to that phase (null: to none).
  void mark(base::Duration modelSwitchTiming::*phase) {
    const auto now = std::chrono::steady_clock::now();
    if (t_ && phase) t_->*phase += std::chrono::duration_cast<base::Duration>(now - last_);
    last_ = now;
  }

 private:
  modelSwitchTiming* t_;
  std::chrono::steady_clock::time_point last_;
};

// The old controller's own session when its saved state still describes the transcript at
// path: the new controller is then resumed on it without reading the file again.
std::shared_ptr<session::Session> savedSessionMatchingFile(control::SessionAPI* old,
                                                           std::string_view path) {
  auto* c = dynamic_cast<control::Controller*>(old);
  if (!c || base::TrimSpace(path).empty()) return nullptr;
  std::shared_ptr<agent::Agent> executor = c->Executor();
  std::shared_ptr<session::Session> s = executor ? executor->Session() : nullptr;
  if (!s || !sessionBaselineDescribesFile(*s, path)) return nullptr;
  return s;
}

}  // namespace

bool sessionBaselineDescribesFile(const session::Session& s, std::string_view path) {
  const std::string p(path);
  const session::sessionPersistState b =
      session::persistState(s, session::canonicalSessionSavePath(p));
  if (!b.ok || !b.saveVerified || !b.revisionKnown || !b.stamp.valid ||
      !b.stamp.transcript.exists) {
    return false;
  }
  if (session::stampSessionFiles(p) != b.stamp) return false;
  auto revision = session::sessionContentRevision(p);
  return revision && revision->first == b.revision;
}

base::Error App::rebuildTabControllerLocked(const std::shared_ptr<WorkspaceTab>& tab,
                                            const tabRebuildPlan& plan) {
  std::lock_guard turnStart(tab->turnStartMu);
  return rebuildTabControllerTurnLocked(tab, plan);
}

base::Error App::rebuildTabControllerTurnLocked(const std::shared_ptr<WorkspaceTab>& tab,
                                                const tabRebuildPlan& plan) {
  // Admission is taken shared below while turnStartMu is held (see runtime_locks.h).
  runtimeAdmissionMu.expectRebuildHeld();
  rebuildPhases phases(plan.timing);
  const std::string& setting = plan.setting;

  // Before the build: active work is refused and the controller brought into the tab's
  // workspace; a runtime already serving the session is attached, and then checked the same way.
  const auto sessionPath = [&] {
    std::string p = reconciledSessionPathForTab(tab);
    return p.empty() ? currentSessionPathFor(tab) : p;
  };
  const auto admit = [&]() -> base::Error {
    if (base::Error busy =
            rebuildControllerActiveWorkErrorFor(controllerForTab(tab).get(), setting)) {
      return busy;
    }
    return plan.admissionHeld ? ensureTabControllerWorkspaceAdmissionHeld(tab)
                              : ensureTabControllerWorkspace(tab);
  };
  if (base::Error err = admit()) return err;
  std::string path = sessionPath();
  if (!controllerForTab(tab) && !path.empty() &&
      attachExistingSessionRuntime(tab, path, bootContext())) {
    path = sessionPath();
    if (base::Error err = admit()) return err;
  }
  phases.mark(&modelSwitchTiming::Prepare);

  const desktop::tabRuntimeSnapshot snap = tabRuntimeSnapshot(tab);
  tabRebuildValues values{.model = snap.model,
                          .effort = cloneStringPtr(snap.effort),
                          .runtime = snap.normalizedRuntime()};
  if (plan.values) {
    if (base::Error err = plan.values(snap, values)) return err;
  }
  phases.mark(&modelSwitchTiming::Config);

  const std::shared_ptr<control::SessionAPI> old = snap.ctrl;
  provider::SharedMessages history;
  if (old) {
    if (path.empty()) path = old->SessionPath();
    if (base::Error err = ensureTabSessionLeaseForRebuild(tab, path, setting)) return err;
    if (base::Error err = snapshotTabForAction(tab, plan.action)) return err;
    path = sessionPathAfterSnapshot(old.get(), path);
    history = old->History();
  }
  phases.mark(&modelSwitchTiming::Snapshot);

  phases.mark(nullptr);
  auto built = assembleReplacementController(tab, snap, snap.sink, values.model,
                                             cloneStringPtr(values.effort),
                                             values.runtime.tokenMode, values.cfg.get());
  phases.mark(&modelSwitchTiming::Build);
  if (!built) {
    // A tab that had no controller stays without one, its failure shown like a start-up's.
    if (!old && plan.recordStartupFailure) recordRebuildStartupFailure(tab, built.error());
    return built.error();
  }
  const std::shared_ptr<control::SessionAPI> ctrl = *built;
  bindControllerDisplayRecorder(ctrl);
  configureControllerRuntime(ctrl.get(), old.get(), values.runtime);
  phases.mark(nullptr);

  if (base::TrimSpace(path).empty() && !ctrl->SessionDir().empty()) {
    path = session::NewSessionPath(ctrl->SessionDir(), ctrl->Label());
  }
  if (base::Error err = ensureTabSessionLeaseForRebuild(tab, path, setting)) {
    ctrl->Close();
    return err;
  }
  base::Result<normalizedTabRuntime> resumed;
  if (old) {
    // The old controller's session stands for the file when nothing wrote it since its last
    // save, which spares reading a long transcript again.
    const std::shared_ptr<session::Session> baseline = savedSessionMatchingFile(old.get(), path);
    resumed = resumeControllerRuntimeWithMessages(ctrl.get(), history.get(), path, values.runtime,
                                                  baseline.get());
  } else {
    // No conversation in memory: the one stored at the path (none for a new session), so that
    // the new controller does not go on from an empty conversation over a stored one.
    std::shared_ptr<session::Session> stored;
    if (!base::TrimSpace(path).empty()) {
      if (auto loaded = session::LoadSession(path)) stored = *loaded;
    }
    resumed = resumeControllerRuntimeWithSession(ctrl.get(), stored, path, values.runtime);
  }
  if (!resumed) {
    ctrl->Close();
    return resumed.error();
  }
  phases.mark(&modelSwitchTiming::LeaseAndResume);

  {
    std::unique_lock lock(mu);
    if (!tabRegisteredLocked(tab)) {
      lock.unlock();
      ctrl->Close();
      tab->releaseSessionLease();
      return base::NewError(
          fmt::format("tab {} changed while {}; retry", base::Quote(tab->ID), plan.changed));
    }
    tab->Ctrl = ctrl;
    tab->model = values.model;
    if (plan.storeEffort) tab->effort = cloneStringPtr(values.effort);
    tab->Label = ctrl->Label();
    applyNormalizedRuntimeToTabLocked(tab.get(), *resumed);
    if (plan.readyAtSwap) {
      tab->Ready = true;
      clearTabStartupError(tab.get());
    }
    supersedeTabBuildLocked(tab);
    saveTabsLocked();
  }
  if (old) old->Close();
  persistTabSessionPath(tab, path);
  if (plan.repriceUsage) repriceTabUsageForCurrentCurrency(tab);
  clearDeferredRebuild(tab->ID);
  notifyTabRuntimeRebuilt(tab);
  if (plan.emitReady) emitReady(shellContext(), {tab->ID});
  phases.mark(&modelSwitchTiming::SwapAndPersist);
  return {};
}

void App::recordRebuildStartupFailure(const std::shared_ptr<WorkspaceTab>& tab,
                                      const base::Error& err) {
  bool held = false;
  {
    std::unique_lock lock(mu);
    if (!tabRegisteredLocked(tab)) return;
    held = setTabStartupError(tab.get(), err);
    tab->Ready = false;
    setSessionRuntimePhaseLocked(tab, held ? kRuntimeLeaseBlocked : kRuntimeFailed, err);
  }
  if (held) scheduleDeferredStartupBuild(tab->ID);
  emitReady(shellContext(), {tab->ID});
}

// ---- "/effort" ----

void App::runEffortCommandForTab(std::string_view tabID, std::string_view text) {
  const std::string id(tabID);
  auto entry = currentProviderEntryForTab(id);
  if (!entry) {
    noticeForTab(id, "effort: " + entry.error().Message());
    return;
  }
  const config::EffortCapability cap = config::EffortCapabilityForEntry(&*entry);
  if (!cap.Configurable) {
    noticeForTab(id, fmt::format("effort is not configurable for {}", entry->name));
    return;
  }
  const std::vector<std::string> args = base::UnicodeFields(text);
  const std::string options = fmt::format("{}", fmt::join(cap.Levels, "|"));
  if (args.size() < 2) {
    noticeForTab(id, fmt::format("effort for {}: {} (default: {}; options: {})", entry->name,
                                 config::EffortDisplay(&*entry), cap.Default, options));
    return;
  }
  if (args.size() > 2) {
    noticeForTab(id, "usage: /effort " + options);
    return;
  }
  auto level = config::NormalizeEffort(&*entry, args[1]);
  if (!level) {
    noticeForTab(id, level.error().Message());
    return;
  }
  if (base::Error err = SetEffortForTab(id, args[1])) {
    noticeForTab(id, "effort: " + err.Message());
    return;
  }
  noticeForTab(id, fmt::format("effort for {} set to {}", entry->name,
                               level->empty() ? std::string("auto") : *level));
}

}  // namespace kestovan::desktop
