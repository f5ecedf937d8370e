// The remote program's download goes through the user configuration's proxy, never a project
// file's; the packaged program is found beside the desktop, else on the search path.
#include "desktop/remote_cli_download.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/platform.h"
#include "config/accessors.h"
#include "config/load/load.h"
#include "config/load_testenv.h"
#include "netclient/test_support.h"
#include "testsupport/temp_dir.h"

namespace kestovan::desktop {
namespace {

namespace fs = std::filesystem;

// A proxy stand-in on 127.0.0.1 that notes each request line and refuses it.
class RefusingProxy {
 public:
  RefusingProxy()
      : server_([this](int fd) {
          // The handler answers each connection with a 502, so a download sent through this proxy
          // fails without reaching a release server, while its request line stays behind as proof
          // of the route taken.
          const std::string head = netclient::testing::ReadHead(fd);
          {
            std::lock_guard lock(mu_);
            // A head without CRLF makes find return npos, and substr then keeps the whole head.
            lines_.push_back(head.substr(0, head.find("\r\n")));
          }
          netclient::testing::WriteAll(
              fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        }) {}
  std::string URL() const { return "http://" + server_.Address(); }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  // Declared last on purpose: mu_ and lines_ exist before the server can call the handler, and
  // they outlive the server on destruction.
  netclient::testing::RawServer server_;
};

class RemoteCLIDownloadTest : public config::testenv::LoadEnvTest {
 protected:
  // The working directory belongs to the whole process, so it is saved here and put back before
  // the base fixture's own teardown runs.
  void SetUp() override {
    LoadEnvTest::SetUp();
    old_cwd_ = fs::current_path();
    fs::current_path(work_);
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    LoadEnvTest::TearDown();
  }
  static std::string ProxyTable(const std::string& url) {
    return "[network]\nproxy_mode = \"custom\"\nproxy_url = \"" + url + "\"\n";
  }
  fs::path old_cwd_;
};

TEST_F(RemoteCLIDownloadTest, UsesTheUserProxyNotTheWorkingFoldersProject) {
  RefusingProxy user_proxy, project_proxy;
  Write(UserFile(), ProxyTable(user_proxy.URL()));
  Write(ProjectFile(), ProxyTable(project_proxy.URL()));
  // The layered configuration of this folder would pick the project's proxy.
  auto layered = config::Load();
  ASSERT_TRUE(layered) << layered.error().Message();
  // This shows that the project file would win in a layered load. Without it, the empty
  // project_proxy log at the end could merely mean that the file was never picked up.
  ASSERT_EQ(config::NetworkProxySpec(&*layered).URL, project_proxy.URL());

  auto got = downloadRemoteCLIBinary(base::Background(), "v1.2.3", "linux", "amd64");
  ASSERT_FALSE(got);
  const std::vector<std::string> lines = user_proxy.Lines();
  ASSERT_FALSE(lines.empty()) << got.error().Message();
  // CONNECT is how an HTTP client asks a proxy for a tunnel to an https server, so the first
  // recorded line shows that the download tried to tunnel through the user's proxy.
  EXPECT_TRUE(lines.front().starts_with("CONNECT ")) << lines.front();
  EXPECT_TRUE(project_proxy.Lines().empty());
}

TEST_F(RemoteCLIDownloadTest, ABrokenUserFileIsTheError) {
  RefusingProxy proxy;
  // The table header lacks its closing bracket, so the file does not parse. The error must name
  // the file, and no request may go out.
  Write(UserFile(), "[network\nproxy_url = \"" + proxy.URL() + "\"\n");
  auto got = downloadRemoteCLIBinary(base::Background(), "v1.2.3", "linux", "amd64");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Message().find("config.toml"), std::string::npos) << got.error().Message();
  EXPECT_TRUE(proxy.Lines().empty());
}

void Executable(const fs::path& p, fs::perms perms = fs::perms::owner_all) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "#!/bin/sh\n";
  fs::permissions(p, perms);
}

TEST(DesktopCLIBinaryPath, BesideTheDesktopThenOnTheSearchPath) {
  testsupport::TempDir dir("kestovan-clipath-");
  const fs::path app = fs::path(dir.path()) / "app";
  const fs::path path_bin = fs::path(dir.path()) / "bin";
  Executable(app / "kestovan-desktop");
  Executable(path_bin / "kestovan");
  base::env::ScopedOverride env(std::map<std::string, std::string>{{"PATH", path_bin.string()}});
  const std::string self = (app / "kestovan-desktop").string();

  // No kestovan-cli exists yet, so the lookup falls through to the overridden PATH.
  EXPECT_EQ(desktopCLIBinaryPathFor(self), (path_bin / "kestovan").string());
  // Not executable: not the packaged program.
  Executable(app / "kestovan-cli", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(desktopCLIBinaryPathFor(self), (path_bin / "kestovan").string());
  fs::permissions(app / "kestovan-cli", fs::perms::owner_all);
  EXPECT_EQ(desktopCLIBinaryPathFor(self), (app / "kestovan-cli").string());

  fs::remove(path_bin / "kestovan");
  // Only the parent of the given path matters, so neither "elsewhere" nor "x" has to exist. With
  // the PATH program removed, both lookups fail and the result is empty.
  EXPECT_EQ(desktopCLIBinaryPathFor((fs::path(dir.path()) / "elsewhere/x").string()), "");

  const auto o = desktopWorkbenchOptions("npm", {});
  EXPECT_EQ(o.Install, "npm");
  EXPECT_EQ(o.LocalGOOS, base::HostOS());
  EXPECT_EQ(o.LocalGOARCH, base::HostArch());
  EXPECT_EQ(o.LocalBinary, desktopCLIBinaryPath());
}

}  // namespace
}  // namespace kestovan::desktop
