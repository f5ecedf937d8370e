// The provider setup session: a working copy of one configuration file, every edit applied to it
// at once and recorded as an operation that states what it changed from and to, so that the
// commit (setup_commit.cpp) can replay the edits onto a fresh copy of the file.
#include "cli/setup_session.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <utility>

#include "base/format.h"
#include "config/credentials/credential_sources.h"
#include "config/credentials/credentials.h"
#include "config/edit/setters.h"
#include "config/inspect.h"
#include "config/load/resolve.h"
#include "config/pricing/pricing.h"
#include "control/submit.h"
#include "i18n/i18n.h"
#include "paths/locations.h"

namespace kestovan::cli {

namespace {

// A detached copy that carries only what a configuration file declares.
config::ProviderEntry snapshotProvider(const config::ProviderEntry& entry) {
  config::ProviderEntry copy = entry;
  copy.resolved_api_key.clear();
  copy.api_key_source = {};
  copy.persisted_official_currency.clear();
  copy.model_vision_override.reset();
  return copy;
}

const config::StringList& accessList(const config::Config& cfg) {
  static const config::StringList kEmpty;
  return cfg.desktop.provider_access ? *cfg.desktop.provider_access : kEmpty;
}

providerSetupOperation providerOperation(std::string name,
                                         std::optional<config::ProviderEntry> before,
                                         std::optional<config::ProviderEntry> after) {
  providerSetupOperation op;
  op.kind = providerSetupOperationKind::opProvider;
  op.providerName = std::move(name);
  if (before) op.beforeProvider = snapshotProvider(*before);
  if (after) op.afterProvider = snapshotProvider(*after);
  return op;
}

}  // namespace

std::unique_ptr<providerSetupSession> newProviderSetupSessionForPath(config::Config cfg,
                                                                     std::string_view path) {
  auto s = std::make_unique<providerSetupSession>();
  s->cfg = std::move(cfg);
  s->resetOriginalProviders();
  s->originalDefault = s->cfg.default_model;
  s->projectScoped = !paths::IsUserConfigPath(path);
  auto decl = config::InspectConfigFileDeclarations(path);
  if (decl) {
    s->accessDeclared = decl->declares_provider_access;
    s->declaredProviders = decl->provider_names;
  } else {
    // Unknown: never treat the list as the legacy undeclared one.
    s->accessDeclared = true;
  }
  return s;
}

void providerSetupSession::resetOriginalProviders() {
  originalProviders.clear();
  for (const config::ProviderEntry& p : cfg.providers) originalProviders[p.name] = p;
}

void providerSetupSession::applyOrcaLumeOfficialDefaultPricing() {
  std::map<std::string, config::ProviderEntry> before;
  for (const config::ProviderEntry& p : cfg.providers) before[p.name] = p;
  config::ApplyOrcaLumeOfficialDefaultPricing(&cfg);
  for (const config::ProviderEntry& p : cfg.providers) {
    auto it = before.find(p.name);
    if (it == before.end()) {
      operations.push_back(providerOperation(p.name, std::nullopt, p));
      continue;
    }
    if (!config::ProviderEntriesConfigEqual(it->second, p)) {
      operations.push_back(providerOperation(p.name, it->second, p));
    }
    before.erase(it);
  }
  for (const auto& [name, entry] : before) {
    operations.push_back(providerOperation(name, entry, std::nullopt));
  }
}

void providerSetupSession::setLanguage(std::string_view code) {
  if (cfg.language == code) return;
  providerSetupOperation op;
  op.kind = providerSetupOperationKind::opLanguage;
  op.beforeString = cfg.language;
  op.afterString = std::string(code);
  operations.push_back(std::move(op));
  cfg.language = std::string(code);
}

void providerSetupSession::replaceProviderRecorded(const config::ProviderEntry& repaired) {
  config::ProviderEntry* current = config::Provider(&cfg, repaired.name);
  std::optional<config::ProviderEntry> before;
  if (current != nullptr) {
    before = *current;
    *current = repaired;
  } else {
    cfg.providers.push_back(repaired);
  }
  operations.push_back(providerOperation(repaired.name, before, repaired));
}

base::Error providerSetupSession::upsert(const std::vector<config::ProviderEntry>& entries) {
  for (const config::ProviderEntry& entry : entries) {
    std::optional<config::ProviderEntry> before;
    if (const config::ProviderEntry* p = config::Provider(&cfg, entry.name)) before = *p;
    if (base::Error err = config::UpsertProvider(cfg, entry)) return err;
    const config::ProviderEntry* stored = config::Provider(&cfg, entry.name);
    if (stored == nullptr) continue;  // UpsertProvider stores under the entry's name
    const config::ProviderEntry after = *stored;
    if (!before || !config::ProviderEntriesConfigEqual(*before, after)) {
      operations.push_back(providerOperation(entry.name, before, after));
    }
    removed.erase(entry.name);
    repairDanglingDefaultFor(after);
  }
  return {};
}

base::Error providerSetupSession::add(const std::vector<config::ProviderEntry>& entries) {
  std::set<std::string> names;
  for (const config::ProviderEntry& p : cfg.providers) names.insert(p.name);
  for (const config::ProviderEntry& entry : entries) {
    if (!names.insert(entry.name).second) {
      return base::NewError(
          control::fillCatalogueText(i18n::Current()->SetupProviderExistsFmt, {entry.name}));
    }
  }
  return upsert(entries);
}

base::Error providerSetupSession::remove(std::string_view name) {
  const config::ProviderEntry* p = config::Provider(&cfg, name);
  if (p == nullptr) return base::NewError("remove provider: no provider " + base::Quote(name));
  const config::ProviderEntry before = *p;
  // RemoveProvider's own moves of model references are not recorded: replaying the removal on
  // the fresh copy makes the same moves there.
  if (base::Error err = config::RemoveProvider(cfg, name)) return err;
  operations.push_back(providerOperation(std::string(name), before, std::nullopt));
  removeProviderAccess(name);
  if (originalProviders.contains(std::string(name))) removed.insert(std::string(name));
  return {};
}

void providerSetupSession::repairDanglingDefaultFor(const config::ProviderEntry& entry) {
  if (!config::ModelRefsProvider(cfg.default_model, entry.name) || !providerSetupHasModel(entry) ||
      config::ResolveModel(&cfg, cfg.default_model)) {
    return;
  }
  if (base::Error e = setDefaultModel(entry.name)) {
    (err != nullptr ? *err : std::cerr) << e.Message() << "\n";
  }
}

void providerSetupSession::addProviderAccess(const std::vector<config::ProviderEntry>& entries) {
  if (entries.empty()) return;
  config::StringList previous = accessList(cfg);
  if (!accessDeclared && accessList(cfg).empty()) {
    providerSetupFillAccess(cfg, projectScoped, declaredProviders);
    accessDeclared = true;
    providerSetupOperation op;
    op.kind = providerSetupOperationKind::opAccessDeclared;
    op.projectScoped = projectScoped;
    operations.push_back(std::move(op));
    previous = accessList(cfg);
  }
  config::StringList list = accessList(cfg);
  for (const config::ProviderEntry& entry : entries) {
    std::string name = base::Trimmed(entry.name);
    if (name.empty() || providerSetupAccessContains(list, name)) continue;
    list.push_back(std::move(name));
  }
  cfg.desktop.provider_access = std::move(list);
  accessDeclared = true;
  recordAccessTransition(previous);
}

void providerSetupSession::removeProviderAccess(std::string_view name) {
  const std::string target = base::Trimmed(name);
  if (target.empty() || accessList(cfg).empty()) return;
  const config::StringList previous = accessList(cfg);
  config::StringList kept;
  for (const std::string& item : previous) {
    if (base::TrimSpace(item) != target) kept.push_back(item);
  }
  cfg.desktop.provider_access = std::move(kept);
  recordAccessTransition(previous);
}

void providerSetupSession::recordAccessTransition(const config::StringList& previous) {
  const config::StringList& current = accessList(cfg);
  std::vector<std::string> candidates;
  for (const config::StringList* list : {&previous, &current}) {
    for (const std::string& item : *list) {
      std::string name = base::Trimmed(item);
      if (name.empty() || std::find(candidates.begin(), candidates.end(), name) != candidates.end())
        continue;
      candidates.push_back(std::move(name));
    }
  }
  for (const std::string& name : candidates) {
    const bool was = providerSetupAccessContains(previous, name);
    const bool is = providerSetupAccessContains(current, name);
    if (was == is) continue;
    providerSetupOperation op;
    op.kind = providerSetupOperationKind::opAccessMember;
    op.accessName = name;
    op.beforeBool = was;
    op.afterBool = is;
    operations.push_back(std::move(op));
  }
}

base::Error providerSetupSession::setCredential(std::string_view key_env, std::string_view value) {
  const std::string key = base::Trimmed(key_env);
  if (!config::IsValidCredentialKey(key)) {
    return base::NewError("invalid API key variable name " + base::Quote(key_env));
  }
  if (value.find_first_of("\r\n") != std::string_view::npos) {
    return base::NewError("API key for " + key + " contains a newline");
  }
  // What the credentials file cannot hold is refused now, so a staged key is never dropped
  // unseen at save time.
  if (base::Error err = config::CheckStorableCredentialValue(key, value)) return err;
  pendingCredentials[key] = std::string(value);
  return {};
}

base::Error providerSetupSession::setDefaultModel(std::string_view ref) {
  const std::string before = cfg.default_model;
  if (base::Error err = config::SetDefaultModel(cfg, ref)) return err;
  if (cfg.default_model != before) {
    providerSetupOperation op;
    op.kind = providerSetupOperationKind::opDefaultModel;
    op.beforeString = before;
    op.afterString = cfg.default_model;
    operations.push_back(std::move(op));
  }
  return {};
}

bool providerSetupSession::providerUsable(const config::ProviderEntry* entry) const {
  if (entry == nullptr || !providerSetupHasModel(*entry)) return false;
  return config::Configured(entry) ||
         pendingCredentials.contains(base::Trimmed(entry->api_key_env));
}

bool providerSetupSession::defaultModelUsable() const {
  auto resolved = config::ResolveModel(&cfg, cfg.default_model);
  return resolved && providerUsable(&*resolved);
}

void providerSetupSession::promoteDefaultToNewProviders(
    const std::vector<config::ProviderEntry>& entries) {
  if (defaultModelUsable()) return;
  for (const config::ProviderEntry& entry : entries) {
    const config::ProviderEntry* p = config::Provider(&cfg, entry.name);
    if (p == nullptr || !providerUsable(p)) continue;
    if (!setDefaultModel(entry.name)) return;
  }
}

std::vector<std::string> providerSetupSession::credentialLines() const {
  std::vector<std::string> lines;
  // pendingCredentials is ordered by key variable, bytewise.
  for (const auto& [key, value] : pendingCredentials) {
    lines.push_back(config::formatCredentialLine(key, value));
  }
  return lines;
}

std::vector<std::string> providerSetupSession::summary() const {
  const auto texts = i18n::Current();
  std::vector<std::string> added, edited;
  for (const config::ProviderEntry& p : cfg.providers) {
    auto it = originalProviders.find(p.name);
    if (it == originalProviders.end()) {
      added.push_back(p.name);
    } else if (!providerSetupEqual(it->second, p)) {
      edited.push_back(p.name);
    }
  }
  std::vector<std::string> lines;
  if (!added.empty()) {
    lines.push_back(control::fillCatalogueText(texts->SetupSummaryAddedFmt,
                                               {fmt::format("{}", fmt::join(added, ", "))}));
  }
  if (!edited.empty()) {
    lines.push_back(control::fillCatalogueText(texts->SetupSummaryEditedFmt,
                                               {fmt::format("{}", fmt::join(edited, ", "))}));
  }
  if (!removed.empty()) {
    // std::set keeps the names in byte order.
    lines.push_back(control::fillCatalogueText(texts->SetupSummaryRemovedFmt,
                                               {fmt::format("{}", fmt::join(removed, ", "))}));
  }
  if (cfg.default_model != originalDefault) {
    lines.push_back(control::fillCatalogueText(texts->SetupSummaryDefaultFmt, {cfg.default_model}));
  }
  if (!pendingCredentials.empty()) {
    lines.push_back(control::fillCatalogueText(texts->SetupSummaryKeysFmt,
                                               {std::to_string(pendingCredentials.size())}));
  }
  if (lines.empty()) lines.emplace_back(texts->SetupSummaryNoChanges);
  return lines;
}

bool providerSetupEqual(const config::ProviderEntry& a, const config::ProviderEntry& b) {
  // The models lists compare as their items joined with NUL (a list of one empty item equals an
  // empty list).
  auto joined = [](const config::StringList& list) {
    std::string out;
    for (size_t i = 0; i < list.size(); ++i) {
      if (i > 0) out.push_back('\0');
      out += list[i];
    }
    return out;
  };
  return a.name == b.name && a.kind == b.kind && a.base_url == b.base_url && a.model == b.model &&
         joined(a.models) == joined(b.models) && a.default_model == b.default_model &&
         a.api_key_env == b.api_key_env;
}

bool providerSetupHasModel(const config::ProviderEntry& entry) {
  return !entry.models.empty() || !entry.model.empty();
}

void providerSetupFillAccess(config::Config& cfg, bool project_scoped,
                             const config::StringList& declared) {
  config::StringList list;
  if (project_scoped) {
    for (const std::string& name : declared) {
      const config::ProviderEntry* p = config::Provider(&cfg, name);
      if (p != nullptr && config::Configured(p) && providerSetupHasModel(*p)) list.push_back(name);
    }
  }
  cfg.desktop.provider_access = std::move(list);
  if (!project_scoped) config::NormalizeLegacyDesktopProviderAccess(&cfg);
}

bool providerSetupAccessContains(const config::StringList& list, std::string_view name) {
  const std::string_view target = base::TrimSpace(name);
  if (target.empty()) return false;  // empty elements count as absent
  return std::any_of(list.begin(), list.end(),
                     [&](const std::string& item) { return base::TrimSpace(item) == target; });
}

}  // namespace kestovan::cli
