// The one configuration model of the system: the record Config with every section of
// "config.toml" / "kestovan.toml", the provider and MCP server declarations, the bot gateway and
// remote host tables, the built-in defaults, and decoding of a TOML document over a record.
//
// Fields that map onto TOML keys are named exactly as their keys (snake_case). Optional settings
// that the accessors tell apart from an explicit value are std::optional. Fields the loader keeps
// beside the file values are never read from or written to TOML.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "provider/types.h"

namespace kestovan::config {

using StringList = std::vector<std::string>;
using StringMap = std::map<std::string, std::string>;

// ---------------------------------------------------------------------------------------------
// Free-form TOML values (the `extra_body` table of a provider).

// Any TOML value: boolean, integer, float, string, array or table. Dates and times are kept as
// their TOML text.
struct AnyValue {
  using List = std::vector<AnyValue>;
  using Table = std::map<std::string, AnyValue>;

  std::variant<std::monostate, bool, int64_t, double, std::string, List, Table> value;

  AnyValue() = default;
  AnyValue(bool b) : value(b) {}                      // NOLINT(google-explicit-constructor)
  AnyValue(int64_t i) : value(i) {}                   // NOLINT(google-explicit-constructor)
  AnyValue(int i) : value(int64_t{i}) {}              // NOLINT(google-explicit-constructor)
  AnyValue(double d) : value(d) {}                    // NOLINT(google-explicit-constructor)
  AnyValue(std::string s) : value(std::move(s)) {}    // NOLINT(google-explicit-constructor)
  AnyValue(const char* s) : value(std::string(s)) {}  // NOLINT(google-explicit-constructor)
  AnyValue(List l) : value(std::move(l)) {}           // NOLINT(google-explicit-constructor)
  AnyValue(Table t) : value(std::move(t)) {}          // NOLINT(google-explicit-constructor)

  bool operator==(const AnyValue&) const = default;
};
using AnyMap = AnyValue::Table;

// JSON form of free-form values (for request bodies): tables become objects, arrays arrays,
// integers stay integers; an empty value is null.
base::Json ToJson(const AnyValue& v);
base::Json ToJson(const AnyMap& m);
// The reverse: objects become tables, arrays lists; null, which a TOML file cannot hold, is
// dropped from tables and lists (and is the empty value on its own). An object gives AnyMap's
// form, anything else an empty table.
AnyValue AnyValueFromJson(const base::Json& j);
AnyMap AnyMapFromJson(const base::Json& j);

// ---------------------------------------------------------------------------------------------
// Providers and MCP servers.

// Where a credential value came from.
struct CredentialSource {
  std::string Kind;  // "credentials", "project_env", "home_env", "environment"
  std::string Path;
  std::string Label;

  bool operator==(const CredentialSource&) const = default;
};

// Source kinds.
inline constexpr std::string_view CredentialSourceCredentials = "credentials";
inline constexpr std::string_view CredentialSourceProjectEnv = "project_env";
inline constexpr std::string_view CredentialSourceHomeEnv = "home_env";
inline constexpr std::string_view CredentialSourceEnvironment = "environment";
// Marks a provider entry whose key was withheld (config/credentials/credential_sources.h); never a
// real source.
inline constexpr std::string_view CredentialSourceWithheld = "withheld";

// One entry of a provider's `model_overrides`.
struct ProviderModelOverride {
  std::string reasoning_protocol;
  StringList supported_efforts;
  std::string default_effort;
  std::optional<bool> vision;
  int64_t context_window = 0;  // 0 or negative keeps the provider's

  bool operator==(const ProviderModelOverride&) const = default;
};

// One [[providers]] table.
struct ProviderEntry {
  std::string name;
  std::string kind;  // "openai", "anthropic", "responses", "dashscope-responses"
  std::string base_url;
  std::string chat_url;
  std::string model;  // older single-model form; used when `models` is empty
  StringList models;
  std::string models_url;
  std::string default_model;  // TOML key "default"
  std::string api_key_env;
  std::string preset_id;
  int64_t preset_version = 0;
  StringMap headers;
  AnyMap extra_body;
  bool auth_header = false;
  std::string responses_mode;
  std::optional<bool> responses_stateful;
  std::string balance_url;
  int64_t context_window = 0;
  std::optional<provider::Pricing> price;
  std::map<std::string, provider::Pricing> prices;
  std::string thinking;
  std::string effort;
  bool vision = false;
  std::optional<StringList> vision_models;  // absent is kept apart from empty
  std::string vision_detail;
  std::string reasoning_protocol;
  StringList supported_efforts;
  std::string default_effort;
  std::map<std::string, ProviderModelOverride> model_overrides;
  bool no_proxy = false;

  // Never in TOML: filled by key resolution, the price tables and model resolution.
  std::string resolved_api_key;
  CredentialSource api_key_source;
  std::string persisted_official_currency;
  std::optional<bool> model_vision_override;  // vision setting of the current model's override

  bool operator==(const ProviderEntry&) const = default;
};

// Where an MCP server declaration came from.
using MCPConfigSource = std::string;
inline constexpr std::string_view MCPSourceUserConfig = "user_config";
inline constexpr std::string_view MCPSourceProjectConfig = "project_config";
inline constexpr std::string_view MCPSourceProjectMCPJSON = "project_mcp_json";
inline constexpr std::string_view MCPSourceLegacyUserConfig = "legacy_user_config";
inline constexpr std::string_view MCPSourcePluginPackage = "plugin_package";

// True for the five known sources.
bool UserAuthorized(std::string_view source);
// True for "project_config" and "project_mcp_json".
bool ProjectScoped(std::string_view source);

// One MCP server declaration ([[plugins]], ".mcp.json", plugin packages).
struct PluginEntry {
  std::string name;
  std::string type;  // "stdio" (also empty), "http", "sse"
  std::string command;
  StringList args;
  StringMap env;
  std::string url;
  StringMap headers;
  int64_t startup_timeout_seconds = 0;
  int64_t call_timeout_seconds = 0;
  std::map<std::string, int64_t> tool_timeout_seconds;
  std::optional<bool> auto_start;
  std::string tier;  // retired; every load clears it

  // Never in TOML.
  MCPConfigSource source;
  StringMap expansion_env;  // project ".env" values of the declaring scope

  // `auto_start`, true when absent.
  bool ShouldAutoStart() const;
  // "eager" when the trimmed, lower-cased tier is "eager", else "background".
  std::string ResolvedTier() const;

  bool operator==(const PluginEntry&) const = default;
};

// ---------------------------------------------------------------------------------------------
// General sections.

struct UIConfig {
  std::string theme;
  std::string theme_style;
  std::string shortcut_layout;
  std::string close_behavior;
  bool show_reasoning = false;
  std::string cursor_shape;
};

struct CLIConfig {
  std::string update_channel;
};

struct DesktopConfig {
  std::string language;
  std::string currency;
  std::string layout_style;
  std::string theme;
  std::string theme_style;
  std::string external_opener;
  std::string close_behavior;
  std::string display_mode;
  std::string status_bar_style;
  StringList status_bar_items;
  std::string default_tool_approval_mode;
  std::optional<bool> check_updates;
  std::string update_channel;
  std::optional<bool> telemetry;
  std::optional<bool> metrics;
  std::optional<StringList> provider_access;  // absent means all providers
  bool expand_thinking = false;
  std::string conversation_width;
};

struct TelemetryConfig {
  std::string cli_metrics;
};

struct NotificationsConfig {
  bool enabled = false;
  bool turn_done = false;
  bool approval_request = false;
  bool ask_request = false;
};

struct AgentConfig {
  std::string system_prompt;
  std::string system_prompt_file;
  int64_t max_steps = 0;
  int64_t planner_max_steps = 0;
  double temperature = 0;
  std::string planner_model;
  std::string guardian_model;
  double guardian_temperature = 0;
  std::string recovery_model;
  double recovery_temperature = 0;
  std::string subagent_model;
  StringMap subagent_models;
  std::string subagent_effort;
  StringMap subagent_efforts;
  int64_t max_subagent_depth = 0;
  int64_t max_subagent_concurrency = 0;
  int64_t max_parallel_writers = 0;
  std::string output_style;
  std::string auto_plan;
  std::string reasoning_language;
  std::string auto_plan_classifier;
  double soft_compact_ratio = 0;
  double tool_result_snip_ratio = 0;
  double compact_ratio = 0;
  double compact_force_ratio = 0;
  std::optional<StringList> keep;  // absent is kept apart from empty
  int64_t recent_keep = 0;
  std::optional<bool> cold_resume_prune;
  StringList plan_mode_read_only_commands;
};

struct ToolsBackgroundJobsConfig {
  std::optional<int64_t> stalled_warning_seconds;
};

struct ToolsSearchConfig {
  std::string engine;
  std::string rg_path;
};

struct ToolsShellConfig {
  std::string prefer;
  std::string path;
};

struct ToolsConfig {
  StringList enabled;
  std::optional<int64_t> bash_timeout_seconds;
  std::optional<int64_t> mcp_startup_timeout_seconds;
  std::optional<int64_t> mcp_call_timeout_seconds;
  ToolsBackgroundJobsConfig background_jobs;
  ToolsSearchConfig search;
  ToolsShellConfig shell;
};

struct PermissionsConfig {
  std::string mode;
  StringList allow;
  StringList ask;
  StringList deny;
  bool allow_dynamic_bash = false;
};

struct SandboxConfig {
  std::string workspace_root;
  StringList allow_write;
  StringList forbid_read;
  std::string bash;
  bool network = false;
};

struct NetworkProxyConfig {
  std::string type;
  std::string server;
  int64_t port = 0;
  std::string username;
  std::string password;
};

struct NetworkConfig {
  std::string proxy_mode;
  std::string proxy_url;
  std::string no_proxy;
  NetworkProxyConfig proxy;
};

struct EnvironmentConfig {
  std::optional<bool> enabled;
  StringMap tools;  // tool name to the path of its program
};

struct SkillsConfig {
  StringList paths;
  StringList excluded_paths;
  StringList disabled_skills;
  int64_t max_depth = 0;
};

struct StatuslineConfig {
  std::string command;
};

struct LSPServer {
  std::string command;
  StringList args;
  StringMap env;
  std::string language_id;
  StringList extensions;
  std::string install_hint;

  bool operator==(const LSPServer&) const = default;
};

struct LSPConfig {
  bool enabled = false;
  std::map<std::string, LSPServer> servers;
};

struct ServeConfig {
  std::string auth_mode;
  std::string token;
  std::string password_hash;
  bool behind_proxy = false;
};

struct SecretsConfig {
  bool filter_subprocess_env = false;
  bool protect_sensitive_files = false;
};

// ---------------------------------------------------------------------------------------------
// Bot gateway.

struct BotSelfUserIDs {
  StringList qq;
  StringList feishu;
  StringList weixin;
};

struct BotControlConfig {
  bool enabled = false;
  std::string addr;
  std::string token_env;
};

struct BotPairingConfig {
  bool enabled = false;
  int64_t request_ttl_minutes = 0;
  int64_t max_pending_per_platform = 0;
};

struct BotAllowlist {
  bool enabled = false;
  bool allow_all = false;
  StringList qq_users;
  StringList feishu_users;
  StringList weixin_users;
  StringList qq_approvers;
  StringList feishu_approvers;
  StringList weixin_approvers;
  StringList qq_admins;
  StringList feishu_admins;
  StringList weixin_admins;
  StringList qq_groups;
  StringList feishu_groups;
  StringList weixin_groups;
};

struct BotAccessConfig {
  bool enabled = false;
  bool allow_all = false;
  bool pairing_enabled = false;
  StringList users;
  StringList groups;
  StringList approvers;
  StringList admins;

  bool operator==(const BotAccessConfig&) const = default;
};

struct QQBotConfig {
  bool enabled = false;
  std::string app_id;
  std::string app_secret_env;
  bool sandbox = false;
  std::string model;
  std::string tool_approval_mode;
  std::string workspace_root;
  BotAccessConfig access;
};

struct FeishuBotConfig {
  bool enabled = false;
  std::string domain;
  std::string app_id;
  std::string app_secret_env;
  std::string verification_token;
  std::string mode;
  int64_t webhook_port = 0;
  std::string webhook_host;  // the webhook's listen address; empty: 127.0.0.1
  bool require_mention = false;
  StringList outbound_media_roots;
};

struct WeixinBotConfig {
  bool enabled = false;
  std::string account_id;
  std::string token_env;
  std::string api_base;
};

struct BotRouteConfig {
  std::string connection_id;
  std::string platform;
  std::string chat_type;
  std::string chat_id;
  std::string user_id;
  std::string thread_id;
  std::string model;
  std::string tool_approval_mode;
  std::string workspace_root;

  bool operator==(const BotRouteConfig&) const = default;
};

struct BotConnectionCredential {
  std::string app_id;
  std::string app_secret_env;
  std::string account_id;
  std::string token_env;

  bool operator==(const BotConnectionCredential&) const = default;
};

struct BotConnectionSessionMapping {
  std::string remote_id;
  std::string session_id;
  std::string session_source;
  std::string chat_type;
  std::string user_id;
  std::string thread_id;
  std::string scope;
  std::string workspace_root;
  std::string updated_at;

  bool operator==(const BotConnectionSessionMapping&) const = default;
};

struct BotConnectionConfig {
  std::string id;
  std::string provider;
  std::string domain;
  std::string label;
  bool enabled = false;
  std::string status;
  std::string model;
  std::string tool_approval_mode;
  std::string workspace_root;
  BotAccessConfig access;
  BotConnectionCredential credential;
  std::vector<BotConnectionSessionMapping> session_mappings;
  std::string last_error;
  std::string created_at;
  std::string updated_at;

  bool operator==(const BotConnectionConfig&) const = default;
};

struct BotDesktopWatcherConfig {
  std::string platform;
  std::string connection_id;
  std::string domain;
  std::string chat_type;
  std::string chat_id;

  bool operator==(const BotDesktopWatcherConfig&) const = default;
};

struct BotConfig {
  bool enabled = false;
  std::string model;
  std::string tool_approval_mode;
  int64_t max_steps = 0;
  int64_t debounce_ms = 0;
  std::string queue_mode;
  int64_t queue_cap = 0;
  std::string queue_drop;
  bool ignore_self_messages = false;
  BotSelfUserIDs self_user_ids;
  BotControlConfig control;
  BotPairingConfig pairing;
  BotAllowlist allowlist;
  QQBotConfig qq;
  FeishuBotConfig feishu;
  WeixinBotConfig weixin;
  std::vector<BotRouteConfig> routes;
  std::vector<BotConnectionConfig> connections;
  std::vector<BotDesktopWatcherConfig> desktop_watchers;
};

// ---------------------------------------------------------------------------------------------
// Remote hosts.

struct RemoteForwardEntry {
  std::string type;  // "local" (-L) or "remote" (-R)
  std::string bind;
  std::string target;

  bool operator==(const RemoteForwardEntry&) const = default;
};

struct RemoteHostEntry {
  std::string name;
  std::string host;
  int64_t port = 0;
  std::string user;
  std::string identity_file;
  std::string passphrase_env;
  std::string password_env;
  std::string proxy_jump;
  std::string workspace;
  std::string serve_install;  // "auto", "npm", "upload", "never"
  bool use_ssh_config = false;
  std::vector<RemoteForwardEntry> forwards;

  bool operator==(const RemoteHostEntry&) const = default;
};

struct RemoteConfig {
  bool import_ssh_config = false;
  std::vector<RemoteHostEntry> hosts;
};

// ---------------------------------------------------------------------------------------------
// The configuration.

struct Config {
  int64_t config_version = 0;
  std::string default_model;
  std::string language;
  std::string credentials_store;
  UIConfig ui;
  CLIConfig cli;
  DesktopConfig desktop;
  TelemetryConfig telemetry;
  NotificationsConfig notifications;
  AgentConfig agent;
  std::vector<ProviderEntry> providers;
  ToolsConfig tools;
  PermissionsConfig permissions;
  SandboxConfig sandbox;
  NetworkConfig network;
  EnvironmentConfig environment;
  std::vector<PluginEntry> plugins;
  SkillsConfig skills;
  StatuslineConfig statusline;
  LSPConfig lsp;
  BotConfig bot;
  ServeConfig serve;
  SecretsConfig secrets;
  RemoteConfig remote;

  // Kept beside the file values; the loader fills them.
  StringMap provider_sources;  // trimmed provider name to "user" or "project"
  std::vector<ProviderEntry> shadowed_project_providers;
  std::string ignored_project_default_model;
  bool ignored_legacy_step_limits = false;
  StringMap expansion_env;  // project ".env" values, consulted after the process environment
  // Key paths the workspace's project file defined (also those whose values the load discards):
  // their values expand as project values (expandSetting).
  std::set<StringList> project_keys;
  StringMap plugin_package_owners;  // MCP server name to plugin package
  std::map<std::string, StringList> plugin_package_skill_owners;
  std::map<std::string, StringList> plugin_package_agent_owners;
  base::Error edit_load_error;
  StringList load_warnings;

  // Load-state getters.
  StringList LoadWarnings() const { return load_warnings; }
  bool HasLoadWarnings() const { return !load_warnings.empty(); }
  bool IgnoredLegacyAgentStepLimits() const { return ignored_legacy_step_limits; }
  const std::string& IgnoredProjectDefaultModel() const { return ignored_project_default_model; }
};

// The load-state getters for a configuration that may be absent: no warnings, false and empty
// for an absent one.
StringList LoadWarnings(const Config* cfg);
bool HasLoadWarnings(const Config* cfg);
bool IgnoredLegacyAgentStepLimits(const Config* cfg);
std::string IgnoredProjectDefaultModel(const Config* cfg);

// ---------------------------------------------------------------------------------------------
// Built-in values.

inline constexpr int64_t CurrentConfigVersion = 5;
inline constexpr std::string_view DefaultModelRef = "orcalume-flash";

// The built-in system prompt (three lines, 149 characters).
inline constexpr std::string_view BuiltinSystemPrompt =
    "You are Kestovan, a coding agent.\n"
    "Use the available tools when they help you complete the user's request.\n"
    "Keep changes focused and responses concise.";

// The default vendor's API base URL and balance endpoint (settings of the build).
inline constexpr std::string_view OfficialAPIBaseURL = "https://api.orcalume.com";
inline constexpr std::string_view OfficialBalanceURL = "https://api.orcalume.com/user/balance";
inline constexpr std::string_view OfficialAPIKeyEnv = "ORCALUME_API_KEY";
inline constexpr int64_t OfficialContextWindow = 1000000;

// The WeChat bot platform's API base URL (a setting of the build).
inline constexpr std::string_view DefaultWeixinAPIBase = "https://api.weixin.qq.com";

// The two official providers, "orcalume-flash" and "orcalume-pro", freshly built.
std::vector<ProviderEntry> OfficialProviders();

// A new configuration with every built-in default. Calls share nothing.
Config Default();

// ---------------------------------------------------------------------------------------------
// TOML decoding.

// What a decode saw. Key paths are the names from the document root, array positions left out
// (every [[providers]] table adds "providers", "name", ...).
struct DecodeMeta {
  // Every key the document defines, in document order (tables included, as written).
  std::vector<StringList> keys;
  // Keys the model has no field for; they are otherwise ignored.
  std::vector<StringList> undecoded;

  // Whether the document defines the key path: each name but the last is a table of the document,
  // nested in order, and the last is a key of the innermost table (of any value type).
  bool IsDefined(const StringList& path) const;
};

// Decodes the TOML text over `into`: keys present in the text replace values, absent keys keep
// them. A record table is applied key by key; a table of free keys (headers, subagent_models,
// lsp.servers, prices, ...) keeps the keys it does not write and replaces each key it writes as a
// whole; an array of tables replaces the list, each element decoded from zero. Unknown keys are
// recorded in the metadata and ignored. Syntax errors and values of the wrong type fail with
// "toml: ..." naming the line or the key path; `into` may then be partly updated, so callers
// decode into a copy when they must keep the original.
base::Result<DecodeMeta> DecodeTOML(std::string_view text, Config& into);

// A TOML document parsed once, to be decoded over several records (a configuration load decodes
// each file alone and over the effective record). Copies share the document.
class TOMLDocument {
 public:
  struct Tree;  // the parser's tree, known only to the decoder
  explicit TOMLDocument(std::shared_ptr<const Tree> tree) : tree_(std::move(tree)) {}
  const Tree& tree() const { return *tree_; }

  // The top-level string value of key; none when absent or not a string.
  std::optional<std::string> TopLevelString(std::string_view key) const;

 private:
  std::shared_ptr<const Tree> tree_;
};

// Parses TOML text; syntax errors fail as DecodeTOML reports them.
base::Result<TOMLDocument> ParseTOML(std::string_view text);
// DecodeTOML of a parsed document.
base::Result<DecodeMeta> DecodeTOML(const TOMLDocument& doc, Config& into);
// The same without collecting the document's keys (the returned metadata lists only the undecoded
// keys), for a caller that has them already.
base::Result<DecodeMeta> DecodeTOMLValues(const TOMLDocument& doc, Config& into);

}  // namespace kestovan::config
