// Construction of the OpenAI-compatible client from a provider configuration: the settings it
// reads, the vendor dialect, the validated reasoning effort and the URLs it calls.
#include "provider/openai/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "base/format.h"
#include "netclient/netclient.h"
#include "netclient/url.h"
#include "provider/openai/modellist.h"
#include "provider/openai/openai.h"
#include "provider/openai/request.h"
#include "provider/registry.h"

namespace kestovan::provider::openai {
namespace {

using namespace std::chrono_literals;

// Returns a view into the argument, so the text behind it must outlive the result. Repeated
// slashes all go: "/v1//" becomes "/v1", and a text of slashes alone becomes empty.
std::string_view trimTrailingSlashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

// An unlisted value turns into the empty string, which New treats as not configured, so a misspelt
// setting is ignored without an error. The comparison is exact; callers fold the case and trim
// first.
std::string keepIf(std::string v, std::initializer_list<std::string_view> allowed) {
  for (std::string_view a : allowed) {
    if (v == a) return v;
  }
  return "";
}

// Only the list entries are folded, so want must be given in lower case and without surrounding
// spaces.
bool containsFolded(const std::vector<std::string>& list, std::string_view want) {
  return std::any_of(list.begin(), list.end(),
                     [&](const std::string& s) { return base::LowerTrimmed(s) == want; });
}

// ---- Config::Extra values; a value of another type counts as absent.

std::string extraString(const Config& cfg, std::string_view key) {
  return ExtraValue<std::string>(cfg, key).value_or("");
}

bool extraBool(const Config& cfg, std::string_view key) {
  return ExtraValue<bool>(cfg, key).value_or(false);
}

// The custom headers: names and values trimmed, empty ones and the names the client sets itself
// dropped.
std::map<std::string, std::string> cleanCustomHeaders(const Config& cfg) {
  auto headers = ExtraValue<std::map<std::string, std::string>>(cfg, ExtraHeaders);
  return CleanHeaderMap(headers ? &*headers : nullptr);
}

// The extra top-level request fields: names trimmed, empty ones and the fields the client sets
// itself dropped; null when none is left.
std::shared_ptr<const base::Json> cleanExtraBody(const Config& cfg) {
  // These names must stay in lower case, because they are compared with the lowered field name;
  // that way "Model" is dropped as well as "model".
  static constexpr std::string_view kReserved[] = {
      "model",      "tools",       "stream",         "messages",         "thinking",
      "max_tokens", "temperature", "stream_options", "reasoning_effort",
  };
  auto extra = ExtraValue<base::Json>(cfg, ExtraExtraBody);
  if (!extra || !extra->is_object()) return nullptr;
  base::Json out = base::Json::object();
  for (const auto& [k, v] : extra->items()) {
    std::string name(base::TrimSpace(k));
    if (name.empty()) continue;
    const std::string lower = base::ToLowerASCII(name);
    if (std::find(std::begin(kReserved), std::end(kReserved), lower) != std::end(kReserved)) {
      continue;
    }
    // The field keeps its own case but loses surrounding spaces, so " seed" and "seed" end up as
    // one field and the later one wins.
    out[name] = v;
  }
  if (out.empty()) return nullptr;
  return std::make_shared<const base::Json>(std::move(out));
}

std::string normalizeModelID(std::string_view base_url, std::string_view model) {
  std::string id(base::TrimSpace(model));
  // The prefix is seven characters long, so "models/abc" becomes "abc". On other hosts it is left
  // in place as part of the id.
  if (IsGeminiAPI(base_url) && id.starts_with("models/")) id.erase(0, 7);
  return id;
}

// The default vendor's prefix-completion URL for a chat URL on its hosts; empty otherwise.
std::string orcaLumePrefixChatURL(std::string_view chat_url) {
  // A URL on another host, or one that does not parse, gives an empty string and not an error, so
  // New still succeeds without a prefix URL.
  if (!IsOrcaLume(chat_url)) return "";
  auto u = netclient::ParseURL(base::TrimSpace(chat_url));
  if (!u || u->scheme.empty() || u->host.empty()) return "";
  netclient::URL prefix = *u;
  // The path is replaced, not extended: "/v1/chat/completions" becomes "/beta/chat/completions" on
  // the same scheme and host.
  prefix.rest = "/beta/chat/completions";
  prefix.opaque.clear();
  return prefix.String();
}

// Validates the configured effort for the dialect (and may switch the default vendor's thinking
// off). s has the dialect, the thinking type and the model set.
base::Error validateEffort(Settings& s, std::string_view protocol, std::string effort,
                           const std::vector<std::string>& supported) {
  const std::string q = base::Quote(s.name);
  auto fail = [&](std::string_view what) {
    return base::NewError(fmt::format("openai: provider {} {}", q, what));
  };
  // Cleared first, so each return that sets nothing leaves the effort empty. An empty Error means
  // success. The dialects are tried in order and the first match decides.
  s.effort.clear();
  // With this protocol the configured effort is ignored without being checked.
  if (protocol == "none") return {};
  if (s.orcalume) {
    // A disabled thinking type wins over the effort, which is then not validated.
    if (s.thinkingType == "disabled") return {};
    if (effort.empty() || effort == "off") {
      s.effort = "high";
    } else if (effort == "high" || effort == "max") {
      s.effort = effort;
    } else if (effort == "low") {
      // The model must match in full apart from case and surrounding spaces; a variant with a
      // suffix needs "low" among the supported efforts.
      if (base::LowerTrimmed(s.model) != "orcalume-v4-flash" && !containsFolded(supported, "low")) {
        return fail(
            "uses OrcaLume thinking; effort low requires orcalume-v4-flash or explicit "
            "supported_efforts");
      }
      s.effort = effort;
    } else if (effort == "disabled") {
      // Stored as a thinking type with the effort left empty, which also makes
      // RequiresToolCallReasoning return false.
      s.thinkingType = "disabled";
    } else {
      return fail("uses OrcaLume thinking; effort must be low, high, max, or disabled");
    }
    return {};
  }
  if (s.minimax) {
    if (effort != "" && effort != "adaptive" && effort != "disabled") {
      return fail("uses MiniMax thinking; effort must be adaptive or disabled");
    }
    s.effort = effort;
    return {};
  }
  if (s.zhipu || s.longcat) {
    // Both vendors accept the same values, so they share the check and differ only in the error
    // text.
    if (effort != "" && effort != "enabled" && effort != "disabled") {
      return fail(s.zhipu ? "uses Zhipu thinking; effort must be enabled or disabled"
                          : "uses LongCat thinking; effort must be enabled or disabled");
    }
    s.effort = effort;
    return {};
  }
  if (s.ollamaCloud) {
    if (effort == "low" || effort == "medium" || effort == "high" || effort == "max") {
      // The accepted levels pass through and "xhigh" is mapped to "max". The words that mean no
      // thinking are accepted too, but leave the effort empty.
      s.effort = effort;
    } else if (effort == "xhigh") {
      s.effort = "max";
    } else if (effort != "" && effort != "off" && effort != "none" && effort != "disabled") {
      return fail("uses Ollama Cloud thinking; effort must be none, low, medium, high, or max");
    }
    return {};
  }
  if (effort.empty() || effort == "low" || effort == "medium" || effort == "high") {
    s.effort = effort;
  } else if (effort == "max") {
    // "max" is passed on only if the configuration lists it: a supported entry " MAX " keeps it,
    // an empty list lowers it to "high".
    s.effort = containsFolded(supported, "max") ? "max" : "high";
  } else {
    return base::NewError(
        fmt::format("openai: provider {}: effort must be low, medium, or high", q));
  }
  return {};
}

}  // namespace

// An enabled thinking type is enough on its own. Otherwise the model name is searched for a known
// marker anywhere in it, so "x/orcalume-r1" matches in spite of its prefix.
bool expectsOrcaLumeToolCallReasoning(std::string_view thinking_type, std::string_view model) {
  if (base::LowerTrimmed(thinking_type) == "enabled") return true;
  const std::string m = base::ToLowerASCII(model);
  for (std::string_view marker : {"orcalume-v4-flash", "orcalume-v4-pro", "orcalume-v3.2",
                                  "orcalume-reasoner", "orcalume-r1"}) {
    if (m.find(marker) != std::string::npos) return true;
  }
  return false;
}

// A null clock selects the real one. A clock that is passed in is only pointed to, so it must
// outlive the client.
Client::Client(Settings s, netclient::HTTPClient http, base::Clock* clock)
    : s_(std::move(s)), http_(std::move(http)), clock_(clock ? clock : &base::RealClock()) {}

bool Client::RequiresToolCallReasoning() const {
  return s_.orcalume && s_.thinkingType != "disabled";
}

bool Client::RequiresReasoningRoundTrip() const { return s_.kimiK3; }

// Narrower than RequiresToolCallReasoning: an unknown model whose thinking type is merely unset
// still requires the reasoning but gives no warning.
bool Client::WarnOnMissingToolCallReasoning() const {
  return RequiresToolCallReasoning() && expectsOrcaLumeToolCallReasoning(s_.thinkingType, s_.model);
}

std::string Client::MissingToolCallReasoningWarningIdentity() const {
  const std::string_view parts[] = {
      "openai",
      base::TrimSpace(s_.name),
      base::TrimSpace(s_.baseURL),
      base::TrimSpace(s_.model),
      s_.orcalume ? "orcalume" : "openai",
      base::TrimSpace(s_.thinkingType),
      base::TrimSpace(s_.effort),
  };
  std::string out;
  for (size_t i = 0; i < std::size(parts); ++i) {
    // The zero byte keeps neighbouring fields apart, so "ab" with "c" and "a" with "bc" give
    // different identities. Empty fields keep their separators, which holds the others in place.
    if (i > 0) out += '\0';
    out += parts[i];
  }
  return out;
}

// Builds the settings in dependent steps: required fields, dialect, effort, HTTP client, then
// URLs. A missing field or a bad effort is reported before any HTTP client is made.
base::Result<std::shared_ptr<Provider>> New(const Config& cfg, const Options& opts) {
  Settings s;
  s.name = cfg.Name.empty() ? std::string(Kind) : cfg.Name;
  const std::string q = base::Quote(s.name);
  if (cfg.BaseURL.empty()) {
    return base::Fail(
        base::NewError(fmt::format("openai: base_url is required for provider {}", q)));
  }
  if (cfg.Model.empty()) {
    return base::Fail(base::NewError(fmt::format("openai: model is required for provider {}", q)));
  }

  s.apiKey = cfg.APIKey;
  s.keyEnv = extraString(cfg, ExtraAPIKeyEnv);
  s.keySource = extraString(cfg, ExtraAPIKeySource);
  s.baseURL = std::string(trimTrailingSlashes(cfg.BaseURL));
  std::string effort = base::LowerTrimmed(extraString(cfg, ExtraEffort));
  // "auto" means the same as no effort at all, so the dialect's default applies.
  if (effort == "auto") effort.clear();
  std::vector<std::string> supported;
  if (auto list = ExtraValue<std::vector<std::string>>(cfg, ExtraSupportedEfforts)) {
    supported = std::move(*list);
  }
  const std::string protocol = keepIf(base::LowerTrimmed(extraString(cfg, ExtraReasoningProtocol)),
                                      {"none", "openai", "orcalume"});
  s.visionDetail = keepIf(base::LowerTrimmed(extraString(cfg, ExtraVisionDetail)), {"low", "high"});
  s.thinkingType =
      keepIf(base::LowerTrimmed(extraString(cfg, ExtraThinking)), {"enabled", "disabled"});

  const std::string_view url = cfg.BaseURL;
  // On the default vendor's hosts the vision setting alone is not enough; the configuration must
  // also mark it as explicit for the model.
  s.vision =
      extraBool(cfg, ExtraVision) && (!IsOrcaLume(url) || extraBool(cfg, ExtraVisionModelExplicit));

  // An explicit protocol switches off detection by host for the dialects below: "openai" on an
  // OrcaLume host leaves the orcalume flag false. The Kimi and MiMo flags further down depend on
  // the host in either case.
  const bool automatic = protocol.empty();
  s.orcalume = protocol == "orcalume" || (automatic && IsOrcaLume(url));
  if (automatic) {
    s.minimax = IsMiniMax(url);
    s.zhipu = IsZhipu(url);
    s.longcat = IsLongCat(url);
    s.ollamaCloud = IsOllamaCloud(url);
  }
  s.kimiK3 = IsKimiAPI(url) && base::LowerTrimmed(cfg.Model) == "kimi-k3";
  s.mimo = IsMiMo(url);
  s.model = normalizeModelID(url, cfg.Model);

  if (base::Error err = validateEffort(s, protocol, std::move(effort), supported)) {
    return base::Fail(err);
  }

  netclient::HTTPClient http;
  // A client supplied by the caller is used as it is; the timeouts and the proxy setting below
  // apply only to one built here.
  if (opts.http) {
    http = *opts.http;
  } else {
    netclient::TransportOptions transport;
    transport.DialTimeout = 30s;
    transport.KeepAlive = 30s;
    transport.TLSHandshakeTimeout = 15s;
    transport.ResponseHeaderTimeout = 120s;
    transport.ForceIPv4 = false;
    netclient::ProxySpec proxy;
    if (auto spec = ExtraValue<netclient::ProxySpec>(cfg, ExtraProxySpec)) proxy = *spec;
    auto made = netclient::NewHTTPClient(transport, proxy);
    if (!made) return base::Fail(base::Errorf("openai: network: {}", made.error()));
    http = std::move(*made);
  }

  // Kept in a named string because chat is a view into it.
  const std::string chat_url = extraString(cfg, ExtraChatURL);
  std::string_view chat = trimTrailingSlashes(base::TrimSpace(chat_url));
  // A configured chat URL is taken as complete, with no path added. One made of spaces or slashes
  // alone counts as unset, and the path is then appended to the base URL: "/v1/" gives
  // "/v1/chat/completions".
  s.chatURL = !chat.empty() ? std::string(chat)
                            : std::string(trimTrailingSlashes(base::TrimSpace(cfg.BaseURL))) +
                                  "/chat/completions";
  // Derived from the final chat URL and not from the base URL, so a chat URL on another host turns
  // prefix completion off.
  s.prefixChatURL = orcaLumePrefixChatURL(s.chatURL);
  s.headers = cleanCustomHeaders(cfg);
  s.extraBody = cleanExtraBody(cfg);
  s.idleTimeout = kDefaultIdleTimeout;

  return std::shared_ptr<Provider>(
      std::make_shared<Client>(std::move(s), std::move(http), opts.clock));
}

void Register() {
  static std::once_flag once;
  // Repeated or concurrent calls add the factory to the registry once.
  std::call_once(once, [] {
    provider::Register(std::string(Kind), [](const Config& cfg) { return New(cfg); });
  });
}

}  // namespace kestovan::provider::openai
