#include "memory/overrides.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

namespace kestovan::memory {
namespace {

// "id:" alone or "name:" alone would pair memories that merely lack the value.
bool identityKeyHasValue(const std::string& key) {
  const size_t colon = key.find(':');
  return colon != std::string::npos && colon + 1 < key.size();
}

}  // namespace

std::vector<Override> FindOverrides(const std::vector<Memory>& memories) {
  // Without a global fact nothing is overridden: the project facts are not indexed for nothing.
  if (std::none_of(memories.begin(), memories.end(), [](const Memory& m) {
        return NormalizeFactScope(m.Scope) == kScopeGlobal;
      })) {
    return {};
  }
  std::map<std::string, const Memory*> project_by_key;
  for (const Memory& m : memories) {
    if (NormalizeFactScope(m.Scope) != kScopeProject) continue;
    for (std::string& key : recallIdentityKeys(m)) {
      if (identityKeyHasValue(key)) project_by_key[std::move(key)] = &m;
    }
  }
  std::vector<Override> out;
  std::set<std::tuple<std::string, std::string, std::string, std::string>> seen;
  for (const Memory& g : memories) {
    if (NormalizeFactScope(g.Scope) != kScopeGlobal) continue;
    for (std::string& key : recallIdentityKeys(g)) {
      if (!identityKeyHasValue(key)) continue;
      auto it = project_by_key.find(key);
      if (it == project_by_key.end()) continue;
      const Memory& p = *it->second;
      if (seen.emplace(p.ID, g.ID, p.Name, g.Name).second) {
        out.push_back(Override{p, g, std::move(key)});
      }
      break;
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const Override& a, const Override& b) {
    if (a.Project.Name != b.Project.Name) return a.Project.Name < b.Project.Name;
    return a.Global.ID < b.Global.ID;
  });
  return out;
}

}  // namespace kestovan::memory
