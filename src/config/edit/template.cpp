// The complete commented configuration file: header, top-level keys and every table from [ui] to
// [statusline]; the bot, secrets, remote host and MCP server sections follow (template_tail.cpp).
//
// Every known setting is written live when it holds a value and as a commented example otherwise,
// so that a file written once shows what can be set. The text is assembled in one buffer.

#include "config/edit/template.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/format.h"
#include "config/accessors.h"
#include "config/credentials/credentials.h"
#include "config/edit/render_values.h"
#include "netclient/netclient.h"
#include "paths/locations.h"

namespace kestovan::config {

// Helpers in a namespace of their own: the package's sources are compiled in batches.
namespace {
namespace tmpl {

// Turns a Config into TOML text for one of three scopes. RenderTOMLForScope settles the scope and
// the config to show, then calls the write functions in file order, and they all append to one
// string, either through Lines or directly. That order matters because a TOML key belongs to the
// last header above it, so top-level keys must come before any table. Project scope leaves out
// user-only settings and drops the ui, network, environment and provider sections that match the
// defaults. Values come partly from raw fields and partly from accessors that resolve or normalize
// them.
enum class Scope { kUser, kProject, kFull };

// The match is exact, so an empty string, "User" or a misspelled scope all select kFull, the
// widest output, instead of failing.
Scope parseScope(std::string_view scope) {
  if (scope == "user") return Scope::kUser;
  if (scope == "project") return Scope::kProject;
  return Scope::kFull;
}

// Gives the canonical name for the tail renderer. An unknown input such as "all" parses to kFull
// and so goes on as "full". The kFull case breaks to the last return, which gives every path a
// result while the switch still names each enumerator.
std::string_view scopeName(Scope s) {
  switch (s) {
    case Scope::kUser:
      return "user";
    case Scope::kProject:
      return "project";
    case Scope::kFull:
      break;
  }
  return "full";
}

// Treats whitespace-only text as unset. Fields tested with empty() instead are written live even
// when they hold just spaces, so the choice of test changes the output.
bool isBlank(std::string_view s) { return base::TrimSpace(s).empty(); }

// Appends lines to one buffer. A live line is head + value [+ "   # " comment]; a commented
// example is the same behind "# ".
class Lines {
 public:
  // Keeps a reference, so the string must outlive this object. Nothing is buffered here, which
  // lets callers mix direct appends to the same string with these methods and still get the text
  // in call order.
  explicit Lines(std::string& out) : out_(out) {}

  // The text goes out as it stands, so it must already be a valid TOML line or comment and must
  // not end in a newline of its own.
  void fixed(std::string_view text) {
    out_.append(text);
    out_.push_back('\n');
  }
  void blank() { out_.push_back('\n'); }

  // The value must be finished TOML, since nothing is quoted here: an array, number or boolean
  // fits, while plain text needs str. The bytes are copied before the call returns, so callers may
  // pass a temporary string as the value.
  void live(std::string_view head, std::string_view value, std::string_view comment = {}) {
    out_.append(head);
    out_.append(value);
    if (!comment.empty()) {
      out_.append("   # ");
      out_.append(comment);
    }
    out_.push_back('\n');
  }
  // For plain text from the config, which renderTOMLQuoted turns into a TOML string. Passing a
  // value that already has quotes would quote it twice. The head carries the key, any alignment
  // spaces and the equals sign.
  void str(std::string_view head, std::string_view value, std::string_view comment = {}) {
    out_.append(head);
    out_.append(renderTOMLQuoted(value));
    if (!comment.empty()) {
      out_.append("   # ");
      out_.append(comment);
    }
    out_.push_back('\n');
  }
  void integer(std::string_view head, int64_t value, std::string_view comment = {}) {
    // The longest int64_t, -9223372036854775808, takes 20 characters, so 24 bytes are enough and
    // the error code of to_chars needs no check.
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    // to_chars writes no terminating zero, so the length has to come from the end pointer it
    // returns.
    live(head, std::string_view(buf, static_cast<size_t>(res.ptr - buf)), comment);
  }
  void boolean(std::string_view head, bool value, std::string_view comment = {}) {
    live(head, value ? "true" : "false", comment);
  }
  // Takes finished TOML like live, so a sample string must bring its own quotes, as in "\"zh\"".
  // Removing the leading "# " from the output should leave a line that parses.
  void example(std::string_view head, std::string_view value, std::string_view comment = {}) {
    out_.append("# ");
    live(head, value, comment);
  }

 private:
  std::string& out_;
};

// Decides whether a project file gets a [ui] table at all. A field added to UIConfig and written
// by writeUI must be compared here too, or a project that changes just that field would lose it on
// rendering.
bool sameUI(const UIConfig& a, const UIConfig& b) {
  return a.theme == b.theme && a.theme_style == b.theme_style &&
         a.shortcut_layout == b.shortcut_layout && a.close_behavior == b.close_behavior &&
         a.show_reasoning == b.show_reasoning && a.cursor_shape == b.cursor_shape;
}

// Covers both tables that writeNetwork emits, so a difference in one proxy field alone, such as
// the port, is enough to write [network] and [network.proxy] together.
bool sameNetwork(const NetworkConfig& a, const NetworkConfig& b) {
  return a.proxy_mode == b.proxy_mode && a.proxy_url == b.proxy_url && a.no_proxy == b.no_proxy &&
         a.proxy.type == b.proxy.type && a.proxy.server == b.proxy.server &&
         a.proxy.port == b.proxy.port && a.proxy.username == b.proxy.username &&
         a.proxy.password == b.proxy.password;
}

// Guards the environment section in project scope. Either a changed switch or a changed tool list
// brings back the whole section.
bool sameEnvironment(const EnvironmentConfig& a, const EnvironmentConfig& b) {
  return a.enabled == b.enabled && a.tools == b.tools;
}

// Shared by the [ui] and [desktop] tables. The inner quotes are part of the value because example
// does not add any.
constexpr std::string_view kThemeStyleExample = "\"graphite\"";
constexpr std::string_view kThemeStyleExampleComment =
    "graphite|aurora|slate|carbon|nocturne|amber and legacy aliases";

// Needs the raw string as well as the line writer because one header line is built from three
// pieces, and fixed would end the line after each. Both arguments must refer to the same buffer.
void writeHeader(Lines& w, std::string& out) {
  w.fixed("# Kestovan configuration.");
  out.append("# Resolution order: flag > ./kestovan.toml > ");
  out.append(paths::userConfigDisplayPath());
  out.append(" > built-in defaults.\n");
  w.fixed("# Fields marked user/global only are not overridden by ./kestovan.toml.");
  w.fixed(
      "# Secrets are named via api_key_env and stored in Kestovan's global .env; never put keys "
      "here.");
  w.blank();
}

void writeTopLevel(Lines& w, const Config& c, const Config& defaults, Scope scope) {
  // A version below 1 counts as unset and is replaced by the default one: 0 gives the default
  // version, while 1 and above are kept as they are.
  w.integer("config_version = ", c.config_version >= 1 ? c.config_version : defaults.config_version,
            "schema marker for diagnostics; old versions may ignore it");
  // Written even when empty, unlike the language below, which turns into a commented example.
  w.str("default_model = ", c.default_model);
  constexpr std::string_view kLanguageComment =
      "ui/model language; empty = auto-detect from $LANG / $KESTOVAN_LANG";
  if (!c.language.empty()) {
    w.str("language      = ", c.language, kLanguageComment);
  } else {
    w.example("language      = ", "\"zh\"", kLanguageComment);
  }
  // The credential store is a per-user matter, so a project file gets neither a live line nor an
  // example for it.
  if (scope != Scope::kProject) {
    w.str("credentials_store = ", normalizeCredentialsStore(c.credentials_store),
          "legacy compatibility; provider keys are saved in Kestovan's global .env");
  }
  w.blank();
}

// The scope matters for just one key here, close_behavior. Whether the table appears at all in a
// project file is decided earlier, by the caller through sameUI.
void writeUI(Lines& w, const Config& c, Scope scope) {
  w.fixed("[ui]");
  w.str("theme = ", UITheme(&c),
        "auto|dark|light; CLI colors only; KESTOVAN_THEME can override per run");
  // The test is on the normalized style, not the stored text, so a stored value that normalizes to
  // nothing yields the commented example.
  if (std::string style = normalizeThemeStyle(c.ui.theme_style); !style.empty()) {
    w.str("theme_style = ", style, "CLI accent palette; KESTOVAN_THEME_STYLE can override per run");
  } else {
    w.example("theme_style = ", kThemeStyleExample, kThemeStyleExampleComment);
  }
  constexpr std::string_view kLayoutComment =
      "classic|desktop; compatibility setting; Shift+Tab toggles Plan, Ctrl+Y toggles YOLO";
  // Just "desktop" is written live. Any other layout, classic included, leaves the commented
  // example, so the file does not pin the setting.
  if (std::string layout = UIShortcutLayout(&c); layout == "desktop") {
    w.str("shortcut_layout = ", layout, kLayoutComment);
  } else {
    w.example("shortcut_layout = ", "\"desktop\"", kLayoutComment);
  }
  constexpr std::string_view kCursorComment = "block|underline|bar; text input cursor shape";
  // The raw field decides whether the line is live, while the accessor supplies the value. Testing
  // the accessor's result instead could turn a fallback shape into an explicit setting.
  if (!isBlank(c.ui.cursor_shape)) {
    w.str("cursor_shape = ", UICursorShape(&c), kCursorComment);
  } else {
    w.example("cursor_shape = ", "\"bar\"", kCursorComment);
  }
  // Limited to project scope, where writeDesktop does not run. In the other scopes this key is
  // written under [desktop], so no file carries it in both tables.
  if (scope == Scope::kProject && !isBlank(c.ui.close_behavior)) {
    w.str("close_behavior = ", DesktopCloseBehavior(&c),
          "legacy desktop close behavior; prefer [desktop].close_behavior in user config");
  }
  constexpr std::string_view kShowReasoning =
      "show_reasoning = true   # CLI: show thinking text by default; false = collapsed (toggle "
      "with "
      "Ctrl+O)";
  if (c.ui.show_reasoning) {
    w.fixed(kShowReasoning);
  } else {
    // The constant is a whole line with its own trailing comment, so the head is empty and example
    // merely puts "# " in front of it. Both branches thus share one wording.
    w.example("", kShowReasoning);
  }
  w.blank();
}

// Runs for user and full scope; a project file gets the much smaller writeProjectDesktop. Most
// values pass through accessors or normalizers, so the output can differ from the raw fields.
void writeDesktop(Lines& w, const Config& c) {
  const DesktopConfig& d = c.desktop;
  w.fixed("[desktop]");
  constexpr std::string_view kLanguageComment =
      "desktop UI language; empty/auto = browser/OS auto-detect";
  // An empty result stands for automatic detection, which is expressed by leaving the key
  // commented out. The currency below works the same way.
  if (std::string lang = DesktopLanguage(&c); !lang.empty()) {
    w.str("language = ", lang, kLanguageComment);
  } else {
    w.example("language = ", "\"zh\"", kLanguageComment);
  }
  constexpr std::string_view kCurrencyComment =
      "official pricing currency: CNY|USD; empty/auto follows language";
  if (std::string currency = DesktopCurrency(&c); !currency.empty()) {
    w.str("currency = ", currency, kCurrencyComment);
  } else {
    w.example("currency = ", "\"USD\"", kCurrencyComment);
  }
  w.str("layout_style = ", DesktopLayoutStyle(&c), "desktop layout: classic|workbench|creation");
  w.str("theme = ", DesktopTheme(&c), "desktop only: auto|dark|light");
  if (std::string style = normalizeThemeStyle(d.theme_style); !style.empty()) {
    w.str("theme_style = ", style, "desktop accent palette");
  } else {
    w.example("theme_style = ", kThemeStyleExample, kThemeStyleExampleComment);
  }
  constexpr std::string_view kOpenerComment = "desktop Open control: installed application id";
  if (std::string opener = DesktopExternalOpener(&c); !opener.empty()) {
    w.str("external_opener = ", opener, kOpenerComment);
  } else {
    w.example("external_opener = ", "\"vscode\"", kOpenerComment);
  }
  w.str("close_behavior = ", DesktopCloseBehavior(&c),
        "desktop: quit|background when the window close button is clicked");
  w.str("status_bar_style = ", DesktopStatusBarStyle(&c),
        "desktop: icon|text metric labels in the bottom status bar");
  // The list is normalized before rendering, so the file shows the cleaned item list and not
  // necessarily the stored one.
  w.live(
      "status_bar_items = ", renderStringArray(normalizeDesktopStatusBarItems(d.status_bar_items)),
      "desktop: ordered visible bottom status bar items");
  w.str("default_tool_approval_mode = ", NormalizeToolApprovalMode(d.default_tool_approval_mode),
        "desktop: Ask/Auto/YOLO default for newly-created sessions");
  w.boolean("check_updates = ", DesktopCheckUpdates(&c),
            "desktop: check for new versions on startup");
  w.boolean("telemetry = ", DesktopTelemetry(&c),
            "desktop: anonymous launch ping + scrubbed next-launch native crash diagnostics; never "
            "content");
  w.boolean("metrics = ", DesktopMetrics(&c),
            "desktop: aggregate quality/lifecycle metrics (anonymous signal/bucket counts); never "
            "content");
  // Tests whether a list is present, not whether it has entries. A list that is present but empty
  // still gets its line, which keeps it distinct from a list that was never set.
  if (d.provider_access) {
    w.live("provider_access = ", renderStringArray(*d.provider_access),
           "desktop settings: providers shown on Settings > Model > Access");
  }
  w.boolean("expand_thinking = ", d.expand_thinking,
            "desktop: show reasoning text expanded by default; false = collapsed");
  w.str("display_mode = ", DesktopDisplayMode(&c),
        "desktop: standard|compact transcript display mode");
  // Only "full" gets a line; other widths produce neither a live key nor an example, since
  // standard is what an absent key means.
  if (std::string width = DesktopConversationWidth(&c); width == "full") {
    w.str("conversation_width = ", width,
          "desktop: standard|full transcript width; empty = standard");
  }
  w.blank();
}

void writeProjectDesktop(Lines& w, const Config& c) {
  // Returns before the header is written, so a project without its own provider list gets no empty
  // [desktop] table.
  if (!c.desktop.provider_access) return;
  w.fixed("[desktop]");
  w.live("provider_access = ", renderStringArray(*c.desktop.provider_access),
         "providers available to this workspace in the desktop model switcher");
  w.blank();
}

void writeTelemetryAndNotifications(Lines& w, const Config& c) {
  // The table is left out when the setting was not configured, so rendering does not turn a
  // default mode into an explicit choice. The [notifications] table that follows is written in
  // either case.
  if (CLITelemetryConfigured(&c)) {
    w.fixed("[telemetry]");
    w.str(
        "cli_metrics = ", CLITelemetryMode(&c),
        "CLI content-free usage metrics: auto|on|off; auto requires a local interactive terminal");
    w.blank();
  }
  const NotificationsConfig& n = c.notifications;
  w.fixed("[notifications]");
  w.boolean("enabled = ", n.enabled, "system notifications for CLI and desktop turns; default off");
  w.boolean("turn_done = ", n.turn_done, "notify when a turn finishes");
  w.boolean("approval_request = ", n.approval_request, "notify when a tool approval is waiting");
  w.boolean("ask_request = ", n.ask_request, "notify when a question is waiting");
  w.blank();
}

void writeNetwork(Lines& w, const Config& c) {
  const NetworkConfig& n = c.network;
  constexpr std::string_view kExampleProxy = "socks5://127.0.0.1:7890";
  w.fixed("[network]");
  // The mode is normalized first, and the line stays live whichever mode results, unlike the
  // optional address and exclusion list after it.
  w.str("proxy_mode = ", netclient::NormalizeMode(n.proxy_mode),
        "auto|env|custom|off; auto currently uses env proxy");
  if (!n.proxy_url.empty()) {
    w.str("proxy_url  = ", n.proxy_url, "custom override, e.g. socks5://127.0.0.1:7890");
  } else {
    // example expects finished TOML, so the sample address is quoted here; the other samples have
    // their quotes in the literal.
    w.example("proxy_url  = ", renderTOMLQuoted(kExampleProxy), "optional custom override");
  }
  constexpr std::string_view kNoProxyComment = "honored for proxy_mode = \"custom\"";
  if (!n.no_proxy.empty()) {
    w.str("no_proxy   = ", n.no_proxy, kNoProxyComment);
  } else {
    w.example("no_proxy   = ", "\"localhost,127.0.0.1,.local\"", kNoProxyComment);
  }
  w.blank();
  // From this header on, keys belong to the nested table. A new [network] key has to go above it,
  // or it would be read as a proxy field.
  w.fixed("[network.proxy]");
  // An empty type is shown as socks5 and written live. Making one arm a string_view gives both
  // arms the same type, so the config's text is viewed and not copied.
  w.str("type = ", n.proxy.type.empty() ? std::string_view("socks5") : n.proxy.type,
        "http|https|socks5|socks5h");
  if (!n.proxy.server.empty()) {
    w.str("server = ", n.proxy.server);
  } else {
    w.example("server = ", "\"127.0.0.1\"");
  }
  // Zero and negative ports count as unset and lead to the commented sample.
  if (n.proxy.port > 0) {
    w.integer("port = ", n.proxy.port);
  } else {
    w.fixed("# port = 7890");
  }
  if (!n.proxy.username.empty()) {
    w.str("username = ", n.proxy.username);
  } else {
    w.example("username = ", "\"\"");
  }
  if (!n.proxy.password.empty()) {
    w.str("password = ", n.proxy.password, "supports ${VAR} expansion");
  } else {
    w.example("password = ", "\"${KESTOVAN_PROXY_PASSWORD}\"",
              "optional; supports ${VAR} expansion");
  }
  w.blank();
}

// Writes `head value   # comment` when the value differs from the built-in default, else the
// same line commented with the default value and the comment of the default.
void writeAgentLimit(Lines& w, std::string_view head, int64_t value, int64_t builtin,
                     std::string_view comment, std::string_view builtinComment) {
  // With a built-in of 2, a value of 3 gives a live line with 3, and a value of 2 gives a
  // commented line showing 2. A limit set on purpose to the built-in value therefore looks the
  // same as an unset one, and the written file will follow a later change of the default.
  if (value != builtin) {
    w.integer(head, value, comment);
  } else {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, builtin);
    w.example(head, std::string_view(buf, static_cast<size_t>(res.ptr - buf)), builtinComment);
  }
}

// Appends to the raw string for the system prompt and through the line writer for the rest; both
// must be the same buffer. The defaults are needed only for the three limits near the end.
void writeAgent(Lines& w, std::string& out, const Config& c, const Config& defaults, Scope scope) {
  const AgentConfig& a = c.agent;
  w.fixed("[agent]");
  // Full scope shows the prompt even when it is blank or the built-in one. User and project files
  // get it just when it has text that differs from the built-in; otherwise a saved copy would hold
  // the prompt at today's wording after the built-in changes.
  const bool promptLive = scope == Scope::kFull ||
                          (!isBlank(a.system_prompt) && a.system_prompt != BuiltinSystemPrompt);
  if (promptLive) {
    out.append("system_prompt = ");
    // The renderer returns the complete TOML value with its delimiters, so it must not go through
    // str, which would quote it again.
    out.append(renderSystemPromptValue(a.system_prompt));
    out.push_back('\n');
  } else {
    w.fixed(
        "# system_prompt = \"\"\"...\"\"\"   # omit to use the built-in prompt for this version");
  }
  if (!a.system_prompt_file.empty()) {
    w.str("system_prompt_file = ", a.system_prompt_file);
  } else {
    w.example("system_prompt_file = ", "\"prompts/system.md\"", "overrides system_prompt when set");
  }
  // Live for every value, 0 included. The reviewer temperatures further down treat 0 as unset
  // instead.
  w.live("temperature       = ", formatFloat(a.temperature));
  if (!isBlank(a.recovery_model)) {
    w.str("recovery_model = ", a.recovery_model,
          "optional independent reviewer for low-risk automatic recovery");
  } else {
    w.example("recovery_model = ", "\"orcalume-pro\"",
              "optional; falls back to guardian then main model");
  }
  // Reviewer settings that the user file keeps when set (never in a project file).
  if (scope != Scope::kProject) {
    if (!a.guardian_model.empty()) {
      w.str("guardian_model = ", a.guardian_model,
            "reviews tool calls the approval rules leave open; must be a configured model");
    }
    // Zero means unset here, so 0 writes nothing and 0.2 writes a line. The recovery temperature
    // follows the same rule.
    if (a.guardian_temperature != 0) {
      w.live("guardian_temperature = ", formatFloat(a.guardian_temperature),
             "sampling temperature of the guardian reviewer");
    }
    if (a.recovery_temperature != 0) {
      w.live("recovery_temperature = ", formatFloat(a.recovery_temperature),
             "sampling temperature of the recovery reviewer");
    }
  }
  constexpr std::string_view kReasoningComment = "visible reasoning language: auto|zh|en";
  // "auto" is the neutral result after normalization and leaves the sample commented; any other
  // result is written live.
  if (std::string lang = NormalizeReasoningLanguage(a.reasoning_language); lang != "auto") {
    w.str("reasoning_language = ", lang, kReasoningComment);
  } else {
    w.example("reasoning_language = ", "\"zh\"", kReasoningComment);
  }
  w.live("soft_compact_ratio  = ", formatFloat(a.soft_compact_ratio),
         "notice only; keeps cache-first prefix intact");
  w.live("tool_result_snip_ratio = ", formatFloat(a.tool_result_snip_ratio),
         "snip stale tool results at this fraction before summary compaction");
  w.live("compact_ratio       = ", formatFloat(a.compact_ratio),
         "try compacting when prompt reaches this fraction");
  w.live("compact_force_ratio = ", formatFloat(a.compact_force_ratio),
         "force compacting at this high-water mark");
  constexpr std::string_view kKeepComment = "compaction keep policy: errors, user_marked";
  // Presence decides, not length: an empty list that was set is written live as an empty array,
  // and the sample appears just when no policy was set at all.
  if (a.keep) {
    w.live("keep                = ", renderStringArray(*a.keep), kKeepComment);
  } else {
    w.example("keep                = ", "[\"errors\"]", kKeepComment);
  }
  constexpr std::string_view kRecentComment = "minimum recent messages kept verbatim";
  // Zero or less counts as unset, so 0 leads to the commented sample of 2 and 5 is written live.
  if (a.recent_keep > 0) {
    w.integer("recent_keep         = ", a.recent_keep, kRecentComment);
  } else {
    w.example("recent_keep         = ", "2", kRecentComment);
  }
  // Goes through the accessor and not the stored field, so a definite true or false is written
  // even if the config leaves the choice open.
  w.boolean("cold_resume_prune   = ", ColdResumePruneEnabled(&c),
            "elide stale tool results when reopening a session past the provider cache window");
  constexpr std::string_view kPlanComment = "legacy compatibility only; Plan bash uses Permissions";
  if (!a.plan_mode_read_only_commands.empty()) {
    w.live("plan_mode_read_only_commands = ", renderStringArray(a.plan_mode_read_only_commands),
           kPlanComment);
  } else {
    w.example("plan_mode_read_only_commands = ", "[\"gh issue view\"]", kPlanComment);
  }
  if (!a.planner_model.empty()) {
    w.str("planner_model = ", a.planner_model, "low-frequency planner (two-model collaboration)");
  } else {
    w.example("planner_model = ", "\"orcalume-pro\"", "optional: enable two-model collaboration");
  }
  if (!a.subagent_model.empty()) {
    w.str("subagent_model = ", a.subagent_model, "default model for runAs=subagent skills");
  } else {
    w.example("subagent_model = ", "\"orcalume-pro\"",
              "optional default for runAs=subagent skills");
  }
  // Rendered as an inline table on one line. A [agent.subagent_models] header at this point would
  // take over all the [agent] keys that follow.
  if (!a.subagent_models.empty()) {
    w.live("subagent_models = ", renderStringMap(a.subagent_models), "per-skill overrides");
  } else {
    w.example(
        "subagent_models = ", "{ review = \"orcalume-pro\", security_review = \"orcalume-pro\" }",
        "per-skill overrides");
  }
  if (!a.subagent_effort.empty()) {
    w.str("subagent_effort = ", a.subagent_effort, "default effort for subagent entry points");
  } else {
    w.example("subagent_effort = ", "\"high\"", "optional default effort for subagents");
  }
  if (!a.subagent_efforts.empty()) {
    w.live("subagent_efforts = ", renderStringMap(a.subagent_efforts),
           "per-tool/skill effort overrides");
  } else {
    w.example("subagent_efforts = ", "{ review = \"max\", task = \"high\" }",
              "per-tool/skill effort overrides");
  }
  const AgentConfig& d = defaults.agent;
  writeAgentLimit(w, "max_subagent_depth = ", a.max_subagent_depth, d.max_subagent_depth,
                  "nested subagent delegation depth; 1 restores the old single-layer boundary",
                  "nested subagent delegation depth; set 1 to disable nested delegation");
  constexpr std::string_view kConcurrencyComment =
      "session-wide sub-agent concurrency (task/fleet/skills)";
  // The same text is passed twice because it suits both the live and the commented line; only the
  // depth limit words them differently.
  writeAgentLimit(w, "max_subagent_concurrency = ", a.max_subagent_concurrency,
                  d.max_subagent_concurrency, kConcurrencyComment, kConcurrencyComment);
  constexpr std::string_view kWritersComment =
      "concurrent writers with non-overlapping write_paths";
  writeAgentLimit(w, "max_parallel_writers = ", a.max_parallel_writers, d.max_parallel_writers,
                  kWritersComment, kWritersComment);
  if (!a.output_style.empty()) {
    w.str("output_style = ", a.output_style, "persona/tone folded into the prompt");
  } else {
    w.example("output_style = ", "\"explanatory\"",
              "explanatory | learning | concise | custom; empty = default");
  }
  w.blank();
}

// Each call opens a new element of the providers array, so the order in the file is the order in
// the config. Optional keys that are unset are left out without an example, which keeps the
// commented samples from repeating for every provider.
void writeProvider(Lines& w, const ProviderEntry& p) {
  w.fixed("[[providers]]");
  w.str("name        = ", p.name);
  w.str("kind        = ", p.kind);
  w.str("base_url    = ", p.base_url);
  if (!p.chat_url.empty()) {
    w.str("chat_url    = ", p.chat_url,
          "optional full chat completions URL; disables automatic /chat/completions suffix");
  }
  // The list wins over the single model, and just one of the two forms is written. With models a
  // and b and model a, the output has the models line and no model line. The default is tied to
  // the list and is written only along with it.
  if (!p.models.empty()) {
    w.live("models      = ", renderStringArray(p.models));
    if (!p.default_model.empty()) w.str("default     = ", p.default_model);
  } else if (!p.model.empty()) {
    w.str("model       = ", p.model);
  }
  if (!p.models_url.empty()) {
    w.str("models_url  = ", p.models_url, "auto-fetch models from this URL on startup");
  }
  // Holds the name of an environment variable and not the key itself. The line is written even
  // when the name is empty.
  w.str("api_key_env = ", p.api_key_env);
  if (!p.preset_id.empty()) {
    w.str("preset_id   = ", p.preset_id,
          "curated preset identity; settings UI uses it to avoid duplicate installs");
  }
  if (p.preset_version > 0) w.integer("preset_version = ", p.preset_version);
  if (!p.headers.empty()) {
    w.live("headers     = ", renderStringMap(p.headers),
           "extra static request headers; keep secrets in api_key_env");
  }
  if (!p.extra_body.empty()) {
    w.live("extra_body  = ", renderAnyMap(p.extra_body),
           "extra top-level JSON request body fields for compatible gateways");
  }
  if (p.auth_header) {
    w.fixed(
        "auth_header = true   # Anthropic-compatible: send Authorization: Bearer <api_key> instead "
        "of x-api-key");
  }
  if (!p.responses_mode.empty()) {
    w.str("responses_mode = ", p.responses_mode, "responses provider: stateless|stateful");
  }
  // Here a stored false is written, because unset and false are different states. The plain flags,
  // such as auth_header and vision, get a line only when true.
  if (p.responses_stateful) {
    w.boolean("responses_stateful = ", *p.responses_stateful, "legacy responses mode switch");
  }
  if (!p.balance_url.empty()) {
    w.str("balance_url = ", p.balance_url,
          "optional; wallet-balance endpoint shown in the status bar");
  }
  if (p.context_window > 0) {
    w.integer("context_window = ", p.context_window, "tokens; compaction triggers near this limit");
  }
  // The single price and the per-model map are independent, so a provider can carry both lines.
  if (p.price) {
    w.live("price       = ", renderPricingInline(p.price), "provider-wide fallback, per 1M tokens");
  }
  if (!p.prices.empty()) {
    w.live("prices      = ", renderPricingMap(p.prices), "per-model prices, per 1M tokens");
  }
  if (!p.thinking.empty()) w.str("thinking    = ", p.thinking);
  if (!p.effort.empty()) w.str("effort      = ", p.effort);
  if (p.vision) {
    w.fixed("vision      = true   # provider accepts image input for all listed models");
  }
  // An empty list that was set is still written, unlike supported_efforts below, where empty means
  // unset.
  if (p.vision_models) {
    w.live("vision_models = ", renderStringArray(*p.vision_models),
           "models in this provider that accept image input");
  }
  if (!p.vision_detail.empty()) {
    w.str("vision_detail = ", p.vision_detail, "openai image detail hint: low|high; empty = auto");
  }
  if (!p.reasoning_protocol.empty()) {
    w.str("reasoning_protocol = ", p.reasoning_protocol,
          "auto|orcalume|openai|none; overrides model/endpoint reasoning detection");
  }
  if (!p.supported_efforts.empty()) {
    w.live("supported_efforts = ", renderStringArray(p.supported_efforts),
           "custom /effort levels exposed by this provider; overrides the built-in Kind/BaseURL "
           "default");
  }
  if (!p.default_effort.empty()) {
    w.str("default_effort    = ", p.default_effort,
          "used when /effort is auto or unset; must be one of supported_efforts");
  }
  if (!p.model_overrides.empty()) {
    w.live("model_overrides   = ", renderModelOverrides(p.model_overrides),
           "per-model context/reasoning/vision overrides for mixed gateways");
  }
  if (p.no_proxy) {
    w.fixed("no_proxy    = true   # reach this base_url directly, never via the proxy");
  }
  w.blank();
}

// Writes up to four tables. The [tools] keys must all come before the first nested header, since
// TOML gives later keys to that nested table.
void writeTools(Lines& w, const Config& c, Scope scope) {
  const ToolsConfig& t = c.tools;
  w.fixed("[tools]");
  if (!t.enabled.empty()) {
    w.live("enabled = ", renderStringArray(t.enabled));
  } else {
    // Unlike most empty lists in this template, this one is live, because an empty array is itself
    // a meaningful setting: all built-in tools.
    w.fixed("enabled = []   # empty = all built-in tools");
  }
  // The timeouts come from accessors, so the file shows the resolved number of seconds and not the
  // raw field. They are live in every scope, project files included.
  w.integer("bash_timeout_seconds = ", BashTimeoutSeconds(&c),
            "foreground safety cap; set 0 for no tool-local cap");
  w.integer("mcp_startup_timeout_seconds = ", MCPStartupTimeoutSeconds(&c),
            "background initialize + tools/list safety cap; per-plugin overrides may raise it");
  w.integer("mcp_call_timeout_seconds = ", MCPCallTimeoutSeconds(&c),
            "default MCP call safety cap; per-plugin/tool overrides may raise it");
  w.blank();
  w.fixed("[tools.background_jobs]");
  w.integer("stalled_warning_seconds = ", BackgroundJobStalledWarningSeconds(&c),
            "warn once per background job after this many quiet seconds; 0 disables");
  w.blank();
  w.fixed("[tools.shell]");
  constexpr std::string_view kPreferComment =
      "auto|bash|powershell|pwsh; empty/default = auto-detect";
  if (!t.shell.prefer.empty()) {
    w.str("prefer = ", t.shell.prefer, kPreferComment);
  } else {
    w.example("prefer = ", "\"auto\"", kPreferComment);
  }
  constexpr std::string_view kPathComment =
      "absolute path to the shell executable; empty = PATH lookup";
  if (!t.shell.path.empty()) {
    w.str("path   = ", t.shell.path, kPathComment);
  } else {
    w.example("path   = ", "\"/opt/homebrew/bin/bash\"", kPathComment);
  }
  w.blank();
  // The search engine choice is kept in the user file when set (never in a project file).
  if (scope != Scope::kProject && (!t.search.engine.empty() || !t.search.rg_path.empty())) {
    w.fixed("[tools.search]");
    // The enclosing test guarantees that at least one of the two keys is set, so the table is
    // never written empty. Each key still needs its own test, as the other may be the one that is
    // set.
    if (!t.search.engine.empty()) {
      w.str("engine  = ", t.search.engine, "rg|native; empty = ripgrep when found, else native");
    }
    if (!t.search.rg_path.empty()) {
      w.str("rg_path = ", t.search.rg_path, "ripgrep executable; empty = PATH lookup");
    }
    w.blank();
  }
}

void writeSkills(Lines& w, const Config& c) {
  const SkillsConfig& s = c.skills;
  w.fixed("[skills]");
  constexpr std::string_view kPathsComment = "extra custom skill roots";
  if (!s.paths.empty()) {
    w.live("paths = ", renderStringArray(s.paths), kPathsComment);
  } else {
    w.example("paths = ", "[\"~/my-skills\", \"../shared/skills\"]", kPathsComment);
  }
  if (!s.excluded_paths.empty()) {
    w.live("excluded_paths = ", renderStringArray(s.excluded_paths),
           "skill roots hidden from discovery");
  } else {
    w.example("excluded_paths = ", "[\"~/.agents/skills\"]",
              "hide convention roots without deleting folders");
  }
  // The stored field decides whether the line is live, but the accessor supplies the number, so
  // the value written may be an adjusted one. Zero means unset.
  if (s.max_depth != 0) {
    w.integer("max_depth = ", SkillMaxDepth(&c),
              "nested scan depth; default 3, set 1 for legacy root-only discovery");
  } else {
    // The 3 is plain text here and in the live comment above, not read from the code, so both must
    // be changed if the default depth changes.
    w.fixed("# max_depth = 3   # nested scan depth; set 1 for legacy root-only discovery");
  }
  // Uses the accessor's list, so the branch depends on the names that remain after it, not on the
  // raw setting.
  if (StringList names = DisabledSkillNames(&c); !names.empty()) {
    w.live("disabled_skills = ", renderStringArray(names),
           "hidden from the prompt, slash invocation, and skill tools");
  } else {
    w.example("disabled_skills = ", "[\"review\"]", "hide noisy or unwanted skills");
  }
  w.blank();
}

void writePermissions(Lines& w, const Config& c) {
  const PermissionsConfig& p = c.permissions;
  w.fixed("[permissions]");
  w.fixed("# Per-call gating. mode = writer fallback when no rule matches: ask|allow|deny.");
  w.fixed("# Readers always default to allow. Precedence: deny > ask > allow > fallback.");
  w.fixed("# Rules are \"Tool\" or \"Tool(specifier)\"; e.g. Bash(go test:*), Edit(src/**).");
  // An empty mode is written out as ask, so the file states the fallback openly.
  w.str("mode  = ", p.mode.empty() ? std::string_view("ask") : p.mode);
  if (p.allow_dynamic_bash) {
    w.fixed(
        "allow_dynamic_bash = true   # advanced: let mode=allow cover command substitution and "
        "interpreter -c/-e");
  } else {
    w.fixed(
        "# allow_dynamic_bash = false   # advanced opt-in; deny/ask and exact rules still take "
        "precedence");
  }
  // The helper returns a whole line, to which fixed adds the newline. The last argument is a
  // sample array together with its trailing comment. The order deny, allow, ask is only the order
  // of display; precedence is the one stated in the text above.
  w.fixed(renderRuleList(
      "deny", p.deny, "[\"Bash(rm -rf*)\", \"Bash(git push*)\"]   # hard-blocked in every mode"));
  w.fixed(renderRuleList("allow", p.allow,
                         "[\"Bash(go test:*)\", \"Bash(git status:*)\"]   # never prompted"));
  w.fixed(renderRuleList("ask", p.ask,
                         "[\"Edit(src/**)\"]   # force a prompt even if otherwise allowed"));
  w.blank();
}

void writeSandbox(Lines& w, const Config& c) {
  const SandboxConfig& s = c.sandbox;
  w.fixed("[sandbox]");
  w.fixed("# Confine tool blast radius. File-writers (write_file/edit_file/multi_edit/move_file)");
  w.fixed("# may only write under workspace_root (empty = current dir) and allow_write extras.");
  w.fixed("# bash = \"enforce\" jails each command in an OS sandbox when available;");
  w.fixed("# without one, bash execution is refused. Empty defaults to enforce on macOS/Linux.");
  w.fixed("# Windows has no OS-level Bash sandbox and fixes bash = \"off\".");
  w.fixed("# network allows sandboxed bash egress.");
  if (!s.workspace_root.empty()) {
    w.str("workspace_root = ", s.workspace_root);
  } else {
    w.fixed("# workspace_root = \"\"            # default: current working directory");
  }
  if (!s.allow_write.empty()) {
    w.live("allow_write = ", renderStringArray(s.allow_write));
  } else {
    w.fixed("# allow_write = [\"/tmp\"]          # extra dirs writers may also modify");
  }
  if (!s.forbid_read.empty()) {
    w.live("forbid_read = ", renderStringArray(s.forbid_read));
  } else {
    w.fixed("# forbid_read = []                  # dirs the agent cannot read or list");
  }
  // Writes the mode from the accessor and not the stored field, which may be empty. The line is
  // live in each scope.
  w.str("bash    = ", BashMode(&c));
  w.boolean("network = ", s.network);
  w.blank();
}

void writeStatusline(Lines& w, const Config& c) {
  w.fixed("[statusline]");
  w.fixed("# A custom status line: a command whose first stdout line replaces the built-in");
  w.fixed(
      "# data row. It receives {\"model\",\"contextUsed\",\"contextWindow\",\"cwd\"} as JSON on "
      "stdin.");
  // The command is optional: without one, the file carries just the table header and a commented
  // sample.
  if (!c.statusline.command.empty()) {
    w.str("command = ", c.statusline.command);
  } else {
    w.example("command = ", "\"my-statusline.sh\"");
  }
  w.blank();
}

// The browser front end's settings, kept in the user file when set.
void writeServe(Lines& w, const Config& c) {
  const ServeConfig& s = c.serve;
  // With nothing set, the function returns before the header and the file has no [serve] table. A
  // false behind_proxy counts as unset, so it does not bring the table in by itself.
  if (s.auth_mode.empty() && s.token.empty() && s.password_hash.empty() && !s.behind_proxy) return;
  w.fixed("[serve]   # browser front end (kestovan serve)");
  if (!s.auth_mode.empty()) w.str("auth_mode = ", s.auth_mode, "none|token|password");
  if (!s.token.empty()) w.str("token = ", s.token, "access token of the token mode");
  if (!s.password_hash.empty()) {
    w.str("password_hash = ", s.password_hash, "bcrypt hash of the password mode");
  }
  if (s.behind_proxy) w.fixed("behind_proxy = true   # served behind a reverse proxy");
  w.blank();
}

}  // namespace tmpl
}  // namespace

// Entry point of the template. The config passed in is only read, a null pointer means the
// built-in defaults, and the caller owns the returned string.
std::string RenderTOMLForScope(const Config* cfg, std::string_view scopeText) {
  using namespace tmpl;
  const Scope scope = parseScope(scopeText);
  // Serves both as the replacement for a null config and as the baseline for the project
  // comparisons. It must live as long as cfg, which may point to it.
  const Config defaults = Default();
  if (cfg == nullptr) cfg = &defaults;
  // Declared outside the condition because cfg may point into it for the rest of the function;
  // inside the branch it would be destroyed too early.
  Config projectView;
  // Comes after the null check, so the helper receives a real config. With a null input in project
  // scope, it works on the defaults.
  if (scope == Scope::kProject) cfg = projectScopedConfigForRender(cfg, projectView);
  // Bound only after both reassignments of cfg; binding earlier would render the unfiltered config
  // in project scope.
  const Config& c = *cfg;

  std::string out;
  // A size estimate that spares repeated growth; a wrong guess costs time but not correctness. Two
  // providers, one plugin, a 3000-byte prompt and no connections, hosts or servers give 12288 +
  // 2048 + 384 + 0 + 3000 = 17720 bytes.
  out.reserve(12288 + 1024 * c.providers.size() + 384 * c.plugins.size() +
              512 * (c.bot.connections.size() + c.remote.hosts.size() + c.lsp.servers.size()) +
              c.agent.system_prompt.size());
  Lines w(out);

  writeHeader(w, out);
  writeTopLevel(w, c, defaults, scope);
  // User and full scope write the table regardless. A project file gets it only when some field
  // differs, and then the whole table, not just the changed keys.
  if (scope != Scope::kProject || !sameUI(c.ui, defaults.ui)) writeUI(w, c, scope);
  if (scope == Scope::kProject) {
    writeProjectDesktop(w, c);
  } else {
    writeDesktop(w, c);
    writeTelemetryAndNotifications(w, c);
  }
  if (scope != Scope::kProject || !sameNetwork(c.network, defaults.network)) writeNetwork(w, c);
  if (scope != Scope::kProject || !sameEnvironment(c.environment, defaults.environment)) {
    // Appends straight to the string instead of through the line writer, which works because
    // neither side holds back text.
    renderEnvironmentConfig(out, c.environment.enabled, c.environment.tools);
  }
  writeAgent(w, out, c, defaults, scope);
  // The lists are compared as a whole. If one provider differs in a project, all of its providers
  // are written; if none differs, none is. An empty list writes nothing in any scope.
  if (scope != Scope::kProject || c.providers != defaults.providers) {
    for (const ProviderEntry& p : c.providers) writeProvider(w, p);
  }
  writeTools(w, c, scope);
  renderLSPConfig(out, c.lsp.enabled, c.lsp.servers);
  writeSkills(w, c);
  writePermissions(w, c);
  writeSandbox(w, c);
  writeStatusline(w, c);
  // The access settings of the browser front end stay out of project files, whatever the config
  // holds.
  if (scope != Scope::kProject) writeServe(w, c);
  // Must run last, as its sections are meant to follow the tables above. It gets the canonical
  // scope name and not the caller's text, so it sees one of three known words.
  renderTemplateTail(out, c, scopeName(scope));
  return out;
}

}  // namespace kestovan::config
