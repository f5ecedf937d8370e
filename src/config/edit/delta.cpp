/*
 * Turns the settings in which a configuration departs from Default() into TOML text. The entry
 * point takes the project view of the configuration, builds a default one beside it and passes
 * both through the section functions, which append to a single string in a fixed order. Those
 * functions decide whether a key is written; the text of its value comes from the kDeltaKeys
 * table, and DeltaWriter joins the two. Providers and plugins bypass the table: their entries are
 * written whole, not as differences. Header lines have to precede their keys, because in TOML a
 * key belongs to the last header above it.
 */
#include "config/edit/delta.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/format.h"
#include "config/accessors.h"
#include "config/credentials/credential_sources.h"
#include "config/edit/render_values.h"
#include "config/load/load_edit.h"
#include "netclient/netclient.h"

namespace kestovan::config {
namespace {

using Value = std::optional<std::string>;

// The longest int64_t, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
// room in 24 bytes and its error code can be ignored. It writes no terminator, hence the string is
// built from the end pointer.
std::string intText(int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  return std::string(buf, end);
}

std::string boolText(bool v) { return v ? "true" : "false"; }

// Floats differ numerically; a not-a-number value always differs.
bool floatDiffers(double a, double b) { return !(a == b); }

// Turns 9 into 5 and -3 into 1. It would also turn 0 into 1, so the max_depth entry of the key
// table tests for 0 before calling it.
int64_t clampedSkillDepth(int64_t depth) { return std::clamp<int64_t>(depth, 1, 5); }

// Shared by the condition in renderAgent and the table entry, so the text that is compared is the
// text that is written.
std::string trimmedPrompt(const Config& c) { return base::Trimmed(c.agent.system_prompt); }

std::string reasoningLanguage(const Config& c) {
  return NormalizeReasoningLanguage(c.agent.reasoning_language);
}

// An empty mode counts as "ask", which renderPermissions does not write.
std::string permissionMode(const Config& c) {
  return c.permissions.mode.empty() ? std::string("ask") : c.permissions.mode;
}

// [network.proxy] gets a type line whenever the table is written, so an empty type needs a
// concrete value here.
std::string proxyType(const Config& c) {
  return c.network.proxy.type.empty() ? std::string("socks5") : c.network.proxy.type;
}

// ---------------------------------------------------------------------------------------------
// Key values. Each gives the text the delta writes for the key, whatever the condition says.

#define KESTOVAN_DELTA_STRING(expr) \
  [](const Config& c, std::string_view) -> Value { return renderTOMLQuoted(expr); }
// The lambdas capture nothing, which lets them convert to the plain function pointer in
// ProjectDeltaKey. The expression can use only c, since the operating system parameter has no
// name; the sandbox bash entry needs it and is therefore spelled out. A comma outside parentheses
// in the expression would split it into two macro arguments.
#define KESTOVAN_DELTA_TEXT(expr) [](const Config& c, std::string_view) -> Value { return expr; }

// Every pair of section and key that a section function passes to DeltaWriter needs an entry here.
// The order of entries does not affect the delta, whose order comes from the section functions.
// Entries for optional settings give nullopt when the setting is unset, and the caller has to rule
// that out before asking the writer for the line.
constexpr ProjectDeltaKey kDeltaKeys[] = {
    {"", "config_version",
     KESTOVAN_DELTA_TEXT(intText(c.config_version < 1 ? CurrentConfigVersion : c.config_version))},
    {"", "default_model", KESTOVAN_DELTA_STRING(c.default_model)},
    {"", "language", KESTOVAN_DELTA_STRING(c.language)},
    {"ui", "theme", KESTOVAN_DELTA_STRING(UITheme(&c))},
    {"ui", "theme_style", KESTOVAN_DELTA_STRING(normalizeThemeStyle(c.ui.theme_style))},
    {"ui", "shortcut_layout", KESTOVAN_DELTA_STRING(UIShortcutLayout(&c))},
    {"ui", "cursor_shape", KESTOVAN_DELTA_STRING(UICursorShape(&c))},
    {"ui", "close_behavior", KESTOVAN_DELTA_STRING(DesktopCloseBehavior(&c))},
    {"ui", "show_reasoning", KESTOVAN_DELTA_TEXT(boolText(c.ui.show_reasoning))},
    {"network", "proxy_mode",
     KESTOVAN_DELTA_STRING(netclient::NormalizeMode(c.network.proxy_mode))},
    {"network", "proxy_url", KESTOVAN_DELTA_STRING(c.network.proxy_url)},
    {"network", "no_proxy", KESTOVAN_DELTA_STRING(c.network.no_proxy)},
    {"network.proxy", "type", KESTOVAN_DELTA_STRING(proxyType(c))},
    {"network.proxy", "server", KESTOVAN_DELTA_STRING(c.network.proxy.server)},
    {"network.proxy", "port", KESTOVAN_DELTA_TEXT(intText(c.network.proxy.port))},
    {"network.proxy", "username", KESTOVAN_DELTA_STRING(c.network.proxy.username)},
    {"network.proxy", "password", KESTOVAN_DELTA_STRING(c.network.proxy.password)},
    {"agent", "system_prompt", KESTOVAN_DELTA_TEXT(renderSystemPromptValue(trimmedPrompt(c)))},
    {"agent", "system_prompt_file", KESTOVAN_DELTA_STRING(c.agent.system_prompt_file)},
    {"agent", "temperature", KESTOVAN_DELTA_TEXT(formatFloat(c.agent.temperature))},
    {"agent", "recovery_model", KESTOVAN_DELTA_STRING(c.agent.recovery_model)},
    {"agent", "reasoning_language", KESTOVAN_DELTA_STRING(reasoningLanguage(c))},
    {"agent", "soft_compact_ratio", KESTOVAN_DELTA_TEXT(formatFloat(c.agent.soft_compact_ratio))},
    {"agent", "tool_result_snip_ratio",
     KESTOVAN_DELTA_TEXT(formatFloat(c.agent.tool_result_snip_ratio))},
    {"agent", "compact_ratio", KESTOVAN_DELTA_TEXT(formatFloat(c.agent.compact_ratio))},
    {"agent", "compact_force_ratio", KESTOVAN_DELTA_TEXT(formatFloat(c.agent.compact_force_ratio))},
    {"agent", "keep",
     KESTOVAN_DELTA_TEXT(c.agent.keep ? Value(renderStringArray(*c.agent.keep)) : std::nullopt)},
    {"agent", "recent_keep", KESTOVAN_DELTA_TEXT(intText(c.agent.recent_keep))},
    {"agent", "cold_resume_prune",
     KESTOVAN_DELTA_TEXT(c.agent.cold_resume_prune ? Value(boolText(*c.agent.cold_resume_prune))
                                                   : std::nullopt)},
    {"agent", "plan_mode_read_only_commands",
     KESTOVAN_DELTA_TEXT(renderStringArray(c.agent.plan_mode_read_only_commands))},
    {"agent", "planner_model", KESTOVAN_DELTA_STRING(c.agent.planner_model)},
    {"agent", "subagent_model", KESTOVAN_DELTA_STRING(c.agent.subagent_model)},
    {"agent", "subagent_models", KESTOVAN_DELTA_TEXT(renderStringMap(c.agent.subagent_models))},
    {"agent", "subagent_effort", KESTOVAN_DELTA_STRING(c.agent.subagent_effort)},
    {"agent", "subagent_efforts", KESTOVAN_DELTA_TEXT(renderStringMap(c.agent.subagent_efforts))},
    {"agent", "max_subagent_depth", KESTOVAN_DELTA_TEXT(intText(c.agent.max_subagent_depth))},
    {"agent", "output_style", KESTOVAN_DELTA_STRING(c.agent.output_style)},
    {"tools", "enabled", KESTOVAN_DELTA_TEXT(renderStringArray(c.tools.enabled))},
    {"tools", "bash_timeout_seconds",
     KESTOVAN_DELTA_TEXT(c.tools.bash_timeout_seconds
                             ? Value(intText(*c.tools.bash_timeout_seconds))
                             : std::nullopt)},
    {"tools", "mcp_startup_timeout_seconds",
     KESTOVAN_DELTA_TEXT(c.tools.mcp_startup_timeout_seconds
                             ? Value(intText(*c.tools.mcp_startup_timeout_seconds))
                             : std::nullopt)},
    {"tools", "mcp_call_timeout_seconds",
     KESTOVAN_DELTA_TEXT(c.tools.mcp_call_timeout_seconds
                             ? Value(intText(*c.tools.mcp_call_timeout_seconds))
                             : std::nullopt)},
    {"tools.background_jobs", "stalled_warning_seconds",
     KESTOVAN_DELTA_TEXT(c.tools.background_jobs.stalled_warning_seconds
                             ? Value(intText(*c.tools.background_jobs.stalled_warning_seconds))
                             : std::nullopt)},
    {"tools.shell", "prefer", KESTOVAN_DELTA_STRING(c.tools.shell.prefer)},
    {"tools.shell", "path", KESTOVAN_DELTA_STRING(c.tools.shell.path)},
    {"lsp", "enabled", KESTOVAN_DELTA_TEXT(boolText(c.lsp.enabled))},
    {"skills", "paths", KESTOVAN_DELTA_TEXT(renderStringArray(c.skills.paths))},
    {"skills", "excluded_paths", KESTOVAN_DELTA_TEXT(renderStringArray(c.skills.excluded_paths))},
    {"skills", "max_depth",
     KESTOVAN_DELTA_TEXT(
         intText(c.skills.max_depth == 0 ? 0 : clampedSkillDepth(c.skills.max_depth)))},
    {"skills", "disabled_skills", KESTOVAN_DELTA_TEXT(renderStringArray(DisabledSkillNames(&c)))},
    {"permissions", "mode", KESTOVAN_DELTA_STRING(permissionMode(c))},
    {"permissions", "allow_dynamic_bash",
     KESTOVAN_DELTA_TEXT(boolText(c.permissions.allow_dynamic_bash))},
    {"permissions", "deny", KESTOVAN_DELTA_TEXT(renderStringArray(c.permissions.deny))},
    {"permissions", "allow", KESTOVAN_DELTA_TEXT(renderStringArray(c.permissions.allow))},
    {"permissions", "ask", KESTOVAN_DELTA_TEXT(renderStringArray(c.permissions.ask))},
    {"sandbox", "workspace_root", KESTOVAN_DELTA_STRING(c.sandbox.workspace_root)},
    {"sandbox", "allow_write", KESTOVAN_DELTA_TEXT(renderStringArray(c.sandbox.allow_write))},
    {"sandbox", "bash",
     [](const Config& c,
        std::string_view goos) -> Value { return renderTOMLQuoted(BashModeForGOOS(&c, goos)); }},
    {"sandbox", "network", KESTOVAN_DELTA_TEXT(boolText(c.sandbox.network))},
    {"statusline", "command", KESTOVAN_DELTA_STRING(c.statusline.command)},
};

#undef KESTOVAN_DELTA_STRING
#undef KESTOVAN_DELTA_TEXT

// Linear search by exact section and key; the top level is the empty section.
const ProjectDeltaKey& deltaKey(std::string_view section, std::string_view key) {
  for (const ProjectDeltaKey& k : kDeltaKeys) {
    if (k.section == section && k.key == key) return k;
  }
  // Precondition: the pair is in the table. Reaching this point is undefined behaviour, so a key
  // that is renamed or added in a section function must change in kDeltaKeys at the same time.
  __builtin_unreachable();
}

// Appends "<key> = <value>\n" with the key's value for cfg.
class DeltaWriter {
 public:
  // Keeps references to the configuration and the output and a view of the system name, so all of
  // them must outlive the writer.
  DeltaWriter(const Config& cfg, std::string_view goos, std::string& out)
      : cfg_(cfg), goos_(goos), out_(out) {}

  // Writes to a buffer the caller chooses, which lets renderAgent and renderSandbox collect their
  // keys before deciding on a header. The optional is dereferenced without a test: for a setting
  // that may be unset, the caller checks first that it holds a value.
  void Key(std::string_view section, std::string_view key, std::string& to) {
    to.append(key).append(" = ").append(*deltaKey(section, key).value(cfg_, goos_)).append("\n");
  }
  void Key(std::string_view section, std::string_view key) { Key(section, key, out_); }
  void Line(std::string_view line) { out_.append(line).append("\n"); }

 private:
  const Config& cfg_;
  std::string_view goos_;
  std::string& out_;
};

// ---------------------------------------------------------------------------------------------
// Whole-table comparisons.

bool uiDiffers(const UIConfig& a, const UIConfig& b) {
  // Compares the stored values, while renderUI mostly tests the effective ones. The two can
  // disagree, and then the header is written with no key under it. A field missing from this
  // comparison would not be written when it is the only change.
  return a.theme != b.theme || a.theme_style != b.theme_style ||
         a.shortcut_layout != b.shortcut_layout || a.close_behavior != b.close_behavior ||
         a.show_reasoning != b.show_reasoning || a.cursor_shape != b.cursor_shape;
}

// Stored text is compared as it stands: a proxy mode of " Custom " counts as a change and is then
// written normalised, as "custom".
bool networkDiffers(const NetworkConfig& a, const NetworkConfig& b) {
  return a.proxy_mode != b.proxy_mode || a.proxy_url != b.proxy_url || a.no_proxy != b.no_proxy ||
         a.proxy.type != b.proxy.type || a.proxy.server != b.proxy.server ||
         a.proxy.port != b.proxy.port || a.proxy.username != b.proxy.username ||
         a.proxy.password != b.proxy.password;
}

bool skillsDiffer(const SkillsConfig& a, const SkillsConfig& b) {
  // disabled_skills is compared unfiltered, but what gets written is the list DisabledSkillNames
  // returns, so a change here does not guarantee a line for it.
  return a.paths != b.paths || a.excluded_paths != b.excluded_paths ||
         a.disabled_skills != b.disabled_skills || a.max_depth != b.max_depth;
}

bool permissionsDiffer(const PermissionsConfig& a, const PermissionsConfig& b) {
  return a.mode != b.mode || a.allow != b.allow || a.ask != b.ask || a.deny != b.deny ||
         a.allow_dynamic_bash != b.allow_dynamic_bash;
}

bool sandboxDiffers(const SandboxConfig& a, const SandboxConfig& b) {
  // forbid_read takes part although renderSandbox has no key for it. When it is the only change,
  // renderSandbox collects no lines and writes nothing.
  return a.workspace_root != b.workspace_root || a.allow_write != b.allow_write ||
         a.forbid_read != b.forbid_read || a.bash != b.bash || a.network != b.network;
}

// ---------------------------------------------------------------------------------------------
// Sections.

void renderTopLevel(const Config& c, const Config& d, DeltaWriter& w) {
  // A version below 1 is taken as the default one, so 0 compares equal and writes no line, while 7
  // gives "config_version = 7".
  const int64_t version = c.config_version < 1 ? d.config_version : c.config_version;
  if (version != d.config_version) w.Key("", "config_version");
  // There is no test for empty here, unlike for language below: a cleared model is written as
  // default_model = "", a cleared language is left out.
  if (c.default_model != d.default_model) w.Key("", "default_model");
  if (!c.language.empty() && c.language != d.language) w.Key("", "language");
}

void renderUI(const Config& c, const Config& d, DeltaWriter& w) {
  // From here on the header is written even if none of the conditions below holds.
  if (!uiDiffers(c.ui, d.ui)) return;
  w.Line("[ui]");
  if (c.ui.theme != d.ui.theme) w.Key("ui", "theme");
  // Both sides are normalised, so two spellings of the same style do not produce a line.
  const std::string style = normalizeThemeStyle(c.ui.theme_style);
  if (!style.empty() && style != normalizeThemeStyle(d.ui.theme_style)) w.Key("ui", "theme_style");
  // Tested against the literal "classic" and not against d. Storing "classic" explicitly differs
  // from the default as stored text, yet yields only "[ui]" and the blank line.
  if (UIShortcutLayout(&c) != "classic") w.Key("ui", "shortcut_layout");
  // Written whenever it is not blank, even when equal to the default, provided some other field
  // has opened the section.
  if (!base::TrimSpace(c.ui.cursor_shape).empty()) w.Key("ui", "cursor_shape");
  if (c.ui.close_behavior != d.ui.close_behavior) w.Key("ui", "close_behavior");
  if (c.ui.show_reasoning != d.ui.show_reasoning) w.Key("ui", "show_reasoning");
  w.Line("");
}

void renderNetwork(const Config& c, const Config& d, DeltaWriter& w) {
  if (!networkDiffers(c.network, d.network)) return;
  w.Line("[network]");
  if (c.network.proxy_mode != d.network.proxy_mode) w.Key("network", "proxy_mode");
  // For these two, being set is what counts; an empty value produces no line even where it is the
  // change that opened the section.
  if (!c.network.proxy_url.empty()) w.Key("network", "proxy_url");
  if (!c.network.no_proxy.empty()) w.Key("network", "no_proxy");
  const NetworkProxyConfig& p = c.network.proxy;
  // Any single proxy field is enough to open the sub-table. Its header has to follow the [network]
  // keys, since a key after it would land in [network.proxy].
  if (!p.type.empty() || !p.server.empty() || !p.username.empty() || !p.password.empty() ||
      p.port > 0) {
    w.Line("[network.proxy]");
    // Written without a condition: a port of 8080 alone gives type = "socks5" followed by port =
    // 8080.
    w.Key("network.proxy", "type");
    if (!p.server.empty()) w.Key("network.proxy", "server");
    if (p.port > 0) w.Key("network.proxy", "port");
    if (!p.username.empty()) w.Key("network.proxy", "username");
    if (!p.password.empty()) w.Key("network.proxy", "password");
  }
  // One blank line closes [network] together with its sub-table.
  w.Line("");
}

// Gathers the key lines in a local buffer and writes the [agent] header only when there is at
// least one. The carried lines depend on that too: without a written key they are dropped, because
// the table is not being replaced. In the call from the entry point, out is the same string the
// writer appends to.
void renderAgent(const Config& c, const Config& d, DeltaWriter& w, std::string_view carry,
                 std::string& out) {
  const AgentConfig& a = c.agent;
  const AgentConfig& b = d.agent;
  std::string lines;
  auto key = [&](std::string_view k) { w.Key("agent", k, lines); };
  const std::string prompt = trimmedPrompt(c);
  // Only the configured prompt is trimmed. The default is used as it is, so the built-in prompt
  // with blank lines around it matches only while the built-in text itself has no outer
  // whitespace.
  if (!prompt.empty() && prompt != b.system_prompt) key("system_prompt");
  if (!a.system_prompt_file.empty() && a.system_prompt_file != b.system_prompt_file) {
    key("system_prompt_file");
  }
  // Unlike the string settings, the numbers tested with floatDiffers have no value that means
  // unset, so 0 is written when the default is something else.
  if (floatDiffers(a.temperature, b.temperature)) key("temperature");
  if (!a.recovery_model.empty() && a.recovery_model != b.recovery_model) key("recovery_model");
  // Two tests: the stored values must differ, and the normalised one must not be "auto". "CN" is
  // written as "zh", while "detect" normalises to "auto" and is left out.
  if (a.reasoning_language != b.reasoning_language && reasoningLanguage(c) != "auto") {
    key("reasoning_language");
  }
  if (floatDiffers(a.soft_compact_ratio, b.soft_compact_ratio)) key("soft_compact_ratio");
  if (floatDiffers(a.tool_result_snip_ratio, b.tool_result_snip_ratio)) {
    key("tool_result_snip_ratio");
  }
  if (floatDiffers(a.compact_ratio, b.compact_ratio)) key("compact_ratio");
  if (floatDiffers(a.compact_force_ratio, b.compact_force_ratio)) key("compact_force_ratio");
  // An empty list that is set is a real value and gives keep = []. Testing for presence first also
  // keeps the writer from dereferencing an absent value.
  if (a.keep && a.keep != b.keep) key("keep");
  // 0 or less is not written here, whereas max_subagent_depth below writes 0 like any other
  // difference.
  if (a.recent_keep > 0 && a.recent_keep != b.recent_keep) key("recent_keep");
  // Tests presence, not the value, so an explicit false is written, and so is a value equal to the
  // default.
  if (a.cold_resume_prune) key("cold_resume_prune");
  if (!a.plan_mode_read_only_commands.empty() &&
      a.plan_mode_read_only_commands != b.plan_mode_read_only_commands) {
    key("plan_mode_read_only_commands");
  }
  if (!a.planner_model.empty() && a.planner_model != b.planner_model) key("planner_model");
  if (!a.subagent_model.empty() && a.subagent_model != b.subagent_model) key("subagent_model");
  if (!a.subagent_models.empty() && a.subagent_models != b.subagent_models) {
    key("subagent_models");
  }
  if (!a.subagent_effort.empty() && a.subagent_effort != b.subagent_effort) {
    key("subagent_effort");
  }
  if (!a.subagent_efforts.empty() && a.subagent_efforts != b.subagent_efforts) {
    key("subagent_efforts");
  }
  if (a.max_subagent_depth != b.max_subagent_depth) key("max_subagent_depth");
  if (!a.output_style.empty() && a.output_style != b.output_style) key("output_style");
  if (lines.empty()) return;
  // The carried lines go before the blank line, directly after the last key, so they stay in
  // [agent].
  out.append("[agent]\n").append(lines).append(carry).append("\n");
}

// Writes one complete entry. Name, kind, base_url and api_key_env appear even when empty; the
// other fields appear only when set. Fields a load fills in at run time, such as resolved_api_key,
// get no line: what is written is the name of the key's variable.
void renderProvider(const ProviderEntry& p, std::string& out) {
  auto str = [&](std::string_view key, const std::string& v) {
    out.append(key).append(renderTOMLQuoted(v)).append("\n");
  };
  auto text = [&](std::string_view key, const std::string& v) {
    out.append(key).append(v).append("\n");
  };
  out.append("[[providers]]\n");
  str("name        = ", p.name);
  str("kind        = ", p.kind);
  str("base_url    = ", p.base_url);
  if (!p.chat_url.empty()) str("chat_url    = ", p.chat_url);
  // The list wins over the single model. With models m1 and m2, default m2 and a leftover model
  // value, the models and default lines are written and the model line is not. Without a list,
  // default_model is not written either.
  if (!p.models.empty()) {
    text("models      = ", renderStringArray(p.models));
    if (!p.default_model.empty()) str("default     = ", p.default_model);
  } else if (!p.model.empty()) {
    str("model       = ", p.model);
  }
  if (!p.models_url.empty()) str("models_url  = ", p.models_url);
  str("api_key_env = ", p.api_key_env);
  if (!p.preset_id.empty()) str("preset_id   = ", p.preset_id);
  if (p.preset_version > 0) text("preset_version = ", intText(p.preset_version));
  if (!p.headers.empty()) text("headers     = ", renderStringMap(p.headers));
  if (!p.extra_body.empty()) text("extra_body  = ", renderAnyMap(p.extra_body));
  if (p.auth_header) out.append("auth_header = true\n");
  if (!p.responses_mode.empty()) str("responses_mode = ", p.responses_mode);
  // The setting is optional, so an explicit false is written. For auth_header, vision and no_proxy
  // only true gives a line.
  if (p.responses_stateful) text("responses_stateful = ", boolText(*p.responses_stateful));
  if (!p.balance_url.empty()) str("balance_url = ", p.balance_url);
  if (p.context_window > 0) text("context_window = ", intText(p.context_window));
  if (p.price) text("price       = ", renderPricingInline(p.price));
  if (!p.prices.empty()) text("prices      = ", renderPricingMap(p.prices));
  if (!p.thinking.empty()) str("thinking    = ", p.thinking);
  if (!p.effort.empty()) str("effort      = ", p.effort);
  if (p.vision) out.append("vision      = true\n");
  // An empty list that is set is written as [], which keeps it distinct from an absent setting.
  if (p.vision_models) text("vision_models = ", renderStringArray(*p.vision_models));
  if (!p.vision_detail.empty()) str("vision_detail = ", p.vision_detail);
  if (!p.reasoning_protocol.empty()) str("reasoning_protocol = ", p.reasoning_protocol);
  if (!p.supported_efforts.empty()) {
    text("supported_efforts = ", renderStringArray(p.supported_efforts));
  }
  if (!p.default_effort.empty()) str("default_effort    = ", p.default_effort);
  if (!p.model_overrides.empty()) {
    text("model_overrides   = ", renderModelOverrides(p.model_overrides));
  }
  if (p.no_proxy) out.append("no_proxy    = true\n");
  out.append("\n");
}

void renderProviders(const Config& view, std::string& out) {
  // All or nothing: a single changed or added provider causes the whole list to be written,
  // built-in entries included. An empty list also writes nothing.
  if (view.providers.empty() || providersEqualBuiltin(view)) return;
  for (const ProviderEntry& p : view.providers) renderProvider(p, out);
}

void renderTools(const Config& c, const Config& d, DeltaWriter& w) {
  const ToolsConfig& t = c.tools;
  // A negative bash timeout is kept: -1 gives bash_timeout_seconds = -1. The two MCP timeouts
  // count only when positive, so -1 or 0 there leaves no line. Each test checks presence first, as
  // the writer requires.
  const bool bash = t.bash_timeout_seconds && *t.bash_timeout_seconds != 0;
  const bool startup = t.mcp_startup_timeout_seconds && *t.mcp_startup_timeout_seconds > 0;
  const bool call = t.mcp_call_timeout_seconds && *t.mcp_call_timeout_seconds > 0;
  // The header depends on the same conditions as the keys, so [tools] does not appear without one.
  if (!t.enabled.empty() || bash || startup || call) {
    w.Line("[tools]");
    if (!t.enabled.empty()) w.Key("tools", "enabled");
    if (bash) w.Key("tools", "bash_timeout_seconds");
    if (startup) w.Key("tools", "mcp_startup_timeout_seconds");
    if (call) w.Key("tools", "mcp_call_timeout_seconds");
    w.Line("");
  }
  // A table of its own, independent of whether [tools] was written; 0 or less counts as unset.
  const auto& stalled = t.background_jobs.stalled_warning_seconds;
  if (stalled && *stalled > 0) {
    w.Line("[tools.background_jobs]");
    w.Key("tools.background_jobs", "stalled_warning_seconds");
    w.Line("");
  }
  const ToolsShellConfig& s = t.shell;
  // Compared with the defaults and not tested for empty, so a value cleared against a non-empty
  // default is written as "".
  if (s.prefer != d.tools.shell.prefer || s.path != d.tools.shell.path) {
    w.Line("[tools.shell]");
    if (s.prefer != d.tools.shell.prefer) w.Key("tools.shell", "prefer");
    if (s.path != d.tools.shell.path) w.Key("tools.shell", "path");
    w.Line("");
  }
}

void renderSkills(const Config& c, const Config& d, DeltaWriter& w) {
  if (!skillsDiffer(c.skills, d.skills)) return;
  w.Line("[skills]");
  if (!c.skills.paths.empty()) w.Key("skills", "paths");
  if (!c.skills.excluded_paths.empty()) w.Key("skills", "excluded_paths");
  // Compared with 0, not with d. The table entry then clamps the value, so 9 is written as 5 and
  // -3 as 1.
  if (c.skills.max_depth != 0) w.Key("skills", "max_depth");
  // The blank line belongs to this branch. Without disabled skills the next header follows
  // directly, as in paths = ["a"] and then [permissions] on the next line; TOML does not need the
  // gap.
  if (!DisabledSkillNames(&c).empty()) {
    w.Key("skills", "disabled_skills");
    w.Line("");
  }
}

void renderPermissions(const Config& c, const Config& d, DeltaWriter& w) {
  if (!permissionsDiffer(c.permissions, d.permissions)) return;
  w.Line("[permissions]");
  // An empty mode reads as "ask" and gets no line, but as a stored value it may differ from the
  // default and leave the header on its own.
  if (permissionMode(c) != "ask") w.Key("permissions", "mode");
  if (c.permissions.allow_dynamic_bash) w.Key("permissions", "allow_dynamic_bash");
  if (!c.permissions.deny.empty()) w.Key("permissions", "deny");
  if (!c.permissions.allow.empty()) w.Key("permissions", "allow");
  if (!c.permissions.ask.empty()) w.Key("permissions", "ask");
  w.Line("");
}

// Uses the same buffering as renderAgent, so neither the header nor the carried lines are written
// without at least one key. That case does occur, since the comparison covers forbid_read and the
// stored bash text.
void renderSandbox(const Config& c, const Config& d, std::string_view goos, DeltaWriter& w,
                   std::string_view carry, std::string& out) {
  if (!sandboxDiffers(c.sandbox, d.sandbox)) return;
  std::string lines;
  if (!c.sandbox.workspace_root.empty()) w.Key("sandbox", "workspace_root", lines);
  if (!c.sandbox.allow_write.empty()) w.Key("sandbox", "allow_write", lines);
  // A blank bash setting is skipped. Otherwise the effective modes for the given system are
  // compared: "off" gives a line for linux, but none for windows, where both sides come out the
  // same.
  if (!base::TrimSpace(c.sandbox.bash).empty() &&
      BashModeForGOOS(&c, goos) != BashModeForGOOS(&d, goos)) {
    w.Key("sandbox", "bash", lines);
  }
  if (c.sandbox.network != d.sandbox.network) w.Key("sandbox", "network", lines);
  if (lines.empty()) return;
  out.append("[sandbox]\n").append(lines).append(carry).append("\n");
}

// Only the name is unconditional; the other keys appear when set. The tier has no line here.
void renderPlugin(const PluginEntry& p, std::string& out) {
  auto str = [&](std::string_view key, const std::string& v) {
    out.append(key).append(renderTOMLQuoted(v)).append("\n");
  };
  out.append("[[plugins]]\n");
  str("name    = ", p.name);
  if (!p.type.empty()) str("type    = ", p.type);
  if (!p.command.empty()) str("command = ", p.command);
  if (!p.args.empty()) out.append("args    = ").append(renderStringArray(p.args)).append("\n");
  if (!p.url.empty()) str("url     = ", p.url);
  if (!p.headers.empty()) {
    out.append("headers = ").append(renderStringMap(p.headers)).append("\n");
  }
  if (!p.env.empty()) out.append("env     = ").append(renderStringMap(p.env)).append("\n");
  if (p.startup_timeout_seconds > 0) {
    out.append("startup_timeout_seconds = ").append(intText(p.startup_timeout_seconds));
    out.append("\n");
  }
  if (p.call_timeout_seconds > 0) {
    out.append("# Per-server MCP call timeout; 0 keeps the global/default cap.\n");
    out.append("call_timeout_seconds = ").append(intText(p.call_timeout_seconds)).append("\n");
  }
  // Decides whether the line is worth writing: at least one entry needs a name that is not blank
  // and a positive timeout. {" ": 5, "slow": 0} has neither, so no line appears. The map is then
  // handed over whole to renderIntMap.
  const bool tool_timeouts = std::any_of(
      p.tool_timeout_seconds.begin(), p.tool_timeout_seconds.end(),
      [](const auto& kv) { return !base::TrimSpace(kv.first).empty() && kv.second > 0; });
  if (tool_timeouts) {
    out.append("# Raw MCP tool names with per-tool call timeouts.\n");
    out.append("tool_timeout_seconds = ").append(renderIntMap(p.tool_timeout_seconds));
    out.append("\n");
  }
  // Presence decides, so an explicit false is written.
  if (p.auto_start) out.append("auto_start = ").append(boolText(*p.auto_start)).append("\n");
  out.append("\n");
}

// ---------------------------------------------------------------------------------------------
// The built-in provider list as loads leave it.

// The entry without the key a load resolved for it.
ProviderEntry withoutKey(ProviderEntry p) {
  // The parameter is a copy, so the caller's entry keeps its key. Key and source are cleared
  // together, because resolution sets both and either would make otherwise equal entries differ.
  p.resolved_api_key.clear();
  p.api_key_source = {};
  return p;
}

bool equalIgnoringKeys(const std::vector<ProviderEntry>& a, const std::vector<ProviderEntry>& b) {
  // The form of std::equal with both ends treats lists of different length as unequal. Order
  // counts: the same entries rearranged are not equal.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const ProviderEntry& x, const ProviderEntry& y) {
                      return withoutKey(x) == withoutKey(y);
                    });
}

}  // namespace

// The table has static storage, so the span stays valid for the whole run.
std::span<const ProjectDeltaKey> projectDeltaKeys() { return kDeltaKeys; }

// Goes from the cheapest comparison to the most expensive: the fresh list, the entry count, the
// list as a load normalises it without keys, and last the list with keys resolved. Most edits are
// therefore settled without touching credentials.
bool providersEqualBuiltin(const Config& view) {
  const std::vector<ProviderEntry> fresh = OfficialProviders();
  if (view.providers == fresh) return true;
  if (view.providers.size() != fresh.size()) return false;
  // A load fills in the official prices and the effort fields of the built-in entries; both
  // depend on the desktop settings (pricing currency, provider access) of the configuration.
  Config loaded = Default();
  // Has to be set before the normalisation below, which reads it. With default desktop settings, a
  // view priced in another currency would look edited.
  loaded.desktop = view.desktop;
  (void)normalizeConfigForEdit(loaded);
  // A difference outside the keys is final, since resolving credentials could not remove it.
  if (!equalIgnoringKeys(view.providers, loaded.providers)) return false;
  const bool keyed = std::any_of(view.providers.begin(), view.providers.end(), [](const auto& p) {
    return !p.resolved_api_key.empty() || p.api_key_source != CredentialSource{};
  });
  // An edit load leaves the keys empty. Resolving them for the reference list in that case could
  // fill in keys the view does not have and make equal lists differ.
  if (!keyed) return view.providers == loaded.providers;
  // Keys resolved by a full load: the built-in entries get theirs the same way.
  resolveProviderCredentialsForRoot(".", loaded, ProviderDeclarations{});
  // The keys are compared as well: an entry holding a key other than the one resolution gives
  // counts as changed.
  return view.providers == loaded.providers;
}

std::string renderTOMLProjectDeltaForGOOS(const Config* cfg, std::string_view goos,
                                          const ProjectDeltaCarry& carry) {
  if (cfg == nullptr) return {};
  // Declared in this scope because the view may be built in it and is used until the text is
  // finished.
  Config storage;
  const Config& view = *projectScopedConfigForRender(cfg, storage);
  const Config d = Default();
  std::string out;
  // Only a size hint that leaves room for a long prompt; the string still grows when needed.
  out.reserve(1024 + view.agent.system_prompt.size());
  DeltaWriter w(view, goos, out);
  // Has to come first: after any header has been written, a bare key such as language would become
  // part of that table.
  renderTopLevel(view, d, w);
  renderUI(view, d, w);
  renderNetwork(view, d, w);
  renderAgent(view, d, w, carry.agent, out);
  renderProviders(view, out);
  renderTools(view, d, w);
  // The whole section is left to renderLSPConfig, which gets the flag and the servers together;
  // the writer is not asked for the enabled key here.
  if (view.lsp.enabled != d.lsp.enabled || view.lsp.servers != d.lsp.servers) {
    renderLSPConfig(out, view.lsp.enabled, view.lsp.servers);
  }
  renderSkills(view, d, w);
  renderPermissions(view, d, w);
  renderSandbox(view, d, goos, w, carry.sandbox, out);
  if (view.statusline.command != d.statusline.command) {
    w.Line("[statusline]");
    w.Key("statusline", "command");
    w.Line("");
  }
  // Servers from other sources, such as the user configuration or a plugin package, are part of
  // the view too. Writing them would copy them into the project file. An entry without a source is
  // treated as the project's own.
  for (const PluginEntry& p : view.plugins) {
    if (p.source.empty() || p.source == MCPSourceProjectConfig) renderPlugin(p, out);
  }
  return out;
}

std::string renderTOMLProjectDeltaForGOOS(const Config* cfg, std::string_view goos) {
  return renderTOMLProjectDeltaForGOOS(cfg, goos, ProjectDeltaCarry{});
}

// The system matters only for the sandbox bash mode, so for other settings the result is the same
// on each host.
std::string RenderTOMLProjectDelta(const Config* cfg) {
  return renderTOMLProjectDeltaForGOOS(cfg, HostGOOS());
}

}  // namespace kestovan::config
