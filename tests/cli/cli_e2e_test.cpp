// kestovan-cli's entry: version, help and usage, exit codes, the interface language, crash
// capture, and a one-shot run that edits a file through a tool call.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli_harness.h"
#include "i18n/i18n.h"

namespace kestovan::clitest {
namespace {

TEST_F(CliTest, VersionForms) {
  for (const char* form : {"version", "--version", "-v"}) {
    auto r = Cli({form});
    EXPECT_EQ(r.exit_code, 0) << form;
    EXPECT_EQ(r.out, "kestovan v1.19.3\n") << form;
    EXPECT_EQ(r.err, "") << form;
  }
}

TEST_F(CliTest, HelpAndBareInvocationPrintTheUsage) {
  const std::string usage(kestovan::i18n::English().UsageBody);
  for (std::vector<std::string> args : {std::vector<std::string>{"help"}, {"--help"}, {"-h"}, {}}) {
    auto r = Cli(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, usage);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_NE(usage.find("credentials file <Kestovan home>/.env"), std::string::npos);
  EXPECT_NE(usage.find("kestovan setup"), std::string::npos);
}

TEST_F(CliTest, UsageErrorsExitTwo) {
  auto r = Cli({"bogus", "--flag"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "unknown command \"bogus\"\n\n");
  EXPECT_EQ(r.out, kestovan::i18n::English().UsageBody);
  // Command words are case-sensitive.
  EXPECT_EQ(Cli({"Version"}).exit_code, 2);
  // The developer diagnostics without a subcommand.
  r = Cli({"diag"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("diag config"), std::string::npos);
}

TEST_F(CliTest, OneShotRunRefusesBadUsageWithExitTwo) {
  auto r = Cli({"-p"});  // standard input is /dev/null: no task
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "usage: kestovan -p [--model NAME] <task>\n");
  r = Cli({"run", "--auto", "--permission-mode", "ask", "x"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "error: --auto/-y cannot be combined with --permission-mode\n");
  r = Cli({"run", "--events-jsonl", "--output-format", "text", "x"});
  EXPECT_EQ(r.exit_code, 2);
  r = Cli({"run", "--help"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("--output-format"), std::string::npos);
  EXPECT_EQ(r.out, "");
}

TEST_F(CliTest, OneShotRunWithoutAModelFailsWithOneErrorLine) {
  auto r = Cli({"-p", "--output-format", "json", "summarize"});
  // No provider is configured in the private home: the build fails, reported in the record.
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.out.find("\"is_error\":true"), std::string::npos) << r.out;
}

// A one-shot run answers a task end to end: the configured model on 127.0.0.1 calls write_file,
// the file is written, the answer printed, and the session's transcript is on disk.
TEST_F(CliTest, OneShotRunEditsAFileThroughAToolCallAndSavesItsTranscript) {
  fs::create_directories(fs::path(work()) / ".git");
  ScriptedVendor vendor(dir_ / "script.json", R"({"/v1/chat/completions": [
    {"chat": [{"tool_call": {"index": 0, "id": "c1", "name": "write_file",
                             "arguments": "{\"path\":\"b.txt\",\"content\":\"written by the agent\\n\"}"}},
              {"finish": "tool_calls"}, {"done": true}]},
    {"chat": [{"text": "I wrote b.txt."}, {"finish": "stop", "usage": {"prompt": 100, "completion": 10}},
              {"done": true}]}]})",
                        dir_ / "requests.jsonl");
  ASSERT_FALSE(vendor.port().empty());
  ConfigureModel(vendor.port());

  auto r = Cli({"run", "-y", "create b.txt"});
  EXPECT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_EQ(FileText(fs::path(work()) / "b.txt"), "written by the agent\n");
  EXPECT_NE(r.out.find("I wrote b.txt."), std::string::npos) << r.out;

  // The first request offered the file tools; the transcript holds the call and the answer.
  const auto recorded = vendor.Requests();
  ASSERT_FALSE(recorded.empty());
  EXPECT_NE(recorded[0].find("write_file"), std::string::npos);
  const auto transcripts = Transcripts();
  ASSERT_EQ(transcripts.size(), 1u);
  const std::string transcript = SavedText(transcripts[0]);
  EXPECT_NE(transcript.find("write_file"), std::string::npos) << transcript;
  EXPECT_NE(transcript.find("I wrote b.txt."), std::string::npos) << transcript;
}

// A test build sends the release hosts it was not told about to a closed loopback port: the
// upgrade fails without leaving the machine.
TEST_F(CliTest, ReleaseHostsOfATestBuildStayOnTheMachine) {
  auto r = Cli({"upgrade", "--check"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("error: failed to check for updates: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("127.0.0.1"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("resolve host"), std::string::npos) << r.err;
}

TEST_F(CliTest, LanguageFromTheConfigurationWinsOverTheEnvironment) {
  std::ofstream(home() + "/config.toml") << "language = \"zh\"\n";
  auto r = Cli({"help"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, kestovan::i18n::SimplifiedChinese().UsageBody);
  r = Cli({"bogus"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "未知命令 \"bogus\"\n\n");
}

// The hidden test word crashes the program only while KESTOVAN_TEST_CRASH is set.
TEST_F(CliTest, CrashesAreReportedAndStillEndTheProcess) {
  auto r = Cli({"__crash-test"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(CrashReports().empty());

  // A signal leaves the raw stack file its handler can write; an exception a report with its
  // type only, never its message.
  struct Case {
    const char* how;
    int signal;
    std::string start;
  };
  for (const Case& c :
       {Case{"segv", SIGSEGV, "kestovan signal stack\nsignal: SIGSEGV\nversion: v1.19.3\n"},
        Case{"abort", SIGABRT, "kestovan signal stack\nsignal: SIGABRT\nversion: v1.19.3\n"},
        Case{"throw", SIGABRT, R"({"kind":"crash","version":"v1.19.3",)"}}) {
    SCOPED_TRACE(c.how);
    fs::remove_all(home() + "/cli-crash-reports");
    r = Cli({"__crash-test"}, CliOptions{.env = {{"KESTOVAN_TEST_CRASH", c.how}}});
    EXPECT_EQ(r.signal, c.signal);
    auto reports = CrashReports();
    ASSERT_EQ(reports.size(), 1u);
    std::string text = FileText(reports[0]);
    EXPECT_EQ(text.rfind(c.start, 0), 0u) << text;
    if (std::string(c.how) == "throw") {
      EXPECT_NE(text.find(R"("errorType":"std::runtime_error")"), std::string::npos) << text;
      EXPECT_EQ(text.find("crash test"), std::string::npos) << text;
    }
  }
}

}  // namespace
}  // namespace kestovan::clitest
