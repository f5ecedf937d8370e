// The default vendor's providers in their two shapes: the configuration files and the terminal
// know two official providers ("orcalume-flash", "orcalume-pro"), one model each; the desktop
// offers one ("orcalume") with both models and lists what it offers in desktop.provider_access.
// At load these operations add the pro provider to configurations older than it, fill missing
// official prices, map the two official names onto the desktop's one in the access list, create
// the desktop provider when the list asks for it, and point model references at it.
//
// An official entry is one whose base URL is on the default vendor's API host. Its pricing
// currency is its persisted one while desktop.currency is unset, else the configuration's.
// Every operation accepts an absent configuration and then does nothing.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "config/config.h"

namespace kestovan::config {

inline constexpr std::string_view OrcaLumeDesktopProviderName = "orcalume";
inline constexpr std::string_view OrcaLumeFlashProviderName = "orcalume-flash";
inline constexpr std::string_view OrcaLumeProProviderName = "orcalume-pro";

using NameSet = std::set<std::string, std::less<>>;

// Appends the built-in "orcalume-pro" (key variable and pricing currency of the flash entry) when
// no provider has that name or model and the last flash entry on the vendor's host is in the old
// single-model form.
void backfillOrcaLumePro(Config* cfg);
// Gives each official entry without `price` the official prices of its listed models that it
// lacks, in its pricing currency.
void backfillOrcaLumeOfficialPrices(Config* cfg);
// Maps the access list onto desktop names, creates "orcalume" when listed, upgrades MiMo tables
// and retargets the official model references. Nothing when the list is absent or empty.
void normalizeDesktopOfficialProviderAccess(Config* cfg);
// Appends the desktop's "orcalume" provider (from "orcalume-flash" when there is one) unless a
// provider of that name exists; an existing official one only gets a missing context window.
void ensureOrcaLumeOfficialProvider(Config* cfg);

// The trimmed name; "orcalume-flash" and "orcalume-pro" give "orcalume".
std::string canonicalDesktopOfficialProviderName(std::string_view name);
inline std::string CanonicalDesktopOfficialProviderName(std::string_view name) {
  return canonicalDesktopOfficialProviderName(name);
}
// The access-list name of a provider name: the canonical name, except for a provider of that
// name which is not official (a user's own "orcalume-pro" elsewhere keeps its name).
std::string desktopProviderAccessNameForConfig(const Config* cfg, std::string_view name);
// The trimmed, non-empty names.
NameSet desktopProviderAccessMap(const StringList& names);
// default_model, agent.planner_model, agent.subagent_model and agent.subagent_models through
// retargetDesktopOfficialRef.
void retargetDesktopOfficialRefs(Config* cfg, const NameSet& access);
// The trimmed reference; an "orcalume-pro" or "orcalume-flash" reference becomes
// "orcalume/<model>" when "orcalume" is in access (the model defaulting to the official one).
std::string retargetDesktopOfficialRef(std::string_view ref, const NameSet& access);

// The pricing currency of an official entry ("CNY" / "USD").
std::string officialEntryPricingCurrency(const Config* cfg, const ProviderEntry& entry);

}  // namespace kestovan::config
