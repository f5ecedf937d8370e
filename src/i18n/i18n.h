// Interface language and text catalogues. Every fixed text the terminal interface, the setup
// wizard, approval prompts, slash commands, self-upgrade, crash-report and usage-data dialogues and
// the command-line usage show to a person is a field of Messages. Three complete catalogues are
// built in (English "en", Simplified Chinese "zh", Traditional Chinese "zh-TW"); one is active at
// a time, chosen by DetectLanguage.
//
// Fields whose names end in "Fmt" (and ToolApprovalChoices, BashPrefixChoices, SelectModelsLabel,
// AnthropicSelectModelsLabel, ProviderPickLabel, ReportSendPrompt and the Upgrade*Failed texts)
// hold placeholders: %s text, %d whole number, %q text in double quotes with escapes, %v a value
// such as an error.
// The three catalogues use the same placeholders in the same order. Choice lists are "N. label"
// lines separated by line feeds.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace kestovan::i18n {

struct Messages {
#define KESTOVAN_I18N_TEXT(name, en, zh, zh_tw) std::string_view name;
#include "i18n/catalog.inc"
#undef KESTOVAN_I18N_TEXT

  // The explanation of a failed model request by HTTP status: 400, 401/403, 402, 422, 429, 500
  // and 503 have one; any other status gives "".
  std::string_view ProviderStatusMessage(int status) const;
};

// The number of text fields of Messages and their names, in order.
extern const std::array<std::string_view, 502> kFieldNames;
// The text of field i (i < kFieldNames.size()).
std::string_view Field(const Messages& m, size_t i);

// The built-in catalogues. Catalogue returns null for a code other than "en", "zh" and "zh-TW".
const Messages& English();
const Messages& SimplifiedChinese();
const Messages& TraditionalChinese();
const Messages* Catalogue(std::string_view code);

// The active catalogue, English until the first DetectLanguage. A reader keeps the catalogue it
// got as a whole even when the language changes meanwhile.
std::shared_ptr<const Messages> Current();
// The active language code: "en" until the first DetectLanguage, then "en", "zh" or "zh-TW".
std::string CurrentLanguage();

// Chooses the language from the explicit setting, then KESTOVAN_LANG, LC_ALL, LC_MESSAGES and
// LANG (the first that names a language decides; "auto", "C", "POSIX" or a French locale name
// none), activates its catalogue and returns its code. Without any, English.
std::string DetectLanguage(std::string_view explicit_language);

// The pricing currency used when none is configured: "CNY" for the Chinese languages ("zh",
// "zh-TW"), "USD" for any other code. Without an argument, that of CurrentLanguage().
std::string_view DefaultCurrency(std::string_view language);
std::string_view DefaultCurrency();

// The language code a setting or locale names ("zh-TW", "zh" or "en"), or "" for none.
std::string NormalizeLanguage(std::string_view text);

}  // namespace kestovan::i18n
