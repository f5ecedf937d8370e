// Subagent profiles (see profiles.h).
#include "agent/profiles.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "agent/registries.h"
#include "base/format.h"
#include "config/config.h"
#include "skill/store.h"
#include "tool/registry.h"

namespace kestovan::agent {

// Turns skills into subagent profiles and settles what a child agent runs with. The closure built
// here reads a skill from the store and copies it into a definition; ResolveProfileDefinition puts
// name checks and error texts around such a lookup. The tool intersection and the model and effort
// choice are separate steps, so the definition's values have to be passed on to them by the
// caller. The closure shares ownership of the store and may outlive the caller's own pointer; no
// other state is kept between calls.
ProfileLookup SkillProfileLookup(std::shared_ptr<const skill::Store> store) {
  if (!store) return {};
  return [store = std::move(store)](std::string_view name) -> std::optional<ProfileDefinition> {
    std::optional<skill::Skill> found = store->Read(name);
    // A skill with another run mode gives the same nullopt as a missing one. The test comes before
    // Prepare, so only skills that qualify are prepared.
    if (!found || found->RunAs != skill::kRunAsSubagent) return std::nullopt;
    skill::Skill s = store->Prepare(*found);
    ProfileDefinition def;
    def.Name = s.Name;
    def.Body = s.Body;
    def.AllowedTools = s.AllowedTools;
    def.Model = s.Model;
    def.Effort = s.Effort;
    def.ReadOnly = s.ReadOnly;
    def.Invocation = s.Invocation;
    // Decided from the name alone: a user's own skill called "security_review" gets the flag as
    // well.
    def.NamedBuiltin = NamedBuiltinProfile(s.Name);
    return def;
  };
}

bool NamedBuiltinProfile(std::string_view name) {
  std::string_view n = base::TrimSpace(name);
  return n == "review" || n == "explore" || n == "research" || n == "security-review" ||
         n == "security_review";
}

base::Result<ProfileDefinition> ResolveProfileDefinition(const ProfileLookup& lookup,
                                                         std::string_view name) {
  const std::string trimmed = base::Trimmed(name);
  if (trimmed.empty()) return base::Fail(base::NewError("profile name is required"));
  // Invoking an empty std::function would throw std::bad_function_call, so this has to come before
  // the call.
  if (!lookup) {
    return base::Fail(base::NewError("profile resolution is not configured in this session"));
  }
  std::optional<ProfileDefinition> def = lookup(trimmed);
  if (!def) return base::Fail(base::Errorf("unknown profile {}", base::Quote(trimmed)));
  if (base::TrimSpace(def->Name).empty()) def->Name = trimmed;
  return std::move(*def);
}

base::Result<std::vector<std::string>> IntersectToolLists(
    const tool::Registry* registry, const std::vector<std::string>& profile_tools,
    const std::vector<std::string>& call_tools) {
  std::vector<std::string> allowed = cleanToolList(profile_tools);
  std::vector<std::string> asked = cleanToolList(call_tools);
  // Both shortcuts run before expansion, so the list they return keeps its patterns: no profile
  // tools and a call of "read_*" gives "read_*". Two empty lists give an empty list, not an error.
  if (allowed.empty()) return asked;
  if (asked.empty()) return allowed;
  if (registry) {
    allowed = expandToolPatterns(registry, allowed);
    asked = expandToolPatterns(registry, asked);
  }
  // The views point into the strings of `allowed` and `asked`, so neither vector may change until
  // the loop is done.
  const std::unordered_set<std::string_view> allowed_set(allowed.begin(), allowed.end());
  std::unordered_set<std::string_view> taken;
  std::vector<std::string> out;
  for (const auto& name : asked) {
    // cleanToolList removed only repeats as written; "read_*" next to "read_file" can name the
    // same tool again after expansion, and `taken` drops the second one.
    if (allowed_set.contains(name) && taken.insert(name).second) out.push_back(name);
  }
  if (out.empty()) {
    return base::Fail(base::NewError(
        "tools intersection is empty: call tools are not within the profile allowlist"));
  }
  return out;
}

ModelEffort ResolveModelEffort(std::string_view configured_model,
                               std::string_view configured_effort, std::string_view call_model,
                               std::string_view call_effort, std::string_view profile_model,
                               std::string_view profile_effort, std::string_view default_model,
                               std::string_view default_effort) {
  return {
      .Model = firstNonBlank({configured_model, call_model, profile_model, default_model}),
      .Effort = firstNonBlank({configured_effort, call_effort, profile_effort, default_effort}),
  };
}

std::string firstNonBlank(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    std::string_view t = base::TrimSpace(v);
    if (!t.empty()) return std::string(t);
  }
  return "";
}

std::vector<std::string> cleanToolList(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& n : names) {
    std::string t = base::Trimmed(n);
    // insert copies `t`, so the string is still whole when it is moved into `out`.
    if (t.empty() || !seen.insert(t).second) continue;
    out.push_back(std::move(t));
  }
  return out;
}

std::string profileConfigValue(const std::map<std::string, std::string>& values,
                               std::string_view name) {
  const std::string key = base::Trimmed(name);
  if (key.empty()) return "";
  std::string underscored = key;
  std::replace(underscored.begin(), underscored.end(), '-', '_');
  std::string dashed = key;
  std::replace(dashed.begin(), dashed.end(), '_', '-');
  std::vector<std::string> keys{key};
  // For "a-b_c" the keys become "a-b_c", "a_b_c" and "a-b-c"; for "plain" all spellings coincide
  // and one key is left.
  for (auto* k : {&underscored, &dashed}) {
    if (std::find(keys.begin(), keys.end(), *k) == keys.end()) keys.push_back(*k);
  }
  for (const auto& k : keys) {
    auto it = values.find(k);
    if (it == values.end()) continue;
    std::string_view v = base::TrimSpace(it->second);
    if (!v.empty()) return std::string(v);
  }
  return "";
}

std::string profileConfigModel(const config::AgentConfig& cfg, std::string_view name) {
  return profileConfigValue(cfg.subagent_models, name);
}

std::string profileConfigEffort(const config::AgentConfig& cfg, std::string_view name) {
  return profileConfigValue(cfg.subagent_efforts, name);
}

}  // namespace kestovan::agent
