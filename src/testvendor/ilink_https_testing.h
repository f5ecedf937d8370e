// The iLink fake over HTTPS: an IlinkFake behind a TLSTwin (stunnel with a certificate of a
// throw-away authority for the host names a test gives), reached under those names on port 443
// through TransportOptions::ConnectTo (test builds only, KESTOVAN_TEST_ENDPOINTS), so that URLs,
// Host headers and certificate checks are the real ones.
//
//   testvendor::IlinkHTTPSFake tls({"ilink.test", "redirect.ilink.test"});
//   ASSERT_TRUE(tls.ready());
//   auto client = tls.Client();   // trusts only the authority, reaches only the fake
//   ... tls.fake().ScriptLogin(...); requests to https://ilink.test/... ...
//
// Users link netclient (OpenSSL) and kestovan_testmain beside testvendor; stunnel4 must be
// installed.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "netclient/netclient.h"
#include "netclient/url.h"
#include "testvendor/ilink.h"
#include "testvendor/tls_twin_testing.h"

namespace kestovan::testvendor {

class IlinkHTTPSFake {
 public:
  explicit IlinkHTTPSFake(std::vector<std::string> names, IlinkOptions opts = {})
      : fake_(std::move(opts)), tls_(fake_.Err() ? 0 : fake_.Port(), std::move(names), "ilink") {}

  IlinkHTTPSFake(const IlinkHTTPSFake&) = delete;
  IlinkHTTPSFake& operator=(const IlinkHTTPSFake&) = delete;

  bool ready() const { return tls_.ready(); }
  IlinkFake& fake() { return fake_; }
  // The TLS port on 127.0.0.1.
  int port() const { return tls_.port(); }
  std::string CAFile() const { return tls_.CAFile(); }
  // "https://<name>" (port 443, sent to the fake by ConnectTo).
  std::string URL(std::string_view name) const { return "https://" + std::string(name); }

  // Trusts only the fake's authority and sends every name, port 443, to the fake.
  netclient::TransportOptions Options() const { return tls_.Options(); }

  // A direct client over Options() that refuses, before connecting, every host and port but the
  // fake's names on 443: nothing a test does with it reaches another machine.
  netclient::HTTPClient Client() const {
    std::vector<std::string> names = tls_.names();
    netclient::ProxyChooser only_the_fake =
        [names](std::string_view url) -> base::Result<std::optional<std::string>> {
      auto u = netclient::ParseURL(url);
      const std::string host = u ? base::ToLowerASCII(u->host) : std::string();
      std::string port = u ? u->port : std::string();
      if (u && port.empty()) port = base::ToLowerASCII(u->scheme) == "http" ? "80" : "443";
      if (port == "443" && std::find(names.begin(), names.end(), host) != names.end()) {
        return std::nullopt;
      }
      return base::Fail(
          base::NewError("ilink https fake: " + base::Quote(netclient::JoinHostPort(host, port)) +
                         " is not served here"));
    };
    return netclient::HTTPClient(netclient::NewTransport(Options(), std::move(only_the_fake)));
  }

 private:
  IlinkFake fake_;
  TLSTwin tls_;
};

}  // namespace kestovan::testvendor
