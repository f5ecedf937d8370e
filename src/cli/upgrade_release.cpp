// The "upgrade" command's release discovery: version rules, which releases, assets and redirects
// are trusted, the gateway's pointer to the newest release and the releases API behind it.
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "cli/upgrade_internal.h"
#include "netclient/url.h"

namespace kestovan::cli {

namespace {

// Bounds of the JSON answers: a pointer is one release, the list at most 100 of them.
constexpr size_t kUpgradePointerLimit = size_t{1} << 20;
constexpr size_t kUpgradeListLimit = size_t{32} << 20;

// The seven names a complete release carries exactly once.
constexpr std::string_view kUpgradeRequiredAssets[] = {
    "kestovan-darwin-amd64.tar.gz",
    "kestovan-darwin-arm64.tar.gz",
    "kestovan-linux-amd64.tar.gz",
    "kestovan-linux-arm64.tar.gz",
    "kestovan-windows-amd64.zip",
    "kestovan-windows-arm64.zip",
    "SHA256SUMS",
};

bool upgradeIsDigit(char c) { return c >= '0' && c <= '9'; }

bool upgradeAllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), upgradeIsDigit);
}

// A decimal number of a version core: "0" or digits without a leading zero.
bool upgradeIsVersionNumber(std::string_view s) {
  return upgradeAllDigits(s) && (s.size() == 1 || s[0] != '0');
}

// A dot-separated identifier list of a pre-release or build part: each identifier non-empty of
// letters, digits and "-"; numeric pre-release identifiers without leading zeros.
bool upgradeIdentifiers(std::string_view s, bool prerelease) {
  if (s.empty()) return false;
  while (true) {
    const size_t dot = s.find('.');
    const std::string_view id = s.substr(0, dot);
    if (id.empty()) return false;
    for (char c : id) {
      const bool ok =
          upgradeIsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return false;
    }
    if (prerelease && upgradeAllDigits(id) && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    s.remove_prefix(dot + 1);
  }
}

struct upgradeSemver {
  std::string_view major, minor = "0", patch = "0";
  std::string_view pre;  // without the "-"
};

// "v" + major[.minor[.patch[-pre][+build]]]; the short forms carry no pre-release or build.
std::optional<upgradeSemver> upgradeParseSemver(std::string_view v) {
  if (!v.starts_with('v')) return std::nullopt;
  v.remove_prefix(1);
  upgradeSemver out;
  auto number = [&v](std::string_view& part) {
    size_t n = 0;
    while (n < v.size() && upgradeIsDigit(v[n])) ++n;
    part = v.substr(0, n);
    v.remove_prefix(n);
    return upgradeIsVersionNumber(part);
  };
  if (!number(out.major)) return std::nullopt;
  if (v.empty()) return out;
  if (v[0] != '.') return std::nullopt;
  v.remove_prefix(1);
  if (!number(out.minor)) return std::nullopt;
  if (v.empty()) return out;
  if (v[0] != '.') return std::nullopt;
  v.remove_prefix(1);
  if (!number(out.patch)) return std::nullopt;
  const size_t plus = v.find('+');
  if (plus != std::string_view::npos) {
    if (!upgradeIdentifiers(v.substr(plus + 1), false)) return std::nullopt;
    v = v.substr(0, plus);
  }
  if (v.empty()) return out;
  if (v[0] != '-' || !upgradeIdentifiers(v.substr(1), true)) return std::nullopt;
  out.pre = v.substr(1);
  return out;
}

// Decimal numbers without leading zeros, of any length.
int upgradeCompareNumbers(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int upgradeComparePre(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  if (a.empty()) return 1;  // a release sorts after its pre-releases
  if (b.empty()) return -1;
  while (true) {
    const size_t da = a.find('.'), db = b.find('.');
    const std::string_view ia = a.substr(0, da), ib = b.substr(0, db);
    const bool na = upgradeAllDigits(ia), nb = upgradeAllDigits(ib);
    int c = 0;
    if (na && nb) {
      c = upgradeCompareNumbers(ia, ib);
    } else if (na != nb) {
      c = na ? -1 : 1;
    } else {
      c = ia.compare(ib) < 0 ? -1 : (ia == ib ? 0 : 1);
    }
    if (c != 0) return c;
    if (da == std::string_view::npos || db == std::string_view::npos) {
      if (da == db) return 0;
      return da == std::string_view::npos ? -1 : 1;
    }
    a.remove_prefix(da + 1);
    b.remove_prefix(db + 1);
  }
}

bool upgradeAssetValid(const ghAsset& asset, std::string_view tag) {
  return asset.size >= 1 && asset.size <= kCLIUpgradeMaxAssetSize &&
         isExpectedCLIAssetURL(asset.browser_download_url, tag, asset.name);
}

// One GET with the discovery headers on a context that is never cancelled.
base::Result<netclient::Response> upgradeGet(const netclient::HTTPClient& client, std::string url,
                                             std::string_view accept) {
  netclient::Request req{.url = std::move(url)};
  req.headers.Set("Accept", std::string(accept));
  req.headers.Set("User-Agent", "kestovan-cli");
  return client.Do(base::Background(), std::move(req));
}

// The body of resp as JSON; the body is closed on every exit.
base::Result<base::Json> upgradeReadJson(netclient::Response& resp, size_t limit) {
  std::shared_ptr<netclient::ResponseBody> body = resp.body;
  std::unique_ptr<netclient::ResponseBody, void (*)(netclient::ResponseBody*)> closer(
      body.get(), [](netclient::ResponseBody* b) { b->Close(); });
  auto text = body->ReadAll(base::Background(), limit);
  if (!text) return base::Fail(text.error());
  return base::ParseJsonKeepNumbers(*text);
}

}  // namespace

std::optional<std::string> normalizeVersion(std::string_view version) {
  std::string v(base::TrimSpace(version));
  if (v.empty() || v == "dev") return std::nullopt;
  if (!v.starts_with('v')) v.insert(0, "v");
  auto parsed = upgradeParseSemver(v);
  if (!parsed) return std::nullopt;
  std::string out = fmt::format("v{}.{}.{}", parsed->major, parsed->minor, parsed->patch);
  if (!parsed->pre.empty()) out += "-" + std::string(parsed->pre);
  return out;
}

std::optional<int> compareCLIVersions(std::string_view a, std::string_view b) {
  const std::string va = a.starts_with('v') ? std::string(a) : "v" + std::string(a);
  const std::string vb = b.starts_with('v') ? std::string(b) : "v" + std::string(b);
  auto pa = upgradeParseSemver(va), pb = upgradeParseSemver(vb);
  if (!pa || !pb) return std::nullopt;
  if (int c = upgradeCompareNumbers(pa->major, pb->major)) return c;
  if (int c = upgradeCompareNumbers(pa->minor, pb->minor)) return c;
  if (int c = upgradeCompareNumbers(pa->patch, pb->patch)) return c;
  return upgradeComparePre(pa->pre, pb->pre);
}

bool isCLITag(std::string_view tag) {
  tag = base::TrimSpace(tag);
  return tag.size() > 1 && tag[0] == 'v' && upgradeIsDigit(tag[1]);
}

bool versionBelongsToCLIChannel(std::string_view version, std::string_view channel) {
  if (channel != "stable" || !version.starts_with('v')) return false;
  version.remove_prefix(1);
  for (int part = 0; part < 3; ++part) {
    const size_t dot = version.find('.');
    if ((part < 2) == (dot == std::string_view::npos)) return false;
    if (!upgradeIsVersionNumber(version.substr(0, dot))) return false;
    version = part < 2 ? version.substr(dot + 1) : std::string_view();
  }
  return true;
}

bool releaseBelongsToCLIChannel(const ghRelease& release, std::string_view channel) {
  return isCLITag(release.tag_name) && versionBelongsToCLIChannel(release.tag_name, channel) &&
         !release.prerelease;
}

bool isHTTPSDownloadURL(std::string_view address) {
  auto url = netclient::ParseURL(base::TrimSpace(address));
  return url && base::ToLowerASCII(url->scheme) == "https" && !url->host.empty() && !url->user;
}

bool isExpectedCLIAssetURL(std::string_view address, std::string_view tag, std::string_view name) {
  if (!isHTTPSDownloadURL(address)) return false;
  auto url = netclient::ParseURL(base::TrimSpace(address));
  if (base::ToLowerASCII(url->host) != releaseasset::kReleaseHost || !url->port.empty()) {
    return false;
  }
  // No query and no fragment: the path is all there is.
  if (url->rest.find_first_of("?#") != std::string::npos) return false;
  return url->rest == fmt::format("/{}/{}/releases/download/{}/{}", releaseasset::kReleaseOwner,
                                  releaseasset::kReleaseRepository, tag, name);
}

bool releaseHasCompleteCLIAssets(const ghRelease& release) {
  constexpr size_t kCount = std::size(kUpgradeRequiredAssets);
  bool seen[kCount] = {};
  bool valid[kCount] = {};
  for (const ghAsset& asset : release.assets) {
    auto it =
        std::find(std::begin(kUpgradeRequiredAssets), std::end(kUpgradeRequiredAssets), asset.name);
    if (it == std::end(kUpgradeRequiredAssets)) continue;
    const size_t i = static_cast<size_t>(it - std::begin(kUpgradeRequiredAssets));
    if (seen[i]) return false;
    seen[i] = true;
    valid[i] = upgradeAssetValid(asset, release.tag_name);
  }
  return std::all_of(std::begin(valid), std::end(valid), [](bool v) { return v; });
}

std::string cliPlatformAssetName(std::string_view os, std::string_view arch) {
  return fmt::format("kestovan-{}-{}{}", os, arch, os == "windows" ? ".zip" : ".tar.gz");
}

std::optional<ghAsset> findCLIReleaseAsset(const ghRelease* release, std::string_view name) {
  if (!release) return std::nullopt;
  for (const ghAsset& asset : release->assets) {
    if (asset.name == name && upgradeAssetValid(asset, release->tag_name)) return asset;
  }
  return std::nullopt;
}

std::optional<ghAsset> findCLIPlatformAsset(const ghRelease& release, std::string_view os,
                                            std::string_view arch) {
  return findCLIReleaseAsset(&release, cliPlatformAssetName(os, arch));
}

std::optional<ghRelease> pickCLIRelease(const std::vector<ghRelease>& releases,
                                        std::string_view channel) {
  const ghRelease* best = nullptr;
  for (const ghRelease& r : releases) {
    if (!releaseBelongsToCLIChannel(r, channel) || !releaseHasCompleteCLIAssets(r)) continue;
    if (!best) {
      best = &r;
      continue;
    }
    auto order = compareCLIVersions(r.tag_name, best->tag_name);
    if (order && *order > 0) best = &r;
  }
  if (!best) return std::nullopt;
  return *best;
}

base::Result<ghRelease> decodeGHRelease(const base::Json& value) {
  namespace jd = base::jsondecode;
  if (!value.is_object() && !value.is_null())
    return base::Fail(jd::TypeError(value, "", "ghRelease"));
  ghRelease out;
  if (auto e = jd::DecodeString(jd::Field(value, "tag_name"), out.tag_name, "ghRelease.tag_name")) {
    return base::Fail(e);
  }
  if (auto e =
          jd::DecodeBool(jd::Field(value, "prerelease"), out.prerelease, "ghRelease.prerelease")) {
    return base::Fail(e);
  }
  const base::Json* assets = jd::Field(value, "assets");
  if (assets && !assets->is_null()) {
    if (!assets->is_array())
      return base::Fail(jd::TypeError(*assets, "ghRelease.assets", "[]ghAsset"));
    for (const base::Json& a : *assets) {
      if (!a.is_object() && !a.is_null()) {
        return base::Fail(jd::TypeError(a, "ghRelease.assets", "ghAsset"));
      }
      ghAsset asset;
      if (auto e = jd::DecodeString(jd::Field(a, "name"), asset.name, "ghAsset.name")) {
        return base::Fail(e);
      }
      if (auto e = jd::DecodeString(jd::Field(a, "browser_download_url"),
                                    asset.browser_download_url, "ghAsset.browser_download_url")) {
        return base::Fail(e);
      }
      // Trimmed once here, so the address checked and the address fetched are the same.
      asset.browser_download_url = std::string(base::TrimSpace(asset.browser_download_url));
      if (auto e = jd::DecodeInt(jd::Field(a, "size"), asset.size, "ghAsset.size")) {
        return base::Fail(e);
      }
      out.assets.push_back(std::move(asset));
    }
  }
  return out;
}

base::Result<ghRelease> fetchCLIReleasePointer(const netclient::HTTPClient& client,
                                               const std::string& address,
                                               std::string_view channel) {
  auto resp = upgradeGet(client, address, "application/json");
  if (!resp) return base::Fail(resp.error());
  if (resp->status != 200) {
    resp->body->Close();
    return base::Fail(base::NewError(resp->status_text));
  }
  auto json = upgradeReadJson(*resp, kUpgradePointerLimit);
  if (!json) return base::Fail(json.error());
  auto release = decodeGHRelease(*json);
  if (!release) return base::Fail(release.error());
  if (!releaseBelongsToCLIChannel(*release, channel)) {
    return base::Fail(base::NewError(fmt::format("pointer tag {} does not belong to {}",
                                                 base::Quote(release->tag_name), channel)));
  }
  if (!releaseHasCompleteCLIAssets(*release)) {
    return base::Fail(base::NewError(fmt::format("pointer tag {} is missing required CLI assets",
                                                 base::Quote(release->tag_name))));
  }
  return release;
}

base::Result<ghRelease> fetchLatestRelease(const netclient::HTTPClient& client,
                                           std::string_view channel) {
  const std::string pointer = fmt::format(
      "{}/{}/latest.json",
      std::string(releaseasset::kReleaseGatewayBase) + std::string(kCLIReleasePointerPath),
      channel);
  auto from_pointer = fetchCLIReleasePointer(client, pointer, channel);
  if (from_pointer) return from_pointer;
  const base::Error gateway = from_pointer.error();

  auto resp =
      upgradeGet(client,
                 fmt::format("{}/repos/{}/{}/releases?per_page=100", releaseasset::kReleaseAPIBase,
                             releaseasset::kReleaseOwner, releaseasset::kReleaseRepository),
                 "application/vnd.github+json");
  if (!resp) return base::Fail(resp.error());
  if (resp->status != 200) {
    resp->body->Close();
    return base::Fail(
        base::Errorf("release gateway: {}; GitHub API: {}", gateway, resp->status_text));
  }
  auto json = upgradeReadJson(*resp, kUpgradeListLimit);
  if (!json) return base::Fail(json.error());
  if (!json->is_array() && !json->is_null()) {
    return base::Fail(base::jsondecode::TypeError(*json, "", "[]ghRelease"));
  }
  std::vector<ghRelease> releases;
  if (json->is_array()) {
    for (const base::Json& item : *json) {
      auto release = decodeGHRelease(item);
      if (!release) return base::Fail(release.error());
      releases.push_back(std::move(*release));
    }
  }
  auto picked = pickCLIRelease(releases, channel);
  if (!picked) {
    return base::Fail(
        base::Errorf("release gateway: {}; no {} CLI release found in recent GitHub releases",
                     gateway, channel));
  }
  return std::move(*picked);
}

bool isTrustedCLIUpgradeRedirectHost(std::string_view host) {
  return releaseasset::isOfficialDownloadHost(host);
}

base::Error validateCLIUpgradeRedirect(const netclient::Request& next, int requests_made) {
  if (requests_made >= kCLIUpgradeMaxRequests) {
    return base::NewError(
        fmt::format("upgrade: stopped after {} redirects", kCLIUpgradeMaxRequests));
  }
  if (base::TrimSpace(next.url).empty()) {
    return base::NewError("upgrade: redirect has no target URL");
  }
  const std::string shown = base::Quote(netclient::RedactURL(next.url));
  auto url = netclient::ParseURL(next.url);
  if (!url || base::ToLowerASCII(url->scheme) != "https") {
    return base::NewError("upgrade: refusing redirect to non-HTTPS URL " + shown);
  }
  if (url->host.empty()) {
    return base::NewError("upgrade: refusing redirect without a hostname " + shown);
  }
  if (url->user) return base::NewError("upgrade: refusing redirect with userinfo " + shown);
  if (url->port.empty() && isTrustedCLIUpgradeRedirectHost(url->host)) return {};
  return base::NewError("upgrade: refusing redirect to untrusted host " +
                        base::Quote(url->HostPort()));
}

}  // namespace kestovan::cli
