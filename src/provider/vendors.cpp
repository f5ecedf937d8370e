/*
 * Decides which model vendor a base URL belongs to by its host alone. The public checks reduce the
 * URL to a lower-cased host and compare it with the vendorhost constants, either exactly or as a
 * name under the vendor's domain.
 */
#include "provider/vendors.h"

#include <initializer_list>
#include <optional>
#include <string>

#include "base/format.h"
#include "netclient/url.h"

namespace kestovan::provider {
namespace {

namespace vh = vendorhost;

// The host of url, lower-cased and without port; none when url does not parse.
std::optional<std::string> hostOf(std::string_view url) {
  auto u = netclient::ParseURL(url);
  if (!u) return std::nullopt;
  return base::ToLowerASCII(u->host);
}

bool underDomain(std::string_view host, std::string_view domain) {
  // The byte before the suffix must be a dot: a.z.ai is under z.ai, but xyz.ai is not. The size
  // test comes first, since it rules out the bare domain and keeps the index from wrapping.
  return host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

bool matchesVendorHost(std::string_view url, std::string_view domain,
                       std::initializer_list<std::string_view> known_hosts) {
  auto host = hostOf(url);
  if (!host || host->empty()) return false;
  for (std::string_view known : known_hosts) {
    if (*host == known) return true;
  }
  return underDomain(*host, domain);
}

}  // namespace

bool IsOrcaLume(std::string_view base_url) {
  return matchesVendorHost(base_url, vh::OrcaLumeDomain, {vh::OrcaLumeAPI});
}

bool IsMiniMax(std::string_view base_url) {
  return matchesVendorHost(base_url, vh::MiniMaxCNDomain, {vh::MiniMaxCNAPI});
}

bool IsZhipu(std::string_view base_url) {
  return matchesVendorHost(base_url, vh::ZhipuCNDomain, {vh::ZhipuCNAPI}) ||
         matchesVendorHost(base_url, vh::ZhipuGlobalDomain, {vh::ZhipuGlobalAPI});
}

bool IsLongCat(std::string_view base_url) {
  return matchesVendorHost(base_url, vh::LongCatDomain, {vh::LongCatAPI});
}

bool IsOllamaCloud(std::string_view base_url) {
  // The one name serves as both exact host and domain, so the bare host matches too.
  return matchesVendorHost(base_url, vh::OllamaCloud, {vh::OllamaCloud});
}

bool IsKimiAPI(std::string_view base_url) {
  auto host = hostOf(base_url);
  return host && (*host == vh::KimiGlobalAPI || *host == vh::KimiCNAPI);
}

bool IsMiMoEndpoint(std::string_view base_url) {
  auto host = hostOf(base_url);
  // The leading dot shuts out names that merely end in the same letters.
  return host && host->ends_with("." + std::string(vh::MimoDomain));
}

bool IsGeminiAPI(std::string_view base_url) {
  auto host = hostOf(base_url);
  return host && *host == vh::GeminiAPI;
}

}  // namespace kestovan::provider
