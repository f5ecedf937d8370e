// kestovan-cli as a user runs it: a private KESTOVAN_HOME, KESTOVAN_LANG=en and LANG=C, an empty
// working folder, standard input from /dev/null and both outputs into files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "i18n/i18n.h"
#include "testsupport/temp_dir.h"
#include "testsupport/text.h"

namespace {

namespace fs = std::filesystem;
using kestovan::testsupport::FileText;

struct CliResult {
  int exit_code = -1;  // -1 when ended by a signal
  int signal = 0;
  std::string out, err;
};

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home());
    fs::create_directories(work());
    fs::create_directories(dir_ / "user");
  }

  std::string home() const { return dir_ / "home"; }
  std::string work() const { return dir_ / "work"; }

  CliResult Cli(const std::vector<std::string>& args,
                const std::map<std::string, std::string>& extra_env = {}) {
    std::map<std::string, std::string> env{{"KESTOVAN_HOME", home()},
                                           {"HOME", dir_ / "user"},
                                           {"KESTOVAN_LANG", "en"},
                                           {"LANG", "C"},
                                           {"PATH", "/usr/bin:/bin"}};
    if (const char* asan = std::getenv("ASAN_OPTIONS")) env["ASAN_OPTIONS"] = asan;
    for (const auto& [k, v] : extra_env) env[k] = v;
    std::vector<std::string> env_lines;
    for (const auto& [k, v] : env) env_lines.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& line : env_lines) envp.push_back(line.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_text{KESTOVAN_CLI_PATH};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    const std::string out_path = dir_ / "out.txt", err_path = dir_ / "err.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addchdir_np(&actions, work().c_str());
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    CliResult result;
    if (rc != 0) {
      ADD_FAILURE() << "cannot start " << argv[0];
      return result;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    result.out = FileText(out_path);
    result.err = FileText(err_path);
    return result;
  }

  std::vector<fs::path> CrashReports() {
    std::vector<fs::path> reports;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(home() + "/crash-reports", ec)) {
      reports.push_back(entry.path());
    }
    return reports;
  }

  kestovan::testsupport::TempDir dir_{"kestovan-cli-e2e-"};
};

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
  if (r.err.find("not available in this build") != std::string::npos) {
    GTEST_SKIP() << "runtime assembly is not complete in this build: " << r.err;
  }
  // No provider is configured in the private home: the build fails, reported in the record.
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.out.find("\"is_error\":true"), std::string::npos) << r.out;
}

// The scripted model vendor as a program on 127.0.0.1: started with a script, its port read from
// its first output line, stopped with SIGTERM.
class ScriptedVendor {
 public:
  ScriptedVendor(const fs::path& script, const fs::path& requests) {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::string bin = KESTOVAN_TESTVENDOR_PATH, a1 = script, a2 = requests;
    char* argv[] = {bin.data(), a1.data(), a2.data(), nullptr};
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string line;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    close(fds[0]);
    port_ = line;
  }
  ~ScriptedVendor() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  const std::string& port() const { return port_; }

 private:
  pid_t pid_ = 0;
  std::string port_;
};

// A one-shot run answers a task end to end: the configured model on 127.0.0.1 calls write_file,
// the file is written, the answer printed, and the session's transcript is on disk.
TEST_F(CliTest, OneShotRunEditsAFileThroughAToolCallAndSavesItsTranscript) {
  fs::create_directories(fs::path(work()) / ".git");
  const fs::path script = dir_ / "script.json", requests = dir_ / "requests.jsonl";
  std::ofstream(script) << R"({"/v1/chat/completions": [
    {"chat": [{"tool_call": {"index": 0, "id": "c1", "name": "write_file",
                             "arguments": "{\"path\":\"b.txt\",\"content\":\"written by the agent\\n\"}"}},
              {"finish": "tool_calls"}, {"done": true}]},
    {"chat": [{"text": "I wrote b.txt."}, {"finish": "stop", "usage": {"prompt": 100, "completion": 10}},
              {"done": true}]}]})";
  ScriptedVendor vendor(script, requests);
  ASSERT_FALSE(vendor.port().empty());
  std::ofstream(fs::path(home()) / "config.toml")
      << "default_model = \"local/m1\"\n\n[[providers]]\nname = \"local\"\nkind = \"openai\"\n"
      << "base_url = \"http://127.0.0.1:" << vendor.port() << "/v1\"\nmodel = \"m1\"\n"
      << "api_key = \"test-key\"\n";

  auto r = Cli({"run", "-y", "create b.txt"});
  EXPECT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_EQ(FileText(fs::path(work()) / "b.txt"), "written by the agent\n");
  EXPECT_NE(r.out.find("I wrote b.txt."), std::string::npos) << r.out;

  // The first request offered the file tools; the transcript holds the call and the answer.
  const std::string recorded = FileText(requests);
  ASSERT_FALSE(recorded.empty());
  const std::string first = recorded.substr(0, recorded.find('\n'));
  EXPECT_NE(first.find("write_file"), std::string::npos);
  std::string transcript;
  for (const auto& entry : fs::recursive_directory_iterator(home())) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 6 && name.ends_with(".jsonl") && !name.ends_with(".events.jsonl")) {
      transcript = FileText(entry.path());
    }
  }
  EXPECT_NE(transcript.find("write_file"), std::string::npos) << transcript;
  EXPECT_NE(transcript.find("I wrote b.txt."), std::string::npos) << transcript;
}

TEST_F(CliTest, CommandsOfLaterBuildsAreNotAvailable) {
  auto r = Cli({"--model", "m"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "chat: not available in this build\n");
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

  struct Case {
    const char* how;
    int signal;
    std::string error;
  };
  for (const Case& c : {Case{"segv", SIGSEGV, "error: signal SIGSEGV\n"},
                        Case{"abort", SIGABRT, "error: signal SIGABRT\n"},
                        Case{"throw", SIGABRT, "error: uncaught exception: "}}) {
    SCOPED_TRACE(c.how);
    fs::remove_all(home() + "/crash-reports");
    r = Cli({"__crash-test"}, {{"KESTOVAN_TEST_CRASH", c.how}});
    EXPECT_EQ(r.signal, c.signal);
    auto reports = CrashReports();
    ASSERT_EQ(reports.size(), 1u);
    std::string text = FileText(reports[0]);
    EXPECT_EQ(text.rfind("kind: crash\nversion: v1.19.3\n" + c.error, 0), 0u) << text;
    EXPECT_NE(text.find("\nstack:\n"), std::string::npos);
    if (std::string(c.how) == "throw") {
      EXPECT_NE(text.find("crash test"), std::string::npos);
    }
  }
}

}  // namespace
