// Temporary stand-ins for the provider view functions until their own branch lands.
#include <fmt/format.h>

#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/format.h"
#include "config/load/resolve.h"
#include "config/pricing/pricing.h"
#include "desktop/provider_views.h"
#include "paths/locations.h"

namespace kestovan::config {
// Turns provider settings between their stored, JSON and edited forms. Model lists are trimmed and
// filtered to chat models, per-model overrides are reduced to those that set something, and JSON
// objects are read key by key into views with defaults for what is absent. The credential revision
// and the catalog fingerprint are change markers: the fingerprint takes a revision as its first
// input, so a new revision feeds into it along with the provider's own fields.
std::string CredentialStoreRevision() {
  const std::string path = paths::UserCredentialsPath();
  if (path.empty()) return "unavailable";
  std::ifstream in(path, std::ios::binary);
  if (!in) return "missing";
  std::stringstream ss;
  ss << in.rdbuf();
  return fmt::format("sha256:{:x}", std::hash<std::string>{}(ss.str()));
}
}  // namespace kestovan::config

namespace kestovan::desktop {

std::vector<std::string> chatProviderModels(const std::vector<std::string>& models) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& m : models) {
    std::string t = base::Trimmed(m);
    // The name enters the seen set before the chat test, so a rejected name is not tested twice.
    // Order of first appearance is kept: {" a ", "a", "", "b"} gives {"a", "b"} if both are chat
    // models.
    if (t.empty() || !seen.insert(t).second || !config::IsLikelyChatModel(t)) continue;
    out.push_back(t);
  }
  return out;
}

// Results follow the order of the candidates, not of the models. Candidates are trimmed here but
// models are compared as they stand, so a model stored with surrounding spaces does not match.
std::vector<std::string> providerVisionModels(const std::vector<std::string>& models,
                                              const std::vector<std::string>& candidates) {
  std::vector<std::string> out;
  for (const auto& c : chatProviderModels(candidates)) {
    if (std::find(models.begin(), models.end(), c) != models.end()) out.push_back(c);
  }
  return out;
}

// Keeps the wanted default only if the list holds it, else takes the first model. With {"a", "b"},
// " b " gives "b" and "c" gives "a"; an empty list gives an empty string whatever was asked.
std::string providerDefaultForModels(std::string_view def, const std::vector<std::string>& models) {
  std::string t = base::Trimmed(def);
  if (std::find(models.begin(), models.end(), t) != models.end()) return t;
  return models.empty() ? std::string() : models.front();
}

// Case and outer spaces are ignored, so " Enabled" gives "enabled"; a word outside the three
// accepted ones becomes empty rather than an error.
std::string providerThinkingForSettings(std::string_view thinking) {
  std::string t = base::LowerTrimmed(thinking);
  return t == "enabled" || t == "adaptive" || t == "disabled" ? t : std::string();
}

std::optional<std::map<std::string, config::ProviderModelOverride>> providerModelOverridesForSave(
    const std::vector<ProviderModelOverrideView>& views, const std::vector<std::string>& chat) {
  std::map<std::string, config::ProviderModelOverride> out;
  for (const auto& v : views) {
    std::string m = base::Trimmed(v.Model);
    // An empty chat list switches the membership test off instead of rejecting every model; blank
    // names are dropped either way.
    if (m.empty() || (!chat.empty() && std::find(chat.begin(), chat.end(), m) == chat.end())) {
      continue;
    }
    config::ProviderModelOverride o{.reasoning_protocol = base::Trimmed(v.ReasoningProtocol),
                                    .supported_efforts = v.SupportedEfforts,
                                    .default_effort = base::Trimmed(v.DefaultEffort),
                                    .vision = v.Vision,
                                    .context_window = std::max<int64_t>(0, v.ContextWindow)};
    // An override equal to the default says nothing, so it is not saved. It also erases an earlier
    // one for the same model, which keeps the rule that the last view for a name wins.
    if (o == config::ProviderModelOverride{}) {
      out.erase(m);
      continue;
    }
    out[m] = o;
  }
  // nullopt stands for "no overrides", so callers never receive an engaged empty map.
  if (out.empty()) return std::nullopt;
  return out;
}

std::string providerModelCatalogFingerprintForCredentials(std::string_view rev,
                                                          const config::ProviderEntry& e) {
  std::string msg = fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", rev, e.name, e.kind,
                                e.base_url, e.models_url, e.api_key_env, e.auth_header, e.model,
                                fmt::join(e.models, ","), e.default_model, e.vision);
  for (const auto& [k, v] : e.headers) msg += "|" + k + "=" + v;
  // Appended even for an engaged empty list, so an absent list and an empty one feed different
  // text into the fingerprint.
  if (e.vision_models) msg += "|v:" + fmt::format("{}", fmt::join(*e.vision_models, ","));
  return fmt::format("{:064x}", std::hash<std::string>{}(msg));
}

// Matches the id after trimming and lower-casing, so " OrcaLume " is accepted, while the error
// quotes the id as the caller gave it. The environment variable name is set both on the entry and
// as keyEnv; change the two together.
base::Result<officialTemplate> officialProviderTemplate(std::string_view id,
                                                        std::string_view priceLanguage) {
  const std::string t = base::LowerTrimmed(id);
  if (t != "orcalume" && t != "orcalume-official") {
    return base::Fail(base::NewError(
        fmt::format("unknown official provider template {}", base::Quote(id))));
  }
  config::ProviderEntry e;
  e.name = "orcalume";
  e.kind = "openai";
  e.base_url = "https://api.orcalume.test";
  e.default_model = "orcalume-v4-flash";
  e.models = {"orcalume-v4-flash", "orcalume-v4-pro"};
  e.api_key_env = "ORCALUME_API_KEY";
  e.balance_url = "https://api.orcalume.test/user/balance";
  e.context_window = 1000000;
  e.prices = config::OrcaLumeV4PricesForCurrency(priceLanguage == "zh" ? "CNY" : "USD");
  return officialTemplate{.entries = {e}, .keyEnv = "ORCALUME_API_KEY"};
}

void addProviderAccess(config::Config& cfg, const std::vector<std::string>& names) {
  auto& list = cfg.desktop.provider_access;
  // Engages the list even when no name is added, so after this call provider_access is present,
  // though perhaps empty.
  if (!list) list.emplace();
  std::set<std::string> have;
  for (const auto& n : *list) {
    if (auto t = base::Trimmed(n); !t.empty()) have.insert(t);
  }
  for (const auto& n : names) {
    auto t = base::Trimmed(n);
    // The insert both tests and records the name, so repeats within names are added once. Entries
    // already in the list keep their order and spelling.
    if (!t.empty() && have.insert(t).second) list->push_back(t);
  }
}

namespace {
// Leaves the target untouched when the key is missing or null, so a field's initial value acts as
// its default.
template <class T>
void take(const base::Json& j, const char* key, T& out) {
  if (auto it = j.find(key); it != j.end() && !it->is_null()) out = it->get<T>();
}
}  // namespace

base::Result<ProviderModelOverrideView> ProviderModelOverrideViewFromJson(const base::Json& j) {
  ProviderModelOverrideView v;
  take(j, "model", v.Model);
  take(j, "reasoningProtocol", v.ReasoningProtocol);
  take(j, "supportedEfforts", v.SupportedEfforts);
  take(j, "defaultEffort", v.DefaultEffort);
  // A value that is not a boolean is passed over and leaves the field at its default.
  if (auto it = j.find("vision"); it != j.end() && it->is_boolean()) v.Vision = it->get<bool>();
  take(j, "contextWindow", v.ContextWindow);
  return v;
}

base::Result<ProviderView> ProviderViewFromJson(const base::Json& j) {
  if (!j.is_object()) return base::Fail(base::NewError("provider view: want an object"));
  ProviderView v;
  take(j, "name", v.Name);
  take(j, "kind", v.Kind);
  take(j, "baseUrl", v.BaseURL);
  take(j, "chatUrl", v.ChatURL);
  take(j, "models", v.Models);
  take(j, "visionModels", v.VisionModels);
  take(j, "visionModelsConfigured", v.VisionModelsConfigured);
  take(j, "modelsUrl", v.ModelsURL);
  take(j, "default", v.Default);
  take(j, "apiKeyEnv", v.APIKeyEnv);
  take(j, "headers", v.Headers);
  // Copied only when it is an object; other JSON kinds are ignored without an error.
  if (auto it = j.find("extraBody"); it != j.end() && it->is_object()) v.ExtraBody = *it;
  take(j, "authHeader", v.AuthHeader);
  take(j, "balanceUrl", v.BalanceURL);
  take(j, "contextWindow", v.ContextWindow);
  take(j, "reasoningProtocol", v.ReasoningProtocol);
  take(j, "thinking", v.Thinking);
  take(j, "supportedEfforts", v.SupportedEfforts);
  take(j, "defaultEffort", v.DefaultEffort);
  take(j, "modelCatalogFingerprint", v.ModelCatalogFingerprint);
  if (auto it = j.find("modelOverrides"); it != j.end() && it->is_array()) {
    // The result is dereferenced unchecked, which holds because the override reader has no failing
    // return; if it gains one, this line must test for it.
    for (const auto& o : *it) v.ModelOverrides.push_back(*ProviderModelOverrideViewFromJson(o));
  }
  return v;
}

// Only a non-object fails here. A missing key, the expected fingerprint included, leaves its field
// at the default, so the caller must judge whether the update is complete.
base::Result<ProviderModelCatalogUpdate> ProviderModelCatalogUpdateFromJson(const base::Json& j) {
  if (!j.is_object()) return base::Fail(base::NewError("catalog update: want an object"));
  ProviderModelCatalogUpdate u;
  take(j, "name", u.Name);
  take(j, "expectedFingerprint", u.ExpectedFingerprint);
  take(j, "models", u.Models);
  take(j, "default", u.Default);
  take(j, "visionModels", u.VisionModels);
  return u;
}

}  // namespace kestovan::desktop
