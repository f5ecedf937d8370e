// The QQ REST fake over HTTPS under the platform's test host names (the token host and both API
// hosts), for tests of the QQ adapter that reach it through the official URLs.
//
//   testvendor::QQHTTPSFake tls;
//   ASSERT_TRUE(tls.ready());
//   opts.transport = tls.Options();
//   tls.fake().SetExpiresIn(base::Json(30));
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "testvendor/https_twin_testing.h"
#include "testvendor/qq.h"

namespace kestovan::testvendor {

// The names the QQ fake's certificate carries by default.
inline std::vector<std::string> QQTestHostNames() {
  return {"bots.qq.test", "api.qq.test", "sandbox.api.qq.test"};
}

class QQHTTPSFake : public HTTPSTwin<QQFake> {
 public:
  explicit QQHTTPSFake(QQOptions opts = {}, std::vector<std::string> names = QQTestHostNames())
      : HTTPSTwin<QQFake>("qq", std::move(names), std::move(opts)) {}
};

}  // namespace kestovan::testvendor
