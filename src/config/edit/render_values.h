// Small renderers that turn single configuration values, lists, maps and a few fixed tables into
// TOML text. The commented template, the project delta and the saves are assembled from them.
// None reads or writes a file, keeps state or fails.
//
// Text forms:
// - Quoted string: a TOML basic string. `"` and `\` escaped; \b \t \n \f \r; any other control
//   character (and U+007F) as \u00XX; a byte outside a valid UTF-8 sequence as U+FFFD; printable
//   characters of any script (letters, marks, numbers, punctuation, symbols, the ASCII space) as
//   they are; any other character (non-ASCII spaces, format, private-use, unassigned) as \uXXXX
//   or \UXXXXXXXX. Everything written this way reads back as the same text (up to the U+FFFD).
// - Key part: bare when non-empty and only A-Z a-z 0-9 _ -, otherwise quoted; "" for the empty key.
// - Array: "[" items joined by ", " "]"; inline table: "{ " entries joined by ", " " }", "{  }"
//   when empty (the two price renderers write "{}").
// - Float, general form (FormatFloat): shortest round-trip digits, fixed point, ".0" appended
//   when there is no decimal point. Price form: shortest digits, fixed point for decimal
//   exponents -4..5, else d.ddde±XX. Non-finite values as nan, inf, -inf in both.
// Sorted keys are in ascending byte order as stored.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "provider/types.h"

namespace kestovan::config {

// Value renderers.
std::string renderTOMLQuoted(std::string_view s);  // the quoted-string form
std::string renderTOMLKeyPart(std::string_view key);
std::string renderTOMLTablePath(const std::vector<std::string>& parts);
std::string renderStringArray(const StringList& items);
std::string renderStringMap(const StringMap& m);
std::string renderIntMap(const std::map<std::string, int64_t>& m);
std::string renderAnyMap(const AnyMap& m);
// The text of one free-form value, or nothing when it cannot be rendered.
std::optional<std::string> renderAnyValue(const AnyValue& v);
std::string formatFloat(double v);       // general form
std::string formatPriceFloat(double v);  // price form
std::string renderPricingInline(const std::optional<provider::Pricing>& p);
std::string renderPricingMap(const std::map<std::string, provider::Pricing>& m);
std::string renderModelOverrides(const std::map<std::string, ProviderModelOverride>& m);
std::string renderModelOverride(const ProviderModelOverride& o);
std::string renderBotCredential(const BotConnectionCredential& c);
std::string renderBotAccess(const BotAccessConfig& a);
std::string renderBotSessionMappings(const std::vector<BotConnectionSessionMapping>& m);
// "<key> = [...]" or, for an empty list, "# <key> = <example>".
std::string renderRuleList(std::string_view key, const StringList& items, std::string_view example);

// The value text of a multi-line system prompt, without the key: `"""`, a line feed, the text
// as it is and `"""` when that reads back as the same text; else the same with `'''`; else a
// multi-line basic string with the characters that stop it reading back escaped.
std::string renderSystemPromptValue(std::string_view prompt);

// Line writers: each appends whole lines (ending in "\n") to out.
void renderEnvironmentConfig(std::string& out, const std::optional<bool>& enabled,
                             const StringMap& tools);
void renderLSPConfig(std::string& out, bool enabled,
                     const std::map<std::string, LSPServer>& servers);
void renderBotRoute(std::string& out, const BotRouteConfig& r);
void renderBotDesktopWatcher(std::string& out, const BotDesktopWatcherConfig& w);

// The configuration to render for the project scope: the same configuration when it records no
// provider sources (loaded from one file); otherwise a copy whose provider list holds the
// providers not recorded as coming from the user file, followed by the project providers a user
// provider of the same name shadowed. Absent in, absent out.
const Config* projectScopedConfigForRender(const Config* cfg, Config& storage);

}  // namespace kestovan::config
