// The MCP manager's actions: the menu by server state, connect, disable for the session, remove,
// clear authentication, authenticate in the browser and edit the configuration; the choice of
// the editor and of the system opener.
#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/format.h"
#include "base/task.h"
#include "base/unicode.h"
#include "cli/chat_tui.h"
#include "cli/mcp_manager.h"
#include "cli/render.h"
#include "config/config.h"
#include "config/mcpedit/edit.h"
#include "control/controller.h"
#include "i18n/i18n.h"
#include "mcp/host.h"
#include "mcpdiag/auth.h"
#include "paths/locations.h"
#include "secrets/redact.h"
#include "shellparse/shellparse.h"

namespace kestovan::cli {

namespace {

bool mcpPluginPackageServer(const mcpServerView& s) {
  return s.Source == config::MCPSourcePluginPackage;
}

void mcpAppendAction(std::vector<mcpActionItem>& menu, std::string_view kind,
                     std::string_view label) {
  menu.push_back({std::string(kind), std::string(label)});
}

// "$NAME" and "${NAME}" from the process environment (unset: nothing); any other "$" stays.
std::string mcpExpandEditorVars(std::string_view value) {
  const auto nameChar = [](char c, bool first) {
    return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
           (!first && c >= '0' && c <= '9');
  };
  std::string out;
  size_t i = 0;
  while (i < value.size()) {
    const char c = value[i];
    if (c != '$' || i + 1 >= value.size()) {
      out += c;
      ++i;
      continue;
    }
    if (value[i + 1] == '{') {
      const size_t close = value.find('}', i + 2);
      const std::string_view name =
          close == std::string_view::npos ? std::string_view() : value.substr(i + 2, close - i - 2);
      bool valid = !name.empty() && nameChar(name[0], true);
      for (char n : name) valid = valid && nameChar(n, false);
      if (!valid) {
        out += c;
        ++i;
        continue;
      }
      out += base::env::Get(name);
      i = close + 1;
      continue;
    }
    if (!nameChar(value[i + 1], true)) {
      out += c;
      ++i;
      continue;
    }
    size_t end = i + 1;
    while (end < value.size() && nameChar(value[end], false)) ++end;
    out += base::env::Get(value.substr(i + 1, end - i - 1));
    i = end;
  }
  return out;
}

std::string mcpHomeDir() { return paths::userHomeDir(); }

// A leading "~" that the shell would expand to the home folder ("~" alone or "~/..."), put in
// quotes as the home path so that the word parser accepts it; the rest of the text is untouched.
// Returns the text unchanged when there is no such prefix or no home folder.
std::string mcpQuoteLeadingTilde(std::string_view text, const std::string& home) {
  if (home.empty() || text.empty() || text[0] != '~') return std::string(text);
  if (text.size() > 1 && text[1] != '/' && text[1] != ' ' && text[1] != '\t') {
    return std::string(text);
  }
  return base::ShellQuote(home) + std::string(text.substr(1));
}

const mcpExecLookup& mcpPathLookup() {
  static const mcpExecLookup lookup = [](std::string_view name) {
    return base::env::LookPath(name);
  };
  return lookup;
}

}  // namespace

// ---- The menu ----------------------------------------------------------------------------------

std::string mcpConfigPathForView(std::string_view userConfigPath, const mcpServerView& server) {
  if (!base::TrimUnicodeSpace(server.ConfigPath).empty()) return base::Trimmed(server.ConfigPath);
  return base::Trimmed(userConfigPath);
}

std::vector<mcpActionItem> appendMCPConfigActions(std::vector<mcpActionItem> menu,
                                                  std::string_view userConfigPath,
                                                  const mcpServerView& server) {
  if (server.Configured && !mcpPluginPackageServer(server) &&
      !mcpConfigPathForView(userConfigPath, server).empty()) {
    mcpAppendAction(menu, "edit", "Edit config");
  }
  return menu;
}

std::vector<mcpActionItem> appendMCPFailureSecondaryActions(std::vector<mcpActionItem> menu,
                                                            std::string_view userConfigPath,
                                                            const mcpServerView& server) {
  if (!base::TrimUnicodeSpace(server.Error).empty()) mcpAppendAction(menu, "logs", "View logs");
  menu = appendMCPConfigActions(std::move(menu), userConfigPath, server);
  mcpAppendAction(menu, "disable", "Disable for this session");
  if (!mcpPluginPackageServer(server)) mcpAppendAction(menu, "remove", "Remove server");
  return menu;
}

std::vector<mcpActionItem> mcpActionsFor(std::string_view userConfigPath,
                                         const mcpServerView& server) {
  std::vector<mcpActionItem> menu;
  if (server.Tools > 0 || !server.ToolList.empty())
    mcpAppendAction(menu, "view-tools", "View tools");
  if (server.Status == "failed") {
    if (mcpAuthStatus(server) == mcpdiag::kAuthRequired) {
      mcpAppendAction(menu, "auth", "Authenticate");
    } else {
      mcpAppendAction(menu, "connect", "Retry");
    }
    if (mcpCanClearAuth(server)) mcpAppendAction(menu, "clear-auth", "Clear authentication");
    return appendMCPFailureSecondaryActions(std::move(menu), userConfigPath, server);
  }
  if (server.Status == "connected" || server.Status == "deferred") {
    mcpAppendAction(menu, "connect", "Reconnect");
  } else if (server.Status == "disabled") {
    mcpAppendAction(menu, "connect", "Enable and connect");
  }
  menu = appendMCPConfigActions(std::move(menu), userConfigPath, server);
  if (mcpCanClearAuth(server)) mcpAppendAction(menu, "clear-auth", "Clear authentication");
  if (server.Status != "disabled") mcpAppendAction(menu, "disable", "Disable for this session");
  if (!mcpPluginPackageServer(server)) mcpAppendAction(menu, "remove", "Remove server");
  return menu;
}

// ---- Authentication ----------------------------------------------------------------------------

mcpAuthDiagnosisResult mcpAuthDiagnosis(const mcpServerView& server) {
  if (!server.AuthStatus.empty()) return {server.AuthStatus, server.AuthURL};
  const mcpdiag::AuthDiagnosis d = mcpdiag::DiagnoseAuth(
      server.Transport, server.Status, server.Error, server.URL, server.authConfigured);
  return {d.state, d.url};
}

std::string mcpAuthStatus(const mcpServerView& server) { return mcpAuthDiagnosis(server).status; }

std::string mcpAuthURL(const mcpServerView& server) {
  const mcpAuthDiagnosisResult d = mcpAuthDiagnosis(server);
  if (d.status != mcpdiag::kAuthRequired) return "";
  return base::Trimmed(d.url);
}

bool mcpCanClearAuth(const mcpServerView& server) {
  if (!server.Configured) return false;
  if (server.authConfigured) return true;
  if (mcpAuthStatus(server) != mcpdiag::kAuthNone) return true;
  return mcpdiag::IsRemoteTransport(server.Transport);
}

// ---- Editor and opener -------------------------------------------------------------------------

base::Result<std::vector<std::string>> splitEditorCommand(std::string_view value) {
  auto [words, reason] = shellparse::StaticFields(value);
  if (!reason.empty())
    return tl::unexpected(base::Errorf("invalid EDITOR/VISUAL value: {}", reason));
  return std::move(words);
}

namespace {

// An editor value taken apart once: its words and the name the notices show.
struct mcpEditorCommand {
  std::vector<std::string> words;
  std::string display;
};

// The words of an editor value: variables expanded, a leading "~" prefix replaced by the home
// folder before the words are parsed (the only "~" expansion). The display name is the first word
// as written before that replacement.
base::Result<mcpEditorCommand> mcpEditorWords(std::string_view value) {
  const std::string expanded = mcpExpandEditorVars(base::TrimSpace(value));
  const std::string home = mcpHomeDir();
  const std::string quoted = mcpQuoteLeadingTilde(expanded, home);
  base::Result<std::vector<std::string>> words = splitEditorCommand(quoted);
  if (!words) return tl::unexpected(words.error());
  mcpEditorCommand cmd{std::move(*words), ""};
  if (!cmd.words.empty()) {
    // The replacement put exactly the home folder in front of the rest of the first word.
    cmd.display =
        quoted == expanded ? cmd.words.front() : "~" + cmd.words.front().substr(home.size());
  }
  return cmd;
}

}  // namespace

std::string mcpEditorDisplayName(std::string_view value) {
  base::Result<mcpEditorCommand> cmd = mcpEditorWords(value);
  return cmd ? cmd->display : "";
}

base::Result<tui::ExecSpec> editorLaunchCmd(std::string_view value, std::string_view path) {
  base::Result<mcpEditorCommand> cmd = mcpEditorWords(value);
  if (!cmd) return tl::unexpected(cmd.error());
  if (cmd->words.empty()) {
    return tl::unexpected(
        base::Errorf("invalid EDITOR/VISUAL value: {}", base::Quote(std::string(value))));
  }
  tui::ExecSpec spec;
  spec.program = cmd->words.front();
  spec.args.assign(cmd->words.begin() + 1, cmd->words.end());
  spec.args.emplace_back(path);
  return spec;
}

base::Result<tui::ExecSpec> mcpOpenCommand(std::string_view target, const mcpExecLookup& lookup) {
  const std::string trimmed = base::Trimmed(target);
  if (trimmed.empty()) return tl::unexpected(base::Errorf("empty target"));
  const std::optional<std::string> opener = lookup("xdg-open");
  if (!opener || base::TrimSpace(*opener).empty()) {
    return tl::unexpected(base::Errorf("no system opener found (install xdg-open)"));
  }
  return tui::ExecSpec{*opener, {trimmed}};
}

base::Result<tui::ExecSpec> mcpOpenCommand(std::string_view target) {
  return mcpOpenCommand(target, mcpPathLookup());
}

base::Result<mcpLaunch> mcpEditConfigLaunchCommand(std::string_view path,
                                                   const mcpExecLookup& lookup) {
  const std::string file = base::Trimmed(path);
  if (file.empty()) return tl::unexpected(base::Errorf("no config path available"));
  for (std::string_view var : {"VISUAL", "EDITOR"}) {
    const std::string value = base::Trimmed(base::env::Get(var));
    if (value.empty()) continue;
    base::Result<tui::ExecSpec> spec = editorLaunchCmd(value, file);
    if (!spec) return tl::unexpected(spec.error());
    return mcpLaunch{std::move(*spec), mcpEditorDisplayName(value), false};
  }
  for (std::string_view candidate : {"vim", "vi", "nano"}) {
    const std::optional<std::string> full = lookup(candidate);
    if (full && !base::TrimSpace(*full).empty()) {
      return mcpLaunch{tui::ExecSpec{*full, {file}}, std::string(candidate), false};
    }
  }
  base::Result<tui::ExecSpec> opener = mcpOpenCommand(file, lookup);
  if (!opener) return tl::unexpected(opener.error());
  return mcpLaunch{std::move(*opener), "", true};
}

// ---- Actions -----------------------------------------------------------------------------------

bool chatTUI::mcpChangeRefused() {
  if (runtimeSwitchPending()) {
    notice(i18n::Current()->RuntimeSwitchPending);
    return true;
  }
  if (mcpActionPending) {
    notice("mcp: wait for the current server action to finish");
    return true;
  }
  return false;
}

tui::Cmd chatTUI::applyMCPAction(std::string_view kind, const mcpServerView& server) {
  if (!mcp) return {};
  if (kind == "view-tools") {
    mcp->stage = mcpStage::Tools;
  } else if (kind == "logs") {
    mcp->stage = mcpStage::Logs;
  } else if (kind == "remove") {
    mcp->stage = mcpStage::ConfirmRemove;
    mcp->confirm = 1;
  } else if (kind == "clear-auth") {
    mcp->stage = mcpStage::ConfirmClearAuth;
    mcp->confirm = 1;
  } else if (kind == "connect") {
    return connectSelectedMCP(server);
  } else if (kind == "disable") {
    disableSelectedMCP(server);
  } else if (kind == "auth") {
    return authenticateMCP(server);
  } else if (kind == "edit") {
    return openMCPConfig(server);
  }
  return {};
}

void chatTUI::reselectMCPServer(std::string_view name) {
  const std::string server(name);  // name may live in the snapshot the refresh replaces
  if (ctrl) host = ctrl->Host();
  refreshMCPManager();
  if (mcp) {
    mcp->stage = mcpStage::Detail;
    mcp->selectName(server);
  }
}

tui::Cmd chatTUI::connectSelectedMCP(const mcpServerView& server) {
  return connectMCPServer(server.Name, server.Status == "connected");
}

tui::Cmd chatTUI::connectMCPServer(std::string name, bool reconnect) {
  if (!ctrl) {
    notice("mcp: no active session");
    return {};
  }
  if (mcpChangeRefused()) return {};
  mcpActionPending = true;
  notice("connecting " + sanitizeOutsideLine(name) + "…");
  std::shared_ptr<control::SessionAPI> c = ctrl;
  return tui::Cmd::Func([c, name = std::move(name), reconnect](const base::Context&) -> tui::Msg {
    mcpConnectDoneMsg done;
    done.ctrl = c;
    done.name = name;
    // The message must arrive whatever happens: it is what clears mcpActionPending.
    done.err = base::CatchAll([&]() -> base::Error {
      if (reconnect) (void)c->DisconnectMCPServer(name);
      base::Result<int> tools = c->ConnectConfiguredMCPServer(name);
      if (!tools) return tools.error();
      done.tools = *tools;
      return {};
    });
    return done;
  });
}

void chatTUI::handleMCPConnectDone(const mcpConnectDoneMsg& m) {
  mcpActionPending = false;
  const std::string shown = sanitizeOutsideLine(m.name);
  // A controller that replaced the connecting one brought its own host and servers.
  if (!m.ctrl || m.ctrl != ctrl) {
    notice("mcp connect: " + shown + " finished on a replaced session; nothing was applied");
    return;
  }
  if (m.err) {
    // The connection may have been closed first ("Reconnect"): show what the host holds now.
    host = ctrl->Host();
    refreshMCPManager();
    notice("mcp connect: " + sanitizeOutsideLine(secrets::RedactCredentials(m.err.Message())));
    return;
  }
  mcpDisabled.erase(m.name);
  // The server's details again only while the manager is still on that server.
  const bool onServer = mcp && mcp->name == m.name &&
                        (mcp->stage == mcpStage::Detail || mcp->stage == mcpStage::Tools ||
                         mcp->stage == mcpStage::Logs);
  if (onServer) {
    reselectMCPServer(m.name);
  } else {
    host = ctrl->Host();
    refreshMCPManager();
  }
  notice(fmt::format("connected {} — {} tools (available next message)", shown, m.tools));
}

void chatTUI::disableSelectedMCP(const mcpServerView& server) {
  if (!ctrl) {
    notice("mcp: no active session");
    return;
  }
  if (mcpChangeRefused()) return;
  const std::string name = server.Name;  // server may live in the snapshot refreshed below
  mcpDisabled.insert(name);
  (void)ctrl->DisconnectMCPServer(name);
  reselectMCPServer(name);
  notice("disabled " + sanitizeOutsideLine(name) + " for this session");
}

std::optional<bool> chatTUI::removeMCPServer(std::string_view server) {
  if (!ctrl) {
    notice("mcp: no active session");
    return std::nullopt;
  }
  if (mcpChangeRefused()) return std::nullopt;
  const std::string name(server);
  const std::string shown = sanitizeOutsideLine(name);
  base::Result<bool> connected = ctrl->RemoveMCPServer(name);
  if (!connected) {
    notice("mcp remove: " +
           sanitizeOutsideLine(secrets::RedactCredentials(connected.error().Message())));
    return false;
  }
  mcpDisabled.erase(name);
  host = ctrl->Host();
  refreshMCPManager();
  notice(*connected ? "disconnected " + shown + " and removed it from config"
                    : "removed " + shown + " from config");
  return true;
}

void chatTUI::removeSelectedMCP() {
  if (!mcp) return;
  const mcpServerView* server = mcp->selectedServer();
  if (!server) {
    mcp->stage = mcpStage::List;
    return;
  }
  const std::optional<bool> removed = removeMCPServer(server->Name);
  if (!removed || !mcp) return;  // refused: the confirmation stays
  if (!*removed) {
    mcp->stage = mcpStage::Detail;
    return;
  }
  mcp->stage = mcpStage::List;
  mcp->name.clear();
}

void chatTUI::clearSelectedMCPAuthentication() {
  if (!mcp) return;
  const mcpServerView* server = mcp->selectedServer();
  if (!server) {
    mcp->stage = mcpStage::List;
    return;
  }
  if (mcpChangeRefused()) return;
  clearMCPAuthentication(*server);
}

void chatTUI::clearMCPAuthentication(const mcpServerView& server) {
  const std::string name = server.Name;
  const config::ClearedPluginInSource cleared = config::ClearPluginAuthenticationInSourceForRoot(
      base::Background(), mcpWorkspaceRoot(), name);
  if (cleared.error) {
    notice("clear authentication: " + sanitizeOutsideLine(cleared.error.Message()));
    return;
  }
  if (ctrl) {
    (void)ctrl->DisconnectMCPServer(name);
    if (std::shared_ptr<mcp::Host> h = ctrl->Host()) h->ClearFailure(name);
    host = ctrl->Host();
  }
  refreshMCPManager();
  if (mcp) {
    mcp->stage = mcpStage::Detail;
    mcp->selectName(name);
  }
  const std::string shown = sanitizeOutsideLine(name);
  notice(cleared.changed ? "cleared authentication for " + shown + "; reconnect to authorize again"
                         : "cleared local authentication state for " + shown);
}

tui::Cmd chatTUI::authenticateMCP(const mcpServerView& server) {
  const std::string url = mcpAuthURL(server);
  if (url.empty()) {
    notice("mcp auth: no authorization URL was returned; view logs for details");
    return {};
  }
  base::Result<tui::ExecSpec> spec = mcpOpenCommand(url);
  if (!spec) {
    notice("mcp auth: " + spec.error().Message());
    return {};
  }
  return tui::Cmd::Exec(std::move(*spec), [url](base::Error err) -> tui::Msg {
    return mcpExternalDoneMsg{"authorization page", url, std::move(err)};
  });
}

tui::Cmd chatTUI::openMCPConfig(const mcpServerView& server) {
  std::string fallback = paths::UserConfigPath();
  if (mcp && !base::TrimUnicodeSpace(mcp->snapshot.configPath).empty()) {
    fallback = mcp->snapshot.configPath;
  }
  const std::string path = mcpConfigPathForView(fallback, server);
  base::Result<mcpLaunch> launch = mcpEditConfigLaunchCommand(path, mcpPathLookup());
  if (!launch) {
    notice("edit config: " + sanitizeOutsideLine(launch.error().Message()));
    return {};
  }
  if (launch->systemOpener) {
    notice(
        "no terminal editor found; opened config with the system default app. Set EDITOR=vim to "
        "edit in terminal.");
  } else if (!launch->display.empty()) {
    notice("opening config with " + sanitizeOutsideLine(launch->display));
  }
  return tui::Cmd::Exec(std::move(launch->spec), [path](base::Error err) -> tui::Msg {
    return mcpExternalDoneMsg{"edit config", path, std::move(err)};
  });
}

}  // namespace kestovan::cli
