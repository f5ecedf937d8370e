// The model and subagent settings of the settings page: the default, planner and subagent
// models, the subagent efforts (also per subagent profile), the subagent limits, the default
// tool approval mode of new sessions, and the two retired switches that are only accepted.
#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/format.h"
#include "boot/subagents.h"
#include "config/config.h"
#include "config/edit/setters.h"
#include "config/effort.h"
#include "config/load/resolve.h"
#include "desktop/app.h"
#include "desktop/rebuild_errors.h"
#include "desktop/settings_setters.h"
#include "desktop/tab.h"

namespace kestovan::desktop {

base::Result<std::string> selectableDesktopModelRef(const config::Config& cfg,
                                                    std::string_view ref) {
  const std::optional<config::ProviderEntry> entry = config::ResolveModel(&cfg, ref);
  if (!entry) return base::Fail(base::Errorf("unknown model {}", base::Quote(ref)));
  if (!modelProviderAccessAllowed(cfg.desktop.provider_access, entry->name)) {
    return base::Fail(base::Errorf("model {} is not available because provider {} is not added",
                                   base::Quote(ref), base::Quote(entry->name)));
  }
  if (!config::Configured(&*entry)) {
    return base::Fail(base::Errorf("model {} is not available because provider {} has no key",
                                   base::Quote(ref), base::Quote(entry->name)));
  }
  return entry->name + "/" + entry->model;
}

void setSubagentOverride(config::StringMap& table, std::string_view name, std::string value) {
  for (const std::string& key : boot::SubagentModelKeys(name)) table.erase(key);
  if (!value.empty()) table[base::Trimmed(name)] = std::move(value);
}

namespace {

// A model reference setting's value: empty for an empty request (the setting cleared), else the
// selectable reference.
base::Result<std::string> selectedModelRefOrNone(const config::Config& cfg,
                                                 const std::string& requested) {
  if (requested.empty()) return std::string();
  return selectableDesktopModelRef(cfg, requested);
}

// The effort normalised for the provider that serves model ("unknown subagent model %q" when
// none does; the provider's usage text for an effort it does not take).
base::Result<std::string> subagentEffortFor(const config::Config& cfg, const std::string& model,
                                            std::string_view effort) {
  const std::optional<config::ProviderEntry> entry = config::ResolveModel(&cfg, model);
  if (!entry) return base::Fail(base::Errorf("unknown subagent model {}", base::Quote(model)));
  return config::NormalizeEffort(&*entry, effort);
}

// The first value stored under a key form of the name that is not blank.
std::string subagentOverride(const config::StringMap& table, std::string_view name) {
  for (const std::string& key : boot::SubagentModelKeys(name)) {
    auto it = table.find(key);
    if (it != table.end() && !base::TrimSpace(it->second).empty()) return it->second;
  }
  return "";
}

std::string trimmedOr(std::string_view value, std::string_view fallback) {
  const std::string_view t = base::TrimSpace(value);
  return std::string(t.empty() ? fallback : t);
}

}  // namespace

// The tab's model is set before the change so that the rebuild builds with it; the tab taken
// at the start is the one updated and restored, even when another tab becomes active meanwhile.
base::Error App::SetDefaultModel(std::string_view ref) {
  const std::shared_ptr<WorkspaceTab> tab = activeTab();
  if (!tab) return base::NewError("no active tab");
  const std::string requested(ref);
  std::string previous;
  {
    std::unique_lock lock(mu);
    previous = tab->model;
    tab->model = requested;
  }
  base::Error err = applyConfigChange("settings", [&](config::Config& cfg) -> base::Error {
    auto selected = selectableDesktopModelRef(cfg, requested);
    if (!selected) return selected.error();
    if (base::Error set = config::SetDefaultModel(cfg, *selected)) return set;
    std::unique_lock lock(mu);
    tab->model = *selected;
    return {};
  });
  if (err) {
    std::unique_lock lock(mu);
    tab->model = previous;
  }
  return err;
}

// The configuration's SetPlannerModel takes a provider name; the page stores a model reference,
// which every reader of planner_model resolves.
base::Error App::SetPlannerModel(std::string_view ref) {
  const std::string requested(ref);
  return applyConfigChange("settings", [&](config::Config& cfg) -> base::Error {
    auto value = selectedModelRefOrNone(cfg, requested);
    if (!value) return value.error();
    cfg.agent.planner_model = std::move(*value);
    return {};
  });
}

base::Error App::SetSubagentModel(std::string_view ref) {
  const std::string requested = base::Trimmed(ref);
  return applyConfigChange("settings", [&](config::Config& cfg) -> base::Error {
    auto value = selectedModelRefOrNone(cfg, requested);
    if (!value) return value.error();
    cfg.agent.subagent_model = std::move(*value);
    return {};
  });
}

// Only an exact "auto" clears: "Auto" is validated as an effort like any other word.
base::Error App::SetSubagentEffort(std::string_view effort) {
  const std::string requested = base::Trimmed(effort);
  return applyConfigChange("settings", [&](config::Config& cfg) -> base::Error {
    if (requested.empty() || requested == "auto") {
      cfg.agent.subagent_effort.clear();
      return {};
    }
    auto normalized =
        subagentEffortFor(cfg, trimmedOr(cfg.agent.subagent_model, cfg.default_model), requested);
    if (!normalized) return normalized.error();
    cfg.agent.subagent_effort = std::move(*normalized);
    return {};
  });
}

base::Error App::SetSubagentProfileModel(std::string_view name, std::string_view ref) {
  const std::string profile = base::Trimmed(name);
  if (profile.empty()) return base::NewError("name is required");
  const std::string requested = base::Trimmed(ref);
  return applyConfigChange("settings", [&](config::Config& cfg) -> base::Error {
    auto value = selectedModelRefOrNone(cfg, requested);
    if (!value) return value.error();
    setSubagentOverride(cfg.agent.subagent_models, profile, std::move(*value));
    return {};
  });
}

base::Error App::SetSubagentProfileEffort(std::string_view name, std::string_view effort) {
  const std::string profile = base::Trimmed(name);
  if (profile.empty()) return base::NewError("name is required");
  const std::string requested = base::Trimmed(effort);
  return applyConfigChange("settings", [&](config::Config& cfg) -> base::Error {
    if (requested.empty() || requested == "auto") {
      setSubagentOverride(cfg.agent.subagent_efforts, profile, "");
      return {};
    }
    std::string model = subagentOverride(cfg.agent.subagent_models, profile);
    if (model.empty()) model = trimmedOr(cfg.agent.subagent_model, cfg.default_model);
    auto normalized = subagentEffortFor(cfg, model, requested);
    if (!normalized) return normalized.error();
    setSubagentOverride(cfg.agent.subagent_efforts, profile, std::move(*normalized));
    return {};
  });
}

base::Error App::SetMaxSubagentDepth(int64_t depth) {
  return applyConfigChange("settings", [depth](config::Config& cfg) {
    config::SetMaxSubagentDepth(cfg, depth);
    return base::Error();
  });
}

base::Error App::SetMaxSubagentConcurrency(int64_t n) {
  return applyConfigChange("settings", [n](config::Config& cfg) {
    config::SetMaxSubagentConcurrency(cfg, n);
    return base::Error();
  });
}

base::Error App::SetMaxParallelWriters(int64_t n) {
  return applyConfigChange("settings", [n](config::Config& cfg) {
    config::SetMaxParallelWriters(cfg, n);
    return base::Error();
  });
}

// On a throwaway default configuration: nothing is saved and the view always shows "off".
base::Error App::SetAutoPlan(std::string_view mode) {
  config::Config scratch = config::Default();
  return config::SetAutoPlan(scratch, mode);
}

// Save only: sessions the desktop creates afterwards read it.
base::Error App::SetDefaultToolApprovalMode(std::string_view mode) {
  return applyConfigOnly([mode = std::string(mode)](config::Config& cfg) {
    return config::SetDesktopDefaultToolApprovalMode(cfg, mode);
  });
}

base::Error App::SetDefaultAutoRecoveryCheckpoint(bool /*on*/) { return {}; }

}  // namespace kestovan::desktop
