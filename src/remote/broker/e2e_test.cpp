// Real peers end to end, in one process: the client end of the connection lends the
// OpenAI-compatible provider (lending_testing.h), which streams from a scripted vendor on
// 127.0.0.1; the host end streams through the broker. A reply with a tool call and its usage
// arrives through the broker as it does from the provider itself, chunk by chunk and as the agent's
// turn sees it.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_testing.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/json.h"
#include "provider/types.h"
#include "remote/broker/host.h"
#include "remote/broker/lending_testing.h"
#include "rpcwire/conn.h"
#include "testvendor/chat.h"
#include "testvendor/testvendor.h"
#include "tool/tool_testing.h"

namespace kestovan::remote::broker {
namespace {

using namespace std::chrono_literals;
using testvendor::Reply;

constexpr const char* kPath = "/v1/chat/completions";

std::string delta(std::string_view fields, std::string_view finish = "null") {
  return fmt::format(R"({{"choices":[{{"index":0,"delta":{{{}}},"finish_reason":{}}}]}})", fields,
                     finish);
}

Reply toolCallReply() {
  return Reply::SSE()
      .Event(delta(R"("role":"assistant","content":"Reading it.")"))
      .Event(delta(
          R"("tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"read_file","arguments":""}}])"))
      .Event(delta(R"("tool_calls":[{"index":0,"function":{"arguments":"{\"path\":"}}])"))
      .Event(delta(R"("tool_calls":[{"index":0,"function":{"arguments":"\"a.txt\"}"}}])"))
      .Event(delta("", R"("tool_calls")"))
      .Event(
          R"({"choices":[],"usage":{"prompt_tokens":11,"completion_tokens":5,"total_tokens":16}})")
      .Event("[DONE]");
}

// A host attached on one end of a socket pair and a lending client on the other, both serving.
// Leaving the scope ends the connection and joins every thread, also after a failed assertion.
class brokerLink {
 public:
  explicit brokerLink(std::shared_ptr<provider::Provider> local) : lender_(std::move(local)) {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_.fd), 0);
    hostConn_ = std::make_shared<rpcwire::Conn>(fds_.fd[0], fds_.fd[0],
                                                rpcwire::Options{.MaxInboundBytes = 8 << 20,
                                                                 .Name = "remote",
                                                                 .StrictJSONRPC = true,
                                                                 .MaxQueuedNotifications = 1024});
    clientConn_ = std::make_shared<rpcwire::Conn>(
        fds_.fd[1], fds_.fd[1], rpcwire::Options{.Name = "desktop", .StrictJSONRPC = true});
    lender_.Install(*clientConn_);
    EXPECT_FALSE(host.Attach(hostConn_, 1));
    hostServe_ = std::jthread([this] { (void)hostConn_->Serve(base::Background()); });
    clientServe_ = std::jthread([this] { (void)clientConn_->Serve(base::Background()); });
  }
  ~brokerLink() {
    ::shutdown(fds_.fd[0], SHUT_WR);
    ::shutdown(fds_.fd[1], SHUT_WR);
    hostServe_.join();
    clientServe_.join();
  }

 private:
  struct fdPair {
    int fd[2] = {-1, -1};
    ~fdPair() {
      for (int f : fd)
        if (f >= 0) ::close(f);
    }
  };
  fdPair fds_;  // closed last, once the lender's tasks are joined
  std::shared_ptr<rpcwire::Conn> hostConn_, clientConn_;
  testing::LendingClient lender_;

 public:
  Host host;

 private:
  std::jthread hostServe_, clientServe_;
};

std::vector<provider::Chunk> drainAll(base::Chan<provider::Chunk>& ch) {
  std::vector<provider::Chunk> got;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 20s);
  while (auto c = ch.Recv(ctx)) got.push_back(std::move(*c));
  EXPECT_FALSE(ctx.Done());
  cancel();
  return got;
}

// A chunk in comparable form.
std::string describe(const provider::Chunk& c) {
  std::string s =
      fmt::format("{}|{}|{}|{}", static_cast<int>(c.Type), c.Text, c.Signature, c.ArgChars);
  if (c.ToolCall)
    s += fmt::format("|call {} {} {}", c.ToolCall->ID, c.ToolCall->Name, c.ToolCall->Arguments);
  if (c.Usage) {
    s += fmt::format("|usage {} {} {} {}", c.Usage->PromptTokens, c.Usage->CompletionTokens,
                     c.Usage->TotalTokens, c.Usage->FinishReason);
  }
  if (c.Err) s += "|err " + c.Err.Message();
  return s;
}

TEST(BrokerEndToEnd, ToolCallAndUsageArriveAsFromTheVendor) {
  testvendor::Vendor vendor;
  ASSERT_FALSE(vendor.Err());
  vendor.Enqueue(kPath, toolCallReply(), 2);
  auto local = testing::VendorProvider(vendor.URL());
  ASSERT_TRUE(local) << local.error().Message();

  provider::Request req;
  req.Messages =
      std::vector<provider::Message>{provider::Message{.Role = "user", .Content = "read a.txt"}};
  req.Tools = {provider::ToolSchema{
      .Name = "read_file", .Description = "Reads a file.", .Parameters = R"({"type":"object"})"}};

  // What the vendor's reply gives through the provider itself.
  auto direct = (*local)->Stream(base::Background(), req);
  ASSERT_TRUE(direct) << direct.error().Message();
  std::vector<std::string> want;
  for (const auto& c : drainAll(**direct)) want.push_back(describe(c));

  {
    brokerLink link(*local);
    Host& host = link.host;

    auto p = host.Resolve({.Ref = "acme"});
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ((*p)->Name(), "acme");
    auto out = (*p)->Stream(base::Background(), req);
    ASSERT_TRUE(out) << out.error().Message();
    std::vector<std::string> got;
    for (const auto& c : drainAll(**out)) got.push_back(describe(c));
    EXPECT_EQ(got, want);
    ASSERT_GE(want.size(), 3u);
    EXPECT_NE(std::find_if(want.begin(), want.end(),
                           [](const std::string& s) {
                             return s.find("|call call_1 read_file {\"path\":\"a.txt\"}") !=
                                    std::string::npos;
                           }),
              want.end());
    EXPECT_NE(std::find_if(want.begin(), want.end(),
                           [](const std::string& s) {
                             return s.find("|usage 11 5 16") != std::string::npos;
                           }),
              want.end());

    // The vendor saw the conversation and the tool the host's caller gave.
    auto requests = vendor.Requests(kPath);
    ASSERT_EQ(requests.size(), 2u);
    auto body = requests[1].JSON();
    ASSERT_TRUE(body);
    EXPECT_EQ((*body)["messages"][0]["content"], "read a.txt");
    EXPECT_EQ((*body)["tools"][0]["function"]["name"], "read_file");
  }
}

// An agent's turn through the broker: the vendor's tool call runs the workspace's tool and the
// usage is reported, exactly as when the agent calls the lent provider itself.
class BrokerAgentTurn : public agent::AgentFixture {
 protected:
  BrokerAgentTurn() {
    auto t = std::make_shared<tool::testing::FakeTool>("read_file", true);
    t->OnRun([](const base::Context&, std::string_view args) -> base::Result<std::string> {
      return "contents of " + std::string(args);
    });
    tools->Add(t);
  }

  void EnqueueTurn() {
    Enqueue(testvendor::ChatStream()
                .Text("Reading it.")
                .ToolCall(0, "call_1", "read_file", R"({"path":"a.txt"})", 3)
                .Finish("tool_calls", testvendor::ChatUsage{.prompt = 11, .completion = 5})
                .Done());
    Enqueue(testvendor::ChatStream()
                .Text("It says hello.")
                .Finish("stop", testvendor::ChatUsage{.prompt = 30, .completion = 4})
                .Done());
  }

  // What the turn showed: tool calls, their results, usage and the final text, in order.
  std::vector<std::string> runTurn(const std::shared_ptr<provider::Provider>& p) {
    sink = std::make_shared<agent::RecordingSink>();
    sess = std::make_shared<session::Session>();
    auto a = agent::New(p, tools, sess, sink, agent::Options{});
    a->SetClock(&agent_clock);
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 20s);
    auto err = a->Run(ctx, "read a.txt");
    cancel();
    EXPECT_FALSE(err) << err.Message();
    std::vector<std::string> seen;
    for (const auto& e : sink->Events()) {
      switch (e.Kind) {
        case event::Kind::ToolDispatch:
          seen.push_back(fmt::format("dispatch {} {} {}", e.Tool.ID, e.Tool.Name, e.Tool.Args));
          break;
        case event::Kind::ToolResult:
          seen.push_back(fmt::format("result {} {}", e.Tool.ID, e.Tool.Output));
          break;
        case event::Kind::Usage:
          if (e.Usage) {
            seen.push_back(fmt::format("usage {} {} {}", e.Usage->PromptTokens,
                                       e.Usage->CompletionTokens, e.Usage->TotalTokens));
          }
          break;
        case event::Kind::Message:
          seen.push_back("message " + e.Text);
          break;
        default:
          break;
      }
    }
    for (const auto& m : sess->Snapshot()) seen.push_back("role " + m.Role);
    return seen;
  }
};

TEST_F(BrokerAgentTurn, ToolCallAndUsageReachTheTurnAsFromTheVendor) {
  EnqueueTurn();
  auto want = runTurn(prov);
  ASSERT_NE(std::find(want.begin(), want.end(), R"(dispatch call_1 read_file {"path":"a.txt"})"),
            want.end())
      << fmt::format("{}", fmt::join(want, "\n"));
  ASSERT_NE(std::find(want.begin(), want.end(), "usage 11 5 16"), want.end());
  ASSERT_NE(std::find(want.begin(), want.end(), "usage 30 4 34"), want.end());
  auto direct_requests = Requests();
  ASSERT_EQ(direct_requests.size(), 2u);

  {
    brokerLink link(prov);
    Host& host = link.host;

    auto p = host.Resolve({.Ref = "m1"});
    ASSERT_TRUE(p) << p.error().Message();
    EnqueueTurn();
    EXPECT_EQ(runTurn(*p), want);

    // The vendor received the same two requests both ways: the conversation, the tool and the
    // tool's result crossed the broker unchanged.
    auto requests = Requests();
    ASSERT_EQ(requests.size(), 4u);
    for (size_t i = 0; i < 2; ++i) {
      auto direct = direct_requests[i].JSON();
      auto brokered = requests[2 + i].JSON();
      ASSERT_TRUE(direct && brokered);
      EXPECT_EQ((*brokered)["messages"], (*direct)["messages"]) << i;
      EXPECT_EQ((*brokered)["tools"], (*direct)["tools"]) << i;
    }
  }
}

}  // namespace
}  // namespace kestovan::remote::broker
