// The skill manager and "/skills": order, search, keys per view, windows, deletion targets on real
// folders, the all-or-nothing writing of enabled flags with the session refresh, the text blocks
// and golden frames of every view.
#include "cli/skill_picker.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/env.h"
#include "cli/chat_testing.h"
#include "cli/chat_tui.h"
#include "cli/mcp_manager.h"
#include "cli/theme.h"
#include "control/controller.h"
#include "control/controller_testing.h"
#include "event/event.h"
#include "skill/skill.h"
#include "skill/store.h"
#include "testsupport/temp_dir.h"
#include "tui/golden_testing.h"
#include "tui/style.h"
#include "tui/tui.h"
#include "tui/vterm_testing.h"

namespace kestovan::cli {
namespace {

namespace fs = std::filesystem;
using testing::key;
using testing::noticeLine;
using testing::sizedChat;
using testing::typed;

// Every skill built here runs inline, and the description and path default to empty, so a test
// that needs a subagent, a plugin or a body sets that field afterwards. An empty path matters to
// the deletion tests: such a skill has nothing on disk to remove.
skill::Skill Skill(std::string name, std::string scope, std::string description = "",
                   std::string path = "") {
  skill::Skill s;
  s.Name = std::move(name);
  s.Scope = std::move(scope);
  s.Description = std::move(description);
  s.Path = std::move(path);
  s.RunAs = std::string(skill::kRunAsInline);
  return s;
}

// Keeps the order of the input, so comparing the result with a literal list checks the sorting as
// well as the members.
std::vector<std::string> Names(const std::vector<skill::Skill>& skills) {
  std::vector<std::string> out;
  for (const auto& s : skills) out.push_back(s.Name);
  return out;
}

// The parent folders come first because an ofstream does not create them. The stream is a
// temporary, so it is flushed and closed at the end of its statement and the file can be read as
// soon as this returns. An existing file is replaced.
void Write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// A file that cannot be opened reads as an empty string, so a failed search in the result may also
// mean that nothing was written.
std::string Read(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Builds the smallest skill file the tests need: front matter with name and description, a blank
// line, then a one-line body. SkillFile("lint", "d") ends in "Do lint.".
std::string SkillFile(std::string_view name, std::string_view description) {
  return "---\nname: " + std::string(name) + "\ndescription: " + std::string(description) +
         "\n---\n\nDo " + std::string(name) + ".\n";
}

// A scope the sorter does not know, here "elsewhere", lands after project and before custom. Names
// compare as bytes, so "Zed" precedes "alpha" because 'Z' is 0x5A and 'a' is 0x61.
TEST(SkillPickerTest, OrderByScopeThenNameBytes) {
  const std::vector<skill::Skill> sorted = sortedSkills(
      {Skill("b", "project"), Skill("a", "global"), Skill("c", "project"), Skill("z", "builtin"),
       Skill("alpha", "custom"), Skill("Zed", "custom"), Skill("odd", "elsewhere")});
  EXPECT_EQ(Names(sorted), (std::vector<std::string>{"b", "c", "odd", "Zed", "alpha", "a", "z"}));
}

// The expected values fit a quarter of the characters, cut to a whole number and then raised to
// the next ten: 1000 gives 250, 41 gives 10 and stays there, 44 gives 11 and becomes 20. An empty
// skill counts as 0.
TEST(SkillPickerTest, TokenEstimate) {
  auto body = [](int chars, int words) {
    skill::Skill s;
    // Integer division leaves a remainder: for 41 characters in 5 words the word length is (41 -
    // 4) / 5 = 7, which makes 5 * 7 + 4 = 39 characters.
    std::string word((chars - (words - 1)) / words, 'x');
    for (int i = 0; i < words; ++i) s.Body += (i ? " " : "") + word;
    // Pads the last word up to the exact length without adding another word; in the 41-character
    // case it appends 2.
    s.Body.append(chars - static_cast<int>(s.Body.size()), 'x');
    return s;
  };
  EXPECT_EQ(approxSkillTokens(body(1000, 150)), 250);
  EXPECT_EQ(approxSkillTokens(body(41, 5)), 10);
  EXPECT_EQ(approxSkillTokens(body(44, 11)), 20);
  EXPECT_EQ(approxSkillTokens(skill::Skill{}), 0);
  skill::Skill described;
  // With no body, the description is what gets counted, and it is trimmed first. The text is 40
  // characters without its outer spaces, giving 10; the 44 with them would give 20.
  described.Description = "  a description of about forty-four chars!  ";
  EXPECT_EQ(approxSkillTokens(described), 10);
}

TEST(SkillPickerTest, WindowsAndVisibleRows) {
  // The manager's lists share the MCP manager's window rule, with their own row count.
  EXPECT_EQ(visibleRange(30, 0, 18), std::make_pair(0, 18));
  // The range is half-open. Centring on row 29 would start at 20 and run past the end, so the
  // start is pulled back to 30 - 18 = 12.
  EXPECT_EQ(visibleRange(30, 29, 18), std::make_pair(12, 30));
  // Away from both ends the selection sits in the middle: 15 - 9 = 6, and 6 + 18 = 24.
  EXPECT_EQ(visibleRange(30, 15, 18), std::make_pair(6, 24));
  // A list shorter than the window is returned whole, even when the selection lies far past its
  // end.
  EXPECT_EQ(visibleRange(5, 99, 18), std::make_pair(0, 5));
  chatTUI m;
  // Height 0 gives the same 18 rows as a height of 40, so a chat without a known size still shows
  // a usable list.
  for (auto [height, rows] : {std::pair{0, 18}, {20, 8}, {40, 18}, {25, 11}}) {
    m.height = height;
    EXPECT_EQ(m.skillPickerVisibleRows(), rows) << height;
  }
}

TEST(SkillPickerTest, EnabledMapsSurviveAResync) {
  // The picker compares two states per skill, the configured one and the one toggled in the
  // dialog, and reports only the names where they differ. A second sync must refresh the
  // configured side without losing toggles that are still pending.
  skillPicker p;
  p.skills = {Skill("a", "project"), Skill("b", "project"), Skill("gone", "project")};
  // The second argument lists the disabled names, so "b" starts off while "a" and "gone" start on.
  // Toggling those two therefore yields false for both.
  p.syncEnabledMaps(p.skills, {"b"});
  p.toggleSkill("a");
  p.toggleSkill("gone");
  EXPECT_EQ(p.changedEnabled(), (std::map<std::string, bool>{{"a", false}, {"gone", false}}));
  // A rescan: "gone" left, "new" came, "b" is disabled in the configuration.
  p.syncEnabledMaps({Skill("a", "project"), Skill("b", "project"), Skill("new", "project")},
                    {"b", "new"});
  EXPECT_EQ(p.changedEnabled(), (std::map<std::string, bool>{{"a", false}}));
  EXPECT_FALSE(p.skillEnabled("b"));
  EXPECT_FALSE(p.skillEnabled("new"));
  // A name the picker has not seen counts as enabled, in line with a configuration that records
  // only the disabled ones.
  EXPECT_TRUE(p.skillEnabled("never-listed"));
  // The second toggle brings "a" back to its configured state, so it drops out of the changes
  // instead of being reported as true.
  p.toggleSkill("a");
  EXPECT_TRUE(p.changedEnabled().empty());
}

TEST(SkillPickerTest, RootLinesCountOnceListEverywhere) {
  // The second root lies inside the first, so one skill file falls under both. This is the case
  // that separates counting a skill from listing it.
  const std::vector<skill::Root> roots = {
      {.Dir = "/w/.kestovan/skills", .Scope = "project", .Priority = 0, .Status = "ok"},
      {.Dir = "/w/.kestovan/skills/nested", .Scope = "project", .Priority = 1, .Status = "ok"},
      {.Dir = "/w/.agents/skills", .Scope = "project", .Priority = 2, .Status = "missing"},
      {.Dir = "/c/empty", .Scope = "custom", .Priority = 3, .Status = "ok"},
  };
  const skill::Skill deep =
      Skill("deep", "project", "", "/w/.kestovan/skills/nested/deep/SKILL.md");
  const std::vector<skill::Skill> skills = {deep, Skill("init", "builtin", "", "(builtin)")};
  skillPicker p;
  p.skills = skills;
  p.roots = skillRootLines(roots, skills);
  // Four roots give five lines because the built-in skill, which has no folder, gets a line of its
  // own at the end.
  ASSERT_EQ(p.roots.size(), 5u);
  // The nested skill is counted for the first root that contains it and not again for the inner
  // one, so the totals add up to the number of skills.
  EXPECT_EQ(p.roots[0].skills, 1);
  EXPECT_EQ(p.roots[1].skills, 0);
  EXPECT_TRUE(p.roots[3].configured);
  EXPECT_EQ(
      p.roots[4],
      (skillRootLine{
          .dir = "builtin", .scope = "builtin", .status = "ok", .skills = 1, .diagnostic = true}));
  // Membership ignores that counting rule: opening either the outer or the nested root must list
  // the skill, though the nested line shows a count of 0.
  EXPECT_TRUE(skillInRoot(p.roots[0], deep));
  EXPECT_TRUE(skillInRoot(p.roots[1], deep));
  EXPECT_FALSE(skillInRoot(p.roots[2], deep));
  // Hidden diagnostics: the counted root, the custom root and the built-in line.
  std::vector<std::string> dirs;
  for (const auto& l : p.visibleRoots()) dirs.push_back(l.dir);
  EXPECT_EQ(dirs, (std::vector<std::string>{"/w/.kestovan/skills", "/c/empty", "builtin"}));
}

// ---- Deletion targets on real folders --------------------------------------------------------

TEST(SkillDeleteTargetTest, Targets) {
  // The base path is made canonical before use because a temporary folder may itself be reached
  // through a symbolic link, while the expected targets are resolved paths compared as text.
  testsupport::TempDir dir;
  const fs::path root = fs::canonical(dir.path()) / "skills";
  const fs::path outside = fs::canonical(dir.path()) / "outside";
  Write(root / "folder" / "SKILL.md", SkillFile("folder", "d"));
  Write(root / "flat.md", SkillFile("flat", "d"));
  Write(root / "SKILL.md", SkillFile("top", "d"));
  Write(outside / "away" / "SKILL.md", SkillFile("away", "d"));
  Write(outside / "file.md", SkillFile("file", "d"));
  fs::create_directory_symlink(outside / "away", root / "linked");
  fs::create_symlink(outside / "file.md", root / "linkfile.md");
  // The link's target is never created, so following the link fails even though the link itself
  // exists.
  fs::create_symlink(root / "gone.md", root / "dangling.md");
  fs::create_directories(root / "inner");
  fs::create_directory_symlink(root / "folder", root / "inner" / "alias");
  const std::vector<skill::Root> roots = {{.Dir = root.string(), .Scope = "project"}};

  // Each row checks two separate answers. The offer looks at the skill's own path and file, while
  // the target check also compares the resolved location with the roots, so a row can be offered
  // and still be refused, as "root itself" is: its SKILL.md lies directly in the root, and
  // removing its folder would remove the whole root.
  struct Case {
    std::string name;
    skill::Skill s;
    bool deletable;
    std::string target;  // resolved target, or the start of the error
    bool offered;        // "Delete skill" offered by the file status and path alone
  } cases[] = {
      {"builtin scope", Skill("init", "builtin", "", (root / "flat.md").string()), false, "",
       false},
      {"builtin path", Skill("x", "project", "", " (builtin) "), false, "", false},
      {"no path", Skill("x", "project"), false, "", false},
      {"folder", Skill("folder", "project", "", (root / "folder" / "SKILL.md").string()), true,
       (root / "folder").string(), true},
      {"file", Skill("flat", "project", "", (root / "flat.md").string()), true,
       (root / "flat.md").string(), true},
      {"dot parent", Skill("x", "project", "", "SKILL.md"), false,
       "refusing to remove unsafe skill directory \".\"", false},
      {"root itself", Skill("top", "project", "", (root / "SKILL.md").string()), false,
       "refusing to remove unsafe skill directory", true},
      {"folder linked outside",
       Skill("away", "project", "", (root / "linked" / "SKILL.md").string()), false,
       "skill path is outside every skill root: " + (outside / "away").string(), true},
      // A link counts by what it points to; the target is the link itself.
      {"file link", Skill("file", "project", "", (root / "linkfile.md").string()), true,
       (root / "linkfile.md").string(), true},
      {"dangling link", Skill("d", "project", "", (root / "dangling.md").string()), false, "stat ",
       false},
      {"link inside a root resolves",
       Skill("folder", "project", "", (root / "inner" / "alias" / "SKILL.md").string()), true,
       (root / "folder").string(), true},
      {"outside every root", Skill("file", "custom", "", (outside / "file.md").string()), false,
       "skill path is outside every skill root", true},
      {"gone", Skill("gone", "project", "", (root / "gone.md").string()), false, "stat ", false},
      {"a folder, not a file", Skill("inner", "project", "", (root / "inner").string()), false,
       "skill path is not removable: ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const skillDeleteTargetInfo t = skillDeleteTarget(c.s, roots);
    EXPECT_EQ(t.deletable, c.deletable);
    // One action means that the detail view has no delete entry; two means that deletion is on
    // offer.
    EXPECT_EQ(skillActionsFor(c.s).size(), c.offered ? 2u : 1u);
    if (c.deletable) {
      EXPECT_FALSE(t.err) << t.err.Message();
      EXPECT_EQ(t.path, c.target);
    } else if (c.target.empty()) {
      // Built-in skills and skills without a path are not deletable, but that is no failure, so
      // the error stays empty.
      EXPECT_FALSE(t.err);
    } else {
      // The fatal check guards the message read below it, which makes sense only when an error is
      // present.
      ASSERT_TRUE(t.err);
      // Only the start is compared, because the rest of some messages is a path or the system's
      // own error text.
      EXPECT_TRUE(t.err.Message().starts_with(c.target)) << t.err.Message();
    }
  }

  // A root that cannot be resolved (a link loop) might hold anything: no deletion at all.
  const fs::path loop = fs::path(dir.path()) / "loop";
  // The link points to itself, so resolving any path through it fails with a loop error instead of
  // reporting a missing folder.
  fs::create_directory_symlink(loop, loop);
  std::vector<skill::Root> withLoop = roots;
  withLoop.push_back({.Dir = (loop / "skills").string(), .Scope = "custom"});
  // The table above deletes this same file with the good root alone. The refusal here can
  // therefore come only from the added root.
  const skillDeleteTargetInfo refused =
      skillDeleteTarget(Skill("flat", "project", "", (root / "flat.md").string()), withLoop);
  EXPECT_FALSE(refused.deletable);
  ASSERT_TRUE(refused.err);
  EXPECT_TRUE(refused.err.Message().starts_with("cannot resolve skill root"))
      << refused.err.Message();
}

// ---- The manager in a chat -------------------------------------------------------------------

class SkillManagerTest : public ::testing::Test {
 protected:
  // The folders must exist before the process moves into the workspace, and the environment must
  // be in place before Open, since the configuration and skill folders are looked up from there.
  void SetUp() override {
    fs::create_directories(home());
    fs::create_directories(user());
    // The override stands for the whole environment: the golden switch passes through.
    env_.emplace(std::map<std::string, std::string>{
        {"KESTOVAN_HOME", home()},
        {"HOME", user()},
        {"KESTOVAN_UPDATE_GOLDENS", base::env::Get("KESTOVAN_UPDATE_GOLDENS")}});
    // The working directory belongs to the whole process, so the old one is kept for TearDown to
    // restore.
    old_cwd_ = fs::current_path();
    fs::current_path(ws());
  }
  // The chat goes first, while its folders and environment still stand. Leaving the workspace
  // comes before the members are destroyed, so the temporary folder is no longer the current
  // directory when it is removed.
  void TearDown() override {
    m.reset();
    fs::current_path(old_cwd_);
    env_.reset();
  }

  std::string ws() const { return d.Workspace(); }
  std::string home() const { return dir_ / "home"; }
  std::string user() const { return dir_ / "user"; }
  fs::path projectSkills() const { return fs::path(ws()) / ".kestovan" / "skills"; }
  std::string userConfig() const { return (fs::path(home()) / "config.toml").string(); }

  // A chat over a controller whose skills are all (or, when empty, the skills the workspace's
  // store discovers, built-in ones left out), able to rebuild.
  void Open(std::optional<std::vector<skill::Skill>> all = std::nullopt) {
    control::Parts p = d.Base();
    p.Label = "acme";
    // This tests the optional, not the vector inside it: Open() discovers skills on disk, while
    // Open with an empty vector gives a chat that has none.
    if (all) {
      p.AllSkills = *all;
      p.EnabledSkills = *all;
    } else {
      // The folders are passed explicitly and warnings are swallowed, so discovery sees just the
      // test's own files and prints nothing.
      p.AllSkillStore = skill::New({.HomeDir = user(),
                                    .KestovanHomeDir = home(),
                                    .ProjectRoot = ws(),
                                    .DisableBuiltins = true,
                                    .Stderr = [](std::string_view) {}});
      // The folders are scanned at this point, so a test must write its skill files before calling
      // Open; later files show up only after a rescan.
      p.AllSkills = p.AllSkillStore->List();
      p.EnabledSkills = p.AllSkills;
    }
    c = d.Build(std::move(p));
    // The size fixes the layout the tests rely on: 120 columns for the rows, and a height of 40
    // for an 18-row list window.
    m = sizedChat(c, 120, 40);
    m->modelRef = "acme/m1";
    // Stands in for the real rebuild. It records what was asked for and answers with a controller
    // from the second driver, whose different label lets the tests recognise a finished switch by
    // its notice.
    m->buildController = [this](const controllerBuildSpec& spec, std::vector<provider::Message>,
                                std::string, std::shared_ptr<control::SessionAPI>)
        -> base::Result<std::shared_ptr<control::SessionAPI>> {
      specs.push_back(spec);
      control::Parts next = d2.Base();
      next.Label = "acme-rebuilt";
      return std::shared_ptr<control::SessionAPI>(d2.Build(std::move(next)));
    };
    m->openSkillPicker();
  }
  void Keys(const std::vector<tui::KeyMsg>& keys) {
    // Each key overwrites the stored command, so a test that wants to inspect the command must
    // make the key that returns it the last one in the call.
    for (const auto& k : keys) last = m->handleSkillPickerKey(k);
  }
  std::vector<std::string> Transcript() const { return testing::plainBlocksFrom(*m, 0); }
  // The number of notices that are exactly text.
  int Notices(std::string_view text) const {
    // A block must equal the rendered notice exactly. "deleted skill one" is therefore not counted
    // inside the longer "deleted skill one — refreshing session".
    int n = 0;
    for (const auto& b : Transcript()) n += b == noticeLine(text);
    return n;
  }
  bool HasNotice(std::string_view text) const { return Notices(text) > 0; }
  // Runs the scheduled rebuild and applies its message.
  void FinishSwitch() {
    // A fatal failure here leaves this helper, not the calling test, which carries on with its
    // next line.
    ASSERT_TRUE(m->modelSwitchPending);
    auto msgs = testing::runFuncs(m->pendingModelSwitch);
    ASSERT_EQ(msgs.size(), 1u);
    // The pending flag is cleared when the chat handles the message, not when the build function
    // returns, so running the command alone would leave further changes blocked.
    m->Update(msgs[0]);
    EXPECT_FALSE(m->modelSwitchPending);
  }
  std::vector<std::string> Listed() const { return Names(m->skillPick->listedSkills()); }

  // Declared before the drivers, the controller and the chat so that it is destroyed after them,
  // because members go in reverse order.
  testsupport::TempDir dir_;
  control::ControllerDriver d;
  control::ControllerDriver d2;
  std::shared_ptr<control::Controller> c;
  std::unique_ptr<chatTUI> m;
  std::vector<controllerBuildSpec> specs;
  tui::Cmd last;

 private:
  // Optional because the override needs paths from the temporary folder, which SetUp prepares, and
  // because TearDown must end it at a chosen moment.
  std::optional<base::env::ScopedOverride> env_;
  fs::path old_cwd_;
};

TEST_F(SkillManagerTest, NoSkillOpensNothing) {
  Open(std::vector<skill::Skill>{});
  EXPECT_FALSE(m->skillPick);
  const std::string none =
      "skills: none defined — invoke a built-in like /init, or author one with install_skill";
  EXPECT_TRUE(HasNotice(none));
  // Through the dispatcher: the echo and the chat's own answer, nothing asked of the session.
  const size_t before = m->transcript.size();
  // The command is handled inside the chat and returns nothing to run, so no turn may start
  // because of it.
  EXPECT_FALSE(m->runSlashCommand("/skill"));
  EXPECT_EQ(testing::plainBlocksFrom(*m, before),
            (std::vector<std::string>{"  › /skill", noticeLine(none)}));
  // The notice belongs to the chat's transcript. A count above zero would mean that the command
  // had reached the session.
  EXPECT_EQ(d.sink->Count(event::Kind::Notice), 0u);
  EXPECT_EQ(d.sink->Count(event::Kind::TurnStarted), 0u);
}

TEST_F(SkillManagerTest, SearchKeys) {
  Open(std::vector<skill::Skill>{Skill("git-commit", "project"),
                                 Skill("lint", "project", "Git hooks"), Skill("deploy", "global"),
                                 Skill("review", "global", "", "")});
  // Makes "review" match by its plugin alone. The three hits for "git" then come from three
  // different fields: a name, a description that differs in case, and a plugin.
  m->skillPick->skills.back().Plugin = "gitkit";
  Keys({typed("/"), typed("g"), typed("i"), typed("t")});
  EXPECT_EQ(m->skillPick->query, "git");
  EXPECT_EQ(Listed(), (std::vector<std::string>{"git-commit", "lint", "review"}));
  // With a query typed, "j" moves the selection instead of becoming text, so it is not added to
  // the query.
  Keys({typed("j")});
  EXPECT_EQ(m->skillPick->query, "git");
  EXPECT_EQ(m->skillPick->sel, 1);
  Keys({key("backspace")});
  EXPECT_EQ(m->skillPick->query, "gi");
  // Esc leaves the typing state but keeps the filter, which is why the query is still "g" and the
  // manager stays open.
  Keys({key("backspace"), key("esc")});
  EXPECT_EQ(m->skillPick->query, "g");
  // All four match the single letter: "deploy" has a "g" only in its scope, "global".
  EXPECT_EQ(Listed().size(), 4u);
  EXPECT_NE(m->renderSkillPicker().find("/ g "), std::string::npos);
  // Starting a search again clears the old query instead of extending it.
  Keys({typed("/")});
  EXPECT_EQ(m->skillPick->query, "");
  // A space is typed into the query; nothing matches and the selection stays at 0.
  Keys({tui::KeyMsg{.key = "space", .text = " "}, typed("x"), typed("q")});
  EXPECT_EQ(m->skillPick->query, " xq");
  EXPECT_TRUE(Listed().empty());
  EXPECT_EQ(m->skillPick->sel, 0);
  EXPECT_NE(tui::StripAnsi(m->renderSkillPicker()).find("0 matching · 4 total"), std::string::npos);
}

TEST_F(SkillManagerTest, ToggleTwiceSavesNothingEscDropsToggles) {
  Open(std::vector<skill::Skill>{Skill("a", "project"), Skill("b", "project")});
  // The space bar can arrive under two key names, and both must toggle. Here they cancel out, so
  // Enter finds nothing to save, says so and leaves the configuration file uncreated.
  Keys({key("space"), tui::KeyMsg{.key = " ", .text = ""}, key("enter")});
  EXPECT_FALSE(m->skillPick);
  EXPECT_TRUE(HasNotice("Skills dialog dismissed: No changes"));
  EXPECT_FALSE(fs::exists(userConfig()));

  const size_t blocks = m->transcript.size();
  m->openSkillPicker();
  // Two real changes are pending when Esc arrives. They are dropped without a notice, which the
  // unchanged block count shows.
  Keys({key("space"), key("down"), key("space"), key("esc")});
  EXPECT_FALSE(m->skillPick);
  EXPECT_EQ(m->transcript.size(), blocks);
  EXPECT_FALSE(fs::exists(userConfig()));
}

TEST_F(SkillManagerTest, SaveWritesDisabledSkillsAndRefreshes) {
  Open(std::vector<skill::Skill>{Skill("alpha", "project"), Skill("beta", "project")});
  Keys({key("space"), key("down"), key("space"), key("enter")});
  EXPECT_FALSE(m->skillPick);
  EXPECT_TRUE(HasNotice("updated 2 skills — refreshing session"));
  EXPECT_NE(Read(userConfig()).find("disabled_skills = [\"alpha\", \"beta\"]"), std::string::npos)
      << Read(userConfig());
  // Enter returned the command that starts the refresh; the new controller is in place only once
  // that command has run.
  ASSERT_TRUE(last);
  FinishSwitch();
  // Two changed skills cost one rebuild, since the whole set is saved before the refresh is
  // scheduled.
  ASSERT_EQ(specs.size(), 1u);
  EXPECT_EQ(specs[0].ModelRef, "acme/m1");
  // The refresh reuses the current model and must not carry an explicit effort setting, as the
  // user asked for neither to change.
  EXPECT_FALSE(specs[0].EffortOverride);
  EXPECT_TRUE(
      HasNotice("switched to acme-rebuilt (conversation carried over; prompt cache resets)"));
}

TEST_F(SkillManagerTest, ChangeSetsAreAllOrNothing) {
  Open(std::vector<skill::Skill>{Skill("Alpha", "project"), Skill("beta", "project")});
  // Sorted walk: "Alpha" is fine, "unknown" stops the whole set before "zeta".
  EXPECT_FALSE(m->skillSaveEnabledChanges({{"zeta", false}, {"Alpha", false}, {"unknown", false}}));
  EXPECT_TRUE(HasNotice("skill disable: unknown skill: unknown"));
  // "Alpha" comes first and is valid, yet it is not written either: all names are checked before
  // the file is touched.
  EXPECT_FALSE(fs::exists(userConfig()));
  EXPECT_FALSE(m->modelSwitchPending);

  // The verb in the notice follows the requested value, so true reports "skill enable".
  EXPECT_FALSE(m->skillSaveEnabledChanges({{"bad name!", true}}));
  EXPECT_TRUE(HasNotice("skill enable: unknown skill: bad name!"));
  EXPECT_FALSE(fs::exists(userConfig()));

  // A typed name in another case finds its skill; the file records the skill's own name.
  EXPECT_TRUE(m->skillSaveEnabledChanges({{"ALPHA", false}}));
  // The notice repeats the name as it was typed, while the file gets the spelling the skill itself
  // uses.
  EXPECT_TRUE(HasNotice("disabled skill ALPHA — refreshing session"));
  EXPECT_NE(Read(userConfig()).find("\"Alpha\""), std::string::npos);

  // While that refresh is pending every further change is refused and nothing is written.
  const std::string before = Read(userConfig());
  EXPECT_FALSE(m->skillSaveEnabledChanges({{"beta", false}}));
  EXPECT_TRUE(HasNotice("wait for the current runtime switch to finish"));
  EXPECT_EQ(Read(userConfig()), before);
}

TEST_F(SkillManagerTest, RefusedWithoutRebuildOrWhileBusy) {
  Open(std::vector<skill::Skill>{Skill("alpha", "project")});
  // Keeps a copy so the second half of the test can put the function back and reach the busy
  // check, which the missing function would otherwise hide.
  buildControllerFunc build = m->buildController;
  m->buildController = nullptr;
  EXPECT_FALSE(m->skillSaveEnabledChanges({{"alpha", false}}));
  EXPECT_TRUE(HasNotice("skill toggle unavailable in this session"));
  EXPECT_FALSE(m->scheduleSkillSessionRefresh("skill delete", "x"));
  EXPECT_TRUE(HasNotice("skill refresh unavailable in this session"));
  m->buildController = build;
  // An approval waiting for an answer counts as active work, even though no turn is running.
  m->pendingApproval = event::Approval{};
  EXPECT_FALSE(m->skillSaveEnabledChanges({{"alpha", false}}));
  EXPECT_TRUE(
      HasNotice("finish or cancel active work and stop background jobs before changing skills"));
  EXPECT_FALSE(fs::exists(userConfig()));
}

TEST_F(SkillManagerTest, ViewKeys) {
  Write(projectSkills() / "one" / "SKILL.md", SkillFile("one", "first"));
  Write(projectSkills() / "two.md", SkillFile("two", "second"));
  fs::create_directories(fs::path(ws()) / "custom");
  // Adds a custom root through the workspace configuration, so the sources view has a line that
  // stays visible though it holds no skills.
  Write(fs::path(ws()) / "kestovan.toml", "[skills]\npaths = [\"custom\"]\n");
  Open();
  // The reference is used only up to the rescan; the checks after it go through the chat's pointer
  // again, which stays right even if the picker has been replaced.
  skillPicker& p = *m->skillPick;
  ASSERT_EQ(Names(p.skills), (std::vector<std::string>{"one", "two"}));
  Keys({typed("s")});
  EXPECT_EQ(p.mode, "sources");
  const size_t hidden = p.visibleRoots().size();
  Keys({typed("d")});
  const size_t shown = p.visibleRoots().size();
  EXPECT_GT(shown, hidden);
  // The last row with diagnostics shown, then hidden: the selection moves to the last visible.
  for (size_t i = 0; i < shown; ++i) Keys({typed("j")});
  // One key press more than there are steps: the selection stops at the last row instead of
  // wrapping to the first.
  EXPECT_EQ(p.sourceSel, static_cast<int>(shown) - 1);
  Keys({typed("d")});
  EXPECT_EQ(p.sourceSel, static_cast<int>(hidden) - 1);
  // Five presses are more than enough to reach the top, and the extra ones leave the selection on
  // row 0, the project folder.
  Keys({typed("k"), typed("k"), typed("k"), typed("k"), typed("k")});
  ASSERT_EQ(p.selectedRoot()->dir, projectSkills().string());
  Keys({key("enter")});
  EXPECT_EQ(p.mode, "source-skills");
  EXPECT_EQ(Names(p.selectedRootSkills()), (std::vector<std::string>{"one", "two"}));
  // The second "down" has no effect in a list of two, so the toggle lands on "two".
  Keys({key("down"), key("down"), key("space")});
  EXPECT_EQ(p.sourceSkillSel, 1);
  EXPECT_FALSE(p.skillEnabled("two"));
  Keys({typed("l")});
  EXPECT_EQ(p.mode, "detail");
  EXPECT_EQ(p.detailSkill.Name, "two");
  Keys({key("down"), key("down")});
  EXPECT_EQ(p.detailAction, 1);
  // The confirmation focuses "Cancel": Enter goes back; "n" too; "y" deletes at once.
  Keys({key("enter")});
  EXPECT_EQ(p.mode, "confirm-delete");
  EXPECT_EQ(p.confirm, 1);
  Keys({key("enter")});
  EXPECT_EQ(p.mode, "detail");
  // The capital letter is ignored, so the dialog is still open when the lower-case "n" arrives.
  Keys({key("enter"), typed("N")});
  EXPECT_EQ(p.mode, "confirm-delete");
  Keys({typed("n")});
  EXPECT_EQ(p.mode, "detail");
  // The detail view remembers where it was opened from, so Esc returns to the skills of this
  // source rather than to the main list.
  Keys({key("esc")});
  EXPECT_EQ(p.mode, "source-skills");
  Keys({typed("h")});
  EXPECT_EQ(p.mode, "sources");
  Keys({typed("s")});
  EXPECT_EQ(p.mode, "skills");
  // Leaving the sources also hides the diagnostics again; both presses of "d" above had already
  // left them hidden.
  EXPECT_FALSE(p.showDiagnostics);
  // Rescan keeps the pending toggle of "two".
  Keys({typed("r")});
  EXPECT_TRUE(HasNotice("skills rescanned"));
  EXPECT_FALSE(m->skillPick->skillEnabled("two"));
  // The change is still relative to the configuration, where "two" is enabled, so the rescan has
  // neither saved nor dropped it.
  EXPECT_EQ(m->skillPick->changedEnabled(), (std::map<std::string, bool>{{"two", false}}));
  // Keys are case-sensitive: "S" does not open the sources.
  Keys({typed("S")});
  EXPECT_EQ(m->skillPick->mode, "skills");
  Keys({key("esc")});
  EXPECT_FALSE(m->skillPick);
}

TEST_F(SkillManagerTest, DeleteFromDetail) {
  Write(projectSkills() / "one" / "SKILL.md", SkillFile("one", "first"));
  Write(projectSkills() / "one" / "references" / "r.md", "ref");
  Write(projectSkills() / "two.md", SkillFile("two", "second"));
  Write(projectSkills() / "three.md", SkillFile("three", "third"));
  Open();
  // A pending toggle of another skill stays pending across the delete.
  Keys({key("down"), key("down"), key("space"), key("up"), key("up")});
  // Names sort as one, three, two. Two steps down therefore reached "two" for the toggle, and two
  // steps up came back to "one".
  ASSERT_EQ(m->skillPick->selectedSkill()->Name, "one");
  Keys({key("right"), key("down"), key("enter")});
  // The dialog shows the folder, not the SKILL.md inside it, because the whole folder is what
  // goes.
  EXPECT_NE(tui::StripAnsi(m->renderSkillPicker()).find((projectSkills() / "one").string()),
            std::string::npos);
  // Not while a switch is pending.
  m->modelSwitchPending = true;
  // The pending switch is checked when the deletion is confirmed, not when the dialog opens. The
  // refusal returns to the detail view with the delete action still selected.
  Keys({typed("y")});
  EXPECT_TRUE(HasNotice("wait for the current runtime switch to finish"));
  EXPECT_TRUE(fs::exists(projectSkills() / "one"));
  EXPECT_EQ(m->skillPick->mode, "detail");
  m->modelSwitchPending = false;

  Keys({key("enter"), typed("y")});
  // The extra file under "references" goes with the folder, while the flat files beside it stay.
  EXPECT_FALSE(fs::exists(projectSkills() / "one"));
  EXPECT_TRUE(fs::exists(projectSkills() / "two.md"));
  // Two notices are expected, one for the removal and one for the refresh that follows it.
  EXPECT_EQ(Notices("deleted skill one"), 1);
  EXPECT_EQ(Notices("deleted skill one — refreshing session"), 1);
  ASSERT_TRUE(m->skillPick);
  EXPECT_EQ(m->skillPick->mode, "skills");
  for (const auto& s : m->skillPick->skills) EXPECT_NE(s.Name, "one");
  // The list is the store's, built-in skills included, though a controller is present.
  EXPECT_TRUE(std::any_of(m->skills.begin(), m->skills.end(),
                          [](const skill::Skill& s) { return s.Scope == "builtin"; }));
  EXPECT_EQ(m->skillPick->changedEnabled(), (std::map<std::string, bool>{{"two", false}}));
  ASSERT_TRUE(last);
  // The first deletion left a switch pending, and without finishing it the deletion of "two" below
  // would be refused.
  FinishSwitch();

  // A single-file skill goes alone; a file removed behind the manager's back offers no delete.
  m->skillPick->sel = 0;
  // Built-in skills are now in the list, so the position of "two" is not fixed. The bound stops
  // the loop if the name is not there, since "down" would then stay on the last row.
  for (int i = 0; m->skillPick->selectedSkill()->Name != "two"; ++i) {
    ASSERT_LT(i, 50);
    Keys({key("down")});
  }
  Keys({key("right"), key("down"), key("enter"), typed("y")});
  EXPECT_FALSE(fs::exists(projectSkills() / "two.md"));
  EXPECT_TRUE(fs::exists(projectSkills() / "three.md"));
  m->skillPick->openDetail(Skill("three", "project", "", (projectSkills() / "three.md").string()),
                           "skills");
  fs::remove(projectSkills() / "three.md");
  // The answer comes from the file's present state. The stored skill has not changed, yet the
  // delete action is gone as soon as the file is.
  EXPECT_EQ(skillActionsFor(m->skillPick->detailSkill).size(), 1u);
}

TEST_F(SkillManagerTest, DeleteChecksTheRootsWhenAskedAndRemovesALinkNotItsTarget) {
  // Inside the workspace, but under none of the skill folders; being within the project is not
  // enough to make a path deletable.
  const fs::path outside = fs::path(ws()) / "outside";
  Write(outside / "away" / "SKILL.md", SkillFile("away", "elsewhere"));
  Write(outside / "kept.md", SkillFile("linked", "through a link"));
  fs::create_directories(projectSkills());
  fs::create_directory_symlink(outside / "away", projectSkills() / "away");
  fs::create_symlink(outside / "kept.md", projectSkills() / "linked.md");
  Open();
  // Opens the detail view straight from the loaded list by name, so the test does not depend on
  // where the sorting puts each link.
  auto detail = [&](std::string_view name) {
    for (const skill::Skill& s : m->skillPick->skills) {
      if (s.Name == name) m->skillPick->openDetail(s, "skills");
    }
    ASSERT_EQ(m->skillPick->detailSkill.Name, name);
  };
  // Offered by the file status, refused once the roots are checked: the detail view stays.
  detail("away");
  Keys({key("down"), key("enter")});
  EXPECT_TRUE(HasNotice("skill delete: skill path is outside every skill root: " +
                        fs::canonical(outside / "away").string()));
  // Because the roots are checked before the dialog is shown, the user is not asked to confirm a
  // deletion that cannot happen.
  EXPECT_EQ(m->skillPick->mode, "detail");
  EXPECT_TRUE(fs::exists(outside / "away" / "SKILL.md"));

  // The confirmation names the link; confirming removes the link and leaves its target.
  detail("linked");
  Keys({key("down"), key("enter")});
  ASSERT_EQ(m->skillPick->mode, "confirm-delete");
  // Only the folder is resolved. Resolving the full path would follow the link and yield the file
  // outside, which is not what gets deleted.
  const std::string link = (fs::canonical(projectSkills()) / "linked.md").string();
  EXPECT_EQ(m->skillPick->deleteTarget, link);
  EXPECT_NE(tui::StripAnsi(m->renderSkillPicker()).find(link), std::string::npos);
  Keys({typed("y")});
  EXPECT_EQ(Notices("deleted skill linked"), 1);
  // Asks about the link itself; a plain existence check would follow it to its target.
  EXPECT_FALSE(fs::is_symlink(projectSkills() / "linked.md"));
  EXPECT_EQ(Read(outside / "kept.md"), SkillFile("linked", "through a link"));
}

TEST_F(SkillManagerTest, SkillsSubcommands) {
  Write(projectSkills() / "lint" / "SKILL.md", SkillFile("lint", "Lint the tree"));
  Open();
  // The table fixes the case rules: subcommands match in any case, so "LIST" works, but "show"
  // needs the exact name, so "Lint" is unknown. A leading slash before a name is accepted.
  struct Case {
    std::string line;
    std::string want;  // a notice, or a line of the appended block
  } cases[] = {
      {"/skills LIST", "skills (1)"},
      {"/skills show /lint", "skill: lint"},
      {"/skills show Lint", "unknown skill: Lint"},
      {"/skills show", "usage: /skills show <name>"},
      {"/skills ENABLE", "usage: /skills enable <name>"},
      {"/skills enable nope", "skill enable: unknown skill: nope"},
      {"/skills paths", "skill paths"},
      {"/skills lint",
       "unknown /skills subcommand lint (to run it, type /lint) — try: /skills, /skills manage, "
       "/skills show <name>, /skills enable <name>, /skills disable <name>, /skills new <name>, "
       "/skills paths"},
      {"/skills frob", "unknown /skills subcommand frob — try:"},
      {"/skills new", "usage: /skills new <name> [--global]"},
      {"/skills new bad/name", "skill new: invalid skill name \"bad/name\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const size_t from = m->transcript.size();
    m->runSkillSubcommand(c.line);
    const auto blocks = testing::plainBlocksFrom(*m, from);
    // Each line must answer with exactly one block, whether that is a notice or a listing.
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_NE(blocks[0].find(c.want), std::string::npos) << blocks[0];
  }
  // None of the lines above is a valid change, so the configuration must not even have been
  // created.
  EXPECT_FALSE(fs::exists(userConfig()));

  m->runSkillSubcommand("/skills new bar");
  EXPECT_TRUE(fs::exists(projectSkills() / "bar" / "SKILL.md"));
  EXPECT_TRUE(HasNotice("created skill \"bar\" at " +
                        (projectSkills() / "bar" / "SKILL.md").string() +
                        " — edit it, then /new (or restart) to pick it up"));
  // The project skill "bar" does not stand in the way of a global one. The second call fails
  // because the global file now exists.
  m->runSkillSubcommand("/skills new bar --global");
  m->runSkillSubcommand("/skills new bar --global");
  EXPECT_TRUE(fs::exists(fs::path(home()) / "skills" / "bar" / "SKILL.md"));
  EXPECT_TRUE(HasNotice("skill new: skill \"bar\" already exists at " +
                        (fs::path(home()) / "skills" / "bar" / "SKILL.md").string()));
  // Creating a skill leaves the session alone, which is why its notice tells the user to start a
  // new one.
  EXPECT_FALSE(m->modelSwitchPending);

  m->runSkillSubcommand("/skills disable lint");
  EXPECT_TRUE(HasNotice("disabled skill lint — refreshing session"));
  EXPECT_NE(Read(userConfig()).find("disabled_skills = [\"lint\"]"), std::string::npos);
  EXPECT_TRUE(m->modelSwitchPending);

  for (std::string_view line : {"/skills", "/skills manage", "/skills Picker"}) {
    // Closes the manager before each line, so every spelling has to open it by itself. This works
    // although the switch from the disable above is still pending.
    m->skillPick.reset();
    m->runSkillSubcommand(line);
    EXPECT_TRUE(m->skillPick) << line;
  }
}

TEST(SkillBlocksTest, ListShowPaths) {
  // The colour profile is global. Turning it off lets the rendered text be compared as plain
  // strings.
  tui::SetColorProfile(tui::ColorProfile::kNone);
  skill::Skill wide = Skill("café", "project", "A description that is rather long for a column");
  wide.RunAs = "subagent";
  const std::vector<skill::Skill> list = {wide, Skill("x", "global", "short")};
  const std::string at80 = renderSkillList(80, list, {"x"});
  // A width of 0 is laid out as 80 columns.
  EXPECT_EQ(renderSkillList(0, list, {"x"}), at80);
  const std::vector<std::string> lines = tui::SplitLines(at80);
  ASSERT_EQ(lines.size(), 4u);
  // "%-18s" counts code points: the name column is 18 wide for "/café" as for "/x".
  EXPECT_EQ(lines[1].find("(project)"), std::string("  /café").size() + 14);
  // The column check above in numbers: "/café" has 5 code points, so 18 - 5 = 13 spaces of padding
  // and one separator give 14. Counting bytes would shift the scope by one, as "é" takes two.
  EXPECT_EQ(lines[2], "  /x                 (global)  short  disabled");
  // Shortening to the width takes from the description; the mark at the end of the row is kept
  // whole.
  EXPECT_TRUE(lines[1].ends_with("  subagent"));
  EXPECT_LE(tui::Width(lines[1]), 80);
  // However narrow, a description keeps one column.
  EXPECT_NE(renderSkillList(20, list, {}).find("(project)  …  subagent"), std::string::npos);

  skill::Skill body = Skill("deploy", "custom", "Ship it", "/s/deploy/SKILL.md");
  body.Plugin = "acme";
  // Two lines more than the 80 that are shown, so the last output line must report a remainder of
  // 2.
  for (int i = 1; i <= 82; ++i) body.Body += "line " + std::to_string(i) + "\n";
  const std::vector<std::string> show = tui::SplitLines(renderSkillShow(60, true, body));
  EXPECT_EQ(show[0], "skill: acme:deploy");
  EXPECT_EQ(show[1], "  custom");
  EXPECT_EQ(show[2], "  plugin acme");
  EXPECT_EQ(show[3], "  disabled");
  EXPECT_EQ(show[6], "");
  EXPECT_EQ(show[7], "line 1");
  EXPECT_EQ(show.back(), "  +2 more lines");

  const std::string paths = renderSkillPaths(
      60, {{.Dir = "/w/.kestovan/skills", .Scope = "project", .Priority = 0, .Status = "ok"},
           {.Dir = "/h/skills", .Scope = "global", .Priority = 9, .Status = "missing"}});
  // The number shown is the priority plus one: 0 becomes 1 and 9 becomes 10, right-aligned so that
  // the scopes line up.
  EXPECT_EQ(tui::SplitLines(paths)[1], "   1. project  ok            /w/.kestovan/skills");
  EXPECT_EQ(tui::SplitLines(paths)[2], "  10. global   missing       /h/skills");
}

TEST(SkillRowTest, WidthsAndPlainSelection) {
  tui::SetColorProfile(tui::ColorProfile::kNone);
  const skill::Skill s = Skill("a-rather-long-skill-name-indeed", "project");
  const std::string narrow = renderSkillRow(3, false, true, 40, s);
  // At 40 columns the name shrinks to 14 by losing its middle, 6 characters before the ellipsis
  // and 7 after, so that both ends stay readable. Fields that no longer fit are cut at the right.
  EXPECT_TRUE(narrow.starts_with("     3. a-rath…-indeed · ✓ on · project…")) << narrow;
  EXPECT_LE(tui::Width(narrow), 40);
  const std::string selected = renderSkillRow(12, true, false, 120, s);
  // A selected row is filled to the full width, while the name, 31 characters long, is cut to 30.
  EXPECT_EQ(tui::Width(selected), 120);
  EXPECT_TRUE(
      selected.starts_with("  › 12. a-rather-long-…ill-name-indeed · ○ off · project · ~0 tok"))
      << selected;
  EXPECT_EQ(selected.find('\x1b'), std::string::npos);
  EXPECT_EQ(tui::Width(renderSkillSearchBox("", false, 40)), 38);
}

// ---- Golden frames ---------------------------------------------------------------------------

TEST_F(SkillManagerTest, GoldenFrames) {
  Write(projectSkills() / "review" / "SKILL.md",
        "---\nname: review\ndescription: Review the change\nrunAs: subagent\n---\n\n"
        "Read the diff.\nNote each fault.\nSay what to fix.\nCheck the tests.\nKeep it short.\n"
        "Be kind.\nThank the author.\nSign off.\n");
  Write(projectSkills() / "lint.md", SkillFile("lint", "Lint the tree"));
  Write(fs::path(home()) / "skills" / "notes" / "SKILL.md", SkillFile("notes", "Take notes"));
  Open();
  // A built-in skill among them, as a session lists it.
  std::vector<skill::Skill> all = c->AllSkills();
  // Appended by hand because Open turns the built-in skills off for its store.
  all.push_back(Skill("init", "builtin", "Set the project up", "(builtin)"));
  m->skillPick.reset();
  // The first controller is closed before the same driver builds its successor, and the chat is
  // then pointed at the new one. The picker was dropped above so that it opens again with the
  // longer list.
  c->Close();
  control::Parts p = d.Base();
  p.AllSkills = all;
  c = d.Build(std::move(p));
  m->ctrl = c;
  m->openSkillPicker();
  ASSERT_TRUE(m->skillPick);

  const std::string driverTmp = fs::path(d.Workspace()).parent_path().string();
  // Styles are part of what these frames record, so colours are on here and switched off again at
  // the end for the tests that compare plain text.
  tui::SetColorProfile(tui::ColorProfile::kANSI256);
  auto frame = [&](const std::string& name) {
    std::string text = m->renderSkillPicker();
    // The temporary folders as fixed names.
    for (const auto& [from, to] : {std::pair{driverTmp, std::string("/D")},
                                   std::pair{std::string(dir_.path()), std::string("/H")}}) {
      // The search goes on from the replaced spot, so every occurrence is changed without
      // rescanning the text before it.
      for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
        text.replace(at, from.size(), to);
      }
    }
    text += "\n" + m->skillPickerFooterHint();
    // The screen gets one row per line of text, so nothing scrolls away, and the same 120 columns
    // as the chat.
    tui::termtest::TermScreen screen(static_cast<int>(tui::SplitLines(text).size()), 120);
    screen.Feed(tui::termtest::TerminalLines(text));
    EXPECT_TRUE(tui::termtest::MatchesGolden(screen.StyledRows(),
                                             fs::path(KESTOVAN_FIXTURES) / "skill_picker" / name));
  };
  // The frames form one continuous session, so each depends on the keys before it. The list runs
  // lint, review, notes, init; this step turns "review" off, and the later frames keep that
  // pending change.
  Keys({key("down"), key("space")});
  frame("list.golden");
  Keys({typed("/"), typed("r"), typed("e")});
  frame("search.golden");
  Keys({key("esc"), typed("s")});
  frame("sources.golden");
  Keys({typed("d")});
  frame("sources-diagnostics.golden");
  // Hides the diagnostics again, enters the first source, the project folder, and moves to
  // "review", its second skill, which the last two frames then show.
  Keys({typed("d"), key("enter"), key("down")});
  frame("source-skills.golden");
  Keys({key("enter")});
  frame("detail.golden");
  Keys({key("down"), key("enter")});
  frame("confirm-delete.golden");
  tui::SetColorProfile(tui::ColorProfile::kNone);
}

}  // namespace
}  // namespace kestovan::cli
