// The composer's catalogue: the command rows, argument completion and the capability views.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "command/command.h"
#include "desktop/app.h"
#include "desktop/bridge.h"
#include "desktop/file_manager.h"
#include "desktop/tab_fixture_test.h"
#include "desktop/views.h"
#include "skill/skill.h"
#include "testsupport/golden.h"

namespace kestovan::desktop {
namespace {

// Adds two helpers to the tab fixture: one renders rows the way the bound Commands operation does,
// the other cuts off the built-in rows so that a test can compare what follows them.
class CatalogueViewsTest : public testing::TabAppTest {
 protected:
  static std::string commandsJson(const std::vector<CommandInfo>& rows) {
    base::Json out = base::Json::array();
    for (const CommandInfo& c : rows) out.push_back(ToJson(c));
    // The closing newline is part of the text compared with the golden file.
    return base::IndentJson(out) + "\n";
  }
  // A list shorter than sixteen gives an empty one, since rows.begin() + 16 would then point past
  // the end.
  static std::vector<CommandInfo> after16(std::vector<CommandInfo> rows) {
    return rows.size() < 16 ? std::vector<CommandInfo>{}
                            : std::vector<CommandInfo>(rows.begin() + 16, rows.end());
  }
};

// Holds the sixteen built-in rows in their order, so a change to a row's name, text or group in
// builtinCommandRows has to be made here too.
const std::filesystem::path kGolden =
    std::filesystem::path(KESTOVAN_FIXTURES) / "desktop/builtin_commands.json";

// Covers both ways to have no controller: no tab at all, and a tab whose controller is absent.
// Each must give the built-in rows alone.
TEST_F(CatalogueViewsTest, WithoutAControllerOnlyTheBuiltInCommands) {
  EXPECT_TRUE(testsupport::MatchesGolden(commandsJson(app_->Commands()), kGolden));
  addTab("tab_a", {.controller = false});
  EXPECT_TRUE(testsupport::MatchesGolden(commandsJson(app_->Commands()), kGolden));
  // Without a controller the completion is still a full record with an empty list and offset 0,
  // not null.
  EXPECT_EQ(base::CompactJson(ToJson(app_->SlashArgs("/mcp connect "))),
            R"({"items":[],"from":0})");
}

// Pins the order in which Commands adds its rows, skills before custom commands, and how the
// fields of each source are carried over.
TEST_F(CatalogueViewsTest, SkillsSubagentsAndCustomCommandsFollowTheBuiltIns) {
  auto t = addTab("tab_a");
  skill::Skill plain{.Name = "review", .Description = "review a change", .Color = "blue"};
  skill::Skill fromPlugin{.Name = "deploy", .Description = "ship it", .Plugin = "ops"};
  // RunAs turns this one into a "subagent" row, and the prefix "ops:agent" puts its typed name
  // together as "ops:agent:scout".
  skill::Skill agent{.Name = "scout",
                     .Description = "explore",
                     .Plugin = "ops",
                     .SlashPrefix = "ops:agent",
                     .RunAs = "subagent"};
  command::Command visible{
      .Name = "fix", .Description = "fix an issue", .ArgHint = "<issue>", .Plugin = "ops"};
  // Must be missing from the expected rows below, since it is hidden.
  command::Command hidden{
      .Name = "fix-alias", .Description = "alias", .ArgHint = "<x>", .Hidden = true};
  // Shares its name with the first skill; both rows are expected, because names are not merged.
  command::Command local{.Name = "review", .Description = "same name as a skill"};
  t.ctrl->ScriptViews(
      {.slashSkills = {plain, fromPlugin, agent}, .commands = {visible, hidden, local}});
  const std::vector<CommandInfo> want = {
      {.Name = "review",
       .Description = "review a change",
       .Kind = "skill",
       .Group = "skills",
       .Color = "blue"},
      {.Name = "ops:deploy",
       .Description = "ship it",
       .Kind = "skill",
       .Group = "skills",
       .Plugin = "ops"},
      {.Name = "ops:agent:scout",
       .Description = "explore",
       .Kind = "subagent",
       .Group = "subagents",
       .Plugin = "ops"},
      {.Name = "fix",
       .Description = "fix an issue",
       .Hint = "<issue>",
       .Kind = "custom",
       .Group = "skills",
       .Plugin = "ops"},
      {.Name = "review",
       .Description = "same name as a skill",
       .Kind = "custom",
       .Group = "skills"},
  };
  const std::vector<CommandInfo> rows = app_->Commands();
  // Asserted, not just expected: the lines below read rows by index and would run past the end of
  // a shorter list.
  ASSERT_EQ(rows.size(), 16 + want.size());
  EXPECT_EQ(rows.front().Name, "new");
  EXPECT_EQ(after16(rows), want);
  // Index 18 is the third row after the sixteen built-ins, the subagent. It has neither hint nor
  // color, so those keys must be absent from the text.
  EXPECT_EQ(base::CompactJson(ToJson(rows[18])),
            R"({"name":"ops:agent:scout","description":"explore","kind":"subagent",)"
            R"("group":"subagents","plugin":"ops"})");
}

TEST_F(CatalogueViewsTest, SlashArgsCompletesFromTheController) {
  auto t = addTab("tab_a");
  // Three servers are configured and two of them disconnected. Of those two only "gamma" starts
  // with the typed "g", so a single item is expected.
  t.ctrl->ScriptViews(
      {.configuredMCP = {"alpha", "beta", "gamma"}, .disconnectedMCP = {"beta", "gamma"}});
  const SlashArgsResult r = app_->SlashArgs("/mcp connect g");
  // "/mcp " takes 5 characters and "connect " 8 more, so the word being completed starts at 13.
  EXPECT_EQ(r.From, 13);
  ASSERT_EQ(r.Items.size(), 1u);
  EXPECT_EQ(r.Items[0].Label, "gamma");
  const base::Json j = ToJson(r);
  // Position 1 is right after the opening brace: the label has to be the first key, which also
  // shows that keys keep the order they were written in.
  EXPECT_EQ(base::CompactJson(j["items"][0]).find(R"("label":"gamma")"), 1u);
  EXPECT_TRUE(j["items"][0].contains("descend"));
}

// Stands in for the panel's views. The public member lets a test change the answer between two
// calls.
class fakeCapabilities final : public capabilityViews {
 public:
  base::Json Plugins() override { return plugins; }
  base::Json plugins = base::Json::object();  // not a list
};

TEST_F(CatalogueViewsTest, CapabilitiesGatherThePanelsViews) {
  // With no tab and no views set, every part is still present as an empty list.
  EXPECT_EQ(base::CompactJson(ToJson(app_->Capabilities())),
            R"({"servers":[],"skills":[],"skillRoots":[],"plugins":[]})");
  // The skills come from the skills view of the active session, the plugins from the panel.
  auto t = addTab("tab_a");
  t.ctrl->ScriptViews({.allSkills = {{.Name = "review", .Scope = "custom", .RunAs = "inline"}}});
  auto caps = std::make_shared<fakeCapabilities>();
  // From here on the plugins come from the fake and no longer from the app's own list.
  app_->capabilities = caps;
  const base::Json got = ToJson(app_->Capabilities());
  EXPECT_EQ(base::CompactJson(got["skills"]),
            R"([{"name":"review","description":"","scope":"custom","runAs":"inline",)"
            R"("enabled":true,"invocation":"/review"}])");
  EXPECT_TRUE(got["skillRoots"].is_array());
  // The fake still answers with an object here, which has to arrive as an empty list.
  EXPECT_EQ(base::CompactJson(got["plugins"]), "[]");
  // The same fake now gives a real list; the next call must show it, so the answer is not held
  // from the call before.
  caps->plugins = base::Json::array({{{"name", "kit"}}});
  EXPECT_EQ(base::CompactJson(ToJson(app_->Capabilities())["plugins"]), R"([{"name":"kit"}])");
}

TEST_F(CatalogueViewsTest, RevealPathTrimsAndMakesAbsoluteAnyPath) {
  std::vector<std::string> revealed;
  // Records each path that reaches the file manager and refuses one of them, so the test sees both
  // what was passed on and how an error comes back.
  scopedFileManager fm(nullptr, [&](const std::string& p) {
    revealed.push_back(p);
    return p == "/refused" ? base::NewError("reveal refused") : base::Error{};
  });
  // Blank paths are turned down before the file manager is asked, which is why they are missing
  // from the recorded list below.
  EXPECT_EQ(app_->RevealPath(" \t"), ErrInvalidArgument);
  EXPECT_EQ(app_->RevealPath(""), ErrInvalidArgument);
  // The space inside the path has to survive; only the leading space and the newline at the end
  // go.
  EXPECT_FALSE(app_->RevealPath(" /outside/the workspace\n"));
  EXPECT_FALSE(app_->RevealPath("rel/x"));
  // The file manager's error reaches the caller with its message unchanged.
  EXPECT_EQ(app_->RevealPath("/refused").Message(), "reveal refused");
  EXPECT_THAT(revealed, ::testing::ElementsAre("/outside/the workspace",
                                               (std::filesystem::current_path() / "rel/x").string(),
                                               "/refused"));
  // The page reaches it as a bound operation.
  Bridge bridge(1);
  bridge.SetAllowedOrigin("kestovan://app");
  app_->BindOperations(bridge);
  // An operation that succeeds without a value answers with the JSON text null.
  EXPECT_EQ(bridge.Dispatch("kestovan://app", R"({"op":"RevealPath","args":["/via/bridge"]})"),
            "null");
  bridge.Close();
  EXPECT_EQ(revealed.back(), "/via/bridge");
}

}  // namespace
}  // namespace kestovan::desktop
