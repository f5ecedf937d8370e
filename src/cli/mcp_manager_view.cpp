// The MCP manager's views: the server list, a server's details with its action menu, its tools
// and failure log, the two confirmations and the key hint under the panel.
#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/unicode.h"
#include "cli/cards.h"
#include "cli/chat_tui.h"
#include "cli/mcp_manager.h"
#include "cli/render.h"
#include "cli/theme.h"
#include "mcpdiag/auth.h"
#include "secrets/redact.h"
#include "tui/style.h"

namespace kestovan::cli {

namespace {

std::string mcpNotFoundText() { return "MCP server not found\n\n" + dim("Esc to back"); }

// Outside text shown in the panel: credentials masked, controls made visible, on one line.
std::string mcpShownLine(std::string_view text) {
  return sanitizeOutsideLine(secrets::RedactCredentials(text));
}

}  // namespace

// ---- Small texts -------------------------------------------------------------------------------

std::string titleText(std::string_view text) {
  if (text.empty()) return "MCP";
  size_t size = 0;
  const char32_t first = base::DecodeRune(text, 0, size);
  std::string out;
  base::AppendRune(out, static_cast<char32_t>(u_toupper(static_cast<UChar32>(first))));
  out.append(text.substr(size));
  return out;
}

std::pair<int, int> visibleRange(int count, int selected, int limit) {
  if (count <= limit) return {0, std::max(count, 0)};
  const int sel = std::clamp(selected, 0, count - 1);
  int start = std::max(sel - limit / 2, 0);
  if (start > count - limit) start = count - limit;
  return {start, start + limit};
}

std::string mcpServerGroupLabel(int rank) {
  if (rank == 0) return "Managed MCPs";
  if (rank == 1) return "Project MCPs";
  return "Global MCPs";
}

void writeMCPDetailField(std::string& out, std::string_view label, std::string_view value) {
  if (base::TrimUnicodeSpace(value).empty()) return;
  out += padCodePoints(std::string(label) + ":", 16);
  out += ' ';
  out += value;
  out += '\n';
}

std::string mcpStatusLabel(const mcpServerView& server) {
  const std::string& st = server.Status;
  if (st == "connected") return green("✓ connected");
  if (st == "failed") {
    if (mcpAuthStatus(server) == mcpdiag::kAuthRequired) return yellow("⚠ needs authentication");
    return red("✕ failed");
  }
  if (st == "deferred") return "○ preparing in background";
  if (st == "initializing") return "◌ connecting...";
  if (st == "disabled") return "○ disabled";
  return dim("unknown");
}

std::string mcpAuthLabel(const mcpServerView& server) {
  if (server.Status == "connected") return green("✓ authenticated");
  const std::string st = mcpAuthStatus(server);
  if (st == mcpdiag::kAuthRequired) return red("✕ not authenticated");
  if (st == mcpdiag::kAuthPossible) return yellow("may need authorization");
  return "";
}

std::string mcpCapabilitiesText(const mcpServerView& server) {
  std::vector<std::string_view> words;
  if (server.HasTools || server.Tools > 0) words.emplace_back("tools");
  if (server.Prompts > 0) words.emplace_back("prompts");
  if (server.Resources > 0) words.emplace_back("resources");
  if (words.empty()) return "none";
  return fmt::format("{}", fmt::join(words, ", "));
}

std::string mcpCommandLine(const mcpServerView& server) {
  if (server.Transport == "http" || server.Transport == "sse") {
    return mcpdiag::RedactAuthConfig({}, {}, base::TrimSpace(server.URL)).url;
  }
  std::string line = server.Command;
  for (const std::string& arg : mcpdiag::RedactArgs(server.Args)) line += " " + arg;
  return base::Trimmed(line);
}

std::string mcpCommandLabel(const mcpServerView& server) {
  return server.Transport == "http" || server.Transport == "sse" ? "URL" : "Command";
}

// ---- The panel ---------------------------------------------------------------------------------

std::string chatTUI::renderMCPManager() const {
  if (!mcp) return "";
  return mcp->render(width);
}

std::string chatTUI::mcpManagerFooterHint() const {
  if (!mcp) return "";
  return mcp->footerHint();
}

std::string mcpManager::footerHint() const {
  switch (stage) {
    case mcpStage::Detail:
      return "↑/↓ navigate · r refresh · Enter to select · Esc to back";
    case mcpStage::Tools:
    case mcpStage::Logs:
      return "Esc to back";
    case mcpStage::ConfirmRemove:
    case mcpStage::ConfirmClearAuth:
      return "Enter to select · y confirm · n cancel · Esc to back";
    case mcpStage::List:
      break;
  }
  if (!snapshot.servers.empty()) {
    return "↑/↓ navigate · r refresh · Enter for details · Esc to close";
  }
  return "↑/↓ navigate · Enter to confirm · Esc to cancel";
}

std::string mcpManager::render(int width) {
  const int w = std::max(viewWidth(width), 40);
  std::string content;
  switch (stage) {
    case mcpStage::List:
      content = renderList(w);
      break;
    case mcpStage::Detail:
      content = renderDetail(w);
      break;
    case mcpStage::Tools:
      content = renderTools(w);
      break;
    case mcpStage::Logs:
      content = renderLogs(w);
      break;
    case mcpStage::ConfirmRemove:
      content = renderConfirm(w, true);
      break;
    case mcpStage::ConfirmClearAuth:
      content = renderConfirm(w, false);
      break;
  }
  return managerContentPanelStyle(w).Render(content);
}

std::string mcpManager::renderListRow(int index, int width, const mcpServerView& server) const {
  const bool highlighted = index == sel;
  const std::string marker = highlighted ? accent("  › ") : std::string("    ");
  const int nameWidth = std::clamp(width / 3, 12, 28);
  std::string name =
      padRight(compactMiddle(sanitizeOutsideLine(server.Name), nameWidth), nameWidth);
  if (highlighted) name = bold(name);
  // Dim text on both sides of the coloured status label, each span with its own sequence and
  // reset: a label nested in the dim span would end the dim with its reset.
  std::string before;
  if (!server.Transport.empty()) before = sanitizeOutsideLine(server.Transport) + " · ";
  std::string after = " · " + countText(server.Tools, "tool");
  if (server.Prompts > 0) after += " · " + countText(server.Prompts, "prompt");
  if (server.Resources > 0) after += " · " + countText(server.Resources, "resource");
  const std::string label = mcpStatusLabel(server);
  std::string details;
  if (tui::StripAnsi(label) == label) {
    details = dim(before + label + after);  // an uncoloured label is dimmed with the rest
  } else {
    details = (before.empty() ? std::string() : dim(before)) + label + dim(after);
  }
  const int budget = std::max(width - nameWidth - 4 - 3, 1);
  return marker + name + " · " + tui::Truncate(details, budget, dim("…"));
}

std::string mcpManager::renderList(int width) const {
  const std::vector<mcpServerView>& rows = snapshot.servers;
  const int count = static_cast<int>(rows.size());
  std::string out = viewHeader("Manage MCP servers") + "\n";
  out += viewMeta("{} servers", count) + "\n\n";
  if (!snapshot.err.empty()) out += yellow("config: " + mcpShownLine(snapshot.err)) + "\n\n";
  if (rows.empty()) {
    out += dim("No MCP servers configured. Use /mcp add <name> ... to add one.") + "\n\n";
    return out;
  }
  const auto [start, end] = visibleRange(count, sel, 10);
  if (start > 0) out += dim(fmt::format("↑ {} more above", start)) + "\n";
  std::optional<std::string> previous;
  for (int i = start; i < end; ++i) {
    const mcpServerView& s = rows[static_cast<size_t>(i)];
    const std::string label = mcpServerGroupLabel(mcpServerGroupRank(s));
    if (!previous || *previous != label) {
      if (previous) out += "\n";
      std::string heading = label;
      if (label == "Global MCPs" && !snapshot.configPath.empty()) {
        heading += " (" + sanitizeOutsideLine(snapshot.configPath) + ")";
      }
      out += bold("  " + heading) + "\n";
      previous = label;
    }
    out += renderListRow(i, width, s) + "\n";
  }
  if (end < count) out += dim(fmt::format("↓ {} more below", count - end)) + "\n";
  return std::string(trimTrailingLineFeeds(out));
}

std::string mcpManager::renderDetail(int width) {
  const mcpServerView* found = selectedServer();
  if (!found) return mcpNotFoundText();
  const mcpServerView& s = *found;
  const std::vector<mcpActionItem> menu = mcpActionsFor(snapshot.configPath, s);
  const int count = static_cast<int>(menu.size());
  if (action >= count) action = std::max(count - 1, 0);

  const int valueWidth = viewBudget(width - 18);
  std::string out = bold(titleText(sanitizeOutsideLine(s.Name))) + " MCP Server\n\n";
  writeMCPDetailField(out, "Status", mcpStatusLabel(s));
  writeMCPDetailField(out, "Auth", mcpAuthLabel(s));
  writeMCPDetailField(out, "Transport", sanitizeOutsideLine(fallbackText(s.Transport, "unknown")));
  std::string location;
  if (s.Source == config::MCPSourceProjectMCPJSON) {
    location = "current project .mcp.json";
  } else if (s.Source == config::MCPSourceProjectConfig) {
    location = "current project kestovan.toml";
  } else if (!base::TrimUnicodeSpace(snapshot.configPath).empty()) {
    location = viewCompactPath(sanitizeOutsideLine(snapshot.configPath), valueWidth);
  } else {
    location = "not saved";
  }
  writeMCPDetailField(out, "Config location", location);
  writeMCPDetailField(out, "Capabilities", mcpCapabilitiesText(s));
  writeMCPDetailField(out, "Tools", countText(s.Tools, "tool"));
  const std::string commandLine = mcpCommandLine(s);
  if (!commandLine.empty()) {
    writeMCPDetailField(out, mcpCommandLabel(s),
                        viewCompactText(sanitizeOutsideLine(commandLine), valueWidth));
  }
  if (!s.EnvKeys.empty()) {
    writeMCPDetailField(out, "Env",
                        sanitizeOutsideLine(fmt::format("{}", fmt::join(s.EnvKeys, ", "))));
  }
  if (!s.Error.empty())
    writeMCPDetailField(out, "Error", viewCompactText(mcpShownLine(s.Error), valueWidth));
  out += "\n";
  if (menu.empty()) {
    out += dim("No actions available.");
  } else {
    for (int i = 0; i < count; ++i) {
      out += rowLine(i == action, i + 1, "", menu[static_cast<size_t>(i)].label, false) + "\n";
    }
  }
  return std::string(trimTrailingLineFeeds(out));
}

std::string mcpManager::renderTools(int width) const {
  const mcpServerView* found = selectedServer();
  if (!found) return mcpNotFoundText();
  const mcpServerView& s = *found;
  std::string out = bold(sanitizeOutsideLine(s.Name)) + " tools\n\n";
  if (s.ToolList.empty()) {
    out += dim("Current connection did not return tool details.");
    return out;
  }
  constexpr size_t kShown = 14;
  const int budget = viewBudget(width - 24);
  for (size_t i = 0; i < s.ToolList.size() && i < kShown; ++i) {
    const mcp::ToolInfo& t = s.ToolList[i];
    const std::string text =
        t.SchemaError.empty() ? t.Description : "unavailable: " + t.SchemaError;
    out += "  " + padCodePoints(sanitizeOutsideLine(t.Name), 20) + " " +
           dim(viewCompactText(sanitizeOutsideLine(text), budget)) + "\n";
  }
  if (s.ToolList.size() > kShown) {
    out += viewMore(static_cast<long long>(s.ToolList.size() - kShown), "tools") + "\n";
  }
  return std::string(trimTrailingLineFeeds(out));
}

std::string mcpManager::renderLogs(int width) const {
  const mcpServerView* found = selectedServer();
  if (!found) return mcpNotFoundText();
  const mcpServerView& s = *found;
  std::string out = bold(sanitizeOutsideLine(s.Name)) + " logs\n\n";
  if (!base::TrimUnicodeSpace(s.Error).empty()) {
    out += viewProtectLines(sanitizeOutsideText(secrets::RedactCredentials(s.Error)),
                            viewBudget(width - 2));
  } else {
    out += dim("No failure log recorded for this MCP.");
  }
  return std::string(trimTrailingLineFeeds(out));
}

std::string mcpManager::renderConfirm(int width, bool remove) const {
  const mcpServerView* found = selectedServer();
  if (!found) return mcpNotFoundText();
  const std::string quoted = base::Quote(found->Name);
  std::string out;
  if (remove) {
    out += "Remove MCP server " + quoted + "?\n";
    out +=
        dim("This removes it from Kestovan config. It cannot be undone from this panel.") + "\n\n";
    out += rowLine(confirm == 0, 1, "", "Confirm remove", false) + "\n";
  } else {
    out += "Clear authentication for MCP server " + quoted + "?\n";
    out += dim(viewCompactText("This removes local auth-like headers, environment values, and URL "
                               "tokens; the server stays in config.",
                               width)) +
           "\n\n";
    out += rowLine(confirm == 0, 1, "", "Confirm clear authentication", false) + "\n";
  }
  out += rowLine(confirm == 1, 2, "", "Cancel", false) + "\n";
  return std::string(trimTrailingLineFeeds(out));
}

}  // namespace kestovan::cli
