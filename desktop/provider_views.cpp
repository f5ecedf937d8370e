// The settings page's provider records and the rules that fill them from the user configuration.
// One credential resolver serves a whole view build, so each key variable is resolved once; the
// credentials revision is read once per build and folded into every catalogue fingerprint.
#include "desktop/provider_views.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/digest.h"
#include "base/format.h"
#include "base/json_decode.h"
#include "base/random.h"
#include "config/config.h"
#include "config/credentials/credential_sources.h"
#include "config/credentials/credentials.h"
#include "config/load/backfill.h"
#include "config/load/resolve.h"
#include "config/load/upgrades.h"
#include "config/pricing/presets.h"
#include "config/pricing/pricing.h"
#include "desktop/provider_official.h"
#include "desktop/views.h"
#include "netclient/url.h"

namespace kestovan::desktop {

namespace jd = base::jsondecode;

namespace {

// Compares exactly, with letter case and without trimming, so callers trim the name they look for.
bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Starts from an array, so that no overrides are written as [] and not as null.
base::Json overridesJson(const std::vector<ProviderModelOverrideView>& list) {
  base::Json out = base::Json::array();
  for (const ProviderModelOverrideView& o : list) out.push_back(ToJson(o));
  return out;
}

base::Error decodeOverrides(const base::Json* v, std::vector<ProviderModelOverrideView>& out,
                            std::string_view path) {
  // A missing or null field leaves out as it was and is not an error.
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_array()) return jd::TypeError(*v, path, "[]ProviderModelOverrideView");
  std::vector<ProviderModelOverrideView> list;
  for (const base::Json& item : *v) {
    // An error inside an item is returned with the item's own path, such as
    // "ProviderModelOverrideView.vision"; it does not tell the position in the list.
    auto o = ProviderModelOverrideViewFromJson(item);
    if (!o) return o.error();
    list.push_back(std::move(*o));
  }
  // Handed over only after the last item has been decoded, so an error leaves out unchanged.
  out = std::move(list);
  return {};
}

}  // namespace

// ---- JSON ----

base::Json ToJson(const ProviderModelOverrideView& v) {
  base::Json j = base::Json::object();
  j["model"] = v.Model;
  j["reasoningProtocol"] = v.ReasoningProtocol;
  j["thinking"] = v.Thinking;
  j["supportedEfforts"] = textList(v.SupportedEfforts);
  j["defaultEffort"] = v.DefaultEffort;
  // Three states: null means that the override says nothing about vision, which is different from
  // false.
  j["vision"] = v.Vision ? base::Json(*v.Vision) : base::Json(nullptr);
  // Left out when 0, the value for "no override"; the provider's own record below writes its
  // window even when it is 0.
  if (v.ContextWindow != 0) j["contextWindow"] = v.ContextWindow;
  return j;
}

base::Json ToJson(const ProviderView& v) {
  base::Json j = base::Json::object();
  j["name"] = v.Name;
  j["builtIn"] = v.BuiltIn;
  j["added"] = v.Added;
  j["kind"] = v.Kind;
  j["baseUrl"] = v.BaseURL;
  j["chatUrl"] = v.ChatURL;
  j["models"] = textList(v.Models);
  j["visionModels"] = textList(v.VisionModels);
  j["visionModelsConfigured"] = v.VisionModelsConfigured;
  j["modelsUrl"] = v.ModelsURL;
  j["default"] = v.Default;
  j["apiKeyEnv"] = v.APIKeyEnv;
  // Starts as an object, so that a provider without headers yields {} and not null.
  base::Json headers = base::Json::object();
  for (const auto& [k, val] : v.Headers) headers[k] = val;
  j["headers"] = std::move(headers);
  // A record that never received a body holds a JSON value that is not an object; it is written as
  // {}, so the reader finds an object either way.
  j["extraBody"] = v.ExtraBody.is_object() ? v.ExtraBody : base::Json::object();
  j["authHeader"] = v.AuthHeader;
  j["keySet"] = v.KeySet;
  j["requiresKey"] = v.RequiresKey;
  j["configured"] = v.Configured;
  // Source and path are present only when they are known. resolveKey leaves both blank for a key
  // that is not set, so the two fields are missing then.
  if (!v.KeySource.empty()) j["keySource"] = v.KeySource;
  if (!v.KeySourcePath.empty()) j["keySourcePath"] = v.KeySourcePath;
  j["balanceUrl"] = v.BalanceURL;
  j["contextWindow"] = v.ContextWindow;
  j["reasoningProtocol"] = v.ReasoningProtocol;
  j["thinking"] = v.Thinking;
  j["supportedEfforts"] = textList(v.SupportedEfforts);
  j["defaultEffort"] = v.DefaultEffort;
  j["modelOverrides"] = overridesJson(v.ModelOverrides);
  j["modelCatalogFingerprint"] = v.ModelCatalogFingerprint;
  return j;
}

base::Json ToJson(const ProviderPresetView& v) {
  base::Json j = base::Json::object();
  j["id"] = v.ID;
  j["label"] = v.Label;
  j["description"] = v.Description;
  j["keyEnv"] = v.KeyEnv;
  j["providerNames"] = textList(v.ProviderNames);
  j["models"] = textList(v.Models);
  j["added"] = v.Added;
  j["status"] = v.Status;
  j["statusProviderNames"] = textList(v.StatusProviderNames);
  j["keySet"] = v.KeySet;
  j["requiresKey"] = v.RequiresKey;
  j["configured"] = v.Configured;
  if (!v.KeySource.empty()) j["keySource"] = v.KeySource;
  if (!v.KeySourcePath.empty()) j["keySourcePath"] = v.KeySourcePath;
  return j;
}

// Writes the same five keys that ProviderModelCatalogUpdateFromJson reads; a key renamed on one
// side has to be renamed on the other.
base::Json ToJson(const ProviderModelCatalogUpdate& v) {
  base::Json j = base::Json::object();
  j["name"] = v.Name;
  j["expectedFingerprint"] = v.ExpectedFingerprint;
  j["models"] = textList(v.Models);
  j["default"] = v.Default;
  j["visionModels"] = textList(v.VisionModels);
  return j;
}

// Null yields a record with default values, anything else that is not an object is an error, and
// unknown keys are ignored because only the named ones are looked up. The first bad field ends the
// decoding and no partly filled record is returned.
base::Result<ProviderModelOverrideView> ProviderModelOverrideViewFromJson(const base::Json& j) {
  ProviderModelOverrideView v;
  if (j.is_null()) return v;
  if (!j.is_object()) return base::Fail(jd::TypeError(j, "ProviderModelOverrideView", "object"));
  constexpr std::string_view t = "ProviderModelOverrideView.";
  auto path = [&](std::string_view key) { return std::string(t) + std::string(key); };
  // Pairs a JSON key with the address of its member, so a new text field takes one more pair here
  // and one line in the matching ToJson.
  for (auto [key, out] :
       {std::pair{"model", &v.Model}, std::pair{"reasoningProtocol", &v.ReasoningProtocol},
        std::pair{"thinking", &v.Thinking}, std::pair{"defaultEffort", &v.DefaultEffort}}) {
    if (base::Error err = jd::DecodeString(jd::Field(j, key), *out, path(key))) {
      return base::Fail(err);
    }
  }
  if (base::Error err = jd::DecodeStringList(jd::Field(j, "supportedEfforts"), v.SupportedEfforts,
                                             path("supportedEfforts"))) {
    return base::Fail(err);
  }
  // The optional decoder is needed to keep "not set" apart from false, as ToJson does with null.
  if (base::Error err = jd::DecodeOptionalBool(jd::Field(j, "vision"), v.Vision, path("vision"))) {
    return base::Fail(err);
  }
  if (base::Error err =
          jd::DecodeInt(jd::Field(j, "contextWindow"), v.ContextWindow, path("contextWindow"))) {
    return base::Fail(err);
  }
  return v;
}

// Decodes in groups by type, not in the order of the document: text, booleans, lists, then the
// fields with rules of their own. With both "contextWindow" and "name" malformed, the error is
// about "name", because the text fields come first.
base::Result<ProviderView> ProviderViewFromJson(const base::Json& j) {
  ProviderView v;
  if (j.is_null()) return v;
  if (!j.is_object()) return base::Fail(jd::TypeError(j, "ProviderView", "object"));
  auto path = [](std::string_view key) { return "ProviderView." + std::string(key); };
  for (auto [key, out] :
       {std::pair{"name", &v.Name}, std::pair{"kind", &v.Kind}, std::pair{"baseUrl", &v.BaseURL},
        std::pair{"chatUrl", &v.ChatURL}, std::pair{"modelsUrl", &v.ModelsURL},
        std::pair{"default", &v.Default}, std::pair{"apiKeyEnv", &v.APIKeyEnv},
        std::pair{"keySource", &v.KeySource}, std::pair{"keySourcePath", &v.KeySourcePath},
        std::pair{"balanceUrl", &v.BalanceURL},
        std::pair{"reasoningProtocol", &v.ReasoningProtocol}, std::pair{"thinking", &v.Thinking},
        std::pair{"defaultEffort", &v.DefaultEffort},
        std::pair{"modelCatalogFingerprint", &v.ModelCatalogFingerprint}}) {
    if (base::Error err = jd::DecodeString(jd::Field(j, key), *out, path(key))) {
      return base::Fail(err);
    }
  }
  for (auto [key, out] :
       {std::pair{"builtIn", &v.BuiltIn}, std::pair{"added", &v.Added},
        std::pair{"visionModelsConfigured", &v.VisionModelsConfigured},
        std::pair{"authHeader", &v.AuthHeader}, std::pair{"keySet", &v.KeySet},
        std::pair{"requiresKey", &v.RequiresKey}, std::pair{"configured", &v.Configured}}) {
    if (base::Error err = jd::DecodeBool(jd::Field(j, key), *out, path(key))) {
      return base::Fail(err);
    }
  }
  for (auto [key, out] :
       {std::pair{"models", &v.Models}, std::pair{"visionModels", &v.VisionModels},
        std::pair{"supportedEfforts", &v.SupportedEfforts}}) {
    if (base::Error err = jd::DecodeStringList(jd::Field(j, key), *out, path(key))) {
      return base::Fail(err);
    }
  }
  if (base::Error err = jd::DecodeStringMap(jd::Field(j, "headers"), v.Headers, path("headers"))) {
    return base::Fail(err);
  }
  // A missing body and a null one both leave the member as constructed, and ToJson turns that into
  // {}.
  if (const base::Json* body = jd::Field(j, "extraBody"); body != nullptr && !body->is_null()) {
    if (!body->is_object()) {
      return base::Fail(jd::TypeError(*body, path("extraBody"), "map[string]interface {}"));
    }
    // Kept as raw JSON, without looking at the values inside.
    v.ExtraBody = *body;
  }
  if (base::Error err =
          jd::DecodeInt(jd::Field(j, "contextWindow"), v.ContextWindow, path("contextWindow"))) {
    return base::Fail(err);
  }
  // The override list fails as a whole: one bad item makes the entire provider record fail.
  if (base::Error err = decodeOverrides(jd::Field(j, "modelOverrides"), v.ModelOverrides,
                                        path("modelOverrides"))) {
    return base::Fail(err);
  }
  return v;
}

// Follows the same rules as the two decoders above: null gives an empty update, and the first
// field of the wrong type ends the decoding with an error that carries its path.
base::Result<ProviderModelCatalogUpdate> ProviderModelCatalogUpdateFromJson(const base::Json& j) {
  ProviderModelCatalogUpdate v;
  if (j.is_null()) return v;
  if (!j.is_object()) return base::Fail(jd::TypeError(j, "ProviderModelCatalogUpdate", "object"));
  auto path = [](std::string_view key) { return "ProviderModelCatalogUpdate." + std::string(key); };
  for (auto [key, out] :
       {std::pair{"name", &v.Name}, std::pair{"expectedFingerprint", &v.ExpectedFingerprint},
        std::pair{"default", &v.Default}}) {
    if (base::Error err = jd::DecodeString(jd::Field(j, key), *out, path(key))) {
      return base::Fail(err);
    }
  }
  for (auto [key, out] :
       {std::pair{"models", &v.Models}, std::pair{"visionModels", &v.VisionModels}}) {
    if (base::Error err = jd::DecodeStringList(jd::Field(j, key), *out, path(key))) {
      return base::Fail(err);
    }
  }
  return v;
}

// ---- model lists ----

std::vector<std::string> chatProviderModels(const std::vector<std::string>& models) {
  // Keeps the order of first appearance. Names are trimmed before the checks, so " m1 " and "m1"
  // count as the same model and one "m1" remains.
  std::vector<std::string> out;
  for (const std::string& m : models) {
    std::string name = base::Trimmed(m);
    // Blank, repeated and non-chat names are dropped silently; the caller gets a shorter list, not
    // an error.
    if (name.empty() || contains(out, name) || !config::IsLikelyChatModel(name)) continue;
    out.push_back(std::move(name));
  }
  return out;
}

std::vector<std::string> providerVisionModels(const std::vector<std::string>& models,
                                              const std::vector<std::string>& candidates) {
  std::vector<std::string> out;
  // The result follows the order of the candidates, not that of the models. With models {"m1",
  // "m2"} and candidates {"m2", "x", " m2 "}, all of them chat models, the result is {"m2"}: "x"
  // is not offered and the padded name is a repeat.
  for (std::string& c : chatProviderModels(candidates)) {
    if (contains(models, c)) out.push_back(std::move(c));
  }
  return out;
}

std::string providerDefaultForModels(std::string_view def, const std::vector<std::string>& models) {
  const std::string_view d = base::TrimSpace(def);
  // A default that is no longer in the list gives way to the first model: "m9" with {"m1", "m2"}
  // becomes "m1". An empty list has no default, and the result is blank.
  if (contains(models, d)) return std::string(d);
  return models.empty() ? "" : models.front();
}

std::string providerThinkingForSettings(std::string_view thinking) {
  // Case and padding are forgiven, so " Enabled " becomes "enabled"; a value outside the three is
  // shown as blank and not passed on.
  std::string t = base::LowerTrimmed(thinking);
  return t == "enabled" || t == "adaptive" || t == "disabled" ? t : "";
}

std::vector<ProviderModelOverrideView> providerModelOverridesForView(
    const std::map<std::string, config::ProviderModelOverride>& overrides,
    const std::vector<std::string>& chatModels) {
  // An empty list of chat models switches the filter off, so the overrides of a provider without a
  // known list are still shown.
  std::vector<ProviderModelOverrideView> out;
  // The trimmed name of each shown key and the override it stands for; a key stored exactly as
  // its trimmed name wins over a padded one.
  std::map<std::string, const config::ProviderModelOverride*> shown;
  for (const auto& [key, o] : overrides) {
    std::string name = base::Trimmed(key);
    if (name.empty() || (!chatModels.empty() && !contains(chatModels, name))) continue;
    // The stored keys arrive in sorted order. With " m" and "m", the padded one comes first and is
    // then replaced by the exact one; with "m" and "m ", the exact one is already in place and
    // stays. Of two padded spellings the first in order is kept.
    auto [it, inserted] = shown.emplace(name, &o);
    if (!inserted && key == name) it->second = &o;
  }
  // The pointers lead into the caller's map, which is not changed here; the views are copies and
  // come out sorted by trimmed name.
  for (const auto& [name, o] : shown) {
    ProviderModelOverrideView v;
    v.Model = name;
    v.ReasoningProtocol = o->reasoning_protocol;
    v.SupportedEfforts = o->supported_efforts;
    v.DefaultEffort = o->default_effort;
    v.Vision = o->vision;
    v.ContextWindow = o->context_window;
    out.push_back(std::move(v));
  }
  return out;
}

std::optional<std::map<std::string, config::ProviderModelOverride>> providerModelOverridesForSave(
    const std::vector<ProviderModelOverrideView>& views,
    const std::vector<std::string>& chatModels) {
  std::map<std::string, config::ProviderModelOverride> out;
  for (const ProviderModelOverrideView& v : views) {
    std::string model = base::Trimmed(v.Model);
    // The same rule as for showing: blank names are dropped, and an empty list of chat models lets
    // all other names through.
    if (model.empty() || (!chatModels.empty() && !contains(chatModels, model))) continue;
    config::ProviderModelOverride o;
    o.reasoning_protocol = base::Trimmed(v.ReasoningProtocol);
    o.supported_efforts = v.SupportedEfforts;
    o.default_effort = base::Trimmed(v.DefaultEffort);
    o.vision = v.Vision;
    // A negative window is taken as 0, which here means that none is set.
    o.context_window = std::max<int64_t>(v.ContextWindow, 0);
    // Vision set to false is a setting of its own and makes the override worth keeping; only an
    // unset vision counts as empty.
    const bool empty = o.reasoning_protocol.empty() && o.supported_efforts.empty() &&
                       o.default_effort.empty() && !o.vision && o.context_window == 0;
    // A later view of the same model replaces an earlier one, also when it clears it.
    out.erase(model);
    // Because the old entry was erased first, emplace always has room; on an existing key it would
    // have done nothing. An override for "m" followed by an empty one for "m" therefore leaves
    // none.
    if (!empty) out.emplace(std::move(model), std::move(o));
  }
  // No value instead of an empty map tells the caller that there is nothing to store.
  if (out.empty()) return std::nullopt;
  return out;
}

// ---- official provider ----

base::Result<officialTemplate> officialProviderTemplate(std::string_view id,
                                                        std::string_view priceLanguage) {
  // The id is compared without regard to case or padding, while the error message quotes it as it
  // was given.
  const std::string key = base::LowerTrimmed(id);
  if (key != "orcalume" && key != "orcalume-official") {
    return base::Fail(
        base::NewError(fmt::format("unknown official provider template {}", base::Quote(id))));
  }
  config::ProviderEntry e;
  e.name = std::string(config::OrcaLumeDesktopProviderName);
  e.kind = "openai";
  e.base_url = std::string(config::OfficialAPIBaseURL);
  e.default_model = std::string(config::OrcaLumeV4FlashModel);
  // The default must be one of these models; both are built from the same constant, so they cannot
  // drift apart.
  e.models = {std::string(config::OrcaLumeV4FlashModel), std::string(config::OrcaLumeV4ProModel)};
  e.api_key_env = std::string(config::OfficialAPIKeyEnv);
  e.balance_url = std::string(config::OfficialBalanceURL);
  e.context_window = config::OfficialContextWindow;
  // The language selects the price table and nothing else in the entry.
  e.prices = config::OrcaLumeV4PricesForLanguage(priceLanguage);
  officialTemplate out;
  out.entries.push_back(std::move(e));
  out.keyEnv = std::string(config::OfficialAPIKeyEnv);
  return out;
}

// Hands on to the configuration's own function, so that desktop code and configuration recognize
// an official address by the same rule.
std::string officialProviderHost(std::string_view url) { return config::officialProviderHost(url); }

// Trims the names and drops blanks, so lookups in the result need a trimmed name.
std::set<std::string> providerAccessSet(const std::vector<std::string>& names) {
  std::set<std::string> out;
  for (const std::string& n : names) {
    std::string t = base::Trimmed(n);
    if (!t.empty()) out.insert(std::move(t));
  }
  return out;
}

std::set<std::string> officialProviderAddedSet(const config::Config* cfg) {
  std::set<std::string> out;
  // An absent access list yields an empty set here: a provider counts as added only when it is
  // listed by name.
  if (cfg == nullptr || !cfg->desktop.provider_access) return out;
  const std::set<std::string> access = providerAccessSet(*cfg->desktop.provider_access);
  for (const config::ProviderEntry& p : cfg->providers) {
    if (!access.contains(p.name)) continue;
    // The set holds kinds and not provider names, so several listed entries of the same official
    // kind appear once.
    if (std::string kind = officialProviderKindFromEntry(p); !kind.empty()) {
      out.insert(std::move(kind));
    }
  }
  return out;
}

// ---- catalogue fingerprint ----

namespace {

// Names the message format below; bump it when the items change. 25 ASCII characters.
constexpr std::string_view kFingerprintVersion = "kestovan-model-catalog-v1";
// The tag opens the hashed message as "25:kestovan-model-catalog-v1". Changing it to a text of
// another length stops the build here until the number is changed as well.
static_assert(kFingerprintVersion.size() == 25);

// Drawn once per process: fingerprints are valid only within one run and the key never leaves it.
const std::string& fingerprintKey() {
  // A local static is initialized once even when several threads arrive together, and the returned
  // reference stays valid for the rest of the run.
  static const std::string key = [] {
    auto bytes = base::RandomBytes(32);
    // Without random bytes there is no key, and no fingerprint could be made, so the process ends
    // instead of going on with a predictable one.
    if (!bytes) {
      std::fprintf(stderr, "initialize provider catalog fingerprint key: %s\n",
                   bytes.error().Message().c_str());
      std::abort();
    }
    return std::move(*bytes);
  }();
  return key;
}

// The length in bytes in front of each item keeps neighbours apart: "ab", "c" becomes "2:ab1:c"
// and "a", "bc" becomes "1:a2:bc". Joined without lengths, both would read "abc".
void putItem(std::string& msg, std::string_view item) {
  msg += std::to_string(item.size());
  msg += ':';
  msg += item;
}

// The number of elements goes first, as an item of its own: {"s1", "s2"} becomes "1:22:s12:s2". It
// fixes where the list ends, so that an element cannot be taken for the key of the next field.
void putCountedList(std::string& msg, const std::vector<std::string>& list) {
  putItem(msg, std::to_string(list.size()));
  for (const std::string& s : list) putItem(msg, s);
}

}  // namespace

std::string providerModelCatalogFingerprintForCredentials(std::string_view credentialsRevision,
                                                          const config::ProviderEntry& entry) {
  // Values as stored, untrimmed: any edit of a covered field counts.
  std::string msg;
  // The items are hashed in exactly the order below, so moving one changes the fingerprint just as
  // editing it does. Fields not listed here do not count: a new balance_url or context_window
  // leaves the fingerprint as it was.
  putItem(msg, kFingerprintVersion);
  auto field = [&](std::string_view key, std::string_view value) {
    putItem(msg, key);
    putItem(msg, value);
  };
  field("name", entry.name);
  field("kind", entry.kind);
  field("base_url", entry.base_url);
  field("models_url", entry.models_url);
  field("api_key_env", entry.api_key_env);
  // Stands for the stored credentials, whose values are not part of the entry: when the revision
  // changes, the fingerprint changes too, although the entry is the same.
  field("credentials_revision", credentialsRevision);
  field("auth_header", entry.auth_header ? "true" : "false");
  // Written out by hand because the headers are pairs; as with lists, the count comes first.
  putItem(msg, "headers");
  putItem(msg, std::to_string(entry.headers.size()));
  for (const auto& [k, v] : entry.headers) {  // a sorted map: ascending key order
    putItem(msg, k);
    putItem(msg, v);
  }
  field("model", entry.model);
  putItem(msg, "models");
  putCountedList(msg, entry.models);
  field("default", entry.default_model);
  field("vision", entry.vision ? "true" : "false");
  putItem(msg, "vision_models");
  // An absent list and an empty one give the same item "1:0", so going from one to the other does
  // not change the fingerprint.
  putCountedList(msg, entry.vision_models.value_or(config::StringList{}));
  // A keyed SHA-256 digest of 32 bytes, written as 64 hex digits. Header values and the revision
  // enter the digest, but the message itself does not leave this function.
  return base::HexEncode(base::HmacSha256(fingerprintKey(), msg));
}

// ---- views ----

namespace {

// The resolver to use: the given one, else one made for the root and kept in owned.
config::CredentialResolver* resolverFor(config::CredentialResolver* given, std::string_view root,
                                        std::unique_ptr<config::CredentialResolver>& owned) {
  // A given resolver stays the caller's. One made here belongs to owned, so the returned pointer
  // is good only as long as the caller keeps that variable.
  if (given != nullptr) return given;
  owned = config::NewCredentialResolverForRoot(root);
  return owned.get();
}

// Source and path stay blank unless the key is set.
struct keyState {
  bool set = false;
  std::string source;
  std::string sourcePath;
};

keyState resolveKey(config::CredentialResolver* resolver, std::string_view keyEnv) {
  const config::CredentialResolution r = resolver->ResolveGlobalFirst(keyEnv);
  // An unset key returns the blank state whatever source the resolver reports, so a page never
  // shows a source for a key that is missing.
  if (!r.Set) return {};
  return {true, config::credentialSourceLabel(r.Source), r.Source.Path};
}

}  // namespace

ProviderView providerViewFromEntryForRootWithResolverAndCredentials(
    bool builtIn, bool added, std::string_view root, config::CredentialResolver* resolver,
    std::string_view credentialsRevision, const config::ProviderEntry& entry) {
  std::unique_ptr<config::CredentialResolver> owned;
  // A caller that builds several views passes its resolver in; without one, a resolver is made for
  // this single view and released on return.
  resolver = resolverFor(resolver, root, owned);
  ProviderView v;
  v.Name = entry.name;
  v.BuiltIn = builtIn;
  v.Added = added;
  v.Kind = entry.kind;
  v.BaseURL = entry.base_url;
  v.ChatURL = entry.chat_url;
  // Filled before the vision models and the overrides, because both are filtered against this
  // list.
  v.Models = config::ChatModelList(&entry);
  const keyState key = resolveKey(resolver, entry.api_key_env);
  v.KeySet = key.set;
  v.KeySource = key.source;
  v.KeySourcePath = key.sourcePath;
  v.RequiresKey = config::RequiresAPIKey(&entry);
  // A provider that needs no key counts as configured whatever KeySet says; one that needs a key
  // counts only once the key is found.
  v.Configured = v.RequiresKey ? v.KeySet : true;
  // The provider-wide vision flag makes all of its chat models candidates; otherwise the entry's
  // own vision list is used. Either way a name that is not among the chat models is dropped.
  v.VisionModels = providerVisionModels(
      v.Models, entry.vision ? v.Models : entry.vision_models.value_or(config::StringList{}));
  // An absent vision list and an empty one give the same VisionModels, so this flag is what tells
  // that an empty one was configured on purpose.
  v.VisionModelsConfigured = entry.vision || entry.vision_models.has_value();
  v.ModelsURL = entry.models_url;
  // The stored default is shown as it is, even when it is not in the list of models. Without one,
  // the first listed model is used, then the single model: models {"s1", "s2"} with no default
  // give "s1".
  if (!entry.default_model.empty()) {
    v.Default = entry.default_model;
  } else if (!entry.models.empty()) {
    v.Default = entry.models.front();
  } else {
    v.Default = entry.model;
  }
  v.APIKeyEnv = entry.api_key_env;
  v.Headers = entry.headers;
  v.ExtraBody = config::ToJson(entry.extra_body);
  v.AuthHeader = entry.auth_header;
  v.BalanceURL = entry.balance_url;
  v.ContextWindow = entry.context_window;
  v.ReasoningProtocol = entry.reasoning_protocol;
  // A stored value outside the three known ones appears as blank in the view; the entry itself is
  // not changed.
  v.Thinking = providerThinkingForSettings(entry.thinking);
  v.SupportedEfforts = entry.supported_efforts;
  v.DefaultEffort = entry.default_effort;
  v.ModelOverrides = providerModelOverridesForView(entry.model_overrides, v.Models);
  // Computed from the entry as stored, not from the trimmed and filtered view, so it also reflects
  // edits that the view does not show.
  v.ModelCatalogFingerprint =
      providerModelCatalogFingerprintForCredentials(credentialsRevision, entry);
  return v;
}

std::vector<ProviderView> officialProviderViewsForRootWithResolver(
    const std::set<std::string>& addedKinds, std::string_view priceLanguage, std::string_view root,
    config::CredentialResolver* resolver) {
  std::unique_ptr<config::CredentialResolver> owned;
  resolver = resolverFor(resolver, root, owned);
  // Read once, so that all entries built below carry fingerprints based on the same revision.
  const std::string revision = config::CredentialStoreRevision();
  std::vector<ProviderView> out;
  for (std::string_view kind : {std::string_view("orcalume")}) {
    auto tmpl = officialProviderTemplate(kind, priceLanguage);
    if (!tmpl) continue;
    for (const config::ProviderEntry& e : tmpl->entries) {
      // The entry's name is looked up in a set of kinds, so an official provider's name and its
      // kind have to be the same text for it to show as added.
      out.push_back(providerViewFromEntryForRootWithResolverAndCredentials(
          true, addedKinds.contains(e.name), root, resolver, revision, e));
    }
  }
  return out;
}

std::vector<ProviderPresetView> providerPresetViewsForRootWithResolver(
    const config::Config* cfg, std::string_view root, config::CredentialResolver* resolver) {
  std::unique_ptr<config::CredentialResolver> owned;
  // One resolver serves all the presets, including those that share a key variable.
  resolver = resolverFor(resolver, root, owned);
  std::vector<ProviderPresetView> out;
  for (const config::ProviderPreset& p : config::CuratedProviderPresets()) {
    ProviderPresetView v;
    v.ID = p.ID;
    v.Label = p.Label;
    v.Description = p.Description;
    // The preset's own key variable has priority. If it is blank, the loop below takes the first
    // entry that names one and stops there.
    v.KeyEnv = base::Trimmed(p.KeyEnv);
    for (const config::ProviderEntry& e : p.Entries) {
      if (!v.KeyEnv.empty()) break;
      v.KeyEnv = base::Trimmed(e.api_key_env);
    }
    for (const config::ProviderEntry& e : p.Entries) {
      if (std::string name = base::Trimmed(e.name); !name.empty()) {
        v.ProviderNames.push_back(std::move(name));
      }
      for (std::string& m : chatProviderModels(config::ChatModelList(&e))) {
        // The models of all entries are merged into one list, each name once, in the order in
        // which it is first met.
        if (!contains(v.Models, m)) v.Models.push_back(std::move(m));
      }
      // One entry that needs a key is enough to make the whole preset need it.
      if (config::RequiresAPIKey(&e)) v.RequiresKey = true;
    }
    // Without a key variable there is nothing to look up: KeySet stays false, and a preset that
    // needs a key is then shown as not configured.
    if (!v.KeyEnv.empty()) {
      const keyState key = resolveKey(resolver, v.KeyEnv);
      v.KeySet = key.set;
      v.KeySource = key.source;
      v.KeySourcePath = key.sourcePath;
    }
    v.Configured = v.RequiresKey ? v.KeySet : true;
    auto [status, names] = classifyProviderPresetStatus(cfg, p.ID, p.Entries);
    v.Status = std::move(status);
    v.StatusProviderNames = std::move(names);
    // "similar_existing" is left out on purpose of what counts as added: it means that a provider
    // of another name resembles the preset, not that the preset's own is there.
    v.Added =
        v.Status == "installed" || v.Status == "installed_modified" || v.Status == "name_conflict";
    out.push_back(std::move(v));
  }
  return out;
}

// ---- preset status ----

std::pair<std::string, std::vector<std::string>> classifyProviderPresetStatus(
    const config::Config* cfg, std::string_view presetID,
    const std::vector<config::ProviderEntry>& presetEntries) {
  if (cfg == nullptr) return {"available", {}};
  // One group per outcome for preset entries whose name is already configured; entries whose name
  // is not found go into none of them.
  std::vector<std::string> installed, modified, conflict;
  for (const config::ProviderEntry& pe : presetEntries) {
    const std::string name = base::Trimmed(pe.name);
    if (name.empty()) continue;
    const config::ProviderEntry* found = config::Provider(cfg, name);
    if (found == nullptr) continue;
    // The order of the tests matters. A full match is tried first, so the preset's id alone marks
    // an entry as modified only after its core settings were found to differ. What is left is a
    // provider that took the name without belonging to the preset.
    if (providerEntryMatchesPreset(*found, pe, presetID)) {
      installed.push_back(name);
    } else if (providerEntryUsesPresetID(*found, presetID)) {
      modified.push_back(name);
    } else {
      conflict.push_back(name);
    }
  }
  // The most serious finding decides for the whole preset, and only the names of that group are
  // returned. With "a" installed and "b" in conflict, the result is "name_conflict" with {"b"}.
  if (!conflict.empty()) return {"name_conflict", uniqueNonEmptyStrings(conflict)};
  if (!modified.empty()) return {"installed_modified", uniqueNonEmptyStrings(modified)};
  if (!installed.empty()) return {"installed", uniqueNonEmptyStrings(installed)};
  std::vector<std::string> similar;
  // Reached only when none of the preset's names was found in the configuration, so these are
  // providers under other names.
  for (const config::ProviderEntry& c : cfg->providers) {
    const std::string name = base::Trimmed(c.name);
    if (name.empty()) continue;
    for (const config::ProviderEntry& pe : presetEntries) {
      if (base::Trimmed(pe.name) != name && providerEntrySimilarToPreset(c, pe, presetID)) {
        similar.push_back(name);
        // One resembling preset entry is enough; going on could list the same provider several
        // times.
        break;
      }
    }
  }
  if (!similar.empty()) return {"similar_existing", uniqueNonEmptyStrings(similar)};
  return {"available", {}};
}

bool providerEntryUsesPresetID(const config::ProviderEntry& configured, std::string_view presetID) {
  const std::string_view id = base::TrimSpace(presetID);
  // A blank id never matches. Without that check, a blank preset id would equal the blank id of an
  // entry that came from no preset.
  return !id.empty() && base::TrimSpace(configured.preset_id) == id;
}

// Compares what decides where and how requests are sent, so a changed model list or default does
// not make an entry differ. Kind ignores letter case and the base URL is normalized, while chat
// URL and key variable are only trimmed.
bool providerEntryCoreMatches(const config::ProviderEntry& configured,
                              const config::ProviderEntry& preset) {
  return base::LowerTrimmed(configured.kind) == base::LowerTrimmed(preset.kind) &&
         normalizeProviderURL(configured.base_url) == normalizeProviderURL(preset.base_url) &&
         base::TrimSpace(configured.chat_url) == base::TrimSpace(preset.chat_url) &&
         base::TrimSpace(configured.api_key_env) == base::TrimSpace(preset.api_key_env) &&
         configured.auth_header == preset.auth_header;
}

bool providerEntryMatchesPreset(const config::ProviderEntry& configured,
                                const config::ProviderEntry& preset, std::string_view presetID) {
  // An entry marked with another preset's id is no match even if its core settings agree. An
  // unmarked entry is judged by its core settings alone, so one written by hand can count as
  // installed.
  if (!base::TrimSpace(configured.preset_id).empty() &&
      !providerEntryUsesPresetID(configured, presetID)) {
    return false;
  }
  return providerEntryCoreMatches(configured, preset);
}

bool providerEntrySimilarToPreset(const config::ProviderEntry& configured,
                                  const config::ProviderEntry& preset, std::string_view presetID) {
  // Either sign is enough here, whereas a match also demands equal core settings. An entry with
  // the right id and a changed base URL is therefore similar but not a match.
  return providerEntryUsesPresetID(configured, presetID) ||
         providerEntryCoreMatches(configured, preset);
}

std::string normalizeProviderURL(std::string_view url) {
  const std::string_view t = base::TrimSpace(url);
  auto stripSlashes = [](std::string s) {
    while (s.ends_with('/')) s.pop_back();
    return s;
  };
  if (t.empty()) return "";
  auto parsed = netclient::ParseURL(t);
  // Text that is not a full URL with scheme and host is kept as written, letter case included,
  // apart from its trailing slashes. Two such texts are then equal only if they are spelled alike.
  if (!parsed || parsed->scheme.empty() || parsed->host.empty() || !parsed->opaque.empty()) {
    return stripSlashes(std::string(t));
  }
  netclient::URL u = std::move(*parsed);
  u.scheme = base::ToLowerASCII(u.scheme);
  u.host = base::ToLowerASCII(u.host);
  // rest holds path, query and fragment: only the path stays.
  std::string path = u.rest.substr(0, u.rest.find_first_of("?#"));
  // Slashes are stripped after the query is cut off; in the other order the slash in "/v1/?x=1"
  // would be hidden behind the query and remain.
  u.rest = stripSlashes(std::move(path));
  return stripSlashes(u.String());
}

// Keeps the order of first appearance and trims before comparing, so a provider reached through
// two preset entries is named once.
std::vector<std::string> uniqueNonEmptyStrings(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  for (const std::string& item : items) {
    std::string t = base::Trimmed(item);
    if (!t.empty() && !contains(out, t)) out.push_back(std::move(t));
  }
  return out;
}

// ---- the access list ----

void addProviderAccess(config::Config& cfg, const std::vector<std::string>& names) {
  // An absent list means every provider; it only becomes a list when a name is added.
  std::set<std::string> present =
      providerAccessSet(cfg.desktop.provider_access.value_or(config::StringList{}));
  for (const std::string& n : names) {
    std::string name = base::Trimmed(n);
    // The set grows along with the list, so a name given twice in one call, as in {"a", " a "}, is
    // added once. Names already on the list keep their place.
    if (name.empty() || present.contains(name)) continue;
    present.insert(name);
    if (!cfg.desktop.provider_access) cfg.desktop.provider_access.emplace();
    cfg.desktop.provider_access->push_back(std::move(name));
  }
}

void removeProviderAccess(config::Config& cfg, const std::vector<std::string>& names) {
  const std::set<std::string> gone = providerAccessSet(names);
  // An absent list stays absent: there is no entry to take out, and creating an empty list would
  // change its meaning. Names that are all blank change nothing either.
  if (gone.empty() || !cfg.desktop.provider_access) return;
  // The remaining entries keep their order. Removing the last one leaves an empty list, which is
  // not the same as an absent one.
  std::erase_if(*cfg.desktop.provider_access,
                [&](const std::string& entry) { return gone.contains(entry); });
}

}  // namespace kestovan::desktop
