// Stages 1 to 5 of Build: workspace and legacy migrations, configuration, model selection,
// strict validation, and the runtime's sink with the start-up notices. Nothing here emits before
// stage 5; the first four fail with their causes unchanged.
#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "agent/options.h"
#include "base/format.h"
#include "boot/build_stages.h"
#include "boot/provider.h"
#include "boot/tokenmode.h"
#include "boot/workspace.h"
#include "childenv/childenv.h"
#include "config/credentials/credential_sources.h"
#include "config/load/load.h"
#include "config/load/resolve.h"
#include "config/load/upgrades.h"
#include "config/pricing/pricing.h"
#include "migration/rescue.h"
#include "secrets/sensitive_files.h"

namespace kestovan::boot {

namespace {

// The three texts are the detail part of notices, so they are worded to stand on their own. When a
// key could not be removed, the failure sentence is appended after the text, which therefore has
// to end as a complete sentence.
constexpr std::string_view kStepLimitText =
    "[agent].max_steps and planner_max_steps are no longer used; Kestovan now manages "
    "interactive progress automatically. Use the CLI --max-steps flag for a one-off run or "
    "[bot].max_steps for unattended bot sessions.";
constexpr std::string_view kRedactText =
    "[secrets].redact_tool_output no longer has any effect: ordinary model/tool content and "
    "local session/job artifacts now preserve their original text. Explicit diagnostics and "
    "kestovan doctor redact-sessions still redact credential values.";
constexpr std::string_view kMemoryCompilerText =
    "The Memory v5 execution compiler has been removed from Kestovan: [agent].memory_compiler no "
    "longer has any effect, user turns are never replaced by compiled execution contracts, and no "
    "compiler state is written. Old transcripts containing compiled turns still display normally.";

// The notice of a retired-key removal: removed (info), or ignored with the failure (warn).
void configRetiredKeyNotice(const buildState& st, const config::MigrationResult& res,
                            std::string_view what, std::string_view text) {
  // A result with neither a change nor an error stays silent, so a configuration without the key
  // causes no notice.
  if (!res.changed && !res.err) return;
  // The error is tested before the change flag, so a result that carries both gives just the
  // warning and never claims a removal.
  if (res.err) {
    emitBuildNotice(
        st, event::Level::Warn, fmt::format("Deprecated {} setting was ignored.", what),
        fmt::format("{} The old key could not be removed: {}", text, res.err.Message()));
    return;
  }
  emitBuildNotice(st, event::Level::Info, fmt::format("Deprecated {} setting was removed.", what),
                  std::string(text));
}

// Turns the outcomes that stageWorkspace stored into notices. It needs st.sink to be set already,
// because emitBuildNotice drops everything without one, and st.cfg to be loaded, because the
// step-limit case asks it about ignored keys.
void configMigrationNotices(const buildState& st) {
  const auto& settings = st.settings_migration;
  // An error takes precedence over a result, and when neither is present nothing is said.
  if (settings.error) {
    emitBuildNotice(st, event::Level::Warn, "Config migration did not complete.",
                    "config migration from ~/.kestovan failed: " + settings.error.Message());
  } else if (settings.result) {
    emitBuildNotice(st, event::Level::Info, settings.result->Notice(), "");
  }

  const auto& steps = st.step_limits_migration;
  // Two signs count here: the migration changed something, or the loaded configuration reports
  // limits it ignored. A failed removal with either sign gets the full explanation plus its cause,
  // while a failure with neither falls through to the last branch and reports the error alone.
  if (steps.changed || st.cfg.IgnoredLegacyAgentStepLimits()) {
    if (steps.err) {
      emitBuildNotice(st, event::Level::Warn, "Deprecated agent step limits were ignored.",
                      fmt::format("{} The old keys were ignored but could not be removed: {}",
                                  kStepLimitText, steps.err.Message()));
    } else {
      emitBuildNotice(st, event::Level::Info, "Deprecated agent step limits were removed.",
                      std::string(kStepLimitText));
    }
  } else if (steps.err) {
    emitBuildNotice(st, event::Level::Warn,
                    "Deprecated agent step-limit migration did not complete.", steps.err.Message());
  }

  // The short name is put into the title, so this call can give "Deprecated redact_tool_output
  // setting was removed."
  configRetiredKeyNotice(st, st.redact_migration, "redact_tool_output", kRedactText);
  configRetiredKeyNotice(st, st.memory_compiler_migration, "memory_compiler", kMemoryCompilerText);
}

}  // namespace

// Builds a Notice event and hands it to the state's sink. The strings are taken by value and moved
// on, so callers can pass temporaries from fmt::format.
void emitBuildNotice(const buildState& st, event::Level level, std::string text,
                     std::string detail) {
  // Before stageNotices assigns the sink a notice is silently lost, which is why the earlier
  // stages store their outcomes in the state instead of calling this.
  if (!st.sink) return;
  event::Event e;
  e.Kind = event::Kind::Notice;
  e.Level = level;
  e.Text = std::move(text);
  e.Detail = std::move(detail);
  st.sink->Emit(std::move(e));
}

// Folds the list into a bit mask. For example {"errors", " user_marked "} sets both bits because
// entries are trimmed first, duplicates change nothing, and an unknown word adds no bit.
uint32_t agentKeepPolicy(const std::optional<config::StringList>& keep) {
  // An absent list and an empty one differ: absent gives the default of keeping error results,
  // while an explicitly empty list goes through the loop and yields 0.
  if (!keep) return agent::KeepErrorResults;
  uint32_t policy = 0;
  for (const auto& entry : *keep) {
    const auto word = base::TrimSpace(entry);
    if (word == "errors") policy |= agent::KeepErrorResults;
    if (word == "user_marked") policy |= agent::KeepUserMarked;
  }
  return policy;
}

std::shared_ptr<event::Sink> runtimeSink(std::shared_ptr<event::Sink> sink) {
  return event::Sync(std::move(sink));
}

// The root is resolved first because the additional directories and all four migrations are
// computed relative to it.
base::Error stageWorkspace(const base::Context& ctx, buildState& st) {
  st.workspace_root = resolveWorkspaceRoot(st.opts.WorkspaceRoot);
  auto dirs = normalizeAdditionalDirs(st.workspace_root, st.opts.AdditionalDirs);
  // Returning here comes before any migration, so an unusable additional directory ends the build
  // with the legacy settings still untouched.
  if (!dirs) return dirs.error();
  st.additional_dirs = std::move(*dirs);

  // The four outcomes are kept, not returned as errors: a failed migration does not stop the build
  // and surfaces as a warning in stageNotices. They run before stageConfiguration loads the same
  // root, so that load sees what they changed.
  st.settings_migration = config::MigrateLegacyIfNeededForRoot(ctx, st.workspace_root);
  st.step_limits_migration = config::MigrateLegacyAgentStepLimitsForRoot(ctx, st.workspace_root);
  st.redact_migration = config::MigrateLegacyRedactToolOutputForRoot(ctx, st.workspace_root);
  st.memory_compiler_migration = config::MigrateLegacyMemoryCompilerForRoot(ctx, st.workspace_root);
  return {};
}

base::Error stageConfiguration(const base::Context&, buildState& st) {
  auto cfg = config::LoadForRoot(st.workspace_root);
  if (!cfg) return cfg.error();
  st.cfg = std::move(*cfg);
  // An empty currency leaves the loaded pricing settings as they are. The override is applied to
  // the copy in the state, so later stages see it through st.cfg.
  if (!st.opts.AutoPricingCurrency.empty()) {
    config::ApplyRuntimeAutoPricingCurrency(&st.cfg, st.opts.AutoPricingCurrency);
  }
  // Process-wide: the last build decides the switches; the names only accumulate.
  childenv::SetFilterSubprocessEnv(st.cfg.secrets.filter_subprocess_env);
  secrets::SetProtectSensitiveFiles(st.cfg.secrets.protect_sensitive_files);
  childenv::RegisterCredentialEnvKeys(config::CredentialEnvNames(st.cfg));
  return {};
}

base::Error stageModel(const base::Context&, buildState& st) {
  // The reference as asked for is kept apart from st.resolved_model, since validation and the
  // missing-key notice use the former and the provider resolver the latter.
  st.requested_model = st.opts.Model;
  if (st.requested_model.empty()) {
    // If no choice can be made the reference stays empty, and resolveModelEntry below receives it
    // that way and decides the outcome.
    const auto choice = config::ResolveNewSessionChatModel(&st.cfg);
    if (choice.ok) st.requested_model = choice.ref;
  }
  if (!st.requested_model.empty()) {
    // This may alter st.cfg, so it has to come before resolveModelEntry looks the reference up
    // there.
    config::normalizeLegacyMimoCustomProvidersForRefs(&st.cfg, {st.requested_model});
  }

  // Both flags and the profile derive from the normalised mode. Any value other than "economy" or
  // "delivery" ends up as the "balanced" profile, and st.delivery later decides whether stageJobs
  // takes a workspace lease.
  st.token_mode = NormalizeTokenMode(st.opts.TokenMode);
  st.economy = st.token_mode == "economy";
  st.delivery = st.token_mode == "delivery";
  st.profile = st.economy ? "economy" : st.delivery ? "delivery" : "balanced";
  st.keep_policy = agentKeepPolicy(st.cfg.agent.keep);

  auto resolved = resolveModelEntry(st.cfg, st.requested_model, st.opts.ProviderResolver.get());
  if (!resolved) return resolved.error();
  st.entry = std::move(resolved->Entry);
  st.resolved_model = std::move(resolved->Ref);

  // The option being present is what counts, not its text: an override holding an empty string
  // still replaces the entry's effort. It must follow the assignment of st.entry, which would
  // otherwise overwrite it.
  if (st.opts.EffortOverride) {
    const std::string& effort = *st.opts.EffortOverride;
    st.entry.effort = effort;
    // An anthropic entry with effort "high" and blank thinking becomes "adaptive", whereas a
    // thinking value already configured is kept, and a blank effort switches nothing on.
    if (st.entry.kind == "anthropic" && !base::TrimSpace(effort).empty() &&
        base::TrimSpace(st.entry.thinking).empty()) {
      st.entry.thinking = "adaptive";
    }
  }
  return {};
}

base::Error stageValidation(const base::Context&, buildState& st) {
  // A front end's resolver answers for its own models; the configuration cannot judge them.
  if (!st.opts.RequireKey || st.opts.ProviderResolver) return {};
  // The reference checked is the requested one, after any default was chosen in stageModel, and it
  // may still be empty here.
  return config::Validate(&st.cfg, st.requested_model);
}

base::Error stageNotices(const base::Context&, buildState& st) {
  // This must come first, because the notices and both migrations below report through st.sink.
  st.sink = runtimeSink(st.opts.Sink);
  configMigrationNotices(st);

  migration::MigrateLegacyMemorySources(st.sink);
  migration::MigrateLegacySessionSources(st.sink);

  if (const auto& ignored = st.cfg.IgnoredProjectDefaultModel(); !ignored.empty()) {
    emitBuildNotice(
        st, event::Level::Warn, "Ignored the project config's default_model.",
        fmt::format("./kestovan.toml sets default_model = {} but no configured provider "
                    "serves it; using {} from your user config instead. Edit or remove "
                    "that default_model line to silence this notice.",
                    base::Quote(ignored), base::Quote(st.cfg.default_model)));
  }
  // Builds that do not require a key skipped validation, so a missing one is mentioned here as
  // information and the build goes on.
  if (!st.opts.RequireKey && config::RequiresAPIKey(&st.entry) &&
      config::APIKey(&st.entry).empty()) {
    emitBuildNotice(
        st, event::Level::Info, "Selected model is missing its API key.",
        fmt::format("model {} is selected but its API key {} is not set \u2014 requests "
                    "will fail until you set it",
                    base::Quote(st.requested_model), st.entry.api_key_env));
  }
  return {};
}

}  // namespace kestovan::boot
