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
#include "base/error.h"
#include "base/format.h"
#include "boot/build.h"
#include "boot/stage_tools.h"
#include "boot/tokenmode.h"
#include "cli/cli_build.h"
#include "cli/flagset.h"
#include "cli/run_flags.h"
#include "cli/run_signals.h"
#include "config/accessors.h"
#include "config/config.h"
#include "config/effort.h"
#include "config/load/load.h"
#include "config/load/resolve.h"
#include "config/migrate/migrate.h"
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
    // A relative path would resolve against the server process's own folder, so it is refused
    // instead of being completed.
    return base::Fail(base::NewError("session cwd must be an absolute path: " + cwd));
  }
  return cwd;
}

// Why an enforced shell sandbox cannot be had on a host, by its operating-system word.
std::string acpSandboxUnavailableCause(std::string_view goos) {
  if (goos != "linux") {
    return "Windows does not currently provide a Kestovan OS-level Bash sandbox; the effective "
           "setting is fixed to \"off\" and shell commands run unconfined.";
  }
  return "bubblewrap (bwrap) is missing or cannot create a sandbox on this host";
}

// Description and Options start empty; the caller fills in the choices, since each option gets its
// list from a different source.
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

// The model a session runs: its reference ("<provider>/<model>") and the serving entry, from the
// session's choice, else the command's option, else the configuration's model for new sessions.
struct acpResolvedModel {
  std::string ref;
  config::ProviderEntry entry;
};
base::Result<acpResolvedModel> acpResolveModel(const config::Config& cfg, std::string_view given,
                                               std::string_view option) {
  // The session's own choice wins over the command's option. When both are empty, name is empty
  // and resolveModelForCLI has only the configuration to choose from.
  const std::string name = firstNonEmpty({given, option});
  auto choice = resolveModelForCLI(name, &cfg);
  if (!choice) return base::Fail(choice.error());
  const std::string model = base::Trimmed(choice->ref);
  if (model.empty()) return base::Fail(base::NewError("no default_model configured"));
  std::optional<config::ProviderEntry> entry = config::ResolveModel(&cfg, model);
  if (!entry) {
    // A provider that names no model is found by its name alone ("<provider>/" is no model).
    if (!name.empty() && config::ResolveModel(&cfg, name)) {
      // The typed name does resolve although the reference made from it does not, so the message
      // says "not configured" rather than "unknown" and quotes what was typed.
      return base::Fail(base::Errorf("model {} is not configured", base::Quote(name)));
    }
    return base::Fail(base::Errorf("unknown model {}", base::Quote(model)));
  }
  // A provider without its key, or one that names no model, has nothing to run.
  if (!config::Configured(&*entry) || base::TrimSpace(entry->model).empty()) {
    // An entry can resolve and still be unusable, so this check comes after the lookup and covers
    // the configuration's own model as well as a named one.
    return base::Fail(base::Errorf("model {} is not configured", base::Quote(model)));
  }
  // Rebuilt from the entry instead of reusing the given text, so the reference has the same
  // "<provider>/<model>" form as the values acpModelOptions makes and can be compared with them.
  // It must be built before the entry is moved into the result.
  std::string ref = entry->name + "/" + entry->model;
  return acpResolvedModel{std::move(ref), std::move(*entry)};
}

}  // namespace

std::string effectiveACPPlannerMode(const config::Config* cfg, bool plannerOff,
                                    std::string_view model, std::string_view profile) {
  // The null check has to come first, as everything below reads the configuration. The profile is
  // normalized before it is compared, so the test is on the normal form and not on the caller's
  // spelling.
  if (cfg == nullptr || plannerOff || boot::NormalizeTokenMode(profile) == "economy") return "off";
  const std::string planner = base::Trimmed(cfg->agent.planner_model);
  if (planner.empty()) return "off";
  std::optional<config::ProviderEntry> planner_entry = config::ResolveModel(cfg, planner);
  std::optional<config::ProviderEntry> session_entry =
      config::ResolveModel(cfg, base::TrimSpace(model));
  // A planner or session model that does not resolve turns planning off instead of raising an
  // error, so a stale planner_model never makes this call fail.
  if (!planner_entry || !session_entry) return "off";
  // Only the model ids count: the same model under two providers plans nothing new.
  return planner_entry->model != session_entry->model ? "on" : "off";
}

std::pair<std::vector<acp::SessionConfigSelectOption>, std::vector<acp::ModelInfo>> acpModelOptions(
    const config::Config* cfg) {
  // Both lists are filled in the same loop from the same reference, so equal positions describe
  // the same model. Code that adds to one must add to the other.
  std::pair<std::vector<acp::SessionConfigSelectOption>, std::vector<acp::ModelInfo>> out;
  if (cfg == nullptr) return out;
  for (const config::ProviderEntry& p : cfg->providers) {
    // Providers that are not usable are left out here, which matches acpResolveModel refusing to
    // run them.
    if (!config::Configured(&p)) continue;
    for (const std::string& m : config::ChatModelList(&p)) {
      std::string ref = p.name + "/" + m;
      out.first.push_back({.Value = ref, .Name = ref, .Description = p.name});
      out.second.push_back({.ModelID = ref, .Name = ref, .Description = p.name});
    }
  }
  return out;
}

std::vector<acp::SessionConfigSelectOption> acpEffortOptions(
    const std::vector<std::string>& levels) {
  std::vector<acp::SessionConfigSelectOption> out;
  out.reserve(levels.size());
  for (const std::string& level : levels) {
    std::string name = level;
    // The general rule below would give "Xhigh", so this level needs its own branch. An ordinary
    // level such as "low" has its first letter shifted from 'l' to 'L'.
    if (level == "xhigh") {
      name = "XHigh";
    } else if (!name.empty() && name[0] >= 'a' && name[0] <= 'z') {
      name[0] = static_cast<char>(name[0] - 'a' + 'A');
    }
    // Only the label changes; the value keeps the level's own spelling, which SessionConfigState
    // compares with the current effort.
    out.push_back({.Value = level, .Name = std::move(name), .Description = ""});
  }
  return out;
}

base::Result<std::shared_ptr<control::Controller>> acpFactory::NewSession(
    const base::Context& ctx, acp::SessionParams params) {
  // The folder is checked before anything is moved out of params, so a refused session leaves no
  // half-filled options behind.
  auto cwd = acpSessionCwd(params.Cwd);
  if (!cwd) return base::Fail(cwd.error());
  boot::Options o;
  o.RequireKey = true;
  // The same precedence as in SessionConfigState, here and for the profile: the session's value,
  // then the command's. If they differed, the editor would be shown a model other than the one
  // built.
  o.Model = firstNonEmpty({params.Model, model});
  o.TokenMode = firstNonEmpty({params.RuntimeProfile, profile});
  // params is a by-value copy of its own, so its sink, callbacks and plugin list are moved on to
  // the build; none of these fields may be read after its move.
  o.Sink = std::move(params.Sink);
  o.EffortOverride = std::move(params.EffortOverride);
  o.OnSessionRecovered = std::move(params.OnSessionRecovered);
  o.FileOverlay = std::move(params.FileOverlay);
  o.TerminalRunner = std::move(params.Terminal);
  o.ExtraPlugins = std::move(params.MCPServers);
  o.Stderr = &std::cerr;
  o.WorkspaceRoot = *cwd;
  o.ReportTrustNotice = true;
  o.JobTeardownGrace = jobTeardownGrace;
  // A deletion an earlier process left unfinished completes with the session's metadata file.
  o.CleanupPendingReconciler = acp::ReconcileCleanupPending;
  o.DisablePlanner = plannerOff;
  o.SandboxNetworkOverride = networkOverride;
  // Only "enforce" is passed on. With "auto" the override stays unset, so the command does not
  // hide the configured mode.
  if (bashOverride == "enforce") o.SandboxBashOverride = "enforce";
  o.WorkspaceOnly = workspaceOnly;
  return controllerBuilder()(ctx, std::move(o));
}

std::string acpFactory::SessionDir() { return paths::SessionDir(); }

base::Result<acp::SessionConfigState> acpFactory::SessionConfigState(
    const base::Context& ctx, acp::SessionConfigStateParams params) {
  auto cwd = acpSessionCwd(params.Cwd);
  if (!cwd) return base::Fail(cwd.error());
  // The same one-time work on the user's configuration as a runtime build of the folder; it
  // fails only with a warning there, and changes nothing here either.
  (void)config::MigrateLegacyIfNeededForRoot(ctx, *cwd);
  (void)config::MigrateLegacyAgentStepLimitsForRoot(ctx, *cwd);
  (void)config::MigrateLegacyRedactToolOutputForRoot(ctx, *cwd);
  (void)config::MigrateLegacyMemoryCompilerForRoot(ctx, *cwd);
  (void)config::MigrateMCPToUserConfigOnUpgrade(ctx, {*cwd});
  // Loaded after the migrations, because they may rewrite the configuration this call reads. Their
  // results are ignored, but a failure to load ends the call.
  auto cfg = config::LoadForRoot(*cwd);
  if (!cfg) return base::Fail(cfg.error());
  auto resolved = acpResolveModel(*cfg, params.Model, model);
  if (!resolved) return base::Fail(resolved.error());

  acp::SessionConfigState state;
  state.Model = resolved->ref;
  // Turns the profile into the word shown as the work mode. The factory's initial profile, "full",
  // is not among the values listed under "work_mode" below, so it cannot be shown as it stands.
  state.RuntimeProfile = runtimeProfileWorkMode(firstNonEmpty({params.RuntimeProfile, profile}));

  auto [model_options, model_infos] = acpModelOptions(&*cfg);
  // The resolved model can be missing from the chat model lists. It is then added to both, so that
  // the current value is always one of the choices offered.
  if (std::none_of(model_options.begin(), model_options.end(),
                   [&](const auto& o) { return o.Value == state.Model; })) {
    model_options.push_back(
        {.Value = state.Model, .Name = state.Model, .Description = resolved->entry.name});
    model_infos.push_back(
        {.ModelID = state.Model, .Name = state.Model, .Description = resolved->entry.name});
  }
  // The models are reported twice, as a model state and as a "model" option. Each takes over one
  // of the two lists, so both must be complete by this point.
  state.Models = acp::SessionModelState{.AvailableModels = std::move(model_infos),
                                        .CurrentModelID = state.Model};
  acp::SessionConfigOption models = acpSelectOption("model", "Model", "model", state.Model);
  models.Options = std::move(model_options);
  state.ConfigOptions.push_back(std::move(models));

  // The effort in force, worked out on a copy of the entry as the build applies the override
  // over the configured level.
  config::ProviderEntry effective = resolved->entry;
  // With an override there are three outcomes: a blank one clears the configured level, an
  // accepted one replaces it in normalized form, and a refused one is treated as blank. Without an
  // override the configured level stays in force and state.EffortOverride remains unset at this
  // point.
  if (params.EffortOverride) {
    if (base::TrimSpace(*params.EffortOverride).empty()) {
      effective.effort.clear();
      state.EffortOverride = params.EffortOverride;
    } else if (auto normalized =
                   config::NormalizeEffort(&resolved->entry, *params.EffortOverride)) {
      effective.effort = *normalized;
      state.EffortOverride = *normalized;
    } else {
      // A level the model does not accept is no error here: the effort falls back to none set, and
      // the empty override in the state tells the caller that its request was not kept.
      effective.effort.clear();
      state.EffortOverride = std::string();
    }
  }
  // Asked of the resolved entry, not of the altered copy, so the override cannot influence which
  // levels are offered.
  const config::EffortCapability effort = config::EffortCapabilityForEntry(&resolved->entry);
  if (effort.Configurable && !effort.Levels.empty()) {
    std::string current = config::EffortDisplay(&effective);
    // A current value outside the offered levels could not be shown as selected, so "auto" takes
    // its place. This also catches an unlisted level that came from the configuration, and then
    // the state carries an empty override although the request had none.
    if (std::find(effort.Levels.begin(), effort.Levels.end(), current) == effort.Levels.end()) {
      current = "auto";
      state.EffortOverride = std::string();
    }
    acp::SessionConfigOption option =
        acpSelectOption("effort", "Effort", "thought_level", std::move(current));
    option.Options = acpEffortOptions(effort.Levels);
    state.ConfigOptions.push_back(std::move(option));
  } else if (params.EffortOverride) {
    state.EffortOverride = std::string();  // nothing to choose
  }

  // Offered whatever the model is, unlike "effort", and added last, so the order is model, effort
  // if there is one, then work mode.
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
  // Unlike SessionConfigState, this runs no migrations before loading, which is why the context
  // goes unused.
  auto loaded = config::LoadForRootReadOnly(*cwd);
  if (!loaded) return base::Fail(loaded.error());
  // As the runtime sees it: an untrusted project's loosening settings do not count.
  const config::Config cfg = trust::ApplyWorkspaceTrust(std::move(*loaded), *cwd).config;

  acp::SessionRuntimeState state;
  state.PlannerMode =
      effectiveACPPlannerMode(&cfg, plannerOff, params.Model, params.RuntimeProfile);

  const std::string_view goos = config::HostGOOS();
  acp::SessionSandboxState& sandbox = state.Sandbox;
  sandbox.Mode = config::BashModeForGOOS(&cfg, goos);
  if (bashOverride == "enforce") sandbox.Mode = "enforce";
  // Worked out after the command's override: a configured "off" with "--sandbox-bash enforce"
  // counts as enforced. Everything below relies on this flag, not on the configuration.
  const bool enforce = sandbox.Mode == "enforce";
  // The shell tool confines commands with bubblewrap where there is one.
  sandbox.Engine = goos == "linux" ? "bubblewrap" : "none";
  // The probe runs only when the sandbox is enforced; otherwise nothing is needed from the host
  // and the sandbox counts as available. The function is tested before the call because calling an
  // empty std::function throws.
  sandbox.Available = !enforce || (sandboxAvailable && sandboxAvailable());
  // Without requireSandbox a missing sandbox is only reported through Available. With it the whole
  // call fails, so the caller gets no state to go on with.
  if (requireSandbox && !sandbox.Available) {
    return base::Fail(base::NewError(
        "effective bash sandbox unavailable: bash sandbox requested but unavailable on this "
        "host; refusing to run unconfined. " +
        acpSandboxUnavailableCause(goos)));
  }
  sandbox.WorkspaceRoot = *cwd;
  sandbox.WriteRoots = boot::toolsWriteRoots(cfg, *cwd, {}, workspaceOnly);
  // The network policy takes effect only inside an enforced sandbox. With networkOverride false,
  // an enforced mode reports the network as off, but an unconfined shell reports it as on, since
  // nothing cuts it there.
  sandbox.NetworkEnabled = !enforce || networkOverride.value_or(cfg.sandbox.network);
  return state;
}

base::Result<std::shared_ptr<acpFactory>> acpFactoryFromArgs(const ArgList& args, std::FILE* err) {
  flagSet fs("acp");
  // Set before Parse, so that usage text and parse errors go to the caller's stream.
  fs.SetOutput(err);
  // The flag functions return pointers that hold the defaults until Parse has run, so the values
  // are read only after it.
  std::string* model = fs.String("model", "", "provider name (default: config default_model)");
  std::string* profile =
      fs.String("profile", "balanced", "runtime profile: economy | balanced | delivery");
  std::string* planner = fs.String("planner", "auto", "planner policy: auto | off");
  std::string* network =
      fs.String("sandbox-network", "auto", "sandbox network policy: auto | on | off");
  std::string* bash = fs.String("sandbox-bash", "auto", "bash sandbox policy: auto | enforce");
  bool* workspace_only =
      fs.Bool("workspace-only", false,
              "ignore configured extra write roots and confine writes to the session cwd");
  // Returned without printing, because the parser has already written its own report; going
  // through refuse would report the mistake twice.
  if (base::Error parse = fs.Parse(args)) return base::Fail(parse);
  // Prints the message first and then moves it into the error, so each refusal below is reported
  // exactly once and the caller need not print it.
  const auto refuse = [err](std::string message) -> base::Result<std::shared_ptr<acpFactory>> {
    printErrorLine(err, message);
    return base::Fail(base::NewError(std::move(message)));
  };
  // The editor starts the command; an argument it did not mean as an option is a mistake.
  if (!fs.Args().empty()) {
    return refuse("unexpected argument " + base::Quote(fs.Args().front()));
  }

  auto f = std::make_shared<acpFactory>();
  // Option words are compared trimmed and in lower case, so " OFF " is taken as "off".
  const std::string planner_word = base::LowerTrimmed(*planner);
  if (planner_word != "auto" && planner_word != "off") {
    return refuse("planner must be auto or off");
  }
  const std::string network_word = base::LowerTrimmed(*network);
  // "on" stores true and "off" stores false, while "auto" leaves the optional empty. An empty
  // optional means the configuration decides, which a plain bool could not express.
  if (network_word == "on" || network_word == "off") {
    f->networkOverride = network_word == "on";
  } else if (network_word != "auto") {
    return refuse("sandbox-network must be auto, on, or off");
  }
  const std::string bash_word = base::LowerTrimmed(*bash);
  if (bash_word != "auto" && bash_word != "enforce") {
    return refuse("sandbox-bash must be auto or enforce");
  }
  auto parsed_profile = parseRuntimeProfile(*profile);
  if (!parsed_profile) return refuse(parsed_profile.error().Message());

  // Kept as typed and not checked here: a model can only be resolved against the configuration of
  // a session's folder, which is not known until a session asks.
  f->model = *model;
  f->profile = std::move(*parsed_profile);
  f->plannerOff = planner_word == "off";
  // "enforce" does two things: it overrides the configured mode, and through requireSandbox it
  // makes a missing sandbox an error. A configuration that enforces the sandbox by itself sets
  // only the mode, so there a missing sandbox is reported and not refused.
  f->bashOverride = bash_word;
  f->workspaceOnly = *workspace_only;
  f->requireSandbox = bash_word == "enforce";
  return f;
}

int acpCommand(const ArgList& args, std::string_view version) {
  // Errors go to standard error because standard output carries the protocol, and any other text
  // there would corrupt it.
  auto factory = acpFactoryFromArgs(args, stderr);
  if (!factory) return 2;
  (*factory)->jobTeardownGrace = jobTeardownGraceFromEnv();
  // Probed once a process, at the first session that enforces the sandbox.
  (*factory)->sandboxAvailable = [] { return sandbox::HostBwrap().has_value(); };
  // A client that closes its end of the pipe then makes a write fail with an error, where the
  // default signal action would kill the process.
  ignoreSigpipe();
  // The dispatcher keeps the interrupt, termination and hang-up blocked for this command, so only
  // this signal thread takes them; each ends the server's context.
  auto signals = signalContext::Start(base::Background());
  if (!signals) {
    printErrorLine(stderr, signals.error().Message());
    return 1;
  }
  // Held until the function returns, so the context given to the server stays valid for the whole
  // of Serve.
  const std::unique_ptr<signalContext> watch = std::move(*signals);
  // The factory is handed over here, so all its fields must be set above; the server may read them
  // from several threads from now on.
  base::Error err = acp::Serve(watch->ctx(), STDIN_FILENO, STDOUT_FILENO, std::move(*factory),
                               "kestovan", version);
  watch->Release();
  if (err) {
    printErrorLine(stderr, err.Message());
    return 1;
  }
  return 0;
}

}  // namespace kestovan::cli
