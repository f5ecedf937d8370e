// EnsureServe, Stop and Logs end to end: the supervised client against an OpenSSH server whose
// sessions run in a home of the test's own, with a search path and npm settings of the test's
// own, and the built program as the serve (it runs on this machine, reached on 127.0.0.1).
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/context.h"
#include "base/error.h"
#include "proc/command.h"
#include "remote/bootstrap/bootstrap.h"
#include "remote/bootstrap/bootstrap_testing.h"
#include "remote/bootstrap/internal.h"
#include "testsupport/sshd.h"
#include "testsupport/temp_dir.h"

namespace kestovan::remote::bootstrap {
namespace {

namespace fs = std::filesystem;

using bootstraptest::FileText;
using bootstraptest::ModeOf;
using bootstraptest::ProcessGone;

// The status of GET /status on the serve, with the token's cookie or without one.
int sshGetStatus(const std::string& addr, const std::string& token) {
  httplib::Client cli("http://" + addr);
  cli.set_connection_timeout(5);
  httplib::Headers headers;
  if (!token.empty()) headers.emplace("Cookie", "kestovan_token=" + token);
  auto res = cli.Get("/status", headers);
  return res ? res->status : -1;
}

// A package registry on 127.0.0.1 serving one package, "kestovan" at one version, whose bin
// runs the built program (and prints that version); it notes the paths asked for.
class FakeRegistry {
 public:
  FakeRegistry(const std::string& version, const fs::path& work) {
    const fs::path pkg = work / "package";
    fs::create_directories(pkg / "bin");
    std::ofstream(pkg / "package.json") << R"({"name":"kestovan","version":")" << version
                                        << R"(","bin":{"kestovan":"bin/kestovan"}})";
    // The built program under the registry's version (the bootstrap takes only the release it
    // pinned).
    std::ofstream(pkg / "bin/kestovan")
        << "#!/bin/sh\n[ \"$1\" = --version ] && { echo \"kestovan v" << version
        << "\"; exit 0; }\nexec '" << KESTOVAN_CLI_PATH << "' \"$@\"\n";
    fs::permissions(pkg / "bin/kestovan", fs::perms::owner_all);
    const fs::path tgz = work / "package.tgz";
    proc::Command tar("/bin/tar", {"-czf", tgz.string(), "-C", work.string(), "package"});
    EXPECT_FALSE(tar.Run());
    tarball_ = FileText(tgz);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(tarball_.data(), tarball_.size(), digest, &len, EVP_sha512(), nullptr);
    const std::string integrity =
        "sha512-" + base::Base64Encode(std::string(reinterpret_cast<char*>(digest), len));

    port_ = server_.bind_to_any_port("127.0.0.1");
    const std::string tarball_path = "/kestovan/-/kestovan-" + version + ".tgz";
    // "latest" is a later release whose tarball is missing: only the pinned one installs.
    const std::string packument =
        R"({"name":"kestovan","dist-tags":{"latest":"9.9.9"},"versions":{)" +
        versionEntry(version, tarball_path, integrity) + "," +
        versionEntry("9.9.9", "/kestovan/-/kestovan-9.9.9.tgz", integrity) + "}}";
    server_.Get(
        ".*", [this, packument, tarball_path](const httplib::Request& req, httplib::Response& res) {
          {
            std::lock_guard lock(mu_);
            asked_.push_back(req.path);
          }
          if (req.path == "/kestovan") {
            res.set_content(packument, "application/json");
          } else if (req.path == tarball_path) {
            res.set_content(tarball_, "application/octet-stream");
          } else {
            res.status = 404;
          }
        });
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~FakeRegistry() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string versionEntry(const std::string& version, const std::string& path,
                           const std::string& integrity) const {
    return "\"" + version + R"(":{"name":"kestovan","version":")" + version +
           R"(","bin":{"kestovan":"bin/kestovan"},"dist":{"tarball":")" + url() + path +
           R"(","integrity":")" + integrity + R"("}})";
  }
  std::vector<std::string> Asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::string tarball_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> asked_;
};

class BootstrapOverSSH : public ::testing::Test {
 protected:
  // sshd with the remote side's home, search path and npm settings; the registry given (or
  // none). The serve reads its configuration from the home's ".kestovan".
  void StartSshd(const std::string& registry = "http://127.0.0.1:9") {
    fs::create_directories(bin_);
    fs::create_directories(home_ / ".kestovan");
    // A model that is never called: the serve only needs one to start.
    std::ofstream(home_ / ".kestovan/config.toml")
        << "default_model = \"local/m1\"\n\n[[providers]]\nname = \"local\"\nkind = \"openai\"\n"
        << "base_url = \"http://127.0.0.1:9/v1\"\nmodel = \"m1\"\napi_key = \"test-key\"\n";
    sshd_ = std::make_unique<testsupport::Sshd>(testsupport::SshdOptions{
        .ForceHome = home_.path(),
        .ForceEnv = {"PATH=" + bin_.string() + ":/usr/bin:/bin",
                     "KESTOVAN_HOME=" + (home_ / ".kestovan"), "KESTOVAN_LANG=en", "LANG=C",
                     "npm_config_registry=" + registry,
                     "npm_config_prefix=" + (local_ / "npm-prefix"),
                     "npm_config_cache=" + (local_ / "npm-cache"), "npm_config_audit=false",
                     "npm_config_fund=false", "npm_config_update_notifier=false"}});
  }

  std::unique_ptr<ClientConn> Connect() {
    auto client = bootstraptest::StartClient(*sshd_, local_.path());
    if (!client) return nullptr;
    clients_.push_back(client);
    return std::make_unique<ClientConn>(client);
  }

  void TearDown() override {
    // Whatever a failed test left running.
    for (int64_t pid : started_) {
      if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
    for (auto& c : clients_) c->Close();
  }

  Options Upload(const std::string& workspace) {
    return Options{.Workspace = workspace,
                   .Install = "upload",
                   .LocalBinary = KESTOVAN_CLI_PATH,
                   .LocalGOOS = "linux",
                   .LocalGOARCH = localArch()};
  }

  static std::string localArch() { return bootstraptest::LocalArch(); }

  base::Context ctx_ = base::Background();
  testsupport::TempDir home_{"kestovan-boot-rhome-"};
  testsupport::TempDir local_{"kestovan-boot-local-"};
  fs::path bin_ = local_ / "bin";
  std::unique_ptr<testsupport::Sshd> sshd_;
  std::vector<std::shared_ptr<remote::Client>> clients_;
  std::vector<int64_t> started_;
};

TEST_F(BootstrapOverSSH, UploadLaunchReuseLogsStop) {
  StartSshd();
  auto conn = Connect();
  ASSERT_TRUE(conn);
  fs::create_directories(home_ / "app");

  std::vector<std::string> stages;
  Options o = Upload("app");
  o.Progress = [&](std::string_view stage, std::string_view detail) {
    stages.push_back(std::string(stage) + "/" + std::string(detail));
  };
  auto r = EnsureServe(ctx_, *conn, o);
  const StatePaths p = pathsFor(home_.path(), home_.path() + "/app");
  ASSERT_TRUE(r) << r.error().Message() << "\n" << FileText(p.LogFile);
  started_.push_back(r->State.PID);
  EXPECT_FALSE(r->Reused);
  ASSERT_EQ(stages.size(), 6u);
  EXPECT_EQ(stages[0], "detect/");
  EXPECT_EQ(stages[1], "install/upload");
  EXPECT_EQ(stages[5], "ready/" + r->State.Addr);

  const fs::path uploaded = home_ / ".kestovan/remote/bin/kestovan";
  EXPECT_EQ(ModeOf(uploaded), 0755u);
  EXPECT_EQ(fs::file_size(uploaded), fs::file_size(KESTOVAN_CLI_PATH));
  EXPECT_EQ(ModeOf(p.StateJSON), 0600u);
  EXPECT_EQ(ModeOf(p.TokenFile), 0600u);
  EXPECT_EQ(ModeOf(p.LogFile), 0600u);
  EXPECT_TRUE(r->State.Addr.starts_with("127.0.0.1:")) << r->State.Addr;
  EXPECT_EQ(FileText(p.PortFile), r->State.Addr + "\n");
  EXPECT_EQ(FileText(p.PidFile), std::to_string(r->State.PID) + "\n");
  EXPECT_FALSE(r->State.Version.empty());
  EXPECT_EQ(sshGetStatus(r->State.Addr, r->Token), 200);
  EXPECT_EQ(sshGetStatus(r->State.Addr, ""), 401);

  stages.clear();
  auto again = EnsureServe(ctx_, *conn, o);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(again->Reused);
  EXPECT_EQ(again->Token, r->Token);
  EXPECT_EQ(again->State, r->State);
  EXPECT_EQ(stages, std::vector<std::string>{"reuse/" + r->State.Addr});

  std::string logs;
  ASSERT_FALSE(Logs(ctx_, *conn, "~/app", 0, [&](std::string_view s) {
    logs += s;
    return base::Error();
  }));
  EXPECT_NE(logs.find("kestovan serve"), std::string::npos) << logs;
  EXPECT_EQ(logs.find(r->Token), std::string::npos);

  ASSERT_FALSE(Stop(ctx_, *conn, "app"));
  EXPECT_TRUE(ProcessGone(r->State.PID));
  for (const std::string& f : {p.StateJSON, p.TokenFile, p.PortFile, p.PidFile}) {
    EXPECT_FALSE(fs::exists(f)) << f;
  }
  EXPECT_TRUE(fs::exists(p.LogFile));
  EXPECT_TRUE(fs::exists(uploaded));
}

// Two bootstrappers at once (two connections) for one workspace, the program on the search
// path: one launches, the other adopts it.
TEST_F(BootstrapOverSSH, ConcurrentCallsStartOneServe) {
  fs::create_directories(bin_);
  fs::create_symlink(KESTOVAN_CLI_PATH, bin_ / "kestovan");
  StartSshd();
  auto a = Connect();
  auto b = Connect();
  ASSERT_TRUE(a && b);
  const Options o{.Workspace = "", .Install = "never"};
  base::Result<Result> ra, rb;
  std::thread ta([&] { ra = EnsureServe(ctx_, *a, o); });
  std::thread tb([&] { rb = EnsureServe(ctx_, *b, o); });
  ta.join();
  tb.join();
  ASSERT_TRUE(ra) << ra.error().Message();
  ASSERT_TRUE(rb) << rb.error().Message();
  started_.push_back(ra->State.PID);
  started_.push_back(rb->State.PID);
  EXPECT_NE(ra->Reused, rb->Reused);
  EXPECT_EQ(ra->State.PID, rb->State.PID);
  EXPECT_EQ(ra->Token, rb->Token);
  EXPECT_EQ(ra->State.Workspace, home_.path());
  EXPECT_FALSE(fs::exists(home_ / ".kestovan/remote/bin/kestovan"));
  ASSERT_FALSE(Stop(ctx_, *a, "~"));
  EXPECT_TRUE(ProcessGone(ra->State.PID));
}

// npm mode installs exactly the running release from the registry, then launches what npm put
// under its global prefix.
TEST_F(BootstrapOverSSH, NpmInstallsThePinnedRelease) {
  FakeRegistry registry("1.2.3", local_ / "registry");
  StartSshd(registry.url());
  auto conn = Connect();
  ASSERT_TRUE(conn);
  const Options o{.Workspace = "~", .Install = "npm", .ProductVersion = "v1.2.3"};
  auto r = EnsureServe(ctx_, *conn, o);
  ASSERT_TRUE(r) << r.error().Message();
  started_.push_back(r->State.PID);
  EXPECT_FALSE(r->Reused);
  EXPECT_TRUE(fs::exists(local_ / "npm-prefix/bin/kestovan"));
  EXPECT_EQ(r->State.Version, "1.2.3");
  const std::vector<std::string> asked = registry.Asked();
  EXPECT_NE(std::find(asked.begin(), asked.end(), "/kestovan/-/kestovan-1.2.3.tgz"), asked.end())
      << ::testing::PrintToString(asked);
  EXPECT_EQ(sshGetStatus(r->State.Addr, r->Token), 200);
  ASSERT_FALSE(Stop(ctx_, *conn, "~"));
  EXPECT_TRUE(ProcessGone(r->State.PID));
}

}  // namespace
}  // namespace kestovan::remote::bootstrap
