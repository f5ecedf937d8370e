// The skill folder operations on a started App with a built tab: each edit of the user
// configuration's [skills] followed by a rebuild, the refusals that leave the file as it was, a
// session lease held elsewhere, the command reload and the folder pickers. The App's tasks
// (builds, the tabs' event queues) run concurrently with the test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "config/config.h"
#include "config/load/load_edit.h"
#include "desktop/app.h"
#include "desktop/app_fixture_test.h"
#include "desktop/session_dirs.h"
#include "desktop/skills_view.h"
#include "desktop/tab.h"
#include "session/lease.h"

namespace kestovan::desktop {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::eventually;
using testing::FakeSession;
using ::testing::IsEmpty;

// Provider access is written out, so that no edit load fills and saves it.
constexpr char kProvider[] =
    "default_model = \"local/m1\"\n\n"
    "[desktop]\nprovider_access = [\"local\"]\n\n"
    "[[providers]]\n"
    "name = \"local\"\n"
    "kind = \"openai\"\n"
    "base_url = \"http://127.0.0.1:9/v1\"\n"
    "model = \"m1\"\n"
    "api_key_env = \"DESKTOP_SKILLS_TEST_KEY\"\n";

class SkillFoldersTest : public testing::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    Write(home_ + "/.env", "DESKTOP_SKILLS_TEST_KEY=sk-desktop-test\n");
    WriteSkills("");
  }
  void TearDown() override {
    app_->shutdown(shell_);
    AppTest::TearDown();
  }

  void WriteSkills(const std::string& skills) {
    WriteUserConfig(std::string(kProvider) + "\n[skills]\n" + skills);
  }
  void Start() {
    app_->startup(shell_);
    ASSERT_TRUE(app_->tabsRestoredSignal()->Wait(base::WithTimeout(base::Background(), 10s).first));
  }
  // A registered, built project tab of the workspace (made the active tab).
  std::shared_ptr<WorkspaceTab> BuiltTab() {
    auto tab = app_->createTabEntry("project", work_, "");
    tab->model = "local/m1";
    RegisterTab(tab, true);
    app_->buildTabController(tab);
    EXPECT_TRUE(eventually([&] { return Ctrl(tab) != nullptr; }));
    return tab;
  }
  std::shared_ptr<FakeSession> Ctrl(const std::shared_ptr<WorkspaceTab>& tab) {
    std::shared_lock lock(app_->mu);
    return std::dynamic_pointer_cast<FakeSession>(tab->Ctrl);
  }
  config::SkillsConfig Skills() { return config::loadForEdit(UserFile(), false).skills; }
  // Puts an entry in the skill-roots cache, so that a test can see it emptied.
  void FillCache() {
    std::lock_guard lock(app_->skillRootsMu);
    app_->skillRootsCache = {.key = "k", .at = clock_.Now(), .roots = {{.Dir = "/cached"}}};
  }
  bool CacheEmpty() {
    std::lock_guard lock(app_->skillRootsMu);
    return app_->skillRootsCache.key.empty();
  }
  // The tab's session moved to a file whose lease this test holds, as another window would.
  auto HoldSessionElsewhere(const std::shared_ptr<WorkspaceTab>& tab) {
    const std::string dir = desktopSessionDir(work_);
    std::filesystem::create_directories(dir);
    const std::string held = dir + "/held.jsonl";
    Ctrl(tab)->SetSessionPath(held);
    {
      std::unique_lock lock(app_->mu);
      tab->SessionPath = held;
    }
    return session::TryAcquireSessionLease(held);
  }
  // The warnings of deferred rebuilds the page received, in order.
  std::vector<base::Json> DeferralWarnings() {
    std::vector<base::Json> out;
    for (const auto& [name, payload] : shell_->Events()) {
      if (name == "agent:event" &&
          payload.dump().find("could not refresh yet") != std::string::npos) {
        out.push_back(payload[0]);
      }
    }
    return out;
  }
};

TEST_F(SkillFoldersTest, FolderAndSkillEditsRebuildAndEmptyTheCache) {
  const std::string claude = work_ + "/.claude/skills";
  const std::string custom = tmp_ + "/custom";
  std::filesystem::create_directories(custom);
  WriteSkills("paths = [\"" + tmp_ + "/listed\"]\nexcluded_paths = [\"" + custom + "\"]\n");
  Start();
  auto tab = BuiltTab();

  using List = std::vector<std::string>;
  struct Step {
    std::string name;
    std::function<base::Error()> run;
    List paths, excluded, disabled;
  };
  const List listed = {tmp_ + "/listed"};
  const Step steps[] = {
      // A conventional folder is hidden, then shown again; paths stays as it is.
      {"remove .claude", [&] { return app_->RemoveSkillPath(claude); }, listed, {custom, claude}},
      {"add .claude", [&] { return app_->AddSkillPath(claude + "/"); }, listed, {custom}},
      {"add .claude again", [&] { return app_->AddSkillPath(claude); }, listed, {custom}},
      // An excluded custom folder loses the exclusion and is listed, once.
      {"add custom", [&] { return app_->AddSkillPath(custom); }, {listed[0], custom}, {}},
      {"add custom/",
       [&] { return app_->AddSkillPath(" " + custom + "/ "); },
       {listed[0], custom},
       {}},
      // A listed folder is taken off the list first, then excluded.
      {"remove listed", [&] { return app_->RemoveSkillPath(listed[0]); }, {custom}, {}},
      {"remove listed again", [&] { return app_->RemoveSkillPath(listed[0]); }, {custom}, listed},
      {"disable",
       [&] { return app_->SetSkillEnabled(" Lint ", false); },
       {custom},
       listed,
       {"Lint"}},
      {"disable again",
       [&] { return app_->SetSkillEnabled("lint", false); },
       {custom},
       listed,
       {"Lint"}},
      {"enable other",
       [&] { return app_->SetSkillEnabled("fmt", true); },
       {custom},
       listed,
       {"Lint"}},
      {"enable", [&] { return app_->SetSkillEnabled("LINT", true); }, {custom}, listed, {}},
  };
  for (const Step& s : steps) {
    FillCache();
    const size_t builds = Built().size();
    base::Error err = s.run();
    ASSERT_FALSE(err) << s.name << ": " << err.Message();
    const config::SkillsConfig got = Skills();
    EXPECT_EQ(got.paths, s.paths) << s.name;
    EXPECT_EQ(got.excluded_paths, s.excluded) << s.name;
    EXPECT_EQ(got.disabled_skills, s.disabled) << s.name;
    EXPECT_EQ(Built().size(), builds + 1) << s.name;
    EXPECT_TRUE(CacheEmpty()) << s.name;
  }
  (void)tab;
}

TEST_F(SkillFoldersTest, RefusalsLeaveTheFileAsItWas) {
  WriteSkills("paths = [\"/a\"]\ndisabled_skills = [\"x\"]\n");
  struct Case {
    std::string name;
    std::function<base::Error()> run;
    std::string want;
  };
  const std::string busy =
      "active work is still running; running=true; pending_prompt=false; background_jobs=0; "
      "finish or cancel the current turn, answer pending prompts, and stop background jobs "
      "before changing settings";
  const Case idle[] = {
      {"bad name", [&] { return app_->SetSkillEnabled(" bad name! ", false); },
       "skill name \"bad name!\": use letters, digits, '_', '-', '.', 1-64 chars, starting "
       "alphanumeric"},
      {"empty add", [&] { return app_->AddSkillPath(" \t"); }, "skill path: empty path"},
      {"empty remove", [&] { return app_->RemoveSkillPath(""); }, "skill path: empty path"},
  };
  const Case busyCases[] = {
      {"busy add", [&] { return app_->AddSkillPath("/b"); }, busy},
      {"busy remove", [&] { return app_->RemoveSkillPath("/a"); }, busy},
      {"busy switch", [&] { return app_->SetSkillEnabled("x", true); }, busy},
      {"busy refresh", [&] { return app_->RefreshSkills(); }, busy},
  };
  Start();
  auto tab = BuiltTab();
  // Start-up may have brought the file to the current form; from here on nothing writes it.
  const std::string before = Read(UserFile());
  ASSERT_THAT(before, ::testing::HasSubstr("\"/a\""));
  const size_t builds = Built().size();
  for (const Case& c : idle) {
    FillCache();
    EXPECT_EQ(c.run().Message(), c.want) << c.name;
    EXPECT_EQ(Read(UserFile()), before) << c.name;
    EXPECT_FALSE(CacheEmpty()) << c.name;
  }
  Ctrl(tab)->SetBusy(true);
  for (const Case& c : busyCases) {
    FillCache();
    EXPECT_EQ(c.run().Message(), c.want) << c.name;
    EXPECT_EQ(Read(UserFile()), before) << c.name;
  }
  EXPECT_EQ(Built().size(), builds);
}

TEST_F(SkillFoldersTest, ALeaseHeldElsewhereSavesWarnsAndDefersTheRebuild) {
  Start();
  auto tab = BuiltTab();
  auto other = HoldSessionElsewhere(tab);
  ASSERT_TRUE(other) << other.error().Message();
  auto notices = [&] {
    std::vector<std::string> out;
    for (const base::Json& w : DeferralWarnings()) out.push_back(w.dump());
    return out;
  };

  FillCache();
  ASSERT_FALSE(app_->AddSkillPath(tmp_ + "/more"));
  EXPECT_THAT(Skills().paths, ElementsAre(tmp_ + "/more"));
  EXPECT_TRUE(CacheEmpty());
  EXPECT_EQ(app_->deferredRebuildsSnapshot(),
            (std::map<std::string, std::string>{{tab->ID, "settings"}}));

  FillCache();
  ASSERT_FALSE(app_->RefreshSkills());
  EXPECT_TRUE(CacheEmpty());
  EXPECT_EQ(app_->deferredRebuildsSnapshot(),
            (std::map<std::string, std::string>{{tab->ID, "skills"}}));
  EXPECT_TRUE(eventually([&] { return notices().size() == 2; }));
  const auto texts = notices();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_THAT(texts[0], ::testing::HasSubstr(
                            "settings saved, but the current session could not refresh yet: "));
  EXPECT_THAT(texts[0], ::testing::HasSubstr("before changing settings"));
  EXPECT_THAT(texts[1], ::testing::HasSubstr(
                            "skills saved, but the current session could not refresh yet: "));
  EXPECT_THAT(texts[1], ::testing::HasSubstr("before changing skills"));
  session::ReleaseSessionLease(*other);
}

// The user switches tabs while the active tab is being rebuilt (a switch takes no rebuild lock):
// the warning and the deferred rebuild stay with the tab that was rebuilt.
TEST_F(SkillFoldersTest, ATabSwitchDuringADeferredRebuildLeavesTheWarningOnTheRebuiltTab) {
  Start();
  auto other = BuiltTab();
  auto tab = BuiltTab();
  auto lease = HoldSessionElsewhere(tab);
  ASSERT_TRUE(lease) << lease.error().Message();
  auto warnedTabs = [&] {
    std::vector<std::string> out;
    for (const base::Json& w : DeferralWarnings()) out.push_back(w["tabId"].get<std::string>());
    return out;
  };

  struct Case {
    std::string name;
    std::function<base::Error()> run;
    std::string reason;
    // Whether the operation took its tab already (the edit of an added folder is saved after).
    std::function<bool()> tabTaken;
  };
  const Case cases[] = {
      {"add", [&] { return app_->AddSkillPath(tmp_ + "/more"); }, "settings",
       [&] { return !Skills().paths.empty(); }},
      {"refresh", [&] { return app_->RefreshSkills(); }, "skills", [] { return true; }},
  };
  size_t warned = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(app_->SetActiveTab(tab->ID));
    app_->clearDeferredRebuild(tab->ID);
    // The first look at the tab's session during the rebuild switches to the other tab, once.
    // Only the operation's own thread counts: the deferred-rebuild retry of the case before also
    // looks at the session, on a task of its own.
    auto switched = std::make_shared<std::atomic<bool>>(false);
    Ctrl(tab)->OnSessionPath(
        [this, &c, switched, id = other->ID, caller = std::this_thread::get_id()] {
          if (std::this_thread::get_id() != caller) return;
          if (c.tabTaken() && !switched->exchange(true)) (void)app_->SetActiveTab(id);
        });
    ASSERT_FALSE(c.run());
    Ctrl(tab)->OnSessionPath(nullptr);
    ASSERT_TRUE(switched->load());
    EXPECT_EQ(app_->activeTab(), other);
    EXPECT_EQ(app_->deferredRebuildsSnapshot(),
              (std::map<std::string, std::string>{{tab->ID, c.reason}}));
    ++warned;
    EXPECT_TRUE(eventually([&] { return warnedTabs().size() == warned; }));
    EXPECT_THAT(warnedTabs(), ::testing::Each(tab->ID));
  }
  session::ReleaseSessionLease(*lease);
}

TEST_F(SkillFoldersTest, ReloadCommands) {
  EXPECT_FALSE(app_->ReloadCommands());  // before start-up: nothing to do
  Start();
  EXPECT_EQ(app_->ReloadCommands().Message(), "no active session");
  auto tab = BuiltTab();
  auto ctrl = Ctrl(tab);
  ctrl->SetBusy(true);
  EXPECT_EQ(app_->ReloadCommands().Message(), "wait for the current turn to finish, then retry");
  EXPECT_THAT(ctrl->Calls(), ::testing::Not(::testing::Contains("ReloadCommands")));
  ctrl->SetBusy(false);
  EXPECT_FALSE(app_->ReloadCommands());
  auto views = ctrl->Views();
  views.reloadCommandsErr = base::NewError("load commands: denied");
  ctrl->ScriptViews(views);
  EXPECT_EQ(app_->ReloadCommands().Message(), "load commands: denied");
  const std::vector<std::string> calls = ctrl->Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "ReloadCommands"), 2);
}

TEST_F(SkillFoldersTest, FolderPickers) {
  // Before start-up no dialog opens.
  EXPECT_EQ(app_->PickSkillFolder().value(), "");
  EXPECT_EQ(app_->PickPluginFolder().value(), "");
  EXPECT_TRUE(shell_->FolderDialogs().empty());
  Start();
  const std::string skills = tmp_ + "/picked";
  Write(skills + "/one/SKILL.md", "---\nname: one\ndescription: d\n---\nbody");
  auto tab = BuiltTab();
  struct Case {
    std::string name;
    std::function<base::Result<std::string>()> pick;
    std::string answer, want;
  };
  const Case cases[] = {
      {"skill file", [&] { return app_->PickSkillFolder(); }, skills + "/one/SKILL.md", skills},
      {"skill folder", [&] { return app_->PickSkillFolder(); }, skills + "/one", skills},
      {"skills cancelled", [&] { return app_->PickSkillFolder(); }, "", ""},
      {"plugin", [&] { return app_->PickPluginFolder(); }, skills + "/one/./x/../",
       skills + "/one"},
      {"plugin file kept", [&] { return app_->PickPluginFolder(); }, skills + "/one/SKILL.md",
       skills + "/one/SKILL.md"},
      {"plugin cancelled", [&] { return app_->PickPluginFolder(); }, "", ""},
  };
  for (const Case& c : cases) {
    shell_->SetFolderAnswer(c.answer);
    auto got = c.pick();
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  const auto dialogs = shell_->FolderDialogs();
  ASSERT_EQ(dialogs.size(), 6u);
  EXPECT_EQ(dialogs[0].title, "Choose skills folder");
  EXPECT_EQ(dialogs[3].title, "Choose plugin folder");
  for (const auto& d : dialogs) EXPECT_EQ(d.defaultDirectory, work_) << d.title;
  shell_->SetFolderAnswer("", base::NewError("dialog failed"));
  EXPECT_EQ(app_->PickSkillFolder().error().Message(), "dialog failed");
  EXPECT_EQ(app_->PickPluginFolder().error().Message(), "dialog failed");
  (void)tab;
}

}  // namespace
}  // namespace kestovan::desktop
