// Subagent model selection, identity and store (see subagents.h).
#include "boot/subagents.h"

#include <algorithm>
#include <filesystem>
#include <optional>

#include "base/format.h"
#include "config/effort.h"
#include "config/load/resolve.h"

namespace kestovan::boot {

// Both variants are made from the trimmed name, not from each other. For "code-review" the
// underscored form is new and is added, while the dashed form equals the name and is dropped.
std::vector<std::string> SubagentModelKeys(std::string_view name) {
  const std::string key = base::Trimmed(name);
  if (key.empty()) return {};
  std::string underscored = key;
  std::replace(underscored.begin(), underscored.end(), '-', '_');
  std::string dashed = key;
  std::replace(dashed.begin(), dashed.end(), '_', '-');
  std::vector<std::string> keys{key};
  for (std::string* k : {&underscored, &dashed}) {
    // The search has to finish before the move, which empties the local string.
    if (std::find(keys.begin(), keys.end(), *k) == keys.end()) keys.push_back(std::move(*k));
  }
  return keys;
}

std::string subagentModelRef(const config::Config* cfg, const skill::Skill& s) {
  if (cfg) {
    // List order is the precedence: per-name table, then the skill's own value, then the general
    // setting. The views may point into temporaries, which live until the returned string has been
    // built.
    return firstNonEmpty(
        {agent::profileConfigModel(cfg->agent, s.Name), s.Model, cfg->agent.subagent_model});
  }
  return base::Trimmed(s.Model);
}

std::string subagentEffortRef(const config::Config* cfg, const skill::Skill& s) {
  if (cfg) {
    return firstNonEmpty(
        {agent::profileConfigEffort(cfg->agent, s.Name), s.Effort, cfg->agent.subagent_effort});
  }
  return base::Trimmed(s.Effort);
}

std::string firstNonEmpty(std::initializer_list<std::string_view> texts) {
  return agent::firstNonBlank(texts);
}

agent::ModelEffort subagentEffectiveIdentity(const config::Config* cfg, std::string_view parent_ref,
                                             const config::ProviderEntry* parent_entry,
                                             std::string_view model, std::string_view effort) {
  // Works on a copy, because model and effort are overwritten below and the parent's entry must
  // stay as it is.
  config::ProviderEntry entry = parent_entry ? *parent_entry : config::ProviderEntry{};
  const std::string requested = base::Trimmed(model);
  const std::string ref = requested.empty() ? base::Trimmed(parent_ref) : requested;
  if (cfg && !ref.empty()) {
    if (std::optional<config::ProviderEntry> found = config::ResolveModel(cfg, ref)) {
      // A known reference replaces the whole entry, so the parent's effort does not leak into
      // another provider's result.
      entry = std::move(*found);
    } else if (!requested.empty()) {
      entry.model = requested;
    }
  } else if (!requested.empty()) {
    entry.model = requested;
  }
  // Comes after the entry is settled, since the same word may normalise differently for another
  // entry.
  if (const std::string e = base::Trimmed(effort); !e.empty()) {
    base::Result<std::string> normalised = config::NormalizeEffort(&entry, e);
    entry.effort = normalised ? *normalised : e;
  }
  const std::string name = base::Trimmed(entry.name);
  const std::string entry_model = base::Trimmed(entry.model);
  agent::ModelEffort out;
  if (!name.empty() && !entry_model.empty()) {
    out.Model = name + "/" + entry_model;
  } else if (!name.empty() || !entry_model.empty()) {
    out.Model = name.empty() ? entry_model : name;
  } else {
    // With neither name nor model the reference itself is shown, so a null configuration and entry
    // with parent "main/ref" give "main/ref".
    out.Model = ref;
  }
  out.Effort = base::Trimmed(config::EffectiveEffort(&entry));
  return out;
}

base::Result<agent::SubagentStorePtr> newSubagentStore(std::string_view session_dir,
                                                       base::Clock& clock) {
  // Checked before the path is joined, as an empty session folder would otherwise yield the
  // relative path "subagents" under the current directory.
  if (base::TrimSpace(session_dir).empty()) return agent::SubagentStorePtr{};
  const std::string folder =
      (std::filesystem::path(session_dir) / agent::kSubagentsFolder).string();
  agent::SubagentStorePtr store = agent::NewSubagentStore(folder, clock);
  // Runs before the store is handed out, so callers do not meet stale runs still marked as
  // running.
  if (agent::SubagentCleanupResult r = agent::CleanupStaleRunning(store); r.Err) {
    return base::Fail(base::Errorf("cleanup stale subagents: {}", r.Err));
  }
  return store;
}

}  // namespace kestovan::boot
