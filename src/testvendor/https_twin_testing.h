// A fake over HTTPS: the fake behind stunnel (netclient's TLSTunnel) with a certificate of a
// throw-away authority (TestCA) for the host names a test gives, reached under those names on
// port 443 through TransportOptions::ConnectTo (test builds only, KESTOVAN_TEST_ENDPOINTS), so
// that URLs, Host headers and certificate checks are the real ones.
//
//   testvendor::HTTPSTwin<testvendor::QQFake> tls("qq", {"bots.qq.test", "api.qq.test"});
//   ASSERT_TRUE(tls.ready());
//   adapter_options.transport = tls.Options();   // trusts only the authority
//   ... tls.fake().RefuseMarkdown(); requests to https://api.qq.test/... ...
//
// Fake is a fake with Err() and Port() built from one options value. Users link netclient
// (OpenSSL) and kestovan_testmain beside testvendor; stunnel4 must be installed.
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "netclient/netclient.h"
#include "netclient/tls_test_support.h"
#include "netclient/url.h"
#include "testsupport/temp_dir.h"

namespace kestovan::testvendor {

template <typename Fake>
class HTTPSTwin {
 public:
  // label names the certificate files and the refusals of Client().
  template <typename FakeOptions>
  HTTPSTwin(std::string label, std::vector<std::string> names, FakeOptions opts)
      : label_(std::move(label)), names_(std::move(names)), fake_(std::move(opts)) {
    if (fake_.Err()) return;
    ca_ = std::make_unique<netclient::testing::TestCA>(dir_, label_ + "-ca");
    if (!ca_->ok()) return;
    std::string san;
    for (const std::string& n : names_) san += (san.empty() ? "DNS:" : ",DNS:") + n;
    netclient::testing::CertFiles cert = ca_->Issue(label_, san);
    if (cert.cert.empty()) return;
    tunnel_ = std::make_unique<netclient::testing::TLSTunnel>(fake_.Port(), cert);
  }

  HTTPSTwin(const HTTPSTwin&) = delete;
  HTTPSTwin& operator=(const HTTPSTwin&) = delete;

  bool ready() const { return tunnel_ && tunnel_->ready(); }
  Fake& fake() { return fake_; }
  // The TLS port on 127.0.0.1.
  int port() const { return tunnel_ ? tunnel_->port() : 0; }
  std::string CAFile() const { return ca_ ? ca_->CertFile() : std::string(); }
  // "https://<name>" (port 443, sent to the fake by ConnectTo).
  std::string URL(std::string_view name) const { return "https://" + std::string(name); }

  // Trusts only the fake's authority and sends every name, port 443, to the fake.
  netclient::TransportOptions Options() const {
    netclient::TransportOptions opts;
    opts.CAFile = CAFile();
    for (const std::string& n : names_) {
      opts.ConnectTo.push_back(n + ":443:127.0.0.1:" + std::to_string(port()));
    }
    return opts;
  }

  // A direct client over Options() that refuses, before connecting, every host and port but the
  // fake's names on 443: nothing a test does with it reaches another machine.
  netclient::HTTPClient Client() const {
    std::vector<std::string> names = names_;
    std::string label = label_;
    netclient::ProxyChooser only_the_fake =
        [names, label](std::string_view url) -> base::Result<std::optional<std::string>> {
      auto u = netclient::ParseURL(url);
      const std::string host = u ? base::ToLowerASCII(u->host) : std::string();
      std::string port = u ? u->port : std::string();
      if (u && port.empty()) port = base::ToLowerASCII(u->scheme) == "http" ? "80" : "443";
      if (port == "443" && std::find(names.begin(), names.end(), host) != names.end()) {
        return std::nullopt;
      }
      return base::Fail(base::NewError(
          label + " https fake: " + base::Quote(netclient::JoinHostPort(host, port)) +
          " is not served here"));
    };
    return netclient::HTTPClient(netclient::NewTransport(Options(), std::move(only_the_fake)));
  }

 private:
  testsupport::TempDir dir_;
  std::string label_;
  std::vector<std::string> names_;
  Fake fake_;
  std::unique_ptr<netclient::testing::TestCA> ca_;
  std::unique_ptr<netclient::testing::TLSTunnel> tunnel_;
};

}  // namespace kestovan::testvendor
