// The closing sections of the configuration template: the bot gateway, [secrets], [remote] and
// the MCP server declarations.
#include <string>
#include <string_view>

#include "base/format.h"
#include "config/config.h"
#include "config/edit/render_values.h"
#include "config/edit/template.h"

namespace kestovan::config {
namespace {

// Line builders: every line ends with a line feed. `head` is the key with its alignment, the
// value follows " = " (heads given with their own "= " spacing use the *Raw forms).

void putLine(std::string& out, std::string_view text) {
  // The text may begin with a line feed of its own: "\n[bot.qq]" gives a blank line and then the
  // header.
  out += text;
  out.push_back('\n');
}

// The value goes out exactly as given, so it must already be valid TOML: a quoted string, number,
// boolean, array or inline table. The comment must not contain a line feed, or its remainder would
// be read as configuration. For example, head "enabled", value "true" and comment "x" give
// `enabled = true   # x`.
void putValue(std::string& out, std::string_view head, std::string_view value,
              std::string_view comment = {}) {
  out += head;
  out += " = ";
  out += value;
  if (!comment.empty()) {
    out += "   # ";
    out += comment;
  }
  out.push_back('\n');
}

// Quotes the raw value before handing it on, so callers must pass unquoted text. An empty value
// still gets its line.
void putString(std::string& out, std::string_view head, std::string_view value,
               std::string_view comment = {}) {
  putValue(out, head, renderTOMLQuoted(value), comment);
}

void putBool(std::string& out, std::string_view head, bool value, std::string_view comment = {}) {
  putValue(out, head, value ? "true" : "false", comment);
}

// Takes no comment text; callers that need an explanation put a comment line above it.
void putInt(std::string& out, std::string_view head, int64_t value) {
  putValue(out, head, std::to_string(value));
}

// A commented example: "# " and the live line with the example value.
void putExample(std::string& out, std::string_view head, std::string_view example,
                std::string_view comment = {}) {
  // The marker is written first and the normal line after it, which comments out the whole example
  // because putString() ends after a single line.
  out += "# ";
  putString(out, head, example, comment);
}

// "key = value", or the commented example for a key without a value. A commented key reads
// back as its built-in default, so the example stands only where that default is the same unset
// value; an empty or non-positive value the default does not share is the user's setting and is
// written live (an empty token_env, say, must not come back as the default variable name).
void putStringOrExample(std::string& out, std::string_view head, std::string_view value,
                        std::string_view builtin, std::string_view liveComment,
                        std::string_view example, std::string_view exampleComment = {}) {
  // Both must be empty. With a default of "ask", an empty value is written live as an empty
  // string, because a commented line would bring "ask" back on the next load. With an empty
  // default, the commented example loses nothing.
  if (value.empty() && builtin.empty()) {
    putExample(out, head, example, exampleComment);
  } else {
    putString(out, head, value, liveComment);
  }
}

// The same for a count.
void putIntOrExample(std::string& out, std::string_view head, int64_t value, int64_t builtin,
                     int64_t example) {
  // With value 0, default 0 and example 20 the line is "# queue_cap = 20". With value 0 and
  // default 20 it is "queue_cap = 0". A positive value is written live even when it equals the
  // default.
  if (value <= 0 && value == builtin) {
    out += "# ";
    putInt(out, head, example);
  } else {
    putInt(out, head, value);
  }
}

// Tests for emptiness only, so a value made of blanks is written as it is, unlike in
// putTrimmedIfSet(). A dropped key leaves no example behind.
void putStringIfSet(std::string& out, std::string_view head, std::string_view value,
                    std::string_view comment = {}) {
  if (!value.empty()) putString(out, head, value, comment);
}

// Trimmed, and only when not blank.
void putTrimmedIfSet(std::string& out, std::string_view head, std::string_view value) {
  // The trimmed text is also what gets written, so surrounding blanks in the setting do not reach
  // the file.
  const std::string_view v = base::TrimSpace(value);
  if (!v.empty()) putString(out, head, v);
}

// Writes the line even for an empty list; callers that want it left out check first.
void putStringListLine(std::string& out, std::string_view head, const StringList& list) {
  putValue(out, head, renderStringArray(list));
}

// "access = { ... }" unless the access list sets nothing.
void putAccessIfSet(std::string& out, const BotAccessConfig& access) {
  // The renderer returns empty text when there is nothing to write, and that alone decides whether
  // the key appears.
  if (std::string text = renderBotAccess(access); !text.empty()) putValue(out, "access", text);
}

// `builtin` is the bot table of the built-in defaults.
void renderBotTables(std::string& out, const BotConfig& bot, const BotConfig& builtin) {
  // The plain keys of [bot] must all come before the first sub-table, since TOML assigns a key to
  // the most recent header. A new [bot] key added after [bot.self_user_ids] would land in that
  // table instead.
  putLine(out, "# Bot gateway: multi-channel IM bot for QQ, Feishu/Lark, and WeChat.");
  putLine(out, "[bot]");
  putBool(out, "enabled", bot.enabled);
  // The example value is itself empty, so without a model the line reads `# model = ""` followed
  // by its comment.
  putStringOrExample(out, "model", bot.model, builtin.model, {}, "", "empty = default_model");
  putStringOrExample(out, "tool_approval_mode", bot.tool_approval_mode, builtin.tool_approval_mode,
                     "ask|auto|yolo; yolo skips tool approvals only", "ask",
                     "ask|auto|yolo; ask and plan decisions still wait");
  // Written live whatever the value, so zero is stored explicitly and not left to the default.
  putInt(out, "max_steps", bot.max_steps);
  putInt(out, "debounce_ms", bot.debounce_ms);
  constexpr std::string_view kQueueModes = "steer|followup|collect|interrupt";
  putStringOrExample(out, "queue_mode", bot.queue_mode, builtin.queue_mode, kQueueModes, "steer",
                     kQueueModes);
  putIntOrExample(out, "queue_cap", bot.queue_cap, builtin.queue_cap, 20);
  constexpr std::string_view kQueueDrops = "summarize|old|new";
  putStringOrExample(out, "queue_drop", bot.queue_drop, builtin.queue_drop, kQueueDrops,
                     "summarize", kQueueDrops);
  putBool(out, "ignore_self_messages", bot.ignore_self_messages,
          "ignore bot echo by returned message_id and configured self user ids");

  putLine(out, "\n[bot.self_user_ids]");
  putStringListLine(out, "qq", bot.self_user_ids.qq);
  putStringListLine(out, "feishu", bot.self_user_ids.feishu);
  putStringListLine(out, "weixin", bot.self_user_ids.weixin);

  putLine(out, "\n[bot.control]");
  putBool(out, "enabled", bot.control.enabled,
          "local loopback HTTP API for status/send; requires Bearer token");
  putStringOrExample(out, "addr", bot.control.addr, builtin.control.addr, {}, "127.0.0.1:37913");
  // Only the name of the variable is written, not the token it holds.
  putStringOrExample(out, "token_env", bot.control.token_env, builtin.control.token_env, {},
                     "KESTOVAN_BOT_CONTROL_TOKEN");

  // Each element repeats the double-bracket header, which in TOML appends a new table to the
  // array. The helpers write only the body, so the header has to be printed here first. The later
  // [bot.pairing] header gives its full path and so ends the last element.
  for (const BotRouteConfig& route : bot.routes) {
    putLine(out, "\n[[bot.routes]]");
    renderBotRoute(out, route);
  }
  for (const BotDesktopWatcherConfig& watcher : bot.desktop_watchers) {
    putLine(out, "\n[[bot.desktop_watchers]]");
    renderBotDesktopWatcher(out, watcher);
  }

  putLine(out, "\n[bot.pairing]");
  putBool(out, "enabled", bot.pairing.enabled);
  // A value of 0 turns into the commented example only if the default is 0 as well; otherwise it
  // is kept as a live 0.
  putIntOrExample(out, "request_ttl_minutes", bot.pairing.request_ttl_minutes,
                  builtin.pairing.request_ttl_minutes, 60);
  putIntOrExample(out, "max_pending_per_platform", bot.pairing.max_pending_per_platform,
                  builtin.pairing.max_pending_per_platform, 3);

  const BotAllowlist& allow = bot.allowlist;
  putLine(out, "\n[bot.allowlist]");
  putBool(out, "enabled", allow.enabled);
  putBool(out, "allow_all", allow.allow_all);
  // All twelve lists are written even when empty, so the file shows which platforms and roles can
  // be filled in.
  putStringListLine(out, "qq_users", allow.qq_users);
  putStringListLine(out, "feishu_users", allow.feishu_users);
  putStringListLine(out, "weixin_users", allow.weixin_users);
  putStringListLine(out, "qq_approvers", allow.qq_approvers);
  putStringListLine(out, "feishu_approvers", allow.feishu_approvers);
  putStringListLine(out, "weixin_approvers", allow.weixin_approvers);
  putStringListLine(out, "qq_admins", allow.qq_admins);
  putStringListLine(out, "feishu_admins", allow.feishu_admins);
  putStringListLine(out, "weixin_admins", allow.weixin_admins);
  putStringListLine(out, "qq_groups", allow.qq_groups);
  putStringListLine(out, "feishu_groups", allow.feishu_groups);
  putStringListLine(out, "weixin_groups", allow.weixin_groups);

  const QQBotConfig& qq = bot.qq;
  putLine(out, "\n[bot.qq]");
  putBool(out, "enabled", qq.enabled);
  putString(out, "app_id", qq.app_id);
  putString(out, "app_secret_env", qq.app_secret_env);
  putBool(out, "sandbox", qq.sandbox);
  // These three overrides and access appear only when set, while the keys above are always
  // written. A blank override leaves its key out.
  putTrimmedIfSet(out, "model", qq.model);
  putTrimmedIfSet(out, "tool_approval_mode", qq.tool_approval_mode);
  putTrimmedIfSet(out, "workspace_root", qq.workspace_root);
  putAccessIfSet(out, qq.access);

  const FeishuBotConfig& feishu = bot.feishu;
  putLine(out, "\n[bot.feishu]");
  putBool(out, "enabled", feishu.enabled);
  putString(out, "app_id", feishu.app_id);
  putString(out, "domain", feishu.domain);
  putString(out, "app_secret_env", feishu.app_secret_env);
  putString(out, "verification_token", feishu.verification_token);
  putString(out, "mode", feishu.mode);
  // Written without a check, so a port of 0 appears in the file; the port in [[remote.hosts]] is
  // left out in that case.
  putInt(out, "webhook_port", feishu.webhook_port);
  putString(out, "webhook_host", feishu.webhook_host);
  putBool(out, "require_mention", feishu.require_mention);
  // Unlike the allowlist entries, this list is left out when empty.
  if (!feishu.outbound_media_roots.empty()) {
    putStringListLine(out, "outbound_media_roots", feishu.outbound_media_roots);
  }

  const WeixinBotConfig& weixin = bot.weixin;
  putLine(out, "\n[bot.weixin]");
  putBool(out, "enabled", weixin.enabled);
  putString(out, "account_id", weixin.account_id);
  putString(out, "token_env", weixin.token_env);
  putString(out, "api_base", weixin.api_base);

  // The keys from id to status identify the connection and are always written; the rest depend on
  // having a value. The model is not trimmed here, in contrast to the one in [bot.qq].
  for (const BotConnectionConfig& c : bot.connections) {
    putLine(out, "\n[[bot.connections]]");
    putString(out, "id", c.id);
    putString(out, "provider", c.provider);
    putString(out, "domain", c.domain);
    putString(out, "label", c.label);
    putBool(out, "enabled", c.enabled);
    putString(out, "status", c.status);
    putStringIfSet(out, "model", c.model);
    putStringIfSet(out, "tool_approval_mode", c.tool_approval_mode);
    putStringIfSet(out, "workspace_root", c.workspace_root);
    putAccessIfSet(out, c.access);
    putStringIfSet(out, "last_error", c.last_error);
    putStringIfSet(out, "created_at", c.created_at);
    putStringIfSet(out, "updated_at", c.updated_at);
    // The credential and the mappings are inline values on one line, so they open no new table and
    // the connection's keys stay together.
    if (std::string credential = renderBotCredential(c.credential); !credential.empty()) {
      putValue(out, "credential", credential);
    }
    if (!c.session_mappings.empty()) {
      putValue(out, "session_mappings", renderBotSessionMappings(c.session_mappings));
    }
  }
  out.push_back('\n');
}

void renderSecrets(std::string& out, const SecretsConfig& secrets) {
  putLine(out,
          "[secrets]   # credential protection; user/global only, ./kestovan.toml cannot override");
  // Each switch is a live line when true and a commented one when false. The commented form keeps
  // the setting only as long as the built-in default is false too, so a changed default would
  // require a live false here.
  putLine(out,
          secrets.filter_subprocess_env
              ? "filter_subprocess_env = true   # strip credential-named env vars from "
                "tool/hook/LSP/MCP subprocesses"
              : "# filter_subprocess_env = false   # opt-in; stripping tokens breaks gh, HTTPS "
                "git push, npm publish");
  putLine(out,
          secrets.protect_sensitive_files
              ? "protect_sensitive_files = true   # hide .env/.git-credentials/key files/~/.ssh "
                "from read tools"
              : "# protect_sensitive_files = false   # opt-in; hiding credential files can "
                "break legitimate edit workflows");
  out.push_back('\n');
}

void renderRemote(std::string& out, const RemoteConfig& remote) {
  // With no import and no hosts the section is left out entirely, header included. A single host
  // is enough to bring the header back, even with import off.
  if (!remote.import_ssh_config && remote.hosts.empty()) return;
  putLine(out, "[remote]   # SSH remote hosts; user/global only, ./kestovan.toml cannot override");
  if (remote.import_ssh_config) {
    putLine(
        out,
        "import_ssh_config = true   # surface ~/.ssh/config aliases in `kestovan remote import`");
  }
  constexpr std::string_view kEnvNameComment =
      "env var name; value lives in Kestovan's global .env";
  for (const RemoteHostEntry& h : remote.hosts) {
    putLine(out, "\n[[remote.hosts]]");
    putString(out, "name", h.name);
    putString(out, "host", h.host);
    // A port of zero or less counts as unset and is omitted, so "port = 0" is never written.
    if (h.port > 0) putInt(out, "port", h.port);
    putStringIfSet(out, "user", h.user);
    putStringIfSet(out, "identity_file", h.identity_file,
                   "key file path; Kestovan never stores key material");
    putStringIfSet(out, "passphrase_env", h.passphrase_env, kEnvNameComment);
    putStringIfSet(out, "password_env", h.password_env, kEnvNameComment);
    putStringIfSet(out, "proxy_jump", h.proxy_jump, "OpenSSH ProxyJump chain");
    putStringIfSet(out, "workspace", h.workspace, "default remote workspace dir");
    putStringIfSet(out, "serve_install", h.serve_install, "auto|npm|upload|never");
    // False is expressed by leaving the key out, without a commented example.
    if (h.use_ssh_config) {
      putLine(out, "use_ssh_config = true   # layer ~/.ssh/config values under unset fields");
    }
    // In TOML a [[remote.hosts.forwards]] element belongs to the latest [[remote.hosts]] element,
    // so the forwards must follow directly after their own host. All host keys must precede this
    // loop, or they would become part of a forward. A host with two forwards gives one host header
    // followed by two forward headers.
    for (const RemoteForwardEntry& f : h.forwards) {
      putLine(out, "\n[[remote.hosts.forwards]]");
      putString(out, "type", f.type, "local (-L) | remote (-R)");
      putString(out, "bind", f.bind);
      putString(out, "target", f.target);
    }
  }
  out.push_back('\n');
}

// Decides which servers a scope's file declares. An entry without a source passes everywhere.
// Beyond that, "user" takes only servers from the user file, while servers from MCP JSON, the
// legacy file or a plugin package appear only under "full". Scopes other than "full" and "user"
// fall through to the project test, so the caller has to normalize unknown names first.
bool pluginSelected(const PluginEntry& p, std::string_view scope) {
  if (p.source.empty() || scope == "full") return true;
  if (scope == "user") return p.source == MCPSourceUserConfig;
  return p.source == MCPSourceProjectConfig;
}

// True when at least one entry has a name that is not blank and a positive timeout. {"quick": 0, "
// ": 5} gives false, since the first entry fails on its value and the second on its name, and so
// the key and its heading are not written.
bool anyToolTimeout(const std::map<std::string, int64_t>& timeouts) {
  for (const auto& [tool, seconds] : timeouts) {
    if (!base::TrimSpace(tool).empty() && seconds > 0) return true;
  }
  return false;
}

// The heads are padded to the seven characters of "command" so the equals signs line up. The
// longer timeout and auto_start keys are not aligned.
void renderPlugin(std::string& out, const PluginEntry& p) {
  putLine(out, "\n[[plugins]]");
  putString(out, "name   ", p.name);
  putStringIfSet(out, "type   ", p.type);
  putStringIfSet(out, "command", p.command);
  if (!p.args.empty()) putValue(out, "args   ", renderStringArray(p.args));
  putStringIfSet(out, "url    ", p.url);
  if (!p.headers.empty()) putValue(out, "headers", renderStringMap(p.headers));
  if (!p.env.empty()) putValue(out, "env    ", renderStringMap(p.env));
  // Zero or less means there is no per-server limit, so both the explanation and the key are
  // skipped.
  if (p.startup_timeout_seconds > 0) {
    putLine(out,
            "# Per-server MCP initialize + tools/list timeout; 0 keeps the global/default cap.");
    putInt(out, "startup_timeout_seconds", p.startup_timeout_seconds);
  }
  if (p.call_timeout_seconds > 0) {
    putLine(out, "# Per-server MCP call timeout; 0 keeps the global/default cap.");
    putInt(out, "call_timeout_seconds", p.call_timeout_seconds);
  }
  if (anyToolTimeout(p.tool_timeout_seconds)) {
    putLine(out, "# Raw MCP tool names with per-tool call timeouts.");
    // The whole map is passed on, including entries that did not count in the check above;
    // renderIntMap() determines how those appear.
    putValue(out, "tool_timeout_seconds", renderIntMap(p.tool_timeout_seconds));
  }
  // Tests whether a value is present, not whether it is true: an explicit false is written, and
  // only an unset one is omitted.
  if (p.auto_start) putBool(out, "auto_start", *p.auto_start);
}

// Every line starts with "# ", so the text declares nothing when read back. A new line needs the
// marker too, or the example would become a real server.
constexpr std::string_view kPluginExamples =
    "# [[plugins]]\n"
    "# name    = \"example\"\n"
    "# command = \"kestovan-plugin-example\"\n"
    "# startup_timeout_seconds = 60    # optional initialize + tools/list cap\n"
    "# call_timeout_seconds = 600       # optional per-server MCP call timeout\n"
    "# tool_timeout_seconds = { \"generate_video\" = 1800 }   # raw MCP tool names\n"
    "# [[plugins]]                                  # a remote server over Streamable HTTP\n"
    "# name    = \"stripe\"\n"
    "# type    = \"http\"\n"
    "# url     = \"https://mcp.stripe.com\"\n"
    "# headers = { Authorization = \"Bearer ${STRIPE_KEY}\" }\n";

// Servers keep the order of the vector.
void renderPlugins(std::string& out, const std::vector<PluginEntry>& plugins,
                   std::string_view scope) {
  putLine(out,
          "# External MCP servers. type: \"stdio\" (default, a subprocess) | \"http\" | \"sse\".");
  putLine(out,
          "# ${VAR} / ${VAR:-default} are expanded from the environment in "
          "command/args/env/url/headers.");
  // Tracks what was selected, not whether the list is empty. A project file whose configuration
  // holds only user-file servers therefore still gets the examples.
  bool any = false;
  for (const PluginEntry& p : plugins) {
    if (!pluginSelected(p, scope)) continue;
    renderPlugin(out, p);
    any = true;
  }
  if (!any) out += kPluginExamples;
}

}  // namespace

// Appends to out and leaves the text already there untouched, so the caller must have written the
// earlier sections first.
void renderTemplateTail(std::string& out, const Config& cfg, std::string_view scope) {
  // Unknown names become "full" before anything uses the scope; pluginSelected() would otherwise
  // treat them like "project". The view then points at a string literal, so it stays valid.
  if (scope != "user" && scope != "project") scope = "full";
  const bool project = scope == "project";
  // Project files never carry the bot tables, [secrets] or [remote]: they hold credentials,
  // credential variable names and user-wide policy.
  if (!project) {
    // The temporary returned by Default() lives until the end of this statement, so the reference
    // to its bot table is valid for the whole call. It must not be kept beyond it.
    renderBotTables(out, cfg.bot, Default().bot);
    renderSecrets(out, cfg.secrets);
    renderRemote(out, cfg.remote);
  }
  // Runs for every scope, so a project file's tail consists of this section alone.
  renderPlugins(out, cfg.plugins, scope);
}

}  // namespace kestovan::config
