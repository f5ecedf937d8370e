/*
 * Checks the config model's built-in defaults, the TOML decoder that fills it, and the small
 * helpers on its records. Most comparisons go through Flattener, which turns a Config into a
 * sorted map from key path to printed value. One test holds that map against a full table of
 * defaults, and Changes compares two such maps to show exactly what a decode altered. The decoder
 * tests cover merging, replacement, unknown keys and error text. The remaining tests cover JSON
 * conversion, load state, plugin startup and config sources.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "config/config.h"
#include "config/fields.h"

namespace kestovan::config {
namespace {

using ::testing::HasSubstr;

// Flattens a record into "path = value" lines through the same key lists the decoder uses, so
// the expectations below check both the key names and the values.
class Flattener {
 public:
  // Holds the result, one entry per key path. Writing the same path twice keeps the last value.
  std::map<std::string, std::string> lines;

  // Visits each key of a record and lets overload resolution on Value choose how the member is
  // printed. The top-level call passes an empty prefix, so its keys get no leading dot: "ui" at
  // the top, then "ui.theme" below it.
  template <class R>
  void Record(const std::string& prefix, const R& r) {
    fields::Fields(r, [&](std::string_view key, const auto& member) {
      Value(prefix.empty() ? std::string(key) : prefix + "." + std::string(key), member);
    });
  }

 private:
  // Strings are quoted so that they cannot be confused with other kinds: the text "true" differs
  // from the boolean, and an empty string shows as a pair of quotes. Quotes inside the string are
  // not escaped.
  static std::string Text(const std::string& s) { return "\"" + s + "\""; }
  static std::string Text(bool b) { return b ? "true" : "false"; }
  static std::string Text(int64_t i) { return std::to_string(i); }
  // Prints the shortest text that reads back as the same double, so 0.0028 stays "0.0028" and 1.0
  // becomes "1". The expected values are written in that form.
  static std::string Text(double d) { return fmt::format("{}", d); }

  // Prints a list on one line, with the separator before every item but the first: ["model",
  // "cost"]. An empty list gives [].
  template <class T>
  static std::string Text(const std::vector<T>& list) {
    std::string out = "[";
    for (size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + Text(list[i]);
    return out + "]";
  }

  // The scalar overloads match exact types. A plain int member would convert equally well to bool,
  // int64_t and double, so the call would be ambiguous and fail to compile.
  void Value(const std::string& path, const std::string& v) { lines[path] = Text(v); }
  void Value(const std::string& path, bool v) { lines[path] = Text(v); }
  void Value(const std::string& path, int64_t v) { lines[path] = Text(v); }
  void Value(const std::string& path, double v) { lines[path] = Text(v); }
  // Free-form tables have no fixed key list, so the whole table becomes one line of JSON instead
  // of one line per key.
  void Value(const std::string& path, const AnyMap& v) {
    lines[path] = base::CompactJson(ToJson(v));
  }

  // An unset optional prints as a bare absent, which differs from both a set zero value and the
  // quoted string "absent". This is how the tests tell "not written" from "written as false, 0 or
  // []".
  template <class T>
  void Value(const std::string& path, const std::optional<T>& v) {
    if (v) {
      Value(path, *v);
    } else {
      lines[path] = "absent";
    }
  }

  // A list of records gets a count line plus the lines of each element under an indexed path, such
  // as providers[0].name. Other lists fit on one line. An empty record list therefore reads "0
  // entries" and an empty plain list reads [].
  template <class T>
  void Value(const std::string& path, const std::vector<T>& v) {
    if constexpr (fields::Record<T>) {
      lines[path] = fmt::format("{} entries", v.size());
      for (size_t i = 0; i < v.size(); ++i) Record(fmt::format("{}[{}]", path, i), v[i]);
    } else {
      lines[path] = Text(v);
    }
  }

  // A count line is written even for an empty map, so the key itself always appears in the result.
  // Each entry then adds a line with its map key appended to the path, as in
  // agent.subagent_models.review.
  template <class T>
  void Value(const std::string& path, const std::map<std::string, T>& m) {
    lines[path] = fmt::format("{} keys", m.size());
    for (const auto& [k, v] : m) Value(path + "." + k, v);
  }

  // A nested record writes no line of its own. Only its members appear, with the record's path as
  // their prefix.
  template <fields::Record R>
  void Value(const std::string& path, const R& r) {
    Record(path, r);
  }
};

// Gives the complete key-to-text map of a config, which both the defaults test and Changes work
// on.
std::map<std::string, std::string> Flatten(const Config& c) {
  Flattener f;
  f.Record("", c);
  return f.lines;
}

// Every key of the model with its built-in default.
const std::map<std::string, std::string> kDefaults = {
    {"config_version", "5"},
    {"default_model", "\"orcalume-flash\""},
    {"language", "\"\""},
    {"credentials_store", "\"auto\""},
    {"ui.theme", "\"auto\""},
    {"ui.theme_style", "\"\""},
    {"ui.shortcut_layout", "\"\""},
    {"ui.close_behavior", "\"\""},
    {"ui.show_reasoning", "false"},
    {"ui.cursor_shape", "\"\""},
    {"cli.update_channel", "\"\""},
    {"desktop.language", "\"\""},
    {"desktop.currency", "\"\""},
    {"desktop.layout_style", "\"\""},
    {"desktop.theme", "\"\""},
    {"desktop.theme_style", "\"\""},
    {"desktop.external_opener", "\"\""},
    {"desktop.close_behavior", "\"\""},
    {"desktop.display_mode", "\"\""},
    {"desktop.status_bar_style", "\"\""},
    {"desktop.status_bar_items", "[]"},
    {"desktop.default_tool_approval_mode", "\"auto\""},
    {"desktop.check_updates", "absent"},
    {"desktop.update_channel", "\"\""},
    {"desktop.telemetry", "absent"},
    {"desktop.metrics", "absent"},
    {"desktop.provider_access", "absent"},
    {"desktop.expand_thinking", "false"},
    {"desktop.conversation_width", "\"standard\""},
    {"telemetry.cli_metrics", "\"\""},
    {"notifications.enabled", "false"},
    {"notifications.turn_done", "true"},
    {"notifications.approval_request", "true"},
    {"notifications.ask_request", "true"},
    {"agent.system_prompt",
     "\"You are Kestovan, a coding agent.\nUse the available tools when they help you complete "
     "the user's request.\nKeep changes focused and responses concise.\""},
    {"agent.system_prompt_file", "\"\""},
    {"agent.max_steps", "0"},
    {"agent.planner_max_steps", "0"},
    {"agent.temperature", "0"},
    {"agent.planner_model", "\"\""},
    {"agent.guardian_model", "\"\""},
    {"agent.guardian_temperature", "0"},
    {"agent.recovery_model", "\"\""},
    {"agent.recovery_temperature", "0"},
    {"agent.subagent_model", "\"\""},
    {"agent.subagent_models", "0 keys"},
    {"agent.subagent_effort", "\"\""},
    {"agent.subagent_efforts", "0 keys"},
    {"agent.max_subagent_depth", "2"},
    {"agent.max_subagent_concurrency", "6"},
    {"agent.max_parallel_writers", "3"},
    {"agent.output_style", "\"\""},
    {"agent.auto_plan", "\"off\""},
    {"agent.reasoning_language", "\"\""},
    {"agent.auto_plan_classifier", "\"\""},
    {"agent.soft_compact_ratio", "0.5"},
    {"agent.tool_result_snip_ratio", "0.6"},
    {"agent.compact_ratio", "0.8"},
    {"agent.compact_force_ratio", "0.9"},
    {"agent.keep", "absent"},
    {"agent.recent_keep", "0"},
    {"agent.cold_resume_prune", "absent"},
    {"agent.plan_mode_read_only_commands", "[]"},
    {"providers", "2 entries"},
    {"tools.enabled", "[]"},
    {"tools.bash_timeout_seconds", "absent"},
    {"tools.mcp_startup_timeout_seconds", "absent"},
    {"tools.mcp_call_timeout_seconds", "absent"},
    {"tools.background_jobs.stalled_warning_seconds", "absent"},
    {"tools.search.engine", "\"\""},
    {"tools.search.rg_path", "\"\""},
    {"tools.shell.prefer", "\"\""},
    {"tools.shell.path", "\"\""},
    {"permissions.mode", "\"ask\""},
    {"permissions.allow", "[]"},
    {"permissions.ask", "[]"},
    {"permissions.deny", "[]"},
    {"permissions.allow_dynamic_bash", "false"},
    {"sandbox.workspace_root", "\"\""},
    {"sandbox.allow_write", "[]"},
    {"sandbox.forbid_read", "[]"},
    {"sandbox.bash", "\"\""},
    {"sandbox.network", "true"},
    {"network.proxy_mode", "\"auto\""},
    {"network.proxy_url", "\"\""},
    {"network.no_proxy", "\"\""},
    {"network.proxy.type", "\"\""},
    {"network.proxy.server", "\"\""},
    {"network.proxy.port", "0"},
    {"network.proxy.username", "\"\""},
    {"network.proxy.password", "\"\""},
    {"environment.enabled", "absent"},
    {"environment.tools", "0 keys"},
    {"plugins", "0 entries"},
    {"skills.paths", "[]"},
    {"skills.excluded_paths", "[]"},
    {"skills.disabled_skills", "[]"},
    {"skills.max_depth", "0"},
    {"statusline.command", "\"\""},
    {"lsp.enabled", "true"},
    {"lsp.servers", "0 keys"},
    {"bot.enabled", "false"},
    {"bot.model", "\"\""},
    {"bot.tool_approval_mode", "\"ask\""},
    {"bot.max_steps", "25"},
    {"bot.debounce_ms", "1500"},
    {"bot.queue_mode", "\"steer\""},
    {"bot.queue_cap", "20"},
    {"bot.queue_drop", "\"summarize\""},
    {"bot.ignore_self_messages", "true"},
    {"bot.self_user_ids.qq", "[]"},
    {"bot.self_user_ids.feishu", "[]"},
    {"bot.self_user_ids.weixin", "[]"},
    {"bot.control.enabled", "false"},
    {"bot.control.addr", "\"127.0.0.1:37913\""},
    {"bot.control.token_env", "\"KESTOVAN_BOT_CONTROL_TOKEN\""},
    {"bot.pairing.enabled", "true"},
    {"bot.pairing.request_ttl_minutes", "60"},
    {"bot.pairing.max_pending_per_platform", "3"},
    {"bot.allowlist.enabled", "true"},
    {"bot.allowlist.allow_all", "false"},
    {"bot.allowlist.qq_users", "[]"},
    {"bot.allowlist.feishu_users", "[]"},
    {"bot.allowlist.weixin_users", "[]"},
    {"bot.allowlist.qq_approvers", "[]"},
    {"bot.allowlist.feishu_approvers", "[]"},
    {"bot.allowlist.weixin_approvers", "[]"},
    {"bot.allowlist.qq_admins", "[]"},
    {"bot.allowlist.feishu_admins", "[]"},
    {"bot.allowlist.weixin_admins", "[]"},
    {"bot.allowlist.qq_groups", "[]"},
    {"bot.allowlist.feishu_groups", "[]"},
    {"bot.allowlist.weixin_groups", "[]"},
    {"bot.qq.enabled", "false"},
    {"bot.qq.app_id", "\"\""},
    {"bot.qq.app_secret_env", "\"QQ_BOT_APP_SECRET\""},
    {"bot.qq.sandbox", "false"},
    {"bot.qq.model", "\"\""},
    {"bot.qq.tool_approval_mode", "\"\""},
    {"bot.qq.workspace_root", "\"\""},
    {"bot.qq.access.enabled", "false"},
    {"bot.qq.access.allow_all", "false"},
    {"bot.qq.access.pairing_enabled", "false"},
    {"bot.qq.access.users", "[]"},
    {"bot.qq.access.groups", "[]"},
    {"bot.qq.access.approvers", "[]"},
    {"bot.qq.access.admins", "[]"},
    {"bot.feishu.enabled", "false"},
    {"bot.feishu.domain", "\"feishu\""},
    {"bot.feishu.app_id", "\"\""},
    {"bot.feishu.app_secret_env", "\"FEISHU_BOT_APP_SECRET\""},
    {"bot.feishu.verification_token", "\"\""},
    {"bot.feishu.mode", "\"webhook\""},
    {"bot.feishu.webhook_port", "8080"},
    {"bot.feishu.webhook_host", "\"\""},
    {"bot.feishu.require_mention", "true"},
    {"bot.feishu.outbound_media_roots", "[]"},
    {"bot.weixin.enabled", "false"},
    {"bot.weixin.account_id", "\"default\""},
    {"bot.weixin.token_env", "\"WEIXIN_BOT_TOKEN\""},
    {"bot.weixin.api_base", "\"" + std::string(DefaultWeixinAPIBase) + "\""},
    {"bot.routes", "0 entries"},
    {"bot.connections", "0 entries"},
    {"bot.desktop_watchers", "0 entries"},
    {"serve.auth_mode", "\"\""},
    {"serve.token", "\"\""},
    {"serve.password_hash", "\"\""},
    {"serve.behind_proxy", "false"},
    {"secrets.filter_subprocess_env", "false"},
    {"secrets.protect_sensitive_files", "false"},
    {"remote.import_ssh_config", "false"},
    {"remote.hosts", "0 entries"},
};

// One official provider entry as Default installs it.
std::map<std::string, std::string> OfficialLines(int i, const std::string& name,
                                                 const std::string& model, const std::string& hit,
                                                 const std::string& in, const std::string& out) {
  // With i = 0 this is "providers[0].", the same prefix Flattener builds for the first list
  // element.
  const std::string p = fmt::format("providers[{}].", i);
  // The quotes are added by hand because Flattener prints strings with them.
  const std::string base = "\"" + std::string(OfficialAPIBaseURL) + "\"";
  return {
      {p + "name", "\"" + name + "\""},
      {p + "kind", "\"openai\""},
      {p + "base_url", base},
      {p + "chat_url", "\"\""},
      {p + "model", "\"" + model + "\""},
      {p + "models", "[]"},
      {p + "models_url", "\"\""},
      {p + "default", "\"\""},
      {p + "api_key_env", "\"ORCALUME_API_KEY\""},
      {p + "preset_id", "\"\""},
      {p + "preset_version", "0"},
      {p + "headers", "0 keys"},
      {p + "extra_body", "{}"},
      {p + "auth_header", "false"},
      {p + "responses_mode", "\"\""},
      {p + "responses_stateful", "absent"},
      {p + "balance_url", "\"" + std::string(OfficialBalanceURL) + "\""},
      {p + "context_window", "1000000"},
      {p + "price.cache_hit", hit},
      {p + "price.input", in},
      {p + "price.output", out},
      {p + "price.currency", "\"$\""},
      {p + "prices", "0 keys"},
      {p + "thinking", "\"\""},
      {p + "effort", "\"\""},
      {p + "vision", "false"},
      {p + "vision_models", "absent"},
      {p + "vision_detail", "\"\""},
      {p + "reasoning_protocol", "\"\""},
      {p + "supported_efforts", "[]"},
      {p + "default_effort", "\"\""},
      {p + "model_overrides", "0 keys"},
      {p + "no_proxy", "false"},
  };
}

// Free-form values go to JSON and back unchanged; the nulls a TOML file cannot hold are dropped.
TEST(AnyValueJsonTest, RoundTripsAndDropsNulls) {
  AnyMap m;
  m["flag"] = true;
  // The explicit type selects the integer alternative of AnyValue. A plain 42 is an int, which
  // matches none of the alternatives exactly.
  m["n"] = int64_t{42};
  m["x"] = 1.5;
  m["s"] = std::string("text");
  m["list"] = AnyValue::List{AnyValue(int64_t{1}), AnyValue(std::string("two"))};
  AnyMap inner;
  inner["deep"] = std::string("v");
  m["table"] = inner;
  EXPECT_EQ(AnyMapFromJson(ToJson(m)), m);
  // Covers a null member, a null inside a list and a null inside a nested object.
  const base::Json withNulls = base::Json::parse(R"({"a":null,"b":[null,1],"c":{"d":null}})");
  AnyMap want;
  // The key a is gone, the list in b has closed up to the single item 1, and c survives as an
  // empty table.
  want["b"] = AnyValue::List{AnyValue(int64_t{1})};
  want["c"] = AnyMap{};
  EXPECT_EQ(AnyMapFromJson(withNulls), want);
  // An array is not an object, so the result is an empty map and not an error.
  EXPECT_EQ(AnyMapFromJson(base::Json::array()), AnyMap{});
  EXPECT_EQ(AnyValueFromJson(base::Json()), AnyValue{});
}

// Compares in both directions, so a missing key, a changed default and an undeclared key all fail.
// Whoever adds a key to the model must also add its default to the table above.
TEST(DefaultTest, EveryKeyHasItsDocumentedDefault) {
  std::map<std::string, std::string> want = kDefaults;
  // merge moves over only the keys that the target lacks. The table above has just the "providers"
  // count line, so all the indexed provider lines are taken.
  want.merge(OfficialLines(0, "orcalume-flash", "orcalume-v4-flash", "0.0028", "0.14", "0.28"));
  want.merge(OfficialLines(1, "orcalume-pro", "orcalume-v4-pro", "0.003625", "0.435", "0.87"));

  const std::map<std::string, std::string> got = Flatten(Default());
  for (const auto& [key, value] : want) {
    auto it = got.find(key);
    // A missing key is reported without stopping the loop, so one run lists every difference.
    if (it == got.end()) {
      ADD_FAILURE() << "missing key " << key;
    } else {
      EXPECT_EQ(it->second, value) << key;
    }
  }
  // The reverse pass finds keys that the model has and the expectations do not.
  for (const auto& [key, value] : got) {
    EXPECT_TRUE(want.contains(key)) << "unexpected key " << key << " = " << value;
  }
}

TEST(DefaultTest, BuiltinPromptAndLoadState) {
  // Pins the prompt's length in bytes, so a change to the prompt has to be made here as well as in
  // the expected text above.
  EXPECT_EQ(BuiltinSystemPrompt.size(), 149u);
  const Config c = Default();
  EXPECT_FALSE(c.HasLoadWarnings());
  EXPECT_TRUE(c.LoadWarnings().empty());
  EXPECT_FALSE(c.IgnoredLegacyAgentStepLimits());
  EXPECT_EQ(c.IgnoredProjectDefaultModel(), "");
  // Plain defaults carry no load failure. Saving refuses a config that does carry one, so defaults
  // made here must not look like a failed load.
  EXPECT_FALSE(c.edit_load_error);
  EXPECT_TRUE(c.provider_sources.empty());
}

// The free functions must accept a null config, and the list they return must be independent of
// the one stored in the config.
TEST(LoadStateTest, GettersCopyAndAreSafeOnAbsentConfig) {
  EXPECT_TRUE(LoadWarnings(nullptr).empty());
  EXPECT_FALSE(HasLoadWarnings(nullptr));
  EXPECT_FALSE(IgnoredLegacyAgentStepLimits(nullptr));
  EXPECT_EQ(IgnoredProjectDefaultModel(nullptr), "");

  Config c = Default();
  // Sets the load state directly, since Default leaves it empty, and then reads it back through
  // the free functions.
  c.load_warnings = {"first", "second"};
  c.ignored_legacy_step_limits = true;
  c.ignored_project_default_model = "proj/model";
  StringList got = LoadWarnings(&c);
  EXPECT_EQ(got, (StringList{"first", "second"}));
  got.push_back("third");  // a copy: the configuration keeps its own list
  EXPECT_EQ(c.load_warnings.size(), 2u);
  EXPECT_TRUE(HasLoadWarnings(&c));
  EXPECT_TRUE(IgnoredLegacyAgentStepLimits(&c));
  EXPECT_EQ(IgnoredProjectDefaultModel(&c), "proj/model");
}

// Changes one config at three depths: inside an optional price, inside a provider's own list, and
// in the provider list itself. None of it may show in a second config or in later Default calls.
TEST(DefaultTest, CallsShareNothing) {
  Config a = Default();
  const Config b = Default();
  // The official entries have a price, so the optional can be dereferenced here.
  a.providers[0].price->Input = 99;
  a.providers[1].models.push_back("x");
  a.providers.push_back(ProviderEntry{});
  ASSERT_EQ(b.providers.size(), 2u);
  EXPECT_EQ(b.providers[0].price->Input, 0.14);
  EXPECT_TRUE(b.providers[1].models.empty());
  // A call made after the changes still gives the original providers, so no state is kept between
  // calls.
  EXPECT_EQ(Default().providers, b.providers);
}

// The lines that differ between two flattened configurations: "key: before -> after".
std::set<std::string> Changes(const Config& before, const Config& after) {
  // Both sides are flattened first, so the comparison works on printed text. Two values that print
  // alike count as equal.
  const auto a = Flatten(before);
  const auto b = Flatten(after);
  std::set<std::string> out;
  for (const auto& [k, v] : b) {
    auto it = a.find(k);
    // A bare "-" stands for a path that does not exist on that side. It cannot be mistaken for the
    // string "-", which would be quoted.
    const std::string old = it == a.end() ? "-" : it->second;
    if (old != v) out.insert(k + ": " + old + " -> " + v);
  }
  // The first pass sees only keys that exist afterwards. This one adds those that have
  // disappeared, such as the lines of a list element that was removed.
  for (const auto& [k, v] : a) {
    if (!b.contains(k)) out.insert(k + ": " + v + " -> -");
  }
  return out;
}

// Decodes a file over the defaults and requires the set of changed lines to match exactly. A key
// the file does not mention must therefore keep its default, even when its neighbours in the same
// table are set.
TEST(DecodeTest, SetsExactlyTheKeysPresent) {
  // The values are picked for their edge cases: false, 0 and [] written to optional keys, an
  // integer given for a float key, a reference in ${} form that must stay unexpanded, and lists of
  // tables nested in each other.
  constexpr std::string_view kFile = R"toml(
# a user file
default_model = "kimi/kimi-k3"
language = "zh"

[ui]
theme = "dark"
show_reasoning = true

[desktop]
check_updates = false
provider_access = []
status_bar_items = ["model", "cost"]

[agent]
temperature = 1
keep = ["errors"]
cold_resume_prune = false
subagent_models = { review = "kimi/kimi-k3" }

[tools]
bash_timeout_seconds = 0

[tools.background_jobs]
stalled_warning_seconds = 100000

[network.proxy]
port = 1080
password = "${PROXY_PASSWORD}"

[lsp.servers.gopls]
command = "gopls"
extensions = [".go"]

[bot.feishu]
webhook_port = 9090

[[bot.routes]]
platform = "qq"
model = "kimi"

[secrets]
protect_sensitive_files = true

[[remote.hosts]]
name = "box"
port = 2222

[[remote.hosts.forwards]]
type = "local"
bind = "8080"
target = "localhost:80"
)toml";

  // Kept apart from the decoded config so that the comparison has an untouched starting point.
  const Config before = Default();
  Config c = before;
  auto meta = DecodeTOML(kFile, c);
  ASSERT_TRUE(meta) << meta.error().Message();

  // Setting a single key of a new list element or map entry brings in all of that record's lines,
  // because none of those paths existed before. That is why bot.routes[0] lists nine keys although
  // the file sets two, the others holding zero values.
  const std::set<std::string> want = {
      "default_model: \"orcalume-flash\" -> \"kimi/kimi-k3\"",
      "language: \"\" -> \"zh\"",
      "ui.theme: \"auto\" -> \"dark\"",
      "ui.show_reasoning: false -> true",
      "desktop.check_updates: absent -> false",
      "desktop.provider_access: absent -> []",
      "desktop.status_bar_items: [] -> [\"model\", \"cost\"]",
      "agent.temperature: 0 -> 1",
      "agent.keep: absent -> [\"errors\"]",
      "agent.cold_resume_prune: absent -> false",
      "agent.subagent_models: 0 keys -> 1 keys",
      "agent.subagent_models.review: - -> \"kimi/kimi-k3\"",
      "tools.bash_timeout_seconds: absent -> 0",
      "tools.background_jobs.stalled_warning_seconds: absent -> 100000",
      "network.proxy.port: 0 -> 1080",
      "network.proxy.password: \"\" -> \"${PROXY_PASSWORD}\"",
      "lsp.servers: 0 keys -> 1 keys",
      "lsp.servers.gopls.command: - -> \"gopls\"",
      "lsp.servers.gopls.args: - -> []",
      "lsp.servers.gopls.env: - -> 0 keys",
      "lsp.servers.gopls.language_id: - -> \"\"",
      "lsp.servers.gopls.extensions: - -> [\".go\"]",
      "lsp.servers.gopls.install_hint: - -> \"\"",
      "bot.feishu.webhook_port: 8080 -> 9090",
      "bot.routes: 0 entries -> 1 entries",
      "bot.routes[0].connection_id: - -> \"\"",
      "bot.routes[0].platform: - -> \"qq\"",
      "bot.routes[0].chat_type: - -> \"\"",
      "bot.routes[0].chat_id: - -> \"\"",
      "bot.routes[0].user_id: - -> \"\"",
      "bot.routes[0].thread_id: - -> \"\"",
      "bot.routes[0].model: - -> \"kimi\"",
      "bot.routes[0].tool_approval_mode: - -> \"\"",
      "bot.routes[0].workspace_root: - -> \"\"",
      "secrets.protect_sensitive_files: false -> true",
      "remote.hosts: 0 entries -> 1 entries",
      "remote.hosts[0].name: - -> \"box\"",
      "remote.hosts[0].host: - -> \"\"",
      "remote.hosts[0].port: - -> 2222",
      "remote.hosts[0].user: - -> \"\"",
      "remote.hosts[0].identity_file: - -> \"\"",
      "remote.hosts[0].passphrase_env: - -> \"\"",
      "remote.hosts[0].password_env: - -> \"\"",
      "remote.hosts[0].proxy_jump: - -> \"\"",
      "remote.hosts[0].workspace: - -> \"\"",
      "remote.hosts[0].serve_install: - -> \"\"",
      "remote.hosts[0].use_ssh_config: - -> false",
      "remote.hosts[0].forwards: - -> 1 entries",
      "remote.hosts[0].forwards[0].type: - -> \"local\"",
      "remote.hosts[0].forwards[0].bind: - -> \"8080\"",
      "remote.hosts[0].forwards[0].target: - -> \"localhost:80\"",
  };
  // Set equality catches both a change that is missing and one that nobody asked for.
  EXPECT_EQ(Changes(before, c), want);

  // The metadata lists the document's keys as written.
  EXPECT_TRUE(meta->IsDefined({"desktop", "provider_access"}));
  // A table header defines the table's own path, not just the keys below it.
  EXPECT_TRUE(meta->IsDefined({"desktop"}));
  // Paths into arrays of tables carry no index, so this asks whether the key occurs in the list's
  // elements without naming one.
  EXPECT_TRUE(meta->IsDefined({"remote", "hosts", "forwards", "target"}));
  // Keys inside an inline table count just like keys under a header.
  EXPECT_TRUE(meta->IsDefined({"agent", "subagent_models", "review"}));
  EXPECT_FALSE(meta->IsDefined({"desktop", "telemetry"}));
  // A path has to start at the root. The last part alone does not match desktop.provider_access.
  EXPECT_FALSE(meta->IsDefined({"provider_access"}));
  // The empty path names no key, so it is not defined even though the document has content.
  EXPECT_FALSE(meta->IsDefined({}));
  EXPECT_TRUE(meta->undecoded.empty());
  // Document order.
  ASSERT_GE(meta->keys.size(), 3u);
  EXPECT_EQ(meta->keys[0], StringList{"default_model"});
  EXPECT_EQ(meta->keys[1], StringList{"language"});
  // The header [ui] is recorded as a key of its own, before the keys inside it.
  EXPECT_EQ(meta->keys[2], StringList{"ui"});
}

// Decodes the richest records: providers with free-form tables, prices and per-model overrides,
// and a plugin with its own maps.
TEST(DecodeTest, ProvidersAndPlugins) {
  // The extra_body table mixes a boolean, an integer, a float, a list of two types, a nested table
  // and a date, so each conversion to a free-form value is exercised once.
  constexpr std::string_view kFile = R"toml(
[[providers]]
name = "kimi"
kind = "openai"
base_url = "https://example.test/v1"
models = ["kimi-k3", "kimi-k2.6"]
default = "kimi-k3"
api_key_env = "KIMI_API_KEY"
context_window = 262144
vision_models = []
responses_stateful = false
headers = { "User-Agent" = "x" }
extra_body = { reasoning_split = true, n = 2, t = 0.5, tags = ["a", 1], nested = { deep = "y" }, day = 2024-05-01 }
price = { input = 1, output = 2.5, currency = "¥" }

[providers.prices."kimi-k3"]
cache_hit = 0.1
input = 1.0
output = 4.0

[providers.model_overrides."kimi-k3"]
reasoning_protocol = "openai"
supported_efforts = ["high", "max"]
default_effort = "max"
vision = true
context_window = 1048576

[[providers]]
name = "local"
no_proxy = true

[[plugins]]
name = "fs"
command = "npx"
args = ["-y", "server-fs"]
env = { ROOT = "${HOME}" }
tool_timeout_seconds = { read = 30 }
auto_start = false
tier = "eager"
)toml";

  // Starting from Default matters here, because its two official providers must be gone after the
  // decode and must not lend values to the new entries.
  Config c = Default();
  auto meta = DecodeTOML(kFile, c);
  ASSERT_TRUE(meta) << meta.error().Message();

  // An array of tables replaces the list; each element starts from zero.
  ASSERT_EQ(c.providers.size(), 2u);
  const ProviderEntry& p = c.providers[0];
  EXPECT_EQ(p.name, "kimi");
  EXPECT_EQ(p.models, (StringList{"kimi-k3", "kimi-k2.6"}));
  EXPECT_EQ(p.default_model, "kimi-k3");
  EXPECT_EQ(p.context_window, 262144);
  // An empty list in the file makes the optional present but empty, which is different from
  // leaving the key out.
  ASSERT_TRUE(p.vision_models.has_value());
  EXPECT_TRUE(p.vision_models->empty());
  EXPECT_EQ(p.responses_stateful, std::optional<bool>(false));
  EXPECT_EQ(p.headers, (StringMap{{"User-Agent", "x"}}));
  // The integer and the float keep their kinds, and the date arrives as its text because JSON has
  // no date type.
  EXPECT_EQ(base::CompactJson(ToJson(p.extra_body)),
            R"({"day":"2024-05-01","n":2,"nested":{"deep":"y"},"reasoning_split":true,"t":0.5,)"
            R"("tags":["a",1]})");
  ASSERT_TRUE(p.price.has_value());
  // The integer 1 is accepted for a float key, and the omitted cache_hit stays 0.
  EXPECT_EQ(*p.price,
            (provider::Pricing{.CacheHit = 0, .Input = 1, .Output = 2.5, .Currency = "¥"}));
  // The currency is empty because each price record stands alone. Nothing is copied from the
  // provider's general price, which uses "¥".
  EXPECT_EQ(p.prices.at("kimi-k3"),
            (provider::Pricing{.CacheHit = 0.1, .Input = 1, .Output = 4, .Currency = ""}));
  const ProviderModelOverride& o = p.model_overrides.at("kimi-k3");
  EXPECT_EQ(o.reasoning_protocol, "openai");
  EXPECT_EQ(o.supported_efforts, (StringList{"high", "max"}));
  EXPECT_EQ(o.vision, std::optional<bool>(true));
  EXPECT_EQ(o.context_window, 1048576);

  // The second entry sets only two keys. It sits where orcalume-pro was in the defaults, so the
  // missing price and empty api_key_env show that nothing of the old entry remains.
  EXPECT_EQ(c.providers[1].name, "local");
  EXPECT_TRUE(c.providers[1].no_proxy);
  EXPECT_FALSE(c.providers[1].price.has_value());
  EXPECT_EQ(c.providers[1].api_key_env, "");

  ASSERT_EQ(c.plugins.size(), 1u);
  const PluginEntry& pl = c.plugins[0];
  EXPECT_EQ(pl.args, (StringList{"-y", "server-fs"}));
  // Variable references stay as written, since decoding does not expand them.
  EXPECT_EQ(pl.env.at("ROOT"), "${HOME}");
  EXPECT_EQ(pl.tool_timeout_seconds.at("read"), 30);
  EXPECT_FALSE(pl.ShouldAutoStart());
  EXPECT_EQ(pl.ResolvedTier(), "eager");
  // The file gives no source and the decoder fills none in.
  EXPECT_EQ(pl.source, "");
}

TEST(DecodeTest, TablesOfFreeKeysMergeAndListsReplace) {
  // Both files are decoded into the same config, one after the other, as layers.
  Config c = Default();
  ASSERT_TRUE(DecodeTOML(R"toml(
[agent.subagent_models]
a = "one"
b = "two"
[permissions]
allow = ["Read", "Bash(ls)"]
)toml",
                         c));
  ASSERT_TRUE(DecodeTOML(R"toml(
[agent.subagent_models]
b = "three"
c = "four"
[permissions]
allow = ["Edit"]
)toml",
                         c));
  // The second file overwrites b and adds c, while a survives from the first.
  EXPECT_EQ(c.agent.subagent_models, (StringMap{{"a", "one"}, {"b", "three"}, {"c", "four"}}));
  // A list is replaced as a whole: the two earlier rules are gone, not joined by the new one.
  EXPECT_EQ(c.permissions.allow, StringList{"Edit"});
  // A record table is applied key by key: the second file did not touch permissions.mode.
  EXPECT_EQ(c.permissions.mode, "ask");
}

// Keys the model does not know must not make the decode fail or keep known keys beside them from
// being applied.
TEST(DecodeTest, UnknownKeysAreIgnoredAndRecorded) {
  Config c = Default();
  auto meta = DecodeTOML(R"toml(
future_setting = 1
[ui]
theme = "light"
sparkles = true
[brand_new_table]
x = { y = 1 }
[[providers]]
name = "a"
mystery = "z"
)toml",
                         c);
  ASSERT_TRUE(meta) << meta.error().Message();
  EXPECT_EQ(c.ui.theme, "light");
  ASSERT_EQ(c.providers.size(), 1u);
  EXPECT_EQ(c.providers[0].name, "a");
  // An unknown table is listed once by its own path, without the keys inside it. A key inside an
  // array element is listed without the element's index, so the entry reads providers, mystery.
  EXPECT_EQ(
      meta->undecoded,
      (std::vector<StringList>{
          {"future_setting"}, {"ui", "sparkles"}, {"brand_new_table"}, {"providers", "mystery"}}));
  // Unknown tables still count as defined keys of the document.
  EXPECT_TRUE(meta->IsDefined({"brand_new_table", "x", "y"}));
}

// Empty text is a valid document with no keys, so the decode succeeds and leaves the defaults as
// they were.
TEST(DecodeTest, EmptyTextChangesNothing) {
  Config c = Default();
  auto meta = DecodeTOML("", c);
  ASSERT_TRUE(meta);
  EXPECT_TRUE(meta->keys.empty());
  EXPECT_TRUE(Changes(Default(), c).empty());
}

// Each error must give the line, the full path of the offending key and the expected type. Indexes
// in the path count from 0.
TEST(DecodeTest, WrongTypesNameTheKey) {
  struct Case {
    std::string_view text;
    // Holds the text the message must contain, which is the key path followed by the start of the
    // explanation.
    std::string_view key;
  };
  // Two [[providers]] headers make the second element providers[1], and 1.5 is refused because a
  // float is not cut down to an integer. The keep list fails at its second item, hence
  // agent.keep[1].
  const Case cases[] = {
      {"config_version = \"5\"", "config_version: expected an integer, found a string"},
      {"[desktop]\ncheck_updates = \"yes\"", "desktop.check_updates: expected a boolean"},
      {"ui = 3", "ui: expected a table, found an integer"},
      {"providers = { name = \"x\" }", "providers: expected an array, found a table"},
      {"[[providers]]\nname = \"a\"\n[[providers]]\ncontext_window = 1.5",
       "providers[1].context_window: expected an integer, found a float"},
      {"[agent]\nkeep = [\"errors\", 1]", "agent.keep[1]: expected a string"},
      {"[agent]\ntemperature = \"hot\"", "agent.temperature: expected a float"},
      {"[agent.subagent_models]\na = 1", "agent.subagent_models.a: expected a string"},
      {"[lsp.servers.go]\nargs = \"gopls\"", "lsp.servers.go.args: expected an array"},
      {"[[providers]]\nprice = { input = \"1\" }", "providers[0].price.input: expected a float"},
      {"[[remote.hosts]]\n[[remote.hosts.forwards]]\nbind = 8080",
       "remote.hosts[0].forwards[0].bind: expected a string"},
      {"[tools]\nbash_timeout_seconds = true", "tools.bash_timeout_seconds: expected an integer"},
      {"[sandbox]\nworkspace_root = 1979-05-27",
       "sandbox.workspace_root: expected a string, found a date"},
  };
  for (const Case& tc : cases) {
    // A fresh config for each case keeps anything set by one decode out of the next.
    Config c = Default();
    auto got = DecodeTOML(tc.text, c);
    ASSERT_FALSE(got) << tc.text;
    // A substring match is used because the line number comes before the key, and the case text
    // may leave out the "found" part.
    EXPECT_THAT(got.error().Message(), HasSubstr(tc.key)) << tc.text;
    EXPECT_THAT(got.error().Message(), ::testing::StartsWith("toml: line ")) << tc.text;
  }
}

TEST(DecodeTest, SyntaxErrorsGiveTheLine) {
  Config c = Default();
  // The unclosed header stands on the second line, so that is the line reported.
  auto got = DecodeTOML("language = \"en\"\n[ui\ntheme = 1\n", c);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), HasSubstr("toml: line 2"));

  // TOML forbids defining a key twice. The error names the line of the second definition and not
  // the first.
  auto dup = DecodeTOML("language = \"en\"\nlanguage = \"zh\"\n", c);
  ASSERT_FALSE(dup);
  EXPECT_THAT(dup.error().Message(), HasSubstr("toml: line 2"));
}

TEST(DecodeTest, IntoZeroConfigKeepsDefaultsAbsent) {
  // Decoding into a zero config shows only what the file says. The upgrade reads a file's own
  // version this way: 0 here means the file never set config_version, where Default would have
  // supplied 5.
  Config c;
  ASSERT_TRUE(DecodeTOML("[desktop]\nlanguage = \"en\"\n", c));
  EXPECT_EQ(c.desktop.language, "en");
  EXPECT_EQ(c.config_version, 0);
  // Not even the official providers appear, because they come from Default and not from the
  // decoder.
  EXPECT_TRUE(c.providers.empty());
  EXPECT_EQ(c.ui.theme, "");
}

TEST(PluginEntryTest, AutoStartAndTier) {
  // A new entry has no auto_start value, so the first check covers the absent case, before
  // explicit false and true.
  PluginEntry p;
  EXPECT_TRUE(p.ShouldAutoStart());
  p.auto_start = false;
  EXPECT_FALSE(p.ShouldAutoStart());
  p.auto_start = true;
  EXPECT_TRUE(p.ShouldAutoStart());

  // Spaces, tabs and letter case are ignored, but the word has to match in full: "eagerly" is not
  // eager.
  const std::pair<std::string, std::string> tiers[] = {
      {"eager", "eager"},     {"  EAGER\t", "eager"},    {"", "background"},
      {"lazy", "background"}, {"eagerly", "background"},
  };
  for (const auto& [tier, want] : tiers) {
    p.tier = tier;
    EXPECT_EQ(p.ResolvedTier(), want) << tier;
  }
}

TEST(MCPConfigSourceTest, AuthorityAndScope) {
  struct Case {
    std::string_view source;
    bool user_authorized;
    bool project_scoped;
  };
  // The sources are spelled out as literals, so the test also pins the text of the constants.
  // "User_Config" fails because case matters, and "registry" and the empty string stand for
  // sources that are not listed.
  const Case cases[] = {
      {"user_config", true, false},     {"project_config", true, true},
      {"project_mcp_json", true, true}, {"legacy_user_config", true, false},
      {"plugin_package", true, false},  {"", false, false},
      {"registry", false, false},       {"User_Config", false, false},
  };
  // Each source goes through both functions, so a row also shows how they relate: the project
  // sources are authorized too, while the other authorized ones are not project-scoped.
  for (const Case& tc : cases) {
    EXPECT_EQ(UserAuthorized(tc.source), tc.user_authorized) << tc.source;
    EXPECT_EQ(ProjectScoped(tc.source), tc.project_scoped) << tc.source;
  }
}

}  // namespace
}  // namespace kestovan::config
