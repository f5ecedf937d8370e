// Rebuilding a tab's controller for a changed setting: the notices on a tab, a change of the user
// configuration followed by a rebuild of the active tab, the rebuild itself (a new controller
// resumed from the old one's history and swapped in), and the "/effort" command of a tab.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/unicode.h"
#include "boot/build.h"
#include "boot/tokenmode.h"
#include "config/config.h"
#include "config/edit/save.h"
#include "config/effort.h"
#include "config/load/load.h"
#include "config/load/resolve.h"
#include "control/controller.h"
#include "desktop/app.h"
#include "desktop/rebuild_errors.h"
#include "desktop/session_dirs.h"
#include "desktop/session_prompt.h"
#include "desktop/tab.h"
#include "desktop/tab_runtime.h"
#include "desktop/tab_sink.h"
#include "desktop/tab_workspace.h"
#include "event/event.h"
#include "paths/locations.h"
#include "session/lease.h"
#include "session/list.h"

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

std::pair<std::string, base::Error> App::applyConfigChangeWithWarning(
    std::string_view setting, const std::function<base::Error(config::Config&)>& edit) {
  std::lock_guard rebuild(runtimeRebuildMu);
  auto tab = activeTab();
  if (!tab) return {"", base::NewError("no active tab")};
  std::shared_ptr<control::SessionAPI> ctrl;
  {
    std::shared_lock lock(mu);
    ctrl = tab->Ctrl;
  }
  if (base::Error busy = rebuildControllerActiveWorkErrorFor(ctrl.get(), std::string(setting))) {
    return {"", busy};
  }
  if (base::Error err = config::EditConfigFile(bootContext(), paths::UserConfigPath(), edit)) {
    return {"", err};
  }
  base::Error err = rebuildSettingLocked(setting);
  if (err && base::Is(err, session::ErrSessionLeaseHeld)) {
    std::string warning = fmt::format("{} saved, but the current session could not refresh yet: {}",
                                      setting, err.Message());
    warnForTab(tab->ID, warning);
    scheduleDeferredRebuild(tab->ID, setting.empty() ? std::string_view("settings") : setting);
    return {warning, {}};
  }
  return {"", err};
}

base::Error App::applyConfigChange(std::string_view setting,
                                   const std::function<base::Error(config::Config&)>& edit) {
  return applyConfigChangeWithWarning(setting, edit).second;
}

base::Error App::rebuildSettingLocked(std::string_view setting) {
  if (!shellContext()) return {};
  auto tab = activeTab();
  if (!tab) return base::NewError("no active tab");
  return rebuildTabControllerLocked(tab, setting, {});
}

// ---- the rebuild ----

base::Error App::rebuildTabControllerLocked(const std::shared_ptr<WorkspaceTab>& tab,
                                            std::string_view setting, const rebuildOverrides& o) {
  std::lock_guard turnStart(tab->turnStartMu);
  const auto changed = [&] {
    return base::NewError(
        fmt::format("tab {} changed while switching {}; retry", base::Quote(tab->ID), setting));
  };
  desktop::tabRuntimeSnapshot snap;
  std::string path;
  {
    std::shared_lock lock(mu);
    auto it = tabs.find(tab->ID);
    if (it == tabs.end() || it->second != tab) return changed();
    snap = snapshotTabRuntimeLocked(tab.get());
    path = tab->currentSessionPath();
  }
  std::shared_ptr<control::SessionAPI> old = snap.ctrl;
  if (base::Error busy = rebuildControllerActiveWorkErrorFor(old.get(), std::string(setting))) {
    return busy;
  }
  normalizedTabRuntime runtime = snap.normalizedRuntime();

  provider::SharedMessages history;
  if (old) {
    if (path.empty()) path = old->SessionPath();
    if (base::Error err = ensureTabSessionLeaseForRebuild(tab, path, setting)) return err;
    if (!snap.readOnly) {
      if (base::Error err = old->Snapshot()) return err;
    }
    path = sessionPathAfterSnapshot(old.get(), path);
    history = old->History();
  }

  std::optional<std::string> effort =
      o.effort ? cloneStringPtr(*o.effort) : cloneStringPtr(snap.effort);
  auto built = assembleReplacementController(tab, snap, snap.sink, effort, runtime.tokenMode);
  if (!built) return built.error();
  std::shared_ptr<control::SessionAPI> ctrl = *built;
  configureControllerRuntime(ctrl.get(), old.get(), runtime);
  if (base::TrimSpace(path).empty() && !ctrl->SessionDir().empty()) {
    path = session::NewSessionPath(ctrl->SessionDir(), ctrl->Label());
  }
  if (base::Error err = ensureTabSessionLeaseForRebuild(tab, path, setting)) {
    ctrl->Close();
    return err;
  }
  std::vector<provider::Message> msgs = history.get();
  auto resumed = resumeControllerRuntimeWithMessages(ctrl.get(), std::move(msgs), path, runtime);
  if (!resumed) {
    ctrl->Close();
    return resumed.error();
  }
  {
    std::unique_lock lock(mu);
    auto it = tabs.find(tab->ID);
    if (it == tabs.end() || it->second != tab) {
      lock.unlock();
      ctrl->Close();
      tab->releaseSessionLease();
      return changed();
    }
    tab->Ctrl = ctrl;
    if (o.effort) tab->effort = cloneStringPtr(*o.effort);
    tab->Label = ctrl->Label();
    applyNormalizedRuntimeToTabLocked(tab.get(), *resumed);
    tab->Ready = true;
    clearTabStartupError(tab.get());
    supersedeTabBuildLocked(tab);
    saveTabsLocked();
  }
  if (old) old->Close();
  clearDeferredRebuild(tab->ID);
  persistTabSessionPath(tab, path);
  notifyTabRuntimeRebuilt(tab);
  return {};
}

// ---- "/effort" ----

void App::runEffortCommandForTab(std::string_view tabID, std::string_view text) {
  std::shared_ptr<WorkspaceTab> tab;
  std::string model, root;
  std::optional<std::string> effort;
  {
    std::shared_lock lock(mu);
    tab = tabByIDLocked(tabID);
    if (!tab) return;
    model = std::string(base::TrimSpace(tab->model));
    root = tab->WorkspaceRoot;
    effort = tab->effort;
  }
  const std::string id = tab->ID;
  auto cfg = config::LoadForRoot(root);
  if (!cfg) {
    noticeForTab(id, "effort: " + cfg.error().Message());
    return;
  }
  if (model.empty()) model = cfg->default_model;
  config::ModelChoice choice = config::ResolveModelWithFallback(&*cfg, model);
  std::optional<config::ProviderEntry> entry =
      choice.ok ? config::ResolveModel(&*cfg, choice.ref) : std::nullopt;
  if (!entry) {
    noticeForTab(id, fmt::format("effort: unknown model {}", base::Quote(model)));
    return;
  }
  if (effort) entry->effort = *effort;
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
  base::Error err;
  {
    std::lock_guard rebuild(runtimeRebuildMu);
    err = rebuildTabControllerLocked(tab, "effort", {.effort = std::optional<std::string>(*level)});
  }
  if (err) {
    noticeForTab(id, "effort: " + err.Message());
    return;
  }
  noticeForTab(id, fmt::format("effort for {} set to {}", entry->name,
                               level->empty() ? std::string("auto") : *level));
}

}  // namespace kestovan::desktop
