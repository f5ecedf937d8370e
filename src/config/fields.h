// The TOML keys of every configuration record, in the order they are documented and written.
// `Fields(record, visit)` calls visit(key, member) for each key; the decoder, the renderer and the
// tests walk the model through it, so a key is named in exactly one place.
#pragma once

#include <concepts>
#include <string_view>
#include <type_traits>

#include "config/config.h"

namespace kestovan::config::fields {

// C is T or const T.
template <class C, class T>
concept RecordOf = std::same_as<std::remove_const_t<C>, T>;

// Each overload here takes the same two parameters, so the RecordOf constraint alone picks one. C
// is deduced as const for a const record, and the members reach the visitor with that constness: a
// decoder can assign through them, while a renderer can work on a const record. v is called as an
// lvalue and not forwarded, since one visitor serves the whole list. Its return value is dropped,
// so a visitor cannot stop the walk early.
template <RecordOf<provider::Pricing> C, class V>
void Fields(C& c, V&& v) {
  // Pricing capitalises its members, so the TOML spelling cannot be taken from the member name and
  // is fixed by the literal: cache_hit stands for CacheHit.
  v("cache_hit", c.CacheHit);
  v("input", c.Input);
  v("output", c.Output);
  v("currency", c.Currency);
}

// These keys also appear in ProviderEntry under the same names, but the two lists are independent:
// a key added, renamed or moved in one leaves the other as it was.
template <RecordOf<ProviderModelOverride> C, class V>
void Fields(C& c, V&& v) {
  v("reasoning_protocol", c.reasoning_protocol);
  v("supported_efforts", c.supported_efforts);
  v("default_effort", c.default_effort);
  v("vision", c.vision);
  v("context_window", c.context_window);
}

// The walk goes one level deep. Members such as headers, price and model_overrides are handed over
// whole, and a visitor that wants what lies inside must go into them itself.
template <RecordOf<ProviderEntry> C, class V>
void Fields(C& c, V&& v) {
  // InspectConfigFileDeclarations trims this name, leaves out an empty one and counts a repeat
  // once. The walk itself applies no such rule and passes the member as it is.
  v("name", c.name);
  v("kind", c.kind);
  v("base_url", c.base_url);
  v("chat_url", c.chat_url);
  // model and models are separate members, as are price and prices below. A generic visitor may
  // accept either, so a key paired with the wrong one can still compile; check the pair by eye
  // when editing.
  v("model", c.model);
  v("models", c.models);
  v("models_url", c.models_url);
  // The key and the member differ here because default is a C++ keyword and cannot name a member.
  // Config spells its own key default_model in full, so the two spellings are not interchangeable.
  v("default", c.default_model);
  v("api_key_env", c.api_key_env);
  v("preset_id", c.preset_id);
  v("preset_version", c.preset_version);
  v("headers", c.headers);
  v("extra_body", c.extra_body);
  v("auth_header", c.auth_header);
  v("responses_mode", c.responses_mode);
  v("responses_stateful", c.responses_stateful);
  v("balance_url", c.balance_url);
  v("context_window", c.context_window);
  v("price", c.price);
  v("prices", c.prices);
  v("thinking", c.thinking);
  v("effort", c.effort);
  v("vision", c.vision);
  v("vision_models", c.vision_models);
  v("vision_detail", c.vision_detail);
  v("reasoning_protocol", c.reasoning_protocol);
  v("supported_efforts", c.supported_efforts);
  v("default_effort", c.default_effort);
  v("model_overrides", c.model_overrides);
  v("no_proxy", c.no_proxy);
}

// The three timeouts are separate keys that carry their unit in the name. The list gives them no
// default and no precedence over one another.
template <RecordOf<PluginEntry> C, class V>
void Fields(C& c, V&& v) {
  v("name", c.name);
  v("type", c.type);
  v("command", c.command);
  v("args", c.args);
  v("env", c.env);
  v("url", c.url);
  v("headers", c.headers);
  v("startup_timeout_seconds", c.startup_timeout_seconds);
  v("call_timeout_seconds", c.call_timeout_seconds);
  v("tool_timeout_seconds", c.tool_timeout_seconds);
  v("auto_start", c.auto_start);
  v("tier", c.tier);
}

// theme, theme_style and close_behavior are keys of DesktopConfig too. They are members of
// different records, so setting one under [ui] does not set its namesake under [desktop].
template <RecordOf<UIConfig> C, class V>
void Fields(C& c, V&& v) {
  v("theme", c.theme);
  v("theme_style", c.theme_style);
  v("shortcut_layout", c.shortcut_layout);
  v("close_behavior", c.close_behavior);
  v("show_reasoning", c.show_reasoning);
  v("cursor_shape", c.cursor_shape);
}

// A key is unique only within its record: DesktopConfig has an update_channel as well. A visitor
// that reports or looks up keys therefore has to keep track of the table it is in.
template <RecordOf<CLIConfig> C, class V>
void Fields(C& c, V&& v) {
  v("update_channel", c.update_channel);
}

template <RecordOf<DesktopConfig> C, class V>
void Fields(C& c, V&& v) {
  v("language", c.language);
  v("currency", c.currency);
  v("layout_style", c.layout_style);
  v("theme", c.theme);
  v("theme_style", c.theme_style);
  v("external_opener", c.external_opener);
  v("close_behavior", c.close_behavior);
  v("display_mode", c.display_mode);
  v("status_bar_style", c.status_bar_style);
  v("status_bar_items", c.status_bar_items);
  v("default_tool_approval_mode", c.default_tool_approval_mode);
  v("check_updates", c.check_updates);
  v("update_channel", c.update_channel);
  v("telemetry", c.telemetry);
  v("metrics", c.metrics);
  // InspectConfigFileDeclarations asks for the path desktop, provider_access with string literals
  // of its own, so renaming this key, or desktop in Config, means changing that call and its tests
  // too.
  v("provider_access", c.provider_access);
  v("expand_thinking", c.expand_thinking);
  v("conversation_width", c.conversation_width);
}

template <RecordOf<TelemetryConfig> C, class V>
void Fields(C& c, V&& v) {
  v("cli_metrics", c.cli_metrics);
}

// The walk does not look at values: turn_done and the keys after it are visited even when enabled
// is false, so switching the section off does not hide its settings from a visitor.
template <RecordOf<NotificationsConfig> C, class V>
void Fields(C& c, V&& v) {
  v("enabled", c.enabled);
  v("turn_done", c.turn_done);
  v("approval_request", c.approval_request);
  v("ask_request", c.ask_request);
}

template <RecordOf<AgentConfig> C, class V>
void Fields(C& c, V&& v) {
  v("system_prompt", c.system_prompt);
  v("system_prompt_file", c.system_prompt_file);
  v("max_steps", c.max_steps);
  v("planner_max_steps", c.planner_max_steps);
  v("temperature", c.temperature);
  v("planner_model", c.planner_model);
  v("guardian_model", c.guardian_model);
  v("guardian_temperature", c.guardian_temperature);
  v("recovery_model", c.recovery_model);
  v("recovery_temperature", c.recovery_temperature);
  v("subagent_model", c.subagent_model);
  v("subagent_models", c.subagent_models);
  v("subagent_effort", c.subagent_effort);
  v("subagent_efforts", c.subagent_efforts);
  v("max_subagent_depth", c.max_subagent_depth);
  v("max_subagent_concurrency", c.max_subagent_concurrency);
  v("max_parallel_writers", c.max_parallel_writers);
  v("output_style", c.output_style);
  v("auto_plan", c.auto_plan);
  v("reasoning_language", c.reasoning_language);
  v("auto_plan_classifier", c.auto_plan_classifier);
  // The four ratios are passed on without a check of their range or of their order relative to
  // each other. A rule that ties them together has to be applied to the finished record, since a
  // visitor sees one member at a time.
  v("soft_compact_ratio", c.soft_compact_ratio);
  v("tool_result_snip_ratio", c.tool_result_snip_ratio);
  v("compact_ratio", c.compact_ratio);
  v("compact_force_ratio", c.compact_force_ratio);
  v("keep", c.keep);
  v("recent_keep", c.recent_keep);
  v("cold_resume_prune", c.cold_resume_prune);
  v("plan_mode_read_only_commands", c.plan_mode_read_only_commands);
}

template <RecordOf<ToolsBackgroundJobsConfig> C, class V>
void Fields(C& c, V&& v) {
  v("stalled_warning_seconds", c.stalled_warning_seconds);
}

template <RecordOf<ToolsSearchConfig> C, class V>
void Fields(C& c, V&& v) {
  v("engine", c.engine);
  v("rg_path", c.rg_path);
}

template <RecordOf<ToolsShellConfig> C, class V>
void Fields(C& c, V&& v) {
  v("prefer", c.prefer);
  v("path", c.path);
}

template <RecordOf<ToolsConfig> C, class V>
void Fields(C& c, V&& v) {
  v("enabled", c.enabled);
  v("bash_timeout_seconds", c.bash_timeout_seconds);
  v("mcp_startup_timeout_seconds", c.mcp_startup_timeout_seconds);
  v("mcp_call_timeout_seconds", c.mcp_call_timeout_seconds);
  // TOML gives a plain key to the last table header above it. Where these three are written as
  // tables, a new plain key of [tools] has to come before them or it would land inside one of
  // them.
  v("background_jobs", c.background_jobs);
  v("search", c.search);
  v("shell", c.shell);
}

// allow, ask, deny is the order of writing. It does not say which list wins when several match.
template <RecordOf<PermissionsConfig> C, class V>
void Fields(C& c, V&& v) {
  v("mode", c.mode);
  v("allow", c.allow);
  v("ask", c.ask);
  v("deny", c.deny);
  v("allow_dynamic_bash", c.allow_dynamic_bash);
}

template <RecordOf<SandboxConfig> C, class V>
void Fields(C& c, V&& v) {
  v("workspace_root", c.workspace_root);
  v("allow_write", c.allow_write);
  v("forbid_read", c.forbid_read);
  v("bash", c.bash);
  v("network", c.network);
}

template <RecordOf<NetworkProxyConfig> C, class V>
void Fields(C& c, V&& v) {
  v("type", c.type);
  v("server", c.server);
  v("port", c.port);
  v("username", c.username);
  v("password", c.password);
}

// no_proxy is also a key of ProviderEntry, where it is a member of each entry and not of this
// section.
template <RecordOf<NetworkConfig> C, class V>
void Fields(C& c, V&& v) {
  v("proxy_mode", c.proxy_mode);
  v("proxy_url", c.proxy_url);
  v("no_proxy", c.no_proxy);
  v("proxy", c.proxy);
}

template <RecordOf<EnvironmentConfig> C, class V>
void Fields(C& c, V&& v) {
  v("enabled", c.enabled);
  v("tools", c.tools);
}

template <RecordOf<SkillsConfig> C, class V>
void Fields(C& c, V&& v) {
  v("paths", c.paths);
  v("excluded_paths", c.excluded_paths);
  v("disabled_skills", c.disabled_skills);
  v("max_depth", c.max_depth);
}

// A record with a single key still goes through the visitor, so command stays a named key of its
// table and further keys can be added without changing the form of the file.
template <RecordOf<StatuslineConfig> C, class V>
void Fields(C& c, V&& v) {
  v("command", c.command);
}

template <RecordOf<LSPServer> C, class V>
void Fields(C& c, V&& v) {
  v("command", c.command);
  v("args", c.args);
  v("env", c.env);
  v("language_id", c.language_id);
  v("extensions", c.extensions);
  v("install_hint", c.install_hint);
}

template <RecordOf<LSPConfig> C, class V>
void Fields(C& c, V&& v) {
  v("enabled", c.enabled);
  v("servers", c.servers);
}

template <RecordOf<ServeConfig> C, class V>
void Fields(C& c, V&& v) {
  v("auth_mode", c.auth_mode);
  v("token", c.token);
  v("password_hash", c.password_hash);
  v("behind_proxy", c.behind_proxy);
}

template <RecordOf<SecretsConfig> C, class V>
void Fields(C& c, V&& v) {
  v("filter_subprocess_env", c.filter_subprocess_env);
  v("protect_sensitive_files", c.protect_sensitive_files);
}

// One key per platform, matching the qq, feishu and weixin keys of BotConfig. A further platform
// needs an entry in both lists and its own set of keys in BotAllowlist.
template <RecordOf<BotSelfUserIDs> C, class V>
void Fields(C& c, V&& v) {
  v("qq", c.qq);
  v("feishu", c.feishu);
  v("weixin", c.weixin);
}

template <RecordOf<BotControlConfig> C, class V>
void Fields(C& c, V&& v) {
  v("enabled", c.enabled);
  v("addr", c.addr);
  v("token_env", c.token_env);
}

template <RecordOf<BotPairingConfig> C, class V>
void Fields(C& c, V&& v) {
  v("enabled", c.enabled);
  v("request_ttl_minutes", c.request_ttl_minutes);
  v("max_pending_per_platform", c.max_pending_per_platform);
}

// Users, approvers, admins and groups each have one key per platform, which makes twelve keys
// beside the two switches. A further platform would add four, one in each group.
template <RecordOf<BotAllowlist> C, class V>
void Fields(C& c, V&& v) {
  v("enabled", c.enabled);
  v("allow_all", c.allow_all);
  v("qq_users", c.qq_users);
  v("feishu_users", c.feishu_users);
  v("weixin_users", c.weixin_users);
  v("qq_approvers", c.qq_approvers);
  v("feishu_approvers", c.feishu_approvers);
  v("weixin_approvers", c.weixin_approvers);
  v("qq_admins", c.qq_admins);
  v("feishu_admins", c.feishu_admins);
  v("weixin_admins", c.weixin_admins);
  v("qq_groups", c.qq_groups);
  v("feishu_groups", c.feishu_groups);
  v("weixin_groups", c.weixin_groups);
}

// Holds the same four kinds of list as BotAllowlist but without a platform prefix, and in another
// order: groups comes second here and last there. Each record is written in its own order.
template <RecordOf<BotAccessConfig> C, class V>
void Fields(C& c, V&& v) {
  v("enabled", c.enabled);
  v("allow_all", c.allow_all);
  v("pairing_enabled", c.pairing_enabled);
  v("users", c.users);
  v("groups", c.groups);
  v("approvers", c.approvers);
  v("admins", c.admins);
}

// Unlike the Feishu and Weixin records, this one lists model, tool_approval_mode, workspace_root
// and access. Code that treats the three platforms alike cannot count on those keys.
template <RecordOf<QQBotConfig> C, class V>
void Fields(C& c, V&& v) {
  v("enabled", c.enabled);
  v("app_id", c.app_id);
  v("app_secret_env", c.app_secret_env);
  v("sandbox", c.sandbox);
  v("model", c.model);
  v("tool_approval_mode", c.tool_approval_mode);
  v("workspace_root", c.workspace_root);
  v("access", c.access);
}

template <RecordOf<FeishuBotConfig> C, class V>
void Fields(C& c, V&& v) {
  v("enabled", c.enabled);
  v("domain", c.domain);
  v("app_id", c.app_id);
  v("app_secret_env", c.app_secret_env);
  v("verification_token", c.verification_token);
  v("mode", c.mode);
  v("webhook_port", c.webhook_port);
  v("webhook_host", c.webhook_host);
  v("require_mention", c.require_mention);
  v("outbound_media_roots", c.outbound_media_roots);
}

template <RecordOf<WeixinBotConfig> C, class V>
void Fields(C& c, V&& v) {
  v("enabled", c.enabled);
  v("account_id", c.account_id);
  v("token_env", c.token_env);
  v("api_base", c.api_base);
}

template <RecordOf<BotRouteConfig> C, class V>
void Fields(C& c, V&& v) {
  v("connection_id", c.connection_id);
  v("platform", c.platform);
  v("chat_type", c.chat_type);
  v("chat_id", c.chat_id);
  v("user_id", c.user_id);
  v("thread_id", c.thread_id);
  v("model", c.model);
  v("tool_approval_mode", c.tool_approval_mode);
  v("workspace_root", c.workspace_root);
}

// Combines keys that the platform records keep apart: app_id and app_secret_env occur in the QQ
// and Feishu records, account_id and token_env in the Weixin one.
template <RecordOf<BotConnectionCredential> C, class V>
void Fields(C& c, V&& v) {
  v("app_id", c.app_id);
  v("app_secret_env", c.app_secret_env);
  v("account_id", c.account_id);
  v("token_env", c.token_env);
}

template <RecordOf<BotConnectionSessionMapping> C, class V>
void Fields(C& c, V&& v) {
  v("remote_id", c.remote_id);
  v("session_id", c.session_id);
  v("session_source", c.session_source);
  v("chat_type", c.chat_type);
  v("user_id", c.user_id);
  v("thread_id", c.thread_id);
  v("scope", c.scope);
  v("workspace_root", c.workspace_root);
  v("updated_at", c.updated_at);
}

template <RecordOf<BotConnectionConfig> C, class V>
void Fields(C& c, V&& v) {
  v("id", c.id);
  v("provider", c.provider);
  v("domain", c.domain);
  v("label", c.label);
  v("enabled", c.enabled);
  v("status", c.status);
  v("model", c.model);
  v("tool_approval_mode", c.tool_approval_mode);
  v("workspace_root", c.workspace_root);
  v("access", c.access);
  v("credential", c.credential);
  v("session_mappings", c.session_mappings);
  v("last_error", c.last_error);
  v("created_at", c.created_at);
  v("updated_at", c.updated_at);
}

// Shares its keys with BotRouteConfig except for domain, and puts platform before connection_id
// where the route does the reverse.
template <RecordOf<BotDesktopWatcherConfig> C, class V>
void Fields(C& c, V&& v) {
  v("platform", c.platform);
  v("connection_id", c.connection_id);
  v("domain", c.domain);
  v("chat_type", c.chat_type);
  v("chat_id", c.chat_id);
}

template <RecordOf<BotConfig> C, class V>
void Fields(C& c, V&& v) {
  v("enabled", c.enabled);
  v("model", c.model);
  v("tool_approval_mode", c.tool_approval_mode);
  v("max_steps", c.max_steps);
  v("debounce_ms", c.debounce_ms);
  v("queue_mode", c.queue_mode);
  v("queue_cap", c.queue_cap);
  v("queue_drop", c.queue_drop);
  v("ignore_self_messages", c.ignore_self_messages);
  v("self_user_ids", c.self_user_ids);
  v("control", c.control);
  v("pairing", c.pairing);
  v("allowlist", c.allowlist);
  v("qq", c.qq);
  v("feishu", c.feishu);
  v("weixin", c.weixin);
  v("routes", c.routes);
  v("connections", c.connections);
  v("desktop_watchers", c.desktop_watchers);
}

template <RecordOf<RemoteForwardEntry> C, class V>
void Fields(C& c, V&& v) {
  v("type", c.type);
  v("bind", c.bind);
  v("target", c.target);
}

// use_ssh_config belongs to a single host, whereas import_ssh_config in RemoteConfig belongs to
// the whole section. Neither key stands in for the other.
template <RecordOf<RemoteHostEntry> C, class V>
void Fields(C& c, V&& v) {
  v("name", c.name);
  v("host", c.host);
  v("port", c.port);
  v("user", c.user);
  v("identity_file", c.identity_file);
  v("passphrase_env", c.passphrase_env);
  v("password_env", c.password_env);
  v("proxy_jump", c.proxy_jump);
  v("workspace", c.workspace);
  v("serve_install", c.serve_install);
  v("use_ssh_config", c.use_ssh_config);
  v("forwards", c.forwards);
}

template <RecordOf<RemoteConfig> C, class V>
void Fields(C& c, V&& v) {
  v("import_ssh_config", c.import_ssh_config);
  v("hosts", c.hosts);
}

// The root of a full walk. A visitor that calls Fields again on members that are records builds a
// nested path from the keys it passes, for example desktop and then provider_access.
template <RecordOf<Config> C, class V>
void Fields(C& c, V&& v) {
  v("config_version", c.config_version);
  v("default_model", c.default_model);
  // Has to be written before the first table header: below [desktop], TOML would read the same
  // line as the language key of DesktopConfig.
  v("language", c.language);
  v("credentials_store", c.credentials_store);
  v("ui", c.ui);
  v("cli", c.cli);
  v("desktop", c.desktop);
  v("telemetry", c.telemetry);
  v("notifications", c.notifications);
  v("agent", c.agent);
  v("providers", c.providers);
  v("tools", c.tools);
  v("permissions", c.permissions);
  v("sandbox", c.sandbox);
  v("network", c.network);
  v("environment", c.environment);
  v("plugins", c.plugins);
  v("skills", c.skills);
  v("statusline", c.statusline);
  v("lsp", c.lsp);
  v("bot", c.bot);
  v("serve", c.serve);
  v("secrets", c.secrets);
  v("remote", c.remote);
}

// A type whose TOML keys Fields lists.
template <class T>
concept Record = requires(T& t) {
  // Satisfied when an overload accepts T, const or not. The lambda takes auto& so that it fits
  // both. Only the call is checked, and a type derived from a record does not qualify, because
  // RecordOf compares the exact type.
  Fields(t, [](std::string_view, auto&) {});
};

}  // namespace kestovan::config::fields
