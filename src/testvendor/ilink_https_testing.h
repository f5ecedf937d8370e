// The iLink fake over HTTPS: an IlinkFake behind stunnel (netclient's TLSTunnel) with a
// certificate of a throw-away authority (TestCA) for the host names a test gives, reached under
// those names on port 443 through TransportOptions::ConnectTo (test builds only,
// KESTOVAN_TEST_ENDPOINTS), so that URLs, Host headers and certificate checks are the real ones.
//
//   testvendor::IlinkHTTPSFake tls({"ilink.test", "redirect.ilink.test"});
//   ASSERT_TRUE(tls.ready());
//   auto client = tls.Client();   // trusts only the authority, reaches only the fake
//   ... tls.fake().ScriptLogin(...); requests to https://ilink.test/... ...
//
// Users link netclient (OpenSSL) and kestovan_testmain beside testvendor; stunnel4 must be
// installed.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "testvendor/https_twin_testing.h"
#include "testvendor/ilink.h"

namespace kestovan::testvendor {

class IlinkHTTPSFake : public HTTPSTwin<IlinkFake> {
 public:
  explicit IlinkHTTPSFake(std::vector<std::string> names, IlinkOptions opts = {})
      : HTTPSTwin<IlinkFake>("ilink", std::move(names), std::move(opts)) {}
};

}  // namespace kestovan::testvendor
