// Model connections of a runtime: a model reference ("provider/model", a provider name or a bare
// model name) is resolved to a provider entry and its canonical reference, through a front end's
// own catalogue when it lends one (provider::Resolver) and through the configuration otherwise,
// and a provider entry becomes a ready Provider built with the network proxy settings.
//
//   auto main = boot::resolveModelEntry(cfg, ref, resolver);       // ErrUnknownModel when none
//   if (!main) return main.error();
//   auto p = boot::resolveProvider(cfg, ref, effort_override, resolver, proxy);
//
// A failure that reports a model as not found always wraps ErrUnknownModel, so callers recognise
// it with base::Is whatever text surrounds it. Nothing here logs; every error is returned.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "config/config.h"
#include "netclient/netclient.h"
#include "provider/registry.h"
#include "provider/types.h"

namespace kestovan::boot {

// The error every model-not-found failure of runtime assembly wraps.
inline const base::Error ErrUnknownModel = base::NewError("unknown model");

// The named options a provider factory receives for an entry (provider::Config::Extra): always
// the sixteen keys provider::Extra* names, also when the entry leaves them empty. "stateful" holds
// a std::optional<bool> that is empty when `responses_stateful` is not configured.
using ProviderOptions = std::map<std::string, std::any, std::less<>>;
ProviderOptions providerOptions(const config::ProviderEntry& entry,
                                const netclient::ProxySpec& proxy);

// Builds a provider of the entry's kind from its name, base URL, model, resolved API key and the
// options above (proxy passed on unchanged). The registry's errors (unknown kind, the factory's
// own) are returned unchanged. The built-in kinds are registered on first use.
base::Result<std::shared_ptr<provider::Provider>> NewProviderWithProxy(
    const config::ProviderEntry& entry, const netclient::ProxySpec& proxy);
// The same with options of the caller's (providerOptions with some replaced: a side request such
// as a session title passes "effort" as "off").
base::Result<std::shared_ptr<provider::Provider>> NewProviderWithOptions(
    const config::ProviderEntry& entry, ProviderOptions options);

// Resolves selections against a loaded configuration; a small value made on the spot.
struct LocalProviderResolver {
  const config::Config* cfg = nullptr;  // may be absent
  netclient::ProxySpec proxy;

  // The provider serving the trimmed reference. A present effort (even an empty one) replaces
  // the entry's configured effort. Errors: "local provider resolver is not configured",
  // "provider selection ref is required", `unknown model "<ref>"` (wraps ErrUnknownModel), and
  // those of NewProviderWithProxy.
  base::Result<std::shared_ptr<provider::Provider>> Resolve(
      const provider::Selection& selection) const;
};

// An entry with its resolved reference: "provider/model", or the provider name alone when the
// entry has no model.
struct ResolvedModelEntry {
  config::ProviderEntry Entry;
  std::string Ref;
};

// The provider for a reference: from the front end's resolver when one is given (the reference
// and effort handed on as they are, its result unchanged), else from a LocalProviderResolver of
// cfg and proxy.
base::Result<std::shared_ptr<provider::Provider>> resolveProvider(
    const config::Config& cfg, std::string_view ref, const std::optional<std::string>& effort,
    provider::Resolver* resolver, const netclient::ProxySpec& proxy);

// The entry serving a reference: the resolver's catalogue entry first (when a resolver is given
// and knows the reference), else the configuration's (the reference looked up untrimmed). Not
// found: `unknown model "<ref>" (configured: a/b); note: ...` wrapping ErrUnknownModel.
base::Result<ResolvedModelEntry> resolveModelEntry(const config::Config& cfg, std::string_view ref,
                                                   const provider::Resolver* resolver);

// The same lookup for an optional role model; none when nothing serves the reference.
std::optional<config::ProviderEntry> resolveOptionalEntry(const config::Config& cfg,
                                                          std::string_view ref,
                                                          const provider::Resolver* resolver);

// An entry made from the first catalogue descriptor that the trimmed reference selects (by its
// Ref, its DisplayName, its Model, or its Ref's provider part; exact comparisons). Only Name,
// Model, ContextWindow (128000 when the descriptor has none), SupportedEfforts, DefaultEffort,
// Vision and Price (only when some price is above zero) are set. An empty entry (blank name) when
// the resolver is absent, the reference blank, or nothing matches.
config::ProviderEntry syntheticEntryFromResolver(const provider::Resolver* resolver,
                                                 std::string_view ref);

// The trimmed reference split at its first "/": {provider part, model part}; without "/" the
// provider part is the whole reference and the model part empty.
std::pair<std::string, std::string> splitProviderRef(std::string_view ref);

// The names of the configured provider entries in configuration order, joined with "/".
std::string providerNames(const config::Config& cfg);

}  // namespace kestovan::boot
