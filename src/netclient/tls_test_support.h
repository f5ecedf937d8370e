// TLS peers for the netclient tests: a throw-away certificate authority made with OpenSSL, nghttpx
// as an HTTP/2 TLS front for a plain HTTP server, and stunnel as a TLS front for a plain TCP
// service (an https proxy when that service is tinyproxy). Every peer is stopped by its destructor.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "netclient/test_support.h"

namespace kestovan::netclient::testing {

// A certificate and its private key, as PEM files.
struct CertFiles {
  std::string cert;
  std::string key;
};

// A certificate authority of its own: a fresh P-256 key and a self-signed certificate written to
// dir as "<name>.pem". Issue() signs server certificates with it.
class TestCA {
 public:
  TestCA(const TempDir& dir, std::string name) : dir_(dir.path()) {
    key_ = EVP_EC_gen("P-256");
    if (!key_) return;
    cert_ = makeCert(name, key_, nullptr, key_,
                     {{NID_basic_constraints, "critical,CA:TRUE"},
                      {NID_key_usage, "critical,keyCertSign,cRLSign"},
                      {NID_subject_key_identifier, "hash"}},
                     std::chrono::hours(-1), std::chrono::hours(24));
    cert_file_ = dir_ + "/" + name + ".pem";
    ok_ = cert_ && writeCert(cert_file_, cert_);
  }
  ~TestCA() {
    X509_free(cert_);
    EVP_PKEY_free(key_);
  }
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  bool ok() const { return ok_; }
  // The authority's certificate: the file a client trusts.
  const std::string& CertFile() const { return cert_file_; }

  // A server certificate for the subject alternative names san ("IP:127.0.0.1,DNS:localhost"),
  // valid from now + from to now + until, written as "<name>.pem" and "<name>.key". Empty file
  // names on failure.
  CertFiles Issue(const std::string& name, const std::string& san,
                  std::chrono::hours from = std::chrono::hours(-1),
                  std::chrono::hours until = std::chrono::hours(24)) const {
    if (!ok_) return {};
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (!key) return {};
    X509* cert = makeCert(name, key, cert_, key_,
                          {{NID_basic_constraints, "critical,CA:FALSE"},
                           {NID_key_usage, "critical,digitalSignature"},
                           {NID_ext_key_usage, "serverAuth"},
                           {NID_subject_alt_name, san},
                           {NID_authority_key_identifier, "keyid:always"}},
                          from, until);
    CertFiles files{dir_ + "/" + name + ".pem", dir_ + "/" + name + ".key"};
    bool written = cert && writeCert(files.cert, cert) && writeKey(files.key, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    return written ? files : CertFiles{};
  }

 private:
  static X509* makeCert(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
                        const std::vector<std::pair<int, std::string>>& exts,
                        std::chrono::hours from, std::chrono::hours until) {
    X509* x = X509_new();
    uint64_t serial = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
    bool ok =
        x && X509_set_version(x, 2) &&
        ASN1_INTEGER_set_uint64(X509_get_serialNumber(x), serial >> 1) &&
        X509_gmtime_adj(X509_getm_notBefore(x), std::chrono::seconds(from).count()) &&
        X509_gmtime_adj(X509_getm_notAfter(x), std::chrono::seconds(until).count()) &&
        X509_set_pubkey(x, key) &&
        X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0) &&
        X509_set_issuer_name(x, X509_get_subject_name(issuer ? issuer : x));
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
    for (const auto& [nid, value] : exts) {
      if (!ok) break;
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
      ok = ext && X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    }
    ok = ok && X509_sign(x, issuer_key, EVP_sha256()) > 0;
    if (!ok) {
      X509_free(x);
      return nullptr;
    }
    return x;
  }

  static bool writeCert(const std::string& path, X509* cert) {
    BIO* bio = BIO_new_file(path.c_str(), "w");
    bool ok = bio && PEM_write_bio_X509(bio, cert);
    BIO_free(bio);
    return ok;
  }

  static bool writeKey(const std::string& path, EVP_PKEY* key) {
    BIO* bio = BIO_new_file(path.c_str(), "w");
    bool ok = bio && PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    BIO_free(bio);
    return ok;
  }

  std::string dir_;
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
  std::string cert_file_;
  bool ok_ = false;
};

// Starts a daemon that cannot listen on port 0 on a port that was free a moment ago: launch(port)
// starts it, and it is up once its log (read by log()) holds marker(port). A child that ends
// first (another process took the port meanwhile) is tried again on another port. Returns the
// running child and sets *port, or null.
inline std::unique_ptr<Child> StartOnFreePort(
    const std::function<std::unique_ptr<Child>(int port)>& launch,
    const std::function<std::string()>& log, const std::function<std::string(int port)>& marker,
    int* port) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    *port = FreePort();
    std::unique_ptr<Child> child = launch(*port);
    if (!child->started()) return nullptr;
    bool up = false;
    WaitUntil([&] {
      up = log().find(marker(*port)) != std::string::npos;
      return up || child->Exited();
    });
    if (up) return child;
  }
  return nullptr;
}

// nghttpx on 127.0.0.1: TLS with ALPN h2 and http/1.1 in front of a plain HTTP server on
// 127.0.0.1. Its access log holds one line per request: "<alpn> <protocol> <client port>
// <status> <path>".
class TLSFront {
 public:
  TLSFront(int backend_port, const CertFiles& cert) {
    auto launch = [&](int port) {
      return std::make_unique<Child>(
          std::vector<std::string>{"/usr/sbin/nghttpx", "--conf=/dev/null", "--single-process",
                                   "--workers=1", "--frontend=127.0.0.1," + std::to_string(port),
                                   "--backend=127.0.0.1," + std::to_string(backend_port),
                                   "--no-ocsp", "--errorlog-file=" + dir_ / "error.log",
                                   "--accesslog-file=" + dir_ / "access.log",
                                   "--accesslog-format=$alpn $protocol_version $remote_port "
                                   "$status $path",
                                   cert.key, cert.cert},
          std::vector<std::string>{"PATH=/usr/bin:/bin"});
    };
    child_ = StartOnFreePort(
        launch, [this] { return ReadFileText(dir_ / "error.log"); },
        [](int port) { return "Listening on 127.0.0.1:" + std::to_string(port); }, &port_);
  }
  bool ready() const { return child_ != nullptr; }
  int port() const { return port_; }
  std::string URL(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // The access log: one line of words per request that ended.
  std::vector<std::vector<std::string>> Requests() const {
    std::vector<std::vector<std::string>> lines;
    std::istringstream in(ReadFileText(dir_ / "access.log"));
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::vector<std::string> fields;
      for (std::string w; words >> w;) fields.push_back(w);
      if (!fields.empty()) lines.push_back(std::move(fields));
    }
    return lines;
  }

 private:
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Child> child_;
};

// stunnel on 127.0.0.1: TLS in front of a plain TCP service on 127.0.0.1 (an https proxy when
// the service is an HTTP proxy).
class TLSTunnel {
 public:
  TLSTunnel(int target_port, const CertFiles& cert) {
    auto launch = [&](int port) {
      std::ofstream conf(dir_ / "stunnel.conf");
      conf << "foreground = yes\npid =\ndebug = 6\noutput = " << (dir_ / "stunnel.log")
           << "\n[tunnel]\naccept = 127.0.0.1:" << port << "\nconnect = 127.0.0.1:" << target_port
           << "\ncert = " << cert.cert << "\nkey = " << cert.key << "\n";
      conf.close();
      return std::make_unique<Child>(
          std::vector<std::string>{"/usr/bin/stunnel4", dir_ / "stunnel.conf"},
          std::vector<std::string>{"PATH=/usr/bin:/bin"});
    };
    child_ = StartOnFreePort(
        launch, [this] { return Log(); },
        [](int port) { return "bound to 127.0.0.1:" + std::to_string(port); }, &port_);
  }
  bool ready() const { return child_ != nullptr; }
  int port() const { return port_; }
  std::string Log() const { return ReadFileText(dir_ / "stunnel.log"); }

 private:
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Child> child_;
};

}  // namespace kestovan::netclient::testing
