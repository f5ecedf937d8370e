// A provider entry's model list, fetched from the vendor (setup wizard, provider settings, the
// start-up refresh of entries with `models_url`). Vendors publish the list at different places
// ("/models", "/v1/models", below a version segment, beside an Anthropic-compatible route), so
// the entry derives ordered candidate URLs and tries them in turn with the OpenAI-compatible
// client's model-list fetch.
//
// The key sent is the entry's APIKey: the key the load resolved, which a project-declared provider
// only gets when its URLs share an origin with a user or built-in provider of the same key
// variable (see config/credentials/credential_sources.h); every candidate lies on the origin of
// `base_url` or is the explicit `models_url`, both of which that check covers.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"

namespace kestovan::config {

// The candidate model-list URLs, in order: the trimmed models_url alone when set; else, on the
// base URL without trailing "/", "<base>/models" and (unless the base ends in "/v1")
// "<base>/v1/models", then the same two on the part before a known vendor route suffix
// ("/api/anthropic", "/coding", ...). Repeats dropped. Fails with
// "fetch models: base_url is required" when both are blank.
base::Result<StringList> BuildModelFetchURLs(std::string_view base_url,
                                             std::string_view models_url);

// The key scheme of the fetch: "" (the endpoint's usual header) unless the kind is "anthropic":
// then "bearer" with auth_header, else "x-api-key".
std::string modelFetchAuthMode(const ProviderEntry& entry);

// Whether the last path segment is "v" followed by ASCII digits ("v1", "v4").
bool endsWithVersionSegment(std::string_view url);

// The entry's model ids from the first candidate that answers. A 404 or 405 moves on silently;
// the first other failure is remembered and returned when no candidate succeeds (else the last
// failure). Fails first with "fetch models: provider %q has no base_url" and, when the entry
// needs a key and has none, "fetch models: provider %q has no API key (set %s in .env)".
base::Result<StringList> FetchModels(const base::Context& ctx, const ProviderEntry& entry);

}  // namespace kestovan::config
