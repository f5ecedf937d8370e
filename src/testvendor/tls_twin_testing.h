// The TLS side of a fake's HTTPS twin: a throw-away authority (TestCA), a certificate for the
// host names a test gives, and stunnel (netclient's TLSTunnel) in front of the fake's plain port,
// reached under those names on port 443 through TransportOptions::ConnectTo (test builds only,
// KESTOVAN_TEST_ENDPOINTS), so that URLs, Host headers and certificate checks are the real ones.
//
//   testvendor::TLSTwin tls(fake.Port(), {"open.feishu.test"}, "feishu");
//   ASSERT_TRUE(tls.ready());
//   ... a client with tls.Options() reaches the fake at https://open.feishu.test ...
//
// Users link netclient (OpenSSL) and kestovan_testmain beside testvendor; stunnel4 must be
// installed.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "netclient/netclient.h"
#include "netclient/tls_test_support.h"
#include "testsupport/temp_dir.h"

namespace kestovan::testvendor {

class TLSTwin {
 public:
  // Nothing is started when plain_port is 0 (the fake could not listen).
  TLSTwin(int plain_port, std::vector<std::string> names, const std::string& label)
      : names_(std::move(names)) {
    if (plain_port <= 0) return;
    ca_ = std::make_unique<netclient::testing::TestCA>(dir_, label + "-ca");
    if (!ca_->ok()) return;
    std::string san;
    for (const std::string& n : names_) san += (san.empty() ? "DNS:" : ",DNS:") + n;
    netclient::testing::CertFiles cert = ca_->Issue(label, san);
    if (cert.cert.empty()) return;
    tunnel_ = std::make_unique<netclient::testing::TLSTunnel>(plain_port, cert);
  }

  TLSTwin(const TLSTwin&) = delete;
  TLSTwin& operator=(const TLSTwin&) = delete;

  bool ready() const { return tunnel_ && tunnel_->ready(); }
  // The TLS port on 127.0.0.1.
  int port() const { return tunnel_ ? tunnel_->port() : 0; }
  std::string CAFile() const { return ca_ ? ca_->CertFile() : std::string(); }
  const std::vector<std::string>& names() const { return names_; }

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

}  // namespace kestovan::testvendor
