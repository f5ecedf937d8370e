// The MCP manager's state, snapshot and keys.
#include "cli/mcp_manager.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/format.h"
#include "base/unicode.h"
#include "cli/chat_tui.h"
#include "cli/pickers.h"
#include "config/config.h"
#include "config/load/load.h"
#include "config/mcpedit/edit.h"
#include "control/controller.h"
#include "mcp/host.h"
#include "mcpdiag/auth.h"
#include "paths/locations.h"

namespace kestovan::cli {

// ---- State -------------------------------------------------------------------------------------

const mcpServerView* mcpManager::selectedServer() const {
  const std::vector<mcpServerView>& rows = snapshot.servers;
  if (!name.empty()) {
    // A name the snapshot no longer holds falls through to the row at sel, and name itself is left
    // as it was.
    for (const mcpServerView& s : rows) {
      if (s.Name == name) return &s;
    }
  }
  // clamp leaves sel alone when the list is empty, so sel can point past the rows here: sel 5 over
  // no rows gives null.
  if (sel >= 0 && sel < static_cast<int>(rows.size())) return &rows[static_cast<size_t>(sel)];
  return nullptr;
}

void mcpManager::selectName(std::string_view server) {
  const std::vector<mcpServerView>& rows = snapshot.servers;
  // Without a match neither sel nor name changes, so a manager opened for an unknown server keeps
  // an empty name and its later stages lead back to the list.
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].Name == server) {
      sel = static_cast<int>(i);
      name = std::string(server);
      return;
    }
  }
}

void mcpManager::clamp() {
  if (sel < 0) sel = 0;
  const int count = static_cast<int>(snapshot.servers.size());
  // With rows present sel is pulled to the last one: sel 4 over 3 rows becomes 2. An empty list
  // leaves it as it is, which is why the readers of sel test the range themselves.
  if (count > 0 && sel >= count) sel = count - 1;
  // A rebuilt snapshot may order its rows differently, so sel is moved to wherever the named
  // server now stands. The copy keeps the argument from being a view of the string that selectName
  // assigns.
  if (!name.empty()) selectName(std::string(name));
  // The upper bound depends on the selected server's menu, which is not known here; the key
  // handler clamps to it before it applies a row.
  if (action < 0) action = 0;
  if (confirm < 0 || confirm > 1) confirm = 0;
}

// ---- Snapshot ----------------------------------------------------------------------------------

std::string fallbackText(std::string_view text, std::string_view fallback) {
  // Trimming decides only whether the text is blank; the text comes back with its spaces, so " x "
  // stays " x ".
  if (base::TrimUnicodeSpace(text).empty()) return std::string(fallback);
  return std::string(text);
}

int mcpServerGroupRank(const mcpServerView& server) {
  if (server.Source == config::MCPSourcePluginPackage) return 0;
  if (config::ProjectScoped(server.Source)) return 1;
  return 2;
}

std::optional<int> numberKeyIndex(std::string_view key, int count) {
  // The length test comes first: it keeps key[0] off an empty name and turns away names such as
  // "down" or "12". With count 3, "3" gives 2 and "4" gives none.
  if (key.size() != 1 || key[0] < '1' || key[0] > '9') return std::nullopt;
  const int index = key[0] - '1';
  if (index >= count) return std::nullopt;
  return index;
}

mcpServerView withMCPPluginConfig(std::string_view workspaceRoot, mcpServerView server,
                                  const config::PluginEntry& decl) {
  config::MCPConfigPathFinder paths{std::string(workspaceRoot)};
  return withMCPPluginConfig(paths, std::move(server), decl);
}

mcpServerView withMCPPluginConfig(config::MCPConfigPathFinder& paths, mcpServerView server,
                                  const config::PluginEntry& decl) {
  server.Transport = fallbackText(base::LowerTrimmed(decl.type), "stdio");
  server.Configured = true;
  server.Command = decl.command;
  server.URL = decl.url;
  server.Source = decl.source;
  server.Args = decl.args;
  server.ConfigPath = paths.PathFor(decl);
  server.authConfigured = mcpdiag::HasAuthConfig(decl.headers, decl.env, decl.url);
  // Only the names are copied, so the values of the environment never reach the view. A
  // declaration without an environment leaves the row's existing names in place.
  if (!decl.env.empty()) {
    server.EnvKeys.clear();
    for (const auto& [key, value] : decl.env) server.EnvKeys.push_back(key);
    std::sort(server.EnvKeys.begin(), server.EnvKeys.end());
  }
  // This has to come last: the diagnosis reads the transport, URL and credential flag set above,
  // together with the status and error the row brought from the host.
  const mcpdiag::AuthDiagnosis d = mcpdiag::DiagnoseAuth(
      server.Transport, server.Status, server.Error, server.URL, server.authConfigured);
  server.AuthStatus = d.state;
  server.AuthURL = d.url;
  return server;
}

std::string chatTUI::mcpWorkspaceRoot() const {
  if (ctrl) {
    // A controller with a blank root is treated like no controller, and the working folder is
    // used.
    const std::string& root = ctrl->WorkspaceRoot();
    if (!base::TrimUnicodeSpace(root).empty()) return root;
  }
  std::error_code ec;
  // The overload with an error code does not throw, for example when the working folder was
  // deleted; "." then stands in for it.
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec || base::TrimUnicodeSpace(cwd.string()).empty()) return ".";
  return cwd.string();
}

mcpSnapshot chatTUI::buildMCPSnapshot() const {
  mcpSnapshot snap;
  const std::string root = mcpWorkspaceRoot();
  snap.configPath = paths::UserConfigPath();
  std::vector<config::PluginEntry> decls;
  // Read only: a view never rewrites a configuration file (the runtime load may migrate it).
  if (base::Result<config::Config> loaded = config::LoadForRootReadOnly(root)) {
    decls = std::move(loaded->plugins);
  } else {
    // decls stays empty after a failed load, so the host's servers are still listed, without their
    // declarations, and the error travels beside them.
    snap.err = loaded.error().Message();
  }
  // The later of two declarations of one name is the one merged into a running row.
  std::map<std::string_view, const config::PluginEntry*> index;
  // The keys are views of the names in decls and the values point into it, so decls must not grow
  // or be moved while index is in use.
  for (const config::PluginEntry& d : decls) index[d.name] = &d;

  // Each candidate file is read once for all the declarations.
  config::MCPConfigPathFinder paths(root);
  // The names already listed. The first source to bring a name wins, so the order of the loops
  // below is the precedence: connected, failed, connecting, declared only.
  std::set<std::string, std::less<>> added;
  std::vector<mcpServerView> rows;
  const auto add = [&](mcpServerView row) {
    if (!added.insert(row.Name).second) return;
    // A host server without a declaration is listed as the host reports it: Configured stays false
    // and no authentication state is computed.
    if (auto it = index.find(row.Name); it != index.end()) {
      row = withMCPPluginConfig(paths, std::move(row), *it->second);
    }
    rows.push_back(std::move(row));
  };
  if (host) {
    for (mcp::ServerStatus& s : host->Servers()) {
      mcpServerView row;
      row.Name = s.Name;
      row.Transport = fallbackText(s.Transport, "stdio");
      row.Status = "connected";
      row.Tools = s.Tools;
      row.Prompts = s.Prompts;
      row.Resources = s.Resources;
      row.HasTools = s.HasTools;
      row.ToolList = std::move(s.ToolList);
      add(std::move(row));
    }
    for (const mcp::Failure& f : host->Failures()) {
      mcpServerView row;
      row.Name = f.Name;
      row.Transport = fallbackText(f.Transport, "stdio");
      // Disabled for the session: not running, whatever its last attempt left behind (else a
      // server disabled after a failure would keep showing "failed").
      row.Status = mcpDisabled.contains(f.Name) ? "disabled" : "failed";
      row.Error = f.Error;
      add(std::move(row));
    }
    for (const std::string& n : host->ConnectingServers()) {
      mcpServerView row;
      row.Name = n;
      row.Status = mcpDisabled.contains(n) ? "disabled" : "initializing";
      add(std::move(row));
    }
  }
  // Declared-only rows: the first declaration of a name.
  for (const config::PluginEntry& d : decls) {
    if (!added.insert(d.name).second) continue;
    mcpServerView row;
    row.Name = d.name;
    if (mcpDisabled.contains(d.name)) {
      row.Status = "disabled";
    } else {
      // A declared server the host does not mention has not been started: "deferred" if it would
      // start by itself, "disabled" if its declaration turns that off.
      row.Status = d.ShouldAutoStart() ? "deferred" : "disabled";
    }
    rows.push_back(withMCPPluginConfig(paths, std::move(row), d));
  }
  // Stability matters: within a group it keeps host rows before declared-only rows, and those in
  // configuration order.
  std::stable_sort(rows.begin(), rows.end(), [](const mcpServerView& a, const mcpServerView& b) {
    return mcpServerGroupRank(a) < mcpServerGroupRank(b);
  });
  snap.servers = std::move(rows);
  return snap;
}

// ---- Opening and refreshing --------------------------------------------------------------------

void chatTUI::openMCPManager(std::string_view name) {
  auto m = std::make_shared<mcpManager>();
  m->snapshot = buildMCPSnapshot();
  if (!name.empty()) {
    m->selectName(name);
    m->stage = mcpStage::Detail;
  }
  // clamp comes after the selection; with an unknown name it leaves sel at 0, the first row.
  m->clamp();
  mcp = std::move(m);
}

void chatTUI::openMCPManagerTools(std::string_view name) {
  openMCPManager(name);
  // The stage is set after openMCPManager, which puts a named server on its details.
  if (mcp) mcp->stage = mcpStage::Tools;
}

void chatTUI::refreshMCPManager() {
  // Callers need not know whether the panel is open; a closed one is not opened by a refresh.
  if (!mcp) return;
  mcp->snapshot = buildMCPSnapshot();
  // The new snapshot may have fewer or reordered rows, so sel is brought back in line before
  // anything reads it.
  mcp->clamp();
}

// ---- Keys --------------------------------------------------------------------------------------

namespace {

// Back from a stage: from the list the panel closes (false), else one stage up.
bool mcpManagerBack(mcpManager& m) {
  switch (m.stage) {
    case mcpStage::List:
      return false;
    case mcpStage::Detail:
      m.stage = mcpStage::List;
      m.action = 0;
      return true;
    default:
      // A name means the stage was reached through a server's details. Without one, as after
      // opening the tools of an unknown server, there are no details to go back to.
      m.stage = m.name.empty() ? mcpStage::List : mcpStage::Detail;
      m.action = 0;
      return true;
  }
}

}  // namespace

tui::Cmd chatTUI::handleMCPManagerKey(const tui::KeyMsg& k) {
  if (!mcp) return {};
  const std::string key = pickerKeyName(k);
  // Tested before the stages, so these keys close the panel from a confirmation too, without
  // running what it asks about.
  if (key == "q" || key == "ctrl+c") {
    mcp.reset();
    return {};
  }
  if (key == "esc" || key == "left" || key == "h") {
    if (!mcpManagerBack(*mcp)) mcp.reset();
    return {};
  }
  mcpManager& m = *mcp;
  const bool down = key == "down" || key == "j";
  const bool up = key == "up" || key == "k";
  switch (m.stage) {
    case mcpStage::List: {
      const int count = static_cast<int>(m.snapshot.servers.size());
      if (down) {
        // With an empty list count - 1 is -1, so the test fails and sel does not move.
        if (m.sel < count - 1) ++m.sel;
      } else if (up) {
        if (m.sel > 0) --m.sel;
      } else if (key == "enter" || key == "right" || key == "l") {
        if (count > 0 && m.sel >= 0 && m.sel < count) {
          // From here on the server is followed by name: a refresh finds it again even when its
          // row number changes.
          m.name = m.snapshot.servers[static_cast<size_t>(m.sel)].Name;
          m.stage = mcpStage::Detail;
          m.action = 0;
        }
      } else if (key == "r") {
        refreshMCPManager();
      }
      return {};
    }
    case mcpStage::Detail: {
      // "r" rebuilds here too, as the stage's hint says.
      if (key == "r") {
        refreshMCPManager();
        return {};
      }
      // The actions copy what they need before they refresh the snapshot this row lives in.
      const mcpServerView* server = m.selectedServer();
      // The server can vanish between two keys; whichever key came, the panel then falls back to
      // the list.
      if (!server) {
        m.stage = mcpStage::List;
        return {};
      }
      // Built anew at each key, because the rows depend on the server's current state.
      const std::vector<mcpActionItem> menu = mcpActionsFor(m.snapshot.configPath, *server);
      const int count = static_cast<int>(menu.size());
      if (down) {
        if (m.action < count - 1) ++m.action;
      } else if (up) {
        if (m.action > 0) --m.action;
      } else if (key == "enter") {
        if (count > 0) {
          // action may lie past a menu that has become shorter: 4 over three rows applies row 2.
          const int row = std::clamp(m.action, 0, count - 1);
          return applyMCPAction(menu[static_cast<size_t>(row)].kind, *server);
        }
      } else if (std::optional<int> row = numberKeyIndex(key, count)) {
        // The highlight moves to the numbered row, so it is still there when a confirmation is
        // declined with "n".
        m.action = *row;
        return applyMCPAction(menu[static_cast<size_t>(*row)].kind, *server);
      }
      return {};
    }
    case mcpStage::Tools:
    case mcpStage::Logs:
      return {};
    case mcpStage::ConfirmRemove:
    case mcpStage::ConfirmClearAuth: {
      // Taken before run is called, since the action may change the stage.
      const bool remove = m.stage == mcpStage::ConfirmRemove;
      const auto run = [&] {
        mcp->confirm = 0;
        if (remove) {
          removeSelectedMCP();
        } else {
          clearSelectedMCPAuthentication();
        }
      };
      if (up || down) {
        // There are two rows, so up and down both switch to the other one.
        m.confirm = m.confirm == 0 ? 1 : 0;
      } else if (key == "y") {
        // "y" runs the action even with "Cancel" highlighted; only Enter looks at the highlighted
        // row.
        run();
      } else if (key == "n") {
        m.stage = mcpStage::Detail;
      } else if (key == "enter") {
        if (m.confirm == 1) {
          m.stage = mcpStage::Detail;
        } else {
          run();
        }
      }
      return {};
    }
  }
  return {};
}

}  // namespace kestovan::cli
