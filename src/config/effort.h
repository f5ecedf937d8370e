// Reasoning effort of a provider entry: which levels can be chosen and which is the default, how a
// requested level ("/effort high", the desktop's menu, an editor client, a subagent setting) is
// checked and translated into the vendor's vocabulary, which level is sent, and which reasoning
// protocol the OpenAI-compatible client speaks. Also the load- and edit-time clean-up of the
// effort fields of provider entries.
//
// Vocabularies: "openai" levels low/medium/high; the default vendor's thinking switch
// disabled/high/max ("orcalume"); MiniMax adaptive/disabled; Zhipu and LongCat enabled/disabled;
// Ollama Cloud none/low/medium/high/max; Anthropic-compatible low/medium/high/xhigh/max; or the
// entry's own `supported_efforts`. "auto" means "the entry decides" and is never stored.
//
// Every function takes an entry that may be missing (null) and, except NormalizeEffort, never
// fails.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace kestovan::config {

// What the effort menus offer for an entry. Levels start with "auto" when configurable.
struct EffortCapability {
  bool Configurable = false;
  StringList Levels;
  std::string Default;

  bool operator==(const EffortCapability&) const = default;
};

// One row of the built-in per-model table (consulted for entries of kind "openai").
struct ModelReasoningCapability {
  std::string Protocol;
  StringList Levels;
  std::string Default;
  std::map<std::string, std::string, std::less<>> Aliases;  // requested level to a level
};

// The choices offered by "/effort", the status line, the desktop's menu and the front ends.
EffortCapability EffortCapabilityForEntry(const ProviderEntry* entry);

// Validates a requested level and translates it for the entry. The empty result means "auto"
// (follow the entry's default). Errors are usage texts shown to the user as they are:
// "usage: /effort auto|<level>", "usage: /effort auto|low|high", ...,
// "effort is not configurable for <name>".
base::Result<std::string> NormalizeEffort(const ProviderEntry* entry, std::string_view requested);

// The stored effort normalised, or "auto" when blank.
std::string EffortDisplay(const ProviderEntry* entry);

// The level sent to the vendor (the provider's "effort" setting): the stored effort unless it is
// empty, "auto" or "off"; else the default of `supported_efforts`; else "" (the vendor decides).
std::string EffectiveEffort(const ProviderEntry* entry);

// The provider's "reasoning_protocol" setting: the explicit protocol, else "orcalume" for an
// "openai" entry whose model is in the built-in table or whose base URL is the default vendor's,
// else "".
std::string ReasoningProtocolForEntry(const ProviderEntry* entry);

// Load- and edit-time clean-up, in place: headers trimmed (blank names or values dropped), effort
// normalised ("auto"/"off" cleared), protocol and default normalised, supported efforts
// normalised, model overrides cleaned (see normalizedModelOverrides).
void normalizeProviderEffortFields(ProviderEntry* entry);
// normalizeProviderEffortFields for every provider of the configuration.
void normalizeEffortConfig(Config* cfg);

// ---------------------------------------------------------------------------------------------
// Building blocks, exposed for the package (configuration editing, model resolution) and tests.

// Trimmed and lower-cased.
std::string normalizeEffortLevel(std::string_view level);
// normalizeEffortLevel, with "auto" and "off" becoming "".
std::string normalizeStoredEffort(std::string_view level);
// "none", "openai" or "orcalume" (trimmed, lower-cased); everything else "" (detect).
std::string normalizeReasoningProtocol(std::string_view protocol);
// normalizeReasoningProtocol of the entry's `reasoning_protocol`; "" for no entry.
std::string explicitReasoningProtocol(const ProviderEntry* entry);
// Each level normalised; empty ones and "auto" dropped; repeats dropped (first wins); order kept.
StringList normalizedEffortLevels(const StringList& levels);
// normalizedEffortLevels of the entry's `supported_efforts`; empty for no entry.
StringList normalizedSupportedEfforts(const ProviderEntry* entry);
// The built-in row of the trimmed, lower-cased model id, or null.
const ModelReasoningCapability* modelReasoningCapability(std::string_view model);
// The built-in row of an entry of kind "openai", or null.
const ModelReasoningCapability* resolvedModelReasoningCapability(const ProviderEntry* entry);
EffortCapability effortCapabilityFromModel(const ModelReasoningCapability& cap);
EffortCapability openAIEffortCapability();
EffortCapability orcaLumeEffortCapability();
base::Error effortNotConfigurableError(const ProviderEntry* entry);
// Names and values trimmed; entries with a blank name or value dropped.
StringMap normalizedProviderHeaders(const StringMap& headers);
// Under each trimmed, non-blank model name: protocol and supported efforts normalised, the default
// normalised and kept only when among that override's own supported efforts, a negative context
// window set to 0; an override with nothing left (no protocol, efforts, default, vision setting or
// positive context window) is dropped.
std::map<std::string, ProviderModelOverride> normalizedModelOverrides(
    const std::map<std::string, ProviderModelOverride>& overrides);
bool containsString(const StringList& list, std::string_view value);

// Vendor recognition by base URL, for entries of kind "openai" only.
bool isOrcaLumeEntry(const ProviderEntry* entry);
bool isMiniMaxEntry(const ProviderEntry* entry);
bool isZhipuEntry(const ProviderEntry* entry);
bool isLongCatEntry(const ProviderEntry* entry);
bool isOllamaCloudEntry(const ProviderEntry* entry);

}  // namespace kestovan::config
