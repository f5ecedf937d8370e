// Test driver of the controller: a real agent on the OpenAI-compatible client of the scripted
// vendor on 127.0.0.1, a temporary workspace and session folder, and a sink that records every
// event and lets a test wait for them (bounded waits on a condition, no sleeping).
#pragma once

#include <chrono>
#include <thread>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "base/clock.h"
#include "control/controller.h"
#include "event/event.h"
#include "event/event_testing.h"
#include "provider/openai/openai.h"
#include "session/session.h"
#include "testsupport/temp_dir.h"
#include "testvendor/chat.h"
#include "testvendor/testvendor.h"
#include "tool/registry.h"

namespace kestovan::control {

using ctlRecordingSink = event::testing::RecordingSink;

// A latch: Wait blocks (up to 10 s) until Open.
class ctlLatch {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool Wait() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A goal machine in which no goal ever runs: the base of the tests' own goal doubles, which
// override the answers they script.
class noGoalMachine : public goalMachine {
 public:
  std::string goalText() override { return {}; }
  goalView snapshot() override { return {}; }
  bool active() override { return false; }
  std::string statusForDisplay() override { return "stopped"; }
  std::string currentDedoZevuzereTaskID() override { return {}; }
  uint64_t continuationToken() override { return 0; }
  std::optional<std::pair<std::string, std::string>> deliveryScope() override {
    return std::nullopt;
  }
  evidence::DeliveryCheckpoint deliveryState() override { return {}; }
  void setStatePath(std::string) override {}
  goalFields capture() override { return {}; }
  void restore(const goalFields&) override {}
  std::optional<goalStateWrite> set(std::string_view, GoalResearchMode, std::string_view,
                                    const std::vector<evidence::TodoItem>&) override {
    return std::nullopt;
  }
  std::optional<goalStateWrite> setStrict(bool, const std::vector<evidence::TodoItem>&) override {
    return std::nullopt;
  }
  std::optional<goalStateWrite> stop(std::string_view,
                                     const std::vector<evidence::TodoItem>&) override {
    return std::nullopt;
  }
  std::pair<std::optional<goalStateWrite>, bool> resume(
      const std::vector<evidence::TodoItem>&) override {
    return {std::nullopt, false};
  }
  std::optional<goalStateWrite> setDeliveryCheckpoint(
      const evidence::DeliveryCheckpoint&, const std::vector<evidence::TodoItem>&) override {
    return std::nullopt;
  }
  goalStep advance(std::string_view, std::string_view, bool, const std::vector<evidence::TodoItem>&,
                   std::string_view, uint64_t) override {
    return {};
  }
  std::optional<std::string> acceptContinuation(const goalStep&) override { return std::nullopt; }
  std::optional<goalContinuationSnapshot> admitContinuation(const goalStep&) override {
    return std::nullopt;
  }
  base::Error writeStateErr(const goalStateWrite&) override { return {}; }
  void writeState(const goalStateWrite&) override {}
  void persistWithTodos(const std::vector<evidence::TodoItem>&) override {}
  void persistDeliveryCheckpoint(const evidence::DeliveryCheckpoint&,
                                 const std::vector<evidence::TodoItem>&) override {}
  void restoreFromState(const std::string&) override {}
  std::optional<std::vector<evidence::TodoItem>> terminalTodosFromState(
      const std::string&) override {
    return std::nullopt;
  }
};

// The driver: Build() makes the controller from Base() with the changes a test makes.
class ControllerDriver {
 public:
  ControllerDriver() {
    std::filesystem::create_directories(Workspace());
    std::filesystem::create_directories(SessionDir());
    provider::Config cfg;
    cfg.Name = "acme";
    cfg.BaseURL = vendor.URL() + "/v1";
    cfg.Model = "m1";
    provider::openai::Options popts;
    popts.clock = &provider_clock;
    auto p = provider::openai::New(cfg, popts);
    if (p) prov = *p;
  }
  ~ControllerDriver() {
    if (ctl) ctl->Close();
  }

  std::string Workspace() const { return (std::filesystem::path(dir.path()) / "ws").string(); }
  std::string SessionDir() const {
    return (std::filesystem::path(dir.path()) / "sessions").string();
  }
  std::string SessionPath() const {
    return (std::filesystem::path(SessionDir()) / "abc.jsonl").string();
  }

  // Parts of a controller over a fresh agent on the driver's session.
  Parts Base() {
    agent = agent::New(prov, tools, sess, sink, agent::Options{});
    agent->SetClock(&agent_clock);
    Parts p;
    p.Runner = agent;
    p.Executor = agent;
    p.Sink = sink;
    p.SessionDir = SessionDir();
    p.SessionPath = SessionPath();
    p.WorkspaceRoot = Workspace();
    p.CheckpointClock = &agent_clock;
    return p;
  }
  std::shared_ptr<Controller> Build(Parts p) {
    ctl = New(std::move(p));
    return ctl;
  }
  std::shared_ptr<Controller> Build() { return Build(Base()); }

  void Enqueue(testvendor::Reply r) { vendor.Enqueue(std::string(testvendor::kChatPath), r); }
  std::vector<testvendor::RecordedRequest> Requests() const {
    return vendor.Requests(testvendor::kChatPath);
  }
  // The content of the last "user" message of request i.
  std::string LastUserText(size_t i) const {
    auto reqs = Requests();
    if (i >= reqs.size()) return {};
    auto body = reqs[i].JSON();
    if (!body) return {};
    std::string out;
    for (const auto& m : (*body)["messages"]) {
      if (m.value("role", "") == "user" && m["content"].is_string()) {
        out = m["content"].get<std::string>();
      }
    }
    return out;
  }
  // The content of the first "tool" message of request i ("" when none).
  std::string ToolResultSent(size_t i) const {
    auto reqs = Requests();
    if (i >= reqs.size()) return {};
    auto body = reqs[i].JSON();
    if (!body) return {};
    for (const auto& m : (*body)["messages"]) {
      if (m.value("role", "") == "tool") return m.value("content", "");
    }
    return {};
  }
  // Waits for the n-th turn_done (the turn's end still runs on after it).
  bool WaitTurnDone(size_t n) { return sink->WaitFor(event::Kind::TurnDone, n); }
  // Waits for the n-th turn_done and then until no turn runs or finishes, as a change of the
  // session (new, fork, resume, a model switch) needs.
  bool WaitTurnSettled(size_t n) {
    if (!WaitTurnDone(n)) return false;
    for (int waited = 0; waited < 30000; waited += 5) {
      if (!ctl || !ctl->RuntimeStatus().Running) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  testsupport::TempDir dir;
  testvendor::Vendor vendor;
  base::FakeClock provider_clock;
  base::FakeClock agent_clock;
  std::shared_ptr<provider::Provider> prov;
  std::shared_ptr<tool::Registry> tools = tool::NewRegistry();
  std::shared_ptr<session::Session> sess = std::make_shared<session::Session>();
  std::shared_ptr<ctlRecordingSink> sink = std::make_shared<ctlRecordingSink>();
  std::shared_ptr<agent::Agent> agent;
  std::shared_ptr<Controller> ctl;
};

}  // namespace kestovan::control
