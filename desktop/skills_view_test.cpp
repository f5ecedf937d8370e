// The skills view: the active session's skills with their overrides, the skill-roots view over
// real folders (merging, nested roots, inactive user entries), its cache on the fake clock, and
// the rules for picked folders and conventional skill folders.
#include "desktop/skills_view.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "config/config.h"
#include "desktop/app.h"
#include "desktop/bridge.h"
#include "desktop/tab_fixture_test.h"
#include "skill/skill.h"
#include "skill/store.h"
#include "tool/tool.h"

namespace kestovan::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Adds skill files on disk and configurations built in memory to the tab fixture. The tests of the
// roots view can so hand skillRootsViewFrom the exact merged and user path lists instead of
// loading them from files.
class SkillsViewTest : public testing::TabAppTest {
 protected:
  // A folder-form skill "<dir>/<name>/SKILL.md"; returns the file.
  std::string AddSkill(const std::string& dir, const std::string& name) {
    // The name is written both as the folder and in the front matter, so the two agree whatever a
    // test passes in. The body follows the closing "---" and names the skill again.
    return Write(dir + "/" + name + "/SKILL.md",
                 "---\nname: " + name + "\ndescription: does " + name + "\n---\nbody of " + name);
  }
  // The merged configuration of work_ as the view would load it, and the user file alone.
  static config::Config Paths(std::vector<std::string> paths,
                              std::vector<std::string> excluded = {}) {
    // Starting from the defaults keeps all other settings alike, so two configurations made here
    // differ in nothing but their two path lists.
    config::Config c = config::Default();
    c.skills.paths = std::move(paths);
    c.skills.excluded_paths = std::move(excluded);
    return c;
  }
  // The views of the custom scope and of the inactive entries, in order.
  static std::vector<SkillRootView> NonProject(const std::vector<SkillRootView>& all) {
    // Inactive user entries carry the scope "custom" as well, so one comparison keeps both kinds
    // and drops the project and global folders. The order is kept, which lets the tests below
    // address views by index.
    std::vector<SkillRootView> out;
    for (const SkillRootView& v : all) {
      if (v.Scope == "custom") out.push_back(v);
    }
    return out;
  }
};

TEST_F(SkillsViewTest, AFolderOfTheProjectAndOfTheUserIsListedOnceAsConfigured) {
  const std::string shared = tmp_ + "/shared";
  AddSkill(shared, "lint");
  // The merged list names one folder twice, the second time with a trailing "/". Both spellings
  // must end in a single view, and its one skill must be counted once, not twice.
  const config::Config merged = Paths({shared, shared + "/"});
  const config::Config user = Paths({shared});
  const auto views = NonProject(skillRootsViewFrom(work_, &merged, &user));
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].Dir, shared);
  EXPECT_TRUE(views[0].Configured);
  EXPECT_EQ(views[0].Status, "ok");
  EXPECT_EQ(views[0].Skills, 1);
  // A custom folder only the project names is not the user's.
  const config::Config none = Paths({});
  // The same merged list with an empty user list: the folder is still shown, and just the
  // Configured flag changes. The flag thus depends on the user's configuration and not on the
  // merged one.
  EXPECT_FALSE(NonProject(skillRootsViewFrom(work_, &merged, &none))[0].Configured);
}

TEST_F(SkillsViewTest, AUserFolderTheProjectReplacesIsOneInactiveEntry) {
  const std::string project = tmp_ + "/project-skills";
  const std::string mine = tmp_ + "/my-skills";
  // Only the project's folder is created. The user's folder does not exist, yet its status must be
  // "inactive" and not "missing", since the search of this workspace does not use it.
  fs::create_directories(project);
  const config::Config merged = Paths({project});
  // Four user entries leave one inactive view: " " is blank and dropped, mine + "/" repeats mine,
  // and project is already active through the merged list, where it counts as configured.
  const config::Config user = Paths({mine, " ", mine + "/", project});
  const auto views = NonProject(skillRootsViewFrom(work_, &merged, &user));
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0].Dir, project);
  EXPECT_TRUE(views[0].Configured);
  const base::Json inactive = ToJson(views[1]);
  // The whole text is compared, so field names, their order and the zero values are pinned too.
  // Priority 0 sets the entry apart from searched roots, whose numbers start at 1.
  EXPECT_EQ(base::CompactJson(inactive),
            R"({"dir":")" + mine +
                R"(","scope":"custom","priority":0,"status":"inactive","configured":true,)"
                R"("removable":true,"skills":0,"warning":"configured in user config but not )"
                R"(active in this workspace; project [skills].paths may override it"})");
}

TEST_F(SkillsViewTest, RootsOfOneCanonicalFolderMergeIntoTheFirst) {
  // The project's own folder, also named (with a trailing "/") as a custom path the user lists.
  const std::string folder = work_ + "/.kestovan/skills";
  AddSkill(folder, "fmt");
  const config::Config merged = Paths({folder + "/"});
  const config::Config user = Paths({folder + "/"});
  const auto all = skillRootsViewFrom(work_, &merged, &user);
  ASSERT_EQ(all.size(), 5u);  // four project folders and the global one
  EXPECT_EQ(all[0].Dir, folder);
  EXPECT_EQ(all[0].Scope, "project");
  EXPECT_EQ(all[0].Priority, 1);
  EXPECT_TRUE(all[0].Configured);  // from the custom root merged into it
  EXPECT_EQ(all[0].Status, "ok");
  EXPECT_EQ(all[0].Skills, 1);
  ASSERT_EQ(all[0].SkillItems.size(), 1u);
  EXPECT_EQ(all[0].SkillItems[0].Invocation, "/fmt");
  // A project folder that does not exist still has its view, with the status "missing", instead of
  // being left out.
  EXPECT_EQ(all[1].Status, "missing");
  // The global folder keeps its own position (after the merged custom root).
  EXPECT_EQ(all.back().Scope, "global");
  // Priorities are given before merging: the four project folders take 1 to 4, the custom root 5
  // and the global folder 6. Merging removes the view numbered 5 and does not renumber the rest,
  // so five views end at 6.
  EXPECT_EQ(all.back().Priority, 6);
}

TEST_F(SkillsViewTest, ASkillOfNestedRootsCountsUnderTheFirstInSearchOrder) {
  const std::string outer = tmp_ + "/outer";
  const std::string inner = outer + "/inner";
  AddSkill(inner, "deep");
  AddSkill(outer, "alpha");
  struct Case {
    std::vector<std::string> order;
    int outerSkills, innerSkills;
  };
  // The search of outer reaches into inner, so the order decides who owns "deep". With outer first
  // it takes both skills and leaves inner 0; with inner first, inner takes "deep" and only "alpha"
  // is left for outer, which gives 1 and 1.
  for (const Case& c : {Case{{outer, inner}, 2, 0}, Case{{inner, outer}, 1, 1}}) {
    const config::Config merged = Paths(c.order);
    // The user configuration may be null. Then no inactive entries are added, and the two custom
    // roots are the only views left after the filter.
    const auto views = NonProject(skillRootsViewFrom(work_, &merged, nullptr));
    ASSERT_EQ(views.size(), 2u);
    // The two cases list the folders in opposite order, so the views are told apart by their
    // folder and not by index.
    const auto& o = views[0].Dir == outer ? views[0] : views[1];
    const auto& i = views[0].Dir == outer ? views[1] : views[0];
    EXPECT_EQ(o.Skills, c.outerSkills) << c.order[0];
    EXPECT_EQ(i.Skills, c.innerSkills) << c.order[0];
    if (c.outerSkills == 2) {  // items sorted by invocation
      ASSERT_EQ(o.SkillItems.size(), 2u);
      EXPECT_EQ(o.SkillItems[0].Invocation, "/alpha");
      EXPECT_EQ(o.SkillItems[1].Invocation, "/deep");
    }
  }
}

TEST(SkillDisplayRootTest, TheFirstRootOfTheScopeHoldingTheFile) {
  // The last two roots name the same folder in different scopes, and the project one has a
  // trailing "/". Both cases expect "/w/skills", so the scope is matched and the returned folder
  // is tidied rather than copied as written.
  const std::vector<skill::Root> roots = {
      {.Dir = "/w/sk", .Scope = "custom"},
      {.Dir = "/w/skills/", .Scope = "project"},
      {.Dir = "/w/skills", .Scope = "custom"},
  };
  struct Case {
    std::string path, scope, want;
  };
  const Case cases[] = {
      // "/w/sk" is a prefix of the text but not a folder above the file.
      {"/w/skills/a/SKILL.md", "custom", "/w/skills"},
      {"/w/skills/a/SKILL.md", "project", "/w/skills"},
      {"/w/sk/b.md", "custom", "/w/sk"},
      // No root of the scope: the folder above the skill folder, or the flat file's folder.
      {"/x/y/c/SKILL.md", "global", "/x/y"},
      {"/x/y/c.md", "global", "/x/y"},
      {"/w/sk/b.md", "global", "/w/sk"},
  };
  for (const Case& c : cases) {
    skill::Skill s;
    s.Path = c.path;
    s.Scope = c.scope;
    EXPECT_EQ(skillDisplayRoot(roots, s), c.want) << c.path << " " << c.scope;
  }
}

TEST_F(SkillsViewTest, TheSessionsSkillsWithTheirStateAndOverrides) {
  EXPECT_EQ(base::CompactJson(ToJson(app_->SkillsSettings())), R"({"skills":[],"skillRoots":[]})");
  // A tab without a controller has no session skills to offer, so the record stays the same as
  // with no tab at all.
  addTab("tab_bare", {.controller = false});
  EXPECT_EQ(base::CompactJson(ToJson(app_->SkillsSettings())), R"({"skills":[],"skillRoots":[]})");

  // "LINT" must switch off the skill "lint", so case does not count, while "bad name!" is no valid
  // skill name and leaves that skill enabled. The key code_review must reach "code-review", the
  // blank model for lint must count as no override, and " high " must arrive trimmed.
  WriteUserConfig(
      "[skills]\ndisabled_skills = [\"LINT\", \"bad name!\"]\n\n"
      "[agent]\nsubagent_models = { code_review = \"local/m2\", lint = \"  \" }\n"
      "subagent_efforts = { \"code-review\" = \" high \" }\n");
  auto t = addTab("tab_a");
  {
    // The active tab id and the tab's fields are shared state read under mu, so they are set under
    // the exclusive lock. The block releases it before the view is asked for.
    std::unique_lock lock(app_->mu);
    app_->activeTabID = "tab_a";
    t.tab->WorkspaceRoot = work_;
  }
  // Fills the optional fields so that their JSON keys appear. The Invocation value "manual" comes
  // out as "invocationMode", whereas "invocation" is the slash command built from plugin and name,
  // "/kit:code-review".
  skill::Skill review{.Name = "code-review",
                      .Description = "reviews",
                      .Body = "review the diff",
                      .Scope = "project",
                      .Plugin = "kit",
                      .AllowedTools = {"read_file"},
                      .RunAs = "subagent",
                      .Model = "local/m1",
                      .ReadOnly = true,
                      .Color = "blue",
                      .Invocation = "manual"};
  // This skill runs inline, and its body "hidden" must not appear in the record, while the body of
  // the subagent skill above does.
  skill::Skill lint{.Name = "lint", .Body = "hidden", .Scope = "global", .RunAs = "inline"};
  skill::Skill odd{.Name = "bad name!", .Scope = "custom", .RunAs = "inline"};
  t.ctrl->ScriptViews({.allSkills = {review, lint, odd}});
  const base::Json got = ToJson(app_->SkillsSettings());
  // The skills are expected in the order in which the controller lists them, not sorted: "lint"
  // stands before "bad name!".
  EXPECT_EQ(base::CompactJson(got["skills"]),
            R"([{"name":"code-review","description":"reviews","scope":"project",)"
            R"("runAs":"subagent","enabled":true,"plugin":"kit","model":"local/m1",)"
            R"("allowedTools":["read_file"],"readOnly":true,"color":"blue",)"
            R"("invocation":"/kit:code-review","invocationMode":"manual",)"
            R"("body":"review the diff","configuredModel":"local/m2","configuredEffort":"high"},)"
            R"({"name":"lint","description":"","scope":"global","runAs":"inline","enabled":false,)"
            R"("invocation":"/lint"},)"
            R"({"name":"bad name!","description":"","scope":"custom","runAs":"inline",)"
            R"("enabled":true,"invocation":"/bad name!"}])");
  // The roots are checked here only for being present once the session has a workspace; their
  // content is pinned by the tests of skillRootsViewFrom.
  EXPECT_TRUE(got["skillRoots"].is_array());
  EXPECT_FALSE(got["skillRoots"].empty());
}

TEST(SubagentOverrideTest, TheFirstNonBlankKey) {
  // For " a-b " the name is trimmed, its own key holds only a blank, and so the spelling "a_b" is
  // tried, whose value is trimmed to "m2". With both spellings filled, as for x_y and x-y, the
  // exact name wins.
  const std::map<std::string, std::string> m = {
      {"a-b", " "}, {"a_b", " m2 "}, {"x_y", "mx"}, {"x-y", "my"}};
  EXPECT_EQ(subagentOverrideFor(m, " a-b "), "m2");
  EXPECT_EQ(subagentOverrideFor(m, "x_y"), "mx");  // the name itself first
  EXPECT_EQ(subagentOverrideFor(m, "x-y"), "my");
  EXPECT_EQ(subagentOverrideFor(m, "zz"), "");
  EXPECT_EQ(subagentOverrideFor(m, "  "), "");
}

TEST_F(SkillsViewTest, TheRootsAreCachedForTenSecondsUnderTheirKey) {
  auto t = addTab("tab_a");
  {
    std::unique_lock lock(app_->mu);
    t.tab->WorkspaceRoot = work_;
  }
  const std::string skills = work_ + "/.kestovan/skills";
  AddSkill(skills, "one");
  // Gives the skill count of the project's folder as the cached view reports it. The -1 keeps a
  // folder without a view apart from a folder with no skills.
  const auto count = [&] {
    for (const SkillRootView& v : app_->cachedSkillRootsView()) {
      if (v.Dir == skills) return v.Skills;
    }
    return -1;
  };
  EXPECT_EQ(count(), 1);
  AddSkill(skills, "two");  // folder contents are not part of the key
  // The read at nine seconds must not renew the entry. One more second makes it ten since it was
  // computed, though only one since it was last read, and that is enough to drop it.
  clock_.Advance(9s);
  EXPECT_EQ(count(), 1);
  clock_.Advance(1s);  // ten seconds old: computed afresh
  EXPECT_EQ(count(), 2);
  AddSkill(skills, "three");
  // The clock has not moved since the last computation, so a count of 3 can come only from the
  // explicit invalidation.
  app_->invalidateSkillRootsCache();
  EXPECT_EQ(count(), 3);
  // A changed key (the user's paths) computes afresh at once.
  AddSkill(skills, "four");
  WriteUserConfig("[skills]\npaths = [\"" + tmp_ + "/mine\"]\n");
  EXPECT_EQ(count(), 4);
  // Copies: a caller's change never reaches the cache.
  std::vector<SkillRootView> first = app_->cachedSkillRootsView();
  first[0].SkillItems.clear();
  first[0].Dir = "changed";
  EXPECT_EQ(app_->cachedSkillRootsView()[0].Dir, work_ + "/.kestovan/skills");
  EXPECT_EQ(count(), 4);
}

TEST_F(SkillsViewTest, APickedFolderOrFileGivesItsSkillRoot) {
  const std::string root = tmp_ + "/picked";
  const std::string skillMd = AddSkill(root, "one");
  Write(root + "/notes.txt", "x");
  fs::create_directories(root + "/empty");
  struct Case {
    std::string in, relativeTo, want;
  };
  // A path that does not exist comes back unchanged, and "missing/.." is folded in the text, as
  // there is no such folder to walk through. Blank input stays empty even when a base folder is
  // given and does not turn into that folder.
  const Case cases[] = {
      {root + "/one", "", root},        // a skill's own folder: the folder above it
      {" " + skillMd + " ", "", root},  // its SKILL.md: two levels up
      {root + "/notes.txt", "", root},  // another file: its folder
      {root + "/empty/", "", root + "/empty"},
      {root + "/missing/../empty", "", root + "/empty"},
      {root + "/nowhere", "", root + "/nowhere"},
      {"~", "", user_home_},
      {"~/", "", user_home_},
      {"~/skills", "", user_home_ + "/skills"},
      {"one", root, root},  // relative to the given folder
      {"empty", root, root + "/empty"},
      {"", "", ""},
      {" \t", root, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalizeSkillPath(c.in, c.relativeTo), c.want) << c.in;
  }
}

TEST_F(SkillsViewTest, ConventionalSkillFolders) {
  struct Case {
    std::string path;
    bool want;
  };
  // Two things must hold: the last two parts are a known dot folder and "skills", and the folder
  // above them is the workspace or the home folder. So tmp_ + "/.claude/skills" fails on the
  // second, and a trailing "/" or an inner ".." makes no difference.
  const Case cases[] = {
      {work_ + "/.claude/skills", true},        {work_ + "/.claude/skills/", true},
      {work_ + "/.kestovan/x/../skills", true}, {work_ + "/.agents/skills", true},
      {user_home_ + "/.agent/skills", true},    {work_ + "/.claude", false},
      {work_ + "/.claude/skills/one", false},   {work_ + "/other/skills", false},
      {tmp_ + "/.claude/skills", false},        {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isConventionSkillRoot(c.path, work_), c.want) << c.path;
  }
  // Without a workspace root only the home folder's folders count.
  EXPECT_FALSE(isConventionSkillRoot(work_ + "/.claude/skills", "  "));
  EXPECT_TRUE(isConventionSkillRoot(user_home_ + "/.claude/skills", ""));
}

TEST(AvailableSubagentToolsTest, BuiltinsWithoutTheDroppedToolsSortedByName) {
  const std::vector<ToolView> tools = availableSubagentTools();
  // The background-job tools are built-ins, so the filter has something to drop.
  ASSERT_NE(tool::LookupBuiltin("kill_shell"), nullptr);
  ASSERT_FALSE(tools.empty());
  std::vector<std::string> names;
  for (const ToolView& t : tools) names.push_back(t.name);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  for (const char* dropped : {"parallel_tasks", "fleet", "install_skill", "install_source", "wait",
                              "bash_output", "kill_shell"}) {
    EXPECT_THAT(names, ::testing::Not(::testing::Contains(dropped)));
  }
  // The loop above would also pass if far too much were filtered out, so one ordinary built-in
  // must still be there, with its read-only hint and description filled.
  const auto read = std::find_if(tools.begin(), tools.end(),
                                 [](const ToolView& t) { return t.name == "read_file"; });
  ASSERT_NE(read, tools.end());
  EXPECT_TRUE(read->readOnlyHint);
  EXPECT_FALSE(read->description.empty());
}

TEST_F(SkillsViewTest, TheSkillsPageOperationsAreBound) {
  Bridge bridge(1);
  bridge.SetAllowedOrigin("kestovan://app");
  app_->BindOperations(bridge);
  // Turns success and failure into one text, so the checks below can search either. A failed
  // operation is marked by the prefix "error: ".
  const auto call = [&](std::string_view op, std::string_view args) {
    auto reply = bridge.Dispatch("kestovan://app", "{\"op\":\"" + std::string(op) +
                                                       "\",\"args\":" + std::string(args) + "}");
    return reply ? *reply : "error: " + reply.error().Message();
  };
  EXPECT_THAT(call("SkillsSettings", "[]"),
              ::testing::HasSubstr(R"({"skills":[],"skillRoots":[]})"));
  EXPECT_THAT(call("AvailableSubagentTools", "[]"), ::testing::HasSubstr(R"("name":"read_file")"));
  // Only the binding is tested, so an operation may fail as long as its name is known. The blank
  // paths and the invalid skill name let the calls run without a usable argument.
  for (const auto& [op, args] : std::vector<std::pair<std::string, std::string>>{
           {"PickSkillFolder", "[]"},
           {"PickPluginFolder", "[]"},
           {"AddSkillPath", R"([" "])"},
           {"RemoveSkillPath", R"([" "])"},
           {"SetSkillEnabled", R"(["bad name!", true])"},
           {"RefreshSkills", "[]"},
           {"ReloadCommands", "[]"}}) {
    EXPECT_THAT(call(op, args), ::testing::Not(::testing::HasSubstr("unknown operation"))) << op;
  }
  // The operation's own message shows that the blank argument got as far as AddSkillPath and that
  // its error comes back through the bridge.
  EXPECT_THAT(call("AddSkillPath", R"([" "])"), ::testing::HasSubstr("skill path: empty path"));
  bridge.Close();
}

}  // namespace
}  // namespace kestovan::desktop
