// The "acp" command and its session factory.
#include "cli/acp.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "acp/acp.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "base/format.h"
#include "base/log.h"
#include "boot/build.h"
#include "boot/stage_tools.h"
#include "boot/subagents.h"
#include "cli/cli_build.h"
#include "cli/run_flags.h"
#include "cli/run_signals.h"
#include "config/config.h"
#include "config/credentials/credential_sources.h"
#include "config/effort.h"
#include "config/load/load.h"
#include "config/load/resolve.h"
#include "config/migrate/migrate.h"
#include "config/retired.h"
#include "paths/locations.h"
#include "paths/paths.h"
#include "sandbox/confine.h"
#include "trust/apply.h"

namespace kestovan::cli {

namespace {

// A session's folder: trimmed, the process's working folder when empty, refused when relative.
base::Result<std::string> acpSessionCwd(std::string_view given) {
  std::string cwd = base::Trimmed(given);
  if (cwd.empty()) {
    if (auto abs = paths::Abs(".")) cwd = *abs;
  } else if (!paths::IsAbs(cwd)) {
    return base::Fail(base::NewError("session cwd must be an absolute path: " + cwd));
  }
  return cwd;
}

// The picker's name of an effort level: its first letter in capitals; "xhigh" is "XHigh".
std::string acpEffortName(std::string_view level) {
  if (level == "xhigh") return "XHigh";
  std::string name(level);
  if (!name.empty() && name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 32);
  return name;
}

acp::SessionConfigOption acpSelectOption(std::string id, std::string name, std::string category,
                                         std::string current) {
  return acp::SessionConfigOption{.ID = std::move(id),
                                  .Name = std::move(name),
                                  .Description = "",
                                  .Category = std::move(category),
                                  .Type = "select",
                                  .CurrentValue = std::move(current),
                                  .Options = {}};
}

// The model a session runs: its reference as resolved ("<provider>/<model>") and the serving
// entry, from the session's choice, else the command's option, else the configuration's model for
// new sessions.
struct acpResolvedModel {
  std::string ref;
  config::ProviderEntry entry;
};
base::Result<acpResolvedModel> acpResolveModel(const config::Config& cfg, std::string_view given,
                                               std::string_view option) {
  std::string model = boot::firstNonEmpty({given, option});
  if (model.empty()) {
    const config::ModelChoice choice = config::ResolveNewSessionChatModel(&cfg);
    if (choice.ok) model = base::Trimmed(choice.ref);
  }
  if (model.empty()) return base::Fail(base::NewError("no default_model configured"));
  std::optional<config::ProviderEntry> entry = config::ResolveModel(&cfg, model);
  if (!entry) return base::Fail(base::Errorf("unknown model {}", base::Quote(model)));
  if (config::RequiresAPIKey(&*entry) && config::APIKey(&*entry).empty()) {
    return base::Fail(base::Errorf("provider {} requires {}", base::Quote(model),
                                   config::CredentialKeyDisplay(entry->api_key_env)));
  }
  // A provider that names no model has nothing to run.
  if (!config::Configured(&*entry) || base::TrimSpace(entry->model).empty()) {
    return base::Fail(base::Errorf("model {} is not configured", base::Quote(model)));
  }
  std::string ref = entry->name + "/" + entry->model;
  return acpResolvedModel{std::move(ref), std::move(*entry)};
}

// The models offered: every chat model of every usable provider, then the current one when it is
// not among them.
acp::SessionModelState acpModelState(const config::Config& cfg, const acpResolvedModel& current) {
  acp::SessionModelState models;
  models.CurrentModelID = current.ref;
  bool listed = false;
  for (const config::ProviderEntry& p : cfg.providers) {
    if (!config::Configured(&p)) continue;
    for (const std::string& m : config::ChatModelList(&p)) {
      std::string ref = p.name + "/" + m;
      listed = listed || ref == current.ref;
      models.AvailableModels.push_back({.ModelID = ref, .Name = ref, .Description = p.name});
    }
  }
  if (!listed) {
    models.AvailableModels.push_back(
        {.ModelID = current.ref, .Name = current.ref, .Description = current.entry.name});
  }
  return models;
}

}  // namespace

base::Result<std::shared_ptr<control::Controller>> acpFactory::NewSession(
    const base::Context& ctx, acp::SessionParams params) {
  auto cwd = acpSessionCwd(params.Cwd);
  if (!cwd) return base::Fail(cwd.error());
  boot::Options o;
  o.RequireKey = true;
  o.Model = boot::firstNonEmpty({params.Model, model_});
  o.TokenMode = boot::firstNonEmpty({params.RuntimeProfile, profile_});
  o.Sink = std::move(params.Sink);
  o.EffortOverride = std::move(params.EffortOverride);
  o.OnSessionRecovered = std::move(params.OnSessionRecovered);
  o.FileOverlay = std::move(params.FileOverlay);
  o.TerminalRunner = std::move(params.Terminal);
  o.ExtraPlugins = std::move(params.MCPServers);
  o.Stderr = &std::cerr;
  o.WorkspaceRoot = *cwd;
  o.ReportTrustNotice = true;
  o.JobTeardownGrace = job_teardown_grace_;
  o.DisablePlanner = runtime_.DisablePlanner;
  if (runtime_.RequireSandbox) o.SandboxBashOverride = "enforce";
  o.SandboxNetworkOverride = runtime_.SandboxNetwork;
  o.WorkspaceOnly = runtime_.WorkspaceOnly;
  // A deletion an earlier process left unfinished completes with the session's metadata file.
  o.CleanupPendingReconciler = acp::ReconcileCleanupPending;
  return controllerBuilder()(ctx, std::move(o));
}

std::string acpFactory::SessionDir() { return paths::SessionDir(); }

base::Result<acp::SessionConfigState> acpFactory::SessionConfigState(
    const base::Context& ctx, acp::SessionConfigStateParams params) {
  auto cwd = acpSessionCwd(params.Cwd);
  if (!cwd) return base::Fail(cwd.error());
  // The same start-up work on the user's configuration as a runtime build of the folder; it
  // fails only with a warning there, and changes nothing here either.
  (void)config::MigrateLegacyIfNeededForRoot(ctx, *cwd);
  (void)config::MigrateLegacyAgentStepLimitsForRoot(ctx, *cwd);
  (void)config::MigrateLegacyRedactToolOutputForRoot(ctx, *cwd);
  (void)config::MigrateLegacyMemoryCompilerForRoot(ctx, *cwd);
  auto cfg = config::LoadForRoot(*cwd);
  if (!cfg) return base::Fail(cfg.error());
  auto model = acpResolveModel(*cfg, params.Model, model_);
  if (!model) return base::Fail(model.error());

  acp::SessionConfigState state;
  state.Model = model->ref;
  state.RuntimeProfile =
      runtimeProfileWorkMode(boot::firstNonEmpty({params.RuntimeProfile, profile_}));
  // A given effort is kept normalised; one the provider does not take clears the configured one.
  if (params.EffortOverride) {
    auto normalized = config::NormalizeEffort(&model->entry, *params.EffortOverride);
    state.EffortOverride = normalized ? *normalized : std::string();
  }
  state.Models = acpModelState(*cfg, *model);

  acp::SessionConfigOption models =
      acpSelectOption("model", "Model", "model", state.Models->CurrentModelID);
  for (const acp::ModelInfo& m : state.Models->AvailableModels) {
    models.Options.push_back({.Value = m.ModelID, .Name = m.Name, .Description = m.Description});
  }
  state.ConfigOptions.push_back(std::move(models));

  const config::EffortCapability effort = config::EffortCapabilityForEntry(&model->entry);
  if (effort.Configurable && !effort.Levels.empty()) {
    // The level in force, as the build applies the override over the configured one.
    config::ProviderEntry effective = model->entry;
    if (state.EffortOverride) effective.effort = *state.EffortOverride;
    std::string current = config::EffortDisplay(&effective);
    if (std::find(effort.Levels.begin(), effort.Levels.end(), current) == effort.Levels.end()) {
      current = "auto";
      state.EffortOverride = std::string();
    }
    acp::SessionConfigOption option =
        acpSelectOption("effort", "Effort", "thought_level", std::move(current));
    for (const std::string& level : effort.Levels) {
      option.Options.push_back({.Value = level, .Name = acpEffortName(level), .Description = ""});
    }
    state.ConfigOptions.push_back(std::move(option));
  }

  acp::SessionConfigOption work =
      acpSelectOption("work_mode", "Work Mode", "work_mode", state.RuntimeProfile);
  work.Options = {
      {"economy", "Economy", "Use a lean initial tool surface to save tokens"},
      {"balanced", "Balanced", "Use the complete default tool surface"},
      {"delivery", "Delivery", "Require acceptance criteria, review, and verification evidence"},
  };
  state.ConfigOptions.push_back(std::move(work));
  return state;
}

base::Result<acp::SessionRuntimeState> acpFactory::SessionRuntimeState(
    const base::Context&, acp::SessionRuntimeStateParams params) {
  auto cwd = acpSessionCwd(params.Cwd);
  if (!cwd) return base::Fail(cwd.error());
  auto loaded = config::LoadForRootReadOnly(*cwd);
  if (!loaded) return base::Fail(loaded.error());
  // As the runtime sees it: an untrusted project's loosening settings do not count.
  std::optional<config::Config> cfg = trust::ApplyWorkspaceTrust(std::move(*loaded), *cwd).config;

  acp::SessionRuntimeState state;
  // As runtime assembly decides: a planner coordinator comes with a planner model that resolves
  // to another model than the session's, outside the economy mode and unless the command
  // switches planning off.
  state.PlannerMode = "off";
  const std::string work_mode =
      runtimeProfileWorkMode(boot::firstNonEmpty({params.RuntimeProfile, profile_}));
  const std::string planner = base::Trimmed(cfg->agent.planner_model);
  if (!runtime_.DisablePlanner && work_mode != "economy" && !planner.empty()) {
    std::optional<config::ProviderEntry> planner_entry = config::ResolveModel(&*cfg, planner);
    std::string executor = boot::firstNonEmpty({params.Model, model_});
    if (executor.empty()) executor = config::ResolveNewSessionChatModel(&*cfg).ref;
    std::optional<config::ProviderEntry> executor_entry = config::ResolveModel(&*cfg, executor);
    if (planner_entry && (!executor_entry || executor_entry->model != planner_entry->model)) {
      state.PlannerMode = "on";
    }
  }

  acp::SessionSandboxState& sandbox = state.Sandbox;
  sandbox.Mode = boot::toolsBashMode(*cfg, runtime_.RequireSandbox ? "enforce" : "");
  const bool enforce = sandbox.Mode == "enforce";
  // The shell tool confines commands with bubblewrap; whether it can is probed once a process.
  sandbox.Engine = "bubblewrap";
  sandbox.Available = !enforce || sandbox::HostBwrap().has_value();
  if (runtime_.RequireSandbox && !sandbox.Available) {
    return base::Fail(base::NewError(
        "effective bash sandbox unavailable: bubblewrap (bwrap) is missing or cannot create a "
        "sandbox"));
  }
  sandbox.WorkspaceRoot = *cwd;
  sandbox.WriteRoots = boot::toolsWriteRoots(*cfg, *cwd, {}, runtime_.WorkspaceOnly);
  sandbox.NetworkEnabled = !enforce || runtime_.SandboxNetwork.value_or(cfg->sandbox.network);
  return state;
}

int acpCommand(const ArgList& args, std::string_view version) {
  if (!args.empty()) {
    std::fputs("usage: kestovan-cli acp\n", stderr);
    return 2;
  }
  ignoreSigpipe();
  // The dispatcher keeps the interrupt, termination and hang-up blocked for this command, so only
  // this signal thread takes them; each ends the server's context.
  auto signals = signalContext::Start(base::Background());
  if (!signals) {
    printErrorLine(stderr, signals.error().Message());
    return 1;
  }
  const std::unique_ptr<signalContext> watch = std::move(*signals);
  base::Error err =
      acp::Serve(watch->ctx(), STDIN_FILENO, STDOUT_FILENO,
                 std::make_shared<acpFactory>(std::string(), "full", jobTeardownGraceFromEnv()),
                 "kestovan", version);
  watch->Release();
  if (err) {
    printErrorLine(stderr, err.Message());
    return 1;
  }
  return 0;
}

}  // namespace kestovan::cli
