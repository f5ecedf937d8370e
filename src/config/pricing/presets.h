// The curated provider presets (ready-made provider setups for outside vendors, coding plans and
// gateways) and the vision capability of a provider entry.
//
// The preset table is built once, read-only afterwards; a lookup hands out a deep copy that the
// caller owns. The vision functions only read the entry they are given.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"
#include "config/hosts.h"

namespace kestovan::config {

// ---------------------------------------------------------------------------------------------
// Presets.

struct ProviderPreset {
  std::string ID;  // lower-case, unique; the lookup key
  std::string Label;
  std::string Description;
  std::string KeyEnv;  // the entries' api_key_env
  std::vector<ProviderEntry> Entries;

  bool operator==(const ProviderPreset&) const = default;
};

// The preset whose id equals the trimmed, lower-cased id: a deep copy whose entries carry
// preset_id = ID and preset_version = 1. An empty preset and false when none matches.
std::pair<ProviderPreset, bool> CuratedProviderPreset(std::string_view id);
// Every preset id, in table order.
std::vector<std::string> CuratedProviderPresetIDs();
// Every preset as a copy of its own (cloneProviderPreset), in display order: stably sorted by
// providerPresetDisplayRank, so presets of one rank keep the table order.
std::vector<ProviderPreset> CuratedProviderPresets();
// Lower comes first: -1 for the default vendor's Responses preset; 0 for its Anthropic preset and
// the GLM / Z.ai presets; 1 LongCat; 2 Kimi; 3 MiniMax; 4 every other id. The id is compared as
// stored (letter case counts).
int providerPresetDisplayRank(std::string_view id);

ProviderPreset cloneProviderPreset(const ProviderPreset& preset);
// A copy that shares nothing mutable with the source; empty lists and maps become absent.
ProviderEntry cloneProviderEntry(const ProviderEntry& entry);
AnyMap cloneAnyMap(const AnyMap& map);
AnyValue cloneAnyValue(const AnyValue& value);

// ---------------------------------------------------------------------------------------------
// Vision.

// Whether images may be sent to the entry's current model (false for no entry).
bool EffectiveVision(const ProviderEntry* entry);
// The explicit answer for the entry's current model: its model override's vision setting, else
// true when the model is listed in vision_models; none otherwise.
std::optional<bool> ExplicitModelVision(const ProviderEntry* entry);
// The trimmed model is listed in vision_models (trimmed, compared with simple case folding).
bool HasVisionModel(const ProviderEntry& entry, std::string_view model);
// An "openai" entry for a MiMo vision model on the MiMo direct or token-plan China host.
bool isOfficialMimoVisionEntry(const ProviderEntry& entry);
// The host of the trimmed base URL, lower-cased and without port; "" when it does not parse.
std::string officialMimoHost(std::string_view base_url);

}  // namespace kestovan::config
