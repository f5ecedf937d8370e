// Hosts of URLs as the configuration compares them, and the vendor hosts its presets, upgrades
// and prices build and recognise URLs with.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "provider/vendors.h"

namespace kestovan::config {

// Vendor hosts. Every base, models and balance URL of the presets is an HTTPS URL on one of the
// hosts of the provider layer's table (provider/vendors.h), which this namespace brings in; the
// default vendor's API host is the one of OfficialAPIBaseURL.
namespace vendorhost {
using namespace provider::vendorhost;
// The brand name of Zhipu's international API, as the preset labels show it.
inline constexpr std::string_view ZhipuGlobalBrand = "Z.ai";

// The default vendor's API host: the host of OfficialAPIBaseURL.
const std::string& OfficialAPIHost();
}  // namespace vendorhost

// The host of a URL, lower-cased and without port; none when the URL does not parse. A URL
// without "//" authority has an empty host.
std::optional<std::string> urlHostname(std::string_view url);

// The base URL (parsed as given) is on the default vendor's API host or a host of its domain.
using provider::IsOrcaLume;

}  // namespace kestovan::config
