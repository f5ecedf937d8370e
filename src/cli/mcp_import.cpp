// "/mcp import": the checklist of another tool's MCP servers. The import itself (a write of the
// user configuration and the start of the new servers) runs beside the update loop; its message
// brings the counts back.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "cli/chat_tui.h"
#include "cli/chat_views.h"
#include "cli/pickers.h"
#include "cli/render.h"
#include "cli/theme.h"
#include "config/mcpedit/import.h"
#include "secrets/redact.h"
#include "tui/style.h"

namespace kestovan::cli {

mcpImportPicker newMCPImportPicker(std::vector<config::MCPImportCandidate> candidates) {
  mcpImportPicker p;
  p.checked.reserve(candidates.size());
  for (const config::MCPImportCandidate& c : candidates) p.checked.push_back(c.Recommended);
  p.candidates = std::move(candidates);
  return p;
}

void chatTUI::openMCPImportPicker() {
  base::Result<std::vector<config::MCPImportCandidate>> found =
      config::LoadCCSwitchMCPCandidates(base::Background());
  if (!found) {
    notice("mcp import: " + sanitizeOutsideLine(found.error().Message()));
    return;
  }
  if (found->empty()) {
    notice("mcp import: no candidates found");
    return;
  }
  closeCompletion();
  mcpImport = std::make_shared<mcpImportPicker>(newMCPImportPicker(std::move(*found)));
}

tui::Cmd chatTUI::handleMCPImportKey(const tui::KeyMsg& k) {
  if (!mcpImport) return {};
  mcpImportPicker& p = *mcpImport;
  const int last = static_cast<int>(p.candidates.size()) - 1;
  const std::string name = pickerKeyName(k);
  if (name == "space" || name == " ") {
    if (p.cursor >= 0 && p.cursor <= last) p.checked[p.cursor] = !p.checked[p.cursor];
  } else if (name == "j" || name == "down") {
    p.cursor = std::min(p.cursor + 1, std::max(last, 0));
  } else if (name == "k" || name == "up") {
    p.cursor = std::max(p.cursor - 1, 0);
  } else if (name == "esc" || name == "ctrl+c") {
    mcpImport.reset();
  } else if (name == "enter") {
    return importCheckedMCPServers();
  }
  return {};
}

// Enter: the picker closes whatever follows; the ticked servers go to the controller as one
// deferred command.
tui::Cmd chatTUI::importCheckedMCPServers() {
  std::vector<config::PluginEntry> entries;
  for (size_t i = 0; i < mcpImport->candidates.size(); ++i) {
    if (mcpImport->checked[i]) entries.push_back(mcpImport->candidates[i].Entry);
  }
  mcpImport.reset();
  if (entries.empty()) {
    notice("mcp import: nothing selected");
    return {};
  }
  if (!ctrl) {
    notice("mcp: no active session");
    return {};
  }
  // A server action on its way, or a runtime switch (the import would land in the controller
  // being replaced).
  if (mcpChangeRefused()) return {};
  mcpActionPending = true;
  notice(fmt::format("importing {} selected MCP servers…", entries.size()));
  return tui::Cmd::Func([c = ctrl, entries = std::move(entries)](const base::Context&) -> tui::Msg {
    mcpImportDoneMsg done{.ctrl = c};
    // The message must arrive whatever happens: it is what clears mcpActionPending.
    done.err = base::CatchAll([&]() -> base::Error {
      base::Result<control::MCPImportCounts> counts = c->ImportMCPEntries(entries);
      if (!counts) return counts.error();
      done.counts = *counts;
      return {};
    });
    return done;
  });
}

void chatTUI::handleMCPImportDone(const mcpImportDoneMsg& m) {
  mcpActionPending = false;
  if (m.err) {
    notice("mcp import: " + sanitizeOutsideLine(secrets::RedactCredentials(m.err.Message())));
    return;
  }
  // A controller that replaced the importing one brought its own host.
  if (m.ctrl && m.ctrl == ctrl) {
    host = ctrl->Host();
    refreshMCPManager();
  }
  const control::MCPImportCounts& n = m.counts;
  notice(fmt::format(
      "imported {} selected MCP servers from cc-switch ({} added, {} updated, {} connected, {} "
      "failed, {} skipped)",
      n.Imported, n.Added, n.Updated, n.Connected, n.Failed, n.Skipped));
}

std::string chatTUI::renderMCPImport() const {
  if (!mcpImport) return "";
  const mcpImportPicker& p = *mcpImport;
  std::vector<std::string> lines{accent("Import MCP from cc-switch"),
                                 dim("Space select · Enter import · Esc cancel"), ""};
  for (size_t i = 0; i < p.candidates.size(); ++i) {
    const bool atCursor = static_cast<int>(i) == p.cursor;
    const std::string head =
        fmt::format("{} {} {} ", atCursor ? "›" : " ", p.checked[i] ? "[x]" : "[ ]",
                    padCodePoints(sanitizeOutsideLine(p.candidates[i].Entry.name), 34));
    const std::string reasons =
        sanitizeOutsideLine(fmt::format("{}", fmt::join(p.candidates[i].Reasons, ", ")));
    // The cursor row is one reversed span: a dimmed span inside it would end the reverse.
    lines.push_back(atCursor && colorEnabled() ? reverse(head + reasons) : head + dim(reasons));
  }
  tui::Style box = overlayPanelStyle();
  box.width = std::max(width, 10);
  return box.Render(fmt::format("{}", fmt::join(lines, "\n")));
}

}  // namespace kestovan::cli
