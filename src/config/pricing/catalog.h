// The per-model catalogue data of the curated provider presets: model lists, vision models, prices,
// model overrides, headers and request bodies. Built once on first use and read-only afterwards.
#pragma once

#include <string_view>

#include "config/config.h"

namespace kestovan::config {

// Completes the entry of the curated preset `preset_id` with the per-model catalogue data the
// package ships for it (`models`, `vision_models`, `prices`, `model_overrides`, `headers`,
// `extra_body`; only the fields the catalogue sets for that preset are touched). Every call builds
// new maps, so no two entries share a price, override, header or body table. Returns false, and
// leaves the entry as it is, for a preset the catalogue does not cover.
bool CompleteCuratedPresetEntry(std::string_view preset_id, ProviderEntry& entry);
// The preset ids the catalogue covers, in table order.
const StringList& CatalogPresetIDs();

}  // namespace kestovan::config
