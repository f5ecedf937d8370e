// The desktop's command-line program for remote hosts: the packaged one beside the desktop, and
// the official release download through the user's proxy.
#include "desktop/remote_cli_download.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/env.h"
#include "base/platform.h"
#include "base/error.h"
#include "config/accessors.h"
#include "config/load/load_edit.h"
#include "netclient/netclient.h"
#include "releaseasset/releaseasset.h"

namespace kestovan::desktop {
namespace {

constexpr auto kDownloadHeaderLimit = std::chrono::seconds(30);
constexpr auto kDownloadLimit = std::chrono::seconds(120);

}  // namespace

base::Result<std::string> downloadRemoteCLIBinary(const base::Context& ctx,
                                                  std::string_view version, std::string_view os,
                                                  std::string_view arch) {
  // The user's own settings only: a repository the desktop happens to run in must not choose the
  // proxy through which a program for another machine is fetched.
  auto cfg = config::LoadUserConfigReadOnly();
  if (!cfg) return base::Fail(cfg.error());
  netclient::TransportOptions opts;
  opts.ResponseHeaderTimeout = kDownloadHeaderLimit;
  auto client = netclient::NewHTTPClient(opts, config::NetworkProxySpec(&*cfg));
  if (!client) return base::Fail(client.error());
  return releaseasset::DownloadCLI(ctx, client->WithTimeout(kDownloadLimit), version, os, arch);
}

std::string desktopCLIBinaryPathFor(std::string_view self_executable) {
  if (!self_executable.empty()) {
    const std::filesystem::path beside =
        std::filesystem::path(self_executable).parent_path() / "kestovan-cli";
    std::error_code ec;
    if (std::filesystem::is_regular_file(beside, ec) && ::access(beside.c_str(), X_OK) == 0) {
      return beside.string();
    }
  }
  return base::env::LookPath("kestovan").value_or("");
}

std::string desktopCLIBinaryPath() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return desktopCLIBinaryPathFor(ec ? std::string() : self.string());
}

remote::bootstrap::WorkbenchOptions desktopWorkbenchOptions(
    std::string_view install, const remote::protocol::BuildID& expected) {
  return remote::bootstrap::WorkbenchOptions{.Install = std::string(install),
                                             .LocalBinary = desktopCLIBinaryPath(),
                                             .LocalGOOS = std::string(base::HostOS()),
                                             .LocalGOARCH = std::string(base::HostArch()),
                                             .ExpectedBuild = expected,
                                             .FetchBinary = downloadRemoteCLIBinary,
                                             .Progress = {}};
}

}  // namespace kestovan::desktop
