/*
 * Turns a model reference into a provider entry, and a provider entry into a provider object.
 * Entry lookups try the resolver's catalogue first and then the configuration, so a catalogue
 * match hides a configured entry of the same reference. Provider construction takes one of two
 * routes: the given resolver does all of it, or LocalProviderResolver finds the entry, applies the
 * effort override, packs the options and passes a provider::Config to the registry. The functions
 * keep no state of their own between calls.
 */
#include "boot/provider.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "base/format.h"
#include "config/effort.h"
#include "config/load/resolve.h"
#include "config/pricing/presets.h"
#include "provider/anthropic/anthropic.h"
#include "provider/openai/openai.h"
#include "provider/responses/responses.h"

namespace kestovan::boot {

namespace {

// Every program that assembles a runtime can build the built-in kinds without registering them
// itself first; each Register is idempotent.
void provBuildRegisterBuiltinKinds() {
  provider::openai::Register();
  provider::anthropic::Register();
  provider::responses::Register();
}

// "name", or "name/model" when the trimmed model is not empty.
std::string provBuildResolvedRef(const config::ProviderEntry& entry) {
  // Trimming serves the blank test alone; a model that is not blank is joined as it stands,
  // surrounding spaces included.
  if (base::TrimSpace(entry.model).empty()) return entry.name;
  return entry.name + "/" + entry.model;
}

std::optional<ResolvedModelEntry> provBuildFromResolver(const provider::Resolver* resolver,
                                                        std::string_view ref) {
  if (resolver == nullptr) return std::nullopt;
  config::ProviderEntry entry = syntheticEntryFromResolver(resolver, ref);
  // syntheticEntryFromResolver reports a miss as a blank name, not as an error. Mapping that to
  // nullopt is what lets both callers go on to the configuration.
  if (base::TrimSpace(entry.name).empty()) return std::nullopt;
  // Has to be built before the next line moves the entry away.
  std::string resolved = provBuildResolvedRef(entry);
  return ResolvedModelEntry{std::move(entry), std::move(resolved)};
}

}  // namespace

ProviderOptions providerOptions(const config::ProviderEntry& entry,
                                const netclient::ProxySpec& proxy) {
  // Three answers are possible here: yes, no and not stated. The value_or(false) below folds the
  // last two together, so a false under that key does not prove that vision was switched off.
  const std::optional<bool> explicit_vision = config::ExplicitModelVision(&entry);
  ProviderOptions opts;
  // A std::any gives its value back only as the exact type that was stored. Changing the type of a
  // value here therefore breaks whoever reads that key, and the compiler will not notice.
  opts.emplace(provider::ExtraAPIKeyEnv, entry.api_key_env);
  opts.emplace(provider::ExtraAPIKeySource, config::APIKeySourceLabel(&entry));
  opts.emplace(provider::ExtraThinking, entry.thinking);
  opts.emplace(provider::ExtraEffort, config::EffectiveEffort(&entry));
  // The explicit vector type fixes what the std::any holds, independently of the field's own type;
  // the headers map below is spelled out for the same reason.
  opts.emplace(provider::ExtraSupportedEfforts, std::vector<std::string>(entry.supported_efforts));
  opts.emplace(provider::ExtraReasoningProtocol, config::ReasoningProtocolForEntry(&entry));
  opts.emplace(provider::ExtraChatURL, entry.chat_url);
  opts.emplace(provider::ExtraHeaders, std::map<std::string, std::string>(entry.headers));
  opts.emplace(provider::ExtraExtraBody, config::ToJson(entry.extra_body));
  opts.emplace(provider::ExtraAuthHeader, entry.auth_header);
  opts.emplace(provider::ExtraProxySpec, proxy);
  opts.emplace(provider::ExtraVision, config::EffectiveVision(&entry));
  opts.emplace(provider::ExtraVisionModelExplicit, explicit_vision.value_or(false));
  opts.emplace(provider::ExtraVisionDetail, entry.vision_detail);
  opts.emplace(provider::ExtraMode, entry.responses_mode);
  // The optional itself is stored rather than its value, so unset, false and true all stay
  // distinguishable for the reader.
  opts.emplace(provider::ExtraStateful, std::optional<bool>(entry.responses_stateful));
  return opts;
}

base::Result<std::shared_ptr<provider::Provider>> NewProviderWithProxy(
    const config::ProviderEntry& entry, const netclient::ProxySpec& proxy) {
  return NewProviderWithOptions(entry, providerOptions(entry, proxy));
}

base::Result<std::shared_ptr<provider::Provider>> NewProviderWithOptions(
    const config::ProviderEntry& entry, ProviderOptions options) {
  // Has to come before provider::New, which looks entry.kind up among the registered kinds.
  provBuildRegisterBuiltinKinds();
  provider::Config cfg;
  cfg.Name = entry.name;
  cfg.BaseURL = entry.base_url;
  cfg.Model = entry.model;
  cfg.APIKey = config::APIKey(&entry);
  cfg.Extra = std::move(options);
  return provider::New(entry.kind, cfg);
}

base::Result<std::shared_ptr<provider::Provider>> LocalProviderResolver::Resolve(
    const provider::Selection& selection) const {
  if (cfg == nullptr) {
    return base::Fail(base::NewError("local provider resolver is not configured"));
  }
  // A view into selection.Ref, valid for the length of this call. Because of the trimming, "
  // ghost  " is looked up and reported as "ghost", whereas resolveModelEntry passes its reference
  // to the configuration untrimmed.
  const std::string_view ref = base::TrimSpace(selection.Ref);
  if (ref.empty()) return base::Fail(base::NewError("provider selection ref is required"));
  std::optional<config::ProviderEntry> entry = config::ResolveModel(cfg, ref);
  if (!entry) return base::Fail(base::Errorf("{} {}", ErrUnknownModel, base::Quote(ref)));
  // The entry is this call's own object, so the override never reaches the loaded configuration.
  if (selection.Effort) entry->effort = *selection.Effort;
  return NewProviderWithProxy(*entry, proxy);
}

base::Result<std::shared_ptr<provider::Provider>> resolveProvider(
    const config::Config& cfg, std::string_view ref, const std::optional<std::string>& effort,
    provider::Resolver* resolver, const netclient::ProxySpec& proxy) {
  const provider::Selection selection{std::string(ref), effort};
  if (resolver != nullptr) return resolver->Resolve(selection);
  // The temporary merely borrows cfg by address and is gone when the call returns; the proxy is
  // copied into it.
  return LocalProviderResolver{&cfg, proxy}.Resolve(selection);
}

base::Result<ResolvedModelEntry> resolveModelEntry(const config::Config& cfg, std::string_view ref,
                                                   const provider::Resolver* resolver) {
  if (auto synthetic = provBuildFromResolver(resolver, ref)) return std::move(*synthetic);
  if (std::optional<config::ProviderEntry> entry = config::ResolveModel(&cfg, ref)) {
    std::string resolved = provBuildResolvedRef(*entry);
    return ResolvedModelEntry{std::move(*entry), std::move(resolved)};
  }
  return base::Fail(base::Errorf(
      "{} {} (configured: {}); note: defining [[providers]] replaces the built-in presets, so "
      "add a [[providers]] entry for it or use a configured name, or run `kestovan setup` to "
      "reconfigure",
      ErrUnknownModel, base::Quote(ref), providerNames(cfg)));
}

std::optional<config::ProviderEntry> resolveOptionalEntry(const config::Config& cfg,
                                                          std::string_view ref,
                                                          const provider::Resolver* resolver) {
  // Keeps the entry and drops the canonical reference, which callers of this variant do not
  // receive.
  if (auto synthetic = provBuildFromResolver(resolver, ref)) return std::move(synthetic->Entry);
  return config::ResolveModel(&cfg, ref);
}

config::ProviderEntry syntheticEntryFromResolver(const provider::Resolver* resolver,
                                                 std::string_view ref) {
  const std::string_view want = base::TrimSpace(ref);
  if (resolver == nullptr || want.empty()) return {};
  // Catalog() returns by value and match points into this vector, so it has to stay alive until
  // the entry is filled in.
  const std::vector<provider::Descriptor> catalog = resolver->Catalog();
  const provider::Descriptor* match = nullptr;
  for (const provider::Descriptor& d : catalog) {
    const std::string_view d_ref = d.Ref;
    // The last test accepts a prefix only when it ends right before a "/": "acme" selects
    // "acme/big-1", but "acme/big" does not, as the next character is "-". The size check must
    // come first, since it keeps the index inside d_ref.
    if (d_ref == want || d.DisplayName == want || d.Model == want ||
        (d_ref.size() > want.size() && d_ref.starts_with(want) && d_ref[want.size()] == '/')) {
      match = &d;
      // The first descriptor to pass any of the tests wins. An earlier display name or model match
      // therefore beats an exact Ref further down the catalogue.
      break;
    }
  }
  if (match == nullptr) return {};

  auto [provider_part, model_part] = splitProviderRef(match->Ref);
  // The kind and base URL are not filled in, so the entry describes a model but is not enough to
  // build a provider from; with a resolver, resolveProvider gets the provider from it instead.
  config::ProviderEntry entry;
  // Each half falls back separately. Ref "solo" splits into "solo" and "", so the model comes from
  // Model; an empty Ref takes the name from DisplayName as well.
  entry.name = provider_part.empty() ? match->DisplayName : std::move(provider_part);
  entry.model = model_part.empty() ? match->Model : std::move(model_part);
  entry.context_window = match->ContextWindow > 0 ? match->ContextWindow : 128000;
  entry.supported_efforts = match->Efforts;
  entry.default_effort = match->DefaultEffort;
  entry.vision = match->Vision;
  // One price above zero is enough to store all three: an output price of 2.5 alone gives {0, 0,
  // 2.5}. When all are zero the price stays unset, which keeps "no price given" apart from a real
  // price.
  if (match->CacheHitPerMillion > 0 || match->InputPerMillion > 0 || match->OutputPerMillion > 0) {
    entry.price = provider::Pricing{match->CacheHitPerMillion, match->InputPerMillion,
                                    match->OutputPerMillion, match->PricingCurrency};
  }
  return entry;
}

std::pair<std::string, std::string> splitProviderRef(std::string_view ref) {
  const std::string_view trimmed = base::TrimSpace(ref);
  const size_t slash = trimmed.find('/');
  // Both halves are copied into strings, so the result does not depend on the lifetime of ref.
  // Only the outer ends were trimmed; spaces next to the slash stay in the halves.
  if (slash == std::string_view::npos) return {std::string(trimmed), std::string()};
  return {std::string(trimmed.substr(0, slash)), std::string(trimmed.substr(slash + 1))};
}

std::string providerNames(const config::Config& cfg) {
  std::string out;
  // With no providers the result is empty, and the unknown-model message then reads "(configured:
  // )".
  for (size_t i = 0; i < cfg.providers.size(); ++i) {
    if (i > 0) out += '/';
    out += cfg.providers[i].name;
  }
  return out;
}

}  // namespace kestovan::boot
