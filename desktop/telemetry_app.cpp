// The start-up ping and the installation identifier it shares with the metrics upload.
//
// Every failure is silent: a ping that cannot be sent is not retried and tells nobody.
#include "desktop/telemetry_app.h"

#include <sys/utsname.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/endpoints.h"
#include "base/platform.h"
#include "base/unicode.h"
#include "config/accessors.h"
#include "config/load/load_edit.h"
#include "desktop/app.h"
#include "fileutil/atomic.h"
#include "fileutil/encoding/encoding.h"
#include "netclient/netclient.h"
#include "paths/locations.h"
#include "telemetry/telemetry.h"

namespace kestovan::desktop {

namespace {

// The ping has no reply worth waiting for: it gives up with the metrics upload's limit, and the
// window context ends it at shutdown.
constexpr auto kPingTimeout = std::chrono::seconds(8);

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The id of an "install-id" file: its text (any encoding) trimmed, exactly 32 lower-case hex
// digits; anything else is damaged and gets replaced.
std::optional<std::string> parseDesktopInstallID(std::string_view content) {
  const std::string text = fileutil::encoding::DecodeToUTF8(content);
  std::string_view id = base::TrimUnicodeSpace(text);
  if (id.size() != 32) return std::nullopt;
  for (char c : id) {
    if (!isLowerHex(c)) return std::nullopt;
  }
  return std::string(id);
}

// The value of key in os-release text, unquoted; "" when absent.
std::string osReleaseValue(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    line = base::TrimUnicodeSpace(line);
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') continue;
    std::string_view v = line.substr(key.size() + 1);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      v = v.substr(1, v.size() - 2);
    }
    return std::string(v);
  }
  return "";
}

}  // namespace

base::Json ToJson(const startupPing& p) {
  base::Json out{
      {"installId", p.InstallID}, {"version", p.Version}, {"os", p.OS}, {"arch", p.Arch}};
  if (!p.OSVersion.empty()) out["osVersion"] = p.OSVersion;
  return out;
}

base::Result<std::string> installID() {
  // The ping and the upload start together. One caller at a time, each reading the file only
  // once the one before has written it: a damaged file is replaced once, and both carry the id
  // that replaced it.
  static std::mutex mu;
  std::lock_guard lock(mu);
  return telemetry::installIDAt({paths::userSupportDir(), std::string(kInstallIDFile), 0755, 0644,
                                 parseDesktopInstallID, /*replaceUnreadable=*/true});
}

std::string collectionEndpoint(std::string_view path) {
  return base::CollectionServiceBase() + std::string(path);
}

base::Result<config::Config> telemetryConfig() { return config::LoadUserConfigReadOnly(); }

base::Result<netclient::HTTPClient> collectionHTTPClient() {
  auto cfg = telemetryConfig();
  if (!cfg) return base::Fail(cfg.error());
  auto client = netclient::NewHTTPClient({}, config::NetworkProxySpec(&*cfg));
  if (!client) return base::Fail(client.error());
  return client->WithMaxRedirects(0);
}

std::string linuxOSVersion(std::string_view kernelRelease, std::string_view osRelease) {
  size_t n = 0;
  while (n < kernelRelease.size() &&
         ((kernelRelease[n] >= '0' && kernelRelease[n] <= '9') || kernelRelease[n] == '.')) {
    ++n;
  }
  std::string_view version = kernelRelease.substr(0, n);
  while (version.ends_with('.')) version.remove_suffix(1);
  if (version.empty()) return "";
  std::string out = "Linux " + std::string(version);
  std::string name = osReleaseValue(osRelease, "NAME");
  const std::string id = osReleaseValue(osRelease, "VERSION_ID");
  if (!id.empty()) name += name.empty() ? id : " " + id;
  if (!name.empty()) out += " (" + name + ")";
  return out;
}

std::string hostOSVersion() {
  struct utsname u {};
  if (::uname(&u) != 0) return "";
  std::string osRelease;
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    if (auto text = fileutil::ReadRegularFile(path)) {
      osRelease = std::move(*text);
      break;
    }
  }
  return linuxOSVersion(u.release, osRelease);
}

base::Error postStartupPing(const base::Context& ctx, netclient::HTTPClient& client,
                            std::string_view endpoint, const startupPing& ping) {
  netclient::Request req;
  req.method = "POST";
  req.url = std::string(endpoint);
  req.headers.Set("Content-Type", "application/json");
  req.body = base::CompactJson(ToJson(ping));
  auto resp = client.Do(ctx, std::move(req));
  if (!resp) return resp.error();
  resp->body->Close();
  return {};
}

void App::sendStartupPing() {
  if (telemetryVersion == "dev") return;
  auto cfg = telemetryConfig();
  if (!cfg || !config::DesktopTelemetry(&*cfg)) return;
  auto id = installID();
  if (!id) return;
  auto client = collectionHTTPClient();
  if (!client) return;
  netclient::HTTPClient http = client->WithTimeout(kPingTimeout);
  // The App's task context ends with the window's and at shutdown, which then need not wait.
  const base::Context ctx = tasksContext();
  startupPing ping{*id, telemetryVersion, std::string(base::HostOS()),
                   std::string(base::HostArch()), hostOSVersion()};
  (void)postStartupPing(ctx, http, collectionEndpoint("/ping"), ping);
}

}  // namespace kestovan::desktop
