// The fixtures of the session service's tests: Serve on real pipes driven as an editor drives
// it, a factory that builds real controllers over the scripted model vendor on 127.0.0.1, session
// files in a temporary folder, and helpers that read what the server wrote.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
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
#include "acp/pipe_testing.h"
#include "acp/wire.h"
#include "agent/agent.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "control/binding.h"
#include "control/controller.h"
#include "jobs/jobs.h"
#include "provider/openai/openai.h"
#include "provider/types.h"
#include "session/session.h"
#include "testsupport/temp_dir.h"
#include "testvendor/chat.h"
#include "testvendor/testvendor.h"
#include "tool/registry.h"

namespace kestovan::acp::svctest {

namespace fs = std::filesystem;
using base::Json;

inline constexpr auto kSvcWait = std::chrono::seconds(10);
inline constexpr auto kSvcJobGrace = std::chrono::milliseconds(100);

// The start of a session's controller in these tests: an agent over the scripted vendor at url
// as model "m" of provider "acme" (a "provider/" prefix of model is dropped), on a conversation
// that begins with the system prompt when one is given (runtime assembly starts every
// conversation with one; saves need it), with the tools of registry (none when null), the
// session's sink and working folder. Callers add what their test needs.
inline base::Result<control::Parts> vendorParts(
    std::string_view url, const SessionParams& params, std::string_view model = "m1",
    std::optional<std::string> system = "you are a test",
    std::shared_ptr<tool::Registry> registry = nullptr, agent::Options options = {}) {
  provider::Config cfg;
  cfg.Name = "acme";
  cfg.BaseURL = std::string(url) + "/v1";
  const size_t slash = model.find('/');
  cfg.Model = std::string(slash == std::string_view::npos ? model : model.substr(slash + 1));
  auto prov = provider::openai::New(cfg);
  if (!prov) return base::Fail(prov.error());
  auto conversation = std::make_shared<session::Session>();
  if (system) {
    conversation->Replace(std::vector<provider::Message>{{.Role = "system", .Content = *system}});
  }
  auto ag = agent::New(*prov, registry ? std::move(registry) : tool::NewRegistry(), conversation,
                       params.Sink, std::move(options));
  control::Parts p;
  p.Runner = ag;
  p.Executor = ag;
  p.Sink = params.Sink;
  p.WorkspaceRoot = params.Cwd;
  return p;
}

// Builds each session's controller on an agent over the scripted vendor.
class svcFactory final : public Factory, public SessionDirProvider {
 public:
  svcFactory(std::string dir, std::string url) : dir_(std::move(dir)), url_(std::move(url)) {}

  base::Result<std::shared_ptr<control::Controller>> NewSession(const base::Context&,
                                                                SessionParams params) override {
    {
      std::lock_guard lock(mu_);
      cwds_.push_back(params.Cwd);
    }
    if (onBuild) onBuild();
    agent::Options options;
    options.Pricing = pricing;
    auto parts = vendorParts(url_, params, "m1", "you are a test", nullptr, options);
    if (!parts) return base::Fail(parts.error());
    control::Parts p = std::move(*parts);
    p.SessionDir = persist ? dir_ : "";
    p.WorkspaceRoot = params.Cwd;
    p.OnSessionRecovered = params.OnSessionRecovered;
    if (withJobs) {
      auto manager = jobs::NewManager(params.Sink, {jobs::WithTeardownGrace(kSvcJobGrace)});
      p.Jobs = control::newManagerJobs(manager);
      std::lock_guard lock(mu_);
      managers_.push_back(std::move(manager));
    }
    std::shared_ptr<control::Controller> built = control::New(std::move(p));
    {
      std::lock_guard lock(mu_);
      ctrls_.push_back(built);
    }
    return built;
  }
  std::string SessionDir() override { return persist ? dir_ : ""; }

  std::vector<std::string> cwds() {
    std::lock_guard lock(mu_);
    return cwds_;
  }
  // The job manager of the last controller built with withJobs.
  std::shared_ptr<jobs::Manager> lastManager() {
    std::lock_guard lock(mu_);
    return managers_.empty() ? nullptr : managers_.back();
  }
  // The last controller built, while it lives.
  std::shared_ptr<control::Controller> lastController() {
    std::lock_guard lock(mu_);
    return ctrls_.empty() ? nullptr : ctrls_.back().lock();
  }

  std::atomic<bool> persist = true;
  // Each controller gets a job manager of its own, with a teardown grace of kSvcJobGrace.
  std::atomic<bool> withJobs = false;
  std::function<void()> onBuild;                     // set before the server starts
  std::shared_ptr<const provider::Pricing> pricing;  // of every usage; set before the server starts

 private:
  std::string dir_;
  std::string url_;
  std::mutex mu_;
  std::vector<std::string> cwds_;
  std::vector<std::shared_ptr<jobs::Manager>> managers_;
  std::vector<std::weak_ptr<control::Controller>> ctrls_;
};

// The editor's end: writes requests into the server's input and reads every line it writes.
// Serve on a pair of pipes, driven as an editor drives it.
using svcPipes = pipetest::pipePeer;

class svcClient : public svcPipes {
 public:
  explicit svcClient(std::shared_ptr<Factory> factory) : svcPipes(kSvcWait) {
    server_ = std::jthread([this, factory] {
      base::Error err = Serve(base::Background(), serverIn(), serverOut(), factory, "kestovan",
                              "9.9.9");
      closeServerOut();
      std::lock_guard lock(served_mu_);
      served_ = true;
      serve_err_ = err;
      served_cv_.notify_all();
    });
  }
  ~svcClient() {
    closeInput();
    if (server_.joinable()) server_.join();
  }

  // Waits for Serve to return and gives its error.
  std::optional<base::Error> served() {
    std::unique_lock lock(served_mu_);
    if (!served_cv_.wait_for(lock, kSvcWait, [&] { return served_; })) return std::nullopt;
    return serve_err_;
  }

 private:
  std::mutex served_mu_;
  std::condition_variable served_cv_;
  bool served_ = false;
  base::Error serve_err_;
  std::jthread server_;
};

inline std::string errorText(const Json& resp) {
  return resp.contains("error") ? resp["error"].value("message", "") : "<no error: " + resp.dump();
}
inline int errorCode(const Json& resp) {
  return resp.contains("error") ? resp["error"].value("code", 0) : 0;
}
inline Json textPrompt(std::string_view text) {
  return Json::array({{{"type", "text"}, {"text", text}}});
}
// The "sessionUpdate" kinds of the updates sent for a session, in order, up to the message at
// index end.
inline std::vector<std::string> updateKinds(const std::vector<Json>& msgs, size_t end = SIZE_MAX) {
  std::vector<std::string> out;
  for (size_t i = 0; i < msgs.size() && i < end; ++i) {
    if (msgs[i].value("method", "") == "session/update") {
      out.push_back(msgs[i]["params"]["update"].value("sessionUpdate", ""));
    }
  }
  return out;
}
// The status-update notifications among msgs: {index, params}.
inline std::vector<std::pair<size_t, Json>> statusUpdates(const std::vector<Json>& msgs) {
  std::vector<std::pair<size_t, Json>> out;
  for (size_t i = 0; i < msgs.size(); ++i) {
    if (msgs[i].value("method", "") == kStatusUpdateMethod) out.emplace_back(i, msgs[i]["params"]);
  }
  return out;
}
inline size_t indexOfResponse(const std::vector<Json>& msgs, int64_t id) {
  return pipetest::pipePeer::indexOf(msgs, id);
}

// The session updates among msgs[from, end), in order.
inline std::vector<Json> updatesBetween(const std::vector<Json>& msgs, size_t from,
                                        size_t end = SIZE_MAX) {
  std::vector<Json> out;
  for (size_t i = from; i < msgs.size() && i < end; ++i) {
    if (msgs[i].value("method", "") == "session/update") out.push_back(msgs[i]["params"]["update"]);
  }
  return out;
}

// A request's whole response and the session updates the server wrote between the request and
// its response.
struct answered {
  Json response;
  std::vector<Json> updates;
};
inline answered callWatching(svcClient& c, std::string_view method, const Json& params) {
  const size_t from = c.messages().size();
  const int64_t id = c.send(method, params);
  answered a{c.response(id), {}};
  const std::vector<Json> msgs = c.messages();
  a.updates = updatesBetween(msgs, from, indexOfResponse(msgs, id));
  return a;
}

// The current value of option id in a JSON list of options; "<none>" without that option.
inline std::string currentValueOf(const Json& options, std::string_view id) {
  for (const Json& o : options) {
    if (o.value("id", "") == id) return o.value("currentValue", "");
  }
  return "<none>";
}

class svcTest : public ::testing::Test {
 protected:
  svcTest() {
    fs::create_directories(sessions());
    fs::create_directories(workspace());
    factory = std::make_shared<svcFactory>(sessions(), vendor.URL());
  }
  std::string sessions() const { return dir / "sessions"; }
  std::string workspace() const { return dir / "ws"; }
  std::string transcript(std::string_view id) const {
    return sessions() + "/" + std::string(id) + ".jsonl";
  }

  // A new session in the workspace; its id.
  std::string newSession(svcClient& c) {
    Json r = c.call("session/new", {{"cwd", workspace()}});
    EXPECT_TRUE(r.contains("result")) << r.dump();
    return r.contains("result") ? r["result"].value("sessionId", "") : "";
  }
  // A session with one finished turn, stored by a server that has ended; its id.
  std::string storedSession() {
    svcClient c(factory);
    const std::string id = newSession(c);
    vendor.Enqueue(testvendor::kChatPath, testvendor::ChatText("stored answer"));
    Json r = c.call("session/prompt", {{"sessionId", id}, {"prompt", textPrompt("remember me")}});
    EXPECT_EQ(r["result"].value("stopReason", ""), "end_turn") << r.dump();
    c.closeInput();
    EXPECT_TRUE(c.served());
    return id;
  }
  void writeFile(const std::string& path, std::string_view text) { std::ofstream(path) << text; }

  testsupport::TempDir dir{"kestovan-acp-service-"};
  testvendor::Vendor vendor;
  std::shared_ptr<svcFactory> factory;
};

}  // namespace kestovan::acp::svctest
