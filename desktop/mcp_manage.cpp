// Creating and editing MCP servers from the capability panel, and the frame every MCP management
// operation shares.
//
// Install, add and update share one shape: the runtime-mutation lock, then the turn gates of
// every tab on the active tab's MCP host, released in reverse order on every way out. A server is
// written to its file only once it is known to connect wherever it is on (or once it is known to
// need the user's action); each undo's failure is joined to the cause it undoes.
#include "desktop/mcp_manage.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "base/release.h"
#include "config/config.h"
#include "config/load/load.h"
#include "config/mcp/activation.h"
#include "config/mcp/plugins.h"
#include "config/mcp/project.h"
#include "config/mcpedit/edit.h"
#include "control/session_api.h"
#include "desktop/app.h"
#include "desktop/bridge.h"
#include "desktop/mcp_view.h"
#include "installsource/mcp.h"
#include "mcp/host.h"
#include "mcp/install_result.h"
#include "mcp/server_spec.h"

namespace kestovan::desktop {

namespace {

constexpr std::string_view kManageWhat = "MCP server";

base::Error inputTypeErr(std::string_view key, std::string_view want) {
  return base::Errorf("MCP server input: {} must be {}", base::Quote(key), want);
}

// The member of j under key, null when absent.
const base::Json& member(const base::Json& j, std::string_view key) {
  static const base::Json null;
  auto it = j.find(key);
  return it == j.end() ? null : *it;
}

base::Error readString(const base::Json& j, std::string_view key, std::string& out) {
  const base::Json& v = member(j, key);
  if (v.is_null()) return {};
  if (!v.is_string()) return inputTypeErr(key, "a string");
  out = v.get<std::string>();
  return {};
}

base::Error readStringMap(const base::Json& j, std::string_view key,
                          std::optional<std::map<std::string, std::string>>& out) {
  const base::Json& v = member(j, key);
  if (v.is_null()) return {};
  if (!v.is_object()) return inputTypeErr(key, "an object of strings");
  std::map<std::string, std::string> m;
  for (const auto& [k, item] : v.items()) {
    if (!item.is_string()) return inputTypeErr(key, "an object of strings");
    m[k] = item.get<std::string>();
  }
  out = std::move(m);
  return {};
}

}  // namespace

// ---- input ------------------------------------------------------------------------------------

base::Json ToJson(const MCPServerInput& in) {
  base::Json j = base::Json::object();
  j["name"] = in.name;
  j["transport"] = in.transport;
  j["command"] = in.command;
  j["args"] = in.args;
  j["url"] = in.url;
  j["env"] = in.env ? base::Json(*in.env) : base::Json(nullptr);
  j["headers"] = in.headers ? base::Json(*in.headers) : base::Json(nullptr);
  j["autoStart"] = in.autoStart ? base::Json(*in.autoStart) : base::Json(nullptr);
  j["callTimeoutSeconds"] =
      in.callTimeoutSeconds ? base::Json(*in.callTimeoutSeconds) : base::Json(nullptr);
  j["toolTimeoutSeconds"] =
      in.toolTimeoutSeconds ? base::Json(*in.toolTimeoutSeconds) : base::Json(nullptr);
  return j;
}

base::Result<MCPServerInput> MCPServerInputFromJson(const base::Json& j) {
  if (!j.is_object()) return base::Fail(base::NewError("MCP server input: must be an object"));
  MCPServerInput in;
  for (auto [key, out] : {std::pair{"name", &in.name}, std::pair{"transport", &in.transport},
                          std::pair{"command", &in.command}, std::pair{"url", &in.url}}) {
    if (base::Error err = readString(j, key, *out)) return base::Fail(err);
  }
  if (const base::Json& args = member(j, "args"); !args.is_null()) {
    if (!args.is_array()) return base::Fail(inputTypeErr("args", "a list of strings"));
    for (const base::Json& a : args) {
      if (!a.is_string()) return base::Fail(inputTypeErr("args", "a list of strings"));
      in.args.push_back(a.get<std::string>());
    }
  }
  if (base::Error err = readStringMap(j, "env", in.env)) return base::Fail(err);
  if (base::Error err = readStringMap(j, "headers", in.headers)) return base::Fail(err);
  if (const base::Json& v = member(j, "autoStart"); !v.is_null()) {
    if (!v.is_boolean()) return base::Fail(inputTypeErr("autoStart", "a boolean"));
    in.autoStart = v.get<bool>();
  }
  if (const base::Json& v = member(j, "callTimeoutSeconds"); !v.is_null()) {
    if (!v.is_number_integer()) return base::Fail(inputTypeErr("callTimeoutSeconds", "an integer"));
    in.callTimeoutSeconds = v.get<int64_t>();
  }
  if (const base::Json& v = member(j, "toolTimeoutSeconds"); !v.is_null()) {
    if (!v.is_object()) {
      return base::Fail(inputTypeErr("toolTimeoutSeconds", "an object of integers"));
    }
    std::map<std::string, int64_t> m;
    for (const auto& [k, item] : v.items()) {
      if (!item.is_number_integer()) {
        return base::Fail(inputTypeErr("toolTimeoutSeconds", "an object of integers"));
      }
      m[k] = item.get<int64_t>();
    }
    in.toolTimeoutSeconds = std::move(m);
  }
  return in;
}

config::PluginEntry mcpServerInputEntry(const MCPServerInput& in) {
  config::PluginEntry e;
  e.name = base::Trimmed(in.name);
  e.type = normalizeMCPTransport(in.transport);
  e.command = base::Trimmed(in.command);
  e.args = in.args;
  e.url = base::Trimmed(in.url);
  if (in.env) e.env = *in.env;
  if (in.headers) e.headers = *in.headers;
  e.auto_start = in.autoStart;
  e.call_timeout_seconds = in.callTimeoutSeconds.value_or(0);
  if (in.toolTimeoutSeconds) e.tool_timeout_seconds = *in.toolTimeoutSeconds;
  e.source = "user_config";
  return config::NormalizePluginCommandLine(std::move(e)).plugin;
}

base::Error persistMCPInstallActivation(std::string_view workspaceRoot,
                                        const config::PluginEntry& entry) {
  const std::shared_ptr<config::MCPActivationStore> store = config::DefaultMCPActivationStore();
  if (entry.auto_start.value_or(true)) {
    return store->SetServerEnabled(base::Background(), workspaceRoot, entry, true);
  }
  return store->ClearServer(base::Background(), workspaceRoot, entry);
}

base::Error mcpProjectCredentialRefusal(std::string_view workspaceRoot,
                                        const config::PluginEntry& entry) {
  std::string path;
  if (entry.source == "project_mcp_json") {
    path = config::pluginMCPJSONSourcePathForRoot(workspaceRoot);
  } else if (entry.source == "project_config") {
    path = config::pluginTOMLSourcePathForRoot(workspaceRoot);
  } else {
    return {};  // the user's own files may hold their credentials
  }
  return installsource::projectCredentialRefusal(entry, path);
}

// ---- the common frame -------------------------------------------------------------------------

base::Error noActiveSessionErr() { return base::NewError("no active session"); }

base::Error noConfiguredServerErr(std::string_view name) {
  return base::Errorf("no configured MCP server named {}", base::Quote(name));
}

base::Error ensureMCPServerDirectlyWritable(std::string_view workspaceRoot, std::string_view name) {
  auto cfg = config::LoadForRoot(workspaceRoot);
  if (!cfg) return cfg.error();
  if (std::optional<std::string> owner = config::PluginPackageOwner(*cfg, name)) {
    return base::Errorf(
        "MCP server {} is managed by plugin {}; disable or remove the plugin instead",
        base::Quote(base::TrimSpace(name)), base::Quote(*owner));
  }
  return {};
}

base::Error saveDesktopMCPServer(std::string_view workspaceRoot, const config::PluginEntry& entry) {
  if (base::Error err = ensureMCPServerDirectlyWritable(workspaceRoot, entry.name)) return err;
  return config::UpsertPluginInSourceForRoot(base::Background(), workspaceRoot, entry).error;
}

// ---- install, add, update ---------------------------------------------------------------------

base::Result<mcp::MCPInstallResult> App::InstallMCPServer(const MCPServerInput& in) {
  auto change = beginMCPHostChange("mcp-install", kManageWhat);
  if (!change) return base::Fail(change.error());
  const mcpRuntime& rt = change->rt;
  const std::shared_ptr<mcp::Host>& host = change->host;

  const config::PluginEntry entry = mcpServerInputEntry(in);
  if (entry.name.empty()) {
    return mcp::InstallResultForError(entry.name, base::NewError("MCP server name is required"));
  }
  auto existing = desktopEffectiveMCPServer(rt.workspaceRoot, entry.name);
  if (!existing) return base::Fail(existing.error());
  if (existing->second) {
    return mcp::InstallResultForError(
        entry.name, base::Errorf("MCP server {} is already installed", base::Quote(entry.name)));
  }

  const std::vector<mcpControllerTarget> targets =
      mcpControllersSharingHost(host, entry.name, rt.ctrl);
  auto connected = rt.ctrl->ConnectMCPServer(entry);
  if (!connected) {
    const mcp::MCPInstallResult result = mcp::InstallResultForError(entry.name, connected.error());
    if (result.State != "action_required") {
      // Nothing was written: no failure row may outlive the attempt.
      if (host) host->ClearFailure(entry.name);
      return result;
    }
    // The server exists but waits for the user: keep it, with its failure on show.
    if (base::Error err = saveDesktopMCPServer(rt.workspaceRoot, entry)) return base::Fail(err);
    if (base::Error err = persistMCPInstallActivation(rt.workspaceRoot, entry)) {
      config::RemovedPlugin undo = config::RemovePluginFromEffectiveSourceForRoot(
          base::Background(), rt.workspaceRoot, entry.name);
      if (host) host->ClearFailure(entry.name);
      return base::Fail(base::Join(err, undo.error));
    }
    recordMCPFailure(rt.ctrl.get(), connected.error(), entry);
    return result;
  }

  std::vector<base::Error> sharerErrs;
  for (const mcpControllerTarget& t : targets) {
    if (!t.enabled || !t.ctrl || t.ctrl == rt.ctrl) continue;
    if (auto n = t.ctrl->ConnectMCPServer(entry); !n) sharerErrs.push_back(n.error());
  }
  if (!sharerErrs.empty()) {
    disconnectMCPServerControllers(entry.name, rt.ctrl, targets);
    return base::Fail(base::Errorf("publish MCP tools: {}", base::Join(std::move(sharerErrs))));
  }
  if (base::Error err = saveDesktopMCPServer(rt.workspaceRoot, entry)) {
    disconnectMCPServerControllers(entry.name, rt.ctrl, targets);
    return base::Fail(err);
  }
  if (base::Error err = persistMCPInstallActivation(rt.workspaceRoot, entry)) {
    disconnectMCPServerControllers(entry.name, rt.ctrl, targets);
    config::RemovedPlugin undo = config::RemovePluginFromEffectiveSourceForRoot(
        base::Background(), rt.workspaceRoot, entry.name);
    disconnectMCPServerControllers(entry.name, rt.ctrl, targets);
    return base::Fail(base::Join(err, undo.error));
  }
  return mcp::ReadyInstallResult(entry.name, *connected);
}

base::Result<int64_t> App::AddMCPServer(const MCPServerInput& in) {
  auto result = InstallMCPServer(in);
  if (!result) return base::Fail(result.error());
  if (result->State != "ready") return base::Fail(base::NewError(result->Message));
  return result->ToolCount;
}

base::Error App::UpdateMCPServer(std::string_view name, const MCPServerInput& in) {
  auto change = beginMCPHostChange("mcp-update", kManageWhat);
  if (!change) return change.error();
  const mcpRuntime& rt = change->rt;

  const std::vector<mcpControllerTarget> targets =
      mcpControllersSharingHost(change->host, name, rt.ctrl);
  if (const std::string wanted = base::Trimmed(in.name); !wanted.empty() && wanted != name) {
    return base::NewError("renaming MCP servers is not supported; remove and add a new server");
  }
  auto found = desktopEffectiveMCPServer(rt.workspaceRoot, name);
  if (!found) return found.error();
  if (!found->second) return noConfiguredServerErr(name);
  const config::PluginEntry& old = found->first;

  config::PluginEntry next = old;
  next.type = normalizeMCPTransport(in.transport);
  next.command = base::Trimmed(in.command);
  next.args = in.args;
  next.url = base::Trimmed(in.url);
  next.tier.clear();
  if (in.env) next.env = *in.env;
  if (in.headers) next.headers = *in.headers;
  if (in.autoStart) next.auto_start = in.autoStart;
  if (in.callTimeoutSeconds) next.call_timeout_seconds = *in.callTimeoutSeconds;
  if (in.toolTimeoutSeconds) next.tool_timeout_seconds = *in.toolTimeoutSeconds;
  next = config::NormalizePluginCommandLine(std::move(next)).plugin;
  if (next.type == "stdio") {
    next.url.clear();
  } else {
    next.command.clear();
    next.args.clear();
  }
  // A project file is shared with everyone who clones it: its credentials go by reference.
  if (base::Error err = mcpProjectCredentialRefusal(rt.workspaceRoot, next)) return err;

  const bool anyOn = std::any_of(targets.begin(), targets.end(),
                                 [](const mcpControllerTarget& t) { return t.enabled; });
  if (!anyOn) return saveDesktopMCPServer(rt.workspaceRoot, next);

  if (base::Error err = approveMCPLaunch(rt.workspaceRoot, next)) return err;

  disconnectMCPServerControllers(name, rt.ctrl, targets);
  if (base::Error err = reconnectMCPServerControllers(targets, next)) {
    // The new server may run for some sharers already: stop it everywhere before the old one
    // starts again, or the others would only take over its tools.
    disconnectMCPServerControllers(name, rt.ctrl, targets);
    base::Error restored = reconnectMCPServerControllers(targets, old);
    recordMCPFailure(rt.ctrl.get(), err, next);
    return base::Join(err, restored);
  }
  if (base::Error err = saveDesktopMCPServer(rt.workspaceRoot, next)) {
    disconnectMCPServerControllers(name, rt.ctrl, targets);
    return base::Join(err, reconnectMCPServerControllers(targets, old));
  }
  return {};
}

void App::bindMCPManageOperations(Bridge& bridge) {
  bridge.Bind("InstallMCPServer", [this](const base::Json& input) -> base::Result<base::Json> {
    auto in = MCPServerInputFromJson(input);
    if (!in) return base::Fail(in.error());
    auto result = InstallMCPServer(*in);
    if (!result) return base::Fail(result.error());
    return mcp::installResultJSON(*result);
  });
  bridge.Bind("AddMCPServer", [this](const base::Json& input) -> base::Result<int64_t> {
    auto in = MCPServerInputFromJson(input);
    if (!in) return base::Fail(in.error());
    return AddMCPServer(*in);
  });
  bridge.Bind("UpdateMCPServer",
              [this](const std::string& name, const base::Json& input) -> base::Error {
                auto in = MCPServerInputFromJson(input);
                if (!in) return in.error();
                return UpdateMCPServer(name, *in);
              });
}

}  // namespace kestovan::desktop
