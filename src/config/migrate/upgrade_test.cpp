/*
 * Runs the config upgrade against files on disk and checks both the returned flag and what the
 * file holds afterwards. The tests write a file through the fixture, call the upgrade, and then
 * either decode the file again or compare its captured state with one taken before the call.
 * Passing goos explicitly lets the Windows rule be checked on any host. A true result means the
 * file was rewritten at the current version, false means there was nothing to do, and an error
 * must leave the file's content alone.
 */
#include <gtest/gtest.h>

#include "base/format.h"
#include "config/migrate/migrate.h"
#include "config/migrate/migrate_testing.h"
#include "config/tomlfile.h"

namespace kestovan::config {
namespace {

using migratetest::FileState;
using migratetest::HeldEditLock;

class UpgradeTest : public migratetest::MigrateTree {
 protected:
  // The file's own values, without defaults.
  Config Own(const std::string& path) {
    // Starts from a zero Config, not Default(), so a key missing from the saved file shows up as
    // zero instead of being hidden by a built-in value.
    Config c{};
    auto decoded = decodeTOMLFile(path, c);
    EXPECT_TRUE(decoded) << decoded.error().Message();
    return c;
  }
};

TEST_F(UpgradeTest, OlderFilesReachTheCurrentVersionWithThePlatformsSandboxRule) {
  struct Case {
    std::string version_line;  // "" for a file without config_version
    std::string goos;
    std::string bash;
    std::string want_bash;
  };
  // The sandbox rule needs both Windows and a version below 4. Version 3 with " enforce " is
  // trimmed, matches and becomes "off", while version 4 keeps "enforce". A file without
  // config_version counts as 0, so it is upgraded too.
  const std::vector<Case> cases = {
      {"", "linux", "enforce", "enforce"},
      {"config_version = 3\n", "linux", "enforce", "enforce"},
      {"config_version = 3\n", "windows", " enforce ", "off"},
      {"config_version = 3\n", "windows", "off", "off"},
      {"config_version = 4\n", "windows", "enforce", "enforce"},
      {"", "windows", "enforce", "off"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version_line + " " + c.goos + " " + c.bash);
    Write(UserFile(),
          c.version_line + "[agent]\nauto_plan = \"on\"\n[sandbox]\nbash = \"" + c.bash + "\"\n");
    auto changed = applyUserConfigUpgrades(base::Background(), UserFile(), c.goos);
    ASSERT_TRUE(changed) << changed.error().Message();
    EXPECT_TRUE(*changed);
    Config own = Own(UserFile());
    EXPECT_EQ(own.config_version, CurrentConfigVersion);
    // Trimmed because the rule compares trimmed text but does not itself rewrite the spacing of
    // values it leaves alone.
    EXPECT_EQ(base::Trimmed(own.sandbox.bash), c.want_bash);
    EXPECT_NE(own.agent.auto_plan, "on");  // retired: switched off, so no longer written
    EXPECT_EQ(Mode(UserFile()), 0600u);
  }
}

TEST_F(UpgradeTest, CurrentAndMissingFilesAreNotWritten) {
  // Version 5 is the current one and 6 is newer. Both pass the version >= CurrentConfigVersion
  // check, so even the retired auto_plan and the hand-written comment stay as they are.
  for (int version : {5, 6}) {
    Write(UserFile(), "config_version = " + std::to_string(version) +
                          "\n# hand-written\n[agent]\nauto_plan = \"on\"\n");
    const FileState before = State(UserFile());
    auto changed = applyUserConfigUpgrades(base::Background(), UserFile(), "windows");
    ASSERT_TRUE(changed) << changed.error().Message();
    EXPECT_FALSE(*changed);
    EXPECT_EQ(State(UserFile()), before) << version;
  }
  std::filesystem::remove(UserFile());
  auto missing = ApplyUserConfigUpgradesOnStartup(base::Background(), UserFile());
  ASSERT_TRUE(missing) << missing.error().Message();
  EXPECT_FALSE(*missing);
  EXPECT_FALSE(Exists(UserFile()));
  // A path of blanks trims to empty and returns false before any lock is taken or any file is
  // looked up.
  auto blank = ApplyUserConfigUpgradesOnStartup(base::Background(), "  ");
  ASSERT_TRUE(blank);
  EXPECT_FALSE(*blank);
}

TEST_F(UpgradeTest, OfficialPricesResetOnlyBeforeVersionThree) {
  // A price of 99 differs from the built-in 0.14, so it shows whether the reset ran on this entry.
  const std::string provider =
      "[[providers]]\nname = \"orcalume-flash\"\nkind = \"openai\"\n"
      "base_url = \"https://api.orcalume.com\"\napi_key_env = \"ORCALUME_API_KEY\"\n"
      "model = \"orcalume-v4-flash\"\nprice = { input = 99, output = 99, cache_hit = 99 }\n";
  for (int version : {2, 3, 4}) {
    SCOPED_TRACE(version);
    Write(UserFile(), "config_version = " + std::to_string(version) + "\n" + provider);
    auto changed = applyUserConfigUpgrades(base::Background(), UserFile(), "linux");
    ASSERT_TRUE(changed) << changed.error().Message();
    ASSERT_TRUE(*changed);
    Config own = Own(UserFile());
    const ProviderEntry* flash = nullptr;
    for (const ProviderEntry& p : own.providers) {
      if (p.name == "orcalume-flash") flash = &p;
    }
    ASSERT_NE(flash, nullptr);
    // Version 2 is below 3, so its 99 is replaced. Versions 3 and 4 are still upgraded but keep
    // the user's price.
    const bool custom = flash->price && flash->price->Input == 99;
    EXPECT_EQ(custom, version >= 3);
  }
}

TEST_F(UpgradeTest, FailuresLeaveTheFileAsItWas) {
  // Does not decode: the decode error names the file.
  Write(UserFile(), "config_version = 3\n[agent\n");
  FileState before = State(UserFile());
  auto broken = applyUserConfigUpgrades(base::Background(), UserFile(), "linux");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Message().starts_with("config " + UserFile() + ": "))
      << broken.error().Message();
  EXPECT_EQ(State(UserFile()), before);

  // Decodes, then no longer loads for editing (changed on disk in between): the save refuses the
  // defaults that stand in for it.
  Write(UserFile(), "config_version = 3\ndefault = \"mine\"\n");
  int reads = 0;
  {
    ScopedConfigReadObserver observer([&](const std::string& path) {
      // The first read decodes the version. Breaking the file at the second read makes loadForEdit
      // fail after the version check has already passed.
      if (path.ends_with("/config.toml") && ++reads == 2) Write(UserFile(), "[agent\n");
    });
    auto refused = applyUserConfigUpgrades(base::Background(), UserFile(), "linux");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Message().starts_with("save config loaded from "))
        << refused.error().Message();
  }
  EXPECT_GE(reads, 2);
  EXPECT_EQ(Read(UserFile()), "[agent\n");

  // The edit lock is held by another process.
  Write(UserFile(), "config_version = 3\n");
  before = State(UserFile());
  HeldEditLock held(UserFile());
  ASSERT_TRUE(held.held());
  // A context that ends soon keeps the wait for the held lock short, so the test gets an error
  // instead of hanging.
  auto [ctx, cancel] = ShortContext();
  auto locked = applyUserConfigUpgrades(ctx, UserFile(), "linux");
  ASSERT_FALSE(locked);
  EXPECT_TRUE(locked.error().Message().starts_with("lock config edits: "))
      << locked.error().Message();
  EXPECT_EQ(State(UserFile()), before);
}

}  // namespace
}  // namespace kestovan::config
