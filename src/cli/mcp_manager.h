// The MCP manager panel: the servers the session knows of, one server's details, tools and
// failure log, and the actions on a server.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "config/mcpedit/edit.h"
#include "mcp/client.h"
#include "tui/tui.h"

namespace kestovan::control {
class SessionAPI;
}  // namespace kestovan::control

namespace kestovan::cli {

enum class mcpStage {
  List,              // the server list
  Detail,            // one server's details and its action menu
  Tools,             // the server's tool list
  Logs,              // the server's failure log
  ConfirmRemove,     // confirm removing the server from the configuration
  ConfirmClearAuth,  // confirm clearing the server's stored authentication
};

// One server as the panel shows it.
struct mcpServerView {
  std::string Name;
  // The declaration's type (trimmed, lower-cased, "stdio" when empty), else the host's
  // transport; empty for a server that is only connecting and not declared.
  std::string Transport;
  // "connected", "failed", "initializing", "deferred" or "disabled".
  std::string Status;
  bool Configured = false;
  std::string Command;
  std::vector<std::string> Args;
  std::string URL;
  std::vector<std::string> EnvKeys;  // names only, sorted
  int Tools = 0;
  int Prompts = 0;
  int Resources = 0;
  bool HasTools = false;
  std::string Error;
  std::vector<mcp::ToolInfo> ToolList;
  std::string AuthStatus;  // "required", "possible", "none", or "" when not computed
  std::string AuthURL;
  config::MCPConfigSource Source;  // "" for a server not declared
  std::string ConfigPath;          // the declaring file; "" for plugin-package servers
  bool authConfigured = false;     // the declaration carries credentials
};

struct mcpSnapshot {
  std::vector<mcpServerView> servers;
  std::string configPath;  // the user configuration file; "" without a home folder
  std::string err;         // the configuration's load error; "" when it loaded
};

// The panel's state; the chat holds it in mcp while it is open.
struct mcpManager {
  mcpStage stage = mcpStage::List;
  mcpSnapshot snapshot;
  int sel = 0;       // highlighted list row
  std::string name;  // the opened server; "" until one is opened
  int action = 0;    // highlighted action menu row
  int confirm = 0;   // confirmation row: 0 confirms, 1 is "Cancel"

  // The server the non-list stages work on: the one named `name`, else the row at sel; null when
  // there is none. The row lives in snapshot: a refresh replaces it.
  const mcpServerView* selectedServer() const;
  // Selects the first server of that exact name (sel and name); nothing when none has it.
  void selectName(std::string_view server);
  void clamp();

  // The panel at the width (80 for a non-positive one, at least 40). The detail stage keeps
  // `action` within its menu, so this writes the state.
  std::string render(int width);
  std::string footerHint() const;
  std::string renderListRow(int index, int width, const mcpServerView& server) const;

 private:
  std::string renderList(int width) const;
  std::string renderDetail(int width);
  std::string renderTools(int width) const;
  std::string renderLogs(int width) const;
  std::string renderConfirm(int width, bool remove) const;
};

// The connect that "Reconnect", "Retry", "Enable and connect" and "/mcp connect" run off the
// update loop ended; ctrl is the controller it ran on.
struct mcpConnectDoneMsg {
  std::shared_ptr<control::SessionAPI> ctrl;
  std::string name;
  int tools = 0;
  base::Error err;
};

// ---- Snapshot helpers --------------------------------------------------------------------------

// The row with the declaration merged in (transport, command, arguments, URL, source, the
// declaring file, credential flag, environment names and the authentication diagnosis).
mcpServerView withMCPPluginConfig(std::string_view workspaceRoot, mcpServerView server,
                                  const config::PluginEntry& decl);
// The same with a finder of declaring files shared by the rows of one snapshot.
mcpServerView withMCPPluginConfig(config::MCPConfigPathFinder& paths, mcpServerView server,
                                  const config::PluginEntry& decl);
// 0 plugin package, 1 project, 2 any other.
int mcpServerGroupRank(const mcpServerView& server);
// "1".."9" as a row index below count.
std::optional<int> numberKeyIndex(std::string_view key, int count);
// The text when it is not blank, else the fallback.
std::string fallbackText(std::string_view text, std::string_view fallback);

// ---- View helpers ------------------------------------------------------------------------------

// The text with its first code point upper-cased; "MCP" for an empty text.
std::string titleText(std::string_view text);
// The first and past-the-last row of a window of at most `limit` rows around `selected`.
std::pair<int, int> visibleRange(int count, int selected, int limit);
std::string mcpServerGroupLabel(int rank);
void writeMCPDetailField(std::string& out, std::string_view label, std::string_view value);
std::string mcpStatusLabel(const mcpServerView& server);
std::string mcpAuthLabel(const mcpServerView& server);
std::string mcpCapabilitiesText(const mcpServerView& server);
// The URL for "http" and "sse", else the command and its arguments (arguments redacted).
std::string mcpCommandLine(const mcpServerView& server);
std::string mcpCommandLabel(const mcpServerView& server);

// ---- Actions -----------------------------------------------------------------------------------

struct mcpActionItem {
  std::string kind;  // "view-tools", "logs", "auth", "connect", "clear-auth", "edit", ...
  std::string label;
  bool operator==(const mcpActionItem&) const = default;
};

std::vector<mcpActionItem> mcpActionsFor(std::string_view userConfigPath,
                                         const mcpServerView& server);
std::vector<mcpActionItem> appendMCPFailureSecondaryActions(std::vector<mcpActionItem> menu,
                                                            std::string_view userConfigPath,
                                                            const mcpServerView& server);
std::vector<mcpActionItem> appendMCPConfigActions(std::vector<mcpActionItem> menu,
                                                  std::string_view userConfigPath,
                                                  const mcpServerView& server);
// The server's ConfigPath trimmed, else the user configuration path trimmed.
std::string mcpConfigPathForView(std::string_view userConfigPath, const mcpServerView& server);

struct mcpAuthDiagnosisResult {
  std::string status;
  std::string url;
};
mcpAuthDiagnosisResult mcpAuthDiagnosis(const mcpServerView& server);
std::string mcpAuthStatus(const mcpServerView& server);
// The trimmed URL when authentication is required, else "".
std::string mcpAuthURL(const mcpServerView& server);
bool mcpCanClearAuth(const mcpServerView& server);

// ---- Editor and opener -------------------------------------------------------------------------

// The executable search: a name to its full path, none when not found.
using mcpExecLookup = std::function<std::optional<std::string>(std::string_view)>;

struct mcpLaunch {
  tui::ExecSpec spec;
  std::string display;        // the editor's name for the notice; "" for the system opener
  bool systemOpener = false;  // no editor was found
};

// The command that opens a configuration file: VISUAL, else EDITOR, else vim, vi or nano found
// by lookup, else the system opener.
base::Result<mcpLaunch> mcpEditConfigLaunchCommand(std::string_view path,
                                                   const mcpExecLookup& lookup);
// The editor's value (variables expanded, a leading "~" of the first word replaced by the home
// folder, split into static words) with the path as its last argument.
base::Result<tui::ExecSpec> editorLaunchCmd(std::string_view value, std::string_view path);
// The static words of a command line, or the reason it is refused.
base::Result<std::vector<std::string>> splitEditorCommand(std::string_view value);
// The editor's first word as written ("~/bin/ed" stays so); "" for a refused value.
std::string mcpEditorDisplayName(std::string_view value);
// "xdg-open <target>" (found by lookup), for a file or URL.
base::Result<tui::ExecSpec> mcpOpenCommand(std::string_view target, const mcpExecLookup& lookup);
base::Result<tui::ExecSpec> mcpOpenCommand(std::string_view target);

}  // namespace kestovan::cli
