// MCP server install actions: the ".mcp.json" reader, the builders and their risk, credential
// masking and the project-file refusal, and the apply operations against a temporary home. The
// apply tests use a recording connector for failure combinations and a connector on the stdio
// MCP host with the reference server (@modelcontextprotocol/server-everything) for real
// connections; concurrent edits come from a second process holding the configuration edit lock.
#include "installsource/mcp.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/json.h"
#include "config/edit/save.h"
#include "config/editlock.h"
#include "config/load/load_edit.h"
#include "config/load_testenv.h"
#include "config/mcpedit/edit.h"
#include "installsource/errors.h"
#include "mcp/host.h"
#include "mcp/lookup.h"
#include "mcp/shell_path.h"
#include "paths/locations.h"
#include "testsupport/temp_dir.h"

extern char** environ;

namespace kestovan::installsource {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// ---------------------------------------------------------------------------------------------
// The reader.

TEST(McpJSONReader, EntriesInNameOrderWithTransportsTiersAndSplits) {
  const mcpJSONFile got = parseMCPJSON(R"({"mcpServers": {
    "zeta": {"command": "npx -y @scope/pkg", "tier": "lazy"},
    "remote": {"url": " https://mcp.example.com/v1 ", "headers": {" X-Key ": "v", " ": "x"}},
    "alpha": {"type": "streamable-http", "url": "https://a.example/mcp", "tier": "sometimes",
              "auto_start": false, "startup_timeout_seconds": 7,
              "tool_timeout_seconds": {"slow": 90}, "ignored": [1, 2]},
    "local": {"type": "STDIO", "command": " ./server ", "args": ["--x"], "env": {"A": "1"},
              "tier": "eager"}
  }})");
  ASSERT_FALSE(got.err) << got.err.Message();
  ASSERT_EQ(got.entries.size(), 4u);
  std::vector<std::string> names;
  for (const auto& e : got.entries) names.push_back(e.name);
  EXPECT_THAT(names, ElementsAre("alpha", "local", "remote", "zeta"));

  const config::PluginEntry& alpha = got.entries[0];
  EXPECT_EQ(alpha.type, "http");
  EXPECT_EQ(alpha.tier, "background");
  EXPECT_EQ(alpha.auto_start, std::optional<bool>(false));
  EXPECT_EQ(alpha.startup_timeout_seconds, 7);
  EXPECT_EQ(alpha.tool_timeout_seconds, (std::map<std::string, int64_t>{{"slow", 90}}));
  EXPECT_EQ(alpha.source, "");

  const config::PluginEntry& local = got.entries[1];
  EXPECT_EQ(local.type, "");
  EXPECT_EQ(local.command, "./server");
  EXPECT_THAT(local.args, ElementsAre("--x"));
  EXPECT_EQ(local.tier, "eager");

  const config::PluginEntry& remote = got.entries[2];
  EXPECT_EQ(remote.type, "http") << "a url without type is an HTTP server";
  EXPECT_EQ(remote.url, "https://mcp.example.com/v1");
  EXPECT_EQ(remote.headers, (StringMap{{"X-Key", "v"}}));

  const config::PluginEntry& zeta = got.entries[3];
  EXPECT_EQ(zeta.type, "") << "neither type nor url: stdio";
  EXPECT_EQ(zeta.command, "npx");
  EXPECT_THAT(zeta.args, ElementsAre("-y", "@scope/pkg"));
  EXPECT_EQ(zeta.tier, "background");

  EXPECT_THAT(got.warnings,
              ElementsAre("alpha: tier \"sometimes\" is unknown; treating as background",
                          "zeta: split a pasted MCP command line into command and args"));
}

TEST(McpJSONReader, FailuresEndTheWholeFile) {
  const std::string long_name(65, 'a');
  const std::string name64(64, 'b');
  struct Case {
    std::string text;
    const base::Error* kind;
    std::string message;  // the detail; empty: no error
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"{not json", &errManifestInvalid, "could not parse .mcp.json: ", {}},
      {R"({"mcpServers": []})", &errManifestInvalid, "could not parse .mcp.json: json: ", {}},
      {R"({"mcpServers": {"a": {"args": "x"}}})",
       &errManifestInvalid,
       "could not parse .mcp.json: json: cannot unmarshal string into mcpServers[a].args",
       {}},
      {R"([1])", &errManifestInvalid, "could not parse .mcp.json: json: ", {}},
      {R"({})", &errNoInstallableManifest, ".mcp.json has no mcpServers", {}},
      {R"({"mcpServers": null})", &errNoInstallableManifest, ".mcp.json has no mcpServers", {}},
      {R"({"mcpServers": {}})", &errNoInstallableManifest, ".mcp.json has no mcpServers", {}},
      {R"({"mcpServers": {"a": {"command": "x", "tier": "odd"},
                          "b": {"type": "websocket", "url": "wss://x"},
                          "c": {"command": "y", "tier": "odd"}}})",
       &errManifestInvalid,
       "MCP server \"b\" has unknown transport \"websocket\"",
       {"a: tier \"odd\" is unknown; treating as background"}},
      {R"({"mcpServers": {"-bad": {"command": "x"}}})",
       &errManifestInvalid,
       "MCP server name \"-bad\" is invalid; use letters, digits, '.', '_', or '-', starting "
       "with a letter or digit, up to 64 characters",
       {}},
      {R"({"mcpServers": {")" + long_name + R"(": {"command": "x"}}})",
       &errManifestInvalid,
       "MCP server name \"" + long_name + "\" is invalid",
       {}},
      {R"({"mcpServers": {")" + name64 + R"(": {"command": "x"}}})", nullptr, "", {}},
      {R"({"mcpServers": {"r": {"type": "sse"}}})",
       &errManifestInvalid,
       "MCP server \"r\" is remote but has no url",
       {}},
      {R"({"mcpServers": {"s": {"command": "  "}}})",
       &errManifestInvalid,
       "MCP server \"s\" is stdio but has no command",
       {}},
      {R"({"mcpServers": {"n": null}})",
       &errManifestInvalid,
       "MCP server \"n\" is stdio but has no command",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const mcpJSONFile got = parseMCPJSON(c.text);
    EXPECT_EQ(got.warnings, c.warnings);
    if (c.kind == nullptr) {
      EXPECT_FALSE(got.err) << got.err.Message();
      EXPECT_EQ(got.entries.size(), 1u);
      continue;
    }
    ASSERT_TRUE(got.err);
    EXPECT_TRUE(base::Is(got.err, *c.kind)) << got.err.Message();
    const auto* kind = base::As<errKind>(got.err);
    ASSERT_NE(kind, nullptr);
    EXPECT_THAT(kind->detail(), StartsWith(c.message));
    EXPECT_THAT(got.entries, IsEmpty());
  }
}

TEST(McpJSONReader, ReadsFilesInOtherEncodingsAndReturnsReadErrorsAlone) {
  testsupport::TempDir dir{"kestovan-mcpjson-"};
  const std::string path = dir / ".mcp.json";
  // UTF-16 LE with a byte order mark.
  const std::string text = R"({"mcpServers":{"x":{"command":"run"}}})";
  std::string utf16 = "\xFF\xFE";
  for (char c : text) {
    utf16 += c;
    utf16 += '\0';
  }
  std::ofstream(path, std::ios::binary) << utf16;
  const mcpJSONFile got = readMCPJSON(path);
  ASSERT_FALSE(got.err) << got.err.Message();
  ASSERT_EQ(got.entries.size(), 1u);
  EXPECT_EQ(got.entries[0].command, "run");

  const mcpJSONFile missing = readMCPJSON(dir / "absent.json");
  ASSERT_TRUE(missing.err);
  EXPECT_FALSE(base::Is(missing.err, errManifestInvalid));
  EXPECT_THAT(missing.entries, IsEmpty());
}

// ---------------------------------------------------------------------------------------------
// Builders.

// The environment of a temporary user: product home, state, user home and workspace, with the
// OS account and folders pointed at them.
class McpInstallEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::string& d : {home_, state_, work_, user_home_}) fs::create_directories(d);
    env_.emplace(std::map<std::string, std::string>{{"KESTOVAN_HOME", home_},
                                                    {"KESTOVAN_STATE_HOME", state_},
                                                    {"HOME", user_home_},
                                                    {"PATH", base::env::Get("PATH")}});
    user_.emplace(user_home_);
    tool_.root = work_;
    tool_.home = user_home_;
    tool_.kestovanHome = home_;
  }
  void TearDown() override {
    user_.reset();
    env_.reset();
  }

  std::string UserFile() const { return paths::UserConfigPath(); }
  std::string ProjectFile() const { return work_ + "/kestovan.toml"; }

  static std::vector<config::PluginEntry> Plugins(const std::string& path) {
    auto loaded = config::loadForEditStrict(path, false);
    if (!loaded) {
      ADD_FAILURE() << loaded.error().Message();
      return {};
    }
    return loaded->config.plugins;
  }
  static std::optional<config::PluginEntry> Plugin(const std::string& path, std::string_view name) {
    for (config::PluginEntry& p : Plugins(path)) {
      if (p.name == name) return p;
    }
    return std::nullopt;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // Declares a server in a file through the configuration's own editing.
  static void Seed(const std::string& path, const config::PluginEntry& entry) {
    ASSERT_FALSE(config::editConfigFile(base::Background(), path, false, [&](config::Config& c) {
      return config::UpsertPlugin(c, entry);
    }));
  }

  testsupport::TempDir dir_{"kestovan-mcp-install-"};
  const std::string home_ = dir_ / "home";
  const std::string state_ = dir_ / "state";
  const std::string work_ = dir_ / "work";
  const std::string user_home_ = dir_ / "userhome";
  std::optional<base::env::ScopedOverride> env_;
  std::optional<config::testenv::FakeUser> user_;
  installSourceTool tool_;
};

using McpActionBuild = McpInstallEnv;

TEST_F(McpActionBuild, RemoteEndpoints) {
  request req;
  action a = remoteMCPAction(tool_, "https://api.example.com/v1?mode=SSE", req);
  EXPECT_EQ(a.Kind, "mcp");
  EXPECT_EQ(a.Action, "install_mcp_server");
  EXPECT_EQ(a.Status, "");
  EXPECT_EQ(a.Transport, "sse") << "\"sse\" anywhere, any letter case";
  EXPECT_EQ(a.entry.type, "sse");
  EXPECT_EQ(a.Name, "example");
  EXPECT_EQ(a.Scope, "global");
  EXPECT_EQ(a.ConfigPath, UserFile());
  EXPECT_EQ(a.entry.source, "user_config");
  EXPECT_EQ(a.RiskLevel, "medium");
  EXPECT_THAT(a.RiskReasons, IsEmpty());

  req.Name = "  mine ";
  req.Headers = {{"X-Trace", "on"}, {"X-Api", "my TOKEN here"}, {"authorization", "${T}"}};
  req.Tier = "eager";
  a = remoteMCPAction(tool_, "https://mcp.example.com/rpc", req);
  EXPECT_EQ(a.Transport, "http");
  EXPECT_EQ(a.Name, "mine");
  EXPECT_EQ(a.RiskLevel, "high");
  EXPECT_THAT(a.RiskReasons,
              ElementsAre("sends auth headers to https://mcp.example.com/rpc",
                          "sends auth headers to https://mcp.example.com/rpc",
                          "tier=eager blocks startup until the handshake completes"));

  req = {};
  req.Transport = "sse";
  a = remoteMCPAction(tool_, "https://mcp.example.com/rpc", req);
  EXPECT_EQ(a.Transport, "sse");
}

TEST_F(McpActionBuild, PackagesAndExecutables) {
  request req;
  req.Source = "@acme/files-server";
  req.Args = {"ignored"};
  action a = packageMCPAction(tool_, req);
  EXPECT_EQ(a.Name, "acme-files-server");
  EXPECT_EQ(a.Command, "npx");
  EXPECT_THAT(a.Args, ElementsAre("-y", "@acme/files-server"));
  EXPECT_EQ(a.Source, "@acme/files-server");
  EXPECT_EQ(a.Transport, "stdio");

  req.Command = " uvx ";
  req.Args = {"acme-files", "--port", "0"};
  a = packageMCPAction(tool_, req);
  EXPECT_EQ(a.Command, "uvx");
  EXPECT_THAT(a.Args, ElementsAre("acme-files", "--port", "0"));

  req = {};
  req.Tier = "warm";
  req.Env = {{" DEBUG ", "1"}};
  a = localExecutableMCPAction(tool_, "/opt/tools/My_Server.bin", req);
  EXPECT_EQ(a.Name, "my_server");
  EXPECT_EQ(a.Command, "/opt/tools/My_Server.bin");
  EXPECT_EQ(a.Env, (StringMap{{"DEBUG", "1"}}));
  EXPECT_EQ(a.entry.tier, "background");
  EXPECT_THAT(a.RiskReasons, ElementsAre("tier \"warm\" is unknown; treating as background"));

  // A pasted command line is split, and said so.
  req = {};
  req.Command = "node server.js --stdio";
  a = localExecutableMCPAction(tool_, "/x/server.js", req);
  EXPECT_EQ(a.Command, "node");
  EXPECT_THAT(a.Args, ElementsAre("server.js", "--stdio"));
  EXPECT_THAT(a.RiskReasons, ElementsAre("split a pasted MCP command line into command and args"));
}

TEST_F(McpActionBuild, ScopesOfDeclarationFiles) {
  config::PluginEntry entry;
  entry.name = "x";
  entry.command = "run";
  entry.tier = "eager";
  request req;
  action a = mcpEntryAction(tool_, work_ + "/.mcp.json", req, entry);
  EXPECT_EQ(a.Scope, "project");
  EXPECT_EQ(a.ConfigPath, ProjectFile());
  EXPECT_EQ(a.entry.source, "project_config");
  EXPECT_EQ(a.entry.tier, "eager");

  req.Tier = "lazy";  // the request's tier wins
  a = mcpEntryAction(tool_, dir_ / "elsewhere/.mcp.json", req, entry);
  EXPECT_EQ(a.Scope, "global");
  EXPECT_EQ(a.entry.tier, "background");
  EXPECT_EQ(a.RiskLevel, "medium");

  req.Scope = "project";
  req.scopeExplicit = true;
  a = mcpEntryAction(tool_, dir_ / "elsewhere/.mcp.json", req, entry);
  EXPECT_EQ(a.Scope, "project");
}

// ---------------------------------------------------------------------------------------------
// Credentials.

TEST(McpCredentials, WhatCountsAsALiteralCredential) {
  struct Case {
    std::string name, value;
    bool credential, reference;
  };
  const Case cases[] = {
      {"GITHUB_TOKEN", "ghp_abc", true, false},
      {"GITHUB_TOKEN", "${GITHUB_TOKEN}", true, true},
      {"GITHUB_TOKEN", "", false, false},
      {"Authorization", "Bearer ${API_TOKEN}", true, true},
      {"Authorization", "Bearer abc123", true, false},
      {"Authorization", "Bearer ${API_TOKEN}x", true, false},
      {"DB_PASSWORD", "hunter2", true, false},
      {"OPENAI_KEY", "x", true, false},
      {"X-Api-Key", "${A}:${B}", true, true},
      {"SECRET", "${S:-}", true, true},
      {"SECRET", "${S:-fallback}", true, false},
      {"SECRET", "${not a name}", true, false},
      {"X-Custom", "Bearer abc", true, false},  // credential material in the value
      {"NOTE", "sk-ant-api03-" + std::string(40, 'a'), true, false},  // a known token form
      {"PATH", "/usr/bin:/bin", false, false},
      {"PWD", "/work", false, false},
      {"MONKEY", "banana", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + "=" + c.value);
    EXPECT_EQ(isCredentialEntry(c.name, c.value), c.credential);
    EXPECT_EQ(isCredentialReference(c.value), c.reference);
  }
  EXPECT_EQ(
      maskCredentialValues(
          {{"GITHUB_TOKEN", "ghp_abc"}, {"REF_TOKEN", "${REF_TOKEN}"}, {"PATH", "/bin"}}),
      (StringMap{{"GITHUB_TOKEN", "[redacted]"}, {"REF_TOKEN", "${REF_TOKEN}"}, {"PATH", "/bin"}}));
}

TEST_F(McpActionBuild, ResponsesMaskCredentialValues) {
  request req;
  req.Env = {{"GITHUB_TOKEN", "ghp_literal_value"}, {"LOG", "debug"}};
  req.Command = "server";
  action a = localExecutableMCPAction(tool_, "/bin/server", req);
  EXPECT_EQ(a.Env, (StringMap{{"GITHUB_TOKEN", "[redacted]"}, {"LOG", "debug"}}));
  EXPECT_EQ(a.entry.env.at("GITHUB_TOKEN"), "ghp_literal_value") << "the install keeps the value";

  req = {};
  req.Headers = {{"Authorization", "Bearer s3cr3t-value"}, {"X-Team", "blue"}};
  a = remoteMCPAction(tool_, "https://mcp.example.com", req);
  EXPECT_EQ(a.Headers, (StringMap{{"Authorization", "[redacted]"}, {"X-Team", "blue"}}));
  // Neither the response form nor the approval copy carries the values.
  for (const base::Json& j : {ToJson(a), ToJson(a.publicCopy())}) {
    const std::string text = base::WriteJson(j);
    EXPECT_THAT(text, Not(HasSubstr("s3cr3t-value")));
    EXPECT_THAT(text, HasSubstr("[redacted]"));
  }
  EXPECT_EQ(a.RiskLevel, "high") << "rated on the real value";
}

TEST_F(McpActionBuild, LiteralCredentialsStayOutOfProjectFiles) {
  request req;
  req.Scope = "project";
  req.scopeExplicit = true;
  req.Name = "gh";
  req.Command = "gh-mcp";
  req.Env = {{"GITHUB_TOKEN", "ghp_literal_value"}};
  action a = localExecutableMCPAction(tool_, "/bin/gh-mcp", req);
  ASSERT_EQ(a.ConfigPath, ProjectFile());
  ASSERT_THAT(a.RiskReasons, ElementsAre(HasSubstr("(use \"${GITHUB_TOKEN}\")")));
  EXPECT_THAT(a.RiskReasons[0], Not(HasSubstr("ghp_literal_value")));

  int connects = 0;
  tool_.connectMCP = [&](const base::Context&, const config::PluginEntry&) {
    ++connects;
    return base::Result<MCPConnectResult>(MCPConnectResult{1, nullptr});
  };
  base::Error err = applyInstallMCP(tool_, base::Background(), a, req);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, errManifestInvalid));
  EXPECT_THAT(err.Message(), HasSubstr("literal credentials"));
  EXPECT_THAT(err.Message(), HasSubstr("\"${NAME}\" reference"));
  EXPECT_THAT(err.Message(), Not(HasSubstr("ghp_literal_value")));
  EXPECT_EQ(connects, 0);
  EXPECT_FALSE(fs::exists(ProjectFile()));

  // A credential in the address's query counts too.
  request remote;
  remote.Scope = "project";
  remote.scopeExplicit = true;
  action r = remoteMCPAction(tool_, "https://mcp.example.com/rpc?api_key=abc123", remote);
  EXPECT_THAT(r.RiskReasons, ElementsAre(HasSubstr("url (use \"${EXAMPLE_TOKEN}\")")));
  EXPECT_TRUE(base::Is(applyInstallMCP(tool_, base::Background(), r, remote), errManifestInvalid));

  // A reference is fine in a project file.
  req.Env = {{"GITHUB_TOKEN", "${GITHUB_TOKEN}"}};
  a = localExecutableMCPAction(tool_, "/bin/gh-mcp", req);
  EXPECT_THAT(a.RiskReasons, IsEmpty());
  ASSERT_FALSE(applyInstallMCP(tool_, base::Background(), a, req));
  EXPECT_EQ(Plugin(ProjectFile(), "gh")->env.at("GITHUB_TOKEN"), "${GITHUB_TOKEN}");

  // The user's own configuration file may hold the value.
  req.Scope = "global";
  req.Name = "gh2";
  req.Env = {{"GITHUB_TOKEN", "ghp_literal_value"}};
  a = localExecutableMCPAction(tool_, "/bin/gh-mcp", req);
  EXPECT_THAT(a.RiskReasons, IsEmpty());
  ASSERT_FALSE(applyInstallMCP(tool_, base::Background(), a, req));
  EXPECT_EQ(Plugin(UserFile(), "gh2")->env.at("GITHUB_TOKEN"), "ghp_literal_value");
}

// ---------------------------------------------------------------------------------------------
// Apply and remove with a recording connector.

// Live servers as a session would hold them, with every call noted. A server is told apart by
// its command.
struct mcpInstRecorder {
  std::vector<std::string> calls;
  std::map<std::string, std::string> live;  // name -> command
  std::function<base::Error(const config::PluginEntry&)> failConnect;

  void Wire(installSourceTool& t) {
    t.connectMCP = [this](const base::Context&,
                          const config::PluginEntry& e) -> base::Result<MCPConnectResult> {
      calls.push_back("connect " + e.command);
      if (failConnect) {
        if (base::Error err = failConnect(e)) return base::Fail(err);
      }
      live[e.name] = e.command;
      return MCPConnectResult{2, [this, name = e.name, command = e.command] {
                                calls.push_back("disconnect " + command);
                                live.erase(name);
                              }};
    };
    t.onDisconnect = [this](std::string_view name) {
      calls.push_back("remove " + std::string(name));
      return live.erase(std::string(name)) > 0;
    };
  }
};

config::PluginEntry mcpInstEntry(std::string name, std::string command) {
  config::PluginEntry e;
  e.name = std::move(name);
  e.command = std::move(command);
  return e;
}

using McpApply = McpInstallEnv;

TEST_F(McpApply, WithoutCallbacksOnlyTheFileChanges) {
  request req;
  req.Name = "files";
  action a = packageMCPAction(tool_, [&] {
    request r = req;
    r.Source = "@acme/files";
    return r;
  }());
  ASSERT_FALSE(applyInstallMCP(tool_, base::Background(), a, req));
  const auto written = Plugin(UserFile(), "files");
  ASSERT_TRUE(written);
  EXPECT_EQ(written->command, "npx");
  EXPECT_THAT(written->args, ElementsAre("-y", "@acme/files"));
  EXPECT_EQ(a.ToolCount, 0);
  EXPECT_FALSE(base::WriteJson(ToJson(a)).contains("toolCount"));

  // Again without replace: refused before anything happens; the hint says how to go on.
  mcpInstRecorder live;
  live.Wire(tool_);
  const std::string before = Read(UserFile());
  base::Error err = applyInstallMCP(tool_, base::Background(), a, req);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, errTargetExists));
  EXPECT_EQ(err.Message(),
            "install_source: target already exists: MCP server \"files\" already "
            "exists in " +
                UserFile() + "; retry with replace=true to update it");
  EXPECT_THAT(live.calls, IsEmpty());
  EXPECT_EQ(Read(UserFile()), before);

  a.entry = {};
  err = applyInstallMCP(tool_, base::Background(), a, req);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "install_source: manifest did not validate: MCP action has no server "
            "entry");
}

TEST_F(McpApply, ReplaceConnectsTheNewServerAndWritesIt) {
  Seed(UserFile(), mcpInstEntry("srv", "old"));
  mcpInstRecorder live;
  live.Wire(tool_);
  live.live["srv"] = "old";
  request req;
  req.Replace = true;
  action a = mcpEntryAction(tool_, "src", req, mcpInstEntry("srv", "new"));
  ASSERT_FALSE(applyInstallMCP(tool_, base::Background(), a, req));
  EXPECT_THAT(live.calls, ElementsAre("remove srv", "connect new"));
  EXPECT_EQ(live.live.at("srv"), "new");
  EXPECT_EQ(a.ToolCount, 2);
  EXPECT_EQ(Plugin(UserFile(), "srv")->command, "new");
  EXPECT_EQ(Plugins(UserFile()).size(), 1u);
}

TEST_F(McpApply, FailedConnectOrCheckPutsTheOldServerBack) {
  struct Case {
    std::string name;
    config::PluginEntry entry;
    bool failNew, failReconnect;
    std::vector<std::string> calls;
    std::string message;  // the whole error text
  };
  config::PluginEntry negative = mcpInstEntry("srv", "new");
  negative.call_timeout_seconds = -1;
  const Case cases[] = {
      {"connect fails",
       mcpInstEntry("srv", "new"),
       true,
       false,
       {"remove srv", "connect new", "connect old"},
       "connect new failed"},
      {"connect and reconnect fail",
       mcpInstEntry("srv", "new"),
       true,
       true,
       {"remove srv", "connect new", "connect old"},
       "connect new failed; reconnect previous server failed: connect old failed"},
      {"check fails",
       negative,
       false,
       false,
       {"remove srv", "connect new", "disconnect new", "connect old"},
       "plugin \"srv\": call_timeout_seconds must be >= 0"},
      {"check and reconnect fail",
       negative,
       false,
       true,
       {"remove srv", "connect new", "disconnect new", "connect old"},
       "plugin \"srv\": call_timeout_seconds must be >= 0; rollback failed: connect old failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(UserFile());
    Seed(UserFile(), mcpInstEntry("srv", "old"));
    const std::string before = Read(UserFile());
    mcpInstRecorder live;
    live.Wire(tool_);
    live.live["srv"] = "old";
    live.failConnect = [&](const config::PluginEntry& e) -> base::Error {
      if ((e.command == "new" && c.failNew) || (e.command == "old" && c.failReconnect)) {
        return base::NewError("connect " + e.command + " failed");
      }
      return {};
    };
    request req;
    req.Replace = true;
    action a = mcpEntryAction(tool_, "src", req, c.entry);
    const base::Error err = applyInstallMCP(tool_, base::Background(), a, req);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.message);
    EXPECT_THAT(live.calls, c.calls);
    EXPECT_EQ(Read(UserFile()), before);
    EXPECT_EQ(live.live.contains("srv"), !c.failReconnect);
    EXPECT_FALSE(a.disconnect) << "the new connection's handle is used up";
  }
}

TEST_F(McpApply, RemoveDeletesTheEntryThenDisconnects) {
  Seed(UserFile(), mcpInstEntry("a", "x"));
  Seed(UserFile(), mcpInstEntry("b", "y"));
  Seed(UserFile(), mcpInstEntry("c", "z"));
  mcpInstRecorder live;
  live.Wire(tool_);
  live.live["b"] = "y";
  action a;
  a.Kind = "mcp";
  a.Action = "remove_mcp_server";
  a.Name = "b";
  a.ConfigPath = UserFile();
  ASSERT_FALSE(applyRemoveMCP(tool_, base::Background(), a, {}));
  std::vector<std::string> names;
  for (const auto& p : Plugins(UserFile())) names.push_back(p.name);
  EXPECT_THAT(names, ElementsAre("a", "c"));
  EXPECT_THAT(live.calls, ElementsAre("remove b"));
  EXPECT_THAT(live.live, IsEmpty());

  // A name that is not configured: nothing written, nothing disconnected.
  const std::string before = Read(UserFile());
  live.live["b"] = "y";
  ASSERT_FALSE(applyRemoveMCP(tool_, base::Background(), a, {}));
  EXPECT_EQ(Read(UserFile()), before);
  EXPECT_THAT(live.calls, ElementsAre("remove b"));
  EXPECT_TRUE(live.live.contains("b"));
}

// ---------------------------------------------------------------------------------------------
// A second process editing the configuration.

// A second process (flock(1) and a shell) that takes the configuration edit lock of a file, edits
// the file with a shell script (the file's path is its $1), says "held" and keeps the lock until
// its standard input closes.
class mcpInstLockedEditor {
 public:
  mcpInstLockedEditor(const std::string& config_path, const std::string& script) {
    auto target = config::resolveConfigEditTarget(config_path);
    if (!target) {
      ADD_FAILURE() << target.error().Message();
      return;
    }
    fs::create_directories(fs::path(target->lockPath).parent_path());
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> args = {"flock",
                                     "-x",
                                     target->lockPath,
                                     "sh",
                                     "-c",
                                     script + " && echo held && cat >/dev/null",
                                     "sh",
                                     target->resolvedPath};
    std::vector<char*> argv;
    for (std::string& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "flock", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~mcpInstLockedEditor() {
    Wait();
    if (stdout_ >= 0) ::close(stdout_);
  }

  // Blocks until the process holds the lock and has edited the file.
  bool WaitHeld() {
    std::string got;
    char c;
    while (stdout_ >= 0 && got.size() < 5 && ::read(stdout_, &c, 1) == 1) got.push_back(c);
    return got == "held\n";
  }
  // Lets the lock go.
  void Release() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  // The exit status once it ended (after Release).
  int Wait() {
    Release();
    if (pid_ <= 0) return -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
};

TEST_F(McpApply, AnEntryChangedByAnotherProcessWhileConnectingIsNotOverwritten) {
  struct Case {
    std::string name;
    bool seeded, replace;
    std::string script;
    std::string message;
    std::vector<std::string> calls;
  };
  const std::string added =
      "printf '\\n[[plugins]]\\nname = \"srv\"\\ncommand = \"theirs\"\\n' >> \"$1\"";
  const Case cases[] = {
      {"changed",
       true,
       true,
       "sed -i 's/\"old\"/\"theirs\"/' \"$1\"",
       "MCP server \"srv\" changed while it was connecting",
       {"remove srv", "connect new", "disconnect new", "connect old"}},
      {"removed",
       true,
       true,
       ": > \"$1\"",
       "MCP server \"srv\" changed while it was connecting",
       {"remove srv", "connect new", "disconnect new", "connect old"}},
      {"added with replace",
       false,
       true,
       added,
       "MCP server \"srv\" changed while it was connecting",
       {"connect new", "disconnect new"}},
      {"added without replace",
       false,
       false,
       added,
       "already exists in",
       {"connect new", "disconnect new"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(UserFile());
    if (c.seeded) Seed(UserFile(), mcpInstEntry("srv", "old"));
    mcpInstRecorder live;
    live.Wire(tool_);
    if (c.seeded) live.live["srv"] = "old";
    std::optional<mcpInstLockedEditor> editor;
    const MCPConnector connect = tool_.connectMCP;
    // The other process holds the lock while the server connects, and lets it go before the
    // install writes.
    tool_.connectMCP = [&](const base::Context& ctx, const config::PluginEntry& e) {
      if (e.command != "new") return connect(ctx, e);
      editor.emplace(UserFile(), c.script);
      EXPECT_TRUE(editor->WaitHeld());
      {
        // It is this process's own edit lock that the other one holds.
        auto [short_ctx, cancel] = base::WithTimeout(ctx, std::chrono::milliseconds(100));
        auto lock = config::lockConfigFilesEdits(short_ctx, {UserFile()});
        EXPECT_THAT(lock ? std::string("taken") : lock.error().Message(),
                    StartsWith("lock config edits: "));
        cancel();
      }
      auto result = connect(ctx, e);
      editor->Release();
      return result;
    };
    request req;
    req.Replace = c.replace;
    action a = mcpEntryAction(tool_, "src", req, mcpInstEntry("srv", "new"));
    const base::Error err = applyInstallMCP(tool_, base::Background(), a, req);
    ASSERT_TRUE(editor);
    EXPECT_EQ(editor->Wait(), 0);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), HasSubstr(c.message));
    EXPECT_THAT(live.calls, c.calls);
    // The other writer's edit stands.
    const auto now = Plugin(UserFile(), "srv");
    if (c.name == "removed") {
      EXPECT_FALSE(now);
    } else {
      ASSERT_TRUE(now);
      EXPECT_EQ(now->command, "theirs");
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Real connections: the stdio MCP host with the reference server.

std::string mcpInstBinDir() {
  const fs::path repo = fs::path(KESTOVAN_FIXTURES).parent_path().parent_path();
  return (repo / "third_party" / "npm" / "node_modules" / ".bin").string();
}

// The session's side of the install tool over one MCP host: servers started from entries over
// stdio, disconnected by name. afterConnect runs after each successful connect.
class mcpInstHostConnector {
 public:
  explicit mcpInstHostConnector(std::string dir) : dir_(std::move(dir)) {
    fs::create_directories(dir_ + "/npm-cache");
    fs::create_directories(dir_ + "/work");
  }
  ~mcpInstHostConnector() { host_->Close(); }

  mcp::Spec SpecOf(const config::PluginEntry& e) const {
    mcp::Spec s;
    s.Name = e.name;
    s.Type = e.type;
    s.Command = e.command;
    s.Args = e.args;
    s.Env = e.env;
    s.Env["PATH"] = mcpInstBinDir() + ":" + base::env::Get("PATH");
    s.Env["npm_config_cache"] = dir_ + "/npm-cache";
    s.URL = e.url;
    s.Headers = e.headers;
    s.StartupTimeout = std::chrono::seconds(120);  // node starts slowly under sanitizers
    s.CallTimeout = std::chrono::seconds(120);
    s.Dir = dir_ + "/work";
    s.WorkspaceRoot = dir_ + "/work";
    s.ConfigSource = e.source;
    s.Authorized = true;
    return s;
  }

  void Wire(installSourceTool& t) {
    t.connectMCP = [this](const base::Context& ctx,
                          const config::PluginEntry& e) -> base::Result<MCPConnectResult> {
      if (beforeConnect) beforeConnect(e);
      auto tools = host_->Add(ctx, SpecOf(e));
      if (!tools) return base::Fail(tools.error());
      if (afterConnect) afterConnect(e);
      return MCPConnectResult{static_cast<int64_t>(tools->size()),
                              [host = host_, name = e.name] { host->Remove(name); }};
    };
    t.onDisconnect = [this](std::string_view name) { return host_->Remove(name).second; };
  }

  // The marker variable of the live server of that name; "" when none is live.
  std::string LiveMark(std::string_view name) const {
    auto c = host_->client(name);
    if (!c) return "";
    auto it = c->spec.Env.find("INSTALL_MARK");
    return it == c->spec.Env.end() ? "?" : it->second;
  }
  mcp::Host& host() { return *host_; }

  std::function<void(const config::PluginEntry&)> beforeConnect;
  std::function<void(const config::PluginEntry&)> afterConnect;

 private:
  mcp::ScopedShellPATHProbe no_login_shell_{[](const base::Context&) { return std::string(); }};
  std::string dir_;
  std::shared_ptr<mcp::Host> host_ = mcp::NewHost({.SkipPersistence = true});
};

class McpApplyLive : public McpInstallEnv {
 protected:
  void SetUp() override {
    McpInstallEnv::SetUp();
    const std::string program = mcpInstBinDir() + "/mcp-server-everything";
    if (!mcp::isExecutableFile(program)) {
      GTEST_FAIL() << program << " is missing: run scripts/setup (it installs the npm packages "
                   << "pinned in third_party/npm)";
    }
    connector_.emplace(dir_ / "live");
    connector_->Wire(tool_);
  }
  void TearDown() override {
    connector_.reset();
    McpInstallEnv::TearDown();
  }

  static config::PluginEntry Everything(std::string mark) {
    config::PluginEntry e;
    e.name = "everything";
    e.command = "mcp-server-everything";
    e.args = {"stdio"};
    e.env = {{"INSTALL_MARK", std::move(mark)}};
    return e;
  }
  // Seeds the user file with the entry and connects it, as a running session would have it.
  void SeedLive(const config::PluginEntry& e) {
    Seed(UserFile(), e);
    auto tools = connector_->host().Add(base::Background(), connector_->SpecOf(e));
    ASSERT_TRUE(tools) << tools.error().Message();
  }

  std::optional<mcpInstHostConnector> connector_;
};

TEST_F(McpApplyLive, InstallConnectsWithARealToolCountAndRemoveDisconnects) {
  request req;
  action a = mcpEntryAction(tool_, "mcp-server-everything", req, Everything("one"));
  ASSERT_FALSE(applyInstallMCP(tool_, base::Background(), a, req));
  auto tools = connector_->host().ToolsFor(base::Background(), "everything");
  ASSERT_TRUE(tools) << tools.error().Message();
  ASSERT_FALSE(tools->empty());
  EXPECT_EQ(a.ToolCount, static_cast<int64_t>(tools->size()));
  EXPECT_EQ(base::WriteJson(ToJson(a)).find("\"toolCount\":" + std::to_string(tools->size())) !=
                std::string::npos,
            true);
  EXPECT_EQ(connector_->LiveMark("everything"), "one");
  const auto written = Plugin(UserFile(), "everything");
  ASSERT_TRUE(written);
  EXPECT_EQ(written->env.at("INSTALL_MARK"), "one");

  action remove;
  remove.Name = "everything";
  remove.ConfigPath = UserFile();
  ASSERT_FALSE(applyRemoveMCP(tool_, base::Background(), remove, {}));
  EXPECT_FALSE(connector_->host().HasClient("everything"));
  EXPECT_FALSE(Plugin(UserFile(), "everything"));
}

TEST_F(McpApplyLive, ReplaceRefusedWhenAnotherProcessChangedTheEntryWhileConnecting) {
  SeedLive(Everything("gen1"));
  std::optional<mcpInstLockedEditor> editor;
  connector_->beforeConnect = [&](const config::PluginEntry& e) {
    if (e.env.at("INSTALL_MARK") != "gen2") return;
    editor.emplace(UserFile(), "sed -i 's/gen1/gen9/' \"$1\"");
    EXPECT_TRUE(editor->WaitHeld());
  };
  connector_->afterConnect = [&](const config::PluginEntry&) {
    if (editor) editor->Release();
  };
  request req;
  req.Replace = true;
  action a = mcpEntryAction(tool_, "mcp-server-everything", req, Everything("gen2"));
  const base::Error err = applyInstallMCP(tool_, base::Background(), a, req);
  ASSERT_TRUE(editor);
  EXPECT_EQ(editor->Wait(), 0);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "MCP server \"everything\" changed while it was connecting");
  // The new server is gone, the old one runs again from its previous entry, and the other
  // process's edit stands.
  EXPECT_EQ(connector_->LiveMark("everything"), "gen1");
  EXPECT_EQ(Plugin(UserFile(), "everything")->env.at("INSTALL_MARK"), "gen9");
}

TEST_F(McpApplyLive, ReplaceRolledBackWhenTheWriteFails) {
  SeedLive(Everything("gen1"));
  const std::string before = Read(UserFile());
  // After the new server connected, writes of more than one byte fail (EFBIG) until the next
  // connect, which the rollback makes.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto restore = [saved] { ::setrlimit(RLIMIT_FSIZE, &saved); };
  struct sigaction ignore {
  }, old_action{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old_action), 0);
  connector_->beforeConnect = [&](const config::PluginEntry&) { restore(); };
  connector_->afterConnect = [&](const config::PluginEntry& e) {
    if (e.env.at("INSTALL_MARK") != "gen2") return;
    struct rlimit tiny = saved;
    tiny.rlim_cur = 1;
    ::setrlimit(RLIMIT_FSIZE, &tiny);
  };
  request req;
  req.Replace = true;
  action a = mcpEntryAction(tool_, "mcp-server-everything", req, Everything("gen2"));
  const base::Error err = applyInstallMCP(tool_, base::Background(), a, req);
  restore();
  ::sigaction(SIGXFSZ, &old_action, nullptr);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("tmp for"));
  EXPECT_THAT(err.Message(), Not(HasSubstr("rollback failed")));
  EXPECT_EQ(connector_->LiveMark("everything"), "gen1");
  EXPECT_EQ(Read(UserFile()), before);
}

}  // namespace
}  // namespace kestovan::installsource
