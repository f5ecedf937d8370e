/*
 * Applies single changes to a Config in memory, turning what a user typed into the spelling that
 * is stored. Settings with a fixed set of words go through a table of aliases in setEnumerated,
 * which leaves the field alone when the word is unknown. The provider functions validate entries,
 * carry their runtime state along and, when a provider is removed, redirect the model references
 * that point to it. Rules and skill paths are kept without adding duplicates, and the subagent
 * limits are kept in step with each other. A refusal comes back as a base::Error whose message
 * quotes the input or names what is missing.
 */
#include "config/edit/setters.h"

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include "base/format.h"
#include "config/accessors.h"
#include "config/credentials/credential_sources.h"
#include "config/effort.h"
#include "config/load/resolve.h"
#include "config/pricing/pricing.h"
#include "config/tables.h"
#include "netclient/netclient.h"
#include "permission/rule.h"

namespace kestovan::config {
namespace {

// One accepted word and what it turns into. Several words may share a stored value, so old or
// informal spellings can be accepted without ever being saved.
struct Alias {
  std::string_view word;    // trimmed and lower-cased
  std::string_view stored;  // "" clears the key
};

// The stored value of the argument trimmed and lower-cased, or none when no alias matches.
std::optional<std::string> storedValue(std::string_view arg, std::initializer_list<Alias> aliases) {
  // Only the argument is lower-cased. The words in a table are compared as they stand, so an entry
  // with a capital letter would never match.
  const std::string word = base::LowerTrimmed(arg);
  for (const Alias& a : aliases) {
    if (a.word == word) return std::string(a.stored);
  }
  // An empty optional means "unknown word" and has to stay distinct from an empty string, which is
  // a valid result that clears the key.
  return std::nullopt;
}

// Sets field to the stored value of arg, or refuses with message (one "{}" for the quoted arg).
base::Error setEnumerated(std::string& field, std::string_view arg,
                          std::initializer_list<Alias> aliases,
                          fmt::format_string<std::string> message) {
  std::optional<std::string> v = storedValue(arg, aliases);
  // The message quotes the argument as it was typed, not its trimmed form. Returning here leaves
  // the field with its old value.
  if (!v) return base::Errorf(message, base::Quote(arg));
  field = std::move(*v);
  return {};
}

// `language` and desktop.language: "" or auto (cleared), en, zh; the official prices follow.
base::Error setLanguageSetting(Config& cfg, std::string& field, std::string_view language,
                               fmt::format_string<std::string> message) {
  if (base::Error err = setEnumerated(
          field, language, {{"", ""}, {"auto", ""}, {"en", "en"}, {"zh", "zh"}}, message)) {
    return err;
  }
  // Runs after the field is set, so the price defaults are applied to a cfg that already has the
  // new language. A refused language returns earlier and leaves the prices alone.
  applyOrcaLumeOfficialDefaultPricing(&cfg);
  return {};
}

// The provider names in list order, joined with ", ".
std::string providerNames(const Config& cfg) {
  // Used in refusals to show what could have been chosen. With no providers the result is empty
  // and the message ends in "(configured: )".
  std::string out;
  for (size_t i = 0; i < cfg.providers.size(); ++i) {
    if (i > 0) out += ", ";
    out += cfg.providers[i].name;
  }
  return out;
}

// The first other configured provider with a model, or "".
std::string providerRemovalFallback(const Config& cfg, std::string_view removed) {
  // List order decides, so the earliest suitable provider wins. The result is a bare provider
  // name, a form that ModelRefsProvider accepts as a reference too.
  for (const ProviderEntry& p : cfg.providers) {
    if (p.name == removed || !Configured(&p)) continue;
    if (!base::TrimSpace(p.model).empty() || !p.models.empty()) return p.name;
  }
  return "";
}

// The rule list a list word names, or the refusal.
base::Result<StringList*> permissionList(Config& cfg, std::string_view word) {
  // The result points into cfg itself, so changes through it take effect directly. It is valid
  // only as long as cfg is.
  const std::string w = base::LowerTrimmed(word);
  if (w == "allow") return &cfg.permissions.allow;
  if (w == "ask") return &cfg.permissions.ask;
  if (w == "deny") return &cfg.permissions.deny;
  return base::Fail(
      base::Errorf("unknown permission list {} (want allow|ask|deny)", base::Quote(word)));
}

// The trimmed root, or the refusal of an empty one.
base::Result<std::string> skillRoot(std::string_view root) {
  // Only the blanks around the path are removed. The user's spelling is what gets stored, and the
  // canonical form serves for comparison alone.
  std::string r = base::Trimmed(root);
  if (r.empty()) return base::Fail(base::NewError("skill path: empty path"));
  return r;
}

// The position of the first entry with the key, or end.
StringList::iterator findSkillPath(StringList& list, const std::string& key) {
  // Compares canonical forms, so two spellings of one path count as the same entry. The key must
  // already be canonical, because only the list entries are converted here.
  return std::find_if(list.begin(), list.end(),
                      [&key](const std::string& e) { return CanonicalSkillPath(e) == key; });
}

// Erases every entry with the key.
void eraseSkillPaths(StringList& list, const std::string& key) {
  // Unlike findSkillPath, which stops at the first match, this removes each spelling of the path,
  // so no second entry can keep an exclusion alive.
  std::erase_if(list, [&key](const std::string& e) { return CanonicalSkillPath(e) == key; });
}

// Takes a copy and empties the fields that belong to the running program, not to the provider's
// settings. It is used to compare two entries by their settings and to add an entry without its
// resolved key.
ProviderEntry withoutRuntimeState(ProviderEntry e) {
  e.resolved_api_key.clear();
  e.api_key_source = {};
  e.model_vision_override.reset();
  e.persisted_official_currency.clear();
  return e;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Enumerated settings.

base::Error SetUIShortcutLayout(Config& cfg, std::string_view layout) {
  // No entry is stored as "", so a successful call leaves an explicit layout. For example, "
  // Dual-Axis " becomes "dual-axis" and is stored as "desktop".
  return setEnumerated(cfg.ui.shortcut_layout, layout,
                       {{"", "classic"},
                        {"off", "classic"},
                        {"legacy", "classic"},
                        {"classic", "classic"},
                        {"default", "classic"},
                        {"desktop", "desktop"},
                        {"dual", "desktop"},
                        {"dual-axis", "desktop"},
                        {"dual_axis", "desktop"}},
                       "shortcut_layout {}: must be classic|desktop");
}

// There is no entry for the empty word, so a blank argument is refused and does not select a
// default. "full", "bypass" and "full-access" are all saved as "yolo".
base::Error SetDesktopDefaultToolApprovalMode(Config& cfg, std::string_view mode) {
  return setEnumerated(cfg.desktop.default_tool_approval_mode, mode,
                       {{"ask", "ask"},
                        {"auto", "auto"},
                        {"yolo", "yolo"},
                        {"full", "yolo"},
                        {"bypass", "yolo"},
                        {"full-access", "yolo"}},
                       "default_tool_approval_mode {}: must be ask|auto|yolo");
}

base::Error SetAutoPlan(Config& cfg, std::string_view value) {
  // "off" is the one word still accepted. Everything else, a blank argument included, gets the
  // same refusal.
  if (base::LowerTrimmed(value) != "off") {
    return base::NewError("automatic plan mode has been retired; use Plan Mode explicitly");
  }
  cfg.agent.auto_plan = "off";
  // The classifier belongs to automatic planning, so it is emptied together with the switch.
  cfg.agent.auto_plan_classifier.clear();
  return {};
}

// cfg.language and desktop.language are separate fields that share the same words and the same
// price update. "auto" is stored as "" in both.
base::Error SetLanguage(Config& cfg, std::string_view language) {
  return setLanguageSetting(cfg, cfg.language, language, "language {}: must be auto|en|zh");
}

base::Error SetDesktopLanguage(Config& cfg, std::string_view language) {
  return setLanguageSetting(cfg, cfg.desktop.language, language,
                            "desktop language {}: must be auto|en|zh");
}

// The synonyms of automatic detection are all stored as "", so they cannot be told apart
// afterwards. The message names just the three main words although many more are accepted.
base::Error SetReasoningLanguage(Config& cfg, std::string_view language) {
  return setEnumerated(cfg.agent.reasoning_language, language,
                       {{"zh", "zh"},
                        {"cn", "zh"},
                        {"chinese", "zh"},
                        {"\xE4\xB8\xAD\xE6\x96\x87", "zh"},
                        {"en", "en"},
                        {"english", "en"},
                        {"", ""},
                        {"auto", ""},
                        {"model", ""},
                        {"detect", ""},
                        {"follow", ""},
                        {"default", ""},
                        {"provider", ""},
                        {"conversation", ""},
                        {"model-default", ""},
                        {"model_default", ""}},
                       "reasoning language {}: must be auto|zh|en");
}

base::Error SetDesktopCurrency(Config& cfg, std::string_view currency) {
  // Currency codes are compared in upper case, unlike the lower-case alias tables, which is why
  // this setter does not use setEnumerated.
  const std::string c = base::ToUpperASCII(base::TrimSpace(currency));
  if (c.empty() || c == "AUTO") {
    cfg.desktop.currency.clear();
    // Automatic choice passes false and a chosen currency passes true further down. The field is
    // cleared first, so the price update sees the new state.
    applyOrcaLumeOfficialDefaultPricingWithOverride(&cfg, false);
    return {};
  }
  // The three spellings end up as one stored code: " rmb " becomes "RMB" and is saved as "CNY".
  if (c == "CNY" || c == "CNH" || c == "RMB") {
    cfg.desktop.currency = "CNY";
  } else if (c == "USD") {
    cfg.desktop.currency = "USD";
  } else {
    // Nothing has been assigned at this point, so an unknown currency leaves both the field and
    // the prices unchanged.
    return base::Errorf("desktop currency {}: must be auto|CNY|USD", base::Quote(currency));
  }
  applyOrcaLumeOfficialDefaultPricingWithOverride(&cfg, true);
  return {};
}

// A blank style gives "classic", and "workspace" is accepted as another word for "workbench".
base::Error SetDesktopLayoutStyle(Config& cfg, std::string_view style) {
  return setEnumerated(cfg.desktop.layout_style, style,
                       {{"", "classic"},
                        {"classic", "classic"},
                        {"workbench", "workbench"},
                        {"workspace", "workbench"},
                        {"creation", "creation"}},
                       "desktop layout style {}: must be classic|workbench|creation");
}

base::Error SetDesktopExternalOpener(Config& cfg, std::string_view id) {
  std::string v = base::LowerTrimmed(id);
  // An empty id is valid and clears the choice, so it must bypass the format check.
  if (!v.empty() && !IsExternalOpenerID(v)) {
    // Quotes the trimmed, lower-cased id, since that is the text that was checked.
    return base::Errorf("external opener {}: invalid id", base::Quote(v));
  }
  cfg.desktop.external_opener = std::move(v);
  return {};
}

// A blank argument means "background", so the window is hidden on closing unless "quit" or "exit"
// is asked for.
base::Error SetDesktopCloseBehavior(Config& cfg, std::string_view behavior) {
  return setEnumerated(cfg.desktop.close_behavior, behavior,
                       {{"", "background"},
                        {"background", "background"},
                        {"hide", "background"},
                        {"quit", "quit"},
                        {"exit", "quit"}},
                       "close behavior {}: must be quit|background");
}

// Writes desktop.close_behavior like the function it calls; no separate value is kept in the ui
// section.
base::Error SetUICloseBehavior(Config& cfg, std::string_view behavior) {
  return SetDesktopCloseBehavior(cfg, behavior);
}

// "minimal" is accepted but saved as "compact", and a blank mode gives "standard".
base::Error SetDesktopDisplayMode(Config& cfg, std::string_view mode) {
  return setEnumerated(
      cfg.desktop.display_mode, mode,
      {{"", "standard"}, {"standard", "standard"}, {"compact", "compact"}, {"minimal", "compact"}},
      "display mode {}: must be standard|compact");
}

base::Error SetDesktopStatusBarStyle(Config& cfg, std::string_view style) {
  // A blank style gives "text", although "icon" comes first in the table. The words are all
  // different, so the order of the entries has no effect.
  return setEnumerated(cfg.desktop.status_bar_style, style,
                       {{"icon", "icon"},
                        {"icons", "icon"},
                        {"", "text"},
                        {"text", "text"},
                        {"label", "text"},
                        {"labels", "text"}},
                       "status bar style {}: must be icon|text");
}

base::Error SetDesktopConversationWidth(Config& cfg, std::string_view width) {
  return setEnumerated(cfg.desktop.conversation_width, width,
                       {{"", "standard"}, {"standard", "standard"}, {"full", "full"}},
                       "conversation width {}: must be standard|full");
}

// A blank mode is stored as the word "auto", not as an empty string, so the field always holds one
// of three words after a successful call.
base::Error SetCLITelemetryMode(Config& cfg, std::string_view mode) {
  return setEnumerated(cfg.telemetry.cli_metrics, mode,
                       {{"", "auto"}, {"auto", "auto"}, {"on", "on"}, {"off", "off"}},
                       "cli_metrics {}: must be auto|on|off");
}

// The old channel names are still accepted, but each of them clears the field. After a successful
// call no channel remains set, and other words are refused with the notice about the official
// channel.
base::Error SetCLIUpdateChannel(Config& cfg, std::string_view channel) {
  return setEnumerated(
      cfg.cli.update_channel, channel,
      {{"", ""}, {"stable", ""}, {"beta", ""}, {"next", ""}, {"canary", ""}, {"preview", ""}},
      "CLI update channel {} is unsupported; Kestovan now uses the official release channel");
}

// Ignores the requested channel and cannot fail. Compare SetCLIUpdateChannel, which refuses words
// it does not know.
base::Error SetDesktopUpdateChannel(Config& cfg, std::string_view /*channel*/) {
  cfg.desktop.update_channel.clear();
  return {};
}

// The words are stored as they are, with no aliases and no default, so a blank mode is refused.
base::Error SetPermissionMode(Config& cfg, std::string_view mode) {
  return setEnumerated(cfg.permissions.mode, mode,
                       {{"ask", "ask"}, {"allow", "allow"}, {"deny", "deny"}},
                       "permission mode {}: must be ask|allow|deny");
}

namespace {

// The style half of the two appearance setters.
base::Error setThemeStyle(std::string& field, std::string_view style, std::string_view area) {
  // A blank style has to be handled before normalising. normalizeThemeStyle also gives "" for an
  // unknown name, so clearing the style would otherwise be refused as an error.
  if (base::TrimSpace(style).empty()) {
    field.clear();
    return {};
  }
  std::string s = normalizeThemeStyle(style);
  // An empty result here can only mean an unknown name, since blank input has already returned.
  if (s.empty()) {
    // The message names the original six styles; the six added later are accepted too.
    return base::Errorf("{} theme style {}: must be graphite|aurora|slate|carbon|nocturne|amber",
                        area, base::Quote(style));
  }
  field = std::move(s);
  return {};
}

}  // namespace

base::Error SetDesktopAppearance(Config& cfg, std::string_view theme, std::string_view style) {
  // A blank theme means "dark" here, whereas SetUIAppearance refuses it. The theme is stored
  // before the style is examined, so an error about the style leaves the new theme in cfg.
  if (base::Error err =
          setEnumerated(cfg.desktop.theme, theme,
                        {{"", "dark"}, {"auto", "auto"}, {"dark", "dark"}, {"light", "light"}},
                        "desktop theme {}: must be auto|dark|light")) {
    return err;
  }
  return setThemeStyle(cfg.desktop.theme_style, style, "desktop");
}

base::Error SetUIAppearance(Config& cfg, std::string_view theme, std::string_view style) {
  if (base::Error err = setEnumerated(cfg.ui.theme, theme,
                                      {{"auto", "auto"}, {"dark", "dark"}, {"light", "light"}},
                                      "ui theme {}: must be auto|dark|light")) {
    return err;
  }
  // Reached only with a valid theme. The word "ui" goes into the message so that it can be told
  // from the desktop one.
  return setThemeStyle(cfg.ui.theme_style, style, "ui");
}

// ---------------------------------------------------------------------------------------------
// Switches.

void SetDesktopCheckUpdates(Config& cfg, bool on) { cfg.desktop.check_updates = on; }
void SetDesktopTelemetry(Config& cfg, bool on) { cfg.desktop.telemetry = on; }
void SetDesktopMetrics(Config& cfg, bool on) { cfg.desktop.metrics = on; }
void SetColdResumePrune(Config& cfg, bool on) { cfg.agent.cold_resume_prune = on; }
void SetExpandThinking(Config& cfg, bool on) { cfg.desktop.expand_thinking = on; }
void SetShowReasoning(Config& cfg, bool on) { cfg.ui.show_reasoning = on; }

base::Error SetDesktopStatusBarItems(Config& cfg, const StringList& items) {
  // Collected apart from cfg, so an unknown item anywhere in the list returns an error without
  // changing the current items.
  StringList out;
  for (const std::string& item : items) {
    const std::string_view t = base::TrimSpace(item);
    // Items are compared after trimming, and a repeated item keeps its first position. The list "
    // a", "", "b", "a" would be reduced to "a", "b" before the result is stored.
    if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) continue;
    if (!IsStatusBarItem(t))
      return base::Errorf("status bar item {}: unknown item", base::Quote(t));
    out.emplace_back(t);
  }
  // A list that is empty, or holds nothing but blanks, restores the default items, so this setter
  // cannot produce an empty status bar.
  cfg.desktop.status_bar_items = out.empty() ? DefaultStatusBarItems() : std::move(out);
  return {};
}

// ---------------------------------------------------------------------------------------------
// Models and providers.

base::Error SetDefaultModel(Config& cfg, std::string_view ref) {
  std::string r = base::Trimmed(ref);
  if (r.empty()) return base::NewError("set default: empty name");
  // The reference must lead to a model in the current configuration, so a provider has to be added
  // before it can become the default.
  if (!ResolveModel(&cfg, r)) {
    return base::Errorf("set default: no such model {} (configured: {})", base::Quote(r),
                        providerNames(cfg));
  }
  // Stores the reference in the user's wording, only trimmed, not the provider entry it resolved
  // to.
  cfg.default_model = std::move(r);
  return {};
}

base::Error SetPlannerModel(Config& cfg, std::string_view provider_name) {
  // An empty name skips the lookup and clears the planner model. Any other name must belong to a
  // provider, where SetDefaultModel accepts whatever ResolveModel can find.
  if (!provider_name.empty() && Provider(&cfg, provider_name) == nullptr) {
    return base::Errorf("set planner: no provider {} (configured: {})", base::Quote(provider_name),
                        providerNames(cfg));
  }
  cfg.agent.planner_model = std::string(provider_name);
  return {};
}

// Reports the first problem it meets, in the order name, kind, address, model and key variable. It
// changes nothing, so it can run before an entry is stored.
base::Error validateProvider(const ProviderEntry& entry) {
  const std::string name = base::Quote(entry.name);
  if (base::TrimSpace(entry.name).empty()) return base::NewError("provider: name is required");
  if (base::TrimSpace(entry.kind).empty()) {
    return base::Errorf("provider {}: kind is required", name);
  }
  if (base::TrimSpace(entry.base_url).empty()) {
    return base::Errorf("provider {}: base_url is required", name);
  }
  // Either field is enough: an entry with an empty model and the list " ", "m" passes, because one
  // list item is not blank.
  const bool has_model =
      !base::TrimSpace(entry.model).empty() ||
      std::any_of(entry.models.begin(), entry.models.end(),
                  [](const std::string& m) { return !base::TrimSpace(m).empty(); });
  if (!has_model) return base::Errorf("provider {}: model is required", name);
  // The variable name is optional, so a blank one passes. If one is given, the check applies to
  // the untrimmed text, which is also the text that gets stored.
  if (!base::TrimSpace(entry.api_key_env).empty() && !IsValidCredentialKey(entry.api_key_env)) {
    return base::Errorf("provider {}: api_key_env {} is not a valid environment variable name",
                        name, base::Quote(entry.api_key_env));
  }
  return {};
}

base::Error UpsertProvider(Config& cfg, ProviderEntry entry) {
  // Comes before validation, so that the entry being checked is the same as the one being stored.
  normalizeProviderEffortFields(&entry);
  if (base::Error err = validateProvider(entry)) return err;
  // An existing provider is overwritten in place and keeps its position, while a new one goes to
  // the end. The position matters because providerRemovalFallback takes the first suitable entry.
  if (ProviderEntry* existing = Provider(&cfg, entry.name)) {
    *existing = std::move(entry);
  } else {
    cfg.providers.push_back(std::move(entry));
  }
  return {};
}

base::Error UpsertProviderPreservingRuntime(Config& cfg, ProviderEntry entry) {
  // For callers whose entry holds settings but not the state gathered while running. Without this
  // step, saving an edited provider would lose its resolved key.
  if (const ProviderEntry* existing = Provider(&cfg, entry.name)) {
    entry.persisted_official_currency = existing->persisted_official_currency;
    // The resolved key belongs to the variable it was read from. If the entry names another
    // variable, the old key must not be carried over, and its source and the vision override stay
    // behind too.
    if (base::TrimSpace(entry.api_key_env) == base::TrimSpace(existing->api_key_env)) {
      entry.resolved_api_key = existing->resolved_api_key;
      entry.api_key_source = existing->api_key_source;
      entry.model_vision_override = existing->model_vision_override;
    }
  }
  // UpsertProvider may overwrite the object that existing points to, so everything needed from it
  // has been copied by now.
  return UpsertProvider(cfg, std::move(entry));
}

bool ProviderEntriesConfigEqual(const ProviderEntry& a, const ProviderEntry& b) {
  // Beside a model list the single model is not written to a file, so an entry read back has
  // none: it takes no part in the comparison then.
  const auto stored = [](const ProviderEntry& e) {
    // Works on a copy without runtime state, so a resolved key in one of the entries does not make
    // them differ.
    ProviderEntry s = withoutRuntimeState(e);
    // For example, an entry with model "m1" and the list "m1", "m2" equals one with no model and
    // the same list. Without a list the single model is compared as usual.
    if (!s.models.empty()) s.model.clear();
    return s;
  };
  return stored(a) == stored(b);
}

base::Error SetProviderEffort(Config& cfg, std::string_view name, std::string_view effort) {
  ProviderEntry* p = Provider(&cfg, name);
  if (p == nullptr) return base::Errorf("set provider effort: no provider {}", base::Quote(name));
  // The effort is brought to its stored form, but this function does not check whether the
  // provider supports it. A missing provider is the sole reason for a refusal.
  p->effort = normalizeStoredEffort(effort);
  return {};
}

base::Error ApplyProviderEffort(Config& cfg, const ProviderEntry& entry, std::string_view effort) {
  // The entry may come from outside cfg.providers. It has to be added first, since both setters
  // below look the provider up by name. Its runtime state is left out of the new entry.
  if (!Provider(&cfg, entry.name)) {
    if (base::Error err = UpsertProvider(cfg, withoutRuntimeState(entry))) return err;
  }
  // Setting an effort for this kind also needs a thinking mode, so "adaptive" fills in when the
  // entry has none. A mode already chosen is kept, and clearing the effort does not switch
  // thinking on.
  if (entry.kind == "anthropic" && !effort.empty() && base::TrimSpace(entry.thinking).empty()) {
    if (base::Error err = SetProviderThinking(cfg, entry.name, "adaptive")) return err;
  }
  return SetProviderEffort(cfg, entry.name, effort);
}

base::Error SetProviderThinking(Config& cfg, std::string_view name, std::string_view thinking) {
  ProviderEntry* p = Provider(&cfg, name);
  if (p == nullptr) return base::Errorf("set provider thinking: no provider {}", base::Quote(name));
  // Any word is accepted and stored in lower case, and a blank one clears the setting.
  p->thinking = base::LowerTrimmed(thinking);
  return {};
}

bool ModelRefsProvider(std::string_view ref, std::string_view provider_name) {
  const std::string_view r = base::TrimSpace(ref);
  const std::string_view p = base::TrimSpace(provider_name);
  // An unset reference points to no provider. Without this check, two blank values would count as
  // a match.
  if (r.empty() || p.empty()) return false;
  // With "gw/m1" the part before the slash is "gw", so it matches that provider but not "gw2".
  // Without a slash, find returns npos and substr keeps the whole text. The first comparison also
  // covers a provider whose own name contains a slash.
  return r == p || r.substr(0, r.find('/')) == p;
}

bool ModelRefTargetsProvider(const Config& cfg, std::string_view ref, std::string_view name) {
  // The text comparison comes first because it is cheap and also works for a reference whose model
  // no longer exists.
  if (ModelRefsProvider(ref, name)) return true;
  const std::string_view r = base::TrimSpace(ref);
  if (r.empty()) return false;
  // Handles references that do not spell out the provider, such as a bare model name, by asking
  // which entry they lead to in cfg.
  std::optional<ProviderEntry> resolved = ResolveModel(&cfg, r);
  return resolved && resolved->name == name;
}

base::Error RemoveProvider(Config& cfg, std::string_view name) {
  // All refusals come before the first change below, so a failed removal leaves the providers and
  // the references as they were.
  const std::string n = base::Trimmed(name);
  auto it = std::find_if(cfg.providers.begin(), cfg.providers.end(),
                         [&n](const ProviderEntry& p) { return p.name == n; });
  if (it == cfg.providers.end()) {
    return base::Errorf("remove provider: no provider {}", base::Quote(n));
  }

  // Every reference is judged against the list that still holds the provider.
  AgentConfig& agent = cfg.agent;
  const bool default_points = ModelRefTargetsProvider(cfg, cfg.default_model, n);
  const bool planner_points = ModelRefTargetsProvider(cfg, agent.planner_model, n);
  const bool subagent_points = ModelRefTargetsProvider(cfg, agent.subagent_model, n);
  // Keys are collected now and the map is changed later, because a reference has to be resolved
  // while the provider is still in the list.
  StringList subagent_keys;
  for (const auto& [key, ref] : agent.subagent_models) {
    if (ModelRefTargetsProvider(cfg, ref, n)) subagent_keys.push_back(key);
  }
  std::string fallback;
  // The search for a fallback is skipped when nothing refers to the provider. In that case the
  // removal succeeds even if no other provider is usable.
  if (default_points || planner_points || subagent_points || !subagent_keys.empty()) {
    fallback = providerRemovalFallback(cfg, n);
  }
  // Only the default model makes the removal fail, as it cannot be left without a provider. The
  // planner and subagent models may become empty.
  if (default_points && fallback.empty()) {
    return base::Errorf(
        "remove provider: {} is referenced by default_model and no other configured provider "
        "exists",
        base::Quote(n));
  }

  cfg.providers.erase(it);
  // With the usable providers "gw" and "gw2" and the default "gw/m1", removing "gw" sets the
  // default to "gw2".
  if (default_points) cfg.default_model = fallback;
  // An empty fallback is allowed here and leaves the planner without a model of its own; the
  // subagent model below is treated alike.
  if (planner_points) agent.planner_model = fallback;
  if (subagent_points) agent.subagent_model = fallback;
  for (const std::string& key : subagent_keys) {
    // Without a fallback the key is removed altogether, so that no entry with an empty reference
    // remains in the map.
    if (fallback.empty()) {
      agent.subagent_models.erase(key);
    } else {
      agent.subagent_models[key] = fallback;
    }
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Permission rules.

base::Error AddPermissionRule(Config& cfg, std::string_view list, std::string_view rule) {
  base::Result<StringList*> rules = permissionList(cfg, list);
  if (!rules) return rules.error();
  std::string r = base::Trimmed(rule);
  // Parsing serves only as a check. The trimmed text itself is stored, not the parsed rule.
  if (!permission::ParseRule(r)) {
    return base::Errorf(R"msg(invalid permission rule {} (want "ToolName" or "ToolName(glob)"))msg",
                        base::Quote(r));
  }
  StringList& l = **rules;
  // Adding a rule that is already in the list counts as success and changes nothing. The
  // comparison is on exact text, so a different spelling is a separate rule.
  if (std::find(l.begin(), l.end(), r) == l.end()) l.push_back(std::move(r));
  return {};
}

// There are three outcomes: an error for an unknown list, false when the rule is not in it, and
// true when it was removed. The rule is not parsed, so an invalid one that got into the file by
// hand can still be removed.
base::Result<bool> RemovePermissionRule(Config& cfg, std::string_view list, std::string_view rule) {
  base::Result<StringList*> rules = permissionList(cfg, list);
  if (!rules) return base::Fail(rules.error());
  StringList& l = **rules;
  auto it = std::find(l.begin(), l.end(), base::TrimSpace(rule));
  if (it == l.end()) return false;
  l.erase(it);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Skills.

base::Error AddSkillPath(Config& cfg, std::string_view root) {
  base::Result<std::string> r = skillRoot(root);
  if (!r) return r.error();
  const std::string key = CanonicalSkillPath(*r);
  // An added path must take effect, so an earlier exclusion is lifted first. This happens even
  // when the path is already listed.
  eraseSkillPaths(cfg.skills.excluded_paths, key);
  // If another spelling of the path is present, that spelling stays and the new one is dropped.
  if (findSkillPath(cfg.skills.paths, key) == cfg.skills.paths.end()) {
    cfg.skills.paths.push_back(std::move(*r));
  }
  return {};
}

base::Result<bool> RemoveSkillPath(Config& cfg, std::string_view root) {
  base::Result<std::string> r = skillRoot(root);
  if (!r) return base::Fail(r.error());
  // Affects the added paths alone; exclusions stay as they are. False tells the caller that the
  // path was not in the list.
  auto it = findSkillPath(cfg.skills.paths, CanonicalSkillPath(*r));
  if (it == cfg.skills.paths.end()) return false;
  cfg.skills.paths.erase(it);
  return true;
}

base::Error ExcludeSkillPath(Config& cfg, std::string_view root) {
  base::Result<std::string> r = skillRoot(root);
  if (!r) return r.error();
  StringList& excluded = cfg.skills.excluded_paths;
  // The path also stays in skills.paths if it was added there, so RestoreSkillPath can undo the
  // exclusion without adding it again.
  if (findSkillPath(excluded, CanonicalSkillPath(*r)) == excluded.end()) {
    excluded.push_back(std::move(*r));
  }
  return {};
}

base::Error RestoreSkillPath(Config& cfg, std::string_view root) {
  base::Result<std::string> r = skillRoot(root);
  if (!r) return r.error();
  // Restoring a path that is not excluded counts as success, since the wanted state already holds.
  eraseSkillPaths(cfg.skills.excluded_paths, CanonicalSkillPath(*r));
  return {};
}

base::Error SetSkillEnabled(Config& cfg, std::string_view name, bool enabled) {
  const std::string_view n = base::TrimSpace(name);
  // The key does two jobs: an empty one marks an invalid name, and a filled one lets differently
  // written names be recognised as the same skill.
  const std::string key = SkillNameKey(n);
  if (key.empty()) {
    return base::Errorf(
        "skill name {}: use letters, digits, '_', '-', '.', 1-64 chars, starting alphanumeric",
        base::Quote(n));
  }
  StringList disabled = DisabledSkillNames(&cfg);
  auto it = std::find_if(disabled.begin(), disabled.end(),
                         [&key](const std::string& d) { return SkillNameKey(d) == key; });
  // The two conditions can never both hold, as they require opposite values of enabled. This
  // matters because the iterator is no longer valid after the erase.
  if (enabled && it != disabled.end()) disabled.erase(it);
  // The trimmed name is stored as the user wrote it, while the key is used only to compare.
  if (!enabled && it == disabled.end()) disabled.emplace_back(n);
  // The list that comes from DisabledSkillNames is written back even if the skill already had the
  // wanted state.
  cfg.skills.disabled_skills = std::move(disabled);
  return {};
}

// ---------------------------------------------------------------------------------------------
// Sandbox, agent parameters and subagent limits.

void SetSandbox(Config& cfg, std::string_view bash, bool network, std::string_view workspace_root,
                StringList allow_write, std::string_view shell_prefer) {
  cfg.sandbox.bash = std::string(bash);
  cfg.sandbox.network = network;
  // The two paths of words are trimmed, while bash is stored exactly as passed. Nothing is checked
  // here, so callers must supply valid values.
  cfg.sandbox.workspace_root = base::Trimmed(workspace_root);
  cfg.sandbox.allow_write = std::move(allow_write);
  // The preferred shell is stored under tools, not sandbox, though both are set in one call.
  cfg.tools.shell.prefer = base::Trimmed(shell_prefer);
}

void SetAgentParams(Config& cfg, double temperature, std::string_view system_prompt) {
  cfg.agent.temperature = temperature;
  // Every call sets both step limits to 0, so limits that were set by hand do not survive a change
  // of temperature or prompt.
  cfg.agent.max_steps = 0;
  cfg.agent.planner_max_steps = 0;
  cfg.agent.system_prompt = std::string(system_prompt);
}

void SetMaxSubagentDepth(Config& cfg, int64_t depth) {
  // Only 1 and 2 are possible results. Any depth other than 1, such as 0, -3 or 5, becomes 2.
  cfg.agent.max_subagent_depth = depth == 1 ? 1 : 2;
}

namespace {

// Upper bound for both limits; the two defaults below replace a limit that is zero or negative.
constexpr int64_t kSubagentLimitCap = 32;
constexpr int64_t kDefaultSubagentConcurrency = 6;
constexpr int64_t kDefaultParallelWriters = 3;

int64_t clampSubagentLimit(int64_t n, int64_t fallback) {
  // With a fallback of 6, the input 0 gives 6, 5 stays 5 and 100 becomes 32.
  if (n <= 0) return fallback;
  return std::min(n, kSubagentLimitCap);
}

}  // namespace

void SetMaxSubagentConcurrency(Config& cfg, int64_t n) {
  AgentConfig& a = cfg.agent;
  // The total is settled first because the writer limit below is measured against it. The rule
  // kept by this setter and the next is that parallel writers never exceed the concurrency.
  a.max_subagent_concurrency = clampSubagentLimit(n, kDefaultSubagentConcurrency);
  // The writer limit may still be unset, so it is brought into range as well. With 3 writers, a
  // new concurrency of 2 lowers them to 2.
  a.max_parallel_writers =
      std::min(clampSubagentLimit(a.max_parallel_writers, kDefaultParallelWriters),
               a.max_subagent_concurrency);
}

void SetMaxParallelWriters(Config& cfg, int64_t n) {
  AgentConfig& a = cfg.agent;
  // Fills in or caps the concurrency before using it as the bound. If it is 0 and 10 writers are
  // asked for, it becomes 6 and the writers are cut to 6, so a higher writer count needs a higher
  // concurrency first.
  a.max_subagent_concurrency =
      clampSubagentLimit(a.max_subagent_concurrency, kDefaultSubagentConcurrency);
  a.max_parallel_writers =
      std::min(clampSubagentLimit(n, kDefaultParallelWriters), a.max_subagent_concurrency);
}

// ---------------------------------------------------------------------------------------------
// Network.

base::Error SetNetwork(Config& cfg, std::string_view mode, std::string_view proxy_url,
                       std::string_view no_proxy, std::string_view type, std::string_view server,
                       int64_t port, std::string_view username, std::string_view password) {
  // All fields are replaced in one go, and the check runs afterwards on the finished section,
  // since the proxy settings are judged together. When an error is returned, cfg therefore already
  // holds the new values.
  NetworkConfig& n = cfg.network;
  n.proxy_mode = netclient::NormalizeMode(mode);
  n.proxy_url = base::Trimmed(proxy_url);
  n.no_proxy = base::Trimmed(no_proxy);
  n.proxy.type = base::LowerTrimmed(type);
  n.proxy.server = base::Trimmed(server);
  n.proxy.port = port;
  n.proxy.username = base::Trimmed(username);
  // Stored without trimming, unlike the other texts, because blanks can be part of a password.
  n.proxy.password = std::string(password);
  // The same check as building the proxy chooser, without building it.
  return netclient::Validate(NetworkProxySpec(&cfg));
}

}  // namespace kestovan::config
