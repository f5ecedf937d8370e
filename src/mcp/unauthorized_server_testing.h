// An MCP server over streamable HTTP that lets no one in: every request, whatever its method and
// path, is answered 401 with a bearer challenge in "WWW-Authenticate". Tests start it on
// 127.0.0.1 (a port of the system's choice) to see how a client and the views around it treat a
// server that wants authentication. The includer links cpp-httplib.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>

#include <atomic>
#include <string>
#include <thread>

namespace kestovan::mcp::testing {

class UnauthorizedServer {
 public:
  UnauthorizedServer() {
    server_.set_pre_routing_handler([this](const httplib::Request&, httplib::Response& res) {
      requests_.fetch_add(1);
      res.status = 401;
      res.set_header("WWW-Authenticate", "Bearer realm=\"mcp\", error=\"invalid_token\"");
      res.set_content(R"({"error":"unauthorized"})", "application/json");
      return httplib::Server::HandlerResponse::Handled;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ < 0) {
      ADD_FAILURE() << "UnauthorizedServer: no port to bind on 127.0.0.1";
      return;
    }
    // Bound and listening already: connections wait in the backlog until the loop runs.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~UnauthorizedServer() {
    if (!thread_.joinable()) return;
    // stop() only ends a running loop: wait (bounded) until it runs.
    for (int waited = 0; !server_.is_running() && waited < 5000; waited += 5) poll(nullptr, 0, 5);
    server_.stop();
    thread_.join();
  }
  UnauthorizedServer(const UnauthorizedServer&) = delete;
  UnauthorizedServer& operator=(const UnauthorizedServer&) = delete;

  int port() const { return port_; }
  // The endpoint a client is configured with.
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }
  // The requests answered so far.
  int requests() const { return requests_.load(); }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = -1;
  std::atomic<int> requests_{0};
};

}  // namespace kestovan::mcp::testing
