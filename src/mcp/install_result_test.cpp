#include "mcp/install_result.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/context.h"
#include "base/env.h"
#include "base/json.h"
#include "mcp/client.h"
#include "mcp/fake_server_testing.h"
#include "mcp/host.h"
#include "mcp/schema_cache.h"
#include "testsupport/temp_dir.h"

namespace kestovan::mcp {
namespace {

using ::testing::HasSubstr;

TEST(InstallResult, FromErrors) {
  struct Case {
    const char* name;
    base::Error err;
    const char* state;
    const char* action;
  };
  const base::Error approval = base::MakeError<launchApprovalError>("srv", false);
  const Case cases[] = {
      {"401", base::NewError("HTTP 401 Unauthorized"), "action_required", "authenticate"},
      {"403", base::NewError("status 403: Forbidden"), "action_required", "authenticate"},
      {"oauth", base::NewError("OAuth flow required"), "action_required", "authenticate"},
      {"refused", base::NewError("dial tcp 127.0.0.1:1: connection refused"), "issue", "retry"},
      // The approval text also contains "auth": the approval test comes first.
      {"approval", approval, "action_required", "authorize"},
      {"wrapped approval", base::Errorf("start plugin: {}", base::Errorf("outer: {}", approval)),
       "action_required", "authorize"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MCPInstallResult r = InstallResultForError("  srv ", c.err);
    EXPECT_EQ(r.Name, "srv");
    EXPECT_EQ(r.State, c.state);
    EXPECT_EQ(r.Action, c.action);
    EXPECT_EQ(r.ToolCount, 0);
    EXPECT_EQ(r.Message, c.err.Message());
  }
  EXPECT_EQ(InstallResultForError(" srv ", base::Error()), ReadyInstallResult("srv", 0));
}

TEST(InstallResult, MessageHidesCredentials) {
  const MCPInstallResult r = InstallResultForError(
      "srv", base::NewError("connect https://user:hunter2pass@example.com/mcp?api_key="
                            "sk-abcdefghijklmnopqrstuvwx: connection refused"));
  EXPECT_EQ(r.State, "issue");
  EXPECT_THAT(r.Message, ::testing::Not(HasSubstr("hunter2pass")));
  EXPECT_THAT(r.Message, ::testing::Not(HasSubstr("sk-abcdefghijklmnopqrstuvwx")));
  EXPECT_THAT(r.Message, HasSubstr("connection refused"));
}

TEST(InstallResult, ReadyAndJSON) {
  const MCPInstallResult r = ReadyInstallResult(" a \"b\" ", 3);
  EXPECT_EQ(r.Name, "a \"b\"");
  EXPECT_EQ(r.Message, "\"a \\\"b\\\"\" is available with 3 tools");
  EXPECT_EQ(base::WriteJson(installResultJSON(r)),
            R"({"name":"a \"b\"","state":"ready","toolCount":3,"action":"none",)"
            R"("message":"\"a \\\"b\\\"\" is available with 3 tools"})");
}

std::map<std::string, std::string> installResultEnvWith(const std::string& name,
                                                        const std::string& value) {
  auto vars = base::env::Snapshot();
  vars[name] = value;
  return vars;
}

// A server with two tools, a cache root of the test's own and an empty host.
struct InstallResultServer : mcptest::FakeServer {
  InstallResultServer()
      : mcptest::FakeServer(base::Json::parse(R"({"on":{"tools/list":[{"reply":{"tools":[
              {"name":"look","inputSchema":{"type":"object"},"annotations":{"readOnlyHint":true}},
              {"name":"cut","inputSchema":{"type":"object"}}]}}]}})"),
                            "kestovan-mcp-install-") {
    spec.Name = "inst";
  }
  base::env::ScopedOverride cache{installResultEnvWith("KESTOVAN_CACHE_HOME", dir.path())};
  std::shared_ptr<Host> host = NewHost();
};

TEST(InstallResult, InstallAndConnect) {
  InstallResultServer s;
  auto [r, err] = s.host->InstallAndConnect(base::Background(), s.spec);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(r, ReadyInstallResult("inst", 2));
  auto cached = LoadCachedSchemaForSpec(s.spec);
  ASSERT_TRUE(cached);
  // The host's own background save of the start may land last, with more capabilities.
  EXPECT_TRUE(cached->Capabilities["tools"]);
  ASSERT_EQ(cached->Tools.size(), 2u);

  // Already connected: the existing connection's tools, and the cache written again.
  std::filesystem::remove(cachePath("inst"));
  auto [again, err2] = s.host->InstallAndConnect(base::Background(), s.spec);
  ASSERT_FALSE(err2);
  EXPECT_EQ(again.ToolCount, 2);
  EXPECT_TRUE(LoadCachedSchemaForSpec(s.spec));
  EXPECT_EQ(s.Requests("initialize").size(), 1u);
  s.host->Close();

  std::filesystem::remove(cachePath("inst"));
  auto quiet = NewHost(HostOptions{.SkipPersistence = true});
  auto [r3, err3] = quiet->InstallAndConnect(base::Background(), s.spec);
  ASSERT_FALSE(err3) << err3.Message();
  EXPECT_EQ(r3.ToolCount, 2);
  quiet->Close();
  EXPECT_FALSE(std::filesystem::exists(cachePath("inst")));
}

TEST(InstallResult, InstallFailures) {
  InstallResultServer s;
  Spec blank = s.spec;
  blank.Name = "  ";
  auto [r, err] = s.host->InstallAndConnect(base::Background(), blank);
  EXPECT_EQ(err.Message(), "mcp install: name is required");
  EXPECT_EQ(r, (MCPInstallResult{"", "issue", 0, "retry", "MCP server name is required"}));

  // A project server without a grant: nothing runs, the user is asked to authorise.
  Spec project = s.spec;
  project.RequireLaunchApproval = true;
  project.ConfigSource = "project_config";
  project.LaunchManager = std::make_shared<mcplaunch::Manager>(
      mcplaunch::StatePath(s.dir.path()), mcplaunch::WorkspaceFingerprint(s.dir.path()));
  auto [blocked, berr] = s.host->InstallAndConnect(base::Background(), project);
  ASSERT_TRUE(berr);
  EXPECT_TRUE(requiresLaunchApproval(berr)) << berr.Message();
  EXPECT_EQ(blocked.State, "action_required");
  EXPECT_EQ(blocked.Action, "authorize");
  EXPECT_EQ(blocked.Message, berr.Message());
  EXPECT_TRUE(s.Log().empty());
  s.host->Close();
}

}  // namespace
}  // namespace kestovan::mcp
