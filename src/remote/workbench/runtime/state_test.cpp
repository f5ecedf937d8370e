#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/context.h"
#include "remote/protocol/errors.h"
#include "remote/workbench/runtime/runtime_testing.h"
#include "remote/workbench/runtime/server.h"

namespace kestovan::remote::workbench::runtime {
namespace {

using testing::FakeController;
using testing::TestServer;

// The Remote V1 code of an error, or "" for another error.
std::string codeOf(const base::Error& err) {
  auto* r = dynamic_cast<const protocol::RemoteError*>(err.get());
  return r ? std::string(r->Code) : std::string();
}

TEST(ConnectionGate, FirstResolutionWins) {
  connectionGate committed;
  committed.resolve(true);
  committed.resolve(false);
  EXPECT_FALSE(committed.wait(base::Background()));

  connectionGate rejected;
  rejected.resolve(false);
  rejected.resolve(true);
  EXPECT_EQ(codeOf(rejected.wait(base::Background())), protocol::errcode::kStaleConnection);
}

TEST(ConnectionGate, WaitEndsWithTheContext) {
  connectionGate gate;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c();
  });
  auto err = gate.wait(ctx);
  t.join();
  ASSERT_TRUE(err);
  EXPECT_EQ(codeOf(err), "");
  EXPECT_EQ(err.Message(), ctx.Err().Message());
}

TEST(SessionForQuery, ChecksHostWorkspaceSessionAndEpochInOrder) {
  TestServer ts;
  auto s = ts.AddSession();
  const auto& srv = *ts.server;
  auto target = ts.Target(s);
  auto otherWorkspace = target;
  otherWorkspace.WorkspaceID = protocol::WorkspaceID("workspace_0000000000000000");
  auto missing = target;
  missing.SessionID = protocol::SessionID("session_000000000000000000000000");
  struct Case {
    std::string name;
    std::string host;
    protocol::RuntimeTarget target;
    std::string epoch;
    std::string_view code;  // "": found
  };
  const Case cases[] = {
      {"found", srv.hostEpoch, target, s->runtimeEpoch, ""},
      {"empty epoch is not compared", srv.hostEpoch, target, "", ""},
      {"empty host epoch", "", target, s->runtimeEpoch, protocol::errcode::kStaleHostEpoch},
      {"other host epoch", "host_000000000000000000000000", target, "",
       protocol::errcode::kStaleHostEpoch},
      // The host is checked before the workspace, the workspace before the session.
      {"host before workspace", "host_x", otherWorkspace, "", protocol::errcode::kStaleHostEpoch},
      {"other workspace", srv.hostEpoch, otherWorkspace, "", protocol::errcode::kWorkspaceNotFound},
      {"workspace before session", srv.hostEpoch,
       protocol::RuntimeTarget{otherWorkspace.WorkspaceID, missing.SessionID}, "",
       protocol::errcode::kWorkspaceNotFound},
      {"missing session", srv.hostEpoch, missing, "", protocol::errcode::kSessionNotFound},
      {"stale epoch", srv.hostEpoch, target, "runtime_000000000000000000000000",
       protocol::errcode::kStaleRuntimeEpoch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ts.server->sessionForQuery(c.host, c.target, c.epoch);
    if (c.code.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(*r, s);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(codeOf(r.error()), c.code);
    }
  }
}

}  // namespace
}  // namespace kestovan::remote::workbench::runtime
