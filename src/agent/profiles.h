// Subagent profiles: a named persona for a child agent (its whole system prompt, the tools it may
// use, its model and effort, whether it may write). A profile is a skill whose run mode is
// "subagent"; the task tool finds one through a ProfileLookup, cuts the call's tools down to the
// profile's allow list and picks the child's model and effort from four sources.
//
// Everything here is pure apart from the lookup call.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestovan::config {
struct AgentConfig;
}
namespace kestovan::skill {
class Store;
}
namespace kestovan::tool {
class Registry;
}

namespace kestovan::agent {

// One subagent profile.
struct ProfileDefinition {
  std::string Name;  // the requested name when the lookup leaves it blank
  std::string Body;  // the child's entire system prompt
  // Tool names or patterns; empty: the profile does not restrict the tools.
  std::vector<std::string> AllowedTools;
  std::string Model;   // may be empty
  std::string Effort;  // may be empty
  bool ReadOnly = false;
  std::string Invocation;     // the skill's invocation setting, carried unchanged
  bool NamedBuiltin = false;  // NamedBuiltinProfile of the name

  bool operator==(const ProfileDefinition&) const = default;
};

// Finds a profile by name; nullopt when there is none.
using ProfileLookup = std::function<std::optional<ProfileDefinition>(std::string_view name)>;

// The lookup over a skill store: the skill of that name when its RunAs is exactly "subagent",
// prepared for use. A null store gives an empty lookup (profiles not configured).
ProfileLookup SkillProfileLookup(std::shared_ptr<const skill::Store> store);

// Whether the trimmed name is exactly "review", "explore", "research", "security-review" or
// "security_review".
bool NamedBuiltinProfile(std::string_view name);

// The profile of that name. Fails with "profile name is required", "profile resolution is not
// configured in this session" or "unknown profile %q".
base::Result<ProfileDefinition> ResolveProfileDefinition(const ProfileLookup& lookup,
                                                         std::string_view name);

// The call's tools cut down to the profile's allow list, in the call's order. An empty list on
// either side gives the other one cleaned; otherwise patterns on both sides are expanded over the
// registry (compared as written without one). Fails when nothing is left.
base::Result<std::vector<std::string>> IntersectToolLists(
    const tool::Registry* registry, const std::vector<std::string>& profile_tools,
    const std::vector<std::string>& call_tools);

struct ModelEffort {
  std::string Model;
  std::string Effort;

  bool operator==(const ModelEffort&) const = default;
};

// Model and effort, each the first non-blank of (configured, call, profile, default).
ModelEffort ResolveModelEffort(std::string_view configured_model,
                               std::string_view configured_effort, std::string_view call_model,
                               std::string_view call_effort, std::string_view profile_model,
                               std::string_view profile_effort, std::string_view default_model,
                               std::string_view default_effort);

// The first value that is not blank, trimmed; "" when there is none.
std::string firstNonBlank(std::initializer_list<std::string_view> values);

// The names trimmed, blank ones dropped, each kept once at its first position.
std::vector<std::string> cleanToolList(const std::vector<std::string>& names);

// ---- Per-profile configuration ([agent] subagent_models / subagent_efforts)
// The first non-blank value (trimmed) under the keys derived from the name: the trimmed name, then
// with every "-" turned into "_", then with every "_" turned into "-" (each key tried once). A
// blank name has no value.
std::string profileConfigValue(const std::map<std::string, std::string>& values,
                               std::string_view name);
std::string profileConfigModel(const config::AgentConfig& cfg, std::string_view name);
std::string profileConfigEffort(const config::AgentConfig& cfg, std::string_view name);

}  // namespace kestovan::agent
