// What "mcp get" and "mcp list" show of a declaration's secrets: the values of sensitive
// variables, headers and query parameters and a user-info password, masked.
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "cli/mcp.h"
#include "mcpdiag/auth.h"

namespace kestovan::cli {

namespace {

bool mcpRedactContainsAny(std::string_view text, std::initializer_list<std::string_view> parts) {
  for (std::string_view p : parts) {
    if (text.find(p) != std::string_view::npos) return true;
  }
  return false;
}

// The escaped marker as a URL's user information holds it.
constexpr std::string_view kMCPRedactedEscaped = "%3Credacted%3E";

}  // namespace

bool looksSensitiveMCPKey(std::string_view key) {
  return mcpRedactContainsAny(base::LowerTrimmed(key), {"auth", "token", "secret", "credential",
                                                        "api_key", "api-key", "apikey", "cookie"});
}

bool looksSensitiveMCPQueryKey(std::string_view key) {
  return base::LowerTrimmed(key) == "key" || looksSensitiveMCPKey(key);
}

bool looksSensitiveMCPValue(std::string_view value) {
  return mcpRedactContainsAny(
      base::ToLowerASCII(value),
      {"access_token", "id_token", "refresh_token", "api_key", "api-key", "apikey", "bearer "});
}

std::string redactMCPConfigValue(std::string_view key, std::string_view value) {
  if (looksSensitiveMCPKey(key) || looksSensitiveMCPValue(value)) return std::string(kMCPRedacted);
  return std::string(value);
}

std::string redactMCPURL(std::string_view url) {
  if (base::TrimSpace(url).empty()) return std::string(url);
  std::optional<mcpdiag::URLParts> parts = mcpdiag::parseURL(url);
  if (!parts) {
    return looksSensitiveMCPValue(url) ? std::string(kMCPRedacted) : std::string(url);
  }
  bool changed = false;
  if (parts->has_userinfo) {
    if (const size_t colon = parts->userinfo.find(':'); colon != std::string::npos) {
      parts->userinfo = parts->userinfo.substr(0, colon + 1) + std::string(kMCPRedactedEscaped);
      changed = true;
    }
  }
  // A sensitive parameter keeps one value, the marker, where it first stood.
  std::vector<std::pair<std::string, std::string>> kept;
  std::set<std::string> masked;
  for (auto& [key, value] : mcpdiag::parseQuery(parts->raw_query).pairs) {
    if (!looksSensitiveMCPQueryKey(key)) {
      kept.emplace_back(std::move(key), std::move(value));
    } else if (masked.insert(key).second) {
      kept.emplace_back(std::move(key), std::string(kMCPRedacted));
    }
  }
  if (!masked.empty()) {
    parts->raw_query = mcpdiag::encodeQuery(kept);
    changed = true;
  }
  return changed ? parts->String() : std::string(url);
}

}  // namespace kestovan::cli
