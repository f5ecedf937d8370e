// The Feishu/Lark fake over HTTPS: a FeishuFake behind stunnel (netclient's TLSTunnel) with a
// certificate of a throw-away authority (TestCA) for the platform's test host names, reached
// under those names on port 443 through TransportOptions::ConnectTo (test builds only,
// KESTOVAN_TEST_ENDPOINTS), so that URLs, Host headers and certificate checks are the real ones.
//
//   testvendor::FeishuHTTPSFake tls;                 // "open.feishu.test", "open.lark.test"
//   ASSERT_TRUE(tls.ready());
//   feishu::apiClient c({.appID = "cli_test", .appSecret = "secret-test",
//                        .baseURL = "https://open.feishu.test", .transport = tls.Options()});
//   ... tls.fake().FailCode(...) ...
//
// Users link netclient (OpenSSL) and kestovan_testmain beside testvendor; stunnel4 must be
// installed.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "netclient/netclient.h"
#include "netclient/tls_test_support.h"
#include "testsupport/temp_dir.h"
#include "testvendor/feishu.h"

namespace kestovan::testvendor {

class FeishuHTTPSFake {
 public:
  explicit FeishuHTTPSFake(FeishuOptions opts = {},
                           std::vector<std::string> names = {"open.feishu.test", "open.lark.test"})
      : names_(std::move(names)), fake_(std::move(opts)) {
    if (fake_.Err()) return;
    ca_ = std::make_unique<netclient::testing::TestCA>(dir_, "feishu-ca");
    if (!ca_->ok()) return;
    std::string san;
    for (const std::string& n : names_) san += (san.empty() ? "DNS:" : ",DNS:") + n;
    netclient::testing::CertFiles cert = ca_->Issue("feishu", san);
    if (cert.cert.empty()) return;
    tunnel_ = std::make_unique<netclient::testing::TLSTunnel>(fake_.Port(), cert);
  }

  FeishuHTTPSFake(const FeishuHTTPSFake&) = delete;
  FeishuHTTPSFake& operator=(const FeishuHTTPSFake&) = delete;

  bool ready() const { return tunnel_ && tunnel_->ready(); }
  FeishuFake& fake() { return fake_; }
  // The TLS port on 127.0.0.1.
  int port() const { return tunnel_ ? tunnel_->port() : 0; }
  std::string CAFile() const { return ca_ ? ca_->CertFile() : std::string(); }
  // "https://<name>" (port 443, sent to the fake by ConnectTo).
  std::string URL(std::string_view name = "open.feishu.test") const {
    return "https://" + std::string(name);
  }

  // Trusts only the fake's authority and sends every name, port 443, to the fake.
  netclient::TransportOptions Options() const {
    netclient::TransportOptions opts;
    opts.CAFile = CAFile();
    for (const std::string& n : names_) {
      opts.ConnectTo.push_back(n + ":443:127.0.0.1:" + std::to_string(port()));
    }
    return opts;
  }

 private:
  testsupport::TempDir dir_;
  std::vector<std::string> names_;
  FeishuFake fake_;
  std::unique_ptr<netclient::testing::TestCA> ca_;
  std::unique_ptr<netclient::testing::TLSTunnel> tunnel_;
};

}  // namespace kestovan::testvendor
