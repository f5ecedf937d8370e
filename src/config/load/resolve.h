// Model references and provider usability.
//
// Wherever a model is named (default_model, "--model", "/model", planner, guardian and subagent
// models, bot models, the desktop's model switcher) the name is a model reference:
//   "orcalume-flash"                    a provider name (its default model)
//   "orcalume-flash/orcalume-v4-flash"  a provider name, "/", one of its models
//   "zai-org/glm-5.2"                   a bare model id some provider lists (may hold "/")
// Resolution turns a reference into a fresh copy of the serving provider entry with `model`,
// `price` and the model's overrides set; the configuration itself is never changed (except by
// NormalizeLegacyDesktopProviderAccess). The canonical text of a resolved reference is
// "<provider name>/<model id>".
//
// A provider is usable (Configured) when it needs no key or has one. Keys come from the
// credentials file alone: the key resolved at load, else the file's value of `api_key_env` (never
// for a project provider whose key the load withheld).
//
// Every function accepts an absent configuration or entry (null) and then answers "nothing".
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"
#include "provider/types.h"

namespace kestovan::config {

// The OpenAI API host (a setting of the build): a provider there without `api_key_env` still
// needs a key.
inline constexpr std::string_view OpenAIAPIHost = "api.openai.com";

// ---------------------------------------------------------------------------------------------
// Provider entries.

// `models` when not empty, else {`model`} when that is not empty, else empty.
StringList ModelList(const ProviderEntry* entry);
// The entries of ModelList for which IsLikelyChatModel holds, in order.
StringList ChatModelList(const ProviderEntry* entry);
// `default` when not empty (not checked against the list), else the first listed model, else "".
std::string DefaultModel(const ProviderEntry* entry);
// Whether the id is in ModelList, compared exactly.
bool HasModel(const ProviderEntry* entry, std::string_view model);
// The price of the trimmed id in `prices`, else `price`, else none.
std::optional<provider::Pricing> PriceForModel(const ProviderEntry* entry, std::string_view model);

// The key resolved at load; else, unless the load withheld it, the credentials file's non-empty
// value of `api_key_env`; else "".
std::string APIKey(const ProviderEntry* entry);
// Setup wizard probe: a non-blank process value of `api_key_env` becomes the resolved key (trimmed)
// with source {"environment", "", "setup prompt"}.
void ResolveAPIKeyFromProcessEnvForProbe(ProviderEntry* entry);
// Where the key comes from, for display: the resolved key's source label, else the label of the
// credentials-file resolution of `api_key_env` for the working folder; "" without `api_key_env`
// or when the load withheld the key.
std::string APIKeySourceLabel(const ProviderEntry* entry);

// Whether the provider needs a key. With `api_key_env` set: unless the base URL's host is
// "localhost", under ".localhost", or a loopback, private or link-local address. Without it: only
// on the built-in vendor API hosts that refuse anonymous requests.
bool RequiresAPIKey(const ProviderEntry* entry);
// Present, and needing no key or having one.
bool Configured(const ProviderEntry* entry);

// Whether the trimmed id looks like a chat model (not an embedding, speech, moderation, rerank or
// image model).
bool IsLikelyChatModel(std::string_view model);

// ---------------------------------------------------------------------------------------------
// Configuration.

// The stored provider named exactly name (not a copy), or null.
ProviderEntry* Provider(Config* cfg, std::string_view name);
const ProviderEntry* Provider(const Config* cfg, std::string_view name);

// The provider entry serving ref, as a copy with model, price and the model's overrides applied;
// none when ref does not resolve.
std::optional<ProviderEntry> ResolveModel(const Config* cfg, std::string_view ref);

struct ModelChoice {
  std::string ref;       // canonical "<provider>/<model>" (or default_model as written)
  bool derived = false;  // fallback used / derived from a provider rather than default_model
  bool ok = false;       // false: nothing resolved

  bool operator==(const ModelChoice&) const = default;
};

// ref when it resolves; else default_model when it resolves to a usable provider; else the first
// usable provider with models. `derived` reports a fallback.
ModelChoice ResolveModelWithFallback(const Config* cfg, std::string_view ref);
// The model a new session starts with. default_model when usable (or when it names nothing at
// all); else the first usable provider's chat model; else the first provider's chat model.
ModelChoice ResolveNewSessionChatModel(const Config* cfg);
// The same for the desktop: only providers of desktop.provider_access (all when absent), and an
// unresolvable default_model is dropped.
ModelChoice ResolveDesktopNewSessionModel(const Config* cfg);

// Nothing when ref can be used; else "unknown model ...", "provider ...: kind is required",
// "...: base_url is required", "...: api_key_env ... is invalid; ..." or "...: missing env ...",
// each quoting ref as given.
base::Error Validate(const Config* cfg, std::string_view ref);

// For a configuration without desktop.provider_access: derives one from the usable providers the
// configured model references name, then the usable providers with models (MiMo providers of the
// older names always), and normalises it. No change when the list is set or nothing qualifies.
void NormalizeLegacyDesktopProviderAccess(Config* cfg);

// ---------------------------------------------------------------------------------------------
// Building blocks, exposed for the package and tests.

// The new-session search: filter accepts provider names; keep_unresolved_default answers a
// default_model that names nothing.
ModelChoice resolveNewSessionChatModel(const Config* cfg,
                                       const std::function<bool(std::string_view)>& filter,
                                       bool keep_unresolved_default);
// The override of model_overrides for the trimmed model: the exact key, else a key equal to it
// after trimming, ignoring case. Null for an empty model or when none matches.
const ProviderModelOverride* modelOverrideFor(const ProviderEntry& entry, std::string_view model);
// Whether the base URL's host is the local machine or a private network.
bool isLocalOrPrivateBaseURL(std::string_view base_url);

}  // namespace kestovan::config
