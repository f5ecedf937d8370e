// The built desktop program in its ask-pass helper mode, as the system ssh client runs it: the
// prompt as the only argument, the capability in the environment, the answer on standard output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "desktop/remote_askpass.h"
#include "testsupport/spawn.h"
#include "testsupport/temp_dir.h"

namespace kestovan::desktop {
namespace {

using namespace std::chrono_literals;

struct ProgramRun {
  int status = -1;
  std::string out;
  std::string err;
  // Whether the program left its home folder empty (a normal start makes its state folder).
  bool home_untouched = false;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs the desktop program with args and exactly env (plus a home of its own and the sanitizer
// options of this test). A normal start would also end with 1 here (no display), but it writes
// to standard error and makes its state folder, where the helper mode does neither.
ProgramRun runDesktop(const std::vector<std::string>& args, std::vector<std::string> env) {
  testsupport::TempDir home("kestovan-askpass-home-");
  testsupport::TempDir scratch("kestovan-askpass-");
  const std::string err_path = scratch / "stderr";
  env.push_back("HOME=" + home.path());
  env.push_back("XDG_CONFIG_HOME=" + home.path());
  env.push_back("XDG_DATA_HOME=" + home.path());
  env.push_back("XDG_RUNTIME_DIR=" + home.path());
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (auto v = base::env::Lookup(name)) env.push_back(std::string(name) + "=" + *v);
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  std::vector<std::string> argv = {KESTOVAN_DESKTOP_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  const pid_t pid = testsupport::SpawnProgram(
      argv, env, "/",
      [&](posix_spawn_file_actions_t* a) {
        posix_spawn_file_actions_addopen(a, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(a, fds[1], 1);
        posix_spawn_file_actions_addopen(a, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
      },
      false);
  ::close(fds[1]);
  ProgramRun r;
  char buf[4096];
  while (pid > 0) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    r.out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (pid <= 0) return r;
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.err = readFile(err_path);
  r.home_untouched = std::filesystem::is_empty(home.path());
  return r;
}

// The environment ssh gives its ask-pass program for broker b (DISPLAY as the transport sets it).
std::vector<std::string> helperEnv(const RemoteAskPassBroker& b) {
  auto env = b.SSHEnvironment(KESTOVAN_DESKTOP_PATH);
  EXPECT_TRUE(env);
  std::vector<std::string> out = env ? *env : std::vector<std::string>{};
  out.push_back("DISPLAY=kestovan-askpass");
  return out;
}

std::vector<std::string> replaced(std::vector<std::string> env, const std::string& entry) {
  const std::string name = entry.substr(0, entry.find('=') + 1);
  for (std::string& e : env) {
    if (e.starts_with(name)) e = entry;
  }
  return env;
}

TEST(AskPassHelperProgram, RefusesWithExitOneAndNothingPrinted) {
  std::mutex mu;
  std::vector<RemoteAskPassPrompt> asked;
  auto broker = StartRemoteAskPassBroker(
      base::Background(), 60s, [&](const base::Context&, const RemoteAskPassPrompt& p) {
        std::lock_guard lock(mu);
        asked.push_back(p);
        return base::Result<RemoteAskPassAnswer>(RemoteAskPassAnswer{true, "s3cret"});
      });
  ASSERT_TRUE(broker);
  const std::vector<std::string> env = helperEnv(**broker);
  const std::string past = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              (base::RealClock().Now() - 1s).time_since_epoch())
                                              .count());
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> env;
  };
  const std::vector<Case> cases = {
      {"no argument", {}, env},
      {"two arguments", {"Password:", "extra"}, env},
      {"expired capability",
       {"Password:"},
       replaced(env, "KESTOVAN_REMOTE_ASKPASS_DEADLINE_UNIX_MS=" + past)},
      {"ipv6 endpoint",
       {"Password:"},
       replaced(env, "KESTOVAN_REMOTE_ASKPASS_ENDPOINT=[::1]:4000")},
      {"foreign endpoint",
       {"Password:"},
       replaced(env, "KESTOVAN_REMOTE_ASKPASS_ENDPOINT=10.0.0.5:4000")},
      {"wrong key",
       {"Password:"},
       replaced(env, "KESTOVAN_REMOTE_ASKPASS_KEY=" + std::string(43, 'A'))},
      {"changed host key", {"WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!"}, env},
  };
  for (const Case& c : cases) {
    const ProgramRun r = runDesktop(c.args, c.env);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_TRUE(r.home_untouched) << c.name;
  }
  // Neither the bad requests nor the changed key reached the handler.
  std::lock_guard lock(mu);
  EXPECT_TRUE(asked.empty());
}

TEST(AskPassHelperProgram, PrintsTheBrokersAnswerWithALineFeed) {
  std::mutex mu;
  std::vector<RemoteAskPassPrompt> asked;
  auto broker = StartRemoteAskPassBroker(
      base::Background(), 60s, [&](const base::Context&, const RemoteAskPassPrompt& p) {
        std::lock_guard lock(mu);
        asked.push_back(p);
        return base::Result<RemoteAskPassAnswer>(
            RemoteAskPassAnswer{true, p.Kind == kAskPassPassword ? "s3cret" : "no"});
      });
  ASSERT_TRUE(broker);
  const std::vector<std::string> env = helperEnv(**broker);

  const ProgramRun password = runDesktop({"dev@devbox's password: "}, env);
  EXPECT_EQ(password.status, 0);
  EXPECT_EQ(password.out, "s3cret\n");

  const ProgramRun confirm = runDesktop(
      {"The authenticity of host 'devbox (10.0.0.5)' can't be established.\nAre you sure you "
       "want to continue connecting (yes/no/[fingerprint])? "},
      env);
  EXPECT_EQ(confirm.status, 0);
  EXPECT_EQ(confirm.out, "yes\n");

  std::lock_guard lock(mu);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].Kind, kAskPassPassword);
  EXPECT_EQ(asked[0].Message, "dev@devbox's password:");
  EXPECT_EQ(asked[1].Kind, kAskPassHostKeyConfirm);
}

}  // namespace
}  // namespace kestovan::desktop
