// What a parsed package offers: its skill, agent and command folders, the counts of its
// capabilities and an itemised inventory. Everything is read from the manifest and the package's
// files on every call; nothing is kept.
#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "command/command.h"
#include "fileutil/encoding/encoding.h"
#include "frontmatter/frontmatter.h"
#include "paths/paths.h"
#include "pluginpkg/dir_probe.h"
#include "pluginpkg/manifest_steps.h"
#include "pluginpkg/package.h"

namespace kestovan::pluginpkg {
namespace {

// A skill folder is looked for down to this depth below a skill path (the path itself is 1).
constexpr int kMaxSkillScanDepth = 5;

std::vector<std::string> joinedPackageFolders(const std::string& root,
                                              const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const std::string& e : entries) out.push_back(paths::Join({root, e}));
  std::sort(out.begin(), out.end());
  return out;
}

// ".md" in any letter case, as the extension of a file name (the part from its last dot).
bool isMarkdownFileName(std::string_view name) {
  const size_t dot = name.rfind('.');
  return dot != std::string_view::npos && base::ToLowerASCII(name.substr(dot)) == ".md";
}

std::string markdownStem(std::string_view name) {
  const size_t dot = name.rfind('.');
  return std::string(dot == std::string_view::npos ? name : name.substr(0, dot));
}

bool shouldSkipSkillScanDir(std::string_view name) {
  if (name.starts_with('.')) return true;
  const std::string lower = base::ToLowerASCII(name);
  return lower == "assets" || lower == "scripts" || lower == "references" ||
         lower == "node_modules";
}

std::string_view skillField(const frontmatter::Fields& fields, const std::string& key) {
  auto it = fields.find(key);
  return it == fields.end() ? std::string_view() : base::TrimSpace(it->second);
}

std::string pluginSkillRunMode(const frontmatter::Fields& fields) {
  const bool subagent = skillField(fields, "runas") == "subagent" ||
                        base::ToLowerASCII(skillField(fields, "context")) == "fork" ||
                        !skillField(fields, "agent").empty();
  return subagent ? "subagent" : "inline";
}

}  // namespace

// The skill of one Markdown file; false when the fallback name is not a valid name or the file
// cannot be read.
bool parseSkillRef(const std::string& file, const std::string& fallback, SkillRef& out) {
  if (!IsValidName(fallback)) return false;
  auto text = fileutil::encoding::ReadFileUTF8(file);
  if (!text) return false;
  std::string normalized;
  normalized.reserve(text->size());
  for (size_t i = 0; i < text->size(); ++i) {
    if ((*text)[i] == '\r' && i + 1 < text->size() && (*text)[i + 1] == '\n') continue;
    normalized += (*text)[i];
  }
  std::string_view body = normalized;
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  const frontmatter::Fields fields = frontmatter::Split(body).fields;

  const std::string_view name = skillField(fields, "name");
  out.Name = IsValidName(name) ? std::string(name) : fallback;
  out.Description = std::string(skillField(fields, "description"));
  out.Path = paths::CleanPath(file);
  out.Invocation = "/" + out.Name;
  out.RunAs = pluginSkillRunMode(fields);
  return true;
}

// Finds the skills under path: a skill folder ("SKILL.md" inside) ends the descent; otherwise the
// folder's Markdown files and sub-folders are looked at. visited holds the resolved folders seen,
// so linked folders that loop are entered once.
void scanSkillPath(const std::string& path, int depth, std::set<std::string>& visited,
                   std::vector<SkillRef>& out) {
  if (isDirectory(path)) {
    auto resolved = paths::EvalSymlinksAllowMissing(path);
    std::string key = resolved ? paths::CleanPath(*resolved) : paths::CleanPath(path);
    if (!visited.insert(std::move(key)).second) return;
    SkillRef ref;
    if (parseSkillRef(paths::Join({path, "SKILL.md"}), paths::Base(path), ref)) {
      out.push_back(std::move(ref));
      return;
    }
    if (depth >= kMaxSkillScanDepth) return;
    std::vector<DirEntry> entries;
    if (!listDir(path, entries)) return;
    for (const DirEntry& e : entries) {
      if (shouldSkipSkillScanDir(e.name)) continue;
      const std::string child = paths::Join({path, e.name});
      if (e.dir) {
        scanSkillPath(child, depth + 1, visited, out);
      } else if (e.regular && isMarkdownFileName(e.name)) {
        SkillRef loose;
        if (parseSkillRef(child, markdownStem(e.name), loose)) out.push_back(std::move(loose));
      }
    }
    return;
  }
  if (isRegularFile(path) && isMarkdownFileName(paths::Base(path))) {
    SkillRef ref;
    if (parseSkillRef(path, markdownStem(paths::Base(path)), ref)) out.push_back(std::move(ref));
  }
}

namespace {

std::vector<SkillRef> skillRefs(const Package& p) {
  std::vector<SkillRef> found;
  for (const std::string& entry : p.manifest.Skills) {
    std::set<std::string> visited;
    scanSkillPath(paths::Join({p.Root, entry}), 1, visited, found);
  }
  std::vector<SkillRef> out;
  std::set<std::string> seen;
  for (SkillRef& ref : found) {
    if (seen.insert(ref.Path.empty() ? ref.Name : ref.Path).second) out.push_back(std::move(ref));
  }
  std::stable_sort(out.begin(), out.end(), [](const SkillRef& a, const SkillRef& b) {
    return a.Name != b.Name ? a.Name < b.Name : a.Path < b.Path;
  });
  return out;
}

std::vector<CommandRef> commandRefs(const Package& p) {
  const std::vector<std::string> roots = p.CommandRoots();
  if (roots.empty()) return {};
  // Unreadable command files are the loader's to report; the package lists what loads.
  command::LoadResult loaded = command::Load(roots);
  std::vector<CommandRef> out;
  out.reserve(loaded.commands.size());
  for (command::Command& c : loaded.commands) {
    out.push_back(CommandRef{.Name = c.Name,
                             .Description = std::move(c.Description),
                             .ArgHint = std::move(c.ArgHint),
                             .Path = std::move(c.Source),
                             .Invocation = "/" + c.Name});
  }
  return out;
}

std::vector<HookRef> hookRefs(const Package& p) {
  std::vector<HookRef> out;
  // The map holds the events in ascending byte order.
  for (const auto& [event, hooks] : p.manifest.Hooks) {
    for (const Hook& h : hooks) {
      out.push_back(HookRef{.Event = event,
                            .Match = h.Match,
                            .Command = h.Command,
                            .ContextFile = h.ContextFile,
                            .Description = h.Description});
    }
  }
  return out;
}

}  // namespace

std::string pluginMCPTransport(const MCPServer& s) {
  if (std::string_view type = base::TrimSpace(s.Type); !type.empty()) return std::string(type);
  return base::TrimSpace(s.URL).empty() ? "stdio" : "http";
}

namespace {

std::vector<MCPServerRef> mcpServerRefs(const Package& p) {
  std::vector<MCPServerRef> out;
  for (const auto& [name, s] : p.manifest.MCPServers) {
    std::string display = base::Trimmed(s.DisplayName);
    out.push_back(MCPServerRef{.Name = name,
                               .DisplayName = display.empty() ? name : std::move(display),
                               .Description = base::Trimmed(s.Description),
                               .Transport = pluginMCPTransport(s),
                               .Command = base::Trimmed(s.Command),
                               .URL = base::Trimmed(s.URL),
                               .AutoStart = s.AutoStart.value_or(true)});
  }
  return out;
}

}  // namespace

std::vector<std::string> Package::SkillRoots() const {
  return joinedPackageFolders(Root, manifest.Skills);
}
std::vector<std::string> Package::AgentRoots() const {
  return joinedPackageFolders(Root, manifest.Agents);
}
std::vector<std::string> Package::CommandRoots() const {
  return joinedPackageFolders(Root, manifest.Commands);
}

CapabilityCountsResult Package::CapabilityCounts() const {
  CapabilityCountsResult c;
  c.skills = static_cast<int>(skillRefs(*this).size());
  c.commands = static_cast<int>(commandRefs(*this).size());
  for (const auto& [event, hooks] : manifest.Hooks) c.hooks += static_cast<int>(hooks.size());
  c.mcp_servers = static_cast<int>(manifest.MCPServers.size());
  return c;
}

int Package::AgentCount() const { return static_cast<int>(agentRefs().size()); }

pluginpkg::Inventory Package::Inventory() const {
  return pluginpkg::Inventory{.Skills = skillRefs(*this),
                              .Agents = agentRefs(),
                              .Commands = commandRefs(*this),
                              .Hooks = hookRefs(*this),
                              .MCPServers = mcpServerRefs(*this)};
}

}  // namespace kestovan::pluginpkg
