// The Feishu/Lark fake over HTTPS: a FeishuFake behind a TLSTwin with a certificate for the
// platform's test host names, reached under those names on port 443 through ConnectTo (test
// builds only), so that URLs, Host headers and certificate checks are the real ones.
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

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "netclient/netclient.h"
#include "testvendor/feishu.h"
#include "testvendor/tls_twin_testing.h"

namespace kestovan::testvendor {

class FeishuHTTPSFake {
 public:
  explicit FeishuHTTPSFake(FeishuOptions opts = {},
                           std::vector<std::string> names = {"open.feishu.test", "open.lark.test"})
      : fake_(std::move(opts)), tls_(fake_.Err() ? 0 : fake_.Port(), std::move(names), "feishu") {}

  FeishuHTTPSFake(const FeishuHTTPSFake&) = delete;
  FeishuHTTPSFake& operator=(const FeishuHTTPSFake&) = delete;

  bool ready() const { return tls_.ready(); }
  FeishuFake& fake() { return fake_; }
  // The TLS port on 127.0.0.1.
  int port() const { return tls_.port(); }
  std::string CAFile() const { return tls_.CAFile(); }
  // "https://<name>" (port 443, sent to the fake by ConnectTo).
  std::string URL(std::string_view name = "open.feishu.test") const {
    return "https://" + std::string(name);
  }
  // Trusts only the fake's authority and sends every name, port 443, to the fake.
  netclient::TransportOptions Options() const { return tls_.Options(); }

 private:
  FeishuFake fake_;
  TLSTwin tls_;
};

}  // namespace kestovan::testvendor
