// What "mcp get" and "mcp list" show of a declaration's secrets: the values of sensitive
// variables, headers and query parameters and a user-info password, masked.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/unicode.h"
#include "cli/mcp.h"
#include "installsource/classify.h"
#include "mcpdiag/auth.h"

namespace kestovan::cli {

namespace {

// Keys and values compared with the ASCII words as the add parser reads names: Unicode blanks
// trimmed, Unicode case folded.
std::string mcpRedactLowerTrimmed(std::string_view text) {
  return base::ToLowerUnicode(base::TrimUnicodeSpace(text));
}

// The address rebuilt with a user-info password and sensitive query values masked; none when it
// does not parse or nothing was masked. Addresses without a scheme ("h.example/mcp?token=x")
// read as references with a query.
std::optional<std::string> mcpRedactAddressParts(std::string_view url) {
  std::optional<installsource::parsedURL> parts = installsource::parseURL(url);
  if (!parts) return std::nullopt;
  bool changed = false;
  if (parts->HasPassword) {
    parts->Password = std::string(kMCPRedacted);
    changed = true;
  }
  // A sensitive parameter keeps one value, the marker, where it first stood.
  std::vector<std::pair<std::string, std::string>> kept;
  std::set<std::string> masked;
  for (auto& [key, value] : mcpdiag::parseQuery(parts->RawQuery).pairs) {
    if (!looksSensitiveMCPQueryKey(key)) {
      kept.emplace_back(std::move(key), std::move(value));
    } else if (masked.insert(key).second) {
      kept.emplace_back(std::move(key), std::string(kMCPRedacted));
    }
  }
  if (!masked.empty()) {
    parts->RawQuery = mcpdiag::encodeQuery(kept);
    changed = true;
  }
  if (!changed) return std::nullopt;
  return parts->String();
}

}  // namespace

// The words are the MCP diagnostics' own; the text is folded with Unicode first, as names are.
bool looksSensitiveMCPKey(std::string_view key) {
  return mcpdiag::credentialLikeName(mcpRedactLowerTrimmed(key));
}

bool looksSensitiveMCPQueryKey(std::string_view key) {
  return mcpdiag::credentialQueryKey(mcpRedactLowerTrimmed(key));
}

bool looksSensitiveMCPValue(std::string_view value) {
  return mcpdiag::containsExplicitAuthMaterial(base::ToLowerUnicode(value));
}

std::string redactMCPConfigValue(std::string_view key, std::string_view value) {
  if (looksSensitiveMCPKey(key) || looksSensitiveMCPValue(value)) return std::string(kMCPRedacted);
  return std::string(value);
}

std::string redactMCPURL(std::string_view url) {
  if (base::TrimUnicodeSpace(url).empty()) return std::string(url);
  if (std::optional<std::string> masked = mcpRedactAddressParts(url)) return *std::move(masked);
  // Parsed or not, a text that reads like a secret is not shown ("Bearer x" is a relative path).
  return looksSensitiveMCPValue(url) ? std::string(kMCPRedacted) : std::string(url);
}

}  // namespace kestovan::cli
