/*
 * Tests the consent question and the statistics of a whole run. The consent tests feed scripted
 * answers to startCLITelemetryWithIO, then compare three results: the mode in the private home's
 * configuration file, the text written, and the options that reached a recording starter. The run
 * test goes through runAgentWith with a queued chat reply and reads the batches left in the
 * pending folder. Starter and writer are process-wide slots, so whatever replaces them must be put
 * back before the next test.
 */
#include "cli/telemetry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>

#include "base/env.h"
#include "base/json.h"
#include "cli/cli_command_testing.h"
#include "cli/run.h"
#include "config/accessors.h"
#include "config/load/load_edit.h"
#include "i18n/i18n.h"
#include "testsupport/temp_dir.h"
#include "testsupport/text.h"
#include "testvendor/chat.h"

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
  // Set to empty rather than left out, so that values from the machine running the tests, often a
  // CI job itself, do not reach the code under test.
  for (const char* name :
       {"CI", "CONTINUOUS_INTEGRATION", "GITHUB_ACTIONS", "GITLAB_CI", "BUILDKITE", "CIRCLECI",
        "JENKINS_URL", "TEAMCITY_VERSION", "TF_BUILD"}) {
    env[name] = "";
  }
  return env;
}

// The consent question against the real user configuration file of a private home; the reporter
// starter is replaced by one that only records what it was given.
class TelemetryConsentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The override comes first, so what follows sees the private home and not the developer's own.
    env_.emplace(telemetryTestEnv(home_.path()));
    i18n::DetectLanguage("en");
    saved_starter_ = telemetryStarter();
    // The recorder captures this and returns null, so no reporter runs. It must not outlive the
    // fixture, which is why TearDown puts the saved starter back.
    telemetryStarter() = [this](const telemetry::StartOptions& opts) {
      started_ = opts;
      return std::shared_ptr<telemetry::Reporter>();
    };
  }
  void TearDown() override {
    telemetryStarter() = saved_starter_;
    env_.reset();
  }

  // Runs one start with a null configuration, so the built-in defaults apply and the mode counts
  // as not configured, whatever the file in the home folder says. Both output buffers are cleared
  // first, so each call is judged on its own text. The default version is a release, for which the
  // question is asked.
  void Start(const std::string& input, std::string version = "v1.19.3") {
    std::istringstream in(input);
    out_.str("");
    err_.str("");
    telemetry::StartOptions opts;
    opts.Version = std::move(version);
    opts.DefaultOn = true;
    opts.Mode = "tui";
    (void)startCLITelemetryWithIO(nullptr, in, out_, err_, opts);
  }

  // Reads the file back from disk, so it checks what was really saved. An empty result means that
  // no mode is stored, which differs from a stored "off".
  std::string StoredMode() {
    auto cfg = config::LoadForEditReadOnlyStrict(home_ / "config.toml");
    EXPECT_TRUE(cfg);
    if (!cfg || !config::CLITelemetryConfigured(&*cfg)) return "";
    return config::CLITelemetryMode(&*cfg);
  }

  testsupport::TempDir home_;
  std::optional<base::env::ScopedOverride> env_;
  TelemetryStarter saved_starter_;
  std::optional<telemetry::StartOptions> started_;
  std::ostringstream out_, err_;
};

TEST_F(TelemetryConsentTest, OnlyAnExplicitYesConsents) {
  const std::string prompt = "Allow anonymous CLI usage statistics? [y/N]: ";
  struct Case {
    std::string input, stored;
    int prompts;
  };
  // Each unclear answer costs one more prompt: "maybe", "sure" and then "y" make three. The empty
  // input covers the end of the stream, which must refuse at once and not loop. " yes " and "Y"
  // show that blanks and case are ignored.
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
    // Stands for data waiting from earlier runs. It is made anew for each case because a refusal
    // deletes the folder, and the check below needs it to have existed.
    fs::create_directories(home_ / "cli-telemetry-pending");
    started_.reset();
    Start(c.input);
    EXPECT_EQ(StoredMode(), c.stored);
    std::string out = out_.str();
    // Searching backwards from position 0 can match only at the start, so this asserts that the
    // notice comes before everything else.
    EXPECT_EQ(out.rfind(std::string(i18n::English().CLITelemetryConsentNotice) + "\n", 0), 0u);
    int prompts = 0;
    for (size_t at = out.find(prompt); at != std::string::npos; at = out.find(prompt, at + 1)) {
      ++prompts;
    }
    EXPECT_EQ(prompts, c.prompts);
    // The hint must appear exactly when the question was repeated.
    EXPECT_EQ(out.find("Please answer y or n.") != std::string::npos, c.prompts > 1);
    if (c.stored == "auto") {
      ASSERT_TRUE(started_);
      EXPECT_EQ(started_->Setting, "auto");
      EXPECT_EQ(started_->Home, home_.path());
      EXPECT_EQ(started_->Mode, "tui");
    } else {
      // A refusal must both keep the starter from being called and remove the pending data.
      EXPECT_FALSE(started_);
      EXPECT_FALSE(fs::exists(home_ / "cli-telemetry-pending"));
    }
    EXPECT_EQ(err_.str(), "");
  }
}

TEST_F(TelemetryConsentTest, NoQuestionOnceAnsweredOrWhenOffByPolicy) {
  // The input holds an "n" that must stay unread: the stored "auto" is passed on and nothing is
  // printed.
  std::ofstream(home_ / "config.toml") << "[telemetry]\ncli_metrics = \"auto\"\n";
  config::Config cfg = *config::LoadForEditReadOnlyStrict(home_ / "config.toml");
  std::istringstream in("n\n");
  telemetry::StartOptions opts;
  opts.Version = "v1.19.3";
  opts.DefaultOn = true;
  (void)startCLITelemetryWithIO(&cfg, in, out_, err_, opts);
  EXPECT_EQ(out_.str(), "");
  ASSERT_TRUE(started_);
  EXPECT_EQ(started_->Setting, "auto");

  fs::remove(home_ / "config.toml");
  started_.reset();
  Start("y\n", "dev-build");  // not a release: statistics are off, nothing is asked
  EXPECT_EQ(out_.str(), "");
  // Without a question there is no answer to store, so even the waiting "y" leaves the file
  // without a mode. The starter is still called and is left to act on the policy.
  EXPECT_EQ(StoredMode(), "");
  ASSERT_TRUE(started_);
}

TEST_F(TelemetryConsentTest, AFailedSaveMeansNoStatistics) {
  // A copy, not a reference: a reference would name the slot itself and restore the failing
  // writer.
  auto saved_writer = writeCLITelemetryMode();
  writeCLITelemetryMode() = [](std::string_view) { return base::NewError("disk full"); };
  Start("y\n");
  writeCLITelemetryMode() = saved_writer;
  EXPECT_EQ(err_.str(),
            "CLI telemetry remains disabled because the preference could not be saved: disk "
            "full\n");
  // The user said yes, but a consent that could not be stored does not count.
  EXPECT_FALSE(started_);
}

// A one-shot run of a release build with telemetry on: its sink is wrapped, so the finished turn
// leaves one batch in the pending store, with the run's static counters.
class TelemetryRunTest : public testing::cliCommandFixture {};

TEST_F(TelemetryRunTest, ARunStoresTheBatchOfItsTurn) {
#ifndef KESTOVAN_TEST_ENDPOINTS
  // Elsewhere the started reporter's ping would go to the real collection service.
  GTEST_SKIP() << "a run with telemetry on belongs in test builds only";
#endif
  // A configured mode means that the run does not stop to ask; the terminal input below is empty.
  std::ofstream(home() + "/config.toml") << "[telemetry]\ncli_metrics = \"on\"\n";
  vendor_.Enqueue(std::string(testvendor::kChatPath), testvendor::ChatText("hello there"));
  int in_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int out_fd = ::open((dir_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::FILE* err = std::tmpfile();
  std::istringstream tin;
  std::ostringstream tout, terr;
  int code = runAgentWith(
      runStreams{
          .in_fd = in_fd, .out_fd = out_fd, .err = err, .in = &tin, .out = &tout, .errs = &terr},
      {"say hi"}, "v1.2.3");
  ::close(in_fd);
  ::close(out_fd);
  // Streams are closed and the error text is read before the first assertion, which returns from
  // the test on failure and would otherwise leak them.
  std::string err_text = testsupport::StreamText(err);
  std::fclose(err);
  ASSERT_EQ(code, 0) << err_text;

  std::map<std::string, int64_t> counts;
  std::error_code ec;
  // With the error code overload, a missing folder gives an empty loop instead of an exception,
  // and the counter checks below then fail.
  for (const auto& e : fs::directory_iterator(home() + "/cli-telemetry-pending", ec)) {
    ASSERT_EQ(e.path().extension(), ".json") << e.path();  // every claim was given back
    std::ifstream in(e.path());
    std::stringstream ss;
    ss << in.rdbuf();
    auto batch = base::ParseJson(ss.str());
    ASSERT_TRUE(batch);
    EXPECT_EQ((*batch)["version"], "v1.2.3");
    for (const auto& c : (*batch)["counters"]) {
      // Counts are summed over all batches under "signal/bucket", so the expected 1 is a total: a
      // counter stored twice would show as 2.
      counts[c["signal"].get<std::string>() + "/" + c["bucket"].get<std::string>()] +=
          c["count"].get<int64_t>();
    }
  }
  for (const char* want :
       {"client_surface/cli", "client_version/v1_2_3", "cli_mode/run", "cli_session_mode/fresh",
        "turns/count", "cli_exit/success", "cli_profile/balanced"}) {
    // A counter that was never written is created here as 0, so the failure message shows 0
    // against 1.
    EXPECT_EQ(counts[want], 1) << want;
  }
  // The turn ended with the text "hello there", so no empty final answer may be counted.
  EXPECT_EQ(counts.count("empty_final/yes"), 0u);
}

}  // namespace
}  // namespace kestovan::cli
