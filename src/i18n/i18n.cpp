/*
 * Builds three language catalogues from one list of texts and keeps one of them active for the
 * whole process. The list is expanded with a different macro for each use, so catalogues, field
 * pointers and field names share one order and an index means the same field in each.
 * DetectLanguage reduces a setting or locale to a code, falls back through the environment to
 * English, and swaps code and catalogue together. Readers hold a shared copy that a later swap
 * does not alter.
 */
#include "i18n/i18n.h"

#include <mutex>

#include "base/env.h"
#include "base/format.h"

namespace kestovan::i18n {

namespace {

// The catalogues are constant data: every field is a view of a string literal.
constexpr Messages kEnglish = {
#define KESTOVAN_I18N_TEXT(name, en, zh, zh_tw) en,
#include "i18n/catalog.inc"
#undef KESTOVAN_I18N_TEXT
};

constexpr Messages kSimplifiedChinese = {
#define KESTOVAN_I18N_TEXT(name, en, zh, zh_tw) zh,
#include "i18n/catalog.inc"
#undef KESTOVAN_I18N_TEXT
};

constexpr Messages kTraditionalChinese = {
#define KESTOVAN_I18N_TEXT(name, en, zh, zh_tw) zh_tw,
#include "i18n/catalog.inc"
#undef KESTOVAN_I18N_TEXT
};

constexpr std::string_view Messages::*kFields[] = {
#define KESTOVAN_I18N_TEXT(name, en, zh, zh_tw) &Messages::name,
#include "i18n/catalog.inc"
#undef KESTOVAN_I18N_TEXT
};
// Adding or removing a list entry changes this count. The size of kFieldNames has to follow: with
// too few names it would still compile and leave empty ones at the end.
static_assert(std::size(kFields) == 502);

// The active language: the code and the catalogue are replaced together, under one lock.
struct Active {
  std::string code;
  std::shared_ptr<const Messages> messages;
};

class ActiveLanguage {
 public:
  ActiveLanguage() : active_{"en", std::make_shared<const Messages>(kEnglish)} {}
  Active Get() {
    std::lock_guard lock(mu_);
    return active_;
  }
  void Set(std::string code, const Messages& catalogue) {
    // The copy is made before the lock is taken, so readers wait only for the swap; a catalogue
    // they already hold lives on through its shared pointer.
    auto messages = std::make_shared<const Messages>(catalogue);
    std::lock_guard lock(mu_);
    active_ = Active{std::move(code), std::move(messages)};
  }

 private:
  std::mutex mu_;
  Active active_;
};

ActiveLanguage& active() {
  static ActiveLanguage a;
  return a;
}

// The candidates of DetectLanguage after the explicit setting, in order; unset counts as empty.
std::array<std::string, 4> envCandidates() {
  return {base::env::Get("KESTOVAN_LANG"), base::env::Get("LC_ALL"), base::env::Get("LC_MESSAGES"),
          base::env::Get("LANG")};
}

}  // namespace

const std::array<std::string_view, 502> kFieldNames = {
#define KESTOVAN_I18N_TEXT(name, en, zh, zh_tw) #name,
#include "i18n/catalog.inc"
#undef KESTOVAN_I18N_TEXT
};

std::string_view Field(const Messages& m, size_t i) { return m.*kFields[i]; }

std::string_view Messages::ProviderStatusMessage(int status) const {
  switch (status) {
    case 400:
      return ProviderErrBadRequest;
    case 401:
    case 403:
      return ProviderErrAuth;
    case 402:
      return ProviderErrInsufficientBalance;
    case 422:
      return ProviderErrUnprocessable;
    case 429:
      return ProviderErrRateLimited;
    case 500:
      return ProviderErrServer;
    case 503:
      return ProviderErrServerBusy;
    default:
      return {};
  }
}

const Messages& English() { return kEnglish; }
const Messages& SimplifiedChinese() { return kSimplifiedChinese; }
const Messages& TraditionalChinese() { return kTraditionalChinese; }

const Messages* Catalogue(std::string_view code) {
  if (code == "en") return &kEnglish;
  if (code == "zh") return &kSimplifiedChinese;
  if (code == "zh-TW") return &kTraditionalChinese;
  return nullptr;
}

std::shared_ptr<const Messages> Current() { return active().Get().messages; }

// Locks separately from Current(), so a change between the two calls can pair one language's code
// with another's texts.
std::string CurrentLanguage() { return active().Get().code; }

std::string_view DefaultCurrency(std::string_view language) {
  return language == "zh" || language == "zh-TW" ? "CNY" : "USD";
}

std::string_view DefaultCurrency() { return DefaultCurrency(CurrentLanguage()); }

std::string NormalizeLanguage(std::string_view text) {
  std::string s = base::ToLowerASCII(base::TrimSpace(text));
  for (char& c : s) {
    if (c == '_') c = '-';
  }
  if (s.empty()) return {};
  auto has = [&](std::string_view part) { return s.find(part) != std::string::npos; };
  // Traditional Chinese is tested first because the wider tests below would match it too:
  // "zh_TW.UTF-8" has become "zh-tw.utf-8", which also starts with "zh".
  if (s.starts_with("zh-tw") || s.starts_with("zh-hant") || has("chinese traditional") ||
      has("繁體")) {
    return "zh-TW";
  }
  if (s.starts_with("zh") || has("chinese") || has("中文")) return "zh";
  if (s.starts_with("en") || has("english")) return "en";
  return {};
}

std::string DetectLanguage(std::string_view explicit_language) {
  std::string code = NormalizeLanguage(explicit_language);
  if (code.empty()) {
    for (const std::string& candidate : envCandidates()) {
      code = NormalizeLanguage(candidate);
      if (!code.empty()) break;
    }
  }
  // Besides supplying the default, this leaves only codes that Catalogue knows, so the pointer
  // dereferenced next is not null.
  if (code != "zh" && code != "zh-TW") code = "en";
  active().Set(code, *Catalogue(code));
  return code;
}

}  // namespace kestovan::i18n
