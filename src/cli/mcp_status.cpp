// "/mcp list": the MCP status report.
#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/unicode.h"
#include "cli/cards.h"
#include "cli/chat_views.h"
#include "cli/render.h"
#include "cli/theme.h"
#include "tui/style.h"

namespace kestovan::cli {

namespace {

// Entries each list shows before its more-line.
constexpr size_t kMCPStatusListLimit = 6;
// Six columns put list titles and entries under the server's name, which follows four blanks, the
// mark and one more blank.
constexpr std::string_view kMCPStatusItemIndent = "      ";

// An outside text on one line, placeholders for its controls, blanks collapsed.
std::string mcpStatusLine(std::string_view s) { return oneLineText(sanitizeOutsideLine(s)); }

// The test for emptiness comes after the cleaning, so it judges the text that would really be
// shown.
std::string mcpStatusTransport(std::string_view transport) {
  const std::string t = mcpStatusLine(transport);
  return t.empty() ? "unknown" : t;
}

// The list's title, its first entries and the more-line for the rest.
template <typename T, typename Item>
void writeMCPStatusList(std::string& out, std::string_view title, const std::vector<T>& entries,
                        Item&& item) {
  out += dim(fmt::format("{}{}", kMCPStatusItemIndent, title)) + "\n";
  // With 8 entries, 6 are written and the more-line counts 2; with exactly 6 there is no
  // more-line. The item callback writes its own complete line to the same output.
  const size_t shown = std::min(entries.size(), kMCPStatusListLimit);
  for (size_t i = 0; i < shown; ++i) item(entries[i]);
  if (entries.size() > shown) {
    out += "    " + viewMore(static_cast<long long>(entries.size() - shown), title) + "\n";
  }
}

}  // namespace

// A tool counts as unavailable when it carries a schema error; the order of the input is kept.
std::vector<mcp::ToolInfo> invalidMCPTools(const std::vector<mcp::ToolInfo>& tools) {
  std::vector<mcp::ToolInfo> out;
  std::copy_if(tools.begin(), tools.end(), std::back_inserter(out),
               [](const mcp::ToolInfo& t) { return !t.SchemaError.empty(); });
  return out;
}

// Finds servers that offer prompts or resources but have no status entry. The set gives each name
// once, even if it occurs in both maps, and in sorted order.
std::vector<std::string> extraMCPServers(
    const std::set<std::string, std::less<>>& withStatus,
    const std::map<std::string, std::vector<mcp::Prompt>, std::less<>>& prompts,
    const std::map<std::string, std::vector<mcp::Resource>, std::less<>>& resources) {
  std::set<std::string, std::less<>> extra;
  for (const auto& [name, list] : prompts) {
    if (!withStatus.contains(name)) extra.insert(name);
  }
  for (const auto& [name, list] : resources) {
    if (!withStatus.contains(name)) extra.insert(name);
  }
  return {extra.begin(), extra.end()};
}

void writeMCPItem(std::string& out, int width, std::string_view indent, std::string_view label,
                  std::string_view description) {
  const std::string l = mcpStatusLine(label);
  const std::string d = mcpStatusLine(description);
  const int room = viewBudget(viewWidth(width) - tui::Width(indent));
  out += indent;
  // Two columns are used only if there is a description and at least 30 columns of room. The
  // description takes half, at most 40, and the label gets the rest less a gap of 2: room 70 gives
  // 33 and 35, room 100 gives 58 and 40.
  if (!d.empty() && room >= 30) {
    int descWidth = std::min(room / 2, 40);
    int labelWidth = room - descWidth - 2;
    // Applies to rooms of 30 to 34. At 30 the halves would be 13 and 15; the label is raised to 16
    // and the description gets 12, so that both and the gap still add up to 30.
    if (labelWidth < 16) {
      labelWidth = 16;
      descWidth = room - 18;
    }
    out += compactMiddle(l, labelWidth);
    if (descWidth >= 12) out += "  " + dim(viewCompactText(d, descWidth));
  } else {
    out += compactMiddle(l, room);
  }
  out += "\n";
}

void writeMCPPromptList(std::string& out, int width, const std::vector<mcp::Prompt>& prompts) {
  writeMCPStatusList(out, "prompts", prompts, [&](const mcp::Prompt& p) {
    writeMCPItem(out, width, kMCPStatusItemIndent, "/" + p.Name, p.Description);
  });
}

void writeMCPResourceList(std::string& out, int width,
                          const std::vector<mcp::Resource>& resources) {
  writeMCPStatusList(out, "resources", resources, [&](const mcp::Resource& r) {
    std::string description(base::TrimUnicodeSpace(r.Name));
    // The name comes first and the description only stands in for a blank one. A MIME type is
    // added in brackets, as in "Readme [text/plain]", or stands alone if both are blank.
    if (description.empty()) description = base::TrimUnicodeSpace(r.Description);
    if (!r.MimeType.empty()) {
      description = description.empty() ? r.MimeType : description + " [" + r.MimeType + "]";
    }
    writeMCPItem(out, width, kMCPStatusItemIndent, "@" + r.Server + ":" + r.URI, description);
  });
}

void writeMCPServer(std::string& out, int width, const mcp::ServerStatus& server,
                    const std::vector<mcp::Prompt>& prompts,
                    const std::vector<mcp::Resource>& resources) {
  const int w = viewWidth(width);
  const std::vector<mcp::ToolInfo> invalid = invalidMCPTools(server.ToolList);
  std::string summary = fmt::format(
      "({})  {} · {} · {}", mcpStatusTransport(server.Transport), countText(server.Tools, "tool"),
      countText(static_cast<long long>(prompts.size()), "prompt"),
      countText(static_cast<long long>(resources.size()), "resource"));
  if (!invalid.empty()) {
    summary += " · " + countText(static_cast<long long>(invalid.size()), "unavailable tool");
  }
  // The summary keeps its full length and the name is cut to what remains. The 7 columns are the
  // rest of the line: four blanks, the mark, and a blank on each side of the name.
  const std::string name =
      viewCompactText(mcpStatusLine(server.Name), viewBudget(w - tui::Width(summary) - 7));
  out += "    " + accent("✓") + " " + bold(name) + " " + dim(summary) + "\n";
  if (!prompts.empty()) writeMCPPromptList(out, w, prompts);
  if (!resources.empty()) writeMCPResourceList(out, w, resources);
  if (!invalid.empty()) {
    writeMCPStatusList(out, "unavailable tools", invalid, [&](const mcp::ToolInfo& t) {
      writeMCPItem(out, w, kMCPStatusItemIndent, t.Name, t.SchemaError);
    });
  }
}

void writeMCPFailure(std::string& out, int width, const mcp::Failure& failure) {
  const int w = viewWidth(width);
  std::string detail =
      "(" + mcpStatusTransport(failure.Transport) + ")  " + mcpStatusLine(failure.Error);
  // A long error is what gets cut: the name keeps up to a third of the width. Giving the error
  // its whole length first (the name only what is left) would shrink the name to "…" beside a
  // long error, and the line would no longer say which server failed.
  const std::string rawName = mcpStatusLine(failure.Name);
  // At width 90 with a detail of 100 columns, a 20-column name keeps all 20 (the larger of -17 and
  // 20), and a 50-column name gets 30, a third of the width. With a short detail the name may use
  // all that is left over.
  const int nameRoom = std::max(w - tui::Width(detail) - 7, std::min(tui::Width(rawName), w / 3));
  const std::string name = viewCompactText(rawName, viewBudget(nameRoom));
  // Measured against the name as already cut, so columns the name does not need go to the error.
  detail = viewCompactText(detail, viewBudget(w - tui::Width(name) - 10));
  out += "    " + yellow("!") + " " + bold(name) + " " + dim(detail) + "\n";
}

// Servers with a status come first in the order given, then those known only by their prompts or
// resources, then the failures. The number in the header counts the first group alone.
std::string renderMCPStatus(int width, const std::vector<mcp::ServerStatus>& servers,
                            const std::vector<mcp::Prompt>& prompts,
                            const std::vector<mcp::Resource>& resources,
                            const std::vector<mcp::Failure>& failures) {
  const int w = viewWidth(width);
  std::string out = viewHeader("MCP servers ({})", servers.size()) + "\n";
  std::map<std::string, std::vector<mcp::Prompt>, std::less<>> promptsBy;
  std::map<std::string, std::vector<mcp::Resource>, std::less<>> resourcesBy;
  for (const mcp::Prompt& p : prompts) promptsBy[p.Server].push_back(p);
  for (const mcp::Resource& r : resources) resourcesBy[r.Server].push_back(r);
  // Looks a server up without inserting it, as operator[] would. It returns a reference, so the
  // empty list for a miss must be static to outlive the call; each map type gets its own.
  auto listed = [](const auto& by, std::string_view name) -> const auto& {
    static const typename std::decay_t<decltype(by)>::mapped_type none;
    const auto it = by.find(name);
    return it == by.end() ? none : it->second;
  };
  std::set<std::string, std::less<>> withStatus;
  for (const mcp::ServerStatus& s : servers) {
    withStatus.insert(s.Name);
    writeMCPServer(out, w, s, listed(promptsBy, s.Name), listed(resourcesBy, s.Name));
  }
  // Without this pass, prompts and resources of a server that has no status entry would not be
  // shown at all. The status made up for it has nothing but its name set.
  for (const std::string& name : extraMCPServers(withStatus, promptsBy, resourcesBy)) {
    writeMCPServer(out, w, mcp::ServerStatus{.Name = name}, listed(promptsBy, name),
                   listed(resourcesBy, name));
  }
  for (const mcp::Failure& f : failures) writeMCPFailure(out, w, f);
  // Each writer ends its line with a line feed, so the last one is cut off here.
  return std::string(trimTrailingLineFeeds(out));
}

}  // namespace kestovan::cli
