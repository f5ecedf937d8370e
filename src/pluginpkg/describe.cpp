#include "pluginpkg/describe.h"

#include <fmt/ranges.h>

#include <algorithm>
#include <array>

#include "base/format.h"
#include "base/unicode.h"
#include "paths/paths.h"
#include "secrets/redact.h"

namespace kestovan::pluginpkg {

namespace {

constexpr std::string_view kRedactedValue = "[redacted]";

std::string_view enabledWord(const InstalledPlugin& entry) {
  return entry.Enabled ? "enabled" : "disabled";
}

// A query parameter name that names a credential: one of its words (split at "_", "-" and ".",
// any letter case) is one of these.
bool credentialQueryKey(std::string_view key) {
  static constexpr std::array<std::string_view, 13> kWords = {
      "token", "key",           "apikey", "secret",    "password",   "passwd",     "pwd",
      "auth",  "authorization", "sig",    "signature", "credential", "credentials"};
  const std::string lower = base::ToLowerASCII(key);
  size_t start = 0;
  while (start <= lower.size()) {
    size_t end = lower.find_first_of("_-.", start);
    if (end == std::string::npos) end = lower.size();
    const std::string_view word = std::string_view(lower).substr(start, end - start);
    if (std::find(kWords.begin(), kWords.end(), word) != kWords.end()) return true;
    start = end + 1;
  }
  return false;
}

// The query (without "?" and fragment) with the values of credential parameters replaced.
std::string redactQuery(std::string_view query) {
  std::string out;
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view param = query.substr(start, end - start);
    const size_t eq = param.find('=');
    if (eq != std::string_view::npos && eq + 1 < param.size() &&
        credentialQueryKey(param.substr(0, eq))) {
      out.append(param.substr(0, eq + 1));
      out.append(kRedactedValue);
    } else {
      out.append(param);
    }
    if (end < query.size()) out.push_back('&');
    start = end + 1;
  }
  return out;
}

// The capability counts as the list and detail texts need them.
std::string summaryOfCounts(const CapabilityCountsResult& c) {
  std::vector<std::string> pieces;
  if (c.skills > 0) pieces.push_back(fmt::format("{} skills", c.skills));
  if (c.commands > 0) pieces.push_back(fmt::format("{} commands", c.commands));
  if (c.hooks > 0) pieces.push_back(fmt::format("{} hooks", c.hooks));
  if (c.mcp_servers > 0) pieces.push_back(fmt::format("{} MCP", c.mcp_servers));
  if (pieces.empty()) return "no exported capabilities";
  return fmt::format("{}", fmt::join(pieces, " / "));
}

std::string describedOrPlaceholder(std::string_view description) {
  std::string line = oneLine(description);
  return line.empty() ? std::string("(no description)") : line;
}

}  // namespace

std::string oneLine(std::string_view text) {
  return fmt::format("{}", fmt::join(base::UnicodeFields(text), " "));
}

std::string displaySource(std::string_view source) {
  // The address part goes through the shared redactor (user information, token forms); the query
  // is done here, because that redactor reads a value up to white space and would swallow the
  // parameters after a credential.
  const size_t query_at = source.find('?');
  if (query_at == std::string_view::npos) return secrets::Redact(source);
  std::string_view query = source.substr(query_at + 1);
  std::string_view fragment;
  if (const size_t hash = query.find('#'); hash != std::string_view::npos) {
    fragment = query.substr(hash);
    query = query.substr(0, hash);
  }
  return secrets::Redact(source.substr(0, query_at)) + "?" + redactQuery(query) +
         std::string(fragment);
}

base::Result<std::optional<InstalledPlugin>> FindInstalled(std::string_view state_dir,
                                                           std::string_view name) {
  auto state = LoadState(state_dir);
  if (!state) return base::Fail(state.error());
  for (InstalledPlugin& p : state->Plugins) {
    if (p.Name == name) return std::optional<InstalledPlugin>(std::move(p));
  }
  return std::optional<InstalledPlugin>();
}

base::Result<std::vector<std::string>> InstalledNames(std::string_view state_dir) {
  auto state = LoadState(state_dir);
  if (!state) return base::Fail(state.error());
  std::vector<std::string> names;
  for (InstalledPlugin& p : state->Plugins) names.push_back(std::move(p.Name));
  std::sort(names.begin(), names.end());
  return names;
}

std::string pluginCapabilityText(std::string_view state_dir, const InstalledPlugin& entry) {
  auto parsed = ParseDir(ResolveRoot(state_dir, entry.Root));
  if (!parsed) return "invalid: " + parsed.error().Message();
  return summaryOfCounts(parsed->package.CapabilityCounts());
}

base::Result<std::string> InstalledListText(std::string_view state_dir) {
  auto state = LoadState(state_dir);
  if (!state) return base::Fail(state.error());
  if (state->Plugins.empty()) {
    return std::string(
        "plugins: none installed\n"
        "install: kestovan plugin install <source> --yes, or use Settings -> Plugins");
  }
  std::string out = fmt::format("plugins ({}):\n", state->Plugins.size());
  for (const InstalledPlugin& p : state->Plugins) {
    std::string detail = pluginCapabilityText(state_dir, p);
    if (!p.Description.empty()) detail += " - " + oneLine(p.Description);
    out += fmt::format("  {} [{}] - {}\n", p.Name, enabledWord(p), detail);
  }
  out += "show details: /plugins show <name>";
  return out;
}

void appendInventoryText(std::string& out, std::string_view plugin, const Inventory& inventory) {
  auto invocation = [plugin](std::string_view item) { return fmt::format("/{}:{}", plugin, item); };
  if (!inventory.Commands.empty()) {
    out += "commands:\n";
    for (const CommandRef& c : inventory.Commands) {
      if (!c.ArgHint.empty()) {
        out += fmt::format("  {} {} - {}\n", invocation(c.Name), c.ArgHint,
                           describedOrPlaceholder(c.Description));
      } else {
        out +=
            fmt::format("  {} - {}\n", invocation(c.Name), describedOrPlaceholder(c.Description));
      }
    }
  }
  if (!inventory.Skills.empty()) {
    out += "skills:\n";
    for (const SkillRef& s : inventory.Skills) {
      out += fmt::format("  {} [{}] - {}\n", invocation(s.Name), s.RunAs,
                         describedOrPlaceholder(s.Description));
    }
  }
  if (!inventory.Hooks.empty()) {
    out += "hooks:\n";
    for (const HookRef& h : inventory.Hooks) {
      out += fmt::format("  {} match={} - {}", h.Event, h.Match.empty() ? "*" : h.Match,
                         h.Command.empty() ? h.ContextFile : h.Command);
      if (std::string d = oneLine(h.Description); !d.empty()) out += " - " + d;
      out += "\n";
    }
  }
  if (!inventory.MCPServers.empty()) {
    out += "mcpServers:\n";
    for (const MCPServerRef& s : inventory.MCPServers) {
      out += fmt::format("  {} [{}] - {}\n", s.Name, s.Transport,
                         s.Command.empty() ? s.URL : s.Command);
    }
  }
  if (inventory.Commands.empty() && inventory.Skills.empty() && inventory.Hooks.empty() &&
      inventory.MCPServers.empty()) {
    out += "capabilities: no detailed inventory available\n";
  }
}

base::Result<std::string> InstalledShowText(std::string_view state_dir, std::string_view name) {
  auto found = FindInstalled(state_dir, name);
  if (!found) return base::Fail(found.error());
  if (!found->has_value()) return fmt::format("plugin {} is not installed", base::Quote(name));
  const InstalledPlugin& entry = **found;
  const std::string root = paths::CleanPath(ResolveRoot(state_dir, entry.Root));
  auto parsed = ParseDir(root);
  if (!parsed) return base::Fail(parsed.error());
  const Package& pkg = parsed->package;
  const CapabilityCountsResult counts = pkg.CapabilityCounts();

  std::string out = fmt::format("plugin {} [{}]\n", entry.Name, enabledWord(entry));
  out += fmt::format("version: {}\n", entry.Version.empty() ? "-" : entry.Version);
  out += fmt::format("kind: {}\n", entry.ManifestKind);
  out += fmt::format("root: {}\n", root);
  out += fmt::format("source: {}\n", displaySource(entry.Source));
  out += fmt::format("capabilities: {} skills, {} commands, {} hooks, {} MCP servers\n",
                     counts.skills, counts.commands, counts.hooks, counts.mcp_servers);
  out += entry.Enabled
             ? "usage: enabled plugins load into new sessions; use /skills, invoke "
               "/<plugin>:<skill> or /<plugin>:<command>, or ask naturally.\n"
             : "usage: enable this plugin before its skills, commands, hooks, or MCP servers "
               "participate in sessions.\n";
  appendInventoryText(out, entry.Name, pkg.Inventory());
  for (const std::string& w : parsed->warnings) out += fmt::format("warning: {}\n", w);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace kestovan::pluginpkg
