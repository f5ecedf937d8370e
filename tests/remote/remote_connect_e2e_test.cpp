// "remote connect/open", "remote serve" and "remote fs" between real processes: the built program
// on this side, an OpenSSH server of the test's own on 127.0.0.1 whose sessions run with a private
// home (the remote side), the program uploaded there by the serve bootstrap, and the serve's page
// opened in Debian's chromium through the tunnel the connect keeps.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/env.h"
#include "netclient/netclient.h"  // test_support.h names its types
#include "netclient/test_support.h"
#include "testsupport/spawn.h"
#include "testsupport/sshd.h"
#include "testsupport/temp_dir.h"
#include "testsupport/text.h"

namespace kestovan {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using netclient::testing::FreePort;
using netclient::testing::WaitUntil;
using testsupport::FileText;

void connectWriteFile(const fs::path& p, const std::string& data,
                      fs::perms mode = fs::perms(0644)) {
  testsupport::WriteFile(p, data);
  fs::permissions(p, mode);
}

// The first bytes a loopback port answers with (an SSH server's banner line).
std::string connectBanner(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  timeval tv{10, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    char buf[256];
    const ssize_t n = ::read(s, buf, sizeof buf);
    if (n > 0) out.assign(buf, static_cast<size_t>(n));
  }
  ::close(s);
  return out;
}

// One run of the built program, its standard output and error in files of the test.
class cliProcess {
 public:
  cliProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
             const fs::path& dir) {
    static int n = 0;
    const std::string stem = "cli-" + std::to_string(++n);
    out_ = dir / (stem + ".out");
    err_ = dir / (stem + ".err");
    std::vector<std::string> argv = {KESTOVAN_CLI_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = testsupport::SpawnProgram(
        std::move(argv), base::env::ToEnviron(env), dir.string(),
        [this](posix_spawn_file_actions_t* fa) {
          posix_spawn_file_actions_addopen(fa, 0, "/dev/null", O_RDONLY, 0);
          posix_spawn_file_actions_addopen(fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
          posix_spawn_file_actions_addopen(fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        },
        false);
  }
  ~cliProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  std::string Out() const { return FileText(out_); }
  std::string Err() const { return FileText(err_); }
  std::string Both() const { return Out() + Err(); }

  // The exit code (128 + signal when killed), waiting at most limit; -1 when it still runs.
  int Wait(std::chrono::seconds limit = 120s) {
    if (exited_) return code_;
    WaitUntil(
        [&] {
          int status = 0;
          if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
          exited_ = true;
          code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          return true;
        },
        limit);
    return exited_ ? code_ : -1;
  }
  int Interrupt() {
    ::kill(pid_, SIGINT);
    return Wait(30s);
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int code_ = -1;
  fs::path out_, err_;
};

class RemoteConnectE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(remote_home());
    fs::create_directories(local_home());
    fs::create_directories(user_home() / ".ssh");
    fs::create_directories(bin());
    fs::create_directories(files());
    testsupport::SshdOptions o;
    o.ForceHome = remote_home();
    // No program of ours on the remote search path, and an npm that fails at once: the upload
    // is what installs the program.
    o.ForceEnv = {"PATH=/usr/local/bin:/usr/bin:/bin", "npm_config_registry=http://127.0.0.1:9/",
                  "npm_config_fetch_retries=0"};
    sshd_ = std::make_unique<testsupport::Sshd>(o);
    // The host's own configuration: a model behind a closed loopback port (the serve needs one
    // to start; nothing here asks it anything).
    fs::create_directories(remote_home() / ".kestovan");
    connectWriteFile(remote_home() / ".kestovan/config.toml",
                     "default_model = \"local/m1\"\n\n[[providers]]\nname = \"local\"\n"
                     "kind = \"openai\"\nbase_url = \"http://127.0.0.1:9/v1\"\nmodel = \"m1\"\n"
                     "api_key = \"test-key\"\n",
                     fs::perms(0600));
    connectWriteFile(user_home() / ".ssh/known_hosts",
                     sshd_->KnownHostsName() + " " + sshd_->HostKeyLine() + "\n", fs::perms(0600));
    writeConfig("");
    env_ = base::env::Snapshot();
    env_.erase("SSH_AUTH_SOCK");
    env_.erase("XDG_RUNTIME_DIR");
    env_["TMPDIR"] = dir_.path();
    env_["KESTOVAN_HOME"] = local_home();
    env_["HOME"] = user_home();
    env_["KESTOVAN_LANG"] = "en";
    env_["PATH"] = bin().string() + ":/usr/bin:/bin";
  }

  void TearDown() override {
    if (serve_started_) {
      cliProcess stop({"remote", "serve", "stop", "box"}, env_, dir_.path());
      EXPECT_EQ(stop.Wait(), 0) << stop.Both();
    }
    sshd_.reset();
  }

  fs::path remote_home() const { return fs::path(dir_.path()) / "remote-home"; }
  fs::path local_home() const { return fs::path(dir_.path()) / "local-home"; }
  fs::path user_home() const { return fs::path(dir_.path()) / "user"; }
  fs::path bin() const { return fs::path(dir_.path()) / "bin"; }
  fs::path files() const { return fs::path(dir_.path()) / "files"; }

  // The host "box" registered with the test's key, the upload install and the given extra lines.
  void writeConfig(const std::string& extra) {
    connectWriteFile(local_home() / "config.toml",
                     "[[remote.hosts]]\n"
                     "name = \"box\"\n"
                     "host = \"127.0.0.1\"\n"
                     "port = " +
                         std::to_string(sshd_->Port()) +
                         "\n"
                         "user = \"" +
                         sshd_->User() +
                         "\"\n"
                         "identity_file = \"" +
                         sshd_->ClientKeyPath() +
                         "\"\n"
                         "serve_install = \"upload\"\n" +
                         extra,
                     fs::perms(0600));
  }

  std::unique_ptr<cliProcess> start(const std::vector<std::string>& args) {
    return std::make_unique<cliProcess>(args, env_, dir_.path());
  }
  // Runs a short command to its end.
  std::pair<int, std::string> run(const std::vector<std::string>& args,
                                  std::string* err = nullptr) {
    cliProcess p(args, env_, dir_.path());
    const int code = p.Wait();
    if (err) *err = p.Err();
    return {code, p.Out()};
  }

  // Waits for the connect's URL line (while it runs); the URL.
  std::string waitReady(cliProcess& p) {
    const std::string prefix = "remote serve ready: ";
    std::string url;
    WaitUntil(
        [&] {
          const std::string out = p.Out();
          const size_t at = out.find(prefix);
          const size_t end = at == std::string::npos ? at : out.find('\n', at);
          if (end == std::string::npos) return p.Wait(0s) >= 0;
          url = out.substr(at + prefix.size(), end - at - prefix.size());
          return true;
        },
        180s);
    if (!url.empty()) serve_started_ = true;
    return url;
  }

  // The serve logs on the host, for failure messages.
  std::string remoteLogs() const {
    std::string out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(remote_home() / ".kestovan/remote", ec)) {
      if (e.path().extension() == ".log") out += FileText(e.path());
    }
    return out;
  }

  // The page's first navigation in chromium: {"status", "url", "body"}.
  nlohmann::json browse(const std::string& url) {
    static int n = 0;
    const fs::path profile = fs::path(dir_.path()) / ("profile-" + std::to_string(++n));
    auto result = testsupport::RunCommand(
        {KESTOVAN_NODE, KESTOVAN_OPEN_URL_SCRIPT, url, profile.string()},
        {"KESTOVAN_CHROMIUM=" KESTOVAN_CHROMIUM, "KESTOVAN_NPM_DIR=" KESTOVAN_NPM_DIR});
    EXPECT_EQ(result.Status, 0) << result.Output;
    const size_t brace = result.Output.rfind("\n{");
    const std::string line = result.Output.substr(brace == std::string::npos ? 0 : brace + 1);
    auto j = nlohmann::json::parse(line, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << result.Output;
    return j;
  }

  testsupport::TempDir dir_;
  std::unique_ptr<testsupport::Sshd> sshd_;
  std::map<std::string, std::string> env_;
  bool serve_started_ = false;
};

std::string tokenOf(const std::string& url) {
  const size_t at = url.find("?token=");
  return at == std::string::npos ? "" : url.substr(at + 7);
}

TEST_F(RemoteConnectE2E, ConnectServesThePageAndASecondConnectReusesTheServe) {
  auto first = start({"remote", "connect", "box"});
  const std::string url = waitReady(*first);
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << first->Both() << remoteLogs();
  const std::string token = tokenOf(url);
  ASSERT_EQ(token.size(), 64u) << url;
  ASSERT_TRUE(WaitUntil(
      [&] { return first->Err().find("Press Ctrl-C to disconnect") != std::string::npos; }, 10s));
  const std::string steps = first->Err();
  for (const char* step : {"connecting to box…\n", "connected to box\n", "remote serve: detect \n",
                           "remote serve: install upload\n", "remote serve: launch",
                           "remote serve: ready 127.0.0.1:"}) {
    EXPECT_NE(steps.find(step), std::string::npos) << step << "\n" << steps;
  }

  nlohmann::json page = browse(url);
  EXPECT_EQ(page.value("status", 0), 200) << page.dump();
  // The token went into a cookie and out of the address.
  EXPECT_EQ(page.value("url", "").find("token="), std::string::npos) << page.dump();
  const std::string base = url.substr(0, url.find("/?token="));
  nlohmann::json refused = browse(base + "/?token=wrong" + token.substr(5));
  EXPECT_EQ(refused.value("status", 0), 401) << refused.dump();

  EXPECT_EQ(first->Interrupt(), 0) << first->Both();
  EXPECT_NE(first->Err().find("\ndisconnected (remote serve keeps running)\n"), std::string::npos)
      << first->Err();
  EXPECT_EQ(first->Err().find("error:"), std::string::npos) << first->Err();

  // The serve outlived the connection.
  auto [code, status] = run({"remote", "serve", "status", "box"});
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(status.starts_with("pid=")) << status;
  EXPECT_NE(status.find(" alive=true workspace="), std::string::npos) << status;

  auto second = start({"remote", "connect", "box"});
  const std::string again = waitReady(*second);
  EXPECT_EQ(tokenOf(again), token) << second->Both();
  EXPECT_NE(second->Err().find("remote serve: reuse 127.0.0.1:"), std::string::npos)
      << second->Err();
  EXPECT_EQ(second->Err().find("remote serve: launch"), std::string::npos) << second->Err();
  EXPECT_EQ(browse(again).value("status", 0), 200);
  EXPECT_EQ(second->Interrupt(), 0) << second->Both();

  // A tunnel port that is taken fails the connect (the serve stays).
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::string err;
  auto [busy_code, busy] =
      run({"remote", "connect", "box", "--local-port", std::to_string(ntohs(a.sin_port))}, &err);
  ::close(taken);
  EXPECT_EQ(busy_code, 1) << err;
  EXPECT_EQ(busy, "");
  EXPECT_NE(err.find("\nerror: "), std::string::npos) << err;

  // No count (0) is the default 200 lines: here the whole log of the serve.
  const std::string log = remoteLogs();
  ASSERT_FALSE(log.empty());
  auto [logs_code, logs] = run({"remote", "serve", "logs", "box", "-n", "0"}, &err);
  EXPECT_EQ(logs_code, 0) << err;
  EXPECT_EQ(logs, log);
  std::tie(logs_code, logs) = run({"remote", "serve", "logs", "box", "-n", "1"}, &err);
  EXPECT_EQ(logs_code, 0) << err;
  EXPECT_TRUE(log.ends_with(logs) && logs.find('\n') == logs.size() - 1) << logs;

  auto [stop_code, stopped] = run({"remote", "serve", "stop", "box"}, &err);
  EXPECT_EQ(stop_code, 0) << err;
  EXPECT_EQ(stopped, "serve stopped\n");
  serve_started_ = false;
  EXPECT_EQ(run({"remote", "serve", "status", "box"}),
            (std::pair<int, std::string>{0, "no serve recorded for this workspace\n"}));
  EXPECT_EQ(run({"remote", "serve", "stop", "box"}),
            (std::pair<int, std::string>{0, "serve stopped\n"}));

  auto [bad, nothing] = run({"remote", "serve", "restart", "box"}, &err);
  EXPECT_EQ(bad, 2);
  EXPECT_EQ(err, "unknown serve action \"restart\"\n");
}

TEST_F(RemoteConnectE2E, OpenHandsTheBrowserAPrivatePageNotTheURL) {
  // The system's handler as a script that records what it was given.
  const fs::path record = files() / "xdg-open.record";
  connectWriteFile(bin() / "xdg-open",
                   "#!/bin/sh\n"
                   "{ printf 'args=%s\\n' \"$*\"; stat -c 'mode=%a' \"$1\";\n"
                   "  stat -c 'dirmode=%a' \"$(dirname \"$1\")\"; cat \"$1\"; } > '" +
                       record.string() + ".tmp'\nmv '" + record.string() + ".tmp' '" +
                       record.string() + "'\n",
                   fs::perms(0755));

  auto open = start({"remote", "open", "box"});
  const std::string url = waitReady(*open);
  ASSERT_FALSE(url.empty()) << open->Both() << remoteLogs();
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(record); }, 30s)) << open->Both();
  const std::string seen = FileText(record);
  // The handler got a file's path; the URL with its token is only inside the page.
  EXPECT_EQ(seen.substr(0, seen.find('\n')).find("token"), std::string::npos) << seen;
  EXPECT_NE(seen.find("url=" + url + "\">"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\nmode=600\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\ndirmode=700\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("<a href=\"" + url + "\">"), std::string::npos) << seen;
  const fs::path page = seen.substr(5, seen.find('\n') - 5);
  EXPECT_EQ(page.parent_path().parent_path(), fs::path(dir_.path())) << page;
  // A browser given the page lands on the serve.
  nlohmann::json landed = browse("file://" + page.string());
  EXPECT_EQ(landed.value("status", 0), 200) << landed.dump();
  EXPECT_TRUE(landed.value("url", "").starts_with(url.substr(0, url.find("/?token=")) + "/"))
      << landed.dump();
  EXPECT_EQ(open->Interrupt(), 0) << open->Both();
  // Ended before its minute was over: the page and its folder went with the program.
  EXPECT_FALSE(fs::exists(page.parent_path())) << page;
}

TEST_F(RemoteConnectE2E, NoServeKeepsTheConfiguredForwardsUntilInterrupted) {
  const int port = FreePort();
  // A local forward to the test's sshd as reached from the host: its banner comes back.
  writeConfig("\n[[remote.hosts.forwards]]\ntype = \"local\"\nbind = \"" + std::to_string(port) +
              "\"\ntarget = \"127.0.0.1:" + std::to_string(sshd_->Port()) + "\"\n");
  auto connect = start({"remote", "connect", "--no-serve", "box"});
  ASSERT_TRUE(WaitUntil(
      [&] { return connect->Err().find("Press Ctrl-C to disconnect") != std::string::npos; }, 60s))
      << connect->Both();
  EXPECT_TRUE(connectBanner(port).starts_with("SSH-2.0-")) << connect->Both();
  EXPECT_EQ(connect->Interrupt(), 0) << connect->Both();
  EXPECT_EQ(connect->Out(), "");
  EXPECT_EQ(connect->Err().find("remote serve:"), std::string::npos) << connect->Err();
  EXPECT_NE(connect->Err().find("disconnected (remote serve keeps running)\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(remote_home() / ".kestovan/remote")) << "no serve was bootstrapped";
}

TEST_F(RemoteConnectE2E, FilesGoUpAndComeBackAndAFailedGetKeepsTheLocalFile) {
  std::string payload(3 << 20, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 131 % 251);
  connectWriteFile(files() / "payload.bin", payload);
  fs::create_directories(remote_home() / "shelf/sub");

  std::string err;
  auto [put_code, put] = run(
      {"remote", "fs", "put", (files() / "payload.bin").string(), "box:shelf/payload.bin"}, &err);
  EXPECT_EQ(put_code, 0) << err;
  EXPECT_EQ(put, "uploaded " + (files() / "payload.bin").string() +
                     " -> shelf/payload.bin (3145728 bytes)\n");
  EXPECT_EQ(FileText(remote_home() / "shelf/payload.bin"), payload);

  auto [ls_code, listing] = run({"remote", "fs", "ls", "box:shelf"}, &err);
  EXPECT_EQ(ls_code, 0) << err;
  std::vector<std::string> names;
  for (size_t at = 0, nl; (nl = listing.find('\n', at)) != std::string::npos; at = nl + 1) {
    names.push_back(listing.substr(at, nl - at));
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"payload.bin", "sub/"})) << listing;

  const fs::path back = files() / "back.bin";
  auto [get_code, got] = run({"remote", "fs", "get", "box:shelf/payload.bin", back.string()}, &err);
  EXPECT_EQ(get_code, 0) << err;
  EXPECT_EQ(got, "wrote " + back.string() + " (3145728 bytes)\n");
  EXPECT_EQ(FileText(back), payload);

  // "/" names no local file: the get tries "/" itself and fails.
  auto [root_code, root] = run({"remote", "fs", "get", "box:/"}, &err);
  EXPECT_EQ(root_code, 1);
  EXPECT_EQ(err, "error: create /: is a directory\n");

  // A download that fails leaves the file that was there, and nothing beside it.
  connectWriteFile(files() / "keep.txt", "precious\n");
  auto [miss_code, missed] =
      run({"remote", "fs", "get", "box:shelf/absent", (files() / "keep.txt").string()}, &err);
  EXPECT_EQ(miss_code, 1);
  EXPECT_EQ(missed, "");
  EXPECT_TRUE(err.starts_with("error: ")) << err;
  EXPECT_EQ(FileText(files() / "keep.txt"), "precious\n");
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(files())) ++entries;
  EXPECT_EQ(entries, 3u);  // payload.bin, back.bin, keep.txt
}

}  // namespace
}  // namespace kestovan
