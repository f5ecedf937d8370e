/*
 * Checks that the three catalogues agree field by field and that language detection picks,
 * activates and reports the right one. The catalogue tests walk the fields by index and take the
 * English text as the reference for placeholders and choice lines. The detection tests change the
 * process-wide active language, so they share a fixture that restores English, and they override
 * the environment so that the host's locale does not decide the result. The last test reads in one
 * thread while another switches languages.
 */
#include "i18n/i18n.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/env.h"

namespace kestovan::i18n {
namespace {

// The placeholders of a text in order ("%%" is a literal percent sign and not listed); anything
// else after a "%" is listed as it is, so that it shows up as a mismatch or a stray verb.
std::vector<std::string> placeholders(std::string_view s) {
  std::vector<std::string> out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // "50%% of %s" gives one entry, "%s": the doubled sign is stepped over as a pair, so its
    // second half does not start a placeholder.
    if (i + 1 < s.size() && s[i + 1] == '%') {
      ++i;
      continue;
    }
    out.push_back(std::string(s.substr(i, 2)));
    ++i;
  }
  return out;
}

// The number of "N. label" lines of a choice list.
int choiceLines(std::string_view s) {
  int n = 0;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find('\n', start);
    std::string_view line = s.substr(start, end == std::string_view::npos ? s.npos : end - start);
    // Only a single digit before the dot counts. The English approval choices give 4, since their
    // closing "Choose" line starts with no digit; a line "10. x" would not be counted.
    if (line.size() > 2 && line[0] >= '1' && line[0] <= '9' && line[1] == '.') ++n;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return n;
}

TEST(Catalogues, EveryFieldInEveryLanguageWithMatchingPlaceholders) {
  ASSERT_EQ(kFieldNames.size(), 502u);
  // The first and last names pin the ends of the list, so a new entry at either end needs a change
  // here.
  EXPECT_EQ(kFieldNames.front(), "Subtitle");
  EXPECT_EQ(kFieldNames.back(), "UsageBody");
  const Messages* catalogues[] = {&English(), &SimplifiedChinese(), &TraditionalChinese()};
  for (size_t i = 0; i < kFieldNames.size(); ++i) {
    const std::string_view name = kFieldNames[i];
    const auto want = placeholders(Field(English(), i));
    for (const Messages* m : catalogues) {
      const std::string_view text = Field(*m, i);
      EXPECT_FALSE(text.empty()) << name;
      EXPECT_EQ(placeholders(text), want) << name << ": " << text;
      for (const auto& p : placeholders(text)) {
        // The four allowed placeholders stand back to back: "%d" is found at position 2, while
        // "%x" is not found.
        EXPECT_NE(std::string_view("%s%d%q%v").find(p), std::string_view::npos)
            << name << " has " << p;
      }
      if (name.ends_with("Choices")) {
        EXPECT_EQ(choiceLines(text), choiceLines(Field(English(), i))) << name;
        EXPECT_GE(choiceLines(text), 2) << name;
      }
    }
    // Texts that name a format or are documented to hold placeholders do; others hold none.
    const bool documented = name.ends_with("Fmt") || name == "ToolApprovalChoices" ||
                            name == "BashPrefixChoices" || name == "SelectModelsLabel" ||
                            name == "AnthropicSelectModelsLabel" || name == "ProviderPickLabel" ||
                            name == "ReportSendPrompt" ||
                            (name.starts_with("Upgrade") && name.ends_with("Failed"));
    EXPECT_EQ(!want.empty(), documented) << name;
  }
}

TEST(Catalogues, KnownTexts) {
  EXPECT_EQ(English().WelcomeTitleFmt, "Welcome to %s");
  EXPECT_EQ(SimplifiedChinese().WelcomeTitleFmt, "欢迎使用 %s");
  EXPECT_EQ(TraditionalChinese().WelcomeTitleFmt, "歡迎使用 %s");
  EXPECT_EQ(English().LanguageHint, "switch with /language <auto|en|zh>");
  EXPECT_EQ(TraditionalChinese().LanguageHint, "使用 /language <auto|en|zh|zh-TW> 切換");
  EXPECT_EQ(English().ToolApprovalChoices,
            "1. Allow once\n2. Allow %s for this session\n3. Always allow %s (save to "
            "config)\n4. Deny\nChoose [1/2/3/4] (y/a/p/n also work)");
  for (const Messages* m : {&English(), &SimplifiedChinese(), &TraditionalChinese()}) {
    EXPECT_EQ(m->ArgLanguageEn, "English");
    EXPECT_EQ(m->ArgLanguageZh, "中文");
    // Provider keys come from the credentials file alone: the first-step hint points there.
    EXPECT_NE(m->StepSetKeyHint.find("kestovan setup"), std::string_view::npos);
    EXPECT_NE(m->StepSetKeyHint.find(".env"), std::string_view::npos);
    EXPECT_EQ(m->StepSetKeyHint.find("export"), std::string_view::npos);
    EXPECT_EQ(m->UsageBody.back(), '\n');
  }
}

TEST(Messages, ProviderStatusMessage) {
  const Messages& en = English();
  EXPECT_EQ(en.ProviderStatusMessage(400), en.ProviderErrBadRequest);
  EXPECT_EQ(en.ProviderStatusMessage(401), en.ProviderErrAuth);
  EXPECT_EQ(en.ProviderStatusMessage(403), en.ProviderStatusMessage(401));
  EXPECT_EQ(en.ProviderStatusMessage(402), en.ProviderErrInsufficientBalance);
  EXPECT_EQ(en.ProviderStatusMessage(422), en.ProviderErrUnprocessable);
  EXPECT_EQ(en.ProviderStatusMessage(429), en.ProviderErrRateLimited);
  EXPECT_EQ(en.ProviderStatusMessage(500), en.ProviderErrServer);
  EXPECT_EQ(en.ProviderStatusMessage(503), en.ProviderErrServerBusy);
  // 502 and 504 are server failures too, but they have no text of their own, unlike 500 and 503.
  for (int status : {200, 404, 502, 504, 0, -1}) {
    EXPECT_EQ(en.ProviderStatusMessage(status), "") << status;
  }
  EXPECT_EQ(SimplifiedChinese().ProviderStatusMessage(429),
            SimplifiedChinese().ProviderErrRateLimited);
}

TEST(NormalizeLanguage, Table) {
  // Codes match by their start and language names anywhere in the text. "ZH-HANT-HK" is
  // Traditional by its script, while "zh_HK", with a region alone, is plain "zh".
  const std::map<std::string, std::string> cases = {
      {"zh_TW.UTF-8", "zh-TW"},
      {"zh-Hant", "zh-TW"},
      {"ZH-HANT-HK", "zh-TW"},
      {"Chinese Traditional", "zh-TW"},
      {"繁體中文", "zh-TW"},
      {"zh_CN.UTF-8", "zh"},
      {"zh_HK", "zh"},
      {"zh", "zh"},
      {" Chinese ", "zh"},
      {"中文", "zh"},
      {"en_US.UTF-8", "en"},
      {"EN", "en"},
      {"English", "en"},
      {"de_DE.UTF-8", ""},
      {"fr_FR", ""},
      {"C", ""},
      {"POSIX", ""},
      {"auto", ""},
      {"", ""},
      {"   ", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizeLanguage(in), want) << in;
}

class DetectLanguageTest : public ::testing::Test {
 protected:
  // The active language outlives a test, so without this a later test would start in whichever
  // language was set last.
  void TearDown() override {
    base::env::ScopedOverride clean({});
    DetectLanguage("en");
  }
};

TEST_F(DetectLanguageTest, ExplicitThenEnvironmentInOrder) {
  struct Case {
    std::string explicit_language;
    std::map<std::string, std::string> env;
    std::string want;
  };
  // A value that names no language is passed over, not taken as English: with LC_ALL=de_DE.UTF-8,
  // LC_MESSAGES=zh_TW and LANG=en the second decides and gives zh-TW. The English fallback comes
  // after all four have failed, as with POSIX and fr_FR.UTF-8.
  const Case cases[] = {
      {"auto", {{"LANG", "zh_CN.UTF-8"}}, "zh"},
      {"en", {{"LANG", "zh_CN.UTF-8"}}, "en"},
      {"", {{"LC_ALL", "C"}, {"LANG", "zh_TW.UTF-8"}}, "zh-TW"},
      {"", {{"KESTOVAN_LANG", "zh"}, {"LC_ALL", "en_US.UTF-8"}}, "zh"},
      {"", {{"LC_ALL", "de_DE.UTF-8"}, {"LC_MESSAGES", "zh_TW"}, {"LANG", "en"}}, "zh-TW"},
      {"", {{"KESTOVAN_LANG", ""}, {"LC_ALL", "POSIX"}, {"LANG", "fr_FR.UTF-8"}}, "en"},
      {"", {}, "en"},
      {"zh-TW", {{"LANG", "en_US.UTF-8"}}, "zh-TW"},
  };
  for (const auto& c : cases) {
    // The override lasts for one round of the loop, so the variables of one row do not reach the
    // next.
    base::env::ScopedOverride env(c.env);
    EXPECT_EQ(DetectLanguage(c.explicit_language), c.want) << c.explicit_language;
    EXPECT_EQ(CurrentLanguage(), c.want);
    EXPECT_EQ(Current()->UsageBody, Catalogue(c.want)->UsageBody);
  }
}

TEST_F(DetectLanguageTest, DefaultCurrencyFollowsTheLanguage) {
  // With no variables set, "de_DE" ends in the English fallback and so in USD; a Chinese LANG on
  // the host would turn it into CNY.
  base::env::ScopedOverride env({});
  const std::pair<std::string, std::string_view> cases[] = {
      {"zh_CN.UTF-8", "CNY"}, {"zh-Hant", "CNY"}, {"en", "USD"}, {"de_DE", "USD"}};
  for (const auto& [language, want] : cases) {
    DetectLanguage(language);
    EXPECT_EQ(DefaultCurrency(), want) << language;
  }
  EXPECT_EQ(DefaultCurrency("zh-TW"), "CNY");
  EXPECT_EQ(DefaultCurrency("zh"), "CNY");
  EXPECT_EQ(DefaultCurrency("en"), "USD");
  EXPECT_EQ(DefaultCurrency(""), "USD");
}

TEST_F(DetectLanguageTest, ReadersSeeWholeCatalogues) {
  base::env::ScopedOverride env({});
  std::atomic<bool> stop = false;
  std::atomic<int> mixed = 0;
  std::jthread reader([&] {
    while (!stop.load()) {
      auto m = Current();
      const Messages* whole = nullptr;
      for (const Messages* c : {&English(), &SimplifiedChinese(), &TraditionalChinese()}) {
        // The welcome title differs in each catalogue, so it tells which one was read; the two
        // fields compared next must then come from that same catalogue.
        if (m->WelcomeTitleFmt == c->WelcomeTitleFmt) whole = c;
      }
      if (whole == nullptr || m->UsageBody != whole->UsageBody ||
          m->ErrorPrefix != whole->ErrorPrefix) {
        ++mixed;
      }
    }
  });
  for (int i = 0; i < 300; ++i) DetectLanguage(i % 3 == 0 ? "en" : i % 3 == 1 ? "zh" : "zh-TW");
  // The reader's loop ends only on this flag, so it has to be set before the join, which would
  // otherwise never return.
  stop = true;
  reader.join();
  EXPECT_EQ(mixed.load(), 0);
}

}  // namespace
}  // namespace kestovan::i18n
