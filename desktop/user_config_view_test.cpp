// The read-only load of the user configuration for display, and the pricing currency.
#include "desktop/user_config_view.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>

#include "base/env.h"
#include "config/config.h"
#include "config/load/load_edit.h"
#include "desktop/app.h"
#include "desktop/tab_fixture_test.h"
#include "fileutil/encoding/encoding.h"
#include "paths/locations.h"

namespace kestovan::desktop {
namespace {

// Loads real files from the fixture's temporary directories, so the choice between user file,
// older file and defaults depends on which files a test has written.
class UserConfigViewTest : public testing::TabAppTest {
 protected:
  // Uses the same strict loader as loadDesktopUserConfigForView, so a parse error comes back as a
  // failed result.
  base::Result<config::Config> load(std::string_view root) {
    return loadDesktopUserConfigReadOnlyForRoot(
        root, config::LoadForEditWithoutCredentialsReadOnlyStrict);
  }
  // A scratch file for the line-scanning and currency cases, rewritten for every case.
  std::string sentinel() const { return tmp_ + "/sentinel"; }
  // Older user locations are only known without KESTOVAN_HOME: the user file moves to the
  // user's "~/.kestovan"; the older file is returned.
  std::string UseOlderUserLocation() {
    base::env::Set("KESTOVAN_HOME", "");
    // user_ was set from the fixture's home at construction, so it has to be computed again after
    // the variable changes.
    user_ = paths::UserConfigPath();
    return paths::LegacyUserConfigPath();
  }
  std::string user_ = UserFile();
};

TEST_F(UserConfigViewTest, ConfigDeclaresProviderAccess) {
  struct Case {
    const char* name;
    std::string text;
    bool want;
  };
  const Case cases[] = {
      {"assignment", "[desktop]\nprovider_access = [\"a\"]\n", true},
      {"empty list with a comment", "[desktop]\n  provider_access=[] # none\n", true},
      {"any table", "[ui]\nprovider_access = []\n", true},
      {"longer key", "[desktop]\nprovider_access_extra = [\"a\"]\n", false},
      {"longer key, then the key", "provider_accessx = 1\nprovider_access = []\n", true},
      {"bare key", "provider_access\n", false},
      {"bare key decides", "provider_access\nprovider_access = []\n", false},
      {"commented line", "[desktop]\n# provider_access = []\n", false},
      {"key inside a comment", "theme = 1 # provider_access = []\n", false},
      {"dotted key", "desktop.provider_access = []\n", false},
      {"absent", "[desktop]\ntheme = \"dark\"\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(configDeclaresProviderAccess(Write(sentinel(), c.text)), c.want);
  }
  // Read through the encoding detection: a UTF-16 file with its mark.
  EXPECT_TRUE(configDeclaresProviderAccess(Write(sentinel(), "[desktop]\nprovider_access = []\n",
                                                 fileutil::encoding::Kind::UTF16LEBOM)));
  // A blank path and a missing file count as declaring nothing; neither is an error.
  EXPECT_FALSE(configDeclaresProviderAccess(""));
  EXPECT_FALSE(configDeclaresProviderAccess(tmp_ + "/missing.toml"));
}

TEST_F(UserConfigViewTest, ConfigDeclaresBotTable) {
  struct Case {
    const char* name;
    std::string text;
    bool want;
  };
  // After "[desktop]" a line "bot.enabled" belongs to that table and no longer counts, while the
  // same key before any header does. "[bots]" fails because "s" continues the key;
  // "[bot.allowlist]" matches because "." ends it.
  const Case cases[] = {
      {"the table", "default_model = \"m\"\n[bot]\n", true},
      {"a sub-table only", "[bot.allowlist]\nenabled = false\n", true},
      {"connections only", "[[bot.connections]]\nid = \"c\"\n", true},
      {"spaced header with a comment", "  [ bot ] # mine\n", true},
      {"dotted keys at the top", "bot.enabled = false\n[desktop]\n", true},
      {"inline table at the top", "bot = { enabled = false }\n", true},
      {"commented out", "# [bot]\n#bot.enabled = true\n", false},
      {"a longer table name", "[bots]\n[botany.x]\n", false},
      {"a key of another table", "[desktop]\nbot.enabled = true\n", false},
      {"inside a string", "default_model = \"[bot]\"\n", false},
      {"absent", "[desktop]\ntheme = \"dark\"\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(configDeclaresBotTable(Write(sentinel(), c.text)), c.want);
  }
  EXPECT_TRUE(configDeclaresBotTable(
      Write(sentinel(), "[bot]\nenabled = true\n", fileutil::encoding::Kind::UTF16LEBOM)));
  EXPECT_FALSE(configDeclaresBotTable(""));
  EXPECT_FALSE(configDeclaresBotTable(tmp_ + "/missing.toml"));
}

TEST_F(UserConfigViewTest, SameConfigPath) {
  // The second path is trimmed and cleaned: "." drops out and "x/.." cancels, leaving the first
  // path.
  EXPECT_TRUE(sameConfigPath(home_ + "/config.toml", " " + home_ + "/./x/../config.toml "));
  EXPECT_FALSE(sameConfigPath(home_ + "/config.toml", home_ + "/Config.toml"));
  // Equal texts, yet blank paths never name the same file.
  EXPECT_FALSE(sameConfigPath(" ", " "));
}

// Without a user file an older user-level file stands in for it; a workspace's file never does
// (its permissions and endpoints would reach every workspace).
TEST_F(UserConfigViewTest, WithoutAUserFileOnlyAnOlderUserFileIsShown) {
  const std::string legacy = UseOlderUserLocation();
  ASSERT_FALSE(legacy.empty());
  Write(ProjectFile(), "[desktop]\ntheme = \"solarized\"\n");
  // The older location is known but has no file yet, so the built-in defaults are shown and the
  // workspace's theme is ignored.
  auto cfg = load(work_);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->desktop.theme, config::Default().desktop.theme);

  Write(legacy, "config_version = 1\n[desktop]\ntheme = \"light\"\n");
  cfg = load(work_);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->desktop.theme, "light");
  // The file says version 1, but the loaded copy carries the current version because it stands in
  // for a user file.
  EXPECT_EQ(cfg->config_version, config::Default().config_version);
  EXPECT_FALSE(std::filesystem::exists(user_));  // nothing written

  // A user file wins over the older one.
  Write(user_, "[desktop]\ntheme = \"dark\"\n");
  // Once a user file exists, at most a bot section is taken from the older file, so "light" no
  // longer appears.
  cfg = load(work_);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->desktop.theme, "dark");
}

TEST_F(UserConfigViewTest, LoadErrorsAreReturned) {
  const std::string legacy = UseOlderUserLocation();
  Write(ProjectFile(), "[desktop\n");
  EXPECT_TRUE(load(work_));  // the workspace's file is not read
  Write(legacy, "[desktop\n");
  EXPECT_FALSE(load(work_));  // the older file stands in for the user file
  Write(user_, "[desktop]\ntheme = \"light\"\n");
  // The older file is still broken, but now it could only supply bot settings. A failure to read
  // it for those is logged and does not fail the load.
  EXPECT_TRUE(load(work_));
  Write(user_, "theme = = 1\n");
  // Errors in the user file itself are returned, with no fallback to the defaults or the older
  // file.
  EXPECT_FALSE(load(work_));
}

TEST_F(UserConfigViewTest, AnExplicitEmptyProviderAccessIsKept) {
  WriteUserConfig("[desktop]\nprovider_access = []\n");
  auto cfg = load(work_);
  ASSERT_TRUE(cfg);
  ASSERT_TRUE(cfg->desktop.provider_access);
  // An explicit empty list differs from an unset one: the key in the file stops the load from
  // filling the list from the configured models.
  EXPECT_TRUE(cfg->desktop.provider_access->empty());
}

TEST_F(UserConfigViewTest, TheViewOfTheActiveTabReadsTheUserLevelFiles) {
  Write(UseOlderUserLocation(), "[desktop]\ntheme = \"solarized\"\n");
  // No controller is needed, because the view takes just the workspace root from the tab.
  auto t = addTab("tab_a", {.controller = false});
  {
    // Must be released before activeWorkspaceRoot, which locks mu itself; taking it again on this
    // thread could hang.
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
  // A null toml passes no configuration at all, while "" is written and loaded as an empty file.
  // The configured currency wins over the Chinese locale (2), and the "zh" language wins over the
  // English one (1); with neither set, the locale decides.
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
    // The cases share one app, so each sets the locale anew and does not inherit the previous one.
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
