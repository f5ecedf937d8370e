// Test fixture of the agent: a scripted model vendor on 127.0.0.1 behind the OpenAI-compatible
// client, a fresh registry and session, and a sink that records every event.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "base/clock.h"
#include "event/event.h"
#include "event/event_testing.h"
#include "provider/openai/openai.h"
#include "session/session.h"
#include "testvendor/chat.h"
#include "testvendor/testvendor.h"
#include "tool/registry.h"

namespace kestovan::agent {

// Reaches the agent's private parts in tests.
struct AgentTestAccess {
  // Forwards to the private method unchanged, so a test sees the same result, release function or
  // error, as the agent's own code would.
  static base::Result<std::function<void()>> reserveParentWrite(Agent& a, const tool::ToolPtr& t,
                                                                std::string_view args,
                                                                bool read_only) {
    return a.reserveParentWrite(t, args, read_only);
  }
  static double snipRatio(const Agent& a) { return a.tool_result_snip_ratio_; }
  static double softRatio(const Agent& a) { return a.soft_compact_ratio_; }
  static double forceRatio(const Agent& a) { return a.compact_force_ratio_; }
  static int recentKeep(const Agent& a) { return a.recent_keep_; }
  static int subagentDepth(const Agent& a) { return a.subagent_depth_; }
  static int maxSubagentDepth(const Agent& a) { return a.max_subagent_depth_; }
  // Returns a reference into the agent, valid only while that agent lives and its key is not
  // changed.
  static const std::string& maxStepsKey(const Agent& a) { return a.max_steps_key_; }
  static const std::string& usageSource(const Agent& a) { return a.usage_source_; }
  static bool hasGate(const Agent& a) { return a.gate_ != nullptr; }
  // Writes the field directly and so skips the adjustment made at construction, where a negative
  // depth becomes 0.
  static void setSubagentDepth(Agent& a, int d) { a.subagent_depth_ = d; }
};

using RecordingSink = event::testing::RecordingSink;

// Tests queue vendor replies first, then build an agent and run it. Registry, session and sink are
// shared members, so a test can inspect them after the run or fill them before it.
class AgentFixture : public ::testing::Test {
 protected:
  // The body runs after the members below are initialised, so the vendor's URL and the clock that
  // MakeProvider needs already exist.
  AgentFixture() { prov = MakeProvider("acme", "m1"); }

  // An OpenAI-compatible client of the scripted vendor on the fixture's provider clock.
  std::shared_ptr<provider::Provider> MakeProvider(std::string name, std::string model) {
    provider::Config cfg;
    cfg.Name = std::move(name);
    cfg.BaseURL = vendor.URL() + "/v1";
    cfg.Model = std::move(model);
    provider::openai::Options popts;
    popts.clock = &provider_clock;
    auto p = provider::openai::New(cfg, popts);
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failure is recorded here
    // and the next line returns null.
    EXPECT_TRUE(p) << p.error().Message();
    return p ? *p : nullptr;
  }

  // Two agents made in one test share the fixture's provider, tools, session and sink; a test that
  // needs separate history must set another session.
  std::shared_ptr<Agent> MakeAgent(Options opts = {}) {
    auto a = New(prov, tools, sess, sink, std::move(opts));
    // The agent holds a pointer to the fixture's clock, so it must not be used after the fixture
    // is gone.
    a->SetClock(&agent_clock);
    return a;
  }

  void Enqueue(testvendor::Reply r, int times = 1) {
    vendor.Enqueue(std::string(testvendor::kChatPath), std::move(r), times);
  }
  std::vector<testvendor::RecordedRequest> Requests() const {
    return vendor.Requests(testvendor::kChatPath);
  }
  // The roles of the session's messages, in order.
  std::vector<std::string> Roles() const {
    // Works on a snapshot of the messages, so the result does not follow later changes to the
    // session.
    std::vector<std::string> out;
    for (const auto& m : sess->Snapshot()) out.push_back(m.Role);
    return out;
  }

  // Members are destroyed in reverse order, so the fixture drops its provider before the clocks
  // and the vendor that the provider refers to. Keep the vendor and the clocks declared above it.
  testvendor::Vendor vendor;
  base::FakeClock provider_clock;
  base::FakeClock agent_clock;
  std::shared_ptr<provider::Provider> prov;
  std::shared_ptr<tool::Registry> tools = tool::NewRegistry();
  std::shared_ptr<session::Session> sess = std::make_shared<session::Session>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
};

}  // namespace kestovan::agent
