// Building a tab's controller: the build proper (configuration, model, runtime assembly, session
// choice, registry claim, lease, resume, bind), the failure and supersession paths, the sink with
// desktop notifications, and the helpers a build shares with the rebuilds.
#include "desktop/tab_build.h"

#include <fmt/format.h>

#include <filesystem>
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
#include "base/release.h"
#include "boot/build.h"
#include "boot/tokenmode.h"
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
#include "desktop/shared_host.h"
#include "desktop/tab.h"
#include "desktop/tab_identity.h"
#include "desktop/tab_runtime.h"
#include "desktop/tab_sink.h"
#include "desktop/topic_index.h"
#include "desktop/topic_migration.h"
#include "notify/notify.h"
#include "paths/locations.h"
#include "session/lease.h"
#include "session/list.h"
#include "session/load.h"
#include "session/meta.h"
#include "session/session.h"
#include "session/sidefiles.h"

namespace kestovan::desktop {

namespace {

constexpr std::string_view kNoDesktopChatModel =
    "no desktop chat model is available; add a chat-capable provider in Settings > Model > Access";

}  // namespace

// An empty stored root falls back to the process's working folder. If that cannot be read, the
// error code form yields an empty string instead of an exception.
std::string tabRuntimeRoot(std::string_view storedRoot) {
  if (!storedRoot.empty()) return std::string(storedRoot);
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  return ec ? std::string() : cwd;
}

// Both paths are reduced to their session keys, so two spellings of one file match. Without the
// test for an empty key, two blank paths would count as the same session.
bool loadedTabSession::matches(std::string_view otherPath) const {
  if (!session) return false;
  const std::string key = sessionRuntimeKey(path);
  return !key.empty() && key == sessionRuntimeKey(otherPath);
}

// Callers hold mu exclusively, as the two fields must change together. The returned flag lets them
// pick the lease-blocked phase and schedule another attempt once mu is released.
bool setTabStartupError(WorkspaceTab* tab, const base::Error& err) {
  if (tab == nullptr) return false;
  const bool held = base::Is(err, session::ErrSessionLeaseHeld);
  tab->StartupErr = held ? sessionLeaseBusyError("", err).Message() : err.Message();
  tab->StartupErrLeaseHeld = held;
  return held;
}

void clearTabStartupError(WorkspaceTab* tab) {
  if (tab == nullptr) return;
  tab->StartupErr.clear();
  tab->StartupErrLeaseHeld = false;
}

// No value and an empty string stay distinct, so an unset effort does not become an override with
// empty text.
std::optional<std::string> cloneStringPtr(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  return std::string(*v);
}

// ---- the App's helpers ----

base::Context App::bootContext() const {
  ShellContext ctx = shellContext();
  return ctx ? ctx->Context() : base::Background();
}

std::string App::desktopAutoPricingCurrency() const {
  int32_t locale = desktopLocale.load();
  return locale == 2 || locale == 3 ? "CNY" : "USD";
}

std::shared_ptr<notify::Sender> App::desktopNotificationSender() {
  // The sender is created on first need and then shared. A null result is kept too, so later calls
  // do not try again.
  std::call_once(notificationSenderOnce_,
                 [this] { notificationSender_ = notify::NewPlatformSender(); });
  return notificationSender_;
}

std::shared_ptr<event::Sink> App::desktopControllerSink(
    std::shared_ptr<event::Sink> inner, const config::NotificationsConfig& settings) {
  // With notifications off, or without a platform sender, the inner sink is returned unwrapped and
  // events still reach the tab.
  if (!settings.enabled) return inner;
  std::shared_ptr<notify::Sender> sender = desktopNotificationSender();
  if (!sender) return inner;
  notify::Settings s{.enabled = settings.enabled,
                     .turn_done = settings.turn_done,
                     .approval_request = settings.approval_request,
                     .ask_request = settings.ask_request};
  return notify::NewSink(tasksContext(), std::move(inner), std::move(sender), s);
}

base::Result<std::shared_ptr<control::SessionAPI>> App::assembleTabController(
    const base::Context& ctx, boot::Options opts,
    const config::NotificationsConfig& notifications) {
  // The sink is wrapped before the builder is chosen, so a controllerBuilder set on the App
  // receives the same options as boot::Build.
  opts.Sink = desktopControllerSink(std::move(opts.Sink), notifications);
  // A project the user has not trusted keeps its loosening settings out of the session; the
  // tab is told which it ignored.
  opts.ReportTrustNotice = true;
  if (controllerBuilder) return controllerBuilder(ctx, opts);
  return base::Result<std::shared_ptr<control::SessionAPI>>(boot::Build(ctx, opts));
}

// Gives back what a build collected when a newer one has taken over the tab, without touching the
// tab's visible state. The controller is closed first because it was assembled on the shared host
// and works on the leased session. The lease goes only if it still covers leaseKey; an empty key
// means this build took none.
void App::abandonSupersededBuild(const std::shared_ptr<WorkspaceTab>& tab,
                                 const std::shared_ptr<control::SessionAPI>& ctrl,
                                 std::string_view hostKey, std::string_view leaseKey) {
  if (ctrl) ctrl->Close();
  if (!hostKey.empty()) releaseSharedHost(hostKey);
  if (tab && !leaseKey.empty()) tab->releaseSessionLeaseForKey(leaseKey);
}

// Takes mu itself, so callers must not hold it. The generation test protects a newer build: if
// build 3 ends after build 4 has started, build 4's cancel function stays in the tab. With keep
// set, the context stays alive for the controller that was bound to it.
void App::clearTabBuildCancel(const std::shared_ptr<WorkspaceTab>& tab, uint64_t generation,
                              const base::CancelFunc& cancel, bool keep) {
  if (!cancel) return;
  if (tab) {
    std::unique_lock lock(mu);
    if (tab->buildGeneration == generation) tab->buildCancel = nullptr;
  }
  if (!keep) cancel();
}

// ---- starting a build ----

void App::startTabControllerBuild(const std::shared_ptr<WorkspaceTab>& tab) {
  auto [ctx, cancel] = base::WithCancel(bootContext());
  uint64_t generation = 0;
  {
    std::unique_lock lock(mu);
    if (!tab || tab->removed) {
      lock.unlock();
      cancel();
      return;
    }
    // Incrementing first makes the first started build number 1, which leaves 0 for builds that
    // run directly and store no cancel function.
    generation = ++tab->buildGeneration;
    // An earlier build's cancel is overwritten, not called: the generation supersedes it.
    tab->buildCancel = cancel;
  }
  // Without a shell context the build runs on the calling thread and has ended when this function
  // returns.
  if (!shellContext()) {
    buildTabControllerWithContext(tab, {}, ctx, generation, cancel);
    return;
  }
  bool started = goSafe("buildTabController", [this, tab, ctx, generation, cancel] {
    buildTabControllerWithContext(tab, {}, ctx, generation, cancel);
  });
  // A task that never started cannot reach the build's own cleanup, so the stored cancel function
  // is cleared and the context cancelled here.
  if (!started) clearTabBuildCancel(tab, generation, cancel, false);
}

void App::buildTabController(const std::shared_ptr<WorkspaceTab>& tab) {
  buildTabControllerWithLoadedSession(tab, {});
}

void App::buildTabControllerWithLoadedSession(const std::shared_ptr<WorkspaceTab>& tab,
                                              const loadedTabSession& loaded) {
  // The empty cancel function makes clearTabBuildCancel return at once, so a failure of such a
  // build does not cancel bootContext().
  buildTabControllerWithContext(tab, loaded, bootContext(), 0, base::CancelFunc());
}

void App::buildTabControllerWithContext(const std::shared_ptr<WorkspaceTab>& tab,
                                        const loadedTabSession& loaded, const base::Context& ctx,
                                        uint64_t generation, base::CancelFunc cancel) {
  // Held shared until the build returns: builds can run side by side, while an exclusive holder
  // waits for them and keeps new ones out. The shutdown test follows the lock so that a shutdown
  // begun during the wait is noticed.
  std::shared_lock admission(runtimeAdmissionMu);
  if (tasksCtx_.Done()) {
    // Shutdown has begun: it closes the controllers it found, so no new one is bound now.
    clearTabBuildCancel(tab, generation, cancel, false);
    return;
  }
  buildTabControllerWithContextAdmissionHeld(tab, loaded, ctx, generation, std::move(cancel));
}

// ---- failures ----

void App::recordTabStartupFailure(const std::shared_ptr<WorkspaceTab>& tab, uint64_t generation,
                                  const ShellContext& appCtx, const base::Error& err) {
  if (!tab) return;
  bool held = false;
  {
    std::unique_lock lock(mu);
    // Serves failures that come before a shared host or controller exists, so the lease is all
    // there is to give back. A superseded build writes nothing, because the tab's state now
    // belongs to the newer one.
    if (tabBuildSupersededLocked(tab, generation)) return;
    held = setTabStartupError(tab.get(), err);
    tab->Ready = false;
    setSessionRuntimePhaseLocked(tab, held ? kRuntimeLeaseBlocked : kRuntimeFailed, err);
    tab->releaseSessionLease();
  }
  // Only a session held by someone else is worth another automatic attempt; other errors schedule
  // nothing here.
  if (held) scheduleDeferredStartupBuild(tab->ID);
  emitReady(appCtx, {tab->ID});
}

// Ends a build that may already own a shared host, a controller and a lease. Whether it was
// superseded is decided under the same lock that writes the error, so it cannot overwrite a newer
// build's state. Two lease keys are passed because the cases differ: a current build drops the
// lease on releaseKey, or the whole lease, while a superseded one drops only abandonLeaseKey.
void App::failTabBuild(const std::shared_ptr<WorkspaceTab>& tab, uint64_t generation,
                       const ShellContext& appCtx, const base::Error& err,
                       const std::shared_ptr<control::SessionAPI>& ctrl, std::string_view hostKey,
                       std::string_view releaseKey, bool releaseWholeLease,
                       std::string_view abandonLeaseKey) {
  bool held = false;
  std::string takenHostKey;
  {
    std::unique_lock lock(mu);
    if (tabBuildSupersededLocked(tab, generation)) {
      lock.unlock();
      abandonSupersededBuild(tab, ctrl, hostKey, abandonLeaseKey);
      return;
    }
    held = setTabStartupError(tab.get(), err);
    tab->Ready = false;
    setSessionRuntimePhaseLocked(tab, held ? kRuntimeLeaseBlocked : kRuntimeFailed, err);
    takenHostKey = takeTabSharedHostKey(tab.get());
    if (releaseWholeLease) {
      tab->releaseSessionLease();
    } else {
      tab->releaseSessionLeaseForKey(releaseKey);
    }
  }
  // Closing the controller and releasing the host happen without mu, with the controller first
  // because it uses the host.
  if (ctrl) ctrl->Close();
  if (!takenHostKey.empty()) releaseSharedHost(takenHostKey);
  if (held) scheduleDeferredStartupBuild(tab->ID);
  emitReady(appCtx, {tab->ID});
}

// ---- the build proper ----

void App::buildTabControllerWithContextAdmissionHeld(const std::shared_ptr<WorkspaceTab>& tab,
                                                     const loadedTabSession& loaded,
                                                     const base::Context& ctx, uint64_t generation,
                                                     base::CancelFunc cancel) {
  bool bound = false;
  // Runs at every return below. While bound is false it cancels ctx, and after a successful bind
  // it leaves ctx alive for the controller. It is declared before the inner locks and so destroyed
  // after them; this matters because clearTabBuildCancel takes mu, even when a return leaves a
  // block that holds it.
  base::Releaser done([&] { clearTabBuildCancel(tab, generation, cancel, bound); });
  const ShellContext appCtx = shellContext();
  if (!tab || tabBuildSuperseded(tab, generation)) return;

  {
    std::unique_lock lock(mu);
    // A tab that already has a controller keeps its ready state and phase while this build runs.
    if (!tab->removed && !tab->Ctrl) {
      tab->Ready = false;
      clearTabStartupError(tab.get());
      setSessionRuntimePhaseLocked(tab, kRuntimeStarting, {});
    }
  }
  (void)reconcileTabWithPinnedSessionMeta(tab);

  std::string scope, storedRoot, topic, sessionPath, tabModel;
  std::shared_ptr<tabEventSink> sink;
  {
    // The fields are copied so that the configuration and session folders can be read without
    // holding mu.
    std::shared_lock lock(mu);
    scope = tab->Scope;
    storedRoot = tab->WorkspaceRoot;
    topic = std::string(base::TrimSpace(tab->TopicID));
    sessionPath = tab->SessionPath;
    tabModel = std::string(base::TrimSpace(tab->model));
    sink = tab->sink;
  }

  // Configuration of the root (the working folder for a tab without one).
  std::string root = tabRuntimeRoot(storedRoot);
  (void)MigrateLegacyCredentialsForRoot(root);
  auto cfg = config::LoadForRoot(root);
  if (!cfg) {
    recordTabStartupFailure(tab, generation, appCtx, cfg.error());
    return;
  }

  // Loading the configuration takes time, so the build checks again before it touches the sink or
  // files any sessions.
  if (tabBuildSuperseded(tab, generation)) return;
  if (sink) sink->setContext(appCtx);
  std::string sessionDir = desktopSessionDir(root);
  // Sessions saved before topics existed are filed under topics first; a global tab without a
  // topic takes the first of them.
  std::vector<std::string> filed = migrateLegacySessionsIntoGlobalTopics(paths::SessionDir());
  // Topics from the default session folder come first in the list, so filed.front() comes from
  // this root's folder only when the default one filed none.
  for (std::string& id : migrateLegacySessionsIntoGlobalTopics(sessionDir)) {
    filed.push_back(std::move(id));
  }
  if (topic.empty() && scope == "global" && !filed.empty()) {
    std::unique_lock lock(mu);
    // The tab may have been given a topic since the copy was made. The field is tested again under
    // mu, and the local value is then read back from the tab, so an existing choice wins.
    if (base::TrimSpace(tab->TopicID).empty()) tab->TopicID = filed.front();
    topic = std::string(base::TrimSpace(tab->TopicID));
  }
  // The folder of the topic's newest session, when it has one.
  if (!topic.empty()) {
    if (std::string found = findTopicSessionForTarget(scope, storedRoot, topic).second;
        !found.empty()) {
      sessionDir = found;
    }
  }

  // The model: a model the candidate session (the pinned one, else the topic's newest) records
  // wins when it still resolves.
  std::string model = tabModel;
  // The candidate serves only to pick a model; the session to open is chosen after the controller
  // exists. A pinned session awaiting cleanup leaves the candidate empty and does not fall through
  // to the topic's newest.
  std::optional<std::string> candidate;
  if (auto pinned = pinnedTabSessionPath(sessionDir, sessionPath)) {
    if (!session::IsCleanupPending(*pinned)) candidate = *pinned;
  } else if (!topic.empty()) {
    if (std::string newest = findTopicSession(sessionDir, topic); !newest.empty()) {
      candidate = newest;
    }
  }
  if (candidate) {
    if (auto recorded = session::LoadSessionModel(*candidate)) {
      // The configuration is adjusted for the recorded reference before it is resolved. If it
      // still does not resolve, the tab's own model stays in place.
      config::normalizeLegacyMimoCustomProvidersForRefs(&*cfg, {*recorded});
      if (config::ResolveModel(&*cfg, *recorded)) model = *recorded;
    }
  }
  // Reached only when neither the candidate session nor the tab supplied a model. Having no
  // default is a startup failure, since a controller cannot be assembled without one.
  if (model.empty()) {
    config::ModelChoice choice = config::ResolveDesktopNewSessionModel(&*cfg);
    if (!choice.ok) {
      recordTabStartupFailure(tab, generation, appCtx,
                              base::NewError(std::string(kNoDesktopChatModel)));
      return;
    }
    model = choice.ref;
  }
  config::normalizeLegacyMimoCustomProvidersForRefs(&*cfg, {model});
  // When no fallback is found the model is left unchanged and passed on to the assembly. The
  // notice is sent only if the tab had a model of its own, so a tab that never chose one is
  // switched silently.
  if (config::ModelChoice choice = config::ResolveModelWithFallback(&*cfg, model); choice.ok) {
    if (choice.derived && !tabModel.empty()) {
      noticeForTab(tab->ID, fmt::format("model {} is no longer available; switched to {}",
                                        base::Quote(model), choice.ref));
    }
    model = choice.ref;
  }

  // The key is derived from the stored root, not from the working folder that replaces an empty
  // one in root.
  const std::string hostKey = sharedHostKeyForRoot(storedRoot);
  desktop::tabRuntimeSnapshot settings;
  std::optional<std::string> effort;
  {
    std::unique_lock lock(mu);
    // Test and writes share one exclusive lock, so an outdated build cannot replace the model or
    // host key set by a newer one. The sink is read again because it may have changed since the
    // first copy.
    if (tabBuildSupersededLocked(tab, generation)) return;
    tab->model = model;
    tab->Label = model;
    tab->SharedHostKey = hostKey;
    effort = cloneStringPtr(tab->effort);
    settings.tokenMode = boot::NormalizeTokenMode(tab->tokenMode);
    settings.mode = tab->mode;
    settings.goal = tab->goal;
    settings.toolApprovalMode = tab->toolApprovalMode;
    sink = tab->sink;
    saveTabsLocked();
  }
  normalizedTabRuntime runtime = settings.normalizedRuntime();

  boot::Options opts;
  opts.Model = model;
  opts.Sink = sink;
  opts.EffortOverride = effort;
  opts.WorkspaceRoot = root;
  opts.AutoPricingCurrency = desktopAutoPricingCurrency();
  opts.TokenMode = settings.tokenMode;
  opts.SessionDir = sessionDir;
  // From here on every exit without a bind has to give the host back: failTabBuild,
  // abandonSupersededBuild and the claim branch each do so. After a bind the tab keeps its host
  // key.
  opts.SharedHost = acquireSharedHost(hostKey);
  opts.CleanupPendingReconciler = cleanupPendingReconciler();
  opts.SessionRecoveryMeta = tabSessionRecoveryMeta(tab);
  opts.OnSessionRecovered = handleTabSessionRecovered(tab);
  base::Result<std::shared_ptr<control::SessionAPI>> built =
      assembleTabController(ctx, std::move(opts), cfg->notifications);
  if (!built) {
    // No session has been chosen yet, so there is no key to name and the whole lease is released.
    failTabBuild(tab, generation, appCtx, built.error(), nullptr, hostKey, "", true, "");
    return;
  }
  std::shared_ptr<control::SessionAPI> ctrl = *built;
  if (tabBuildSuperseded(tab, generation)) {
    abandonSupersededBuild(tab, ctrl, hostKey, "");
    return;
  }
  configureControllerRuntime(ctrl.get(), nullptr, runtime);

  std::string leaseKey;
  // A controller without a session folder skips the choice of session, the lease and the resume,
  // and is bound directly with an empty leaseKey.
  if (const std::string ctrlDir = ctrl->SessionDir(); !ctrlDir.empty()) {
    std::string storedPath, storedTopic;
    {
      std::shared_lock lock(mu);
      // Path and topic are read again because they may have changed while the controller was being
      // assembled.
      storedPath = tab->SessionPath;
      storedTopic = std::string(base::TrimSpace(tab->TopicID));
    }
    pinnedTabSession chosen = loadPinnedTabSessionWithPreload(ctrlDir, storedPath, loaded);
    // Without a valid pin: the topic's newest session when it loads, else a new one.
    if (chosen.path.empty() && !storedTopic.empty()) {
      if (std::string newest = findTopicSession(ctrlDir, storedTopic); !newest.empty()) {
        // A newest session that fails to load leaves the path empty, so a new one is made below.
        // One that loads with no messages keeps its path but passes a null session to the resume.
        if (auto resumable = session::LoadResumableSession(newest)) {
          chosen = {.path = newest,
                    .session = (*resumable)->Len() == 0 ? nullptr : *resumable};
        }
      }
    }
    if (chosen.path.empty()) chosen.path = session::NewSessionPath(ctrlDir, ctrl->Label());

    if (claimSessionRuntime(tab, chosen.path, ctx)) {
      // A runtime of this process already serves the session and was handed to the tab.
      ctrl->Close();
      // The controller and host of this build are surplus once the tab has been served. As bound
      // is still false, leaving also cancels the context they were built with.
      releaseSharedHost(hostKey);
      emitReady(appCtx, {tab->ID});
      return;
    }

    // Read before the lease is ensured, because that step may replace the key. If the tab held A
    // and A is chosen, leaseKey becomes empty; if it held B or nothing, leaseKey is A and is
    // dropped should the build be superseded.
    const std::string heldKey = tab->sessionLeaseRuntimeKey();
    const std::string pathKey = sessionRuntimeKey(chosen.path);
    if (base::Error err = ensureTabSessionLeaseForRebuild(tab, chosen.path, "")) {
      failTabBuild(tab, generation, appCtx, err, ctrl, hostKey, pathKey, false, "");
      return;
    }
    // A lease the tab held before the build is not this build's to drop.
    leaseKey = pathKey == heldKey ? std::string() : pathKey;
    if (tabBuildSuperseded(tab, generation)) {
      abandonSupersededBuild(tab, ctrl, hostKey, leaseKey);
      return;
    }

    auto resumed =
        resumeControllerRuntimeWithSession(ctrl.get(), chosen.session, chosen.path, runtime);
    if (!resumed) {
      // If the build is still current, the lease on pathKey goes even when the tab held it before;
      // if superseded, only a lease this build took goes.
      failTabBuild(tab, generation, appCtx, resumed.error(), ctrl, hostKey, pathKey, false,
                   leaseKey);
      return;
    }
    // The path is stored only once the lease is held and the resume has succeeded, so a failed
    // resume does not pin the tab to that session.
    persistTabSessionPath(tab, chosen.path);
    // The totals of the resumed session come from its side file.
    tab->loadTelemetryForSession(chosen.path);
    runtime = *resumed;
  }

  {
    std::unique_lock lock(mu);
    // The last test and the bind share one exclusive lock, so no newer build can start between
    // them.
    if (tabBuildSupersededLocked(tab, generation)) {
      lock.unlock();
      abandonSupersededBuild(tab, ctrl, hostKey, leaseKey);
      return;
    }
    tab->Ctrl = ctrl;
    tab->Label = ctrl->Label();
    applyNormalizedRuntimeToTabLocked(tab.get(), runtime);
    tab->Ready = true;
    clearTabStartupError(tab.get());
    // Must follow the assignment of Ctrl, because currentSessionPath may ask the controller for
    // its path. It also relies on mu being held here.
    bindSessionRuntimeKeyLocked(tab, tab->currentSessionPath());
    advanceSessionRuntimeEpochLocked(tab);
    bound = true;
  }
  emitReady(appCtx, {tab->ID});
}

}  // namespace kestovan::desktop
