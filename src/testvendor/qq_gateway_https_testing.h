// The QQ gateway fake over TLS: a QQGatewayFake behind stunnel (netclient's TLSTunnel) with a
// certificate of a throw-away authority (TestCA) for the host names a test gives, reached under
// those names on port 443 through TransportOptions::ConnectTo (test builds only,
// KESTOVAN_TEST_ENDPOINTS), so that URLs, Host headers, SNI and certificate checks are the real
// ones.
//
//   testvendor::QQGatewayTLSFake tls({"gw.api.qq.test"});
//   ASSERT_TRUE(tls.ready());
//   transport = tls.Options();           // trusts only the authority
//   ... the client dials tls.URL("gw.api.qq.test") ...; tls.fake().SendEvent(...)
//
// TLSFront wraps the plain port of a fake run elsewhere (kestovan-testvendor --qq-gateway) the
// same way. Users link netclient (OpenSSL) and kestovan_testmain beside testvendor; stunnel4 must
// be installed.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "netclient/netclient.h"
#include "netclient/tls_test_support.h"
#include "testsupport/temp_dir.h"
#include "testvendor/qq_gateway.h"

namespace kestovan::testvendor {

// TLS for the given names in front of a plain port on 127.0.0.1.
class QQGatewayTLSFront {
 public:
  QQGatewayTLSFront(int plain_port, std::vector<std::string> names) : names_(std::move(names)) {
    ca_ = std::make_unique<netclient::testing::TestCA>(dir_, "qq-gateway-ca");
    if (!ca_->ok()) return;
    std::string san;
    for (const std::string& n : names_) san += (san.empty() ? "DNS:" : ",DNS:") + n;
    netclient::testing::CertFiles cert = ca_->Issue("qq-gateway", san);
    if (cert.cert.empty()) return;
    tunnel_ = std::make_unique<netclient::testing::TLSTunnel>(plain_port, cert);
  }
  QQGatewayTLSFront(const QQGatewayTLSFront&) = delete;
  QQGatewayTLSFront& operator=(const QQGatewayTLSFront&) = delete;

  bool ready() const { return tunnel_ && tunnel_->ready(); }
  // The TLS port on 127.0.0.1.
  int port() const { return tunnel_ ? tunnel_->port() : 0; }
  std::string CAFile() const { return ca_ ? ca_->CertFile() : std::string(); }
  // "wss://<name>/websocket" (port 443, sent to the fake by ConnectTo).
  std::string URL(std::string_view name) const {
    return "wss://" + std::string(name) + std::string(kQQGatewayWebSocketPath);
  }
  // Trusts only the authority and sends every name, port 443, to the tunnel.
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
  std::unique_ptr<netclient::testing::TestCA> ca_;
  std::unique_ptr<netclient::testing::TLSTunnel> tunnel_;
};

// A fake of its own behind a QQGatewayTLSFront.
class QQGatewayTLSFake {
 public:
  explicit QQGatewayTLSFake(std::vector<std::string> names, QQGatewayOptions opts = {})
      : fake_(opts), front_(fake_.Port(), std::move(names)) {}

  bool ready() const { return !fake_.Err() && front_.ready(); }
  QQGatewayFake& fake() { return fake_; }
  const QQGatewayTLSFront& front() const { return front_; }
  int port() const { return front_.port(); }
  std::string CAFile() const { return front_.CAFile(); }
  std::string URL(std::string_view name) const { return front_.URL(name); }
  netclient::TransportOptions Options() const { return front_.Options(); }

 private:
  QQGatewayFake fake_;
  QQGatewayTLSFront front_;
};

}  // namespace kestovan::testvendor
