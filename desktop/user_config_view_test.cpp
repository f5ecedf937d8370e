// The read-only load of the user configuration for display, and the pricing currency.
#include "desktop/user_config_view.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>

#include "config/config.h"
#include "config/load/load_edit.h"
#include "desktop/app.h"
#include "desktop/tab_fixture_test.h"

namespace kestovan::desktop {
namespace {

class UserConfigViewTest : public testing::TabAppTest {
 protected:
  base::Result<config::Config> load(std::string_view root) {
    return loadDesktopUserConfigReadOnlyForRoot(
        root, config::LoadForEditWithoutCredentialsReadOnlyStrict);
  }
  std::string sentinel() const { return tmp_ + "/sentinel"; }
};

TEST_F(UserConfigViewTest, ConfigDeclaresProviderAccess) {
  struct Case {
    const char* name;
    const char* text;
    bool want;
  };
  const Case cases[] = {
      {"assignment", "[desktop]\nprovider_access = [\"a\"]\n", true},
      {"empty list with a comment", "[desktop]\n  provider_access=[] # none\n", true},
      {"dotted key", "desktop.provider_access = []\n", true},
      {"longer key", "[desktop]\nprovider_access_extra = [\"a\"]\n", false},
      {"another table", "[ui]\nprovider_access = []\n", false},
      {"top level", "provider_access = []\n", false},
      {"not a configuration", "provider_access\n", false},
      {"comment only", "[desktop]\n# provider_access = []\n", false},
      {"absent", "[desktop]\ntheme = \"dark\"\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(configDeclaresProviderAccess(Write(sentinel(), c.text)), c.want);
  }
  EXPECT_FALSE(configDeclaresProviderAccess(""));
  EXPECT_FALSE(configDeclaresProviderAccess(tmp_ + "/missing.toml"));
}

TEST_F(UserConfigViewTest, SameConfigPath) {
  EXPECT_TRUE(sameConfigPath(home_ + "/config.toml", " " + home_ + "/./x/../config.toml "));
  EXPECT_FALSE(sameConfigPath(home_ + "/config.toml", home_ + "/Config.toml"));
  EXPECT_FALSE(sameConfigPath(" ", " "));
}

TEST_F(UserConfigViewTest, WithoutAUserFileTheWorkspaceFileIsShown) {
  Write(ProjectFile(), "config_version = 1\n[desktop]\ntheme = \"solarized\"\n");
  auto cfg = load(work_);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->desktop.theme, "solarized");
  EXPECT_EQ(cfg->config_version, config::Default().config_version);
  EXPECT_FALSE(std::filesystem::exists(UserFile()));  // nothing written

  // A user file wins over the workspace file.
  WriteUserConfig("[desktop]\ntheme = \"light\"\n");
  cfg = load(work_);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->desktop.theme, "light");
}

TEST_F(UserConfigViewTest, LoadErrorsAreReturned) {
  Write(ProjectFile(), "[desktop\n");
  EXPECT_FALSE(load(work_));  // the workspace file stands in for the user file
  WriteUserConfig("[desktop]\ntheme = \"light\"\n");
  EXPECT_TRUE(load(work_));
  WriteUserConfig("theme = = 1\n");
  EXPECT_FALSE(load(work_));
}

TEST_F(UserConfigViewTest, AnExplicitEmptyProviderAccessIsKept) {
  WriteUserConfig("[desktop]\nprovider_access = []\n");
  auto cfg = load(work_);
  ASSERT_TRUE(cfg);
  ASSERT_TRUE(cfg->desktop.provider_access);
  EXPECT_TRUE(cfg->desktop.provider_access->empty());
}

TEST_F(UserConfigViewTest, TheActiveTabsRootIsUsed) {
  Write(ProjectFile(), "[desktop]\ntheme = \"solarized\"\n");
  auto t = addTab("tab_a", {.controller = false});
  {
    std::unique_lock lock(app_->mu);
    t.tab->WorkspaceRoot = work_;
  }
  EXPECT_EQ(app_->activeWorkspaceRoot(), work_);
  auto cfg = app_->loadDesktopUserConfigForView();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->desktop.theme, "solarized");
}

TEST_F(UserConfigViewTest, EffectivePricingCurrency) {
  struct Case {
    const char* name;
    const char* toml;  // null: no configuration
    int locale;
    const char* want;
  };
  const Case cases[] = {
      {"no configuration, no locale yet", nullptr, 0, "USD"},
      {"no configuration, Chinese locale", nullptr, 2, "CNY"},
      {"following a Traditional Chinese locale", "", 3, "CNY"},
      {"following an English locale", "", 1, "USD"},
      {"configured currency", "[desktop]\ncurrency = \"USD\"\n", 2, "USD"},
      {"Chinese desktop language", "[desktop]\nlanguage = \"zh\"\n", 1, "CNY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app_->desktopLocale.store(c.locale);
    if (!c.toml) {
      EXPECT_EQ(app_->desktopEffectivePricingCurrency(nullptr), c.want);
      continue;
    }
    auto cfg = config::LoadForEditWithoutCredentialsReadOnlyStrict(Write(sentinel(), c.toml));
    ASSERT_TRUE(cfg) << cfg.error().Message();
    EXPECT_EQ(app_->desktopEffectivePricingCurrency(&*cfg), c.want);
  }
}

}  // namespace
}  // namespace kestovan::desktop
