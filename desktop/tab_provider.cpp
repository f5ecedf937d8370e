// Which provider entry and which model reference a tab uses now: the tab's own model (else the
// configuration's default) resolved in the configuration of the tab's workspace root.
#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/format.h"
#include "config/config.h"
#include "config/load/load.h"
#include "config/load/resolve.h"
#include "config/load/upgrades.h"
#include "desktop/app.h"
#include "desktop/tab.h"

namespace kestovan::desktop {

namespace {

base::Error unknownModel(std::string_view ref) {
  return base::NewError(fmt::format("unknown model {}", base::Quote(ref)));
}

// The tab's model, else the configuration's default; legacy provider tables that reference
// uses are brought to their current form first (in memory only).
std::string tabModelRef(config::Config& cfg, std::string_view tabModel) {
  std::string model(base::TrimSpace(tabModel));
  if (model.empty()) model = cfg.default_model;
  config::normalizeLegacyMimoCustomProvidersForRefs(&cfg, {model});
  return model;
}

}  // namespace

base::Result<config::ProviderEntry> App::currentProviderEntryForTab(std::string_view tabID) {
  std::shared_ptr<WorkspaceTab> tab = tabByID(tabID);
  if (tab) (void)reconcileTabWithPinnedSessionMeta(tab);
  std::string root, model;
  std::optional<std::string> effort;
  if (tab) {
    std::shared_lock lock(mu);
    root = tab->WorkspaceRoot;
    model = tab->model;
    effort = tab->effort;
  }
  auto cfg = config::LoadForRoot(root);
  if (!cfg) return base::Fail(cfg.error());
  model = tabModelRef(*cfg, model);
  const config::ModelChoice choice = config::ResolveModelWithFallback(&*cfg, model);
  if (!choice.ok) return base::Fail(unknownModel(model));
  std::optional<config::ProviderEntry> entry = config::ResolveModel(&*cfg, choice.ref);
  if (!entry) return base::Fail(unknownModel(choice.ref));
  if (effort) entry->effort = *effort;
  return std::move(*entry);
}

base::Result<std::pair<std::string, bool>> App::resolvedModelForTab(
    const std::shared_ptr<WorkspaceTab>& tab) {
  if (!tab) return base::Fail(base::NewError("no active tab"));
  std::string root, model;
  {
    std::shared_lock lock(mu);
    root = tab->WorkspaceRoot;
    model = tab->model;
  }
  auto cfg = config::LoadForRoot(root);
  if (!cfg) return base::Fail(cfg.error());
  model = tabModelRef(*cfg, model);
  const config::ModelChoice choice = config::ResolveModelWithFallback(&*cfg, model);
  if (!choice.ok) return base::Fail(unknownModel(model));
  return std::pair<std::string, bool>(choice.ref, choice.derived);
}

}  // namespace kestovan::desktop
