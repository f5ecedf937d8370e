// The review command of the built program against the scripted model vendor: a real repository
// with one change, the task the model receives, the answer printed exactly as returned, and the
// review skill's shell command run inside the bash sandbox (a pid namespace of its own) where
// bubblewrap can run.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "cli_harness.h"
#include "sandbox/confine.h"

namespace kestovan::clitest {
namespace {

using nlohmann::json;

// The model reads the namespace pids of its shell, then answers without a final line feed.
constexpr std::string_view kReviewE2EScript = R"({"/v1/chat/completions": [
  {"chat": [{"tool_call": {"index": 0, "id": "c1", "name": "bash",
                           "arguments": "{\"command\":\"grep NSpid /proc/self/status\"}"}},
            {"finish": "tool_calls"}, {"done": true}]},
  {"chat": [{"text": "Verdict: ship it."}, {"finish": "stop"}, {"done": true}]}]})";

// The last pid of the "NSpid:" line in text (the pid in the innermost namespace); -1 without one.
long reviewE2EInnerPid(const std::string& text) {
  const size_t at = text.find("NSpid:");
  if (at == std::string::npos) return -1;
  std::istringstream line(text.substr(at + 6, text.find('\n', at) - at - 6));
  long pid = -1;
  for (long p; line >> p;) pid = p;
  return pid;
}

class ReviewE2ETest : public VendorTest {
 protected:
  // Git with the test's private home and neither the developer's nor the system's configuration.
  void Git(const std::string& args) {
    const std::string cmd =
        "HOME='" + dir_ / "user" + "' GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 git -C '" +
        work() + "' -c user.name=t -c user.email=t@example.test " + args + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
};

TEST_F(ReviewE2ETest, ReviewsAChangeWithItsShellInTheSandbox) {
  StartVendor(kReviewE2EScript);
  fs::remove_all(fs::path(work()) / ".git");  // a real repository in place of the marker
  Git("init -q");
  std::ofstream(fs::path(work()) / "a.txt") << "one\n";
  Git("add a.txt");
  Git("commit -q -m first");
  std::ofstream(fs::path(work()) / "a.txt") << "two\n";

  CliResult r = Cli({"review", "--instructions", "Check the wording."});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Verdict: ship it.");
  ASSERT_TRUE(vendor_->WaitForRequests(2));

  auto body = [&](size_t i) {
    return json::parse(json::parse(vendor_->Requests().at(i))["body"].get<std::string>());
  };
  std::string task, shell;
  const json first = body(0), second = body(1);
  for (const auto& m : first["messages"]) {
    if (m["role"] == "user") task = m["content"];
  }
  for (const auto& m : second["messages"]) {
    if (m["role"] == "tool") shell = m["content"];
  }
  EXPECT_TRUE(InOrder(task, {"Review the following changes. Check the wording. The diff is:\n\n"
                             "```diff\ndiff --git a/a.txt b/a.txt\n",
                             "-one\n+two\n\n```"}));
  // Where bubblewrap runs, the command ran in a pid namespace of its own, right after its init.
  const auto& bwrap = sandbox::HostBwrap();
  if (!bwrap || !bwrap->own_proc) {
    GTEST_SKIP() << "bubblewrap cannot start a sandbox with its own /proc here; the shell's "
                    "confinement is not checked";
  }
  const long pid = reviewE2EInnerPid(shell);
  EXPECT_GT(pid, 0) << shell;
  EXPECT_LT(pid, 10) << shell;
}

}  // namespace
}  // namespace kestovan::clitest
