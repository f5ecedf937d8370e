/*
 * Keeps an agent's tools in a hash map from name to tool and canonical schema, next to a vector of
 * the same names in first-insertion order. The two must hold the same names: Add and the prefix
 * removals change both under one exclusive lock, which lets readers walk the vector and call at()
 * on the map without a check. Suspended prefixes sit in a third map that Add consults before
 * storing.
 */
#include "tool/registry.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "base/format.h"
#include "provider/schema.h"

namespace kestovan::tool {

void Registry::Add(ToolPtr t) {
  if (!t) return;
  std::string name = t->Name();
  // Canonical bytes once per Add, not per request; computed before taking the lock since it
  // depends on the tool alone.
  std::string canon = provider::CanonicalizeSchema(t->Schema());
  std::unique_lock lock(mu_);
  // Checked under the exclusive lock, so an Add that computed its schema before a concurrent
  // SuspendPrefix is still refused once that call is done.
  for (const auto& [prefix, on] : suspended_) {
    if (on && name.starts_with(prefix)) return;
  }
  // For a known name try_emplace leaves the entry alone and inserted is false, so only the tool
  // and its bytes are replaced and order_ gains no duplicate.
  auto [it, inserted] = tools_.try_emplace(name);
  if (inserted) order_.push_back(name);
  it->second = Entry{std::move(t), std::move(canon)};
}

ToolPtr Registry::Get(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = tools_.find(std::string(name));
  return it == tools_.end() ? nullptr : it->second.tool;
}

std::vector<std::string> Registry::Names() const {
  std::shared_lock lock(mu_);
  return order_;
}

size_t Registry::Len() const {
  std::shared_lock lock(mu_);
  return tools_.size();
}

std::vector<provider::ToolSchema> Registry::Schemas() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> names = order_;
  // Byte order makes the list depend on the set of tools alone, not on when each was added.
  // Sorting the copy leaves order_ untouched.
  std::sort(names.begin(), names.end());
  std::vector<provider::ToolSchema> out;
  out.reserve(names.size());
  for (const auto& name : names) {
    const Entry& e = tools_.at(name);
    out.push_back({e.tool->Name(), e.tool->Description(), e.canon});
  }
  return out;
}

std::vector<ContractEntry> Registry::ContractEntries() const {
  std::shared_lock lock(mu_);
  std::vector<ToolPtr> tools;
  tools.reserve(order_.size());
  // The canonical bytes computed at Add stand in for the schema, so no schema is canonicalised
  // again per call.
  SchemaReplacements canon;
  for (const auto& name : order_) {
    const Entry& e = tools_.at(name);
    tools.push_back(e.tool);
    // Keyed by the tool's own Name() because contractEntriesFromTools looks replacements up by
    // that.
    canon.insert_or_assign(e.tool->Name(), e.canon);
  }
  return contractEntriesFromTools(tools, canon);
}

std::vector<MCPBinding> Registry::MCPBindings() const {
  std::shared_lock lock(mu_);
  std::vector<MCPBinding> out;
  for (const auto& name : order_) {
    if (auto b = MCPBindingOf(*tools_.at(name).tool)) out.push_back(std::move(*b));
  }
  std::sort(out.begin(), out.end(), [](const MCPBinding& a, const MCPBinding& b) {
    return a.CallableName < b.CallableName;
  });
  return out;
}

CallResolution Registry::ResolveCall(std::string_view name) const {
  std::shared_lock lock(mu_);
  const std::string key(name);
  if (auto it = tools_.find(key); it != tools_.end()) return {it->second.tool, key, {}};
  // Aliases are computed only when the exact lookup fails. Candidates are keyed by registered
  // name, so a tool matching several aliases counts once, and come out in byte order.
  std::set<std::string> candidates;
  for (const auto& registered : order_) {
    const Entry& e = tools_.at(registered);
    auto b = MCPBindingOf(*e.tool);
    if (!b) continue;
    const auto aliases = MCPBindingAliases(*b);
    if (std::find(aliases.begin(), aliases.end(), name) != aliases.end()) {
      candidates.insert(registered);
    }
  }
  if (candidates.size() == 1) {
    const std::string& only = *candidates.begin();
    return {tools_.at(only).tool, only, {}};
  }
  if (candidates.empty()) return {};
  return {nullptr, "", std::vector<std::string>(candidates.begin(), candidates.end())};
}

std::vector<ContractEntry> contractEntriesFromTools(const std::vector<ToolPtr>& tools,
                                                    const SchemaReplacements& replacements) {
  std::vector<ContractEntry> out;
  out.reserve(tools.size());
  for (const auto& t : tools) {
    if (!t) continue;
    std::string name = t->Name();
    auto it = replacements.find(name);
    std::string schema =
        it != replacements.end() ? it->second : provider::CanonicalizeSchema(t->Schema());
    out.push_back(
        {std::move(name), base::Trimmed(t->Description()), t->ReadOnly(), std::move(schema)});
  }
  // Stable, so entries with equal names, which a plain tool list may contain, keep their input
  // order.
  std::stable_sort(out.begin(), out.end(),
                   [](const ContractEntry& a, const ContractEntry& b) { return a.Name < b.Name; });
  return out;
}

std::vector<ContractEntry> BuiltinContractEntries() { return contractEntriesFromTools(Builtins()); }

// The caller must hold mu_ exclusively. The map entry is erased inside the predicate, while the
// name is still intact, and erase_if then compacts the vector.
size_t Registry::removePrefixLocked(std::string_view prefix) {
  size_t removed = 0;
  std::erase_if(order_, [&](const std::string& name) {
    if (!name.starts_with(prefix)) return false;
    tools_.erase(name);
    ++removed;
    return true;
  });
  return removed;
}

size_t Registry::RemovePrefix(std::string_view prefix) {
  std::unique_lock lock(mu_);
  return removePrefixLocked(prefix);
}

size_t Registry::SuspendPrefix(std::string_view prefix) {
  std::unique_lock lock(mu_);
  // Marking and removing share one lock, so no Add can slip a matching tool in between.
  suspended_.insert_or_assign(std::string(prefix), true);
  return removePrefixLocked(prefix);
}

void Registry::ResumePrefix(std::string_view prefix) {
  std::unique_lock lock(mu_);
  // Only the mark with exactly this text goes: with both mcp__ and mcp__x__ suspended, resuming
  // mcp__x__ still leaves its tools refused through mcp__.
  if (auto it = suspended_.find(prefix); it != suspended_.end()) suspended_.erase(it);
}

std::shared_ptr<Registry> NewRegistry() { return std::make_shared<Registry>(); }

}  // namespace kestovan::tool
