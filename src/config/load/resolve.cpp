#include "config/load/resolve.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "base/env.h"
#include "base/format.h"
#include "config/credentials/credential_sources.h"
#include "config/load/backfill.h"
#include "config/load/upgrades.h"
#include "config/pricing/presets.h"

namespace kestovan::config {
namespace {

bool hasNonBlank(const std::optional<StringList>& list) {
  return list && std::any_of(list->begin(), list->end(),
                             [](const std::string& s) { return !base::TrimSpace(s).empty(); });
}

// Hosts whose APIs refuse anonymous requests: a provider there needs a key even without a key
// variable.
bool isKeyedVendorHost(std::string_view host) {
  return host == OpenAIAPIHost || host == vendorhost::OfficialAPIHost() ||
         host == vendorhost::MiniMaxCNAPI || host == vendorhost::MimoDirect ||
         host == vendorhost::MimoTokenPlanCN;
}

bool isLocalIPv4(const std::array<uint8_t, 4>& a) {
  return a[0] == 127 ||                           // loopback
         a[0] == 10 ||                            // private
         (a[0] == 172 && (a[1] & 0xf0) == 16) ||  // private
         (a[0] == 192 && a[1] == 168) ||          // private
         (a[0] == 169 && a[1] == 254);            // link-local unicast
}

bool isLocalIP(const std::string& host) {
  std::array<uint8_t, 4> v4{};
  if (inet_pton(AF_INET, host.c_str(), v4.data()) == 1) return isLocalIPv4(v4);
  std::array<uint8_t, 16> v6{};
  if (inet_pton(AF_INET6, host.c_str(), v6.data()) != 1) return false;
  static constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0,    0,
                                                            0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), v6.begin())) {
    return isLocalIPv4({v6[12], v6[13], v6[14], v6[15]});
  }
  static constexpr std::array<uint8_t, 16> kLoopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                        0, 0, 0, 0, 0, 0, 0, 1};
  return v6 == kLoopback ||                          // ::1
         (v6[0] & 0xfe) == 0xfc ||                   // fc00::/7, unique local
         (v6[0] == 0xfe && (v6[1] & 0xc0) == 0x80);  // fe80::/10, link-local unicast
}

// Applies the per-model override of the chosen model to a resolved copy.
void applyModelOverride(ProviderEntry& e) {
  const ProviderModelOverride* o = modelOverrideFor(e, e.model);
  if (o == nullptr) return;
  const ProviderModelOverride ov = *o;  // e's table may not be touched while o points into it
  if (!ov.reasoning_protocol.empty()) e.reasoning_protocol = ov.reasoning_protocol;
  if (!ov.supported_efforts.empty()) {
    e.supported_efforts = ov.supported_efforts;
    e.default_effort = ov.default_effort;
  } else if (!ov.default_effort.empty()) {
    e.default_effort = ov.default_effort;
  }
  if (ov.vision) e.model_vision_override = ov.vision;
  if (ov.context_window > 0) e.context_window = ov.context_window;
}

ProviderEntry resolvedCopy(const ProviderEntry& p, std::string model) {
  ProviderEntry e = p;
  e.price = PriceForModel(&p, model);
  e.model = std::move(model);
  applyModelOverride(e);
  return e;
}

std::string canonicalRef(const ProviderEntry& e) { return e.name + "/" + e.model; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Provider entries.

StringList ModelList(const ProviderEntry* entry) {
  if (entry == nullptr) return {};
  if (!entry->models.empty()) return entry->models;
  if (!entry->model.empty()) return {entry->model};
  return {};
}

StringList ChatModelList(const ProviderEntry* entry) {
  StringList out;
  for (std::string& m : ModelList(entry)) {
    if (IsLikelyChatModel(m)) out.push_back(std::move(m));
  }
  return out;
}

std::string DefaultModel(const ProviderEntry* entry) {
  if (entry == nullptr) return "";
  if (!entry->default_model.empty()) return entry->default_model;
  StringList list = ModelList(entry);
  return list.empty() ? "" : list.front();
}

bool HasModel(const ProviderEntry* entry, std::string_view model) {
  const StringList list = ModelList(entry);
  return std::find(list.begin(), list.end(), model) != list.end();
}

std::optional<provider::Pricing> PriceForModel(const ProviderEntry* entry, std::string_view model) {
  if (entry == nullptr) return std::nullopt;
  if (auto it = entry->prices.find(base::Trimmed(model)); it != entry->prices.end())
    return it->second;
  return entry->price;
}

std::string APIKey(const ProviderEntry* entry) {
  if (entry == nullptr) return "";
  if (!entry->resolved_api_key.empty()) return entry->resolved_api_key;
  if (CredentialWithheld(*entry) || entry->api_key_env.empty()) return "";
  if (auto stored = storedCredentialValue(entry->api_key_env)) return stored->value;
  return "";
}

void ResolveAPIKeyFromProcessEnvForProbe(ProviderEntry* entry) {
  if (entry == nullptr) return;
  const std::string name = base::Trimmed(entry->api_key_env);
  if (name.empty()) return;
  const std::string value = base::Trimmed(base::env::Get(name));
  if (value.empty()) return;
  entry->resolved_api_key = value;
  entry->api_key_source = {std::string(CredentialSourceEnvironment), "", "setup prompt"};
}

std::string APIKeySourceLabel(const ProviderEntry* entry) {
  if (entry == nullptr || base::TrimSpace(entry->api_key_env).empty()) return "";
  if (!entry->resolved_api_key.empty()) return credentialSourceLabel(entry->api_key_source);
  if (CredentialWithheld(*entry)) return "";
  return credentialSourceLabel(ResolveCredentialForRootGlobalFirst(".", entry->api_key_env).Source);
}

bool isLocalOrPrivateBaseURL(std::string_view base_url) {
  auto host = urlHostname(base::TrimSpace(base_url));
  if (!host || host->empty()) return false;
  std::string h = *host;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  return isLocalIP(h);
}

bool RequiresAPIKey(const ProviderEntry* entry) {
  if (entry == nullptr) return false;
  if (!base::TrimSpace(entry->api_key_env).empty()) {
    return !isLocalOrPrivateBaseURL(entry->base_url);
  }
  return isKeyedVendorHost(urlHostname(base::TrimSpace(entry->base_url)).value_or(""));
}

bool Configured(const ProviderEntry* entry) {
  return entry != nullptr && (!RequiresAPIKey(entry) || !APIKey(entry).empty());
}

bool IsLikelyChatModel(std::string_view model) {
  const std::string id = base::ToLowerASCII(base::TrimSpace(model));
  if (id.empty()) return false;
  for (std::string_view bad : {"text-embedding", "text-to-speech", "speech-to-text"}) {
    if (id.find(bad) != std::string::npos) return false;
  }
  static constexpr std::array<std::string_view, 9> kWords = {
      "asr", "stt", "tts", "whisper", "embedding", "moderation", "rerank", "dall", "transcription"};
  size_t start = 0;
  while (start <= id.size()) {
    size_t end = id.find_first_of("-./_:", start);
    if (end == std::string::npos) end = id.size();
    std::string_view word = std::string_view(id).substr(start, end - start);
    if (!word.empty() && std::find(kWords.begin(), kWords.end(), word) != kWords.end()) {
      return false;
    }
    start = end + 1;
  }
  return true;
}

const ProviderModelOverride* modelOverrideFor(const ProviderEntry& entry, std::string_view model) {
  const std::string m = base::Trimmed(model);
  if (m.empty() || entry.model_overrides.empty()) return nullptr;
  if (auto it = entry.model_overrides.find(m); it != entry.model_overrides.end()) {
    return &it->second;
  }
  const std::string folded = base::ToLowerASCII(m);
  for (const auto& [key, o] : entry.model_overrides) {
    if (base::ToLowerASCII(base::TrimSpace(key)) == folded) return &o;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Configuration.

ProviderEntry* Provider(Config* cfg, std::string_view name) {
  if (cfg == nullptr) return nullptr;
  for (ProviderEntry& e : cfg->providers) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

const ProviderEntry* Provider(const Config* cfg, std::string_view name) {
  return Provider(const_cast<Config*>(cfg), name);
}

std::optional<ProviderEntry> ResolveModel(const Config* cfg, std::string_view ref) {
  if (cfg == nullptr || ref.empty()) return std::nullopt;
  std::string r(ref);
  if (hasNonBlank(cfg->desktop.provider_access)) {
    r = retargetDesktopOfficialRef(r, desktopProviderAccessMap(*cfg->desktop.provider_access));
    if (r.empty()) return std::nullopt;
  }
  if (size_t slash = r.find('/'); slash != std::string::npos) {
    const ProviderEntry* p = Provider(cfg, std::string_view(r).substr(0, slash));
    std::string model = r.substr(slash + 1);
    if (p != nullptr && HasModel(p, model)) return resolvedCopy(*p, std::move(model));
  }
  if (const ProviderEntry* p = Provider(cfg, r)) return resolvedCopy(*p, DefaultModel(p));
  for (const ProviderEntry& p : cfg->providers) {
    if (HasModel(&p, r)) return resolvedCopy(p, r);
  }
  return std::nullopt;
}

ModelChoice ResolveModelWithFallback(const Config* cfg, std::string_view ref) {
  if (cfg == nullptr) return {};
  const std::string r = base::Trimmed(ref);
  if (!r.empty()) {
    if (auto e = ResolveModel(cfg, r)) return {canonicalRef(*e), false, true};
  }
  if (r != cfg->default_model && !cfg->default_model.empty()) {
    if (auto e = ResolveModel(cfg, cfg->default_model); e && Configured(&*e)) {
      return {canonicalRef(*e), true, true};
    }
  }
  for (const ProviderEntry& p : cfg->providers) {
    if (!ModelList(&p).empty() && Configured(&p))
      return {p.name + "/" + DefaultModel(&p), true, true};
  }
  return {};
}

ModelChoice resolveNewSessionChatModel(const Config* cfg,
                                       const std::function<bool(std::string_view)>& filter,
                                       bool keep_unresolved_default) {
  if (cfg == nullptr) return {};
  auto accepts = [&](std::string_view name) { return !filter || filter(name); };
  const std::string d = base::Trimmed(cfg->default_model);
  std::string kept;  // a default held back as the last resort
  if (!d.empty()) {
    if (auto e = ResolveModel(cfg, d)) {
      if (accepts(e->name) && IsLikelyChatModel(e->model)) {
        if (Configured(&*e)) return {d, false, true};
        kept = d;
      }
    } else if (keep_unresolved_default) {
      return {d, false, true};
    }
  }
  std::string first;
  for (const ProviderEntry& p : cfg->providers) {
    if (!accepts(p.name)) continue;
    const StringList chat = ChatModelList(&p);
    if (chat.empty()) continue;
    std::string model = DefaultModel(&p);
    if (std::find(chat.begin(), chat.end(), model) == chat.end()) model = chat.front();
    std::string candidate = p.name + "/" + model;
    if (Configured(&p)) return {std::move(candidate), true, true};
    if (first.empty()) first = std::move(candidate);
  }
  if (!kept.empty()) return {kept, false, true};
  if (!first.empty()) return {first, true, true};
  return {};
}

ModelChoice ResolveNewSessionChatModel(const Config* cfg) {
  return resolveNewSessionChatModel(cfg, nullptr, true);
}

ModelChoice ResolveDesktopNewSessionModel(const Config* cfg) {
  if (cfg == nullptr) return {};
  std::function<bool(std::string_view)> filter;
  if (cfg->desktop.provider_access) {
    NameSet allowed = desktopProviderAccessMap(*cfg->desktop.provider_access);
    filter = [allowed = std::move(allowed)](std::string_view name) {
      return allowed.contains(base::TrimSpace(name));
    };
  }
  return resolveNewSessionChatModel(cfg, filter, false);
}

base::Error Validate(const Config* cfg, std::string_view ref) {
  const std::string q = base::Quote(ref);
  std::optional<ProviderEntry> e = ResolveModel(cfg, ref);
  if (!e) {
    StringList names;
    if (cfg != nullptr) {
      for (const ProviderEntry& p : cfg->providers) names.push_back(p.name);
    }
    return base::NewError(
        fmt::format("unknown model {} (configured: {})", q, fmt::join(names, ", ")));
  }
  if (base::TrimSpace(e->kind).empty())
    return base::NewError(fmt::format("provider {}: kind is required", q));
  if (base::TrimSpace(e->base_url).empty()) {
    return base::NewError(fmt::format("provider {}: base_url is required", q));
  }
  if (!base::TrimSpace(e->api_key_env).empty() && !IsValidCredentialKey(e->api_key_env)) {
    return base::NewError(fmt::format(
        "provider {}: api_key_env {} is invalid; use letters, numbers, and underscores, not a "
        "model name",
        q, base::Quote(e->api_key_env)));
  }
  if (RequiresAPIKey(&*e) && APIKey(&*e).empty()) {
    return base::NewError(fmt::format("provider {}: missing env {}", q, e->api_key_env));
  }
  return {};
}

void NormalizeLegacyDesktopProviderAccess(Config* cfg) {
  if (cfg == nullptr || (cfg->desktop.provider_access && !cfg->desktop.provider_access->empty())) {
    return;
  }
  StringList access;
  auto add = [&](std::string_view name) {
    std::string n = desktopProviderAccessNameForConfig(cfg, name);
    if (!n.empty() && std::find(access.begin(), access.end(), n) == access.end()) {
      access.push_back(std::move(n));
    }
  };
  StringList refs = {cfg->default_model, cfg->agent.planner_model, cfg->agent.subagent_model};
  for (const auto& [_, ref] : cfg->agent.subagent_models) refs.push_back(ref);
  refs.push_back(cfg->bot.model);
  for (const BotConnectionConfig& c : cfg->bot.connections) refs.push_back(c.model);
  for (const std::string& ref : refs) {
    if (auto e = ResolveModel(cfg, ref); e && Configured(&*e)) add(e->name);
  }
  for (const ProviderEntry& p : cfg->providers) {
    if (!providerHasAnyModel(p)) continue;
    if (!legacyMimoProviderName(p.name).empty() || Configured(&p)) add(p.name);
  }
  if (access.empty()) return;
  cfg->desktop.provider_access = std::move(access);
  normalizeDesktopOfficialProviderAccess(cfg);
}

}  // namespace kestovan::config
