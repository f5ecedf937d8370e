// The client over the legacy SSE transport against the reference server
// @modelcontextprotocol/server-everything (pinned in third_party/npm) in its SSE mode. The server
// listens on every interface at the port in PORT; a preloaded script makes it listen on 127.0.0.1
// at an ephemeral port and report that port on its error output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/env.h"
#include "childenv/childenv.h"
#include "mcp/client.h"
#include "mcp/interop_testing.h"
#include "mcp/lookup.h"
#include "mcp/sse_transport.h"
#include "mcp/tools.h"
#include "proc/command.h"
#include "testsupport/temp_dir.h"
#include "tool/tool.h"

namespace kestovan::mcp {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr std::string_view kSSEInteropPortMark = "kestovan-test-port ";

// Binds the server's listen(port) to the loopback interface and reports the port it got.
constexpr std::string_view kSSEInteropPreload = R"js(
const net = require('net');
const listen = net.Server.prototype.listen;
net.Server.prototype.listen = function (...args) {
  if (typeof args[0] === 'number' || (typeof args[0] === 'string' && /^\d+$/.test(args[0]))) {
    this.once('listening', () => {
      process.stderr.write('kestovan-test-port ' + this.address().port + '\n');
    });
    const rest = args.slice(1).filter((a) => typeof a === 'function');
    return listen.call(this, Number(args[0]), '127.0.0.1', ...rest);
  }
  return listen.apply(this, args);
};
)js";

std::string sseInteropBinDir() {
  const std::filesystem::path repo =
      std::filesystem::path(KESTOVAN_FIXTURES).parent_path().parent_path();
  return (repo / "third_party" / "npm" / "node_modules" / ".bin").string();
}

// The reference server in SSE mode, stopped when the fixture goes.
struct sseInteropServer {
  testsupport::TempDir dir{"kestovan-mcp-sse-interop-"};
  base::Context ctx;
  base::CancelFunc cancel;
  std::unique_ptr<proc::Command> cmd;
  std::jthread waiter;  // Wait copies the error output as it comes
  std::mutex mu;
  std::condition_variable cv;
  std::string stderr_text;
  bool exited = false;

  sseInteropServer() { std::tie(ctx, cancel) = base::WithCancel(base::Background()); }
  ~sseInteropServer() {
    cancel();
    if (waiter.joinable()) waiter.join();
  }

  std::string Stderr() {
    std::lock_guard lock(mu);
    return stderr_text;
  }

  // The port the server listens on, or 0 after a failure.
  int Start() {
    const std::string program = sseInteropBinDir() + "/mcp-server-everything";
    if (!isExecutableFile(program)) {
      ADD_FAILURE() << program << " is missing: run scripts/setup";
      return 0;
    }
    std::vector<std::string> env = childenv::ProcessEnv();
    env.push_back("PORT=0");
    env.push_back("npm_config_cache=" + (dir / "npm-cache"));
    auto node = lookPathInEnv("node", env);
    if (!node) {
      ADD_FAILURE() << "node is not on PATH: run scripts/setup";
      return 0;
    }
    const std::string preload = dir / "loopback.cjs";
    std::ofstream(preload) << kSSEInteropPreload;
    std::filesystem::create_directories(dir / "work");
    cmd = std::make_unique<proc::Command>(
        ctx, *node,
        std::vector<std::string>{"--require", preload, std::filesystem::canonical(program).string(),
                                 "sse"});
    cmd->Env = std::move(env);
    cmd->Dir = dir / "work";
    cmd->Stderr = proc::Stdio::Writer([this](std::string_view chunk) {
      {
        std::lock_guard lock(mu);
        stderr_text += chunk;
      }
      cv.notify_all();
    });
    if (base::Error err = cmd->Start()) {
      ADD_FAILURE() << err.Message();
      return 0;
    }
    waiter = std::jthread([this] {
      (void)cmd->Wait();
      std::lock_guard lock(mu);
      exited = true;
      cv.notify_all();
    });
    // Generous: a loaded machine under sanitizers starts node slowly.
    std::unique_lock lock(mu);
    int port = 0;
    cv.wait_for(lock, std::chrono::seconds(120), [&] {
      const size_t at = stderr_text.find(kSSEInteropPortMark);
      if (at == std::string::npos) return exited;
      const size_t end = stderr_text.find('\n', at);
      if (end == std::string::npos) return false;
      port = std::stoi(stderr_text.substr(at + kSSEInteropPortMark.size()));
      return true;
    });
    if (port == 0) ADD_FAILURE() << "the server did not report its port:\n" << stderr_text;
    return port;
  }
};

TEST(InteropEverythingSSE, ToolsProgressRootsAndPrompts) {
  sseInteropServer server;
  const int port = server.Start();
  ASSERT_GT(port, 0);
  std::filesystem::create_directories(server.dir / "workspace");

  Spec spec;
  spec.Name = "everything";
  spec.Type = "SSE";
  spec.URL = fmt::format("http://127.0.0.1:{}/sse", port);
  spec.WorkspaceRoot = server.dir / "workspace";
  spec.StartupTimeout = std::chrono::seconds(120);
  spec.CallTimeout = std::chrono::seconds(120);
  auto startup = base::WithTimeout(base::Background(), std::chrono::seconds(120));
  auto c = start(base::Background(), startup.first, spec);
  ASSERT_TRUE(c) << c.error().Message() << "\nserver stderr:\n" << server.Stderr();
  EXPECT_EQ((*c)->transport, "sse");
  ASSERT_TRUE(dynamic_cast<sseTransport*>((*c)->t.get()));
  EXPECT_TRUE((*c)->hasTools);

  auto tools = (*c)->listTools(base::Background());
  ASSERT_TRUE(tools) << tools.error().Message();
  std::vector<std::string> names;
  for (const auto& t : *tools) names.push_back(t->Name());
  EXPECT_THAT(names, Contains("mcp__everything__echo"));

  auto echo = interop_testing::FindTool(*tools, "mcp__everything__echo");
  ASSERT_TRUE(echo);
  auto echoed = echo->Execute(base::Background(), R"({"message":"over sse"})");
  ASSERT_TRUE(echoed) << echoed.error().Message();
  EXPECT_THAT(*echoed, HasSubstr("Echo: over sse"));

  // Progress arrives on the stream before the response.
  interop_testing::ExpectLongOperationProgress(*tools);

  // The server asks for the roots over the stream; the reply is POSTed by the reply task.
  auto roots_tool = interop_testing::FindTool(*tools, "mcp__everything__get-roots-list");
  ASSERT_TRUE(roots_tool);
  auto roots = roots_tool->Execute(base::Background(), "{}");
  ASSERT_TRUE(roots) << roots.error().Message();
  EXPECT_THAT(*roots, HasSubstr("URI: file://" + (server.dir / "workspace")));

  auto prompts = (*c)->listPrompts(base::Background());
  ASSERT_TRUE(prompts) << prompts.error().Message();
  EXPECT_FALSE(prompts->empty());

  (*c)->close();
  auto late = echo->Execute(base::Background(), R"({"message":"late"})");
  ASSERT_FALSE(late);
}

}  // namespace
}  // namespace kestovan::mcp
