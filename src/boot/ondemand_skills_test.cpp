/*
 * Drives the skill sources as the model does: connect() calls the real connector, which reaches
 * onDemandSkills through its enablers, and the checks read the answers and the registry. Tests
 * write any extra files first, then call build(), which scans the folders and captures the skills
 * and commands; only then can connect() and slash() be used. Expected indexes are computed with
 * the same skill function and headers as the answers, while the sentences before them are spelled
 * out here.
 */
#include "boot/ondemand_skills.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "boot/ondemand.h"
#include "boot/toolsource.h"
#include "config/load_testenv.h"
#include "skill/index.h"

namespace kestovan::boot {
namespace {

constexpr std::string_view kSkillsEnabled =
    "enabled skills. Use run_skill/read_skill/read_only_skill or the dedicated skill tools on the "
    "next model request.\n\n";
constexpr std::string_view kReadOnlyEnabled =
    "enabled read_only_skill. Use read_only_skill for inline skills or read-only subagent skills "
    "on the next model request.\n\n";

// A workspace with two project skills and one custom command folder, under a temporary home; the
// skill sources over a fresh registry, behind the real connect_tool_source tool.
class OnDemandSkillsTest : public config::testenv::LoadEnvTest {
 protected:
  // The two skills differ in runAs, so both the inline and the subagent form are in the index. The
  // greet body covers a positional argument, all arguments, an escaped dollar and a position that
  // is not filled.
  void SetUp() override {
    LoadEnvTest::SetUp();
    Write(work_ + "/.kestovan/skills/fixer/SKILL.md",
          "---\nname: fixer\ndescription: Fix things\n---\nDo the fix for $ARGUMENTS.\n");
    Write(work_ + "/.kestovan/skills/deep/SKILL.md",
          "---\nname: deep\ndescription: Deep dive\nrunAs: subagent\n---\nDig deep.\n");
    Write(work_ + "/.kestovan/commands/greet.md",
          "---\ndescription: Greet someone\nargument-hint: <who>\n---\nHi $1; all: $ARGUMENTS; "
          "cost $$5; none: [$3]\n");
  }

  // With discovery off the store offers no skills at all, neither the two project ones nor the
  // built-in ones. Custom commands do not go through the store and load either way.
  void build(bool discovery = true) {
    skill::Options opts{.HomeDir = user_home_,
                        .KestovanHomeDir = home_,
                        .ProjectRoot = work_,
                        .DisableDiscovery = !discovery,
                        .Stderr = [](std::string_view) {}};
    store_ = skill::New(opts);
    store_->ConfigureInvocationPolicy("balanced", {});
    std::vector<command::Command> commands = loadOnDemandCommands(work_);
    // Added by hand so that there is a hidden command next to the visible greet.
    commands.push_back(command::Command{.Name = "secret", .Body = "hidden", .Hidden = true});
    skills_ = std::make_shared<onDemandSkills>(onDemandSkillInputs{.registry = registry_,
                                                                   .store = store_,
                                                                   .indexSkills = store_->List(),
                                                                   .commands = commands});
    // There are no built-in tool groups and no installer here, only the skill enablers.
    connector_ = NewToolSourceConnector(onDemandEnablers(nullptr, skills_, nullptr));
  }

  std::string connect(std::string_view source) {
    auto r = connector_->Execute(base::Background(), nlohmann::json{{"source", source}}.dump());
    return r ? *r : "ERROR: " + r.error().Message();
  }

  // Looks the tool up in the registry on each call, so after a rebuild it talks to the new
  // slash_command and not to the replaced one.
  std::string slash(std::string_view command, std::string_view arguments = "") {
    tool::ToolPtr t = registry_->Get("slash_command");
    if (!t) return "ERROR: no slash_command";
    auto r = t->Execute(base::Background(),
                        nlohmann::json{{"command", command}, {"arguments", arguments}}.dump());
    return r ? *r : "ERROR: " + r.error().Message();
  }

  // Lists the store anew, while the answers use the list captured in build(). The two agree
  // because the skill files do not change in between.
  std::string fullIndex() const {
    return skill::indexBlockWithHeader(kOnDemandSkillIndexHeader, store_->List());
  }
  std::string readOnlyIndex() const {
    return skill::indexBlockWithHeader(kOnDemandReadOnlySkillIndexHeader, store_->List());
  }

  std::shared_ptr<tool::Registry> registry_ = tool::NewRegistry();
  std::shared_ptr<skill::Store> store_;
  std::shared_ptr<onDemandSkills> skills_;
  std::shared_ptr<toolSourceConnector> connector_;
};

TEST_F(OnDemandSkillsTest, SkillsRegisterTheWholeFamilyWithTheIndex) {
  build();
  const std::string answer = connect("skill");
  EXPECT_EQ(answer, std::string(kSkillsEnabled) + fullIndex());
  EXPECT_TRUE(answer.starts_with(std::string(kSkillsEnabled) +
                                 "# Skills — playbooks you can invoke\n\nOne-liner index. Before "
                                 "non-trivial work, scan it:"))
      << answer;
  EXPECT_NE(answer.find("- fixer — Fix things"), std::string::npos) << answer;
  // The index closes with a code fence, so this catches text added or cut after the skill lines.
  EXPECT_TRUE(fullIndex().ends_with("\n```")) << fullIndex();
  // Names come back in registration order, so this also fixes the order of the steps in
  // enableSkills: the read-only tool first, slash_command last.
  EXPECT_EQ(registry_->Names(),
            (std::vector<std::string>{"read_only_skill", "run_skill", "read_skill", "install_skill",
                                      "explore", "research", "review", "security_review",
                                      "slash_command"}));

  // The slash_command tool carries the skills and the visible custom commands.
  const std::string fixer = slash("/fixer", "the  build");
  EXPECT_TRUE(fixer.starts_with("Expanded /fixer")) << fixer;
  // The two spaces in the input shrink to one, as the arguments are split and joined again. A
  // skill body keeps $ARGUMENTS as it is and gets the arguments on a line of their own.
  EXPECT_NE(fixer.find("Do the fix for $ARGUMENTS.\n\nArguments: the build"), std::string::npos)
      << fixer;
  // Unlike a skill, a custom command fills its placeholders: $1 is "ann", $ARGUMENTS is "ann bob",
  // $$5 becomes "$5", and $3 becomes empty because only two arguments were given.
  EXPECT_EQ(slash("greet", "ann bob"),
            "Expanded /greet — follow these instructions now:\n\nHi ann; all: ann bob; cost $5; "
            "none: []");
  // rfind with position 0 can match only at the start, so this is a prefix check. The hidden
  // command is reported like one that does not exist.
  EXPECT_EQ(slash("secret").rfind("ERROR: no slash command \"secret\"", 0), 0u) << slash("secret");

  EXPECT_EQ(connect("skills"), "skills are already enabled.\n\n" + fullIndex());
  // enableSkills has set the read-only flag as well, so this source finds its tool present and
  // answers with its own, shorter index.
  EXPECT_EQ(connect("read_only_skills"),
            "read_only_skill tool is already enabled.\n\n" + readOnlyIndex());
  EXPECT_EQ(connect("commands"), "slash commands are already enabled.");
  EXPECT_EQ(registry_->Len(), 9u);
}

TEST_F(OnDemandSkillsTest, ReadOnlySkillAlone) {
  build();
  const std::string answer = connect("read-only-skill");
  EXPECT_EQ(answer, std::string(kReadOnlyEnabled) + readOnlyIndex());
  EXPECT_TRUE(answer.starts_with(std::string(kReadOnlyEnabled) +
                                 "# Skills — read-only playbooks you can invoke\n\nOne-liner index "
                                 "for the narrow read-only skill surface."))
      << answer;
  EXPECT_EQ(registry_->Names(), (std::vector<std::string>{"read_only_skill"}));
  // Skills later still registers the rest, and read_only_skill only once.
  EXPECT_EQ(connect("skills").substr(0, kSkillsEnabled.size()), kSkillsEnabled);
  // Still first, because the tool registered by the earlier call is kept and the rest is added
  // behind it.
  EXPECT_EQ(registry_->Names().front(), "read_only_skill");
  EXPECT_EQ(registry_->Len(), 9u);
}

TEST_F(OnDemandSkillsTest, CommandsThenSkillsRebuildsSlashCommandOnce) {
  build();
  EXPECT_EQ(connect("slash"), "enabled slash_command.");
  EXPECT_EQ(slash("list"), "Available slash commands:\n- /greet <who> — Greet someone");
  EXPECT_EQ(connect("commands"), "slash commands are already enabled.");
  // Holding the old tool keeps it alive, so the new one cannot get the same address and the
  // pointer comparison below is reliable.
  const tool::ToolPtr before = registry_->Get("slash_command");

  EXPECT_EQ(connect("skills").substr(0, kSkillsEnabled.size()), kSkillsEnabled);
  EXPECT_NE(registry_->Get("slash_command"), before);
  EXPECT_NE(slash("list").find("- /fixer — Fix things"), std::string::npos) << slash("list");
  EXPECT_NE(slash("list").find("- /greet <who>"), std::string::npos);
  EXPECT_EQ(registry_->Names().front(), "slash_command");  // replaced in its place
  // The tool built with skills also serves the plain commands source, so asking for that source
  // again does not rebuild it without them.
  EXPECT_EQ(connect("commands"), "slash commands are already enabled.");
}

TEST_F(OnDemandSkillsTest, NoSkillLeavesTheIndexEmpty) {
  build(/*discovery=*/false);
  // The answer is the bare sentence with its blank line: with no skills even the index header is
  // left out.
  EXPECT_EQ(connect("read_only_skill"), kReadOnlyEnabled);
  EXPECT_EQ(connect("skills"), kSkillsEnabled);
  EXPECT_EQ(connect("skills"), "skills are already enabled.\n\n");
  // Without built-in skills there are no dedicated subagent tools.
  EXPECT_EQ(registry_->Names(),
            (std::vector<std::string>{"read_only_skill", "run_skill", "read_skill", "install_skill",
                                      "slash_command"}));
}

// Both extra files define "review", one in the workspace and one in the home folder. Only one
// command of that name is kept, and it comes after greet.
TEST_F(OnDemandSkillsTest, CommandsLoadFromTheWorkspaceFolders) {
  Write(work_ + "/.claude/commands/review.md", "---\ndescription: Review\n---\nReview $1\n");
  Write(user_home_ + "/.kestovan/commands/review.md", "user review\n");
  std::vector<command::Command> commands = loadOnDemandCommands(work_);
  std::vector<std::string> names;
  for (const command::Command& c : commands) names.push_back(c.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"greet", "review"}));
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[1].Description, "Review");  // the workspace's folder wins over the home's
}

}  // namespace
}  // namespace kestovan::boot
