/*
 * Checks the decision whether telemetry may run, the release-version pattern it relies on and the
 * removal of stored batches. The decision runs as a table in which each row sets its own
 * environment, so that the machine's variables, CI ones included, do not decide the result. The
 * cleanup test works on real files in a temporary home and compares the names that remain.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "base/env.h"
#include "telemetry/internal.h"
#include "telemetry/telemetry.h"
#include "telemetry/telemetry_testing.h"
#include "testsupport/temp_dir.h"

namespace kestovan::telemetry {
namespace {

namespace fs = std::filesystem;
using testing::quietEnv;

TEST(TelemetryPolicyTest, EnabledBySettingVersionAndEnvironment) {
  struct Case {
    std::string setting, version;
    bool default_on;
    // Variables laid over the quiet environment for this row alone.
    std::map<std::string, std::string> env;
    bool want;
  };
  const Case cases[] = {
      {"on", "v1.19.3", false, {}, true},
      {" On\t", "v1.19.3", false, {}, true},
      {"auto", "1.19.3-rc.1", true, {}, true},
      {"auto", "v1.19.3", false, {}, false},
      {"off", "v1.19.3", true, {}, false},
      {" OFF ", "v1.19.3", true, {}, false},
      // A development build never reports.
      {"on", "dev", true, {}, false},
      // Any non-blank DO_NOT_TRACK opts out, 0 included; white space alone does not.
      {"on", "v1.19.3", true, {{"DO_NOT_TRACK", "1"}}, false},
      {"on", "v1.19.3", true, {{"DO_NOT_TRACK", "0"}}, false},
      {"on", "v1.19.3", true, {{"DO_NOT_TRACK", " \t"}}, true},
      {"on", "v1.19.3", true, {{"KESTOVAN_TELEMETRY", "false"}}, false},
      {"on", "v1.19.3", true, {{"KESTOVAN_TELEMETRY", " Off "}}, false},
      {"on", "v1.19.3", true, {{"KESTOVAN_TELEMETRY", "NO"}}, false},
      {"on", "v1.19.3", true, {{"KESTOVAN_TELEMETRY", "0"}}, false},
      // Opting in through the environment is not a thing.
      {"auto", "v1.19.3", false, {{"KESTOVAN_TELEMETRY", "1"}}, false},
      {"on", "v1.19.3", false, {{"KESTOVAN_TELEMETRY", "on"}}, true},
      {"on", "v1.19.3", true, {{"CI", "true"}}, false},
      {"on", "v1.19.3", true, {{"TF_BUILD", "x"}}, false},
      {"on", "v1.19.3", true, {{"JENKINS_URL", "http://ci"}}, false},
      {"on", "v1.19.3", true, {{"CI", "  "}}, true},
  };
  for (const auto& c : cases) {
    // The override lives for one iteration, so a variable of one row cannot switch off the next.
    base::env::ScopedOverride env(quietEnv(c.env));
    EXPECT_EQ(Enabled(c.setting, c.version, c.default_on), c.want)
        << c.setting << " " << c.version << " " << (c.env.empty() ? "" : c.env.begin()->first);
  }
}

TEST(TelemetryPolicyTest, ReleaseVersions) {
  for (const char* v :
       {"v1.19.3", "1.19.3", "v1.19.3-rc.1", " v1.19.3\n", "1.2.3+build_5.x-y", "v10.200.3000"}) {
    EXPECT_TRUE(IsReleaseVersion(v)) << v;
  }
  // Among the refusals, "v1.19.3 beta" has a space where only - or + may follow, "v1..3" lacks its
  // middle number, and the last ends in a letter outside ASCII.
  for (const char* v : {"1.19", "v1.19.3 beta", "v1.19.3-", "V1.2.3", "dev", "", "v1.2.3-rc!1",
                        "v1..3", "1.2.3.4", "vv1.2.3", "v1.2.3-\xc3\xa9"}) {
    EXPECT_FALSE(IsReleaseVersion(v)) << v;
  }
}

TEST(TelemetryPolicyTest, CleanupRemovesOnlyThePendingFolder) {
  testsupport::TempDir home;
  // The nested folder makes sure the removal is recursive.
  fs::create_directories(home / "cli-telemetry-pending/nested");
  testing::writeText(home / "cli-telemetry-pending/1-2-ab.json", "{}");
  testing::writeText(home / "cli-telemetry-install-id", "0123456789abcdef0123456789abcdef\n");
  testing::writeText(home / "cli-telemetry-ping-2026-01-02", "sent\n");
  // An error converts to true, so EXPECT_FALSE means success.
  EXPECT_FALSE(Cleanup(home.path()));
  EXPECT_EQ(
      testing::names(home.path()),
      (std::vector<std::string>{"cli-telemetry-install-id", "cli-telemetry-ping-2026-01-02"}));
  EXPECT_FALSE(Cleanup(home.path()));  // already gone: no error
  // A blank home is accepted and touches no files.
  EXPECT_FALSE(Cleanup("  "));
}

}  // namespace
}  // namespace kestovan::telemetry
