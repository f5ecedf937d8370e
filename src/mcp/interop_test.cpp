// The client against a real third-party MCP server: the reference server
// @modelcontextprotocol/server-everything pinned in third_party/npm (installed by scripts/setup),
// started over stdio through the real command lookup.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/json.h"
#include "mcp/client.h"
#include "mcp/interop_testing.h"
#include "mcp/lookup.h"
#include "mcp/shell_path.h"
#include "mcp/stdio.h"
#include "mcp/tools.h"
#include "provider/schema.h"
#include "testsupport/temp_dir.h"
#include "tool/tool.h"

namespace kestovan::mcp {
namespace {

using base::Json;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using interop_testing::NpmBinDir;

// One reference server: started by its bare program name, found on a PATH that has the npm
// packages' program folder in front; its own npm cache, working folder and workspace.
struct InteropEverything {
  // The command is found on the test's own PATH, never through the machine's login shell profile.
  ScopedShellPATHProbe no_login_shell{[](const base::Context&) { return std::string(); }};
  testsupport::TempDir dir{"kestovan-mcp-interop-"};
  Spec spec;
  std::mutex mu;
  std::string stderr_text;

  InteropEverything() {
    std::filesystem::create_directories(dir / "npm-cache");
    std::filesystem::create_directories(dir / "work");
    std::filesystem::create_directories(dir / "workspace");
    spec.Name = "everything";
    spec.Command = "mcp-server-everything";
    spec.Args = {"stdio"};
    spec.Env = {{"PATH", NpmBinDir() + ":" + base::env::Get("PATH")},
                {"npm_config_cache", dir / "npm-cache"}};
    spec.Dir = dir / "work";
    spec.WorkspaceRoot = dir / "workspace";
    // Generous: a loaded machine under sanitizers starts node slowly.
    spec.StartupTimeout = std::chrono::seconds(120);
    spec.CallTimeout = std::chrono::seconds(120);
    spec.Stderr = [this](std::string_view chunk) {
      std::lock_guard lock(mu);
      stderr_text += chunk;
    };
  }

  std::string Stderr() {
    std::lock_guard lock(mu);
    return stderr_text;
  }

  // The server, or a failure naming what is missing.
  std::shared_ptr<Client> Start() {
    const std::string program = interop_testing::EverythingProgram();
    if (!isExecutableFile(program)) {
      ADD_FAILURE() << program << " is missing: run scripts/setup (it installs the npm packages "
                    << "pinned in third_party/npm)";
      return nullptr;
    }
    if (!lookPathInEnv("node", {"PATH=" + spec.Env["PATH"]})) {
      ADD_FAILURE() << "node is not on PATH: run scripts/setup (it installs nodejs)";
      return nullptr;
    }
    auto c = start(base::Background(), base::Background(), spec);
    if (!c) {
      ADD_FAILURE() << c.error().Message() << "\nserver stderr:\n" << Stderr();
      return nullptr;
    }
    return *c;
  }
};

bool interopProcessGone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(InteropEverything, ToolsImagesProgressRootsAndClose) {
  InteropEverything s;
  auto c = s.Start();
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->hasTools);
  EXPECT_TRUE(c->hasPrompts);
  EXPECT_TRUE(c->hasResources);
  const int pid = dynamic_cast<stdioTransport&>(*c->t).pid();
  ASSERT_GT(pid, 0);

  auto tools = c->listTools(base::Background());
  ASSERT_TRUE(tools) << tools.error().Message() << "\n" << s.Stderr();
  std::vector<std::string> names;
  for (const auto& t : *tools) {
    names.push_back(t->Name());
    EXPECT_THAT(t->Name(), StartsWith("mcp__everything__"));
    auto schema = base::ParseJson(t->Schema());
    ASSERT_TRUE(schema) << t->Name();
    EXPECT_TRUE(schema->is_object()) << t->Name();
    EXPECT_FALSE(provider::ValidateToolSchema(t->Schema())) << t->Name() << ": " << t->Schema();
  }
  EXPECT_THAT(names, Contains("mcp__everything__echo"));
  for (const ToolInfo& info : c->toolInfos()) EXPECT_EQ(info.SchemaError, "") << info.Name;

  // A plain text result.
  auto echo = interop_testing::FindTool(*tools, "mcp__everything__echo");
  ASSERT_TRUE(echo);
  EXPECT_TRUE(echo->ReadOnly());
  auto echoed = echo->Execute(base::Background(), R"({"message":"hello interop"})");
  ASSERT_TRUE(echoed) << echoed.error().Message();
  EXPECT_THAT(*echoed, HasSubstr("Echo: hello interop"));

  // An image comes back as a data URL.
  auto image_tool = interop_testing::FindTool(*tools, "mcp__everything__get-tiny-image");
  ASSERT_TRUE(image_tool);
  auto* with_images = dynamic_cast<tool::ImageTool*>(image_tool.get());
  ASSERT_TRUE(with_images);
  auto image = with_images->ExecuteWithImages(base::Background(), "{}");
  ASSERT_TRUE(image) << image.error().Message();
  ASSERT_EQ(image->Images.size(), 1u);
  EXPECT_THAT(image->Images[0], StartsWith("data:image/png;base64,iVBORw0KGgo"));
  EXPECT_THAT(image->Text, HasSubstr("MCP logo"));

  // Progress of a running call reaches the context's sink before the result.
  interop_testing::ExpectLongOperationProgress(*tools);

  // The server asks for the roots ("roots/list") and shows what it was told.
  auto roots_tool = interop_testing::FindTool(*tools, "mcp__everything__get-roots-list");
  ASSERT_TRUE(roots_tool) << "the server offers the roots tool only to a client with roots";
  auto roots = roots_tool->Execute(base::Background(), "{}");
  ASSERT_TRUE(roots) << roots.error().Message();
  EXPECT_THAT(*roots, HasSubstr("Current MCP Roots (1 total)"));
  EXPECT_THAT(*roots, HasSubstr("URI: file://" + (s.dir / "workspace")));

  c->close();
  EXPECT_TRUE(interopProcessGone(pid));
  EXPECT_TRUE(::kill(-pid, 0) != 0 && errno == ESRCH) << "a process of the server's group is left";
  EXPECT_FALSE(echo->Execute(base::Background(), R"({"message":"late"})"));
}

TEST(InteropEverything, PromptsAndResources) {
  InteropEverything s;
  auto c = s.Start();
  ASSERT_TRUE(c);

  auto prompts = c->listPrompts(base::Background());
  ASSERT_TRUE(prompts) << prompts.error().Message();
  const Prompt* simple = nullptr;
  const Prompt* with_args = nullptr;
  for (const Prompt& p : *prompts) {
    EXPECT_EQ(p.Server, "everything");
    EXPECT_EQ(p.Name, "mcp__everything__" + p.Raw);
    if (p.Raw == "simple-prompt") simple = &p;
    if (p.Raw == "args-prompt") with_args = &p;
  }
  ASSERT_TRUE(simple);
  ASSERT_TRUE(with_args);
  EXPECT_TRUE(simple->Args.empty());
  ASSERT_EQ(with_args->Args.size(), 2u);
  EXPECT_EQ(with_args->Args[0].name, "city");
  EXPECT_TRUE(with_args->Args[0].required);
  EXPECT_EQ(with_args->Args[1].name, "state");
  EXPECT_FALSE(with_args->Args[1].required);

  auto text = simple->Get(base::Background(), {});
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, "This is a simple prompt without arguments.");
  text = with_args->Get(base::Background(), {{"city", "Lyon"}, {"state", "Rhone"}});
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, "What's weather in Lyon, Rhone?");
  // A required argument left out: the server's error comes back as it is.
  text = with_args->Get(base::Background(), {});
  ASSERT_FALSE(text);
  EXPECT_THAT(text.error().Message(), StartsWith("plugin \"everything\": rpc error "));

  auto resources = c->listResources(base::Background());
  ASSERT_TRUE(resources) << resources.error().Message();
  ASSERT_FALSE(resources->empty());
  const Resource& first = resources->front();
  EXPECT_EQ(first.Server, "everything");
  EXPECT_THAT(first.URI, StartsWith("demo://"));
  EXPECT_FALSE(first.Name.empty());
  EXPECT_FALSE(first.MimeType.empty());
  auto read = c->readResource(base::Background(), first.URI);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_FALSE(read->empty());

  // Text and blob resources of the server's templates.
  read = c->readResource(base::Background(), "demo://resource/dynamic/text/1");
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_THAT(*read, StartsWith("Resource 1: This is a plaintext resource"));
  read = c->readResource(base::Background(), "demo://resource/dynamic/blob/1");
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_THAT(*read,
              StartsWith("[binary resource demo://resource/dynamic/blob/1, text/plain \u2014 "));
  EXPECT_THAT(*read, HasSubstr(" base64 bytes omitted]"));
  c->close();
}

}  // namespace
}  // namespace kestovan::mcp
