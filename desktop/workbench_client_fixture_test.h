// The App started on a fake shell with a real Remote V1 client, connected to a scripted host and
// subscribed to session "s_1", installed in the workbench kernel as the active remote target
// ("h1", "/home/me/proj") with the remote tab "remote_tab" and the callbacks of its generation.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "desktop/app.h"
#include "desktop/app_fixture_test.h"
#include "desktop/workbench.h"
#include "remote/protocol/records_events.h"
#include "remote/workbench/client/client.h"
#include "remote/workbench/client/client_testing.h"
#include "remote/workbench/target/target.h"

namespace kestovan::desktop::testing {

namespace wbhost = remote::workbench::client::testing;

class WorkbenchClientTest : public AppTest {
 protected:
  static constexpr std::string_view kHost = "h1";
  static constexpr std::string_view kWorkspace = "/home/me/proj";
  static constexpr std::string_view kRemoteTab = "remote_tab";
  static constexpr std::string_view kFallbackTab = "fallback_tab";
  static constexpr std::string_view kFingerprint = "SHA256:host-key";

  void SetUp() override {
    AppTest::SetUp();
    app_->startup(shell_);
    ASSERT_TRUE(app_->tabsRestoredSignal()->Wait(
        base::WithTimeout(base::Background(), std::chrono::seconds(10)).first));
    conn_ = std::make_unique<wbhost::Connected>();
    ASSERT_FALSE(conn_->err) << conn_->err.Message();
    client_ = conn_->client;
    ASSERT_FALSE(client_->SelectSession("ws_1", "s_1", "rt_s_1"));
    conn_->host.Set("session/subscribe",
                    wbhost::RecordJson(wbhost::SubscribeAnswer("sub_1", "s_1")));
    auto sub = client_->Subscribe(base::Background(), 0);
    ASSERT_TRUE(sub) << sub.error().Message();

    workbenchKernel& k = app_->workbench();
    auto attempt = k.targets.BeginRemoteConnect(kHost, kWorkspace);
    ASSERT_TRUE(attempt) << attempt.error().Message();
    gen_ = attempt->Generation;
    ASSERT_FALSE(k.targets.MarkRemoteConnected(gen_));
    ASSERT_TRUE(k.targets.ActivateRemote(gen_));
    {
      std::lock_guard lock(k.mu);
      k.remote = client_;
      k.remoteGen = gen_;
      k.remoteTabID = std::string(kRemoteTab);
      k.remoteFingerprint = std::string(kFingerprint);
      k.history = newWorkbenchHistoryClient(client_);
      k.snapshot = std::make_shared<remote::protocol::SessionSnapshot>(sub->Snapshot);
    }
    Install(gen_);
  }

  void TearDown() override {
    // The kernel lets go of the client, and the client ends, before the App's tasks are joined.
    if (app_) {
      workbenchKernel& k = app_->workbench();
      std::shared_ptr<remote::workbench::client::Client> held;
      std::shared_ptr<workbenchHistoryClient> history;
      {
        std::lock_guard lock(k.mu);
        held = std::move(k.remote);
        history = std::move(k.history);
      }
    }
    if (client_) client_->Close();
    client_.reset();
    AppTest::TearDown();
    conn_.reset();
  }

  // Installs the callback set of generation g; each session event it handled is counted.
  void Install(uint64_t g, std::string fallback = std::string(kFallbackTab)) {
    remote::workbench::client::Callbacks cb = app_->workbenchClientCallbacks(g, fallback);
    auto inner = cb.OnSessionEvent;
    cb.OnSessionEvent = [this, inner](const remote::protocol::SessionEvent& e) {
      inner(e);
      std::lock_guard lock(deliveredMu_);
      ++delivered_;
      deliveredCv_.notify_all();
    };
    client_->SetCallbacks(std::move(cb));
  }

  // Sends a session event of subscription "sub_1" whose wire event is {"kind": kind} plus
  // extra's members, and waits until the callbacks handled it.
  void Deliver(uint64_t seq, std::string_view kind,
               const base::Json& extra = base::Json::object()) {
    base::Json ev = wbhost::Event("sub_1", seq, kind, "turn_1");
    for (auto it = extra.begin(); it != extra.end(); ++it) ev["event"][it.key()] = it.value();
    std::unique_lock lock(deliveredMu_);
    const int want = delivered_ + 1;
    lock.unlock();
    conn_->host.Notify("session/event", ev);
    lock.lock();
    ASSERT_TRUE(deliveredCv_.wait_for(lock, wbhost::kBound, [&] { return delivered_ >= want; }))
        << "event " << seq << " not delivered";
  }

  std::shared_ptr<const remote::protocol::SessionSnapshot> Snapshot() {
    workbenchKernel& k = app_->workbench();
    std::lock_guard lock(k.mu);
    return k.snapshot;
  }

  // Whether the target manager holds the remote busy (a connect attempt is refused for it).
  bool Busy() {
    auto& targets = app_->workbench().targets;
    auto attempt = targets.BeginRemoteConnect("h2", "/srv/other");
    if (attempt) {
      targets.AbortRemoteConnect(attempt->Generation);
      return false;
    }
    return base::Is(attempt.error(), remote::workbench::target::ErrRemoteBusy);
  }

  // The first argument of an event's payload (the payload itself when it is no list).
  static base::Json Arg(const base::Json& payload) {
    if (!payload.is_array()) return payload;
    return payload.empty() ? base::Json() : payload.at(0);
  }

  // The payloads of the events of that name emitted so far, after everything queued before
  // (a marker event passes the ordered emitter).
  std::vector<base::Json> Emitted(std::string_view name) {
    const std::string marker = "test:marker:" + std::to_string(++markers_);
    app_->emitRuntimeEvent(marker);
    EXPECT_TRUE(eventually([&] {
      for (const auto& [n, p] : shell_->Events()) {
        if (n == marker) return true;
      }
      return false;
    }));
    std::vector<base::Json> out;
    for (const auto& [n, p] : shell_->Events()) {
      if (n == name) out.push_back(p);
    }
    return out;
  }

  std::unique_ptr<wbhost::Connected> conn_;
  std::shared_ptr<remote::workbench::client::Client> client_;
  uint64_t gen_ = 0;
  std::mutex deliveredMu_;
  std::condition_variable deliveredCv_;
  int delivered_ = 0;
  int markers_ = 0;
};

}  // namespace kestovan::desktop::testing
