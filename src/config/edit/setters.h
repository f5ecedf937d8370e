// Validated setters: the one way a single setting of a configuration changes.
//
// A setter checks its argument, maps accepted aliases to one stored value and changes the record
// in memory; it never reads or writes a file. Callers hold the configuration edit lock, load the
// file for editing, call setters, save, and release the lock; after a refusal they save nothing.
//
// Unless said otherwise a text argument is trimmed and lower-cased before it is compared, and a
// refusal quotes the argument as the caller gave it. A failed setter changes nothing, with two
// exceptions: SetDesktopAppearance keeps the new theme when the style is refused, and SetNetwork
// keeps the eight new values when they do not make a usable proxy. "Cleared" means set to "", so
// that the built-in default or the accessors' fallback applies.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace kestovan::config {

// ---------------------------------------------------------------------------------------------
// Enumerated settings.

// ui.shortcut_layout: "", off, legacy, classic, default -> "classic"; desktop, dual, dual-axis,
// dual_axis -> "desktop".
base::Error SetUIShortcutLayout(Config& cfg, std::string_view layout);
// desktop.default_tool_approval_mode: ask, auto, or yolo (also full, bypass, full-access). The
// empty text is refused.
base::Error SetDesktopDefaultToolApprovalMode(Config& cfg, std::string_view mode);
// Only "off": stores agent.auto_plan "off" and clears agent.auto_plan_classifier.
base::Error SetAutoPlan(Config& cfg, std::string_view value);
// `language` / desktop.language: "" or auto (cleared), en, zh; then the official prices follow
// (forced when desktop.currency names a currency).
base::Error SetLanguage(Config& cfg, std::string_view language);
base::Error SetDesktopLanguage(Config& cfg, std::string_view language);
// agent.reasoning_language: "zh" (zh, cn, chinese, 中文), "en" (en, english), or cleared (auto,
// model, detect, follow, default, provider, conversation, model-default, model_default, "").
base::Error SetReasoningLanguage(Config& cfg, std::string_view language);
// desktop.currency, compared upper-cased: "" or AUTO (cleared; prices re-applied without force),
// CNY (also CNH, RMB) or USD (re-applied with force).
base::Error SetDesktopCurrency(Config& cfg, std::string_view currency);
// desktop.layout_style: "" or classic, workbench (also workspace), creation.
base::Error SetDesktopLayoutStyle(Config& cfg, std::string_view style);
// desktop.external_opener: "" clears; otherwise a lower-case id (letters, digits, ".", "_", "-",
// at most 64, starting with a letter or digit), stored lower-cased.
base::Error SetDesktopExternalOpener(Config& cfg, std::string_view id);
// desktop.close_behavior: "", background, hide -> "background"; quit, exit -> "quit".
// SetUICloseBehavior writes the same key (ui.close_behavior is only read, as a fallback).
base::Error SetDesktopCloseBehavior(Config& cfg, std::string_view behavior);
base::Error SetUICloseBehavior(Config& cfg, std::string_view behavior);
// desktop.display_mode: "", standard -> "standard"; compact, minimal -> "compact".
base::Error SetDesktopDisplayMode(Config& cfg, std::string_view mode);
// desktop.status_bar_style: icon, icons -> "icon"; "", text, label, labels -> "text".
base::Error SetDesktopStatusBarStyle(Config& cfg, std::string_view style);
// desktop.conversation_width: "", standard -> "standard"; full.
base::Error SetDesktopConversationWidth(Config& cfg, std::string_view width);
// telemetry.cli_metrics: "", auto -> "auto"; on; off.
base::Error SetCLITelemetryMode(Config& cfg, std::string_view mode);
// cli.update_channel: "", stable, beta, next, canary, preview clear it (there is one channel).
base::Error SetCLIUpdateChannel(Config& cfg, std::string_view channel);
// Clears desktop.update_channel whatever the argument; never fails.
base::Error SetDesktopUpdateChannel(Config& cfg, std::string_view channel);
// permissions.mode: ask, allow, deny.
base::Error SetPermissionMode(Config& cfg, std::string_view mode);

// desktop.theme ("" -> "dark"; auto, dark, light), then desktop.theme_style (blank clears it; else
// one of the twelve styles, stored lower-cased). A refused style keeps the new theme.
base::Error SetDesktopAppearance(Config& cfg, std::string_view theme, std::string_view style);
// ui.theme (auto, dark, light; "" is refused), then ui.theme_style (blank clears it; else one of
// the twelve styles, stored lower-cased). A refused style keeps the new theme.
base::Error SetUIAppearance(Config& cfg, std::string_view theme, std::string_view style);

// ---------------------------------------------------------------------------------------------
// Switches. The desktop's and agent.cold_resume_prune are stored as explicit values, so that the
// key is present even when it equals the default.

void SetDesktopCheckUpdates(Config& cfg, bool on);
void SetDesktopTelemetry(Config& cfg, bool on);
void SetDesktopMetrics(Config& cfg, bool on);
void SetColdResumePrune(Config& cfg, bool on);
void SetExpandThinking(Config& cfg, bool on);
void SetShowReasoning(Config& cfg, bool on);

// desktop.status_bar_items: each item trimmed (case kept); blanks and repeats skipped; an unknown
// item is refused. No item left stores all thirteen in their built-in order.
base::Error SetDesktopStatusBarItems(Config& cfg, const StringList& items);

// ---------------------------------------------------------------------------------------------
// Models and providers.

// default_model: the trimmed reference, which must resolve (ResolveModel).
base::Error SetDefaultModel(Config& cfg, std::string_view ref);
// agent.planner_model: "" clears; otherwise the exact name of a provider (not trimmed).
base::Error SetPlannerModel(Config& cfg, std::string_view provider_name);

// The entry's effort fields normalised, then checked (validateProvider); it replaces the entry of
// the same name (byte for byte) or is appended.
base::Error UpsertProvider(Config& cfg, ProviderEntry entry);
// UpsertProvider after the entry took over the run-time state of the entry it replaces: its
// persisted official currency and, when both name the same trimmed api_key_env, its resolved key,
// the key's source and its vision override.
base::Error UpsertProviderPreservingRuntime(Config& cfg, ProviderEntry entry);
// Equal once the run-time fields (resolved key and its source, vision override, persisted official
// currency) are blanked in both, and the single model too where a model list stands beside it
// (a file does not hold it then).
bool ProviderEntriesConfigEqual(const ProviderEntry& a, const ProviderEntry& b);
// The provider of that exact name: effort trimmed and lower-cased ("auto" and "off" clear it),
// stored unchecked; thinking trimmed and lower-cased, stored unchecked.
base::Error SetProviderEffort(Config& cfg, std::string_view name, std::string_view effort);
base::Error SetProviderThinking(Config& cfg, std::string_view name, std::string_view thinking);
// A provider's effort as an effort switch stores it: the resolved entry added when cfg has no
// provider of its name (its own settings only: no resolved key, key source or other run-time
// state), thinking "adaptive" for an "anthropic" entry without a thinking setting when the effort
// is not empty, then the effort.
base::Error ApplyProviderEffort(Config& cfg, const ProviderEntry& entry, std::string_view effort);
// Removes the provider of the trimmed name. default_model, agent.planner_model,
// agent.subagent_model and the values of agent.subagent_models that point at it move to the first
// other configured provider with models (a key without such a provider is cleared, a map value
// deleted); refused, changing nothing, when default_model points at it and there is none.
base::Error RemoveProvider(Config& cfg, std::string_view name);
// Both trimmed and non-empty, and equal or the reference's part before its first "/" is the name.
bool ModelRefsProvider(std::string_view ref, std::string_view provider_name);
// ModelRefsProvider, or the trimmed reference resolves (ResolveModel) to the provider of exactly
// that name: a bare model id counts for the first provider that lists it.
bool ModelRefTargetsProvider(const Config& cfg, std::string_view ref, std::string_view name);

// The checks of an entry before it is stored: name, kind, base_url and a model required, and a
// valid variable name in api_key_env when it is set.
base::Error validateProvider(const ProviderEntry& entry);

// ---------------------------------------------------------------------------------------------
// Permission rules. The list word is allow, ask or deny (trimmed, any letter case).

// Appends the trimmed rule, which ParseRule must accept, unless the list holds it already.
base::Error AddPermissionRule(Config& cfg, std::string_view list, std::string_view rule);
// Removes the first entry equal to the trimmed rule; whether one was removed.
base::Result<bool> RemovePermissionRule(Config& cfg, std::string_view list, std::string_view rule);

// ---------------------------------------------------------------------------------------------
// Skill roots (compared by CanonicalSkillPath, stored trimmed as given) and disabled skills.

// Drops the root from skills.excluded_paths and appends it to skills.paths unless listed there.
base::Error AddSkillPath(Config& cfg, std::string_view root);
// Removes the first skills.paths entry of the root; skills.excluded_paths stays.
base::Result<bool> RemoveSkillPath(Config& cfg, std::string_view root);
// Appends the root to skills.excluded_paths unless listed there.
base::Error ExcludeSkillPath(Config& cfg, std::string_view root);
// Removes every skills.excluded_paths entry of the root.
base::Error RestoreSkillPath(Config& cfg, std::string_view root);
// Removes the skill (any letter case) from skills.disabled_skills, or appends the trimmed name;
// the list is always rewritten cleaned (DisabledSkillNames).
base::Error SetSkillEnabled(Config& cfg, std::string_view name, bool enabled);

// ---------------------------------------------------------------------------------------------
// Sandbox, agent parameters and subagent limits: stored as given or clamped, never refused.

// sandbox.bash as given (not trimmed), sandbox.network, sandbox.workspace_root trimmed,
// sandbox.allow_write as given (callers pass it cleaned), tools.shell.prefer trimmed.
void SetSandbox(Config& cfg, std::string_view bash, bool network, std::string_view workspace_root,
                StringList allow_write, std::string_view shell_prefer);
// agent.temperature and agent.system_prompt as given; the retired step limits agent.max_steps
// and agent.planner_max_steps cleared to 0.
void SetAgentParams(Config& cfg, double temperature, std::string_view system_prompt);
// agent.max_subagent_depth: 1 for exactly 1, else 2.
void SetMaxSubagentDepth(Config& cfg, int64_t depth);
// In the limits below a value of 0 or less takes the default (6 subagents, 3 writers) and one
// above 32 becomes 32; the parallel writers never exceed the concurrency.
// agent.max_subagent_concurrency = n; agent.max_parallel_writers re-capped.
void SetMaxSubagentConcurrency(Config& cfg, int64_t n);
// agent.max_parallel_writers = n; agent.max_subagent_concurrency re-normalised and stored.
void SetMaxParallelWriters(Config& cfg, int64_t n);

// ---------------------------------------------------------------------------------------------
// Network.

// Stores the `network` table: the mode normalised (netclient::NormalizeMode); URL, no-proxy list,
// server and user name trimmed; type trimmed and lower-cased; port and password as given. Then the
// result must make a proxy (NetworkProxySpec, with references expanded); its error is returned
// unchanged and the stored values stay.
base::Error SetNetwork(Config& cfg, std::string_view mode, std::string_view proxy_url,
                       std::string_view no_proxy, std::string_view type, std::string_view server,
                       int64_t port, std::string_view username, std::string_view password);

}  // namespace kestovan::config
