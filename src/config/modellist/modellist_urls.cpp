#include "config/modellist/modellist_urls.h"

#include <algorithm>
#include <array>

#include "base/format.h"
#include "config/load/resolve.h"
#include "provider/openai/modellist.h"

namespace kestovan::config {
namespace {

std::string_view withoutTrailingSlashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

// Vendor routes that sit beside the model list (Anthropic-compatible and coding-plan paths);
// the first suffix the base ends with counts.
constexpr std::array<std::string_view, 9> kEndpointSuffixes = {
    "/api/claudecode", "/api/anthropic", "/apps/anthropic", "/api/coding", "/claudecode",
    "/anthropic",      "/step_plan",     "/coding",         "/claude",
};

}  // namespace

bool endsWithVersionSegment(std::string_view url) {
  const size_t slash = url.rfind('/');
  std::string_view segment = slash == std::string_view::npos ? url : url.substr(slash + 1);
  if (segment.size() < 2 || segment[0] != 'v') return false;
  return std::all_of(segment.begin() + 1, segment.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

base::Result<StringList> BuildModelFetchURLs(std::string_view base_url,
                                             std::string_view models_url) {
  if (std::string_view explicit_url = base::TrimSpace(models_url); !explicit_url.empty()) {
    return StringList{std::string(explicit_url)};
  }
  const std::string base(withoutTrailingSlashes(base::TrimSpace(base_url)));
  if (base.empty()) return base::Fail(base::NewError("fetch models: base_url is required"));

  StringList candidates = {base + "/models"};
  if (!(endsWithVersionSegment(base) && base.ends_with("/v1"))) {
    candidates.push_back(base + "/v1/models");
  }
  for (std::string_view suffix : kEndpointSuffixes) {
    if (!base.ends_with(suffix)) continue;
    std::string prefix(
        withoutTrailingSlashes(std::string_view(base).substr(0, base.size() - suffix.size())));
    if (!prefix.empty()) {
      candidates.push_back(prefix + "/models");
      candidates.push_back(prefix + "/v1/models");
    }
    break;
  }

  StringList out;
  for (std::string& c : candidates) {
    if (!c.empty() && std::find(out.begin(), out.end(), c) == out.end())
      out.push_back(std::move(c));
  }
  return out;
}

std::string modelFetchAuthMode(const ProviderEntry& entry) {
  if (base::ToLowerASCII(base::TrimSpace(entry.kind)) != "anthropic") return "";
  return entry.auth_header ? "bearer" : "x-api-key";
}

base::Result<StringList> FetchModels(const base::Context& ctx, const ProviderEntry& entry) {
  const std::string name = base::Quote(entry.name);
  if (entry.base_url.empty()) {
    return base::Fail(
        base::NewError(fmt::format("fetch models: provider {} has no base_url", name)));
  }
  const std::string key = APIKey(&entry);
  if (RequiresAPIKey(&entry) && key.empty()) {
    return base::Fail(base::NewError(fmt::format(
        "fetch models: provider {} has no API key (set {} in .env)", name, entry.api_key_env)));
  }
  auto candidates = BuildModelFetchURLs(entry.base_url, entry.models_url);
  if (!candidates) return base::Fail(candidates.error());

  const std::string scheme = modelFetchAuthMode(entry);
  base::Error first_failure, last_failure;
  for (const std::string& url : *candidates) {
    if (ctx.Err()) break;  // every further candidate would fail the same way
    auto ids = provider::openai::FetchModelsWithOptions(ctx, url, key, &entry.headers, scheme);
    if (ids) return std::move(*ids);
    last_failure = ids.error();
    if (!first_failure && !provider::openai::IsModelFetchEndpointMiss(last_failure)) {
      first_failure = last_failure;
    }
  }
  if (!first_failure && !last_failure) {
    first_failure = base::Errorf("fetch models: request failed: {}", ctx.Err());
  }
  return base::Fail(first_failure ? first_failure : last_failure);
}

}  // namespace kestovan::config
