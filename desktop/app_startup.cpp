// Start-up: the services started by the start-up hook, the restore of the saved tabs and the
// DOM-ready placement of the window.
#include <algorithm>
#include <chrono>

#include "base/format.h"
#include "base/log.h"
#include "base/release.h"
#include "boot/tokenmode.h"
#include "config/accessors.h"
#include "config/load/load.h"
#include "config/migrate/migrate.h"
#include "desktop/app.h"
#include "desktop/projects.h"
#include "desktop/tab_identity.h"
#include "desktop/tab_profile.h"
#include "desktop/tab_runtime.h"
#include "desktop/tab_sink.h"
#include "desktop/tabs_file.h"
#include "desktop/window_state.h"
#include "desktop/workspace.h"
#include "i18n/i18n.h"
#include "paths/locations.h"

namespace kestovan::desktop {

namespace {

constexpr auto kHealthyConfigDelay = std::chrono::seconds(2);

}  // namespace

void App::startup(ShellContext ctx) {
  ctx_.store(ctx);
  if (ctx) {
    tasksLink_ = ctx->Context().OnCancel([cancel = tasksCancel_] { cancel(); });
  }
  startWindowsWebView2StartupFallback(ctx);
  startTray();
  enableDeferredRebuildRetry();
  // The settings snapshot reaches the pending file before the upload task below starts. Without
  // a configuration that loads there is no aggregator for this run. The previous-run and
  // window-restore diagnostics, the hang watchdog and the heartbeat engine join here as they
  // arrive.
  if (auto cfg = config::Load(); cfg && desktopMetricsWanted(&*cfg, telemetryVersion)) {
    metrics.store(std::make_shared<metricsAggregator>(metricsPendingPath(), telemetryVersion));
    recordSettingsMetricsSnapshot(&*cfg);
  }
  {
    std::unique_lock lock(mu);
    tabsRestored = NewSignal();
  }
  goSafe("restoreOrBuildTabs", [this] { restoreOrBuildTabs(); });
  goSafe("refreshBotRuntime", [this] { refreshBotRuntime(); });
  goSafe("sendStartupPing", [this] { sendStartupPing(); });
  goSafe("flushMetrics", [this] { flushMetrics(); });
  goSafe("flushPendingCrash", [this] { flushPendingCrash(); });
  goSafe("recoveryGC", [this] { startRecoveryGC(); });
}

void App::restoreOrBuildTabs() {
  base::Releaser done([this] { markTabsRestored(); });
  reapOrphanCodeGraph();
  ShellContext ctx = shellContext();
  ensureWorkspace();

  base::Context bg = base::Background();
  (void)config::MigrateLegacyIfNeededForRoot(bg, ".");
  desktopTabsFile saved = loadTabsFile();
  (void)recoverLegacyProjectSidebarRoots(saved);
  (void)config::ApplyUserConfigUpgradesOnStartup(bg, paths::UserConfigPath());
  (void)config::MigrateMCPToUserConfigOnUpgrade(bg, desktopMCPMigrationRoots(saved));

  auto cfg = config::Load();
  if (cfg) {
    std::string lang = config::DesktopLanguage(&*cfg);
    if (lang.empty()) lang = cfg->language;
    setDesktopLocale(i18n::DetectLanguage(lang));
  }
  if (!cfg || singleSurfaceLayoutStyle(config::DesktopLayoutStyle(&*cfg))) {
    saved = singleSurfaceTabsFile(std::move(saved));
  }
  const std::vector<desktopTabEntry>& entries = saved.Tabs;
  const std::string& activeID = saved.ActiveTab;

  // Shutdown ends the tasks' context before it collects the tabs: a tab is registered (and its
  // build started) only while the context lasts, checked under mu.
  if (entries.empty()) {
    auto tab = createTabEntry("global", globalTabWorkspaceRoot(), "");
    tab->TopicTitle = "Global";
    {
      std::unique_lock lock(mu);
      if (tasksCtx_.Done()) return;
      tab->sink = std::make_shared<tabEventSink>(tab->ID, this, ctx);
      tabs[tab->ID] = tab;
      tabOrder.push_back(tab->ID);
      activeTabID = tab->ID;
    }
    startTabControllerBuild(tab);
    return;
  }

  std::vector<std::shared_ptr<WorkspaceTab>> restored;
  for (const auto& e : entries) {
    std::string id;
    {
      std::unique_lock lock(mu);
      id = restoredTabIDLocked(e.ID);
    }
    // The entry is built without mu (it reads configuration files); should another tab take the
    // id meanwhile, it is built again under a fresh one.
    for (;;) {
      auto tab = restoredTab(e, id);
      std::unique_lock lock(mu);
      if (tasksCtx_.Done()) return;
      if (tabs.contains(tab->ID)) {
        id = newUniqueTabIDLocked();
        continue;
      }
      tab->sink = std::make_shared<tabEventSink>(tab->ID, this, ctx);
      tabs[tab->ID] = tab;
      tabOrder.push_back(tab->ID);
      restored.push_back(tab);
      break;
    }
  }

  {
    std::unique_lock lock(mu);
    if (tasksCtx_.Done()) return;
    if (tabs.contains(activeID)) {
      activeTabID = activeID;
    } else {
      auto [order, differs] = orderedTabIDsSnapshotLocked();
      if (differs) tabOrder = order;
      if (!order.empty()) activeTabID = order.front();
    }
    saveTabsLocked();
    // The active tab's controller is built first, then the others in file order.
    std::stable_partition(restored.begin(), restored.end(),
                          [&](const auto& tab) { return tab->ID == activeTabID; });
  }
  for (const auto& tab : restored) {
    if (tasksCtx_.Done()) return;
    startTabControllerBuild(tab);
  }
}

std::shared_ptr<WorkspaceTab> App::restoredTab(const desktopTabEntry& e, std::string_view id) {
  bool project = e.Scope == "project";
  auto tab = project ? createTabEntryWithID("project", e.WorkspaceRoot, e.TopicID, id)
                     : createTabEntryWithID("global", globalTabWorkspaceRoot(), e.TopicID, id);
  tab->model = e.Model;
  tab->effort = e.Effort;
  tab->tokenMode = boot::NormalizeTokenMode(e.TokenMode);
  std::string mode = normalizeTabMode(e.Mode);
  tab->mode = mode == "normal" ? "" : mode;
  std::string sessionPath(base::TrimSpace(e.SessionPath));
  tab->goal = runningTabSessionGoal(sessionPath, base::TrimSpace(e.Goal));
  tab->toolApprovalMode = toolApprovalModeForTabMode(mode, e.ToolApprovalMode);
  tab->SessionPath = sessionPath;
  tab->ReadOnly = e.ReadOnly;
  return tab;
}

void App::domReady(ShellContext) {
  ShellContext ctx = shellContext();
  if (!ctx) return;
  auto [state, valid] = loadWindowState();
  if (valid) {
    int64_t widest = 0, tallest = 0;
    if (auto screens = ctx->Screens()) {
      for (const Screen& s : *screens) {
        widest = std::max<int64_t>(widest, s.width);
        tallest = std::max<int64_t>(tallest, s.height);
      }
    }
    bool offScreen = state.X < -100 || state.Y < -100 || (widest > 0 && state.X > 2 * widest) ||
                     (tallest > 0 && state.Y > 2 * tallest);
    if (offScreen) {
      ctx->Centre();
    } else {
      ctx->SetPosition(static_cast<int>(state.X), static_cast<int>(state.Y));
    }
    if (state.Maximised) ctx->Maximise();
  } else {
    ctx->Centre();
  }
  ctx->Show();
  startupReady.store(true);
  goSafe("recordHealthyConfig", [this] { recordHealthyConfigAfterReady(); });
}

void App::recordHealthyConfigAfterReady() {
  if (clock->Sleep(tasksCtx_, kHealthyConfigDelay)) return;
  if (base::Error err = RecordHealthyConfig(kProgramVersion)) {
    base::log::Debug("desktop: record last-known-good config", {{"err", err}});
  }
  auto [archived, err] = archiveSupersededLegacyUpdateAfterReady();
  if (err) {
    base::log::Warn("desktop: retire superseded legacy update", {{"err", err}});
  } else if (archived) {
    base::log::Info("desktop: archived superseded legacy update transaction");
  }
}

}  // namespace kestovan::desktop
