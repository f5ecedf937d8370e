#include "doctor/skill_health.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

#include "base/format.h"
#include "base/unicode.h"

namespace kestovan::doctor {

const std::vector<std::string_view> kBuiltinToolNames = {
    "ls",
    "ask",
    "bash",
    "glob",
    "grep",
    "task",
    "wait",
    "fleet",
    "review",
    "explore",
    "research",
    "read_file",
    "run_skill",
    "web_fetch",
    "edit_file",
    "move_file",
    "read_skill",
    "todo_write",
    "write_file",
    "code_index",
    "kill_shell",
    "multi_edit",
    "bash_output",
    "complete_step",
    "parallel_tasks",
    "read_only_task",
    "read_only_skill",
    "security_review",
};

namespace {

// Trimmed and lower-cased as the trigger comparisons see a phrase.
std::string triggerKey(std::string_view trigger) {
  return base::ToLowerUnicode(base::TrimUnicodeSpace(trigger));
}

bool toolAccepted(const std::string& name, const std::set<std::string, std::less<>>& registered) {
  if (registered.contains(name)) return true;
  if (std::find(kBuiltinToolNames.begin(), kBuiltinToolNames.end(), name) !=
      kBuiltinToolNames.end()) {
    return true;
  }
  return name.starts_with("mcp__") || name.starts_with("lsp_");
}

}  // namespace

std::vector<std::string> normalizedTriggers(const std::vector<std::string>& triggers) {
  std::vector<std::string> out;
  for (const std::string& t : triggers) {
    if (std::string key = triggerKey(t); !key.empty()) out.push_back(std::move(key));
  }
  std::stable_sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> CollectSkillHealthWarnings(
    const std::vector<skill::Skill>& skills, const std::vector<std::string>& tools,
    const std::vector<config::PluginEntry>& plugins,
    const std::map<std::string, std::string>& host_failed,
    const std::vector<std::string>& stale_schema_caches) {
  const std::set<std::string, std::less<>> registered(tools.begin(), tools.end());
  std::set<std::string, std::less<>> configured;
  for (const config::PluginEntry& p : plugins) {
    configured.emplace(base::TrimUnicodeSpace(p.name));
  }

  std::vector<std::string> out;
  // Trigger keys of "require" skills, with the skills' names in skill order; keys in first-seen
  // order.
  std::vector<std::pair<std::string, std::vector<std::string>>> require_keys;
  for (const skill::Skill& s : skills) {
    const std::string name = base::Quote(s.Name);
    const std::string_view description = base::TrimUnicodeSpace(s.Description);
    if (description.empty() || description.find("no description") != std::string_view::npos) {
      out.push_back(fmt::format("skill {} has a missing or placeholder description", name));
    }

    std::set<std::string, std::less<>> negative;
    for (const std::string& t : s.NegativeTriggers) negative.insert(triggerKey(t));
    for (const std::string& t : s.Triggers) {
      if (negative.contains(triggerKey(t))) {
        out.push_back(fmt::format("skill {} trigger {} also appears in negative-triggers", name,
                                  base::Quote(t)));
      }
    }

    if (base::ToLowerUnicode(s.AutoUse) == "require") {
      constexpr std::string_view kPrefix = "mcp-server:";
      for (const std::string& raw : s.Requires) {
        const std::string_view entry = base::TrimUnicodeSpace(raw);
        if (entry.empty() || !entry.starts_with(kPrefix)) continue;
        // The server name is not trimmed again: "mcp-server: x" names " x".
        const std::string_view server = entry.substr(kPrefix.size());
        if (configured.contains(server)) {
          if (auto it = host_failed.find(std::string(server));
              it != host_failed.end() && !it->second.empty()) {
            out.push_back(fmt::format("skill {} requires {} which is host-failed: {}", name, entry,
                                      it->second));
          }
        } else {
          out.push_back(fmt::format("skill {} requires {} but that MCP server is not configured",
                                    name, entry));
        }
      }
      std::string key;
      for (const std::string& t : normalizedTriggers(s.Triggers)) {
        if (!key.empty()) key += '|';
        key += t;
      }
      if (!key.empty()) {
        auto it = std::find_if(require_keys.begin(), require_keys.end(),
                               [&](const auto& entry) { return entry.first == key; });
        if (it == require_keys.end()) {
          require_keys.push_back({std::move(key), {s.Name}});
        } else {
          it->second.push_back(s.Name);
        }
      }
    }

    for (const std::string& raw : s.AllowedTools) {
      const std::string entry(base::TrimUnicodeSpace(raw));
      if (entry.empty() || toolAccepted(entry, registered)) continue;
      out.push_back(
          fmt::format("skill {} allowed-tools references {} which is not in the current registry",
                      name, base::Quote(entry)));
    }

    for (const std::string& profile : s.InvalidProfiles) {
      out.push_back(
          fmt::format("skill {} has illegal profiles value {} (valid: economy, balanced, delivery)",
                      name, base::Quote(profile)));
    }
  }

  for (const auto& [key, names] : require_keys) {
    if (names.size() < 2) continue;
    std::string joined;
    for (const std::string& n : names) joined += (joined.empty() ? "" : ", ") + n;
    out.push_back(
        fmt::format("multiple require skills share identical triggers [{}]: {}", key, joined));
  }
  for (const std::string& server : stale_schema_caches) {
    out.push_back(fmt::format(
        "MCP server {} schema cache fingerprint mismatched; tools may be stale until reconnect",
        base::Quote(server)));
  }
  for (const auto& [server, failure] : host_failed) {
    out.push_back(
        fmt::format("MCP server {} is in a host-failed state: {}", base::Quote(server), failure));
  }
  return out;
}

}  // namespace kestovan::doctor
