// Deleting a provider, or taking the official provider off the access list, and moving what used
// it. The procedure holds the runtime-mutation locks and every tab's turn gate from start to end,
// so no turn starts anywhere while it runs: it finds the open tabs whose model uses the provider,
// refuses while any of them works or when they would be left without a fallback, saves their
// sessions, changes the user configuration under its edit lock, and only then moves those tabs
// to the fallback model (tab list saved) and builds them again on their own tasks once the locks
// are gone. Nothing is changed by a refusal before the configuration is saved.
#include "desktop/provider_removal.h"

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/log.h"
#include "base/release.h"
#include "config/config.h"
#include "config/edit/setters.h"
#include "config/load/resolve.h"
#include "control/session_api.h"
#include "desktop/app.h"
#include "desktop/bridge.h"
#include "desktop/provider_official.h"
#include "desktop/provider_views.h"
#include "desktop/rebuild_errors.h"
#include "desktop/session_runtime.h"
#include "desktop/tab.h"

namespace kestovan::desktop {

bool desktopModelRefsProvider(const config::Config& cfg, std::string_view ref,
                              std::string_view provider) {
  return config::ModelRefTargetsProvider(cfg, ref, provider);
}

std::string providerFallbackRef(const config::ProviderEntry& entry) {
  if (entry.models.empty() && entry.model.empty()) return "";
  const std::string& model = !entry.default_model.empty() ? entry.default_model
                             : !entry.models.empty()      ? entry.models.front()
                                                          : entry.model;
  return entry.name + "/" + model;
}

std::string providerRemovalFallbackRef(const config::Config& cfg, std::string_view removed) {
  for (const config::ProviderEntry& p : cfg.providers) {
    if (p.name == removed || !config::Configured(&p)) continue;
    if (std::string ref = providerFallbackRef(p); !ref.empty()) return ref;
  }
  return "";
}

std::string providerAccessFallbackRef(const config::Config& cfg, std::string_view removed) {
  if (!cfg.desktop.provider_access) return "";
  const std::string_view gone = base::TrimSpace(removed);
  for (const std::string& entry : *cfg.desktop.provider_access) {
    const std::string_view name = base::TrimSpace(entry);
    if (name.empty() || name == gone) continue;
    const config::ProviderEntry* p = config::Provider(&cfg, name);
    if (p == nullptr) continue;
    if (std::string ref = providerFallbackRef(*p); !ref.empty()) return ref;
  }
  return "";
}

void retargetProviderReferences(config::Config& cfg, std::string_view provider,
                                std::string_view fallback) {
  if (base::TrimSpace(fallback).empty()) return;
  // Judged before anything moves: a moved reference must not decide another one.
  const bool movesDefault = desktopModelRefsProvider(cfg, cfg.default_model, provider);
  const bool movesPlanner = desktopModelRefsProvider(cfg, cfg.agent.planner_model, provider);
  const bool movesSubagent = desktopModelRefsProvider(cfg, cfg.agent.subagent_model, provider);
  std::vector<std::string> profiles;
  for (const auto& [profile, ref] : cfg.agent.subagent_models) {
    if (desktopModelRefsProvider(cfg, ref, provider)) profiles.push_back(profile);
  }
  if (movesDefault) cfg.default_model = fallback;
  if (movesPlanner) cfg.agent.planner_model = fallback;
  if (movesSubagent) cfg.agent.subagent_model = fallback;
  for (const std::string& profile : profiles) cfg.agent.subagent_models[profile] = fallback;
}

namespace {

// What differs between the two kinds of removal.
struct removalKind {
  bool deleting;
  std::string_view label;        // the setting label of refusals and the rebuild
  std::string_view busyAction;   // "... before <busyAction>"
  std::string_view saveAction;   // "save current session before <saveAction>: ..."
  std::string_view snapshotLog;  // the warning logged when a session cannot be saved
};

constexpr removalKind kDeleting{
    .deleting = true,
    .label = "provider",
    .busyAction = "deleting the provider",
    .saveAction = "deleting provider",
    .snapshotLog = "desktop: snapshot before deleting provider failed",
};
constexpr removalKind kRemovingAccess{
    .deleting = false,
    .label = "provider access",
    .busyAction = "removing the provider access",
    .saveAction = "removing provider access",
    .snapshotLog = "desktop: snapshot before removing provider access failed",
};

struct tabModelRead {
  providerRemovalTab tab;
  std::string model;
};

// The open tabs in tab order whose model (default_model for a blank one) uses the provider.
std::vector<providerRemovalTab> providerRemovalTabs(App& app, const config::Config& cfg,
                                                    std::string_view provider) {
  std::vector<tabModelRead> read;
  {
    std::shared_lock lock(app.mu);
    for (const std::string& id : app.orderedTabIDsSnapshotLocked().first) {
      auto it = app.tabs.find(id);
      if (it == app.tabs.end() || !it->second) continue;
      const WorkspaceTab& tab = *it->second;
      read.push_back({{.id = id, .ctrl = tab.Ctrl, .readOnly = tab.ReadOnly}, tab.model});
    }
  }
  std::vector<providerRemovalTab> out;
  for (tabModelRead& r : read) {
    const std::string_view model = base::TrimSpace(r.model);
    if (desktopModelRefsProvider(cfg, model.empty() ? cfg.default_model : model, provider)) {
      out.push_back(std::move(r.tab));
    }
  }
  return out;
}

// Each affected tab that still holds the controller it was recorded with leaves it and moves to
// fallback (the tab list saved with it); the tabs to build again are returned, none when the
// runtime is not started. The recorded controllers are closed first.
std::vector<std::shared_ptr<WorkspaceTab>> retargetProviderRemovalTabs(
    App& app, const std::vector<providerRemovalTab>& affected, const std::string& fallback) {
  for (const providerRemovalTab& a : affected) {
    if (a.ctrl) a.ctrl->Close();
  }
  const bool started = app.shellContext() != nullptr;
  std::vector<std::string> hostKeys;
  std::vector<std::shared_ptr<WorkspaceTab>> rebuild;
  {
    std::unique_lock lock(app.mu);
    for (const providerRemovalTab& a : affected) {
      auto it = app.tabs.find(a.id);
      if (it == app.tabs.end() || !it->second) continue;
      const std::shared_ptr<WorkspaceTab>& tab = it->second;
      // A tab whose controller was replaced meanwhile is someone else's to look after.
      if (tab->Ctrl != a.ctrl) continue;
      tab->Ctrl.reset();
      if (!tab->SharedHostKey.empty()) hostKeys.push_back(std::exchange(tab->SharedHostKey, {}));
      app.supersedeTabBuildLocked(tab);
      tab->model = fallback;
      tab->Label = fallback;
      tab->StartupErr.clear();
      tab->StartupErrLeaseHeld = false;
      if (started) {
        tab->Ready = false;
        app.setSessionRuntimePhaseLocked(tab, kRuntimeStarting, {});
        rebuild.push_back(tab);
      } else {
        tab->Ready = true;
        app.setSessionRuntimePhaseLocked(tab, kRuntimeFailed,
                                         base::NewError("desktop runtime is not started"));
      }
    }
    app.saveTabsLocked();
  }
  for (const std::string& key : hostKeys) app.releaseSharedHost(key);
  return rebuild;
}

base::Error accessWouldStrandError(std::string_view name) {
  return base::NewError(fmt::format(
      "remove provider access: {} is used by open tabs and no other accessible provider exists",
      base::Quote(name)));
}

base::Error removeProviderRetargetingTabs(App& app, std::string_view rawName,
                                          const removalKind& kind) {
  const std::string name = base::Trimmed(rawName);
  if (kind.deleting && name.empty()) return base::NewError("remove provider: empty provider name");

  // Released in reverse: the turn gates, then the admission and rebuild locks.
  base::Releaser runtimeLocks(app.lockRuntimeMutation(kind.label));
  auto gates = app.lockRuntimeTurnGates(kind.label, nullptr);
  if (!gates) return gates.error();
  base::Releaser turnGates(std::move(*gates));

  auto view = app.loadDesktopUserConfigForViewWithCredentials();
  if (!view) return view.error();
  const std::string fallback = kind.deleting ? providerRemovalFallbackRef(*view, name)
                                             : providerAccessFallbackRef(*view, name);

  const std::vector<providerRemovalTab> affected = providerRemovalTabs(app, *view, name);
  for (const providerRemovalTab& a : affected) {
    if (controllerActiveRuntimeWork(a.ctrl.get()).active()) {
      return base::NewError(fmt::format("finish or cancel active work using {} before {}",
                                        base::Quote(name), kind.busyAction));
    }
  }
  if (fallback.empty()) {
    if (kind.deleting && !affected.empty()) {
      return base::NewError(fmt::format(
          "remove provider: {} is used by open tabs and no other configured provider exists",
          base::Quote(name)));
    }
    // Taking the name off the access list would leave these on a provider the desktop no longer
    // allows.
    if (!kind.deleting &&
        (!affected.empty() || desktopModelRefsProvider(*view, view->default_model, name))) {
      return accessWouldStrandError(name);
    }
  }
  if (affected.empty()) {
    if (base::Error busy = app.ensureActiveTabRebuildAllowed(kind.label)) return busy;
  }

  for (const providerRemovalTab& a : affected) {
    if (!a.ctrl || a.readOnly) continue;
    if (base::Error err = a.ctrl->Snapshot()) {
      base::log::Warn(kind.snapshotLog, {{"tab", a.id}, {"provider", name}, {"err", err}});
      return base::Errorf("save current session before {}: {}", kind.saveAction, err);
    }
  }

  if (base::Error err = app.applyConfigOnly([&](config::Config& cfg) -> base::Error {
        if (kind.deleting) {
          if (base::Error removeErr = config::RemoveProvider(cfg, name)) return removeErr;
        } else {
          // The file as it is now: default_model may have moved onto the provider meanwhile.
          if (fallback.empty() && desktopModelRefsProvider(cfg, cfg.default_model, name)) {
            return accessWouldStrandError(name);
          }
          retargetProviderReferences(cfg, name, fallback);
        }
        removeProviderAccess(cfg, {name});
        return {};
      })) {
    return err;
  }

  if (affected.empty()) {
    base::Error err = app.rebuildActiveSettingRuntimeMutationLocked(kind.label);
    if (err && !app.deferredRebuildWarning(kind.label, app.activeTab(), err).second) return err;
    return {};
  }
  // Builds wait for the admission lock, so they begin once this procedure lets it go.
  for (const auto& tab : retargetProviderRemovalTabs(app, affected, fallback)) {
    app.startTabControllerBuild(tab);
  }
  return {};
}

}  // namespace

base::Error App::deleteProviderAndRetargetTabs(std::string_view name) {
  return removeProviderRetargetingTabs(*this, name, kDeleting);
}

base::Error App::removeBuiltInProviderAccessAndRetargetTabs(std::string_view name) {
  return removeProviderRetargetingTabs(*this, name, kRemovingAccess);
}

base::Error App::rebuildActiveSettingRuntimeMutationLocked(std::string_view label) {
  // Every turn gate is held, the active tab's among them.
  const std::shared_ptr<WorkspaceTab> tab = activeTab();
  if (!tab) return shellContext() ? base::NewError("no active tab") : base::Error();
  return rebuildSettingTurnLocked(label, tab, true);
}

base::Error App::DeleteProvider(std::string_view name) {
  base::Error err = deleteProviderAndRetargetTabs(name);
  if (!err) refreshWorkbenchProviderBrokerAsync();
  return err;
}

base::Error App::RemoveProviderAccess(std::string_view name) {
  const std::string trimmed = base::Trimmed(name);
  if (trimmed.empty()) return base::NewError("remove provider access: empty provider name");
  auto view = loadDesktopUserConfigForView();
  if (!view) return view.error();
  const config::ProviderEntry* entry = config::Provider(&*view, trimmed);
  base::Error err = entry != nullptr && !officialProviderKindFromEntry(*entry).empty()
                        ? removeBuiltInProviderAccessAndRetargetTabs(trimmed)
                        : deleteProviderAndRetargetTabs(trimmed);
  if (!err) refreshWorkbenchProviderBrokerAsync();
  return err;
}

void App::bindProviderRemovalOperations(Bridge& bridge) {
  bridge.Bind("DeleteProvider", [this](const std::string& name) { return DeleteProvider(name); });
  bridge.Bind("RemoveProviderAccess",
              [this](const std::string& name) { return RemoveProviderAccess(name); });
}

}  // namespace kestovan::desktop
