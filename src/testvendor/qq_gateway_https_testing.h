// The QQ gateway fake over TLS under a test host name of the allowed gateway domains, reached on
// port 443 through TransportOptions::ConnectTo (test builds only, KESTOVAN_TEST_ENDPOINTS), so
// that the URL, the Host header, SNI and the certificate check are the real ones.
//
//   testvendor::QQGatewayHTTPSFake gw;
//   ASSERT_TRUE(gw.ready());
//   qq.SetGatewayURL(gw.WebSocketURL());                   // the REST fake hands it out
//   opts.transport = testvendor::JoinTransports(dir, {rest.Options(), gw.Options()});
//   ... gw.fake().SendEvent(...) ...
//
// For a gateway fake run as a program (kestovan-testvendor --qq-gateway), put netclient's TLSTunnel
// with a TestCA certificate for the name in front of its printed port the same way. Users link
// netclient (OpenSSL) and kestovan_testmain beside testvendor; stunnel4 must be installed.
#pragma once

#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "netclient/netclient.h"
#include "testsupport/temp_dir.h"
#include "testvendor/https_twin_testing.h"
#include "testvendor/qq_gateway.h"

namespace kestovan::testvendor {

inline constexpr std::string_view kQQGatewayTestHost = "gw.api.qq.test";

class QQGatewayHTTPSFake : public HTTPSTwin<QQGatewayFake> {
 public:
  explicit QQGatewayHTTPSFake(QQGatewayOptions opts = {},
                              std::vector<std::string> names = {std::string(kQQGatewayTestHost)})
      : HTTPSTwin<QQGatewayFake>("qq-gateway", std::move(names), opts) {}

  // "wss://<name>/websocket".
  static std::string WebSocketURL(std::string_view name = kQQGatewayTestHost) {
    return "wss://" + std::string(name) + std::string(kQQGatewayWebSocketPath);
  }
};

// One transport for several fakes: their authorities in one file under dir ("cas.pem"), their
// ConnectTo entries together.
inline netclient::TransportOptions JoinTransports(
    const testsupport::TempDir& dir, std::initializer_list<netclient::TransportOptions> parts) {
  netclient::TransportOptions joined;
  joined.CAFile = dir / "cas.pem";
  std::ofstream out(joined.CAFile, std::ios::binary | std::ios::trunc);
  for (const netclient::TransportOptions& p : parts) {
    std::ifstream in(p.CAFile, std::ios::binary);
    out << in.rdbuf() << "\n";
    joined.ConnectTo.insert(joined.ConnectTo.end(), p.ConnectTo.begin(), p.ConnectTo.end());
  }
  return joined;
}

}  // namespace kestovan::testvendor
