// The controller's accessors over a real agent and session, custom commands loaded from a
// workspace folder into the slash-command tool, and skills whose enabled state is written to the
// user configuration file of a temporary program home.
#include "control/accessors.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "base/env.h"
#include "base/json.h"
#include "config/load_testenv.h"
#include "control/controller.h"
#include "control/controller_testing.h"
#include "netclient/netclient.h"
#include "tool/builtin/workspace.h"

namespace kestovan::control {
namespace {

namespace fs = std::filesystem;
using testvendor::ChatText;
using testvendor::ChatUsage;

// call_id is for tool messages and calls for assistant messages; whichever does not apply is left
// empty.
provider::Message accTestMsg(std::string role, std::string content, std::string call_id = "",
                             std::vector<provider::ToolCall> calls = {}) {
  provider::Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  m.ToolCallID = std::move(call_id);
  m.ToolCalls = std::move(calls);
  return m;
}

TEST(FindToolResultTest, LastResultAndNearestCallBeforeIt) {
  const provider::ToolCall first{.ID = "c1", .Name = "ls", .Arguments = R"({"path":"a"})"};
  const provider::ToolCall again{.ID = "c1", .Name = "ls", .Arguments = R"({"path":"b"})"};
  // The id c1 is used twice with different arguments, and its second call shares a message with
  // c2. c9 is a call without an answer, c3 an answer without a call.
  const std::vector<provider::Message> msgs = {
      accTestMsg("assistant", "", "", {first}),
      accTestMsg("tool", "old output", "c1"),
      accTestMsg("assistant", "", "", {{.ID = "c2", .Name = "ls"}, again}),
      accTestMsg("tool", "new output", "c1"),
      accTestMsg("assistant", "", "", {{.ID = "c9", .Name = "ls", .Arguments = "{}"}}),
      accTestMsg("tool", "orphan", "c3"),
  };
  // The search from the end stops at index 3, then finds the call as the second one of the message
  // at index 2. The older pair at 0 and 1 is not reached.
  EXPECT_EQ(findToolResult(msgs, "c1"), (ToolResultData{R"({"path":"b"})", "new output"}));
  // The call was compacted away: the output alone.
  EXPECT_EQ(findToolResult(msgs, "c3"), (ToolResultData{"", "orphan"}));
  // An assistant call without a tool message is no result.
  EXPECT_EQ(findToolResult(msgs, "c9"), std::nullopt);
  // An empty conversation must not trip the backward index.
  EXPECT_EQ(findToolResult({}, "c1"), std::nullopt);
  EXPECT_EQ(base::CompactJson(ToJson(ToolResultData{"{}", "out"})),
            R"({"args":"{}","output":"out"})");
}

// A driver with the program home, state folder and user home in the temporary folder.
class AccessorsTest : public ::testing::Test, public ControllerDriver {
 protected:
  // Base classes are built before members, so the temporary folder that At uses already exists
  // here.
  AccessorsTest()
      : env_({{"KESTOVAN_HOME", At("home")},
              {"KESTOVAN_STATE_HOME", At("state")},
              {"HOME", At("userhome")}}),
        user_(At("userhome")) {}

  // Creates the folder as well as naming it, so it must not be given the path of a file.
  std::string At(const std::string& rel) {
    const fs::path p = fs::path(dir.path()) / rel;
    fs::create_directories(p);
    return p.string();
  }
  static std::string Write(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  static std::string Read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // Only the folder is certain to exist. The file appears once a test writes it or a skill setting
  // is saved.
  std::string UserConfig() { return At("home") + "/config.toml"; }

  // The path is a mere label: no file is made, and the body travels in the record.
  static skill::Skill Skill(std::string name, std::string description = "d") {
    skill::Skill s;
    s.Name = std::move(name);
    s.Description = std::move(description);
    s.Body = "body of " + s.Name;
    s.Scope = std::string(skill::kScopeGlobal);
    s.Path = "/skills/" + s.Name + "/SKILL.md";
    return s;
  }

  // Puts each outcome into the returned text, so a failed expectation shows whether the tool was
  // absent, returned an error or gave the wrong text.
  std::string CallSlashTool(std::string_view args) {
    tool::ToolPtr t = tools->Get("slash_command");
    if (!t) return "<no tool>";
    auto got = t->Execute(base::Background(), args);
    return got ? *got : "ERROR " + got.error().Message();
  }

  // Declared before user_ and therefore destroyed after it: the environment is restored last.
  base::env::ScopedOverride env_;
  config::testenv::FakeUser user_;
};

TEST_F(AccessorsTest, ViewsOfTheAgentAfterAToolTurn) {
  tool::builtin::RegisterBuiltins();
  tool::builtin::Workspace ws;
  ws.WorkDir = Workspace();
  // The agent is given read_file alone, the one tool that the first queued reply calls.
  for (auto& t : ws.Tools({"read_file"})) tools->Add(t);
  const std::string file = Write(fs::path(Workspace()) / "a.txt", "alpha beta\n");
  // Compared with the stored arguments further down, so the text has to come through the turn
  // unchanged.
  const std::string args = base::CompactJson(base::Json{{"path", file}});
  // Replies are queued before the turn and used in order: this one makes the agent run the tool,
  // the next one ends the turn.
  Enqueue(testvendor::ChatToolCalls({{"c1", "read_file", args}},
                                    ChatUsage{.prompt = 20, .completion = 3, .total = 23}));
  Enqueue(ChatText(
      "done",
      ChatUsage{.prompt = 40, .completion = 7, .total = 47, .cache_hit = 30, .cache_miss = 10}));
  auto c = Build();
  // Before the first turn no tokens are in use, but the window size is already known from the
  // agent.
  EXPECT_EQ(c->ContextSnapshot(), std::make_pair(int64_t{0}, agent->ContextWindow()));
  EXPECT_EQ(c->LastUsage(), nullptr);
  EXPECT_TRUE(c->History().empty());

  ASSERT_FALSE(c->RunTurn(base::Background(), "read a.txt"));
  const provider::SharedMessages history = c->History();
  // The question, the tool call, its result and the answer make four; the bound is a minimum so
  // that further messages do no harm.
  ASSERT_GE(history.size(), 4u);
  EXPECT_EQ(history.back().Content, "done");
  EXPECT_EQ(history.size(), sess->Len());

  auto result = c->ToolResult("c1");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->Args, args);
  EXPECT_NE(result->Output.find("alpha beta"), std::string::npos) << result->Output;
  EXPECT_EQ(c->ToolResult("nope"), std::nullopt);

  // 47 is the last reply alone, 40 prompt and 7 completion tokens. Adding the 23 of the first
  // reply would give 70 and count the same conversation twice.
  EXPECT_EQ(c->ContextSnapshot(), std::make_pair(int64_t{47}, agent->ContextWindow()));
  ASSERT_NE(c->LastUsage(), nullptr);
  EXPECT_EQ(c->LastUsage()->PromptTokens, 40);
  EXPECT_EQ(c->SessionCache(), agent->SessionCache());
  EXPECT_EQ(c->CompactRatio(), agent->CompactRatio());
  EXPECT_TRUE(c->Todos().empty());
  EXPECT_EQ(c->Executor(), agent);
  EXPECT_EQ(c->HookRunner(), nullptr);
  c->Close();
}

TEST_F(AccessorsTest, WithoutAnAgentEveryViewIsEmpty) {
  // Empty parts leave the controller without an agent, so each view has to take its fallback.
  auto c = New(Parts{});
  EXPECT_TRUE(c->History().empty());
  EXPECT_EQ(c->ContextSnapshot(), std::make_pair(int64_t{0}, int64_t{0}));
  EXPECT_EQ(c->SessionCache(), std::make_pair(int64_t{0}, int64_t{0}));
  EXPECT_EQ(c->CompactRatio(), 0);
  EXPECT_EQ(c->ToolResult("c1"), std::nullopt);
  EXPECT_EQ(c->Executor(), nullptr);
  auto bal = c->Balance(base::Background());
  // The outer check says that the query did not fail, the next one that it has no value, since no
  // URL is set.
  ASSERT_TRUE(bal);
  EXPECT_EQ(*bal, std::nullopt);
  c->Close();
}

TEST_F(AccessorsTest, BalanceIsFetchedFromTheConfiguredURL) {
  vendor.Enqueue("/user/balance",
                 testvendor::Reply::JSON(200, R"({"is_available":true,"balance_infos":[)"
                                              R"({"currency":"CNY","total_balance":"9.50"}]})"));
  Parts p = Base();
  p.BalanceURL = vendor.URL() + "/user/balance";
  p.BalanceKey = "sk-test";
  netclient::ProxySpec off;
  // With the proxy off, the request goes straight to the test server whatever proxy the
  // environment names.
  off.Mode = "off";
  auto client = netclient::NewHTTPClient({}, off);
  ASSERT_TRUE(client);
  p.BalanceClient = *client;
  auto c = Build(std::move(p));
  auto bal = c->Balance(base::Background());
  ASSERT_TRUE(bal) << bal.error().Message();
  // The call having succeeded is not enough: a missing balance is also a success.
  ASSERT_TRUE(*bal);
  EXPECT_TRUE((*bal)->Available);
  ASSERT_EQ((*bal)->Infos.size(), 1u);
  EXPECT_EQ((*bal)->Infos[0].TotalBalance, "9.50");
  auto reqs = vendor.Requests("/user/balance");
  ASSERT_EQ(reqs.size(), 1u);
  // The configured key has to reach the server as a bearer token.
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer sk-test");
  c->Close();
}

TEST_F(AccessorsTest, ReloadedCommandsFollowSkillsInTheSlashTool) {
  const fs::path commands = fs::path(Workspace()) / ".kestovan" / "commands";
  Write(commands / "review.md",
        "---\ndescription: Review a file\nargument-hint: <file>\n---\nReview $1 now: $ARGUMENTS");
  // The subfolder becomes a prefix, giving the name "git:commit". In the body $1 is the first
  // argument and $$ a single dollar sign, so "fix" expands to "Commit with message fix$".
  Write(commands / "git" / "commit.md", "Commit with message $1$$");
  Parts p = Base();
  // This command is handed to the controller and has no file, so it has to vanish on the reload.
  p.Commands = {command::Command{.Name = "old", .Body = "x"}};
  p.EnabledSkills = {Skill("review"), Skill("lint", "Lint the tree")};
  auto c = Build(std::move(p));
  // Until a reload, the list is the one the controller was built with.
  ASSERT_EQ(c->Commands().size(), 1u);
  EXPECT_EQ(c->CustomCommand("/old"), "x");

  ASSERT_FALSE(c->ReloadCommands(base::Background()));
  std::vector<std::string> names;
  for (const command::Command& cmd : c->Commands()) names.push_back(cmd.Name);
  // The comparison covers the order too.
  EXPECT_EQ(names, (std::vector<std::string>{"git:commit", "review"}));
  EXPECT_EQ(c->CustomCommand("/old"), std::nullopt);
  EXPECT_EQ(c->CustomCommand("/git:commit fix"), "Commit with message fix$");

  // The command of the same name as the skill wins; the other skill keeps its entry.
  EXPECT_EQ(CallSlashTool(R"({"command":"/review","arguments":"a.go b"})"),
            "Expanded /review \u2014 follow these instructions now:\n\nReview a.go now: a.go b");
  // The two spaces between the arguments are deliberate: the skill must receive them joined by
  // one. The name is also accepted without its slash.
  const std::string lint = CallSlashTool(R"({"command":"lint","arguments":"src  pkg"})");
  EXPECT_NE(lint.find("# Skill: lint"), std::string::npos) << lint;
  EXPECT_NE(lint.find("Arguments: src pkg"), std::string::npos) << lint;
  const std::string list = CallSlashTool(R"({"command":"list"})");
  EXPECT_NE(list.find("/git:commit"), std::string::npos) << list;
  EXPECT_NE(list.find("/review <file> \u2014 Review a file"), std::string::npos) << list;

  // A finished context changes nothing.
  Write(commands / "later.md", "later");
  // Cancelled before the call, so the reload stops at its first check and later.md does not join
  // the two commands.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_TRUE(base::Is(c->ReloadCommands(ctx), base::Canceled));
  EXPECT_EQ(c->Commands().size(), 2u);
  c->Close();
}

TEST_F(AccessorsTest, ReadersSeeWholeListsWhileCommandsReload) {
  const fs::path commands = fs::path(Workspace()) / ".kestovan" / "commands";
  Write(commands / "a.md", "A $1");
  Write(commands / "b.md", "B");
  Parts p = Base();
  // The starting list has the same size and the same "a" body as the files. The reader's checks
  // therefore hold before, during and after each reload, and an empty or half-filled list would
  // break them.
  p.Commands = {command::Command{.Name = "a", .Body = "A $1"}, command::Command{.Name = "b"}};
  auto c = Build(std::move(p));
  std::atomic<bool> stop{false};
  std::jthread reader([&] {
    while (!stop.load()) {
      EXPECT_EQ(c->Commands().size(), 2u);
      EXPECT_EQ(c->CustomCommand("/a x"), "A x");
    }
  });
  for (int i = 0; i < 20; i++) ASSERT_FALSE(c->ReloadCommands(base::Background()));
  stop = true;
  // The reader has to finish before the controller is closed, as it still calls into it.
  reader.join();
  c->Close();
}

TEST_F(AccessorsTest, AnUnreadableCommandStillReplacesTheList) {
  const fs::path commands = fs::path(Workspace()) / ".kestovan" / "commands";
  Write(commands / "ok.md", "fine");
  const std::string bad = Write(commands / "bad.md", "secret");
  // Makes one file unreadable while its neighbour stays readable, so the load partly fails.
  fs::permissions(bad, fs::perms::none);
  // Some users, such as root, can read the file in spite of its mode, and then there is no failure
  // to test.
  if (std::ifstream(bad).good()) GTEST_SKIP() << "running with permission to read every file";
  auto c = Build();
  base::Error err = c->ReloadCommands(base::Background());
  ASSERT_TRUE(err);
  // The failure is reported although the readable command is in place, in the list as well as in
  // the tool.
  EXPECT_NE(err.Message().find("command load: "), std::string::npos) << err.Message();
  ASSERT_EQ(c->Commands().size(), 1u);
  EXPECT_EQ(c->Commands()[0].Name, "ok");
  EXPECT_NE(CallSlashTool(R"({"command":"ok"})").find("fine"), std::string::npos);
  c->Close();
}

TEST_F(AccessorsTest, SkillsAreEnabledAndDisabledInTheUserConfiguration) {
  Parts p = Base();
  p.EnabledSkills = {Skill("Review-Code")};
  // "lint" is known but not enabled in this session. SetSkillEnabled searches this wider list, so
  // it can still be switched.
  p.AllSkills = {Skill("Review-Code"), Skill("lint")};
  auto c = Build(std::move(p));
  EXPECT_EQ(c->Skills().size(), 1u);
  EXPECT_EQ(c->AllSkills().size(), 2u);
  EXPECT_TRUE(c->DisabledSkills().empty());
  EXPECT_TRUE(c->SkillEnabled("review-code"));

  // Letter case and outer spaces differ from the skill's name, yet it is found, and the file
  // receives the skill's own spelling.
  ASSERT_FALSE(c->SetSkillEnabled(" REVIEW-code ", false));
  EXPECT_NE(Read(UserConfig()).find("\"Review-Code\""), std::string::npos) << Read(UserConfig());
  EXPECT_FALSE(c->SkillEnabled("review-CODE"));
  ASSERT_EQ(c->DisabledSkills().size(), 1u);
  EXPECT_EQ(c->DisabledSkills()[0].Name, "Review-Code");
  // The running session's skills stay as they were.
  EXPECT_EQ(c->Skills().size(), 1u);

  ASSERT_FALSE(c->SetSkillEnabled("lint", false));
  EXPECT_EQ(c->DisabledSkills().size(), 2u);
  // Enabling one skill must take only that one off the disabled list, so "lint" stays.
  ASSERT_FALSE(c->SetSkillEnabled("Review-Code", true));
  ASSERT_EQ(c->DisabledSkills().size(), 1u);
  EXPECT_EQ(c->DisabledSkills()[0].Name, "lint");
  EXPECT_TRUE(c->SkillEnabled("Review-Code"));

  // An unknown name, an empty one and one with an inner space all end in the same error, which
  // repeats the name as it was given.
  for (std::string_view unknown : {"nope", "", "bad name"}) {
    EXPECT_EQ(c->SetSkillEnabled(unknown, false).Message(),
              "unknown skill: " + std::string(unknown));
  }

  // A broken user file is left as it is.
  Write(UserConfig(), "[skills\nbroken = ");
  // The load falls back to defaults. Saving those would wipe the user's text, so the save has to
  // refuse and leave the file byte for byte as it was.
  base::Error err = c->SetSkillEnabled("lint", true);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("save config loaded from"), std::string::npos) << err.Message();
  EXPECT_EQ(Read(UserConfig()), "[skills\nbroken = ");
  // "lint" was disabled a moment ago, but a file that does not parse disables nothing.
  EXPECT_TRUE(c->DisabledSkills().empty());
  EXPECT_TRUE(c->SkillEnabled("lint"));
  c->Close();
}

TEST_F(AccessorsTest, SkillFilesAreWrittenThroughTheSessionStore) {
  // Built without a skill store, so the three file operations must fail with the same message.
  auto bare = Build();
  EXPECT_EQ(bare->CreateSkill("x", std::string(skill::kScopeProject), "c").error().Message(),
            "no writable skill store in this session");
  EXPECT_EQ(bare->UpdateSkill("x", std::string(skill::kScopeProject), "c").Message(),
            "no writable skill store in this session");
  EXPECT_EQ(bare->DeleteSkill("x", std::string(skill::kScopeProject)).Message(),
            "no writable skill store in this session");
  bare->Close();

  skill::Options o;
  o.HomeDir = At("userhome");
  o.KestovanHomeDir = At("home");
  o.ProjectRoot = Workspace();
  // Without the built-in skills, the counts below include only what this test creates.
  o.DisableBuiltins = true;
  o.Stderr = [](std::string_view) {};
  Parts p = Base();
  // Only a store is given, no fixed skill lists, so the controller has to list its skills from the
  // store.
  p.SkillStore = skill::New(o);
  auto c = Build(std::move(p));
  const std::string content = "---\nname: notes\ndescription: Take notes\n---\nWrite it down.\n";
  auto path = c->CreateSkill("notes", std::string(skill::kScopeProject), content);
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(Read(*path), content);
  // The new skill is listed at once, without a reload or a new controller; the update and the
  // deletion below must show in the same way.
  ASSERT_EQ(c->Skills().size(), 1u);
  EXPECT_EQ(c->Skills()[0].Description, "Take notes");
  ASSERT_EQ(c->SlashSkills().size(), 1u);

  ASSERT_FALSE(c->UpdateSkill("notes", std::string(skill::kScopeProject),
                              "---\nname: notes\ndescription: Jot\n---\nShort.\n"));
  EXPECT_EQ(c->Skills()[0].Description, "Jot");
  ASSERT_FALSE(c->DeleteSkill("notes", std::string(skill::kScopeProject)));
  EXPECT_TRUE(c->Skills().empty());
  c->Close();
}

}  // namespace
}  // namespace kestovan::control
