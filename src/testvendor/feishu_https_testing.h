// The Feishu/Lark fake over HTTPS: a FeishuFake behind stunnel with a certificate for the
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

#include "testvendor/feishu.h"
#include "testvendor/https_twin_testing.h"

namespace kestovan::testvendor {

class FeishuHTTPSFake : public HTTPSTwin<FeishuFake> {
 public:
  explicit FeishuHTTPSFake(FeishuOptions opts = {},
                           std::vector<std::string> names = {"open.feishu.test", "open.lark.test"})
      : HTTPSTwin<FeishuFake>("feishu", std::move(names), std::move(opts)) {}

  // "https://<name>" (port 443, sent to the fake by ConnectTo).
  std::string URL(std::string_view name = "open.feishu.test") const {
    return HTTPSTwin<FeishuFake>::URL(name);
  }
};

}  // namespace kestovan::testvendor
