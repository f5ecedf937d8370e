// Language, pricing currency and locale on a started App with two tabs: when a language change
// rebuilds (only when it moves the pricing currency), the deferred "currency" rebuilds of the
// other tabs, the detected locale, the tray texts, and the languages pushed into the live
// controllers. The App's tasks (builds, event queues, the deferred retry) run concurrently with
// the test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "desktop/settings_setters_fixture_test.h"

namespace kestovan::desktop {
namespace {

using testing::eventually;
using testing::FakeSession;
using testing::SettersTest;

class SettingsLanguageTest : public SettersTest {
 protected:
  // The last value of the call ("SetResponseLanguage", ...) the controller got; "" for none.
  static std::string Last(const std::shared_ptr<FakeSession>& s, const std::string& call) {
    std::string out;
    for (const std::string& c : s->Calls()) {
      if (c.starts_with(call + " ")) out = c.substr(call.size() + 1);
    }
    return out;
  }
  size_t ProjectTreeEvents() {
    size_t n = 0;
    for (const auto& [name, payload] : shell_->Events()) n += name == "project-tree:changed";
    return n;
  }
  using pending = std::map<std::string, std::string>;
};

TEST_F(SettingsLanguageTest, ChineseMovesTheCurrencyRebuildsTheActiveTabAndDefersTheOther) {
  Start();
  app_->setDesktopLocale("en-US");
  auto other = BuiltTab(false);
  auto tab = BuiltTab(true);
  const auto oldActive = Ctrl(tab);
  const auto otherCtrl = Ctrl(other);
  ASSERT_FALSE(app_->SetDesktopLanguage("zh"));
  config::Config saved = Saved();
  EXPECT_EQ(saved.language, "zh");
  EXPECT_EQ(saved.desktop.language, "zh");
  EXPECT_NE(Ctrl(tab), oldActive);  // the "currency" rebuild
  EXPECT_EQ(app_->deferredRebuildsSnapshot(), (pending{{other->ID, "currency"}}));
  EXPECT_EQ(app_->desktopLocale.load(), 2);
  EXPECT_TRUE(app_->trayChineseTexts.load());
  EXPECT_EQ(Last(Ctrl(tab), "SetResponseLanguage"), "zh");
  EXPECT_EQ(Last(otherCtrl, "SetResponseLanguage"), "zh");
  EXPECT_EQ(app_->desktopEffectivePricingCurrency(&saved), "CNY");
}

// The currency rebuild refused (the active tab works): nothing saved, and the locale, the tray
// and the controllers stay as they were.
TEST_F(SettingsLanguageTest, ARefusedCurrencyRebuildLeavesLocaleTrayAndControllers) {
  Start();
  app_->setDesktopLocale("en-US");
  auto tab = BuiltTab(true);
  Ctrl(tab)->SetBusy(true);
  const std::string before = Sha256(UserFile());
  EXPECT_THAT(app_->SetDesktopLanguage("zh").Message(),
              ::testing::EndsWith("before changing currency"));
  Ctrl(tab)->SetBusy(false);
  EXPECT_EQ(Sha256(UserFile()), before);
  EXPECT_EQ(app_->desktopLocale.load(), 1);
  EXPECT_FALSE(app_->trayChineseTexts.load());
  EXPECT_EQ(Last(Ctrl(tab), "SetResponseLanguage"), "");
}

// Saved, then the "currency" rebuild fails (the session cannot be saved first): the error is
// returned, the file stays saved, and the locale, the tray and the controllers are as they were.
TEST_F(SettingsLanguageTest, ACurrencyRebuildThatFailsKeepsTheFileAndLeavesTheRest) {
  Start();
  app_->setDesktopLocale("en-US");
  auto other = BuiltTab(false);
  auto tab = BuiltTab(true);
  const auto ctrl = Ctrl(tab);
  ctrl->FailSavesWith(base::NewError("disk full"));
  const base::Error err = app_->SetDesktopLanguage("zh");
  EXPECT_THAT(err.Message(), ::testing::HasSubstr("disk full"));
  ctrl->FailSavesWith({});
  const config::Config saved = Saved();
  EXPECT_EQ(saved.desktop.language, "zh");
  EXPECT_EQ(saved.language, "zh");
  EXPECT_EQ(Ctrl(tab), ctrl);
  EXPECT_EQ(app_->desktopLocale.load(), 1);
  EXPECT_FALSE(app_->trayChineseTexts.load());
  EXPECT_EQ(Last(ctrl, "SetResponseLanguage"), "");
  EXPECT_EQ(Last(Ctrl(other), "SetResponseLanguage"), "");
  EXPECT_TRUE(app_->deferredRebuildsSnapshot().empty());
}

// A currency of its own keeps the prices where they are: the language is saved only.
TEST_F(SettingsLanguageTest, WithACurrencySetTheLanguageIsSavedOnly) {
  WriteUserConfig(testing::settersConfig("currency = \"USD\"\n"));
  Start();
  app_->setDesktopLocale("en-US");
  auto other = BuiltTab(false);
  auto tab = BuiltTab(true);
  const size_t builds = Builds();
  ASSERT_FALSE(app_->SetDesktopLanguage("zh"));
  EXPECT_EQ(Saved().desktop.language, "zh");
  EXPECT_EQ(Builds(), builds);
  EXPECT_TRUE(app_->deferredRebuildsSnapshot().empty());
  EXPECT_EQ(Last(Ctrl(tab), "SetResponseLanguage"), "zh");
}

TEST_F(SettingsLanguageTest, AutoAndCapitalisedWordsKeepTheLocaleAndTheEnglishTray) {
  WriteUserConfig(
      testing::settersConfig("language = \"en\"\ncurrency = \"USD\"\n", "language = \"en\"\n"));
  Start();
  app_->setDesktopLocale("fr-FR");
  auto tab = BuiltTab(true);
  ASSERT_FALSE(app_->SetDesktopLanguage("auto"));
  config::Config saved = Saved();
  EXPECT_EQ(saved.language, "");
  EXPECT_EQ(saved.desktop.language, "");
  EXPECT_EQ(app_->desktopLocale.load(), 1);
  EXPECT_FALSE(app_->trayChineseTexts.load());
  EXPECT_EQ(Last(Ctrl(tab), "SetResponseLanguage"), "auto");

  // Stored as "zh", the locale follows, but the tray's test is exact.
  ASSERT_FALSE(app_->SetDesktopLanguage("ZH"));
  EXPECT_EQ(Saved().desktop.language, "zh");
  EXPECT_EQ(app_->desktopLocale.load(), 2);
  EXPECT_FALSE(app_->trayChineseTexts.load());
}

TEST_F(SettingsLanguageTest, ACurrencyChangeRebuildsTheActiveTabAndDefersTheOthers) {
  Start();
  auto other = BuiltTab(false);
  auto tab = BuiltTab(true);
  const auto old = Ctrl(tab);
  ASSERT_FALSE(app_->SetDesktopCurrency(" rmb "));
  EXPECT_EQ(Saved().desktop.currency, "CNY");
  EXPECT_NE(Ctrl(tab), old);
  EXPECT_EQ(app_->deferredRebuildsSnapshot(), (pending{{other->ID, "currency"}}));
  app_->clearDeferredRebuild(other->ID);
  // Refused: nothing saved, nothing scheduled.
  EXPECT_TRUE(app_->SetDesktopCurrency("EUR"));
  EXPECT_TRUE(app_->deferredRebuildsSnapshot().empty());
  // Refused while the active tab works, even though the other tab is idle.
  Ctrl(tab)->SetBusy(true);
  EXPECT_THAT(app_->SetDesktopCurrency("USD").Message(),
              ::testing::EndsWith("before changing currency"));
  Ctrl(tab)->SetBusy(false);
  EXPECT_EQ(Saved().desktop.currency, "CNY");
  EXPECT_TRUE(app_->deferredRebuildsSnapshot().empty());
}

TEST_F(SettingsLanguageTest, TheTrayLocaleSetsTheDetectedLocaleAndTheTrayTexts) {
  WriteUserConfig(testing::settersConfig("currency = \"USD\"\n"));
  Start();
  auto other = BuiltTab(false);
  auto tab = BuiltTab(true);
  const auto ctrl = Ctrl(tab);
  const size_t builds = Builds();
  struct Case {
    std::string tag;
    int locale;
    bool chinese;
  };
  const Case cases[] = {
      {" ZH-Hant-TW ", 3, true}, {"zh-TW", 3, true}, {"zh-CN", 2, true},
      {"fr-FR", 1, false},       {"zh", 2, true},    {"en", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    const size_t events = ProjectTreeEvents();
    EXPECT_FALSE(app_->SetTrayLocale(c.tag));
    EXPECT_EQ(app_->desktopLocale.load(), c.locale);
    EXPECT_EQ(app_->trayChineseTexts.load(), c.chinese);
    EXPECT_TRUE(eventually([&] { return ProjectTreeEvents() == events + 1; }));
  }
  // A currency set in the configuration: no tab is refreshed for a locale change.
  EXPECT_TRUE(app_->deferredRebuildsSnapshot().empty());
  EXPECT_EQ(Ctrl(tab), ctrl);
  EXPECT_EQ(Builds(), builds);
}

// Prices following the locale: every tab is due a "currency" rebuild, the active one at once.
TEST_F(SettingsLanguageTest, ALocaleThatMovesThePricesRefreshesEveryTab) {
  Start();
  ASSERT_FALSE(app_->SetTrayLocale("en-GB"));
  auto other = BuiltTab(false);
  auto tab = BuiltTab(true);
  const auto old = Ctrl(tab);
  ASSERT_FALSE(app_->SetTrayLocale("zh-CN"));
  EXPECT_TRUE(eventually([&] { return Ctrl(tab) != old; }));
  EXPECT_TRUE(eventually([&] {
    return app_->deferredRebuildsSnapshot() == pending{{other->ID, "currency"}};
  }));
  // The same locale again moves nothing.
  app_->clearDeferredRebuild(other->ID);
  ASSERT_FALSE(app_->SetTrayLocale("zh-Hans"));
  EXPECT_TRUE(app_->deferredRebuildsSnapshot().empty());
}

TEST_F(SettingsLanguageTest, TheReasoningLanguageReachesEveryControllerUnlessItsProjectSetsOne) {
  const std::string plainRoot = work_ + "/plain";
  std::filesystem::create_directories(plainRoot);
  Write(ProjectFile(), "[agent]\nreasoning_language = \"zh\"\n");
  Start();
  auto project = BuiltTab(false);
  auto plain = BuiltTab(true, plainRoot);
  const size_t builds = Builds();
  ASSERT_FALSE(app_->SetReasoningLanguage(" English "));
  EXPECT_EQ(Saved().agent.reasoning_language, "en");
  EXPECT_EQ(Last(Ctrl(plain), "SetReasoningLanguage"), "en");
  EXPECT_EQ(Last(Ctrl(project), "SetReasoningLanguage"), "zh");
  EXPECT_EQ(Builds(), builds);  // in place, no rebuild

  // A background job in the tab that is not active refuses it; nothing is saved or pushed.
  Ctrl(project)->SetBackgroundJobs(1);
  const std::string before = Sha256(UserFile());
  EXPECT_EQ(app_->SetReasoningLanguage("auto").Message(),
            "active work is still running; running=false; pending_prompt=false; "
            "background_jobs=1; finish or cancel the current turn, answer pending prompts, and "
            "stop background jobs before changing reasoning language");
  EXPECT_EQ(Sha256(UserFile()), before);
  EXPECT_EQ(Last(Ctrl(plain), "SetReasoningLanguage"), "en");
  Ctrl(project)->SetBackgroundJobs(0);
}

}  // namespace
}  // namespace kestovan::desktop
