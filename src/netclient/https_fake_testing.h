// An HTTPS server for tests and benchmarks of any package: cpp-httplib on 127.0.0.1 behind stunnel,
// with a certificate from a throw-away authority for the official host names the code under test
// uses. A client made by Options()/Client() trusts only that authority and, in test builds, reaches
// the fake under those names on the default port (TransportOptions::ConnectTo), so the URLs stay
// exactly the real ones. Builds without test endpoints reach it only as URL(path) on 127.0.0.1
// (ConnectTo is ignored there): tests that use the official names skip in such builds.
//
// Handlers are registered by path (any method) and may be added while the server runs; they run
// on the server's worker threads. Each request is recorded. A handler that waits must wait with a
// bound: the destructor stops the server, which waits for running handlers.
//
// Users link cpp-httplib (PkgConfig cpp-httplib) and kestovan_testmain (TempDir) beside netclient.
#pragma once

#include <httplib.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/format.h"
#include "netclient/http.h"
#include "netclient/netclient.h"
#include "netclient/tls_test_support.h"
#include "netclient/url.h"

namespace kestovan::netclient::testing {

class HTTPSFake {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // One request as the fake received it.
  struct Seen {
    std::string method;
    std::string host;  // the Host header
    std::string path;
    Header headers;
  };

  // The names of the certificate: the release download hosts, a stranger, and the loopback
  // address.
  static constexpr std::string_view kDefaultSAN =
      "DNS:github.com,DNS:objects.githubusercontent.com,DNS:release-assets.githubusercontent.com,"
      "DNS:evil.example,IP:127.0.0.1";

  explicit HTTPSFake(std::string_view san = kDefaultSAN) {
    for (std::string_view rest = san; !rest.empty();) {
      size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      if (item.starts_with("DNS:")) names_.emplace_back(item.substr(4));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    server_.new_task_queue = [] { return new httplib::ThreadPool(8); };
    auto dispatch = [this](const httplib::Request& req, httplib::Response& res) {
      Handler handler;
      {
        std::lock_guard lock(mu_);
        Seen seen{req.method, req.get_header_value("Host"), req.path, {}};
        for (const auto& [name, value] : req.headers) seen.headers.Add(name, value);
        seen_.push_back(std::move(seen));
        auto it = handlers_.find(req.path);
        if (it != handlers_.end()) handler = it->second;
      }
      if (handler) {
        handler(req, res);
      } else {
        res.status = 404;
        res.set_content("not found\n", "text/plain");
      }
    };
    server_.Get(".*", dispatch);
    server_.Post(".*", dispatch);
    int backend = server_.bind_to_any_port("127.0.0.1");
    if (backend <= 0) return;
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    if (!WaitUntil([this] { return server_.is_running(); })) return;
    ca_ = std::make_unique<TestCA>(dir_, "fake-ca");
    if (!ca_->ok()) return;
    CertFiles cert = ca_->Issue("fake", std::string(san));
    if (cert.cert.empty()) return;
    tunnel_ = std::make_unique<TLSTunnel>(backend, cert);
  }

  ~HTTPSFake() {
    tunnel_.reset();  // no new connections
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  HTTPSFake(const HTTPSFake&) = delete;
  HTTPSFake& operator=(const HTTPSFake&) = delete;

  bool ready() const { return tunnel_ && tunnel_->ready(); }
  // The TLS port on 127.0.0.1.
  int port() const { return tunnel_ ? tunnel_->port() : 0; }
  // The authority's certificate: the only one a client of the fake trusts.
  std::string CAFile() const { return ca_ ? ca_->CertFile() : std::string(); }
  // "https://127.0.0.1:<port>" and path.
  std::string URL(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port()) + std::string(path);
  }

  // Transport options that trust the fake's authority and send every DNS name of its certificate,
  // port 443, to the fake.
  TransportOptions Options() const {
    TransportOptions opts;
    opts.CAFile = CAFile();
    for (const std::string& name : names_) {
      opts.ConnectTo.push_back(name + ":443:127.0.0.1:" + std::to_string(port()));
    }
    return opts;
  }
  // A direct client over Options() that refuses, before connecting, any host the fake does not
  // answer for: nothing a test does with it can reach another machine, in a build without
  // ConnectTo (where only 127.0.0.1 is the fake) least of all.
  HTTPClient Client() const {
    std::vector<std::string> served{"127.0.0.1"};
#ifdef KESTOVAN_TEST_ENDPOINTS
    served.insert(served.end(), names_.begin(), names_.end());
#endif
    ProxyChooser only_the_fake =
        [served](std::string_view url) -> base::Result<std::optional<std::string>> {
      auto u = ParseURL(url);
      std::string host = u ? base::ToLowerASCII(u->host) : std::string();
      if (std::find(served.begin(), served.end(), host) != served.end()) return std::nullopt;
      return base::Fail(base::NewError("https fake: " + base::Quote(host) + " is not served here"));
    };
    return HTTPClient(NewTransport(Options(), std::move(only_the_fake)));
  }

  // Answers requests for path (the path without query) with handler.
  void Handle(std::string path, Handler handler) {
    std::lock_guard lock(mu_);
    handlers_[std::move(path)] = std::move(handler);
  }
  // Answers path with status and body (application/octet-stream).
  void Serve(std::string path, int status, std::string body) {
    Handle(std::move(path),
           [status, body = std::move(body)](const httplib::Request&, httplib::Response& res) {
             res.status = status;
             res.set_content(body, "application/octet-stream");
           });
  }
  // Answers path with a redirect to location.
  void Redirect(std::string path, std::string location, int status = 302) {
    Handle(std::move(path), [status, location = std::move(location)](const httplib::Request&,
                                                                     httplib::Response& res) {
      res.status = status;
      res.set_header("Location", location);
    });
  }

  std::vector<Seen> Requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  size_t RequestCount() const {
    std::lock_guard lock(mu_);
    return seen_.size();
  }
  // The paths requested, in order.
  std::vector<std::string> Paths() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> paths;
    for (const Seen& s : seen_) paths.push_back(s.path);
    return paths;
  }

 private:
  TempDir dir_;
  std::vector<std::string> names_;
  httplib::Server server_;
  std::thread thread_;
  std::unique_ptr<TestCA> ca_;
  std::unique_ptr<TLSTunnel> tunnel_;
  mutable std::mutex mu_;
  std::map<std::string, Handler> handlers_;
  std::vector<Seen> seen_;
};

}  // namespace kestovan::netclient::testing
