/*
 * Works out which effort levels a provider entry offers and turns a requested level into the word
 * stored for that entry. Settings in the entry win over the built-in model table, which wins over
 * detection by kind and base URL. EffortCapabilityForEntry produces the list of choices and
 * NormalizeEffort checks or translates a request; both walk this precedence separately, so a
 * change of order or vendor in one belongs in the other. The normalisers at the top give both the
 * same lower-case, trimmed words, and the clean-up functions at the end apply them to a loaded
 * configuration in place. The only shared state is a constant table.
 */
#include "config/effort.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <utility>

#include "base/format.h"
#include "provider/vendors.h"

namespace kestovan::config {
namespace {

// Null counts as no match, which lets the vendor tests below take a null entry: their && stops
// before base_url is read.
bool isOpenAIKind(const ProviderEntry* entry) {
  return entry != nullptr && base::LowerTrimmed(entry->kind) == "openai";
}

bool isAnthropicKind(const ProviderEntry* entry) {
  return entry != nullptr && base::LowerTrimmed(entry->kind) == "anthropic";
}

// A translation column: requested level to the vendor's word; anything else is a usage error.
struct Column {
  std::string_view usage;
  // Columns with fewer than eight pairs leave the remaining slots as empty views. Each word a
  // column can produce also maps to itself, so translating an already translated level changes
  // nothing.
  std::array<std::pair<std::string_view, std::string_view>, 8> map;

  base::Result<std::string> Translate(std::string_view level) const {
    for (const auto& [from, to] : map) {
      // Without the empty check, an empty level would match an unused slot and come back as a
      // successful empty result.
      if (!from.empty() && from == level) return std::string(to);
    }
    return base::Fail(base::NewError(std::string(usage)));
  }
};

// Several requested levels may share one word: "low" and "medium" both become "high" here, and
// "xhigh" becomes "max".
constexpr Column kOrcaLumeColumn{"usage: /effort auto|disabled|high|max",
                                 {{{"low", "high"},
                                   {"medium", "high"},
                                   {"high", "high"},
                                   {"xhigh", "max"},
                                   {"max", "max"},
                                   {"off", "disabled"},
                                   {"disabled", "disabled"}}}};
constexpr Column kMiniMaxColumn{"usage: /effort auto|adaptive|disabled",
                                {{{"low", "adaptive"},
                                  {"medium", "adaptive"},
                                  {"high", "adaptive"},
                                  {"xhigh", "disabled"},
                                  {"max", "disabled"},
                                  {"off", "disabled"},
                                  {"disabled", "disabled"},
                                  {"adaptive", "adaptive"}}}};
constexpr Column kSwitchColumn{"usage: /effort auto|enabled|disabled",
                               {{{"low", "enabled"},
                                 {"medium", "enabled"},
                                 {"high", "enabled"},
                                 {"xhigh", "enabled"},
                                 {"max", "enabled"},
                                 {"off", "disabled"},
                                 {"disabled", "disabled"},
                                 {"enabled", "enabled"}}}};
constexpr Column kOllamaColumn{"usage: /effort auto|none|low|medium|high|max",
                               {{{"low", "low"},
                                 {"medium", "medium"},
                                 {"high", "high"},
                                 {"xhigh", "max"},
                                 {"max", "max"},
                                 {"off", "none"},
                                 {"disabled", "none"},
                                 {"none", "none"}}}};
// There is no entry for "off" or "disabled", so unlike the other columns this one answers them
// with the usage error.
constexpr Column kAnthropicColumn{
    "usage: /effort auto|low|medium|high|xhigh|max",
    {{{"low", "low"}, {"medium", "medium"}, {"high", "high"}, {"xhigh", "xhigh"}, {"max", "max"}}}};

EffortCapability capability(StringList levels, std::string default_level) {
  return EffortCapability{true, std::move(levels), std::move(default_level)};
}

// The default of a supported-efforts list: default_effort when listed, else the first level.
std::string supportedDefault(const ProviderEntry& entry, const StringList& supported) {
  std::string d = normalizeEffortLevel(entry.default_effort);
  if (containsString(supported, d)) return d;
  // Needs a non-empty list, since front() on an empty one is undefined; both callers test that
  // first.
  return supported.front();
}

// Built once on first use and never changed, so pointers handed out into it stay valid. Keys and
// levels must be written in lower case, because lookups compare them with normalised words.
const std::map<std::string, ModelReasoningCapability, std::less<>>& builtinCapabilities() {
  static const std::map<std::string, ModelReasoningCapability, std::less<>> table{
      {"orcalume-v4-flash",
       {"orcalume", {"disabled", "low", "high", "max"}, "high", {{"xhigh", "high"}}}},
      {"orcalume-v4-pro", {"orcalume", {"disabled", "high", "max"}, "high", {}}},
  };
  return table;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Normalisers.

std::string normalizeEffortLevel(std::string_view level) { return base::LowerTrimmed(level); }

std::string normalizeStoredEffort(std::string_view level) {
  std::string l = normalizeEffortLevel(level);
  // Both words collapse to the empty string, which EffectiveEffort reads as nothing chosen. "none"
  // and "disabled" are kept, as they are words a vendor column can produce.
  if (l == "auto" || l == "off") return "";
  return l;
}

std::string normalizeReasoningProtocol(std::string_view protocol) {
  std::string p = base::LowerTrimmed(protocol);
  if (p == "none" || p == "openai" || p == "orcalume") return p;
  // An unknown protocol becomes the same as an unset one, so detection by model and URL takes
  // over. "none" stays distinct because it switches effort off.
  return "";
}

std::string explicitReasoningProtocol(const ProviderEntry* entry) {
  if (entry == nullptr) return "";
  return normalizeReasoningProtocol(entry->reasoning_protocol);
}

StringList normalizedEffortLevels(const StringList& levels) {
  StringList out;
  for (const std::string& level : levels) {
    std::string l = normalizeEffortLevel(level);
    // "auto" is dropped because the capability builder and the usage text put it in front
    // themselves. The first occurrence keeps its place: {" High", "auto", "high", "low"} gives
    // {"high", "low"}.
    if (l.empty() || l == "auto" || containsString(out, l)) continue;
    out.push_back(std::move(l));
  }
  return out;
}

StringList normalizedSupportedEfforts(const ProviderEntry* entry) {
  if (entry == nullptr) return {};
  return normalizedEffortLevels(entry->supported_efforts);
}

bool containsString(const StringList& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

const ModelReasoningCapability* modelReasoningCapability(std::string_view model) {
  const auto& table = builtinCapabilities();
  auto it = table.find(base::LowerTrimmed(model));
  return it == table.end() ? nullptr : &it->second;
}

// The table applies to entries of kind "openai" only; the same model name under another kind gets
// null.
const ModelReasoningCapability* resolvedModelReasoningCapability(const ProviderEntry* entry) {
  if (!isOpenAIKind(entry)) return nullptr;
  return modelReasoningCapability(entry->model);
}

// ---------------------------------------------------------------------------------------------
// Vendors.

bool isOrcaLumeEntry(const ProviderEntry* entry) {
  return isOpenAIKind(entry) && provider::IsOrcaLume(entry->base_url);
}
bool isMiniMaxEntry(const ProviderEntry* entry) {
  return isOpenAIKind(entry) && provider::IsMiniMax(entry->base_url);
}
bool isZhipuEntry(const ProviderEntry* entry) {
  return isOpenAIKind(entry) && provider::IsZhipu(entry->base_url);
}
bool isLongCatEntry(const ProviderEntry* entry) {
  return isOpenAIKind(entry) && provider::IsLongCat(entry->base_url);
}
bool isOllamaCloudEntry(const ProviderEntry* entry) {
  return isOpenAIKind(entry) && provider::IsOllamaCloud(entry->base_url);
}

// ---------------------------------------------------------------------------------------------
// Capabilities.

EffortCapability effortCapabilityFromModel(const ModelReasoningCapability& cap) {
  StringList levels{"auto"};
  levels.insert(levels.end(), cap.Levels.begin(), cap.Levels.end());
  std::string d = normalizeEffortLevel(cap.Default);
  // A default that is not among the model's levels falls back to "auto", so the default is always
  // one of the offered choices.
  if (!containsString(cap.Levels, d)) d = "auto";
  return capability(std::move(levels), std::move(d));
}

EffortCapability openAIEffortCapability() {
  return capability({"auto", "low", "medium", "high"}, "auto");
}

EffortCapability orcaLumeEffortCapability() {
  return capability({"auto", "disabled", "high", "max"}, "high");
}

base::Error effortNotConfigurableError(const ProviderEntry* entry) {
  std::string_view name = entry != nullptr ? base::TrimSpace(entry->name) : std::string_view();
  if (name.empty()) name = "this model";
  return base::NewError(fmt::format("effort is not configurable for {}", name));
}

// Asks the entry's own setting first, then the model table, then the base URL. An empty result
// means no protocol is known, while an explicit "none" is returned as it stands.
std::string ReasoningProtocolForEntry(const ProviderEntry* entry) {
  if (std::string p = explicitReasoningProtocol(entry); !p.empty()) return p;
  if (const ModelReasoningCapability* cap = resolvedModelReasoningCapability(entry)) {
    return cap->Protocol;
  }
  if (isOrcaLumeEntry(entry)) return "orcalume";
  return "";
}

EffortCapability EffortCapabilityForEntry(const ProviderEntry* entry) {
  if (entry == nullptr) return {};
  const std::string protocol = explicitReasoningProtocol(entry);
  // Comes before the supported list, so "none" disables effort even when the entry lists levels.
  if (protocol == "none") return {};
  // A configured list replaces the built-in and vendor levels completely. With {"low", "high"} and
  // default_effort "max", the choices are auto, low, high and the default is "low".
  if (StringList supported = normalizedSupportedEfforts(entry); !supported.empty()) {
    std::string d = supportedDefault(*entry, supported);
    StringList levels{"auto"};
    levels.insert(levels.end(), supported.begin(), supported.end());
    return capability(std::move(levels), std::move(d));
  }
  if (protocol == "openai") return openAIEffortCapability();
  const ModelReasoningCapability* cap = resolvedModelReasoningCapability(entry);
  if (protocol == "orcalume") {
    // A model in the table brings its own levels, such as the extra "low" of orcalume-v4-flash;
    // other models get the family's general list.
    if (cap != nullptr && cap->Protocol == "orcalume") return effortCapabilityFromModel(*cap);
    return orcaLumeEffortCapability();
  }
  if (cap != nullptr) return effortCapabilityFromModel(*cap);
  // No explicit protocol and no table entry remain at this point, so only the base URL can still
  // give "orcalume".
  if (ReasoningProtocolForEntry(entry) == "orcalume") return orcaLumeEffortCapability();
  if (isMiniMaxEntry(entry)) return capability({"auto", "adaptive", "disabled"}, "adaptive");
  if (isZhipuEntry(entry) || isLongCatEntry(entry)) {
    return capability({"auto", "enabled", "disabled"}, "enabled");
  }
  if (isOllamaCloudEntry(entry)) {
    return capability({"auto", "none", "low", "medium", "high", "max"}, "auto");
  }
  if (isAnthropicKind(entry)) {
    return capability({"auto", "low", "medium", "high", "xhigh", "max"}, "auto");
  }
  return {};
}

base::Result<std::string> NormalizeEffort(const ProviderEntry* entry, std::string_view requested) {
  const std::string w = normalizeEffortLevel(requested);
  if (w.empty()) return base::Fail(base::NewError("usage: /effort auto|<level>"));
  // An empty success means no fixed level. It is returned before the protocol is looked at, so
  // "auto" is accepted even where effort is not configurable.
  if (w == "auto") return std::string();
  const std::string protocol = explicitReasoningProtocol(entry);
  if (protocol == "none") return base::Fail(effortNotConfigurableError(entry));
  if (StringList supported = normalizedSupportedEfforts(entry); !supported.empty()) {
    // Listed words are returned untranslated, and neither aliases nor vendor columns are tried:
    // with {"low", "high"}, "max" fails with "usage: /effort auto|low|high".
    if (containsString(supported, w)) return w;
    return base::Fail(
        base::NewError(fmt::format("usage: /effort auto|{}", fmt::join(supported, "|"))));
  }
  // An explicit protocol that differs from the model's own skips the table, so orcalume-v4-flash
  // set to "openai" accepts just low, medium and high.
  if (const ModelReasoningCapability* cap = resolvedModelReasoningCapability(entry);
      cap != nullptr && (protocol.empty() || protocol == cap->Protocol)) {
    if (containsString(cap->Levels, w)) return w;
    // A miss here is not an error but falls through to the vendor column. For orcalume-v4-flash
    // "xhigh" becomes "high" by alias and "medium" becomes "high" by the column; for
    // orcalume-v4-pro, which has no alias, the column turns "xhigh" into "max".
    if (auto alias = cap->Aliases.find(w);
        alias != cap->Aliases.end() && containsString(cap->Levels, alias->second)) {
      return alias->second;
    }
  }
  const std::string effective = ReasoningProtocolForEntry(entry);
  if (effective == "openai") {
    if (w == "low" || w == "medium" || w == "high") return w;
    return base::Fail(base::NewError("usage: /effort auto|low|medium|high"));
  }
  if (effective == "orcalume") return kOrcaLumeColumn.Translate(w);
  if (isMiniMaxEntry(entry)) return kMiniMaxColumn.Translate(w);
  if (isZhipuEntry(entry) || isLongCatEntry(entry)) return kSwitchColumn.Translate(w);
  if (isOllamaCloudEntry(entry)) return kOllamaColumn.Translate(w);
  if (isAnthropicKind(entry)) return kAnthropicColumn.Translate(w);
  // A null entry also ends up here, since each test above treats null as no match; the message
  // then says "this model".
  return base::Fail(effortNotConfigurableError(entry));
}

std::string EffortDisplay(const ProviderEntry* entry) {
  if (entry == nullptr) return "auto";
  // Uses the plain normaliser, so a raw "off" is shown as "off", although EffectiveEffort treats
  // it as unset.
  std::string level = normalizeEffortLevel(entry->effort);
  return level.empty() ? "auto" : level;
}

std::string EffectiveEffort(const ProviderEntry* entry) {
  if (entry == nullptr) return "";
  if (std::string level = normalizeStoredEffort(entry->effort); !level.empty()) return level;
  if (StringList supported = normalizedSupportedEfforts(entry); !supported.empty()) {
    return supportedDefault(*entry, supported);
  }
  // Neither the model table nor the vendor defaults are consulted, so the result can be empty even
  // where EffortCapabilityForEntry reports a default such as "high".
  return "";
}

// ---------------------------------------------------------------------------------------------
// Load- and edit-time clean-up.

StringMap normalizedProviderHeaders(const StringMap& headers) {
  StringMap out;
  for (const auto& [name, value] : headers) {
    std::string_view n = base::TrimSpace(name);
    std::string_view v = base::TrimSpace(value);
    // A header with a blank value is dropped like one with a blank name. If two names become equal
    // by trimming, the one visited later replaces the earlier.
    if (n.empty() || v.empty()) continue;
    out.insert_or_assign(std::string(n), std::string(v));
  }
  return out;
}

std::map<std::string, ProviderModelOverride> normalizedModelOverrides(
    const std::map<std::string, ProviderModelOverride>& overrides) {
  std::map<std::string, ProviderModelOverride> out;
  for (const auto& [model, in] : overrides) {
    std::string_view name = base::TrimSpace(model);
    if (name.empty()) continue;
    ProviderModelOverride o;
    o.reasoning_protocol = normalizeReasoningProtocol(in.reasoning_protocol);
    o.supported_efforts = normalizedEffortLevels(in.supported_efforts);
    o.default_effort = normalizeEffortLevel(in.default_effort);
    // A default outside the override's own list is cleared, so an override without supported
    // efforts never keeps a default.
    if (!containsString(o.supported_efforts, o.default_effort)) o.default_effort.clear();
    o.vision = in.vision;
    o.context_window = std::max<int64_t>(in.context_window, 0);
    // An override with nothing left is dropped. Vision counts when it is set at all, so an
    // explicit false keeps the override; a context window of zero or less counts as unset.
    const bool keep = !o.reasoning_protocol.empty() || !o.supported_efforts.empty() ||
                      !o.default_effort.empty() || o.vision.has_value() || o.context_window > 0;
    // Names that become equal by trimming are not merged: the later kept override replaces the
    // whole earlier one. Letter case of the model name is preserved.
    if (keep) out.insert_or_assign(std::string(name), std::move(o));
  }
  return out;
}

void normalizeProviderEffortFields(ProviderEntry* entry) {
  if (entry == nullptr) return;
  entry->headers = normalizedProviderHeaders(entry->headers);
  entry->effort = normalizeStoredEffort(entry->effort);
  entry->reasoning_protocol = normalizeReasoningProtocol(entry->reasoning_protocol);
  // Unlike in the overrides, an unlisted default is kept here; supportedDefault passes over it
  // when the level is needed.
  entry->default_effort = normalizeEffortLevel(entry->default_effort);
  entry->supported_efforts = normalizedEffortLevels(entry->supported_efforts);
  entry->model_overrides = normalizedModelOverrides(entry->model_overrides);
}

void normalizeEffortConfig(Config* cfg) {
  if (cfg == nullptr) return;
  // Iterates by reference so the entries themselves are rewritten. Running it again on a cleaned
  // configuration changes nothing.
  for (ProviderEntry& entry : cfg->providers) normalizeProviderEffortFields(&entry);
}

}  // namespace kestovan::config
