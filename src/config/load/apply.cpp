/*
 * Turns each configuration path into a decoded layer, then hands that layer either to the
 * key-by-key application over a Config or to one of the section merges. readConfigFileLayer does
 * the disk work and stores a failure inside the layer, so a caller learns of it only when
 * applyConfigFileLayer or a merge asks for MergeError or SectionError. Application decodes
 * layer.doc over the caller's record, while the merges build fresh lists from what each file
 * declared alone. The overloads that take paths read their own layers and pass them on as
 * pointers.
 */
#include "config/load/apply.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/format.h"
#include "base/log.h"
#include "config/editlock.h"
#include "config/effort.h"
#include "config/load_workspace.h"
#include "config/mcp/project.h"
#include "config/pricing/pricing.h"
#include "config/retired.h"
#include "config/tomlfile.h"
#include "paths/locations.h"

namespace kestovan::config {
namespace {

// Fills the layer step by step and stops at the first failure, so read_error can sit beside a
// filled text or doc. Callers must test ok() or an error method before relying on alone or meta.
void decodeLayer(ConfigFileLayer& layer) {
  // A project file is read as the resolution left it, never through a link put there since.
  auto text = layer.user ? ReadConfigFileUTF8(layer.resolved) : readProjectFileUTF8(layer.resolved);
  if (!text) {
    layer.read_error = text.error();
    return;
  }
  layer.text = std::move(*text);
  auto doc = ParseTOML(layer.text);
  if (!doc) {
    layer.read_error = doc.error();
    return;
  }
  layer.doc = std::move(*doc);
  auto meta = DecodeTOML(*layer.doc, layer.alone);
  if (!meta) {
    layer.read_error = meta.error();
    return;
  }
  layer.meta = std::move(*meta);
  // Marking works on a copy, so layer.alone keeps the providers exactly as decoded; only
  // marked_providers carries the currency marks.
  if (layer.meta.IsDefined({"providers"})) {
    Config marked = layer.alone;
    markPersistedOrcaLumeOfficialPricing(&marked);
    layer.marked_providers = std::move(marked.providers);
  }
}

std::vector<ConfigFileLayer> readLayers(const std::vector<std::string>& paths) {
  std::vector<ConfigFileLayer> out;
  out.reserve(paths.size());
  for (const std::string& p : paths) out.push_back(readConfigFileLayer(p));
  return out;
}

// The pointers borrow from the vector given, which must outlive the result and must not grow
// meanwhile. The callers below keep it in a local variable for that reason.
std::vector<const ConfigFileLayer*> pointers(const std::vector<ConfigFileLayer>& layers) {
  std::vector<const ConfigFileLayer*> out;
  for (const ConfigFileLayer& l : layers) out.push_back(&l);
  return out;
}

}  // namespace

// At most one of the two errors is set: a failed lookup returns from readConfigFileLayer before
// any reading starts.
base::Error ConfigFileLayer::MergeError() const {
  if (stat_error) return stat_error;
  if (read_error) return base::Errorf("config {}: {}", path, read_error);
  return {};
}

base::Error ConfigFileLayer::SectionError() const {
  if (stat_error) return base::Errorf("config {}: {}", path, stat_error);
  if (read_error) return base::Errorf("config {}: {}", path, read_error);
  return {};
}

ConfigFileLayer readConfigFileLayer(std::string_view path, bool runtime) {
  ConfigFileLayer layer;
  layer.path = std::string(path);
  layer.user = paths::isUserConfigPath(path);
  auto st = statConfigPath(path);
  if (!st) {
    layer.stat_error = st.error();
    return layer;
  }
  layer.resolved = st->path;
  layer.exists = st->exists;
  if (!layer.exists) return layer;
  decodeLayer(layer);
  // Retired tier lines go only from a file that decodes: a broken file is left for the user.
  if (runtime && layer.ok() && stripLegacyMCPTierLines(layer.text).second) {
    // The loader carries no context yet: the migration's lock wait is bounded by its own limit.
    auto migrated = migrateLegacyMCPTiersFile(base::Background(), path);
    // Neither outcome fails the load. After an error, or when the migration reports no change, the
    // layer decoded above is returned as it stands.
    if (!migrated) {
      base::log::Warn("config: legacy mcp tier migration failed",
                      {{"path", std::string(path)}, {"err", migrated.error()}});
    } else if (*migrated) {
      // The text in memory predates the rewrite, so the file is read again. Passing false keeps
      // this from starting another migration, and if the second read fails the first layer still
      // serves.
      ConfigFileLayer again = readConfigFileLayer(path, false);
      if (again.ok()) return again;
    }
  }
  return layer;
}

base::Error applyConfigFileLayer(Config& cfg, const ConfigFileLayer& layer) {
  if (base::Error err = layer.MergeError()) return err;
  if (!layer.exists) return {};
  // The layer decoded alone, so its document is there; its keys are known already.
  auto meta = DecodeTOMLValues(*layer.doc, cfg);
  if (!meta) return base::Errorf("config {}: {}", layer.path, meta.error());
  // Which scope set each key: project values expand without the user's credentials.
  for (const StringList& key : layer.meta.keys) {
    if (layer.user) {
      cfg.project_keys.erase(key);
    } else {
      cfg.project_keys.insert(key);
    }
  }
  if (layer.meta.IsDefined({"providers"})) {
    // DecodeTOMLValues fills cfg.providers from the document, without the marks computed in
    // decodeLayer. They are carried over here by trimmed name, and an entry without a match gets
    // an empty mark instead of keeping an older one.
    std::map<std::string, std::string, std::less<>> currency;
    for (const ProviderEntry& p : layer.marked_providers) {
      currency[providerMergeKey(p)] = p.persisted_official_currency;
    }
    for (ProviderEntry& p : cfg.providers) {
      auto it = currency.find(providerMergeKey(p));
      p.persisted_official_currency = it == currency.end() ? std::string() : it->second;
    }
  }
  return {};
}

base::Error mergeFile(Config& cfg, std::string_view path) {
  return applyConfigFileLayer(cfg, readConfigFileLayer(path, false));
}

base::Error mergeRuntimeTOMLFile(Config& cfg, std::string_view path) {
  return applyConfigFileLayer(cfg, readConfigFileLayer(path, true));
}

// Names are compared exactly, without trimming. With p and q in the user file and p in the project
// file, the result is p, q: p keeps its first position but takes the project's command line and
// source.
base::Result<std::vector<PluginEntry>> mergeTOMLPluginLayers(
    const std::vector<const ConfigFileLayer*>& layers) {
  std::vector<PluginEntry> out;
  for (const ConfigFileLayer* layer : layers) {
    if (base::Error err = layer->SectionError()) return base::Fail(err);
    if (!layer->exists) continue;
    const std::string_view source = layer->user ? MCPSourceUserConfig : MCPSourceProjectConfig;
    for (const PluginEntry& declared : layer->alone.plugins) {
      PluginEntry entry = NormalizePluginCommandLine(declared).plugin;
      entry.source = std::string(source);
      auto same = std::find_if(out.begin(), out.end(),
                               [&](const PluginEntry& e) { return e.name == entry.name; });
      if (same != out.end()) {
        *same = std::move(entry);
      } else {
        out.push_back(std::move(entry));
      }
    }
  }
  return out;
}

base::Result<std::vector<PluginEntry>> mergeTOMLPlugins(const std::vector<std::string>& paths) {
  auto layers = readLayers(paths);
  return mergeTOMLPluginLayers(pointers(layers));
}

// The sources map records which scope currently holds each name and so decides every clash. A
// project x followed by a user x moves the project entry to shadowed and puts the user's in the
// same slot; in the opposite order the project entry goes straight to shadowed. Two entries of one
// scope match neither branch, so the later one is dropped from providers, though it still appears
// in declarations.
base::Result<ProviderMerge> mergeTOMLProviderLayers(
    const std::vector<const ConfigFileLayer*>& layers) {
  ProviderMerge out;
  for (const ConfigFileLayer* layer : layers) {
    if (base::Error err = layer->SectionError()) return base::Fail(err);
    // An empty provider list counts like none at all: declared stays false unless some file
    // contributes an entry.
    if (!layer->exists || layer->marked_providers.empty()) continue;
    const std::string scope = providerSourceForPath(layer->path);
    const bool user = scope == "user";
    out.declared = true;
    // Entries are taken by value: the layer is const and may serve other merges, while the
    // normalisation and the moves below change the entry.
    for (ProviderEntry entry : layer->marked_providers) {
      normalizeProviderEffortFields(&entry);
      (user ? out.declarations.user : out.declarations.project).push_back(entry);
      const std::string key = providerMergeKey(entry);
      auto seen = out.sources.find(key);
      if (seen == out.sources.end()) {
        out.sources[key] = scope;
        out.providers.push_back(std::move(entry));
      } else if (seen->second == "project" && user) {
        auto pos = std::find_if(out.providers.begin(), out.providers.end(),
                                [&](const ProviderEntry& p) { return providerMergeKey(p) == key; });
        // The old entry has to leave the slot before the user's entry is moved into it, or the
        // shadowed project table would be lost.
        out.shadowed.push_back(std::move(*pos));
        *pos = std::move(entry);
        seen->second = "user";
      } else if (seen->second == "user" && !user) {
        out.shadowed.push_back(std::move(entry));
      }
    }
  }
  return out;
}

base::Result<ProviderMerge> mergeTOMLProviders(const std::vector<std::string>& paths) {
  auto layers = readLayers(paths);
  return mergeTOMLProviderLayers(pointers(layers));
}

base::Result<ProviderAccessMerge> mergeTOMLProviderAccessLayers(
    const std::vector<const ConfigFileLayer*>& layers) {
  ProviderAccessMerge out;
  // Shared by all files, so a name listed in the user file is not added again by a project file.
  std::set<std::string, std::less<>> taken;
  for (const ConfigFileLayer* layer : layers) {
    if (base::Error err = layer->SectionError()) return base::Fail(err);
    // The test is whether the key is defined, not whether it has names: an empty list in a file
    // still sets declared and adds nothing.
    if (!layer->exists || !layer->meta.IsDefined({"desktop", "provider_access"})) continue;
    out.declared = true;
    for (const std::string& raw : layer->alone.desktop.provider_access.value_or(StringList{})) {
      std::string name(base::TrimSpace(raw));
      if (name.empty() || !taken.insert(name).second) continue;
      out.names.push_back(std::move(name));
    }
  }
  return out;
}

base::Result<ProviderAccessMerge> mergeTOMLProviderAccess(const std::vector<std::string>& paths) {
  auto layers = readLayers(paths);
  return mergeTOMLProviderAccessLayers(pointers(layers));
}

std::string providerSourceForPath(std::string_view path) {
  return paths::isUserConfigPath(path) ? "user" : "project";
}

std::string providerMergeKey(const ProviderEntry& entry) {
  return std::string(base::TrimSpace(entry.name));
}

}  // namespace kestovan::config
