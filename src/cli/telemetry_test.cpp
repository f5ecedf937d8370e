#include "cli/telemetry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>

#include "base/env.h"
#include "config/accessors.h"
#include "config/load/load_edit.h"
#include "i18n/i18n.h"
#include "testsupport/temp_dir.h"
#include "testsupport/text.h"

namespace kestovan::cli {
namespace {

namespace fs = std::filesystem;

// The environment without any opt-out or CI marker, and a private home folder.
std::map<std::string, std::string> telemetryTestEnv(const std::string& home) {
  std::map<std::string, std::string> env{{"KESTOVAN_HOME", home},
                                         {"KESTOVAN_STATE_HOME", home},
                                         {"KESTOVAN_LANG", "en"},
                                         {"DO_NOT_TRACK", ""},
                                         {"KESTOVAN_TELEMETRY", ""}};
  for (const char* name :
       {"CI", "CONTINUOUS_INTEGRATION", "GITHUB_ACTIONS", "GITLAB_CI", "BUILDKITE", "CIRCLECI",
        "JENKINS_URL", "TEAMCITY_VERSION", "TF_BUILD"}) {
    env[name] = "";
  }
  return env;
}

TEST(TelemetryPolicyTest, EnabledByModeVersionAndEnvironment) {
  testsupport::TempDir home;
  base::env::ScopedOverride env(telemetryTestEnv(home.path()));
  EXPECT_TRUE(telemetryEnabled("on", "v1.19.3", false));
  EXPECT_TRUE(telemetryEnabled("auto", "1.19.3-rc.1", true));
  EXPECT_FALSE(telemetryEnabled("auto", "v1.19.3", false));
  EXPECT_FALSE(telemetryEnabled("off", "v1.19.3", true));
  for (const char* version : {"dev", "v1.19", "v1.19.3-", "v1.19.3 ", "v1.19.3-rc!1", "x1.2.3"}) {
    EXPECT_FALSE(telemetryEnabled("on", version, true)) << version;
  }
  for (auto [name, value] : {std::pair{"DO_NOT_TRACK", "1"},
                             {"KESTOVAN_TELEMETRY", "Off"},
                             {"KESTOVAN_TELEMETRY", "0"},
                             {"CI", "true"},
                             {"TF_BUILD", "x"}}) {
    base::env::ScopedOverride opt_out(std::map<std::string, std::string>{{name, value}});
    EXPECT_FALSE(telemetryEnabled("on", "v1.19.3", true)) << name << "=" << value;
  }
}

TEST(TelemetryPolicyTest, CleanupRemovesThePendingFolder) {
  testsupport::TempDir home;
  fs::create_directories(home / "cli-telemetry-pending/batch");
  std::ofstream(home / "cli-telemetry-pending/batch/1.json") << "{}";
  EXPECT_FALSE(cleanupTelemetry(home.path()));
  EXPECT_FALSE(fs::exists(home / "cli-telemetry-pending"));
  EXPECT_FALSE(cleanupTelemetry(home.path()));  // missing: no error
  EXPECT_FALSE(cleanupTelemetry(""));
}

// The consent question against the real user configuration file of a private home; the reporter
// starter is replaced by one that only records what it was given.
class TelemetryConsentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.emplace(telemetryTestEnv(home_.path()));
    i18n::DetectLanguage("en");
    saved_starter_ = telemetryStarter();
    telemetryStarter() = [this](const TelemetryStartOptions& opts) {
      started_ = opts;
      return std::shared_ptr<TelemetryReporter>();
    };
  }
  void TearDown() override {
    telemetryStarter() = saved_starter_;
    env_.reset();
  }

  void Start(const std::string& input, std::string version = "v1.19.3") {
    std::istringstream in(input);
    out_.str("");
    err_.str("");
    TelemetryStartOptions opts;
    opts.version = std::move(version);
    opts.on_by_default = true;
    opts.surface = "tui";
    (void)startCLITelemetryWithIO(nullptr, in, out_, err_, opts);
  }

  std::string StoredMode() {
    auto cfg = config::LoadForEditReadOnlyStrict(home_ / "config.toml");
    EXPECT_TRUE(cfg);
    if (!cfg || !config::CLITelemetryConfigured(&*cfg)) return "";
    return config::CLITelemetryMode(&*cfg);
  }

  testsupport::TempDir home_;
  std::optional<base::env::ScopedOverride> env_;
  TelemetryStarter saved_starter_;
  std::optional<TelemetryStartOptions> started_;
  std::ostringstream out_, err_;
};

TEST_F(TelemetryConsentTest, OnlyAnExplicitYesConsents) {
  const std::string prompt = "Allow anonymous CLI usage statistics? [y/N]: ";
  struct Case {
    std::string input, stored;
    int prompts;
  };
  const Case cases[] = {
      {"\n", "off", 1},
      {"", "off", 1},
      {"N\n", "off", 1},
      {"no\n", "off", 1},
      {"Y\n", "auto", 1},
      {" yes \n", "auto", 1},
      {"maybe\nsure\ny\n", "auto", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    fs::remove(home_ / "config.toml");
    fs::create_directories(home_ / "cli-telemetry-pending");
    started_.reset();
    Start(c.input);
    EXPECT_EQ(StoredMode(), c.stored);
    std::string out = out_.str();
    EXPECT_EQ(out.rfind(std::string(i18n::English().CLITelemetryConsentNotice) + "\n", 0), 0u);
    int prompts = 0;
    for (size_t at = out.find(prompt); at != std::string::npos; at = out.find(prompt, at + 1)) {
      ++prompts;
    }
    EXPECT_EQ(prompts, c.prompts);
    EXPECT_EQ(out.find("Please answer y or n.") != std::string::npos, c.prompts > 1);
    if (c.stored == "auto") {
      ASSERT_TRUE(started_);
      EXPECT_EQ(started_->mode, "auto");
      EXPECT_EQ(started_->home, home_.path());
      EXPECT_EQ(started_->surface, "tui");
    } else {
      EXPECT_FALSE(started_);
      EXPECT_FALSE(fs::exists(home_ / "cli-telemetry-pending"));
    }
    EXPECT_EQ(err_.str(), "");
  }
}

TEST_F(TelemetryConsentTest, NoQuestionOnceAnsweredOrWhenOffByPolicy) {
  std::ofstream(home_ / "config.toml") << "[telemetry]\ncli_metrics = \"auto\"\n";
  config::Config cfg = *config::LoadForEditReadOnlyStrict(home_ / "config.toml");
  std::istringstream in("n\n");
  TelemetryStartOptions opts;
  opts.version = "v1.19.3";
  opts.on_by_default = true;
  (void)startCLITelemetryWithIO(&cfg, in, out_, err_, opts);
  EXPECT_EQ(out_.str(), "");
  ASSERT_TRUE(started_);
  EXPECT_EQ(started_->mode, "auto");

  fs::remove(home_ / "config.toml");
  started_.reset();
  Start("y\n", "dev-build");  // not a release: statistics are off, nothing is asked
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(StoredMode(), "");
  ASSERT_TRUE(started_);
}

TEST_F(TelemetryConsentTest, AFailedSaveMeansNoStatistics) {
  auto saved_writer = writeCLITelemetryMode();
  writeCLITelemetryMode() = [](std::string_view) { return base::NewError("disk full"); };
  Start("y\n");
  writeCLITelemetryMode() = saved_writer;
  EXPECT_EQ(err_.str(),
            "CLI telemetry remains disabled because the preference could not be saved: disk "
            "full\n");
  EXPECT_FALSE(started_);
}

}  // namespace
}  // namespace kestovan::cli
