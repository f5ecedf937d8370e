// Agent files of a package: Markdown files whose front matter names the agent, its model and
// the tools it may use. Files that cannot be read or named are passed over without a message.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "config/mcp/json.h"
#include "fileutil/encoding/encoding.h"
#include "frontmatter/frontmatter.h"
#include "paths/paths.h"
#include "pluginpkg/claude_compat.h"
#include "pluginpkg/dir_probe.h"
#include "pluginpkg/package.h"

namespace kestovan::pluginpkg {
namespace {

std::string trimAgentText(std::string_view s) {
  return std::string(config::mcpjson::TrimUnicodeSpace(s));
}

// An absent key and a blank value both give an empty string, so callers cannot tell them apart.
std::string fieldOf(const frontmatter::Fields& fields, const std::string& key) {
  auto it = fields.find(key);
  return it == fields.end() ? std::string() : trimAgentText(it->second);
}

}  // namespace

// Outer brackets are dropped only as a pair, then each item is trimmed and loses the quotes at its
// ends. Commas split even inside quotes, and blank items are left out.
std::vector<std::string> splitCSV(std::string_view text) {
  std::string s = trimAgentText(text);
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') {
    s = trimAgentText(std::string_view(s).substr(1, s.size() - 2));
  }
  std::vector<std::string> out;
  size_t start = 0;
  // The <= allows one last pass at the end of the text. For "a,b" the start goes 0, 2, 4, and 4 is
  // past the size 3, so the loop ends.
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    if (comma == std::string::npos) comma = s.size();
    std::string item = trimAgentText(std::string_view(s).substr(start, comma - start));
    const size_t first = item.find_first_not_of("\"'");
    if (first == std::string::npos) {
      item.clear();
    } else {
      item = item.substr(first, item.find_last_not_of("\"'") - first + 1);
    }
    if (!item.empty()) out.push_back(std::move(item));
    start = comma + 1;
  }
  return out;
}

// A folder that cannot be listed gives an empty result. The agents keep the order in which listDir
// returned their files, because nothing is sorted here.
std::vector<AgentRef> loadAgentRefs(std::string_view dir) {
  std::vector<DirEntry> entries;
  if (!listDir(std::string(dir), entries)) return {};
  std::vector<std::string> names;
  for (const DirEntry& e : entries) {
    // A link to a folder is offered like a file and fails to read.
    if (e.dir) continue;
    const size_t dot = e.name.rfind('.');
    if (dot == std::string::npos || base::ToLowerASCII(e.name.substr(dot)) != ".md") continue;
    names.push_back(e.name);
  }

  std::vector<AgentRef> out;
  for (const std::string& file : names) {
    const std::string path = paths::Join({dir, file});
    auto text = fileutil::encoding::ReadFileUTF8(path);
    if (!text) continue;
    const frontmatter::Fields fields = frontmatter::Split(*text).fields;
    std::string name = fieldOf(fields, "name");
    // The file name without its extension stands in for an absent or invalid name: "b.md" with the
    // name "not valid" becomes "b". If that is invalid too, the file is skipped.
    if (!IsValidName(name)) name = file.substr(0, file.rfind('.'));
    if (!IsValidName(name)) continue;
    AgentRef ref;
    ref.Name = name;
    ref.Description = fieldOf(fields, "description");
    ref.Path = path;
    ref.Invocation = "/" + name;
    ref.Model = fieldOf(fields, "model");
    auto tools = fields.find("tools");
    if (tools != fields.end()) ref.AllowedTools = splitCSV(tools->second);
    out.push_back(std::move(ref));
  }
  return out;
}

// Joins the agents of all roots and sorts them by name. The sort is stable, so agents that share a
// name stay in the order of AgentRoots; both are kept, and callers must expect repeated names.
std::vector<AgentRef> Package::agentRefs() const {
  std::vector<AgentRef> out;
  for (const std::string& root : AgentRoots()) {
    std::vector<AgentRef> refs = loadAgentRefs(root);
    out.insert(out.end(), std::make_move_iterator(refs.begin()),
               std::make_move_iterator(refs.end()));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const AgentRef& a, const AgentRef& b) { return a.Name < b.Name; });
  return out;
}

}  // namespace kestovan::pluginpkg
