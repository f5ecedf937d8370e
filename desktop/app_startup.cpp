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
#include "desktop/tab_identity.h"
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
  ctx_ = ctx;
  if (ctx_) {
    tasksLink_ = ctx_->Context().OnCancel([cancel = tasksCancel_] { cancel(); });
  }
  startWindowsWebView2StartupFallback(ctx_);
  startTray();
  // Deferred rebuild retries, metrics, the previous-run and window-restore diagnostics, the hang
  // watchdog and the heartbeat engine join here as they arrive. Metrics need an aggregator, which
  // does not exist yet, so they stay off whatever desktopMetricsWanted says.
  {
    std::unique_lock lock(mu);
    tabsRestored = NewSignal();
  }
  goSafe("restoreOrBuildTabs", [this] { restoreOrBuildTabs(); });
  // Of the named safe tasks only the recovery sweep has something to wait for yet; it waits for
  // the restore (or the end) and has no branches to sweep.
  goSafe("recoveryGC", [this] {
    auto restored = tabsRestoredSignal();
    restored->Wait(tasksCtx_);
  });
}

void App::restoreOrBuildTabs() {
  base::Releaser done([this] { markTabsRestored(); });
  ShellContext ctx = shellContext();
  ensureWorkspace();

  base::Context bg = base::Background();
  (void)config::MigrateLegacyIfNeededForRoot(bg, ".");
  desktopTabsFile saved = loadTabsFile();
  (void)recoverLegacyProjectSidebarRoots(saved.Tabs, saved.ActiveTab);
  (void)config::ApplyUserConfigUpgradesOnStartup(bg, paths::UserConfigPath());
  (void)config::MigrateMCPToUserConfigOnUpgrade(
      bg, desktopMCPMigrationRoots(saved.Tabs, saved.ActiveTab));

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

  if (entries.empty()) {
    auto tab = createTabEntry("global", globalTabWorkspaceRoot(), "");
    tab->sink = std::make_shared<tabEventSink>(tab->ID, this, ctx);
    tab->TopicTitle = "Global";
    {
      std::unique_lock lock(mu);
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
    tab->toolApprovalMode = normalizeToolApprovalMode(e.ToolApprovalMode);
    if (tab->toolApprovalMode == "ask" && (mode == "yolo" || mode == "plan-yolo")) {
      tab->toolApprovalMode = "yolo";
    }
    tab->SessionPath = sessionPath;
    tab->ReadOnly = e.ReadOnly;
    tab->sink = std::make_shared<tabEventSink>(tab->ID, this, ctx);
    {
      std::unique_lock lock(mu);
      tabs[tab->ID] = tab;
      tabOrder.push_back(tab->ID);
    }
    restored.push_back(tab);
  }

  {
    std::unique_lock lock(mu);
    if (tabs.contains(activeID)) {
      activeTabID = activeID;
    } else {
      auto [order, differs] = orderedTabIDsSnapshotLocked();
      if (differs) tabOrder = order;
      if (!order.empty()) activeTabID = order.front();
    }
    saveTabsLocked();
  }
  for (const auto& tab : restored) startTabControllerBuild(tab);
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
