// A configuration that sets nearly every key the template writes, in the forms the template
// writes them back unchanged: priced providers with model overrides, bot routes and connections,
// remote hosts with forwards, MCP servers of every source, language servers and environment
// tools. Shared by the template tests and the template benchmark.
#pragma once

#include <string>

#include "config/config.h"

namespace kestovan::config::testdata {

// Builds the gateway entry that richTemplateConfig() puts first in the provider list. The
// references of the form "gw/..." elsewhere in that configuration use its name, so renaming it
// here means changing them too. Each call returns a new value that a caller may modify freely.
inline ProviderEntry richGatewayProvider() {
  ProviderEntry p;
  p.name = "gw";
  p.kind = "openai";
  p.base_url = "https://gateway.example.test/v1";
  p.chat_url = "https://gateway.example.test/v1/chat";
  p.model = "stale-single-model";  // not written: the entry lists models
  p.models = {"claude-x", "gpt-y", "vision-z"};
  p.default_model = "claude-x";
  p.models_url = "https://gateway.example.test/v1/models";
  p.api_key_env = "GW_API_KEY";
  p.preset_id = "gateway";
  p.preset_version = 3;
  // The second header value contains double quotes, which a TOML basic string has to escape.
  p.headers = {{"User-Agent", "Kestovan"}, {"X-Team", "core \"blue\""}};
  // Covers a boolean, an integer, a fraction, a list and a nested table. The nested key "two
  // words" contains a space, so TOML accepts it only as a quoted key, while "tier" can stand bare.
  p.extra_body = {{"store", false},
                  {"n", 2},
                  {"top_p", 0.9},
                  {"stop", AnyValue::List{"a", "b"}},
                  {"metadata", AnyValue::Table{{"tier", "pro"}, {"two words", "x"}}}};
  p.balance_url = "https://gateway.example.test/balance";
  p.context_window = 200000;
  // The entry has a price of its own besides the per-model prices below. "vision-z" is listed in
  // models but has no price under its name.
  p.price = provider::Pricing{.CacheHit = 0.1, .Input = 1, .Output = 2, .Currency = "$"};
  // The extremes test number formatting: with six significant digits, 0.00001 would print as 1e-05
  // and 1234567.8 as 1.23457e+06, which loses digits. The yen sign adds a character outside ASCII.
  p.prices = {
      {"claude-x", {.CacheHit = 0.3, .Input = 3, .Output = 15, .Currency = "$"}},
      {"gpt-y", {.CacheHit = 0.00001, .Input = 1.25, .Output = 1234567.8, .Currency = "¥"}}};
  p.thinking = "enabled";
  p.effort = "high";
  p.vision_models = StringList{"vision-z"};
  p.vision_detail = "high";
  p.reasoning_protocol = "openai";
  p.supported_efforts = {"low", "medium", "high"};
  p.default_effort = "medium";
  // "claude-x" overrides several fields, and its window of 400000 differs from the entry's 200000,
  // so the two levels can be told apart. "gpt-y" sets only vision, and sets it to false, which has
  // to remain distinct from leaving it out.
  p.model_overrides = {{"claude-x",
                        {.reasoning_protocol = "orcalume",
                         .supported_efforts = {"low", "high"},
                         .default_effort = "high",
                         .vision = true,
                         .context_window = 400000}},
                       {"gpt-y", {.vision = false}}};
  p.no_proxy = true;
  // Set next to api_key_env so that a key copied into the output would be easy to spot by its
  // text; the file is meant to carry the variable name only.
  p.resolved_api_key = "sk-never-written";
  return p;
}

// Starts from the built-in defaults and overwrites them section by section, so a key not touched
// here keeps its default. The result is returned by value, and a test can change its copy without
// affecting another.
inline Config richTemplateConfig() {
  Config c = Default();
  c.default_model = "gw/claude-x";
  c.language = "zh";
  c.credentials_store = "keyring";

  // Assigning a braced list replaces the whole struct. A member left out takes its own member
  // initializer, not the value Default() had stored, so this differs from the field-by-field style
  // used for desktop and agent.
  c.ui = {.theme = "dark",
          .theme_style = "slate",
          .shortcut_layout = "desktop",
          .close_behavior = "",
          .show_reasoning = true,
          .cursor_shape = "block"};
  c.cli.update_channel = "beta";  // retired: never written

  // A reference, so the assignments below change c itself and leave the other desktop defaults in
  // place.
  DesktopConfig& d = c.desktop;
  d.language = "en";
  d.currency = "USD";
  d.layout_style = "creation";
  d.theme = "light";
  d.theme_style = "aurora";
  d.external_opener = "cursor";
  d.close_behavior = "quit";
  d.display_mode = "compact";
  d.status_bar_style = "icon";
  d.status_bar_items = {"model", "cost", "context"};
  d.default_tool_approval_mode = "yolo";
  d.check_updates = false;
  d.telemetry = false;
  d.metrics = true;
  // Both names match entries in c.providers below.
  d.provider_access = StringList{"gw", "local"};
  d.expand_thinking = true;
  d.conversation_width = "full";

  c.telemetry.cli_metrics = "off";
  c.notifications = {
      .enabled = true, .turn_done = true, .approval_request = false, .ask_request = true};

  AgentConfig& a = c.agent;
  // After C++ unescaping, the prompt holds two line feeds, three double quotes in a row and one
  // backslash. In a TOML multi-line basic string the quotes would end the text and the backslash
  // would start an escape, so both need care to survive a round trip.
  a.system_prompt = "You review code.\nKeep \"\"\" and back\\slashes as they are.\n";
  a.temperature = 0.3;
  a.guardian_model = "gw/guard";
  a.guardian_temperature = 0.2;
  a.recovery_model = "gw/recover";
  a.recovery_temperature = 0.1;
  a.reasoning_language = "en";
  // The four ratios are all different and rise from 0.45 through 0.55 and 0.75 to 0.92, so two
  // keys swapped in the output would show.
  a.soft_compact_ratio = 0.45;
  a.tool_result_snip_ratio = 0.55;
  a.compact_ratio = 0.75;
  a.compact_force_ratio = 0.92;
  a.keep = StringList{"errors", "user_marked"};
  a.recent_keep = 4;
  a.cold_resume_prune = false;
  a.plan_mode_read_only_commands = {"gh pr view"};
  a.planner_model = "gw/planner";
  a.subagent_model = "gw/sub";
  // One key is a single word, the other contains a space and must be quoted in TOML.
  a.subagent_models = {{"review", "gw/claude-x"}, {"security review", "gw/gpt-y"}};
  a.subagent_effort = "high";
  a.subagent_efforts = {{"task", "max"}};
  a.max_subagent_depth = 3;
  a.max_subagent_concurrency = 4;
  a.max_parallel_writers = 2;
  a.output_style = "concise";
  a.max_steps = 50;    // retired: never written
  a.auto_plan = "on";  // retired: never written

  // Covers the form with a single model, in contrast to the gateway entry, which lists several.
  ProviderEntry resp;
  resp.name = "resp";
  resp.kind = "responses";
  resp.base_url = "https://responses.example.test/v1";
  resp.model = "r-1";
  resp.default_model = "unused";  // not written: the entry lists no models
  resp.api_key_env = "RESP_API_KEY";
  resp.responses_mode = "stateful";
  resp.responses_stateful = true;
  // Only the input rate is nonzero, so this price also covers rates that are explicitly zero.
  resp.price = provider::Pricing{.CacheHit = 0, .Input = 0.5, .Output = 0, .Currency = "¥"};

  ProviderEntry claude;
  claude.name = "anth";
  claude.kind = "anthropic";
  claude.base_url = "https://anthropic-compatible.example.test";
  // A list with one element, which is a different form from setting model as "resp" does.
  claude.models = {"sonnet"};
  claude.api_key_env = "ANTH_API_KEY";
  claude.auth_header = true;
  claude.vision = true;
  // Assigns an empty list explicitly, whereas "local" leaves the field untouched.
  claude.vision_models = StringList{};
  // The field can be reset, so it has three states: true in "resp", false here, and unset in
  // "local".
  claude.responses_stateful = false;

  // The sparsest provider, with no key variable, no price and no entry in provider_sources.
  ProviderEntry local;
  local.name = "local";
  local.kind = "openai";
  local.base_url = "http://127.0.0.1:11434/v1";
  local.model = "qwen";

  // The entries are copied into the list, so later changes to a local variable do not reach it.
  c.providers = {richGatewayProvider(), resp, claude, local};
  // As a merged load records them: "resp" came from the user file and hid a project "resp".
  c.provider_sources = {{"gw", "project"}, {"resp", "user"}, {"anth", "project"}};
  // Keeps the name "resp" but changes the URL and clears responses_stateful, so the hidden project
  // entry can be told from the user entry that won.
  ProviderEntry projectResp = resp;
  projectResp.base_url = "https://project-responses.example.test/v1";
  projectResp.responses_stateful.reset();
  c.shadowed_project_providers = {projectResp};

  ToolsConfig& t = c.tools;
  t.enabled = {"read_file", "bash"};
  t.bash_timeout_seconds = 600;
  t.mcp_startup_timeout_seconds = 45;
  t.mcp_call_timeout_seconds = 900;
  t.background_jobs.stalled_warning_seconds = 1200;
  t.search = {.engine = "rg", .rg_path = "/usr/bin/rg"};
  t.shell = {.prefer = "bash", .path = "/bin/bash"};

  // The last deny rule contains both double quotes and a backslash, the two characters a basic
  // string must escape.
  c.permissions = {.mode = "allow",
                   .allow = {"Bash(go test:*)"},
                   .ask = {"Edit(src/**)"},
                   .deny = {"Bash(rm -rf*)", "Read(\"quoted\\path\")"},
                   .allow_dynamic_bash = true};
  c.sandbox = {.workspace_root = "/work/proj",
               .allow_write = {"/tmp"},
               .forbid_read = {"~/.ssh"},
               .bash = "off",
               .network = false};
  // The proxy URL and the separate proxy fields are both filled, with different schemes and ports,
  // so neither can pass for the other. The password is a literal ${PROXY_PASS} reference; nothing
  // expands it here.
  c.network = {.proxy_mode = "custom",
               .proxy_url = "socks5://127.0.0.1:1080",
               .no_proxy = "localhost,.corp",
               .proxy = {.type = "http",
                         .server = "proxy.local",
                         .port = 3128,
                         .username = "me",
                         .password = "${PROXY_PASS}"}};
  c.environment = {.enabled = false,
                   .tools = {{"go", "/usr/local/go/bin/go"}, {"Node", "/usr/bin/node"}}};

  // The six servers differ in source to exercise the scope filter: "user" selects "files" and
  // "plain", "project" selects "stripe" and "plain", and "full" selects all six.
  PluginEntry user;
  user.name = "files";
  user.command = "npx";
  user.args = {"-y", "@example/files", "${HOME}/docs"};
  user.env = {{"LOG_LEVEL", "debug"}};
  user.startup_timeout_seconds = 60;
  user.call_timeout_seconds = 600;
  // The entry of 1800 is enough to have the map written. The zero and the blank name would not be
  // enough by themselves.
  user.tool_timeout_seconds = {{"generate_video", 1800}, {"quick", 0}, {" ", 5}};
  // An explicit false is written. "stripe" sets true and "events" leaves it unset, so all three
  // states occur.
  user.auto_start = false;
  user.tier = "eager";  // retired: never written
  user.source = std::string(MCPSourceUserConfig);
  PluginEntry project;
  project.name = "stripe";
  project.type = "http";
  project.url = "https://mcp.stripe.example.test/";
  project.headers = {{"Authorization", "Bearer ${STRIPE_KEY}"}};
  project.auto_start = true;
  project.source = std::string(MCPSourceProjectConfig);
  PluginEntry mcpJSON;
  mcpJSON.name = "events";
  mcpJSON.type = "sse";
  mcpJSON.url = "http://127.0.0.1:9000/sse";
  mcpJSON.source = std::string(MCPSourceProjectMCPJSON);
  PluginEntry legacy;
  legacy.name = "legacy-notes";
  legacy.command = "notes-mcp";
  legacy.source = std::string(MCPSourceLegacyUserConfig);
  // Its only tool timeout is zero, so the tail renderer writes no tool_timeout_seconds line for
  // it.
  PluginEntry package;
  package.name = "pkg-search";
  package.command = "pkg-search-mcp";
  package.tool_timeout_seconds = {{"slow", 0}};
  package.source = std::string(MCPSourcePluginPackage);
  // The source stays empty, which makes this server appear in every scope.
  PluginEntry unsourced;
  unsourced.name = "plain";
  unsourced.command = "plain-mcp";
  c.plugins = {user, project, mcpJSON, legacy, package, unsourced};

  c.skills = {.paths = {"~/my-skills"},
              .excluded_paths = {"~/.agents/skills"},
              .disabled_skills = {"review", "lint"},
              .max_depth = 4};
  c.statusline.command = "~/bin/status.sh";
  // The first server is filled in, while the second has only a command and a name that needs a
  // quoted key.
  c.lsp = {.enabled = true,
           .servers = {{"go",
                        {.command = "gopls",
                         .args = {"serve"},
                         .env = {{"GOFLAGS", "-mod=mod"}},
                         .language_id = "go",
                         .extensions = {".go"},
                         .install_hint = "go install golang.org/x/tools/gopls@latest"}},
                       {"my server", {.command = "my-lsp"}}}};

  BotConfig& b = c.bot;
  b.enabled = true;
  b.model = "gw/claude-x";
  b.tool_approval_mode = "auto";
  b.self_user_ids.qq = {"10001"};
  b.control = {.enabled = true, .addr = "127.0.0.1:40000", .token_env = "BOT_TOKEN"};
  // Only two of the lists are filled. The tail renderer still writes a line for each of the
  // others.
  b.allowlist.qq_users = {"u1", "u2"};
  b.allowlist.feishu_admins = {"ou_admin"};
  b.qq.enabled = true;
  b.qq.app_id = "qq-app";
  b.qq.model = "gw/gpt-y";
  b.qq.access = {.allow_all = true, .users = {"u1"}};
  b.feishu.outbound_media_roots = {"/srv/media"};
  // The first route is tied to "conn-1", which must match the id of the connection below; the
  // second names no connection and selects by user instead.
  b.routes = {{.connection_id = "conn-1",
               .platform = "feishu",
               .chat_type = "group",
               .chat_id = "oc_1",
               .model = "gw/claude-x",
               .workspace_root = "/work/proj"},
              {.platform = "qq", .user_id = "u2", .tool_approval_mode = "yolo"}};
  b.desktop_watchers = {{.platform = "feishu",
                         .connection_id = "conn-1",
                         .domain = "lark",
                         .chat_type = "p2p",
                         .chat_id = "oc_2"}};
  BotConnectionConfig conn;
  conn.id = "conn-1";
  conn.provider = "feishu";
  conn.domain = "lark";
  conn.label = "Team \"core\"";
  conn.enabled = true;
  conn.status = "connected";
  conn.model = "gw/claude-x";
  conn.access = {.enabled = true, .pairing_enabled = true, .groups = {"oc_1"}, .admins = {"a"}};
  // Holds the name of the secret's environment variable, not the secret.
  conn.credential = {.app_id = "cli_1", .app_secret_env = "FEISHU_CONN_1_SECRET"};
  // The second mapping has no field set. It covers a default element inside a list that is not
  // empty.
  conn.session_mappings = {{.remote_id = "oc_1",
                            .session_id = "s-1",
                            .chat_type = "group",
                            .updated_at = "2026-01-02T03:04:05Z"},
                           {}};
  conn.last_error = "timeout";
  conn.created_at = "2026-01-01T00:00:00Z";
  // Leaves model, last_error and the timestamps unset, so their optional lines drop out, and uses
  // an account id with a token variable where "conn-1" uses an app id.
  BotConnectionConfig wx;
  wx.id = "conn-2";
  wx.provider = "weixin";
  wx.credential = {.account_id = "wx-acc", .token_env = "WX_TOKEN"};
  b.connections = {conn, wx};

  c.serve = {
      .auth_mode = "token", .token = "serve-token", .password_hash = "", .behind_proxy = true};
  // Both switches are on because the tail renderer writes them as live lines only when true.
  c.secrets = {.filter_subprocess_env = true, .protect_sensitive_files = true};
  c.remote.import_ssh_config = true;
  // "box" sets nearly all optional fields and has two forwards, one binding an address with a port
  // and one a bare port. "min" has only the name and host, so it covers a host without optional
  // fields.
  c.remote.hosts = {
      {.name = "box",
       .host = "box.example.test",
       .port = 2222,
       .user = "dev",
       .identity_file = "~/.ssh/id_ed25519",
       .passphrase_env = "BOX_PASSPHRASE",
       .proxy_jump = "bastion",
       .workspace = "/home/dev/proj",
       .serve_install = "npm",
       .use_ssh_config = true,
       .forwards = {{.type = "local", .bind = "127.0.0.1:8080", .target = "127.0.0.1:80"},
                    {.type = "remote", .bind = "9000", .target = "localhost:9000"}}},
      {.name = "min", .host = "10.0.0.2"}};
  return c;
}

}  // namespace kestovan::config::testdata
