#include "boot/tokenmode.h"

#include <algorithm>
#include <optional>
#include <ostream>

#include "base/format.h"

namespace kestovan::boot {

namespace {

bool tokenModeInEconomySet(std::string_view name) {
  return std::find(kTokenEconomyBuiltinSet.begin(), kTokenEconomyBuiltinSet.end(), name) !=
         kTokenEconomyBuiltinSet.end();
}

}  // namespace

std::string NormalizeTokenMode(std::string_view word) {
  const std::string w = base::LowerTrimmed(word);
  for (std::string_view eco : {"eco", "low", "lite", "save", "saving", "minimal", "economy"}) {
    if (w == eco) return "economy";
  }
  for (std::string_view del : {"deliver", "delivery", "quality", "performance"}) {
    if (w == del) return "delivery";
  }
  return "full";
}

std::vector<std::string> tokenEconomyBuiltins(const std::vector<std::string>& enabled) {
  if (enabled.empty()) {
    return std::vector<std::string>(kTokenEconomyBuiltinSet.begin(), kTokenEconomyBuiltinSet.end());
  }
  std::vector<std::string> out;
  for (const std::string& entry : enabled) {
    std::string name = base::Trimmed(entry);
    if (name.empty() || !tokenModeInEconomySet(name)) continue;
    if (std::find(out.begin(), out.end(), name) != out.end()) continue;
    out.push_back(std::move(name));
  }
  return out;
}

void addBuiltins(tool::Registry& registry, const std::vector<std::string>& names,
                 const tool::builtin::Workspace& settings, std::ostream* warnings) {
  namespace builtin = tool::builtin;
  if (!settings.WorkDir.empty()) {
    for (auto& t : settings.Tools(names)) registry.Add(t);
    return;
  }

  if (names.empty()) {
    for (auto& t : tool::Builtins()) registry.Add(t);
  } else {
    for (const std::string& name : names) {
      if (tool::ToolPtr t = tool::LookupBuiltin(name)) {
        registry.Add(std::move(t));
      } else if (warnings != nullptr) {
        *warnings << "warning: unknown built-in tool " << base::Quote(name) << "\n";
      }
    }
  }

  // The confined variants only harden what the names registered; they never add a tool.
  std::vector<tool::ToolPtr> variants =
      builtin::ConfineWriters(settings.WriteRoots, settings.Managed, settings.Duved);
  std::optional<base::Duration> timeout;
  if (settings.BashTimeout.count() > 0) timeout = settings.BashTimeout;
  variants.push_back(builtin::ConfineBash(settings.Duved, settings.Sandbox, timeout));
  variants.push_back(builtin::ConfineSearch(settings.Search.RgPath, settings.Sandbox,
                                            builtin::realRoots(settings.ForbidReadRoots)));
  variants.push_back(builtin::ConfineWebFetch(settings.Proxy));
  for (auto& t : builtin::ConfineReaders(settings.ForbidReadRoots)) variants.push_back(t);
  for (auto& t : variants) {
    if (registry.Get(t->Name()) != nullptr) registry.Add(t);
  }
}

std::vector<std::string> addTools(tool::Registry& registry,
                                  const std::vector<tool::ToolPtr>& tools) {
  std::vector<std::string> names;
  names.reserve(tools.size());
  for (const auto& t : tools) {
    if (t == nullptr) continue;
    names.push_back(t->Name());
    registry.Add(t);
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool builtinToolEnabled(const std::vector<std::string>& enabled, std::string_view name) {
  if (enabled.empty()) return true;
  const std::string_view want = base::TrimSpace(name);
  return std::any_of(enabled.begin(), enabled.end(),
                     [want](const std::string& e) { return base::TrimSpace(e) == want; });
}

bool autoShellPrefer(std::string_view prefer) {
  const std::string p = base::LowerTrimmed(prefer);
  return p.empty() || p == "auto";
}

}  // namespace kestovan::boot
