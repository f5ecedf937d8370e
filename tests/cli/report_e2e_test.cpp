// The report command of the built program over the reports its own crash capture left: the list
// in local time, the preview, the upload to a collection service on 127.0.0.1 (success deletes,
// a failure keeps), the question on a pseudo-terminal and the texts of another language.
#include <re2/re2.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "chat_harness.h"
#include "cli_harness.h"
#include "i18n/i18n.h"
#include "netclient/test_support.h"
#include "testsupport/collector.h"

namespace kestovan::clitest {
namespace {

// Each test runs the built program as a separate process in a private home and checks both ends of
// an upload: the report file on disk through Stored() and the requests the in-process collector
// received. Crash() empties the report folder, has the program crash for real and hands back the
// new report's ID, which the test then passes to Report() or expects in its output. Env() points a
// run at the collector, so a run started without it would not reach the fake. The fixture is built
// anew for each test, so a changed collector status or a leftover report does not carry over.
class ReportE2ETest : public ChatTest {
 protected:
  // emplace leaves a key that is already present, so a test can pass its own
  // KESTOVAN_TEST_COLLECTION_BASE and have it win over the collector.
  std::map<std::string, std::string> Env(std::map<std::string, std::string> extra = {}) {
    extra.emplace("KESTOVAN_TEST_COLLECTION_BASE", collector_.base());
    return extra;
  }
  CliResult Report(const std::vector<std::string>& words,
                   std::map<std::string, std::string> extra = {}) {
    std::vector<std::string> args{"report"};
    args.insert(args.end(), words.begin(), words.end());
    return Cli(args, CliOptions{.env = Env(std::move(extra))});
  }
  // The ID of the one report the crash capture of a crashing run leaves.
  std::string Crash() {
    // Without this, a report kept by an earlier round, such as the "n" case of the terminal test,
    // would make the count below 2.
    fs::remove_all(home() + "/cli-crash-reports");
    Cli({"__crash-test"}, CliOptions{.env = {{"KESTOVAN_TEST_CRASH", "throw"}}});
    const auto reports = CrashReports();
    // ASSERT_* cannot be used in a function that returns a value, so the empty ID signals the
    // failure and callers must check for it before going on.
    if (reports.size() != 1) {
      ADD_FAILURE() << "the crash left " << reports.size() << " reports";
      return "";
    }
    return reports[0].stem().string();
  }
  bool Stored(const std::string& id) {
    return fs::exists(home() + "/cli-crash-reports/" + id + ".json");
  }

  // The collection service, posts to "/v1/report".
  testsupport::FakeCollector collector_{{"/report"}, 200};
};

TEST_F(ReportE2ETest, TheFormsOverAReportOfTheCrashCapture) {
  const std::string id = Crash();
  ASSERT_FALSE(id.empty());

  // The capture time in local time with its offset.
  CliResult r = Report({"LIST"}, {{"TZ", "XYZ-8"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::string arch;
  // POSIX TZ offsets count westward, so "XYZ-8" is eight hours ahead of UTC and prints as +08:00.
  // The version is spelled out here and in the uploaded body below, so both change with the
  // program's version.
  EXPECT_TRUE(RE2::FullMatch(
      r.out, id + R"(  \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+08:00  linux/(\w+)  v1\.19\.3\n)", &arch))
      << r.out;
  // A zero offset prints as "Z", not "+00:00".
  r = Report({"list"}, {{"TZ", "UTC0"}});
  EXPECT_TRUE(RE2::FullMatch(
      r.out, id + R"(  \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ  linux/)" + arch + R"(  v1\.19\.3\n)"))
      << r.out;

  // Redirected streams: the preview and the hint, nothing sent.
  r = Report({});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(InOrder(
      r.out, {"CLI crash report " + id + "\nCaptured: ", "\n\n{\n",
              "\"errorType\": \"std::runtime_error\"",
              "}\n\nPreview only. Run `kestovan report send " + id + "` to send this report.\n"}))
      << r.out;
  // The preview names the error type but must not contain the words "crash test"; the uploaded
  // body is held to the same rule.
  EXPECT_EQ(r.out.find("crash test"), std::string::npos) << r.out;
  // "show" prints the same preview without the closing hint, so adding the hint must give the bare
  // command's output exactly.
  EXPECT_EQ(Report({"show", id}).out + "\nPreview only. Run `kestovan report send " + id +
                "` to send this report.\n",
            r.out);
  EXPECT_TRUE(collector_.Posts().empty());
  EXPECT_TRUE(Stored(id));

  // Sent: the sanitised report as JSON, then the file is gone.
  r = Report({"send"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Sent CLI crash report " + id + ".\n");
  const auto posts = collector_.Posts();
  // Fatal, because posts[0] is read next.
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].content_type, "application/json");
  const auto body = nlohmann::json::parse(posts[0].body);
  EXPECT_EQ(body["kind"], "crash");
  EXPECT_EQ(body["version"], "v1.19.3");
  EXPECT_EQ(body["errorType"], "std::runtime_error");
  EXPECT_EQ(body["schemaVersion"], 2);
  EXPECT_EQ(posts[0].body.find("crash test"), std::string::npos);
  EXPECT_FALSE(Stored(id));
  r = Report({"list"});
  EXPECT_EQ(r.out, "No pending CLI crash reports.\n");
}

// The report must survive both kinds of failure, an error status and an unreachable service; the
// second send relies on the first having kept it.
TEST_F(ReportE2ETest, AFailedUploadKeepsTheReport) {
  const std::string id = Crash();
  ASSERT_FALSE(id.empty());
  collector_.SetStatus("/report", 500);
  CliResult r = Report({"send", id});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "error: report upload failed; the local report was kept: crash endpoint returned 500 "
            "Internal Server Error\n");
  // One post also shows that a 500 is not retried within the run.
  EXPECT_EQ(collector_.Posts().size(), 1u);

  const std::string dead =
      "http://127.0.0.1:" + std::to_string(netclient::testing::FreePort()) + "/v1";
  r = Report({"send"}, {{"KESTOVAN_TEST_COLLECTION_BASE", dead}});
  EXPECT_EQ(r.exit_code, 1);
  // Only the fixed start is compared, as the rest depends on how the connection failed.
  EXPECT_EQ(r.err.rfind("error: report upload failed; the local report was kept: ", 0), 0u)
      << r.err;
  EXPECT_EQ(r.out, "");

  EXPECT_TRUE(Stored(id));
  r = Report({"list"});
  EXPECT_EQ(r.out.substr(0, id.size() + 2), id + "  ") << r.out;
}

// Exit codes: 0 when nothing is pending, 2 for a wrong number of words, 1 for an ID that does not
// exist.
TEST_F(ReportE2ETest, WordsAndExitCodes) {
  CliResult r = Report({"show"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "No pending CLI crash reports.\n");
  const std::string id = Crash();
  ASSERT_FALSE(id.empty());
  r = Report({"list", id});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, kestovan::i18n::English().ReportUsageBody);
  EXPECT_EQ(Report({"send", id, "now"}).exit_code, 2);
  r = Report({"delete", "123-nope"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "error: CLI crash report \"123-nope\" not found\n");
  // An unknown ID must not fall back to the one pending report.
  EXPECT_TRUE(Stored(id));
  r = Report({"delete", id});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "Deleted CLI crash report " + id + ".\n");
  EXPECT_FALSE(Stored(id));
  EXPECT_TRUE(collector_.Posts().empty());
}

TEST_F(ReportE2ETest, TheTextsFollowTheInterfaceLanguage) {
  const auto& zh = kestovan::i18n::SimplifiedChinese();
  CliResult r = Report({}, {{"KESTOVAN_LANG", "zh"}});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, std::string(zh.ReportNoPending) + "\n");
  r = Report({"bogus"}, {{"KESTOVAN_LANG", "zh"}});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, zh.ReportUsageBody);

  const std::string id = Crash();
  ASSERT_FALSE(id.empty());
  r = Report({}, {{"KESTOVAN_LANG", "zh"}});
  const std::string hint =
      "\n当前仅预览。运行 `kestovan report send " + id + "` 可发送这份报告。\n";
  EXPECT_TRUE(InOrder(r.out, {"CLI 崩溃报告 " + id + "\n捕获时间：", hint})) << r.out;
  r = Report({"show", "x-y"}, {{"KESTOVAN_LANG", "zh"}});
  // Only the prefix is translated; the message after it stays English.
  EXPECT_EQ(r.err, "错误： CLI crash report \"x-y\" not found\n");
}

// The bare command on a terminal asks; the answer decides.
TEST_F(ReportE2ETest, TheQuestionOnATerminal) {
  struct Case {
    std::string typed;
    bool sent;
  };
  // Case and surrounding blanks do not matter for a yes. An empty line and Ctrl-D (\x04), which
  // ends the input without Enter, both count as no.
  for (const Case& c : std::vector<Case>{
           {"y\r", true}, {" YES \r", true}, {"n\r", false}, {"\r", false}, {"\x04", false}}) {
    SCOPED_TRACE(c.typed);
    const std::string id = Crash();
    ASSERT_FALSE(id.empty());
    // The collector lives through all the rounds, so posts add up (0, 1, 2, then still 2) and each
    // round compares against its own start.
    const size_t posted = collector_.Posts().size();
    ChatOnPty term = StartChat({"report"}, 30, 100, Env());
    ASSERT_TRUE(term.term().WaitForOutput("Send this sanitized report to 127.0.0.1? [y/N]: ", 0,
                                          std::chrono::seconds(60)))
        << term.Screen();
    term.Type(c.typed);
    const std::string outcome =
        c.sent ? "Sent CLI crash report " + id + "." : "Report kept locally.";
    EXPECT_TRUE(term.WaitForText(outcome)) << term.Screen();
    const CliResult r = WaitChat(term);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(collector_.Posts().size(), posted + (c.sent ? 1 : 0));
    EXPECT_EQ(Stored(id), !c.sent);
  }
}

}  // namespace
}  // namespace kestovan::clitest
