// The client over the streamable HTTP transport against a real third-party MCP server: the
// reference server @modelcontextprotocol/server-everything pinned in third_party/npm (installed by
// scripts/setup) in its streamable HTTP mode, on a free port of 127.0.0.1. Its answers to POSTs
// are event streams, so every call here reads one. (Its own requests, such as "roots/list", go to
// the separate GET stream, which this transport does not open: they are not exercised here.)
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/env.h"
#include "mcp/client.h"
#include "mcp/http_transport.h"
#include "mcp/interop_testing.h"
#include "mcp/lookup.h"
#include "netclient/netclient.h"
#include "netclient/test_support.h"
#include "testsupport/temp_dir.h"
#include "tool/tool.h"

namespace kestovan::mcp {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::filesystem::path interopHTTPRepo() {
  return std::filesystem::path(KESTOVAN_FIXTURES).parent_path().parent_path();
}

// The reference server listening on 127.0.0.1:port (the preloaded fixture keeps it off other
// interfaces), stopped with its process group by the destructor.
struct InteropHTTPEverything {
  testsupport::TempDir dir{"kestovan-mcp-interop-http-"};
  int port = netclient::testing::FreePort();
  std::unique_ptr<netclient::testing::Child> child;
  Spec spec;

  // False (with a failure naming what is missing) when the server cannot be started.
  bool Start() {
    const std::string bin = (interopHTTPRepo() / "third_party/npm/node_modules/.bin").string();
    const std::string program = bin + "/mcp-server-everything";
    if (!isExecutableFile(program)) {
      ADD_FAILURE() << program << " is missing: run scripts/setup (it installs the npm packages "
                    << "pinned in third_party/npm)";
      return false;
    }
    const std::string path = bin + ":" + base::env::Get("PATH");
    auto node = lookPathInEnv("node", {"PATH=" + path});
    if (!node) {
      ADD_FAILURE() << "node is not on PATH: run scripts/setup (it installs nodejs)";
      return false;
    }
    std::filesystem::create_directories(dir / "workspace");
    const std::string preload = std::string(KESTOVAN_FIXTURES) + "/mcp/listen_loopback.cjs";
    child = std::make_unique<netclient::testing::Child>(
        std::vector<std::string>{*node, "--require", preload,
                                 std::filesystem::canonical(program).string(), "streamableHttp"},
        std::vector<std::string>{"PATH=" + path, "HOME=" + dir.path(),
                                 "PORT=" + std::to_string(port)});
    if (!child->started() || !netclient::testing::WaitAccepting(port, std::chrono::seconds(60))) {
      ADD_FAILURE() << "the reference server did not listen on port " << port;
      return false;
    }
    spec.Name = "everything";
    spec.Type = "streamable-http";
    spec.URL = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
    spec.WorkspaceRoot = dir / "workspace";
    spec.StartupTimeout = std::chrono::seconds(60);
    spec.CallTimeout = std::chrono::seconds(60);
    return true;
  }
};

TEST(InteropHTTPEverything, ToolsProgressPromptsAndSession) {
  InteropHTTPEverything s;
  ASSERT_TRUE(s.Start());
  auto started = start(base::Background(), base::Background(), s.spec);
  ASSERT_TRUE(started) << started.error().Message();
  std::shared_ptr<Client> c = *started;
  EXPECT_EQ(c->transport, "streamable-http");
  EXPECT_TRUE(c->hasTools);
  EXPECT_TRUE(c->hasPrompts);
  auto* t = dynamic_cast<httpTransport*>(c->t.get());
  ASSERT_TRUE(t);
  const std::string session = t->sessionID();
  EXPECT_FALSE(session.empty()) << "the server opens a session on initialize";

  auto tools = c->listTools(base::Background());
  ASSERT_TRUE(tools) << tools.error().Message();
  auto echo = interop_testing::FindTool(*tools, "mcp__everything__echo");
  ASSERT_TRUE(echo);
  auto echoed = echo->Execute(base::Background(), R"({"message":"hello over http"})");
  ASSERT_TRUE(echoed) << echoed.error().Message();
  EXPECT_THAT(*echoed, HasSubstr("Echo: hello over http"));

  // Progress notifications arrive on the call's event stream before its response.
  interop_testing::ExpectLongOperationProgress(*tools);

  auto prompts = c->listPrompts(base::Background());
  ASSERT_TRUE(prompts) << prompts.error().Message();
  EXPECT_FALSE(prompts->empty());
  // A JSON-RPC error of the server comes back wrapped.
  auto missing =
      c->call(base::Background(), "prompts/get",
              base::Json{{"name", "no-such-prompt"}, {"arguments", base::Json::object()}});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), StartsWith("plugin \"everything\": rpc error "));

  // close drops the idle connections only: the session stays and later calls connect again.
  c->t->close();
  EXPECT_EQ(t->sessionID(), session);
  echoed = echo->Execute(base::Background(), R"({"message":"again"})");
  ASSERT_TRUE(echoed) << echoed.error().Message();
  EXPECT_THAT(*echoed, HasSubstr("Echo: again"));
  c->close();
}

}  // namespace
}  // namespace kestovan::mcp
