// Subagent profiles from the settings page: creating, editing and deleting profile files through
// the active tab's controller, and the try run: one read-only subagent run of a profile the page
// holds, on the runtime's own tools cut down to the read-only set.
#include "desktop/subagents_app.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/capruntime.h"
#include "agent/options.h"
#include "agent/registries.h"
#include "agent/subagentrun.h"
#include "agent/subagentstore.h"
#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "base/release.h"
#include "boot/build.h"
#include "boot/provider.h"
#include "boot/stage_policy.h"
#include "boot/stage_tools.h"
#include "boot/tokenmode.h"
#include "command/command.h"
#include "config/accessors.h"
#include "config/config.h"
#include "config/effort.h"
#include "config/load/load.h"
#include "config/load/resolve.h"
#include "control/gates.h"
#include "control/session_api.h"
#include "desktop/app.h"
#include "desktop/bridge.h"
#include "desktop/tab_build.h"
#include "event/event.h"
#include "mcp/client.h"
#include "mcp/host.h"
#include "provider/types.h"
#include "sandbox/shell.h"
#include "skill/profiles.h"
#include "skill/skill.h"
#include "tool/builtin/pathresolve.h"
#include "tool/builtin/workspace.h"
#include "tool/registry.h"
#include "trust/apply.h"

namespace kestovan::desktop {

namespace {

// The agent steps a try run may take.
constexpr int kTryRunMaxSteps = 12;
// The setting label of a profile change's refusal while the active tab is busy.
constexpr std::string_view kSubagentsSetting = "subagents";

const base::Json& member(const base::Json& j, std::string_view key) {
  static const base::Json null;
  auto it = j.find(key);
  return it == j.end() ? null : *it;
}

base::Error inputTypeErr(std::string_view key, std::string_view what) {
  return base::Errorf("subagent profile input: \"{}\" must be {}", key, what);
}

base::Error noActiveSession() { return base::NewError("no active session"); }

// The profile file of the fields (already trimmed where the operation trims).
std::string renderProfile(std::string name, const SubagentProfileInput& in, std::string description,
                          std::string prompt) {
  return skill::RenderSkillFile({.Name = std::move(name),
                                 .Description = std::move(description),
                                 .Body = std::move(prompt),
                                 .RunAs = std::string(skill::kRunAsSubagent),
                                 .Model = base::Trimmed(in.Model),
                                 .Effort = base::Trimmed(in.Effort),
                                 .AllowedTools = in.AllowedTools,
                                 .ReadOnly = in.ReadOnly,
                                 .Color = base::Trimmed(in.Color),
                                 .Invocation = std::string(skill::kInvocationManual)});
}

// The names a new profile may not take in the session's slash-command namespace: the skills'
// names and slash names, the custom commands' and the MCP prompts' names.
std::vector<std::string> takenSlashNames(control::SessionAPI& ctrl) {
  std::vector<std::string> taken;
  for (const skill::Skill& s : ctrl.AllSkills()) {
    taken.push_back(s.Name);
    taken.push_back(s.SlashName());
  }
  for (const command::Command& c : ctrl.Commands()) taken.push_back(c.Name);
  if (std::shared_ptr<mcp::Host> host = ctrl.Host()) {
    for (const mcp::Prompt& p : host->Prompts()) taken.push_back(p.Name);
  }
  return taken;
}

// The first skill of the session whose name key is name's, when it is an editable profile of
// scope.
base::Result<skill::Skill> editableProfile(control::SessionAPI& ctrl, std::string_view name,
                                           std::string_view scope) {
  const std::string key = config::SkillNameKey(name);
  std::optional<skill::Skill> found;
  // An invalid name has the empty key, which names no skill.
  for (skill::Skill& s : key.empty() ? std::vector<skill::Skill>{} : ctrl.AllSkills()) {
    if (config::SkillNameKey(s.Name) == key) {
      found = std::move(s);
      break;
    }
  }
  if (!found) return base::Fail(base::Errorf("{} not found", base::Quote(name)));
  if (found->Scope != scope) {
    return base::Fail(base::Errorf("{} scope mismatch: requested {}, current scope is {}",
                                   base::Quote(name), base::Quote(scope),
                                   base::Quote(found->Scope)));
  }
  if (base::Error err = skill::ValidateEditableSubagentProfile(*found)) return base::Fail(err);
  return std::move(*found);
}

}  // namespace

// ---- the record and the scopes ------------------------------------------------------------------

base::Json ToJson(const SubagentProfileInput& in) {
  base::Json j = base::Json::object();
  j["name"] = in.Name;
  j["description"] = in.Description;
  j["systemPrompt"] = in.SystemPrompt;
  j["color"] = in.Color;
  j["model"] = in.Model;
  j["effort"] = in.Effort;
  j["allowedTools"] = in.AllowedTools;
  j["readOnly"] = in.ReadOnly;
  j["scope"] = in.Scope;
  return j;
}

base::Result<SubagentProfileInput> SubagentProfileInputFromJson(const base::Json& j) {
  if (!j.is_object()) {
    return base::Fail(base::NewError("subagent profile input: must be an object"));
  }
  SubagentProfileInput in;
  for (auto [key, out] : {std::pair{"name", &in.Name}, std::pair{"description", &in.Description},
                          std::pair{"systemPrompt", &in.SystemPrompt},
                          std::pair{"color", &in.Color}, std::pair{"model", &in.Model},
                          std::pair{"effort", &in.Effort}, std::pair{"scope", &in.Scope}}) {
    const base::Json& v = member(j, key);
    if (v.is_null()) continue;
    if (!v.is_string()) return base::Fail(inputTypeErr(key, "a string"));
    *out = v.get<std::string>();
  }
  if (const base::Json& v = member(j, "allowedTools"); !v.is_null()) {
    if (!v.is_array()) return base::Fail(inputTypeErr("allowedTools", "a list of strings"));
    for (const base::Json& t : v) {
      if (!t.is_string()) return base::Fail(inputTypeErr("allowedTools", "a list of strings"));
      in.AllowedTools.push_back(t.get<std::string>());
    }
  }
  if (const base::Json& v = member(j, "readOnly"); !v.is_null()) {
    if (!v.is_boolean()) return base::Fail(inputTypeErr("readOnly", "a boolean"));
    in.ReadOnly = v.get<bool>();
  }
  return in;
}

base::Result<std::string> createSubagentProfileScope(std::string_view scope) {
  if (base::TrimSpace(scope).empty()) return std::string(skill::kScopeGlobal);
  return editableSubagentProfileScope(scope);
}

base::Result<std::string> editableSubagentProfileScope(std::string_view scope) {
  const std::string_view trimmed = base::TrimSpace(scope);
  if (trimmed == skill::kScopeGlobal || trimmed == skill::kScopeProject) {
    return std::string(trimmed);
  }
  return base::Fail(base::Errorf(
      "unsupported subagent profile scope {} — manage custom-path skills from the Skills page",
      base::Quote(scope)));
}

// ---- the try run's tools ------------------------------------------------------------------------

std::shared_ptr<tool::Registry> trySubagentToolRegistry(const base::Context& ctx,
                                                        const config::Config& cfg,
                                                        std::string_view root,
                                                        const std::vector<std::string>& allowed) {
  namespace builtin = tool::builtin;
  const std::string r(root);
  // The runtime's confinement for this root (write roots, forbidden read roots, the bash
  // sandbox, the session-data guard, the managed configuration files), its shell, its shell
  // time-out (0: none), its search program and its proxy; warnings are the runtime's to show.
  builtin::Workspace ws = boot::toolsConfinement(cfg, r);
  ws.WorkDir = r;
  ws.Sandbox.Shell = sandbox::ResolveShell(ctx, boot::ShellSettingFor(cfg, r), nullptr);
  ws.BashTimeout = std::chrono::seconds(config::BashTimeoutSeconds(&cfg));
  ws.Search = builtin::SearchSpec{boot::toolsSearchPath(cfg, r, nullptr)};
  ws.Proxy = config::NetworkProxySpec(&cfg);
  ws.Paths = builtin::NewPathResolver();

  builtin::RegisterBuiltins();
  auto all = tool::NewRegistry();
  boot::addBuiltins(*all, {}, ws, nullptr);
  // Depth 1 of at most 1 and no capability runtime: nothing that starts another subagent, no
  // MCP tool, only read-only tools with the shell wrapped to run read-only commands.
  return agent::ReadOnlySubagentToolRegistryForDepthWithRuntime(all.get(), allowed, 1, 1,
                                                                agent::MCPCapabilityRuntime{});
}

// ---- bound operations ---------------------------------------------------------------------------

base::Result<std::string> App::CreateSubagentProfile(const SubagentProfileInput& in) {
  const std::string name = base::Trimmed(in.Name);
  const std::string description = base::Trimmed(in.Description);
  const std::string prompt = base::Trimmed(in.SystemPrompt);
  if (description.empty()) return base::Fail(base::NewError("description is required"));
  if (prompt.empty()) return base::Fail(base::NewError("system prompt is required"));
  auto scope = createSubagentProfileScope(in.Scope);
  if (!scope) return base::Fail(scope.error());
  const std::shared_ptr<control::SessionAPI> ctrl = activeTabAndCtrl().ctrl;
  if (!ctrl) return base::Fail(noActiveSession());
  if (base::Error busy = ensureActiveTabRebuildAllowed(kSubagentsSetting)) return base::Fail(busy);
  if (base::Error err = skill::ValidateSubagentProfileName(name, takenSlashNames(*ctrl))) {
    return base::Fail(err);
  }
  auto path = ctrl->CreateSkill(name, *scope, renderProfile(name, in, description, prompt));
  if (!path) return base::Fail(path.error());
  if (base::Error err = RefreshSkills()) return base::Fail(err);
  return std::move(*path);
}

base::Error App::UpdateSubagentProfile(std::string_view name, std::string_view scope,
                                       const SubagentProfileInput& in) {
  const std::string trimmed = base::Trimmed(name);
  if (trimmed.empty()) return base::NewError("name is required");
  const std::string description = base::Trimmed(in.Description);
  const std::string prompt = base::Trimmed(in.SystemPrompt);
  if (description.empty()) return base::NewError("description is required");
  if (prompt.empty()) return base::NewError("system prompt is required");
  auto target = editableSubagentProfileScope(scope);
  if (!target) return target.error();
  const std::shared_ptr<control::SessionAPI> ctrl = activeTabAndCtrl().ctrl;
  if (!ctrl) return noActiveSession();
  if (base::Error busy = ensureActiveTabRebuildAllowed(kSubagentsSetting)) return busy;
  auto profile = editableProfile(*ctrl, trimmed, *target);
  if (!profile) return profile.error();
  // The file found is the one rewritten, under its own spelling of the name.
  if (base::Error err = ctrl->UpdateSkill(profile->Name, *target,
                                          renderProfile(trimmed, in, description, prompt))) {
    return err;
  }
  return RefreshSkills();
}

base::Error App::DeleteSubagentProfile(std::string_view name, std::string_view scope) {
  const std::string trimmed = base::Trimmed(name);
  if (trimmed.empty()) return base::NewError("name is required");
  auto target = editableSubagentProfileScope(scope);
  if (!target) return target.error();
  const std::shared_ptr<control::SessionAPI> ctrl = activeTabAndCtrl().ctrl;
  if (!ctrl) return noActiveSession();
  if (base::Error busy = ensureActiveTabRebuildAllowed(kSubagentsSetting)) return busy;
  auto profile = editableProfile(*ctrl, trimmed, *target);
  if (!profile) return profile.error();
  if (base::Error err = ctrl->DeleteSkill(profile->Name, *target)) return err;
  return RefreshSkills();
}

base::Result<std::string> App::TrySubagentProfile(std::string_view task,
                                                  const SubagentProfileInput& in) {
  const std::string trimmedTask = base::Trimmed(task);
  if (trimmedTask.empty()) return base::Fail(base::NewError("task is required"));
  const std::string prompt = base::Trimmed(in.SystemPrompt);
  if (prompt.empty()) return base::Fail(base::NewError("system prompt is required"));

  // The one slot of the process: taken here, given back on every way out, then the run's
  // context is cancelled.
  auto [ctx, cancel] = base::WithCancel(tasksContext());
  {
    std::unique_lock lock(tryRunMu);
    if (tryRunCancel) {
      lock.unlock();
      cancel();
      return base::Fail(base::NewError(
          "another try run is still in progress — cancel it or wait for it to finish"));
    }
    tryRunCancel = cancel;
  }
  base::Releaser slot([this, cancel] {
    {
      std::lock_guard lock(tryRunMu);
      tryRunCancel = base::CancelFunc();
    }
    cancel();
  });

  std::string tabRoot;
  {
    std::shared_lock lock(mu);
    if (std::shared_ptr<WorkspaceTab> tab = activeTabLocked()) tabRoot = tab->WorkspaceRoot;
  }
  // The folder the tab's runtime works in: a tab without a workspace works in the process's
  // working folder itself.
  const std::string root = tabRuntimeRoot(tabRoot);

  // The configuration as the runtime may use it: an untrusted workspace's project file cannot
  // loosen the sandbox, open the network or choose the programs the tools start.
  auto loaded = config::LoadForRoot(root);
  if (!loaded) return base::Fail(loaded.error());
  const config::Config cfg = trust::ApplyWorkspaceTrust(std::move(*loaded), root).config;

  std::string ref = base::Trimmed(in.Model);
  if (ref.empty()) ref = base::Trimmed(cfg.agent.subagent_model);
  if (ref.empty()) ref = base::Trimmed(cfg.default_model);
  std::optional<config::ProviderEntry> entry = config::ResolveModel(&cfg, ref);
  if (!entry) return base::Fail(base::Errorf("unknown model {}", base::Quote(ref)));
  if (const std::string effort = base::Trimmed(in.Effort); !effort.empty()) {
    auto normalized = config::NormalizeEffort(&*entry, effort);
    if (!normalized) return base::Fail(normalized.error());
    entry->effort = std::move(*normalized);
    if (entry->kind == "anthropic" && !entry->effort.empty() &&
        base::TrimSpace(entry->thinking).empty()) {
      entry->thinking = "adaptive";
    }
  }
  auto prov = boot::NewProviderWithProxy(*entry, config::NetworkProxySpec(&cfg));
  if (!prov) return base::Fail(prov.error());

  std::shared_ptr<tool::Registry> reg = trySubagentToolRegistry(ctx, cfg, root, in.AllowedTools);
  // What would ask a human is refused: nobody answers a try run's prompts.
  auto gate = control::NewHeadlessPermissionGate(boot::runtimePermissionPolicy(cfg, {}, root));

  agent::Options opts;
  opts.MaxSteps = kTryRunMaxSteps;
  opts.Temperature = cfg.agent.temperature;
  if (entry->price) opts.Pricing = std::make_shared<const provider::Pricing>(*entry->price);
  opts.ContextWindow = entry->context_window;
  opts.Gate = std::move(gate);

  // A fresh conversation of the profile's prompt alone; nothing of it is kept.
  auto session = agent::EphemeralSubagentRun(prompt)->Session;
  return agent::RunReadOnlySubAgentWithSession(ctx, *prov, std::move(reg), std::move(session),
                                               trimmedTask, std::move(opts), event::Discard());
}

void App::CancelTrySubagentProfile() {
  base::CancelFunc cancel;
  {
    std::lock_guard lock(tryRunMu);
    cancel = tryRunCancel;
  }
  if (cancel) cancel();
}

void App::bindSubagentOperations(Bridge& bridge) {
  bridge.Bind("CreateSubagentProfile",
              [this](const base::Json& input) -> base::Result<std::string> {
                auto in = SubagentProfileInputFromJson(input);
                if (!in) return base::Fail(in.error());
                return CreateSubagentProfile(*in);
              });
  bridge.Bind("UpdateSubagentProfile",
              [this](const std::string& name, const std::string& scope,
                     const base::Json& input) -> base::Error {
                auto in = SubagentProfileInputFromJson(input);
                if (!in) return in.error();
                return UpdateSubagentProfile(name, scope, *in);
              });
  bridge.Bind("DeleteSubagentProfile", [this](const std::string& name, const std::string& scope) {
    return DeleteSubagentProfile(name, scope);
  });
  bridge.Bind(
      "TrySubagentProfile",
      [this](const std::string& task, const base::Json& input) -> base::Result<std::string> {
        auto in = SubagentProfileInputFromJson(input);
        if (!in) return base::Fail(in.error());
        return TrySubagentProfile(task, *in);
      });
  bridge.Bind("CancelTrySubagentProfile", [this] { CancelTrySubagentProfile(); });
}

}  // namespace kestovan::desktop
