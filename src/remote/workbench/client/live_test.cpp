// The client against the real workbench runtime, in-process on its Unix socket: the initialise
// exchange with the runtime's own build identity, the workspace found in its list, a ping on the
// lease, and the runtime's refusal of another build.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "remote/protocol/buildid.h"
#include "remote/workbench/client/client.h"
#include "remote/workbench/client/client_testing.h"
#include "remote/workbench/runtime/server_testing.h"
#include "remote/workbench/runtime/workbench.h"
#include "unixsock/unixsock.h"

namespace kestovan::remote::workbench::client {
namespace {

using namespace std::chrono_literals;
using base::Json;

// A stream over a dialled runtime socket.
class UnixStream final : public transport::Stream {
 public:
  explicit UnixStream(std::shared_ptr<unixsock::Socket> s) : s_(std::move(s)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    for (;;) {
      const ssize_t n = ::read(s_->Fd(), buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return base::Fail(base::ErrnoError("runtime stream: read"));
    }
  }
  base::Error Write(std::string_view data) override {
    while (!data.empty()) {
      const ssize_t n = ::send(s_->Fd(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::ErrnoError("runtime stream: write");
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
  base::Error Close() override {
    s_->Close();
    return {};
  }

 private:
  std::shared_ptr<unixsock::Socket> s_;
};

class RuntimeFactory final : public transport::Factory {
 public:
  explicit RuntimeFactory(std::string path) : path_(std::move(path)) {}
  base::Result<std::unique_ptr<transport::Stream>> Open(const base::Context& ctx) override {
    auto s = unixsock::Dial(ctx, path_, 5s);
    if (!s) return base::Fail(s.error());
    return std::unique_ptr<transport::Stream>(std::make_unique<UnixStream>(*s));
  }

 private:
  std::string path_;
};

TEST(ClientLiveTest, AgainstTheRuntime) {
  // The session operations as "remote attach-workspace" serves them.
  runtime::testing::LiveServer live(
      {}, [](runtime::Server& s) { s.operations = runtime::WorkbenchOperations(); });
  live.Start();
  RuntimeFactory factory(live.socketPath);
  base::FakeClock clock;
  testing::Recorder rec;
  const auto build = testing::BuildMap(live.server().buildID);
  auto c = ConnectTuned(base::Background(), &factory, 4, testing::NoCatalog(), testing::NoOpener(),
                        {}, 0, build, live.ts.workspace + "/", rec.Make(), Tuning{.Clock = &clock});
  ASSERT_TRUE(c) << c.error().Message();
  const State s = (*c)->State();
  EXPECT_TRUE(s.Initialized);
  EXPECT_FALSE(s.HostEpoch.empty());
  EXPECT_FALSE(s.LeaseID.empty());
  EXPECT_FALSE(s.WorkspaceID.empty());
  EXPECT_EQ(s.Capabilities, protocol::FrozenCapabilities());

  // The lease task's ping after the runtime's interval, then one of our own: same host epoch.
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  clock.Advance(10s);
  auto pong = (*c)->Request(base::Background(), "remote/ping", Json::object());
  ASSERT_TRUE(pong) << pong.error().Message();
  EXPECT_EQ(Json::parse(*pong)["hostEpoch"], std::string(s.HostEpoch));
  (*c)->Close();
  EXPECT_EQ(rec.Disconnects(), 0);
}

// A build the runtime is not: refused by the runtime itself, and the client closed.
TEST(ClientLiveTest, OtherBuildRefused) {
  runtime::testing::LiveServer live;
  live.Start();
  RuntimeFactory factory(live.socketPath);
  protocol::BuildID other = live.server().buildID;
  other.ProductVersion = "v0.0.1";
  auto c = Connect(base::Background(), &factory, 4, testing::NoCatalog(), testing::NoOpener(), {},
                   0, testing::BuildMap(other), live.ts.workspace);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message().rfind("initialize: ", 0), 0u) << c.error().Message();
}

}  // namespace
}  // namespace kestovan::remote::workbench::client
