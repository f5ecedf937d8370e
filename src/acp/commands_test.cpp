// The session's slash commands on real controllers: custom commands, slash skills and the prompts
// of the reference MCP server (the pinned npm package, started over stdio), listed to the editor
// and expanded before a turn on the scripted vendor; and the client's MCP server declarations as
// the factory receives them.
#include "acp/commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "acp/acp.h"
#include "acp/conn.h"
#include "acp/editor_testing.h"
#include "acp/service_testing.h"
#include "acp/service.h"
#include "agent/agent.h"
#include "base/context.h"
#include "base/json.h"
#include "command/command.h"
#include "control/controller.h"
#include "event/event.h"
#include "mcp/host.h"
#include "mcp/interop_testing.h"
#include "mcp/server_spec.h"
#include "provider/openai/openai.h"
#include "provider/types.h"
#include "session/session.h"
#include "skill/skill.h"
#include "testsupport/temp_dir.h"
#include "testvendor/chat.h"
#include "testvendor/testvendor.h"
#include "tool/registry.h"

namespace kestovan::acp {
namespace {

namespace fs = std::filesystem;
using base::Json;
using editor_testing::Editor;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr std::string_view kSimplePrompt = "mcp__everything__simple-prompt";
constexpr std::string_view kArgsPrompt = "mcp__everything__args-prompt";

command::Command cmd(std::string name, std::string description = "", std::string hint = "",
                     std::string body = "") {
  return command::Command{.Name = std::move(name),
                          .Description = std::move(description),
                          .ArgHint = std::move(hint),
                          .Body = std::move(body)};
}
skill::Skill skl(std::string name, std::string description = "", std::string plugin = "") {
  skill::Skill s;
  s.Name = std::move(name);
  s.Description = std::move(description);
  s.Plugin = std::move(plugin);
  s.Body = "Follow the " + s.Name + " steps.";
  s.Path = "/skills/" + s.Name + "/SKILL.md";
  return s;
}

// A sink that lets a test wait until the servers' prompts are listed.
class surfaceWatch final : public event::Sink {
 public:
  void Emit(event::Event ev) override {
    if (ev.Kind != event::Kind::MCPSurfaceReady) return;
    std::lock_guard lock(mu_);
    if (ev.Text.find(": prompts ready") != std::string::npos) prompts_ = true;
    cv_.notify_all();
  }
  bool waitForPrompts() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(120), [&] { return prompts_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool prompts_ = false;
};

// The reference MCP server as "everything" on its own npm cache and folder.
mcp::Spec everythingSpec(const fs::path& scratch) {
  fs::create_directories(scratch / "npm-cache");
  mcp::Spec s;
  s.Name = "everything";
  s.Command = mcp::interop_testing::EverythingProgram();
  s.Args = {"stdio"};
  s.Env = {{"npm_config_cache", (scratch / "npm-cache").string()}};
  s.Dir = scratch.string();
  s.WorkspaceRoot = scratch.string();
  s.Authorized = true;
  // Generous: a loaded machine under sanitizers starts node slowly.
  s.StartupTimeout = std::chrono::seconds(120);
  s.CallTimeout = std::chrono::seconds(120);
  return s;
}

bool everythingInstalled() { return fs::exists(mcp::interop_testing::EverythingProgram()); }

// What each controller is built with; set before the server starts.
struct cmdSetup {
  std::vector<command::Command> commands;
  std::vector<skill::Skill> skills;
  bool everything = false;  // the reference MCP server connected through the controller's host
};

// Builds controllers on an agent over the scripted vendor with the setup's commands, skills and
// MCP host; records the MCP servers each build was given.
class cmdFactory final : public Factory {
 public:
  cmdFactory(std::string url, fs::path scratch)
      : url_(std::move(url)), scratch_(std::move(scratch)) {}

  base::Result<std::shared_ptr<control::Controller>> NewSession(const base::Context& ctx,
                                                                SessionParams params) override {
    {
      std::lock_guard lock(mu_);
      servers_.push_back(params.MCPServers);
    }
    auto parts = svctest::vendorParts(url_, params);
    if (!parts) return base::Fail(parts.error());
    control::Parts p = std::move(*parts);
    p.Commands = setup.commands;
    p.EnabledSkills = setup.skills;
    if (setup.everything) {
      auto host = mcp::NewHost();
      // As runtime assembly does: the session hears when a server's lists are ready.
      host->SetSurfaceSink(params.Sink);
      auto tools = host->Add(ctx, everythingSpec(scratch_));
      if (!tools) {
        host->Close();
        return base::Fail(tools.error());
      }
      p.MCPHost = host;
      p.Cleanup = [host] { host->Close(); };
    }
    return control::New(std::move(p));
  }

  // The MCP servers of every build, in order.
  std::vector<std::vector<mcp::Spec>> servers() {
    std::lock_guard lock(mu_);
    return servers_;
  }

  cmdSetup setup;

 private:
  std::string url_;
  fs::path scratch_;
  std::mutex mu_;
  std::vector<std::vector<mcp::Spec>> servers_;
};

class CommandsTest : public ::testing::Test {
 protected:
  CommandsTest() {
    fs::create_directories(workspace());
    factory = std::make_shared<cmdFactory>(vendor.URL(), dir / "mcp");
  }
  std::string workspace() const { return dir / "ws"; }
  std::string newSession(Editor& e, const Json& servers = Json::array()) {
    Json r = e.call("session/new", {{"cwd", workspace()}, {"mcpServers", servers}});
    EXPECT_TRUE(r.contains("result")) << r.dump();
    return r.contains("result") ? r["result"].value("sessionId", "") : "";
  }
  // The user text of the vendor's chat request i.
  std::string userTextSent(size_t i) {
    auto reqs = vendor.Requests(testvendor::kChatPath);
    if (reqs.size() <= i) return "<no request>";
    auto body = reqs[i].JSON();
    if (!body) return "<unparsable>";
    std::string last = "<no user message>";
    for (const Json& m : (*body)["messages"]) {
      if (m.value("role", "") == "user" && m["content"].is_string()) last = m["content"];
    }
    return last;
  }
  // Runs one prompt of text to its end; the stop reason.
  std::string prompt(Editor& e, const std::string& id, std::string_view text) {
    vendor.Enqueue(testvendor::kChatPath, testvendor::ChatText("ok"));
    Json r =
        e.call("session/prompt",
               {{"sessionId", id}, {"prompt", Json::array({{{"type", "text"}, {"text", text}}})}});
    return r.contains("result") ? r["result"].value("stopReason", "") : r.dump();
  }

  testsupport::TempDir dir{"kestovan-acp-commands-"};
  testvendor::Vendor vendor;
  std::shared_ptr<cmdFactory> factory;
};

TEST(AvailableCommandsTest, CommandsThenSkillsByNameSorted) {
  EXPECT_THAT(availableCommandsFor(nullptr), IsEmpty());

  control::Parts p;
  p.Commands = {
      cmd("review", "first review"),
      cmd("zeta", "  Last one  ", "  <file>  "),
      cmd(" bare "),
      cmd("   "),
      [] {
        command::Command hidden = cmd("alias", "a bare plugin alias");
        hidden.Hidden = true;
        return hidden;
      }(),
      cmd("review", "  Review the change  ", "<paths>"),
  };
  p.EnabledSkills = {
      skl("review", "the skill of the command's name"),
      skl("plan-it"),
      skl("deploy", " Ship it ", "pk"),
  };
  auto ctrl = control::New(std::move(p));
  ASSERT_TRUE(ctrl);
  std::vector<AvailableCommand> got = availableCommandsFor(ctrl);
  EXPECT_THAT(got, ElementsAre(AvailableCommand{"bare", "Run the bare command", std::nullopt},
                               AvailableCommand{"pk:deploy", "Ship it", "instructions"},
                               AvailableCommand{"plan-it", "Run the plan-it skill", "instructions"},
                               AvailableCommand{"review", "Review the change", "<paths>"},
                               AvailableCommand{"zeta", "Last one", "<file>"}));
  EXPECT_EQ(availableCommandsUpdate(got)["availableCommands"][1],
            Json({{"name", "pk:deploy"},
                  {"description", "Ship it"},
                  {"input", {{"hint", "instructions"}}}}));
  EXPECT_FALSE(availableCommandsUpdate(got)["availableCommands"][0].contains("input"));
  ctrl->Close();
}

TEST(AvailableCommandsTest, AnMCPPromptReplacesACommandAndASkillOfItsName) {
  if (!everythingInstalled()) GTEST_SKIP() << "the reference MCP server is not installed";
  testsupport::TempDir scratch{"kestovan-acp-prompts-"};
  auto watch = std::make_shared<surfaceWatch>();
  auto host = mcp::NewHost();
  host->SetSurfaceSink(watch);
  auto tools = host->Add(base::Background(), everythingSpec(fs::path(scratch.path())));
  ASSERT_TRUE(tools) << tools.error().Message();
  ASSERT_TRUE(watch->waitForPrompts());

  control::Parts p;
  p.Commands = {cmd(std::string(kSimplePrompt), "a command of the prompt's name", "<x>")};
  p.EnabledSkills = {skl(std::string(kArgsPrompt), "a skill of the prompt's name")};
  p.MCPHost = host;
  auto ctrl = control::New(std::move(p));
  ASSERT_TRUE(ctrl);
  std::vector<AvailableCommand> got = availableCommandsFor(ctrl);
  EXPECT_THAT(got, Contains(AvailableCommand{std::string(kSimplePrompt),
                                             "A prompt with no arguments", std::nullopt}));
  EXPECT_THAT(got, Contains(AvailableCommand{
                       std::string(kArgsPrompt),
                       "A prompt with two arguments, one required and one optional", "arguments"}));
  // One entry a name, in byte order.
  for (size_t i = 1; i < got.size(); ++i) EXPECT_LT(got[i - 1].Name, got[i].Name);
  ctrl->Close();
  host->Close();
}

TEST_F(CommandsTest, OpeningASessionSendsItsCommandsAfterTheAnswer) {
  factory->setup.commands = {cmd("review", "Review the change", "<paths>", "Review $ARGUMENTS")};
  Editor e;
  e.serve(factory);
  const int64_t req = e.send("session/new", {{"cwd", workspace()}});
  Json r = e.response(req);
  ASSERT_TRUE(r.contains("result")) << r.dump();
  const std::string id = r["result"]["sessionId"];
  ASSERT_TRUE(e.waitFor([&](const std::vector<Json>& msgs) {
    return !Editor::updatesIn(msgs, id, "available_commands_update").empty();
  }));
  EXPECT_EQ(e.updates(id, "available_commands_update")[0],
            Json({{"sessionUpdate", "available_commands_update"},
                  {"availableCommands", Json::array({{{"name", "review"},
                                                      {"description", "Review the change"},
                                                      {"input", {{"hint", "<paths>"}}}}})}}));
  // Written after the answer that gives the editor the session's id.
  const auto msgs = e.messages();
  size_t answer_at = 0, update_at = 0;
  for (size_t i = 0; i < msgs.size(); ++i) {
    if (msgs[i].contains("id") && msgs[i]["id"] == req && !msgs[i].contains("method"))
      answer_at = i;
    if (msgs[i].value("method", "") == "session/update") update_at = i;
  }
  EXPECT_LT(answer_at, update_at);
}

TEST_F(CommandsTest, ASessionWithoutCommandsSendsNoList) {
  // The service driven directly, so that the open's follow-up has run when the marker is written.
  Editor e;
  auto conn = e.serveConn();
  service svc(conn, factory, AgentInfo{"kestovan", "9.9.9"}, base::Background());
  auto opened = svc.sessionNew(base::Background(), Json({{"cwd", workspace()}}).dump());
  ASSERT_TRUE(opened) << opened.error().Message();
  ASSERT_TRUE(opened->after);
  opened->after();
  auto sessions = svc.liveSessions();
  ASSERT_EQ(sessions.size(), 1u);
  svc.sendAvailableCommands(sessions[0]->id);
  svc.sendAvailableCommands("no-such-session");
  ASSERT_FALSE(conn->Notify("marker", Json::object()));
  ASSERT_TRUE(e.waitFor([](const std::vector<Json>& msgs) {
    return !msgs.empty() && msgs.back().value("method", "") == "marker";
  }));
  for (const Json& m : e.messages()) {
    if (m.value("method", "") != "session/update") continue;
    EXPECT_NE(m["params"]["update"].value("sessionUpdate", ""), "available_commands_update")
        << m.dump();
  }
  svc.closeAll();
}

TEST_F(CommandsTest, ALeadingSlashCommandOrSkillIsExpandedBeforeTheTurn) {
  factory->setup.commands = {cmd("review", "", "", "Please review $ARGUMENTS carefully.")};
  factory->setup.skills = {skl("tidy", "Tidy up")};
  Editor e;
  e.serve(factory);
  const std::string id = newSession(e);

  struct Case {
    std::string text;
    std::string want;  // a part of the user text the vendor got
  };
  const std::vector<Case> cases = {
      {"  \t/review main.c", "Please review main.c carefully."},
      {"review main.c", "review main.c"},
      {"/tidy the imports", "Follow the tidy steps."},
      {"/nothing here", "/nothing here"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].text);
    EXPECT_EQ(prompt(e, id, cases[i].text), "end_turn");
    EXPECT_THAT(userTextSent(i), HasSubstr(cases[i].want));
  }
  EXPECT_THAT(userTextSent(2), HasSubstr("Arguments: the imports"));
  EXPECT_THAT(userTextSent(0), ::testing::Not(HasSubstr("/review")));
}

TEST_F(CommandsTest, MCPPromptsAreListedOnceReadyAndExpandedWithTheirArguments) {
  if (!everythingInstalled()) GTEST_SKIP() << "the reference MCP server is not installed";
  factory->setup.everything = true;
  Editor e;
  e.serve(factory);
  const std::string id = newSession(e);
  // The server lists its prompts in the background: a later list carries them.
  auto hasPrompt = [&](const std::vector<Json>& msgs, std::string_view name) {
    for (const Json& u : Editor::updatesIn(msgs, id, "available_commands_update")) {
      for (const Json& c : u["availableCommands"]) {
        if (c.value("name", "") == name) return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(
      e.waitFor([&](const std::vector<Json>& msgs) { return hasPrompt(msgs, kArgsPrompt); }));
  EXPECT_TRUE(hasPrompt(e.messages(), kSimplePrompt));

  EXPECT_EQ(prompt(e, id, std::string("/") + std::string(kArgsPrompt) + " Lyon Rhone"), "end_turn");
  EXPECT_THAT(userTextSent(0), HasSubstr("What's weather in Lyon, Rhone?"));
  // The required argument left out: the server refuses, the text goes as it came.
  const std::string bare = "/" + std::string(kArgsPrompt);
  EXPECT_EQ(prompt(e, id, bare), "end_turn");
  EXPECT_THAT(userTextSent(1), HasSubstr(bare));
  EXPECT_THAT(userTextSent(1), ::testing::Not(HasSubstr("weather")));
}

TEST_F(CommandsTest, TheClientsServersReachTheFactoryCheckedAndBadOnesBuildNothing) {
  Editor e;
  e.serve(factory);
  const Json good = Json::array({
      {{"name", " tools "},
       {"command", " npx "},
       {"args", {"-y", "srv"}},
       {"env", Json::array({{{"name", "A"}, {"value", "1"}}})}},
      {{"name", "obj"}, {"command", "srv"}, {"env", {{"A", "1"}}}},
      {{"name", "remote"},
       {"type", "STREAMABLE-HTTP"},
       {"url", " http://127.0.0.1:9/mcp "},
       {"headers", Json::array({{{"name", "X-Key"}, {"value", "v"}}})}},
  });
  ASSERT_FALSE(newSession(e, good).empty());
  auto builds = factory->servers();
  ASSERT_EQ(builds.size(), 1u);
  ASSERT_EQ(builds[0].size(), 3u);
  const mcp::Spec& tools = builds[0][0];
  EXPECT_EQ(tools.Name, "tools");
  EXPECT_EQ(tools.Type, "stdio");
  EXPECT_EQ(tools.Command, "npx");
  EXPECT_THAT(tools.Args, ElementsAre("-y", "srv"));
  EXPECT_EQ(tools.Dir, workspace());
  EXPECT_EQ(tools.WorkspaceRoot, workspace());
  // The list form and the object form of "env" give the same map.
  EXPECT_EQ(tools.Env, builds[0][1].Env);
  EXPECT_EQ(tools.Env, (std::map<std::string, std::string>{{"A", "1"}}));
  EXPECT_EQ(builds[0][2].Type, "http");
  EXPECT_EQ(builds[0][2].URL, "http://127.0.0.1:9/mcp");
  EXPECT_EQ(builds[0][2].Headers, (std::map<std::string, std::string>{{"X-Key", "v"}}));

  struct Case {
    Json servers;
    std::string message;
  };
  const std::vector<Case> bad = {
      {Json::array({{{"name", "odd"}, {"type", "carrier-pigeon"}, {"command", "x"}}}),
       "session/new: MCP server \"odd\" uses unsupported transport \"carrier-pigeon\""},
      {Json::array({{{"name", "s"}, {"command", "x"}, {"env", "A=1"}}}),
       "session/new: env must be an array of {name,value} objects"},
      {Json::array({{{"name", "s"},
                     {"command", "x"},
                     {"env", Json::array({{{"name", " "}, {"value", "1"}}})}}}),
       "session/new: env[0].name is required"},
      {Json::array({{{"name", "ok"}, {"command", "x"}}, {{"name", "nocmd"}}}),
       "session/new: MCP server \"nocmd\" command is required"},
      {Json::array({{{"name", "web"}, {"type", "sse"}}}),
       "session/new: MCP server \"web\" url is required"},
      {Json::array({{{"name", "  "}, {"command", "x"}}}),
       "session/new: MCP server name is required"},
  };
  for (const Case& c : bad) {
    Json r = e.call("session/new", {{"cwd", workspace()}, {"mcpServers", c.servers}});
    ASSERT_TRUE(r.contains("error")) << r.dump();
    EXPECT_EQ(r["error"].value("code", 0), kInvalidParams);
    EXPECT_EQ(r["error"].value("message", ""), c.message);
  }
  // Nothing was built for them.
  EXPECT_EQ(factory->servers().size(), 1u);
}

}  // namespace
}  // namespace kestovan::acp
