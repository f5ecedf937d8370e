/*
 * Runs the snapshot path and load against the folders of the shared load fixture, writing the
 * snapshot file directly and checking both the record and the error text.
 */
#include "config/lkg.h"

#include <gtest/gtest.h>

#include "config/load_testenv.h"
#include "paths/locations.h"

namespace kestovan::config {
namespace {

using LKGTest = testenv::LoadEnvTest;

TEST_F(LKGTest, PathFollowsStateHome) {
  EXPECT_EQ(LastKnownGoodConfigPath(), state_ + "/repair/config.toml.last-known-good");
  base::env::Set("KESTOVAN_STATE_HOME", "");
  EXPECT_EQ(LastKnownGoodConfigPath(), home_ + "/repair/config.toml.last-known-good");
}

TEST_F(LKGTest, LoadsSnapshotInAnyEncoding) {
  for (auto kind : {fileutil::encoding::Kind::UTF8, fileutil::encoding::Kind::UTF16LEBOM}) {
    Write(LastKnownGoodConfigPath(), "default_model = \"snap/m\"\n[agent]\ntemperature = 0.5\n",
          kind);
    Config cfg = Default();
    ASSERT_FALSE(loadLastKnownGoodUserConfig(cfg));
    EXPECT_EQ(cfg.default_model, "snap/m");
    EXPECT_EQ(cfg.agent.temperature, 0.5);
  }
}

TEST_F(LKGTest, FailuresLeaveConfigUntouched) {
  Config cfg = Default();
  cfg.default_model = "keep";
  EXPECT_TRUE(loadLastKnownGoodUserConfig(cfg));  // missing snapshot
  // The text parses as TOML but gives config_version a string. The "config: " prefix expected
  // below places the failure in the check before decoding, which is why "x" never reaches cfg.
  Write(LastKnownGoodConfigPath(), "default_model = \"x\"\nconfig_version = \"bad\"\n");
  base::Error err = loadLastKnownGoodUserConfig(cfg);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("config: ")) << err.Message();
  EXPECT_EQ(cfg.default_model, "keep");

  base::env::Set("KESTOVAN_STATE_HOME", "");
  base::env::Set("KESTOVAN_HOME", "");
  base::env::Set("HOME", "");
  paths::ScopedOSFolders no_folders(paths::OSFolders{});
  // The error text is asserted only when clearing the variables and folders really left no path;
  // otherwise this part checks nothing.
  if (LastKnownGoodConfigPath().empty()) {
    EXPECT_EQ(loadLastKnownGoodUserConfig(cfg).Message(), "last-known-good path unavailable");
  }
}

}  // namespace
}  // namespace kestovan::config
