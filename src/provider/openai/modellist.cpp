/*
 * Asks a vendor's model list endpoint for its model ids and returns them cleaned and sorted.
 * FetchModels calls FetchModelsWithOptions, which builds a client and hands it to
 * fetchModelsWithClient, where the request is made, read and decoded. The ids are then normalised
 * for the host, and blank ones are dropped. Failures are returned as errors prefixed "fetch
 * models"; an answer other than 200 becomes a ModelFetchStatusError, which
 * IsModelFetchEndpointMiss can later pick out of the error.
 */
#include "provider/openai/modellist.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json.h"
#include "netclient/netclient.h"
#include "netclient/url.h"
#include "provider/client_support.h"
#include "provider/openai/request.h"
#include "provider/vendors.h"

namespace kestovan::provider::openai {
namespace {

using namespace std::chrono_literals;

// Applies to the client built in FetchModelsWithOptions; callers of fetchModelsWithClient bring
// their own client and its limits.
constexpr auto kFetchTimeout = 10s;

// The first `limit` code points of s.
std::string_view headCodePoints(std::string_view s, size_t limit) {
  // i counts bytes and n code points, so the cut never falls inside a character. With limit 2,
  // "aéb" gives the three bytes of "aé".
  size_t i = 0;
  for (size_t n = 0; i < s.size() && n < limit; ++n) {
    size_t size = 0;
    base::DecodeRune(s, i, size);
    i += size;
  }
  return s.substr(0, i);
}

std::string errorBody(std::string_view raw) {
  std::string_view body = base::TrimSpace(raw);
  std::string_view head = headCodePoints(body, kModelListErrorBodyLimit);
  // Equal sizes mean nothing was cut, so a body of exactly the limit gets no dots.
  if (head.size() == body.size()) return std::string(body);
  return std::string(head) + "...";
}

std::string listedModelID(std::string_view base_url, std::string_view id) {
  std::string out(base::TrimSpace(id));
  // The 7 is the length of "models/": on Google's host "models/gemini-2.5-pro" becomes
  // "gemini-2.5-pro", the form the client settings use too.
  if (IsGeminiAPI(base_url) && out.starts_with("models/")) out.erase(0, 7);
  return out;
}

// "bearer" and "x-api-key" force a header, matched exactly. Any other scheme, including an empty
// one, leaves the choice to the host. A blank key sends no key header at all.
void setKeyHeader(netclient::Header& h, std::string_view base_url, std::string_view api_key,
                  std::string_view scheme) {
  std::string key(base::TrimSpace(api_key));
  if (key.empty()) return;
  if (scheme == "bearer") {
    h.Set("Authorization", "Bearer " + key);
  } else if (scheme == "x-api-key") {
    h.Set("X-Api-Key", key);
  } else if (IsMiMo(base_url)) {
    h.Set("Api-Key", key);
  } else {
    h.Set("Authorization", "Bearer " + key);
  }
}

// {"data": [{"id": "..."}, ...]}; other keys ignored, absent or null members read as empty.
base::Result<std::vector<std::string>> decodeModelList(std::string_view body) {
  auto doc = base::ParseJson(body);
  if (!doc) return base::Fail(doc.error());
  const base::Json& root = *doc;
  std::vector<std::string> ids;
  if (root.is_null()) return ids;
  if (!root.is_object()) return base::Fail(base::NewError("json: answer is not an object"));
  auto data = root.find("data");
  if (data == root.end() || data->is_null()) return ids;
  if (!data->is_array()) return base::Fail(base::NewError("json: \"data\" is not an array"));
  for (const base::Json& item : *data) {
    if (item.is_null()) {
      // Keeps an empty id for a null element; fetchModelsWithClient filters it out later. An
      // element or id of the wrong type fails the whole list instead.
      ids.emplace_back();
      continue;
    }
    if (!item.is_object()) {
      return base::Fail(base::NewError("json: an element of \"data\" is not an object"));
    }
    auto id = item.find("id");
    if (id == item.end() || id->is_null()) {
      ids.emplace_back();
    } else if (id->is_string()) {
      ids.push_back(id->get<std::string>());
    } else {
      return base::Fail(base::NewError("json: a model \"id\" is not a string"));
    }
  }
  return ids;
}

}  // namespace

// Custom headers as every request of the client sends them: names and values trimmed, blank ones
// and the names the client sets itself dropped.
std::map<std::string, std::string> CleanHeaderMap(const std::map<std::string, std::string>* in) {
  std::map<std::string, std::string> out;
  if (in == nullptr) return out;
  for (const auto& [k, v] : *in) {
    std::string name(base::TrimSpace(k));
    std::string value(base::TrimSpace(v));
    if (name.empty() || value.empty()) continue;
    // Lowercased only for the comparison; the header keeps the case it was configured with.
    const std::string lower = base::ToLowerASCII(name);
    if (lower == "host" || lower == "accept" || lower == "content-type" ||
        lower == "authorization") {
      continue;
    }
    out[std::move(name)] = std::move(value);
  }
  return out;
}

std::string ModelFetchStatusError::Message() const {
  return fmt::format("fetch models: status {}: {}", status, base::TrimSpace(body));
}

std::string modelListURL(std::string_view base_url) {
  std::string_view base = base_url;
  while (base.ends_with('/')) base.remove_suffix(1);
  if (base.ends_with("/models")) return std::string(base);
  return std::string(base) + "/models";
}

base::Result<std::vector<std::string>> fetchModelsWithClient(
    const base::Context& ctx, const netclient::HTTPClient& client, std::string_view base_url,
    std::string_view api_key, const std::map<std::string, std::string>* headers,
    std::string_view scheme) {
  netclient::Request req;
  req.method = "GET";
  req.url = modelListURL(base_url);
  // Parsed before anything is sent, so a malformed base URL is reported as a build error and not
  // as a failed request.
  if (auto parsed = netclient::ParseURL(req.url); !parsed) {
    return base::Fail(base::Errorf("fetch models: build request: {}", parsed.error()));
  }
  setKeyHeader(req.headers, base_url, api_key, scheme);
  req.headers.Set("Accept", "application/json");
  // Custom headers are set last, but cannot replace Authorization or Accept because CleanHeaderMap
  // has dropped those names.
  for (const auto& [name, value] : CleanHeaderMap(headers)) {
    req.headers.Set(CanonicalHeaderKey(name), value);
  }

  auto resp = client.Do(ctx, std::move(req));
  if (!resp) return base::Fail(base::Errorf("fetch models: request failed: {}", resp.error()));
  auto body = resp->body->ReadAtMost(ctx, kModelListBodyLimit);
  // Closed before the read result is checked, so the error path releases the body too.
  resp->body->Close();
  if (!body) return base::Fail(base::Errorf("fetch models: read response: {}", body.error()));

  // Comes after the read because the error carries the body text. A failed read is therefore
  // reported without the status.
  if (resp->status != 200) {
    return base::Fail(base::MakeError<ModelFetchStatusError>(resp->status, errorBody(*body)));
  }
  auto raw = decodeModelList(*body);
  if (!raw) return base::Fail(base::Errorf("fetch models: decode response: {}", raw.error()));
  std::vector<std::string> ids;
  for (const std::string& id : *raw) {
    std::string normalized = listedModelID(base_url, id);
    if (!normalized.empty()) ids.push_back(std::move(normalized));
  }
  // Byte order, so capitals sort before small letters; duplicates are kept.
  std::sort(ids.begin(), ids.end());
  return ids;
}

base::Result<std::vector<std::string>> FetchModelsWithOptions(
    const base::Context& ctx, std::string_view base_url, std::string_view api_key,
    const std::map<std::string, std::string>* headers, std::string_view scheme) {
  // A plain client: only the proxy environment variables, no configured proxy mode.
  auto client = netclient::NewHTTPClient({}, netclient::ProxySpec{.Mode = "env"});
  if (!client) return base::Fail(base::Errorf("fetch models: request failed: {}", client.error()));
  return fetchModelsWithClient(ctx, client->WithTimeout(kFetchTimeout), base_url, api_key, headers,
                               scheme);
}

base::Result<std::vector<std::string>> FetchModels(const base::Context& ctx,
                                                   std::string_view base_url,
                                                   std::string_view api_key) {
  // No custom headers, and an empty scheme so that the host decides the key header.
  return FetchModelsWithOptions(ctx, base_url, api_key, nullptr, "");
}

bool IsModelFetchEndpointMiss(const base::Error& err) {
  // Transport and decoding errors carry no status error and give false, as do statuses such as 401
  // or 500.
  const auto* status = base::As<ModelFetchStatusError>(err);
  return status != nullptr && (status->status == 404 || status->status == 405);
}

}  // namespace kestovan::provider::openai
