// An editor's end of the protocol for the package's tests: two pipes to the agent's side (a bare
// connection or the whole service), a reading thread that records every line the agent writes and
// answers each request of the agent by a script, and requests of its own to the service.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "acp/acp.h"
#include "acp/conn.h"
#include "acp/pipe_testing.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace kestovan::acp::editor_testing {

inline constexpr auto kEditorWait = std::chrono::seconds(30);

// The members of the editor's answer to one request of the agent ({"result": ...} or
// {"error": {...}}), or nothing: the request stays unanswered.
using Answer = std::optional<base::Json>;
using Answerer = std::function<Answer(const std::string& method, const base::Json& params)>;

inline Answer ok(base::Json result) { return base::Json{{"result", std::move(result)}}; }
inline Answer fail(std::string_view message, int code = -32000) {
  return base::Json{{"error", {{"code", code}, {"message", std::string(message)}}}};
}
inline Answer never() { return std::nullopt; }

class Editor : public pipetest::pipePeer {
 public:
  // answer: the script of the editor's answers; absent, every request of the agent is refused
  // as an unknown method.
  explicit Editor(Answerer answer = {})
      : pipePeer(kEditorWait,
                 [this](const base::Json& msg) {
                   if (isRequest(msg)) reply(msg);
                 }),
        answer_(std::move(answer)) {}
  ~Editor() {
    closeInput();
    if (server_.joinable()) server_.join();
    conn_.reset();
    // Without a server the agent's end of the output is still open; the hook answers no more.
    stopReading();
  }
  Editor(const Editor&) = delete;
  Editor& operator=(const Editor&) = delete;

  // A bare connection of the agent, served on a thread of its own until the input closes.
  std::shared_ptr<Conn> serveConn() {
    conn_ = std::make_shared<Conn>(serverIn(), serverOut());
    // The output stays open: the connection may still write after Serve (nothing else takes its
    // descriptor's number meanwhile).
    server_ =
        std::jthread([this, conn = conn_] { finished(conn->Serve(base::Background()), false); });
    return conn_;
  }
  // The whole service over factory.
  void serve(std::shared_ptr<Factory> factory) {
    server_ = std::jthread([this, factory = std::move(factory)] {
      finished(Serve(base::Background(), serverIn(), serverOut(), factory, "kestovan", "9.9.9"),
               true);
    });
  }

  // Waits for the agent's side to return and gives its error.
  std::optional<base::Error> served() {
    std::unique_lock lock(served_mu_);
    if (!served_cv_.wait_for(lock, kEditorWait, [&] { return served_; })) return std::nullopt;
    return serve_err_;
  }

  // Answers a request of the agent that the script left unanswered.
  void answer(const base::Json& id, base::Json members) {
    members["jsonrpc"] = "2.0";
    members["id"] = id;
    write(base::CompactJson(members));
  }

  // The agent's requests (whole messages), of one method when given.
  std::vector<base::Json> requests(std::string_view method = {}) {
    std::vector<base::Json> out;
    for (const base::Json& m : messages()) {
      if (isRequest(m) && (method.empty() || m.value("method", "") == method)) out.push_back(m);
    }
    return out;
  }
  // The methods of the agent's requests, in order.
  std::vector<std::string> requestMethods() {
    std::vector<std::string> out;
    for (const base::Json& m : requests()) out.push_back(m.value("method", ""));
    return out;
  }
  // Waits until the agent has sent n requests of method.
  bool waitForRequests(std::string_view method, size_t n = 1) {
    return waitFor([&](const std::vector<base::Json>& msgs) {
      size_t seen = 0;
      for (const base::Json& m : msgs) {
        if (isRequest(m) && m.value("method", "") == method) ++seen;
      }
      return seen >= n;
    });
  }
  // The "session/update" payloads the agent sent for a session, of one kind when given.
  std::vector<base::Json> updates(std::string_view session_id, std::string_view kind = {}) {
    return updatesIn(messages(), session_id, kind);
  }
  // The same among msgs (for the predicates of waitFor, which run under the editor's lock).
  static std::vector<base::Json> updatesIn(const std::vector<base::Json>& msgs,
                                           std::string_view session_id,
                                           std::string_view kind = {}) {
    std::vector<base::Json> out;
    for (const base::Json& m : msgs) {
      if (!m.is_object() || m.value("method", "") != "session/update" || !m.contains("params")) {
        continue;
      }
      const base::Json& p = m["params"];
      if (p.value("sessionId", "") != session_id || !p.contains("update")) continue;
      if (!kind.empty() && p["update"].value("sessionUpdate", "") != kind) continue;
      out.push_back(p["update"]);
    }
    return out;
  }

  static bool isRequest(const base::Json& m) {
    return m.is_object() && m.contains("method") && m.contains("id");
  }

 private:
  void finished(base::Error err, bool close_output) {
    if (close_output) closeServerOut();
    std::lock_guard lock(served_mu_);
    served_ = true;
    serve_err_ = std::move(err);
    served_cv_.notify_all();
  }
  void reply(const base::Json& request) {
    const std::string method = request.value("method", "");
    const base::Json params = request.contains("params") ? request["params"] : base::Json();
    Answer a = answer_ ? answer_(method, params) : fail("method not found: " + method, -32601);
    if (a) answer(request["id"], std::move(*a));
  }

  Answerer answer_;
  std::mutex served_mu_;
  std::condition_variable served_cv_;
  bool served_ = false;
  base::Error serve_err_;
  std::shared_ptr<Conn> conn_;
  std::jthread server_;
};

}  // namespace kestovan::acp::editor_testing
