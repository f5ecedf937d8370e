#include "cli/remote_connect.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "cli/remote_testing.h"
#include "i18n/i18n.h"
#include "netclient/https_fake_testing.h"
#include "releaseasset/release_testing.h"
#include "remote/client.h"
#include "remote/forward/forward.h"
#include "testsupport/sshd.h"
#include "testsupport/temp_dir.h"
#include "testsupport/text.h"

namespace kestovan::cli {
namespace {

namespace fs = std::filesystem;

using connectCaptured = testing::remoteCapturedStream;

// A private home with the given user configuration, English texts.
class connectHome {
 public:
  explicit connectHome(const std::string& config_toml,
                       std::map<std::string, std::string> extra = {}) {
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "user");
    testsupport::WriteFile(dir_ / "home/config.toml", config_toml);
    extra["KESTOVAN_HOME"] = dir_ / "home";
    extra["HOME"] = dir_ / "user";
    extra["PATH"] = "/usr/bin:/bin";
    env_.emplace(std::move(extra));
    i18n::DetectLanguage("en");
  }

  fs::path userHome() const { return dir_ / "user"; }

 private:
  testsupport::TempDir dir_;
  std::optional<base::env::ScopedOverride> env_;
};

TEST(RemoteConnectArgsTest, NameAndOptionsInAnyOrder) {
  struct Case {
    ArgList args;
    std::optional<remoteConnectArgs> want;  // none: a usage error
  };
  const remoteConnectArgs plain{.name = "h"};
  auto with = [](auto change) {
    remoteConnectArgs a{.name = "h"};
    change(a);
    return a;
  };
  const std::vector<Case> cases = {
      {{"connect", "h"}, plain},
      {{"connect", "h", "--open"}, with([](auto& a) { a.open = true; })},
      {{"connect", "--open", "h"}, with([](auto& a) { a.open = true; })},
      {{"open", "h"}, with([](auto& a) { a.open = true; })},
      {{"open", "-open=false", "h"}, plain},
      {{"connect", "--no-serve", "h"}, with([](auto& a) { a.no_serve = true; })},
      {{"connect", "h", "--forward-only"}, with([](auto& a) { a.no_serve = true; })},
      {{"connect", "--workspace", "/srv/w", "h", "--local-port=8080"}, with([](auto& a) {
         a.workspace = "/srv/w";
         a.local_port = 8080;
       })},
      {{"connect"}, std::nullopt},
      {{"connect", "a", "b"}, std::nullopt},
      {{"connect", "--open"}, std::nullopt},
      {{"connect", "--bogus", "h"}, std::nullopt},
      {{"connect", "h", "--local-port", "x"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    connectCaptured err;
    auto got = parseRemoteConnectArgs(c.args, err.get());
    ASSERT_EQ(got.has_value(), c.want.has_value()) << err.Text();
    if (!got) {
      EXPECT_FALSE(err.Text().empty());
      continue;
    }
    EXPECT_EQ(got->name, c.want->name);
    EXPECT_EQ(got->workspace, c.want->workspace);
    EXPECT_EQ(got->local_port, c.want->local_port);
    EXPECT_EQ(got->open, c.want->open);
    EXPECT_EQ(got->no_serve, c.want->no_serve);
    EXPECT_EQ(err.Text(), "");
  }
  connectCaptured err;
  EXPECT_FALSE(parseRemoteConnectArgs({"connect", "a", "--open", "b"}, err.get()));
  EXPECT_EQ(err.Text(), "usage: kestovan remote connect <name> [flags]\n");
}

TEST(RemoteConnectPrintersTest, StatusAndStepLines) {
  i18n::DetectLanguage("en");
  using remote::Status;
  struct Case {
    Status status;
    int attempt;
    base::Error err;
    std::string want;
  };
  const std::vector<Case> cases = {
      {Status::kIdle, 0, {}, ""},
      {Status::kConnecting, 0, {}, "connecting to box…\n"},
      {Status::kConnected, 0, {}, "connected to box\n"},
      {Status::kReconnecting, 3, {}, "reconnecting to box (attempt 3)…\n"},
      {Status::kDegraded, 1, base::NewError("forward: x"),
       "connected to box, but some forwards are down\n"},
      {Status::kStopped, 2, {}, ""},
      {Status::kStopped, 2, base::NewError("remote: host key mismatch"),
       "error: remote: host key mismatch\n"},
      {static_cast<Status>(9), 0, {}, ""},
  };
  for (const Case& c : cases) {
    remote::StatusEvent ev{
        .Host = "10.0.0.5", .Status = c.status, .Attempt = c.attempt, .Err = c.err};
    connectCaptured err;
    remotePrintStatus(err.get(), "box", ev);
    EXPECT_EQ(err.Text(), c.want) << static_cast<int>(c.status);
  }
  EXPECT_EQ(remoteStepLine("reuse", "127.0.0.1:4100"), "remote serve: reuse 127.0.0.1:4100\n");
  EXPECT_EQ(remoteStepLine("detect", ""), "remote serve: detect \n");

  i18n::DetectLanguage("zh");
  EXPECT_EQ(remoteStepLine("install", "npm"), "远程服务：install npm\n");
  i18n::DetectLanguage("en");
}

TEST(RemoteConnectForwardsTest, ConfiguredEntriesBecomeSpecs) {
  using remote::forward::Direction;
  struct Case {
    config::RemoteForwardEntry entry;
    Direction direction;
    std::string bind;
  };
  const std::vector<Case> cases = {
      {{"local", "8080", "127.0.0.1:80"}, Direction::Local, "127.0.0.1:8080"},
      {{"Remote", "9000", "localhost:3000"}, Direction::Remote, "127.0.0.1:9000"},
      {{"REMOTE", "0.0.0.0:9001", "db:5432"}, Direction::Remote, "0.0.0.0:9001"},
      {{"", "", "db:5432"}, Direction::Local, "127.0.0.1:"},
      {{"sideways", "[::1]:7000", "db:5432"}, Direction::Local, "[::1]:7000"},
  };
  for (const Case& c : cases) {
    const remote::forward::Spec spec = configuredForwardSpec(c.entry);
    EXPECT_EQ(spec.Direction, c.direction) << c.entry.type;
    EXPECT_EQ(spec.BindAddr, c.bind);
    EXPECT_EQ(spec.TargetAddr, c.entry.target);
    EXPECT_EQ(spec.Name, "");
  }
}

TEST(RemoteFSArgsTest, HostPathsLocalNamesAndUsageLines) {
  struct Split {
    std::string arg;
    std::optional<std::pair<std::string, std::string>> want;
  };
  for (const Split& c : std::vector<Split>{
           {"box:/var/log", {{"box", "/var/log"}}},
           {"me@10.0.0.5:rel/file", {{"me@10.0.0.5", "rel/file"}}},
           {"box:a:b", {{"box", "a:b"}}},
           {"box:/", {{"box", "/"}}},
           {":/var/log", std::nullopt},
           {"box:", std::nullopt},
           {"box", std::nullopt},
           {":", std::nullopt},
           {"", std::nullopt},
       }) {
    auto got = splitHostPath(c.arg);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.arg;
    if (got) {
      EXPECT_EQ(got->host, c.want->first);
      EXPECT_EQ(got->path, c.want->second);
    }
  }

  for (const auto& [remote, local] : std::vector<std::pair<std::string, std::string>>{
           {"/var/log/app/", "app"},
           {"/var/log/app.log", "app.log"},
           {"notes.txt", "notes.txt"},
           {"dir//file", "file"},
           {"/", "/"},
           {"///", "/"},
       }) {
    EXPECT_EQ(fsGetLocalPath(remote), local) << remote;
  }

  i18n::DetectLanguage("en");
  const std::string all =
      "usage: kestovan remote fs ls <name>:<path> | get <name>:<remote> [local] | put <local> "
      "<name>:<remote>\n";
  struct Usage {
    ArgList args;
    std::string err;
  };
  for (const Usage& c : std::vector<Usage>{
           {{}, all},
           {{"ls"}, all},
           {{"ls", "box:"}, "usage: kestovan remote fs ls <name>:<path>\n"},
           {{"ls", ":/tmp"}, "usage: kestovan remote fs ls <name>:<path>\n"},
           {{"get", "box"}, "usage: kestovan remote fs get <name>:<remote> [local]\n"},
           {{"get", "box:/a", "b", "c"}, "usage: kestovan remote fs get <name>:<remote> [local]\n"},
           {{"put", "local"}, "usage: kestovan remote fs put <local> <name>:<remote>\n"},
           {{"put", "a", "b", "c"}, "usage: kestovan remote fs put <local> <name>:<remote>\n"},
           {{"put", "a", "box"}, "usage: kestovan remote fs put <local> <name>:<remote>\n"},
           {{"cp", "a"}, "unknown fs action \"cp\"\n"},
       }) {
    connectCaptured out, err;
    EXPECT_EQ(remoteFSCLI(c.args, out.get(), err.get()), 2) << ::testing::PrintToString(c.args);
    EXPECT_EQ(err.Text(), c.err);
    EXPECT_EQ(out.Text(), "");
  }
}

TEST(RemoteFSArgsTest, PutOfAMissingFileFailsBeforeConnecting) {
  connectHome home("");
  connectCaptured out, err;
  // The host does not resolve: reaching for it would fail with another error.
  EXPECT_EQ(remoteFSCLI({"put", "/nonexistent/file.txt", "no-such-host.invalid:/tmp/x"}, out.get(),
                        err.get()),
            1);
  EXPECT_EQ(err.Text(), "error: open /nonexistent/file.txt: no such file or directory\n");
  EXPECT_EQ(out.Text(), "");
}

TEST(RemoteStatusCommandTest, RegisteredHostsAndErrors) {
  connectHome home(R"(
[[remote.hosts]]
name = "full"
host = "example.com"
user = "dev"
workspace = "/srv/app"

[[remote.hosts]]
name = "bare"
host = "example.org"
)");
  struct Case {
    ArgList args;
    int code;
    std::string out, err;
  };
  for (const Case& c : std::vector<Case>{
           {{"full"}, 0, "host full: dev@example.com workspace=/srv/app\n", ""},
           {{"bare", "ignored"}, 0, "host bare: @example.org workspace=\n", ""},
           {{"nope"}, 1, "", "no remote host named \"nope\"\n"},
       }) {
    connectCaptured out, err;
    EXPECT_EQ(remoteStatusCLI(c.args, out.get(), err.get()), c.code);
    EXPECT_EQ(out.Text(), c.out);
    EXPECT_EQ(err.Text(), c.err);
  }
}

TEST(RemoteStatusCommandTest, UnreadableConfigurationIsAnErrorEvenWithoutAName) {
  connectHome home("");
  // A configuration path that cannot be resolved (a link to itself) fails the load.
  const std::string path = base::env::Get("KESTOVAN_HOME") + "/config.toml";
  fs::remove(path);
  fs::create_symlink(path, path);
  for (const ArgList& args : {ArgList{}, ArgList{"full"}}) {
    connectCaptured out, err;
    EXPECT_EQ(remoteStatusCLI(args, out.get(), err.get()), 1);
    EXPECT_TRUE(err.Text().starts_with("error: ")) << err.Text();
    EXPECT_EQ(out.Text(), "");
  }
}

TEST(RemoteServeCommandTest, UsageAndOptionErrorsNeedNoConnection) {
  i18n::DetectLanguage("en");
  for (const ArgList& args : {ArgList{}, ArgList{"status"}}) {
    connectCaptured out, err;
    EXPECT_EQ(remoteServeCLI(args, "v1.2.3", out.get(), err.get()), 2);
    EXPECT_EQ(err.Text(),
              "usage: kestovan remote serve start|stop|status|logs <name> [--workspace PATH] [-n "
              "N]\n");
  }
  connectCaptured out, err;
  EXPECT_EQ(remoteServeCLI({"logs", "box", "-n", "many"}, "v1.2.3", out.get(), err.get()), 2);
  EXPECT_NE(err.Text().find("-n"), std::string::npos) << err.Text();
}

TEST(RemoteOpenTest, PageForwardsToTheEscapedURL) {
  const std::string page = browserRedirectPage("http://127.0.0.1:5/?token=ab&x=\"<y>");
  const std::string escaped = "http://127.0.0.1:5/?token=ab&amp;x=&#34;&lt;y&gt;";
  EXPECT_NE(page.find("<meta http-equiv=\"refresh\" content=\"0; url=" + escaped + "\">"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<a href=\"" + escaped + "\">"), std::string::npos) << page;
  EXPECT_NE(page.find("no-referrer"), std::string::npos);
  EXPECT_EQ(page.find("\"<y>"), std::string::npos);
}

#ifdef KESTOVAN_TEST_ENDPOINTS
// The test-only variables that aim the release download at the fake.
std::map<std::string, std::string> connectReleaseFakeVariables(
    const netclient::testing::HTTPSFake& fake) {
  std::string connect_to;
  for (const std::string& entry : fake.Options().ConnectTo) {
    connect_to += (connect_to.empty() ? "" : ",") + entry;
  }
  return {{"KESTOVAN_TEST_RELEASE_CA_FILE", fake.CAFile()},
          {"KESTOVAN_TEST_RELEASE_CONNECT_TO", connect_to}};
}

// The release download through the configured network settings, against the loopback fake under
// the official names.
TEST(RemoteFetchBinaryTest, DownloadsAndChecksTheReleasedProgram) {
  netclient::testing::HTTPSFake fake;
  ASSERT_TRUE(fake.ready());
  connectHome home("[network]\nproxy_mode = \"off\"\n", connectReleaseFakeVariables(fake));
  const std::string binary =
      "\x7f"
      "ELF-remote-kestovan\n";
  const std::string archive = releaseasset::testing::TarGz({{"kestovan-v1.4.0/kestovan", binary}});
  const std::string folder = "/kestovan/kestovan/releases/download/v1.4.0/";
  fake.Serve(folder + "kestovan-linux-arm64.tar.gz", 200, archive);
  fake.Serve(folder + "SHA256SUMS", 200,
             releaseasset::testing::SumLine(archive, "kestovan-linux-arm64.tar.gz"));

  auto got = fetchRemoteCLIBinary(base::Background(), "v1.4.0", "linux", "arm64");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, binary);

  // A checksum that does not match is refused.
  fake.Serve(folder + "SHA256SUMS", 200,
             releaseasset::testing::SumLine("other bytes", "kestovan-linux-arm64.tar.gz"));
  auto mismatch = fetchRemoteCLIBinary(base::Background(), "v1.4.0", "linux", "arm64");
  ASSERT_FALSE(mismatch);
  EXPECT_NE(mismatch.error().Message().find("SHA-256 mismatch for kestovan-linux-arm64.tar.gz"),
            std::string::npos)
      << mismatch.error().Message();

  auto dev = fetchRemoteCLIBinary(base::Background(), "dev", "linux", "amd64");
  ASSERT_FALSE(dev);
  EXPECT_EQ(dev.error().Message(), "remote CLI download requires a released version, got \"dev\"");
}
#endif

// Every configured forward is tried; the first refusal is the one returned.
TEST(RemoteConnectForwardsTest, AllForwardsAreTriedAndTheFirstErrorReturned) {
  remote::Options o;
  o.Host.Name = "box";
  o.Host.HostName = "127.0.0.1";
  o.Host.Port = 9;
  auto client = remote::Client::New(std::move(o));
  ASSERT_TRUE(client) << client.error().Message();
  config::RemoteHostEntry host;
  host.forwards = {{"local", "0", "127.0.0.1:80"},
                   {"local", "0", ""},
                   {"remote", "0", "127.0.0.1:81"},
                   {"local", "x:y:z", "127.0.0.1:82"}};
  const base::Error first = configuredForwardSpec(host.forwards[1]).Validate();
  ASSERT_TRUE(first);
  ASSERT_TRUE(configuredForwardSpec(host.forwards[3]).Validate());
  const base::Error got = applyConfiguredForwards(**client, host);
  ASSERT_TRUE(got);
  EXPECT_EQ(got.Message(), first.Message());
  std::vector<std::string> targets;
  for (const auto& e : (*client)->Forwards().List()) targets.push_back(e.Spec.TargetAddr);
  EXPECT_EQ(targets, (std::vector<std::string>{"127.0.0.1:80", "127.0.0.1:81"}));
  (*client)->Close();
}

// "fs" against an OpenSSH server of the test's own whose sessions start in a private folder.
class RemoteFSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(remote());
    fs::create_directories(local());
    testsupport::SshdOptions o;
    o.ForceHome = remote();
    sshd_ = std::make_unique<testsupport::Sshd>(o);
    home_.emplace("[[remote.hosts]]\nname = \"box\"\nhost = \"127.0.0.1\"\nport = " +
                      std::to_string(sshd_->Port()) + "\nuser = \"" + sshd_->User() +
                      "\"\nidentity_file = \"" + sshd_->ClientKeyPath() + "\"\n",
                  std::map<std::string, std::string>{{"SSH_AUTH_SOCK", ""}});
    fs::create_directories(home_->userHome() / ".ssh");
    testsupport::WriteFile(home_->userHome() / ".ssh/known_hosts",
                           sshd_->KnownHostsName() + " " + sshd_->HostKeyLine() + "\n");
    testsupport::WriteFile(remote() / "data.txt", "fresh\n");
  }

  fs::path remote() const { return dir_ / "remote"; }
  fs::path local() const { return dir_ / "local"; }
  // The names in the local folder.
  std::vector<std::string> localNames() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(local())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::pair<int, std::string> get(const std::string& remote_path, const std::string& to,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    connectCaptured out, err;
    const int code =
        remoteFSCLIWith({"get", "box:" + remote_path, to}, out.get(), err.get(), timeout);
    return {code, out.Text() + err.Text()};
  }

  testsupport::TempDir dir_;
  std::unique_ptr<testsupport::Sshd> sshd_;
  std::optional<connectHome> home_;
};

unsigned connectModeOf(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// What is replaced keeps its mode; a link stays a link and the file it leads to gets the data; a
// new file gets the usual mode; a long name is no harder to write than its own creation.
TEST_F(RemoteFSTest, GetKeepsTheModeAndWritesThroughALink) {
  const fs::path secret = local() / "secret.txt";
  testsupport::WriteFile(secret, "old\n");
  fs::permissions(secret, fs::perms(0600));
  auto [code, text] = get("data.txt", secret);
  ASSERT_EQ(code, 0) << text;
  EXPECT_EQ(text, "wrote " + secret.string() + " (6 bytes)\n");
  EXPECT_EQ(testsupport::FileText(secret), "fresh\n");
  EXPECT_EQ(connectModeOf(secret), 0600u);

  const fs::path shared = local() / "shared.txt";
  testsupport::WriteFile(shared, "old\n");
  fs::permissions(shared, fs::perms(0640));
  fs::create_symlink("shared.txt", local() / "link.txt");
  std::tie(code, text) = get("data.txt", (local() / "link.txt").string());
  ASSERT_EQ(code, 0) << text;
  EXPECT_TRUE(fs::is_symlink(local() / "link.txt"));
  EXPECT_EQ(testsupport::FileText(shared), "fresh\n");
  EXPECT_EQ(connectModeOf(shared), 0640u);

  const mode_t mask = ::umask(022);
  ::umask(mask);
  const fs::path fresh = local() / std::string(250, 'n');
  std::tie(code, text) = get("data.txt", fresh);
  ASSERT_EQ(code, 0) << text;
  EXPECT_EQ(testsupport::FileText(fresh), "fresh\n");
  EXPECT_EQ(connectModeOf(fresh), 0666u & ~mask);
  EXPECT_EQ(localNames(),
            (std::vector<std::string>{"link.txt", fresh.filename(), "secret.txt", "shared.txt"}));
}

// A download that fails, or that its deadline ends (a remote pipe nobody writes: the server
// never answers the open), keeps the file there and leaves nothing beside it.
TEST_F(RemoteFSTest, AFailedOrStalledGetKeepsTheFileAndLeavesNoTemporary) {
  const fs::path keep = local() / "keep.txt";
  testsupport::WriteFile(keep, "precious\n");
  ASSERT_EQ(::mkfifo((remote() / "pipe").c_str(), 0600), 0);
  struct Case {
    std::string remote_path;
    std::chrono::milliseconds timeout;
    std::string err;
  };
  for (const Case& c : std::vector<Case>{
           {"absent.txt", std::chrono::seconds(60), ""},
           {"pipe", std::chrono::seconds(3), "error: context deadline exceeded\n"},
       }) {
    SCOPED_TRACE(c.remote_path);
    auto [code, text] = get(c.remote_path, keep, c.timeout);
    EXPECT_EQ(code, 1);
    EXPECT_TRUE(text.starts_with("error: ")) << text;
    if (!c.err.empty()) {
      EXPECT_EQ(text, c.err);
    }
    EXPECT_EQ(testsupport::FileText(keep), "precious\n");
    EXPECT_EQ(localNames(), std::vector<std::string>{"keep.txt"});
  }
}

}  // namespace
}  // namespace kestovan::cli
