// Built-in defaults and the small rules attached to the model's records.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "base/format.h"
#include "config/config.h"

namespace kestovan::config {

// Converts by the alternative the variant holds. Lists recurse item by item, tables go through the
// map overload, and scalars use the JSON library's own conversion.
base::Json ToJson(const AnyValue& v) {
  return std::visit(
      [](const auto& x) -> base::Json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          // An empty value becomes JSON null. AnyValueFromJson turns a bare null back into an
          // empty value, but inside a list or table the null is dropped.
          return nullptr;
        } else if constexpr (std::is_same_v<T, AnyValue::List>) {
          base::Json arr = base::Json::array();
          for (const AnyValue& item : x) arr.push_back(ToJson(item));
          return arr;
        } else if constexpr (std::is_same_v<T, AnyValue::Table>) {
          return ToJson(x);
        } else {
          return base::Json(x);
        }
      },
      v.value);
}

base::Json ToJson(const AnyMap& m) {
  // Starting from an explicit object makes an empty map come out as {}. A default-constructed Json
  // would be null.
  base::Json obj = base::Json::object();
  for (const auto& [k, v] : m) obj[k] = ToJson(v);
  return obj;
}

// Tests the JSON type from narrow to wide and recurses into arrays and objects. Null, or a kind
// not listed here, gives the empty value.
AnyValue AnyValueFromJson(const base::Json& j) {
  if (j.is_boolean()) return j.get<bool>();
  // Must come before the is_number test, which is also true for integers. Otherwise 42 would come
  // back as the double 42.0.
  if (j.is_number_integer()) return j.get<int64_t>();
  if (j.is_number()) return j.get<double>();
  if (j.is_string()) return j.get<std::string>();
  if (j.is_array()) {
    AnyValue::List list;
    for (const auto& item : j) {
      // Nulls are skipped, so later items move up: [null, 1] becomes a list with 1 at index 0.
      if (!item.is_null()) list.push_back(AnyValueFromJson(item));
    }
    return list;
  }
  if (j.is_object()) return AnyMapFromJson(j);
  return {};
}

// Anything but an object gives an empty map. A null member leaves no key behind, so
// {"c":{"d":null}} becomes c with an empty table.
AnyMap AnyMapFromJson(const base::Json& j) {
  AnyMap table;
  if (!j.is_object()) return table;
  for (const auto& [key, item] : j.items()) {
    if (!item.is_null()) table[key] = AnyValueFromJson(item);
  }
  return table;
}

// The match is exact and case-sensitive. An empty or unknown source is not authorized, so a new
// source must be added here to count.
bool UserAuthorized(std::string_view source) {
  return source == MCPSourceUserConfig || source == MCPSourceProjectConfig ||
         source == MCPSourceProjectMCPJSON || source == MCPSourceLegacyUserConfig ||
         source == MCPSourcePluginPackage;
}

// Both sources listed here are also in UserAuthorized, so a project-scoped entry is an authorized
// one as well.
bool ProjectScoped(std::string_view source) {
  return source == MCPSourceProjectConfig || source == MCPSourceProjectMCPJSON;
}

// An absent auto_start means true. Only an explicit false turns it off.
bool PluginEntry::ShouldAutoStart() const { return auto_start.value_or(true); }

// Trims and ignores case, so "  EAGER\t" is eager. Everything else, including an empty tier or a
// near miss such as "eagerly", falls back to background.
std::string PluginEntry::ResolvedTier() const {
  if (base::ToLowerASCII(base::TrimSpace(tier)) == "eager") return "eager";
  return "background";
}

// This and the three functions below accept a null config and answer with an empty or false value,
// so callers need no check of their own.
StringList LoadWarnings(const Config* cfg) { return cfg ? cfg->LoadWarnings() : StringList{}; }

bool HasLoadWarnings(const Config* cfg) { return cfg && cfg->HasLoadWarnings(); }

bool IgnoredLegacyAgentStepLimits(const Config* cfg) {
  return cfg && cfg->IgnoredLegacyAgentStepLimits();
}

std::string IgnoredProjectDefaultModel(const Config* cfg) {
  return cfg ? cfg->IgnoredProjectDefaultModel() : std::string();
}

// Builds new entries on each call, so a caller may change its copy freely. Fields not set in the
// helper keep the defaults of ProviderEntry.
std::vector<ProviderEntry> OfficialProviders() {
  auto official = [](std::string name, std::string model, provider::Pricing price) {
    ProviderEntry e;
    e.name = std::move(name);
    e.kind = "openai";
    e.base_url = std::string(OfficialAPIBaseURL);
    e.model = std::move(model);
    e.api_key_env = std::string(OfficialAPIKeyEnv);
    e.balance_url = std::string(OfficialBalanceURL);
    e.context_window = OfficialContextWindow;
    e.price = std::move(price);
    return e;
  };
  std::vector<ProviderEntry> out;
  out.push_back(official("orcalume-flash", "orcalume-v4-flash",
                         {.CacheHit = 0.0028, .Input = 0.14, .Output = 0.28, .Currency = "$"}));
  out.push_back(official("orcalume-pro", "orcalume-v4-pro",
                         {.CacheHit = 0.003625, .Input = 0.435, .Output = 0.87, .Currency = "$"}));
  return out;
}

// Fields not assigned here keep their zero or absent state. Decoding a file on top replaces only
// the keys it contains, so these values show through for the rest.
Config Default() {
  Config c;
  // Because of this, a file without config_version looks current when decoded over the defaults.
  // Code that needs the file's own version has to decode into a zero Config.
  c.config_version = CurrentConfigVersion;
  c.default_model = std::string(DefaultModelRef);
  c.credentials_store = "auto";

  c.ui.theme = "auto";

  c.desktop.default_tool_approval_mode = "auto";
  c.desktop.conversation_width = "standard";

  c.notifications.enabled = false;
  c.notifications.turn_done = true;
  c.notifications.approval_request = true;
  c.notifications.ask_request = true;

  c.agent.system_prompt = std::string(BuiltinSystemPrompt);
  c.agent.auto_plan = "off";
  c.agent.soft_compact_ratio = 0.5;
  c.agent.tool_result_snip_ratio = 0.6;
  c.agent.compact_ratio = 0.8;
  c.agent.compact_force_ratio = 0.9;
  c.agent.max_subagent_depth = 2;
  c.agent.max_subagent_concurrency = 6;
  c.agent.max_parallel_writers = 3;

  c.providers = OfficialProviders();

  c.permissions.mode = "ask";
  c.sandbox.network = true;
  c.network.proxy_mode = "auto";
  c.lsp.enabled = true;

  BotConfig& b = c.bot;
  b.tool_approval_mode = "ask";
  b.max_steps = 25;
  b.debounce_ms = 1500;
  b.queue_mode = "steer";
  b.queue_cap = 20;
  b.queue_drop = "summarize";
  b.ignore_self_messages = true;
  // A loopback address, which other machines cannot reach.
  b.control.addr = "127.0.0.1:37913";
  b.control.token_env = "KESTOVAN_BOT_CONTROL_TOKEN";
  b.pairing.enabled = true;
  b.pairing.request_ttl_minutes = 60;
  b.pairing.max_pending_per_platform = 3;
  b.allowlist.enabled = true;
  b.qq.app_secret_env = "QQ_BOT_APP_SECRET";
  b.feishu.domain = "feishu";
  b.feishu.app_secret_env = "FEISHU_BOT_APP_SECRET";
  b.feishu.mode = "webhook";
  b.feishu.webhook_port = 8080;
  b.feishu.require_mention = true;
  b.weixin.account_id = "default";
  b.weixin.token_env = "WEIXIN_BOT_TOKEN";
  b.weixin.api_base = std::string(DefaultWeixinAPIBase);
  return c;
}

}  // namespace kestovan::config
