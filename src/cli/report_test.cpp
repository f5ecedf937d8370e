// The report command over stored reports in a private home, with the upload replaced by a fake
// that records what it was given (the real upload is tested against a loopback server in
// tests/cli/report_e2e_test.cpp).
#include "cli/report.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/env.h"
#include "base/json.h"
#include "crashreport/crashreport.h"
#include "i18n/i18n.h"
#include "netclient/netclient.h"
#include "testsupport/temp_dir.h"
#include "testsupport/text.h"
#include "testsupport/time_zone.h"

namespace kestovan::cli {
namespace {

namespace fs = std::filesystem;

struct ReportRun {
  int code = -1;
  std::string out, err;
};

class ReportCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home());
    fs::create_directories(dir_ / "ws");
    old_cwd_ = fs::current_path();
    fs::current_path(dir_ / "ws");
    env_.emplace(std::map<std::string, std::string>{
        {"KESTOVAN_HOME", home()},
        {"HOME", dir_ / "user"},
        {"KESTOVAN_TEST_COLLECTION_BASE", "http://collector.test:8443/v1"}});
    saved_upload_ = reportUpload();
    reportUpload() = [this](const base::Context& ctx, const crashreport::Report& r,
                            const netclient::ProxySpec& proxy) {
      uploaded_.push_back(r);
      proxy_ = proxy;
      deadline_ = ctx.Deadline();
      if (on_upload_) on_upload_();
      return upload_error_;
    };
  }
  void TearDown() override {
    reportUpload() = saved_upload_;
    fs::current_path(old_cwd_);
    env_.reset();
  }

  std::string home() const { return dir_ / "home"; }
  std::string folder() const { return crashreport::ReportDir(home()); }
  bool Stored(const std::string& id) const { return fs::exists(folder() + "/" + id + ".json"); }

  // A valid stored report captured at the given second (and nanos into it).
  std::string Store(int64_t seconds, std::string_view version = "v1.2.3", int64_t nanos = 0) {
    const std::string id =
        fmt::format("{:020d}-42-{:016x}", seconds * 1'000'000'000 + nanos, seconds);
    crashreport::Report r;
    r.Kind = "crash";
    r.Version = std::string(version);
    r.OS = "linux";
    r.Arch = "arm64";
    r.Message = "m";
    r.ErrorType = "std::<bad_alloc>";
    testsupport::WriteFile(folder() + "/" + id + ".json", base::CompactJson(r.ToJson()));
    return id;
  }

  ReportRun Run(const ArgList& args, bool interactive = false, const std::string& input = "") {
    std::istringstream in(input);
    std::ostringstream out, err;
    ReportRun r;
    r.code = reportCommandWithIO(args, interactive, in, out, err);
    r.out = out.str();
    r.err = err.str();
    return r;
  }

  testsupport::TempDir dir_{"report-command-"};
  std::vector<crashreport::Report> uploaded_;
  netclient::ProxySpec proxy_;
  std::optional<base::Time> deadline_;
  base::Error upload_error_;
  std::function<void()> on_upload_;

 private:
  fs::path old_cwd_;
  std::optional<base::env::ScopedOverride> env_;
  reportUploadFunc saved_upload_;
};

constexpr char kUsage[] =
    "Usage:\n"
    "  kestovan report                 preview the newest local report and confirm sending\n"
    "  kestovan report list            list local CLI crash reports\n"
    "  kestovan report show [ID]       preview a report (newest when ID is omitted)\n"
    "  kestovan report send [ID]       send a reviewed report and delete it after success\n"
    "  kestovan report delete [ID]     delete a local report without sending\n";

TEST_F(ReportCommandTest, WithoutReportsEveryActionHasNothingToDo) {
  for (const ArgList& args : std::vector<ArgList>{
           {}, {""}, {"list"}, {"show"}, {"send"}, {"delete"}, {"show", "any-id"}}) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    const ReportRun r = Run(args, true, "y\n");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "No pending CLI crash reports.\n");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_TRUE(uploaded_.empty());
  EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(ReportCommandTest, WordsAndUsage) {
  const std::string id = Store(1'700'000'000);
  struct Case {
    ArgList args;
    int code;
  };
  for (const Case& c : std::vector<Case>{
           {{"LIST"}, 0},
           {{"list", ""}, 0},
           {{"list", " "}, 0},
           {{" Show ", " " + id + " "}, 0},
           {{"list", id}, 2},
           {{"show", id, "extra"}, 2},
           {{"a", "b", "c"}, 2},
           {{"preview"}, 2},
           {{"send-all"}, 2},
       }) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    const ReportRun r = Run(c.args);
    EXPECT_EQ(r.code, c.code);
    if (c.code == 2) {
      EXPECT_EQ(r.err, kUsage);
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_NE(r.out.find(id), std::string::npos) << r.out;
      EXPECT_EQ(r.err, "");
    }
  }
  EXPECT_TRUE(Stored(id));
  EXPECT_TRUE(uploaded_.empty());
}

// In every language the five command forms (ASCII) are followed by notes in one column, index 34.
TEST(ReportUsageTest, NotesStartInOneColumnInEveryLanguage) {
  for (const i18n::Messages* m :
       {&i18n::English(), &i18n::SimplifiedChinese(), &i18n::TraditionalChinese()}) {
    std::istringstream lines{std::string(m->ReportUsageBody)};
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, m == &i18n::English() ? "Usage:" : "用法：");
    int forms = 0;
    while (std::getline(lines, line)) {
      SCOPED_TRACE(line);
      ++forms;
      ASSERT_GT(line.size(), 34u);
      const std::string form = line.substr(0, 34);
      EXPECT_TRUE(form.starts_with("  kestovan report"));
      EXPECT_TRUE(std::ranges::all_of(form, [](unsigned char ch) { return ch < 0x80; }));
      EXPECT_EQ(form.back(), ' ');
      EXPECT_NE(line[34], ' ');
    }
    EXPECT_EQ(forms, 5);
  }
}

TEST_F(ReportCommandTest, AnUnknownIDIsAnErrorForEveryAction) {
  const std::string id = Store(1'700'000'000);
  for (const char* action : {"show", "send", "delete"}) {
    SCOPED_TRACE(action);
    const ReportRun r = Run({action, "19990101-nope"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "error: CLI crash report \"19990101-nope\" not found\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(Stored(id));
  EXPECT_TRUE(uploaded_.empty());
}

TEST_F(ReportCommandTest, ListShowsEveryReportNewestFirst) {
  // Eight hours ahead of UTC; the capture time is shown in whole seconds, rounded down.
  testsupport::ScopedTimeZone east8("XYZ-8");
  const std::string older = Store(1'700'000'000, "v1.0.0");
  const std::string newer = Store(1'700'000'100, "v1.1.0", 999'999'999);
  const ReportRun r = Run({"list"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, newer + "  2023-11-15T06:15:00+08:00  linux/arm64  v1.1.0\n" + older +
                       "  2023-11-15T06:13:20+08:00  linux/arm64  v1.0.0\n");
  EXPECT_EQ(r.err, "");

  testsupport::ScopedTimeZone utc("UTC0");
  EXPECT_EQ(reportCaptureTime(crashreport::Pending{newer, {}}), "2023-11-14T22:15:00Z");
}

TEST_F(ReportCommandTest, ShowPreviewsTheSanitisedReportAndSendsNothing) {
  const std::string older = Store(1'700'000'000, "v1.0.0");
  Store(1'700'000'100, "v1.1.0");
  const ReportRun r = Run({"show", older});
  EXPECT_EQ(r.code, 0);
  crashreport::Pending p{older, {}};
  const std::string head = "CLI crash report " + older + "\nCaptured: " + reportCaptureTime(p) +
                           "\n\n{\n  \"kind\": \"crash\",\n  \"version\": \"v1.0.0\",\n";
  EXPECT_EQ(r.out.substr(0, head.size()), head) << r.out;
  // The preview is written for a person: "<" and ">" as they are, the sanitised fields filled.
  EXPECT_NE(r.out.find("\"errorType\": \"std::<bad_alloc>\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"schemaVersion\": 2"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("\"\n}\n")) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(uploaded_.empty());
  EXPECT_TRUE(Stored(older));

  // Without an ID the newest.
  EXPECT_NE(Run({"show"}).out.find("\"version\": \"v1.1.0\""), std::string::npos);
}

TEST_F(ReportCommandTest, TheBareCommandAsksOnATerminal) {
  struct Case {
    std::string input;
    bool sent;
  };
  for (const Case& c : std::vector<Case>{{"y\n", true},
                                         {" YES \n", true},
                                         {"Yes", true},
                                         {"n\n", false},
                                         {"yess\n", false},
                                         {"\n", false},
                                         {"", false}}) {
    SCOPED_TRACE(c.input);
    uploaded_.clear();
    const std::string id = Store(1'700'000'000);
    const ReportRun r = Run({}, true, c.input);
    EXPECT_EQ(r.code, 0) << r.err;
    const std::string question = "\nSend this sanitized report to collector.test? [y/N]: ";
    const size_t asked = r.out.find(question);
    ASSERT_NE(asked, std::string::npos) << r.out;
    EXPECT_EQ(r.out.rfind("CLI crash report " + id + "\n", 0), 0u) << r.out;
    const std::string after = r.out.substr(asked + question.size());
    // Without a line typed the prompt's line is ended first.
    const std::string kept =
        c.input.empty() ? "\nReport kept locally.\n" : "Report kept locally.\n";
    EXPECT_EQ(after, c.sent ? "Sent CLI crash report " + id + ".\n" : kept);
    EXPECT_EQ(uploaded_.size(), c.sent ? 1u : 0u);
    EXPECT_EQ(Stored(id), !c.sent);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(ReportCommandTest, TheQuestionFollowsTheInterfaceLanguage) {
  struct Case {
    const char* language;
    std::string question, kept;
  };
  for (const Case& c : std::vector<Case>{
           {"zh", "\n将这份已脱敏报告发送到 collector.test？ [y/N]: ", "报告已保留在本地。\n"},
           {"zh-TW", "\n將這份已脫敏報告傳送到 collector.test？ [y/N]: ", "報告已保留在本機。\n"},
       }) {
    SCOPED_TRACE(c.language);
    const std::string id = Store(1'700'000'000);
    i18n::DetectLanguage(c.language);
    const ReportRun r = Run({}, true, "n\n");
    i18n::DetectLanguage("en");
    EXPECT_EQ(r.code, 0) << r.err;
    const size_t asked = r.out.find(c.question);
    ASSERT_NE(asked, std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(asked + c.question.size()), c.kept);
    EXPECT_TRUE(Stored(id));
  }
}

TEST_F(ReportCommandTest, TheBareCommandOnlyPreviewsWithoutATerminal) {
  Store(1'700'000'000);
  const std::string newest = Store(1'700'000'100);
  const ReportRun r = Run({}, false, "y\n");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.rfind("CLI crash report " + newest + "\n", 0), 0u) << r.out;
  EXPECT_TRUE(r.out.ends_with("}\n\nPreview only. Run `kestovan report send " + newest +
                              "` to send this report.\n"))
      << r.out;
  EXPECT_TRUE(uploaded_.empty());
  EXPECT_TRUE(Stored(newest));
}

TEST_F(ReportCommandTest, SendUploadsUnderTheLimitThenDeletes) {
  const std::string older = Store(1'700'000'000, "v1.0.0");
  const std::string newer = Store(1'700'000'100, "v1.1.0");
  const auto before = std::chrono::system_clock::now();
  ReportRun r = Run({"send", older});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Sent CLI crash report " + older + ".\n");
  ASSERT_EQ(uploaded_.size(), 1u);
  EXPECT_EQ(uploaded_[0].Version, "v1.0.0");
  ASSERT_TRUE(deadline_.has_value());
  EXPECT_GT(*deadline_, before);
  EXPECT_GE(*deadline_, before + std::chrono::seconds(10));
  EXPECT_LE(*deadline_, std::chrono::system_clock::now() + std::chrono::seconds(10));
  EXPECT_FALSE(Stored(older));
  EXPECT_TRUE(Stored(newer));

  // Without an ID the newest.
  r = Run({"send"});
  EXPECT_EQ(r.out, "Sent CLI crash report " + newer + ".\n");
  EXPECT_FALSE(Stored(newer));
}

TEST_F(ReportCommandTest, AFailedSendKeepsTheReport) {
  const std::string id = Store(1'700'000'000);
  upload_error_ = base::NewError("crash endpoint returned 500 Internal Server Error");
  ReportRun r = Run({"send"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "error: report upload failed; the local report was kept: crash endpoint returned 500 "
            "Internal Server Error\n");
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(Stored(id));

  // The bare command answered yes: the same.
  r = Run({}, true, "y\n");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "error: report upload failed; the local report was kept: crash endpoint returned 500 "
            "Internal Server Error\n");
  EXPECT_TRUE(r.out.ends_with("? [y/N]: ")) << r.out;
  EXPECT_EQ(uploaded_.size(), 2u);
  EXPECT_TRUE(Stored(id));

  // Sent, but the file went away before it could be deleted: still a failure.
  upload_error_ = {};
  on_upload_ = [&] { fs::remove(folder() + "/" + id + ".json"); };
  r = Run({"send", id});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "error: report was sent but the local copy could not be deleted: no pending CLI crash "
            "reports\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(ReportCommandTest, AConfigurationThatDoesNotLoadSendsNothing) {
  const std::string id = Store(1'700'000'000);
  // The user file is not TOML: its proxy is unknown, so nothing goes out.
  testsupport::WriteFile(home() + "/config.toml", "[network\nproxy_mode = \"custom\"\n");
  const ReportRun r = Run({"send"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.rfind("error: cannot load network configuration: ", 0), 0u) << r.err;
  EXPECT_TRUE(uploaded_.empty());
  EXPECT_TRUE(Stored(id));
}

// A cloned repository's project file cannot send the upload (and the user's proxy password) to a
// proxy of its choosing: the proxy is the user file's.
TEST_F(ReportCommandTest, TheProxyIsTheUserFilesAlone) {
  Store(1'700'000'000);
  testsupport::WriteFile(home() + "/config.toml",
                         "[network]\nproxy_mode = \"custom\"\n"
                         "proxy_url = \"http://user:secret@proxy.user.test:3128\"\n");
  testsupport::WriteFile(dir_ / "ws/kestovan.toml",
                         "[network]\nproxy_mode = \"custom\"\n"
                         "proxy_url = \"http://proxy.project.test:3128\"\n"
                         "[network.proxy]\nserver = \"proxy.project.test\"\nport = 3128\n");
  const ReportRun r = Run({"send"});
  EXPECT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(uploaded_.size(), 1u);
  EXPECT_EQ(proxy_.Mode, "custom");
  EXPECT_EQ(proxy_.URL, "http://user:secret@proxy.user.test:3128");
  EXPECT_EQ(proxy_.Server, "");
  EXPECT_EQ(proxy_.Port, 0);
}

TEST_F(ReportCommandTest, DeleteRemovesWithoutSending) {
  const std::string older = Store(1'700'000'000);
  const std::string newer = Store(1'700'000'100);
  ReportRun r = Run({"delete", older});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Deleted CLI crash report " + older + ".\n");
  r = Run({"DELETE"});
  EXPECT_EQ(r.out, "Deleted CLI crash report " + newer + ".\n");
  EXPECT_FALSE(Stored(older));
  EXPECT_FALSE(Stored(newer));
  EXPECT_TRUE(uploaded_.empty());
  EXPECT_EQ(Run({"delete"}).out, "No pending CLI crash reports.\n");
}

}  // namespace
}  // namespace kestovan::cli
