// The model list of an OpenAI-compatible endpoint: one GET of "<base>/models" with the provider's
// key and custom headers, answered with the sorted model ids. Pickers, the configuration's
// model-list refresh and the command line use it.
//
//   auto ids = openai::FetchModels(ctx, "https://api.example.com/v1", key);
//   if (!ids && openai::IsModelFetchEndpointMiss(ids.error())) { ... try another URL ... }
//
// The request goes through a plain client with a 10-second limit that follows only the proxy
// environment variables (not the configured proxy mode); nothing is retried.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "netclient/http.h"

namespace kestovan::provider::openai {

// Answers read beyond this many bytes are cut (and then fail to decode).
inline constexpr size_t kModelListBodyLimit = 256 * 1024;
// An error body is quoted in messages up to this many code points.
inline constexpr size_t kModelListErrorBodyLimit = 512;

// The answer had a status other than 200.
class ModelFetchStatusError : public base::ErrorObject {
 public:
  // body: the answer body, trimmed and cut to kModelListErrorBodyLimit code points plus "...".
  ModelFetchStatusError(int status, std::string body) : status(status), body(std::move(body)) {}
  // "fetch models: status <status>: <body trimmed>".
  std::string Message() const override;

  int status;
  std::string body;
};

// The model ids of the endpoint at base_url: trailing "/" removed, "/models" appended unless the
// URL already ends with it. scheme picks the key header: "bearer" (Authorization: Bearer),
// "x-api-key", or anything else for the endpoint's usual header ("api-key" on MiMo hosts, else a
// bearer Authorization). A blank key sends no key header. Custom headers (names and values
// trimmed; blank ones and Host, Accept, Content-Type and Authorization dropped) follow.
// Ids are trimmed (and lose a "models/" prefix on Google's Gemini host); empty ones are dropped and
// the rest sorted bytewise, duplicates kept.
base::Result<std::vector<std::string>> FetchModelsWithOptions(
    const base::Context& ctx, std::string_view base_url, std::string_view api_key,
    const std::map<std::string, std::string>* headers, std::string_view scheme);

// FetchModelsWithOptions without custom headers and with the endpoint's usual key header.
base::Result<std::vector<std::string>> FetchModels(const base::Context& ctx,
                                                   std::string_view base_url,
                                                   std::string_view api_key);

// True when err is, or wraps, a ModelFetchStatusError with status 404 or 405: the endpoint has no
// model list there (callers try another URL).
bool IsModelFetchEndpointMiss(const base::Error& err);

// Custom headers as every request of the client sends them: names and values trimmed, blank ones
// and the names the client sets itself (Host, Accept, Content-Type, Authorization) dropped.
std::map<std::string, std::string> CleanHeaderMap(const std::map<std::string, std::string>* in);

// ---- Internal pieces, exposed for the package's tests.

// The URL FetchModelsWithOptions requests for base_url.
std::string modelListURL(std::string_view base_url);

// FetchModelsWithOptions over a given client (tests route requests with it).
base::Result<std::vector<std::string>> fetchModelsWithClient(
    const base::Context& ctx, const netclient::HTTPClient& client, std::string_view base_url,
    std::string_view api_key, const std::map<std::string, std::string>* headers,
    std::string_view scheme);

}  // namespace kestovan::provider::openai
