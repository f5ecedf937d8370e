/*
 * Drives target resolution, the language menu, the wizard and the session picker with a ScriptedIO
 * in place of a terminal. The fixture points the home variables at a temporary folder and sets the
 * interface to English, so the paths and exact messages compared here do not depend on the
 * machine. Menu answers are queued before the call; once the queue is empty the next menu counts
 * as cancelled, which is how several flows end. The tests then compare the recorded menus, the
 * output streams, the returned code and the files on disk.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/env.h"
#include "cli/select.h"
#include "cli/session_testing.h"
#include "cli/setup.h"
#include "cli/setup_testing.h"
#include "i18n/i18n.h"
#include "session/list.h"
#include "session/meta.h"
#include "testsupport/temp_dir.h"
#include "testsupport/text.h"

namespace kestovan::cli {
namespace {

namespace fs = std::filesystem;
using testsupport::FileText;

using testing::ScriptedIO;
using testing::scriptedMenu;

std::vector<std::string> names(const std::vector<menuItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item.name);
  return out;
}

class SetupWizardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.emplace(std::map<std::string, std::string>{{"KESTOVAN_HOME", home_.path()},
                                                    {"KESTOVAN_STATE_HOME", home_.path()},
                                                    {"HOME", home_.path()},
                                                    {"KESTOVAN_LANG", "en"}});
    i18n::DetectLanguage("en");
  }
  // The interface language outlives a test: one test leaves it at "zh", and without this reset
  // later English texts would not match.
  void TearDown() override { i18n::DetectLanguage("en"); }

  testsupport::TempDir home_;
  // Declared after home_, so it is destroyed first and the variables stop pointing at the folder
  // before the folder goes.
  std::optional<base::env::ScopedOverride> env_;
};

TEST_F(SetupWizardTest, TargetsFollowTheLastArgument) {
  const std::string user = home_ / "config.toml";
  const std::string credentials = home_ / ".env";
  struct targetCase {
    std::vector<std::string> args;
    std::string want;
  };
  // Each argument overwrites the one before it: "--local" then "other.toml" ends at "other.toml",
  // the reverse order at "kestovan.toml".
  for (const targetCase& c : std::vector<targetCase>{
           {{}, user},
           {{"--local"}, "kestovan.toml"},
           {{"-l"}, "kestovan.toml"},
           {{"custom/path.toml"}, "custom/path.toml"},
           {{"--local", "other.toml"}, "other.toml"},
           {{"other.toml", "-l"}, "kestovan.toml"},
       }) {
    auto [config_path, credentials_path] = resolveSetupTargets(c.args);
    EXPECT_EQ(config_path, c.want) << ::testing::PrintToString(c.args);
    EXPECT_EQ(credentials_path, credentials);
  }
}

TEST_F(SetupWizardTest, LanguageMenuPutsTheDetectedLanguageFirst) {
  // Only a detected "zh" swaps the two rows, so zh_TW.UTF-8 keeps English on top. Picking row 0
  // also checks that the returned code moves with its label.
  for (auto [lang, first, code] :
       {std::tuple{"en", "English", "en"}, std::tuple{"zh_CN.UTF-8", "中文 (简体)", "zh"},
        std::tuple{"zh_TW.UTF-8", "English", "en"}}) {
    base::env::ScopedOverride locale(std::map<std::string, std::string>{{"KESTOVAN_LANG", lang}});
    ScriptedIO s;
    s.menus = {scriptedMenu::Pick(0)};
    auto got = selectLanguage(s.io());
    ASSERT_TRUE(got) << lang;
    EXPECT_EQ(*got, code) << lang;
    ASSERT_EQ(s.shown.size(), 1u);
    EXPECT_EQ(s.shown[0].title, "Language · 语言");
    EXPECT_EQ(names(s.shown[0].items).front(), first) << lang;
    EXPECT_EQ(s.shown[0].items.size(), 2u);
  }
}

TEST_F(SetupWizardTest, CancelledLanguageMenuWritesNothing) {
  const std::string path = home_ / "config.toml";
  const std::string before = "language = \"en\"\n";
  std::ofstream(path) << before;
  ScriptedIO s;
  // No menu is queued, so the language menu itself is cancelled. The file is valid, otherwise the
  // run would stop earlier with a load error.
  EXPECT_EQ(interactiveSetupWith(s.io(), path, home_ / ".env"), 1);
  EXPECT_EQ(s.err.str(), "\nsetup cancelled.\n");
  EXPECT_EQ(s.out.str(), "");
  EXPECT_EQ(FileText(path), before);
  EXPECT_FALSE(fs::exists(home_ / ".env"));
}

TEST_F(SetupWizardTest, BrokenFileStopsTheWizardBeforeAnyMenu) {
  const std::string path = home_ / "config.toml";
  // Not valid TOML, so the strict load fails before selectLanguage is reached.
  std::ofstream(path) << "[[[broken\n";
  ScriptedIO s;
  EXPECT_EQ(interactiveSetupWith(s.io(), path, home_ / ".env"), 1);
  EXPECT_TRUE(s.err.str().starts_with("write config: ")) << s.err.str();
  EXPECT_TRUE(s.shown.empty());
  EXPECT_EQ(FileText(path), "[[[broken\n");
}

TEST_F(SetupWizardTest, ChosenLanguageSpeaksTheWelcomeAndTheManager) {
  ScriptedIO s;
  // Row 1 is Chinese because the fixture's English locale puts English first.
  s.menus = {scriptedMenu::Pick(1)};  // 中文 (简体); the manager's menu is then cancelled
  const std::string path = home_ / "config.toml";
  // The result 1 comes from the cancelled manager; by then the welcome box has already been
  // printed in the new language.
  EXPECT_EQ(interactiveSetupWith(s.io(), path, home_ / ".env"), 1);
  EXPECT_EQ(i18n::CurrentLanguage(), "zh");
  const std::string out = s.out.str();
  EXPECT_TRUE(out.starts_with("\n╭")) << out;
  EXPECT_NE(out.find("◆ 欢迎使用 kestovan"), std::string::npos) << out;
  EXPECT_NE(out.find(std::string(i18n::SimplifiedChinese().NoConfigYet)), std::string::npos);
  EXPECT_FALSE(fs::exists(path)) << "nothing is saved before the manager's save";
}

TEST_F(SetupWizardTest, SessionPickerShowsTenRowsOfTheNewest) {
  const std::string folder = home_ / "sessions";
  // More sessions than the picker's limit of ten rows, so the cut is exercised.
  for (int i = 0; i < 25; ++i) {
    testing::seedOneTurnSession(folder, "s" + std::to_string(i), "task " + std::to_string(i),
                                "done", "m");
  }
  // Expected rows are taken from this listing, so the picker's own listing must come back in the
  // same order.
  auto listed = session::ListSessions(folder);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 25u);
  // The newest one says nothing yet.
  ASSERT_FALSE(session::UpdateSessionMeta((*listed)[0].Path, "m", "", 1, false));

  ScriptedIO s;
  s.menus = {scriptedMenu::Pick(3)};
  auto [path, code] = selectSessionToResumeIn(s.io(), folder, true);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(path, (*listed)[3].Path);
  ASSERT_EQ(s.shown.size(), 1u);
  EXPECT_EQ(s.shown[0].title, "Resume which session?");
  const auto& rows = s.shown[0].items;
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_EQ(rows[0].desc, "1 turns · (no user message yet)");
  EXPECT_EQ(rows[3].desc, "1 turns · " + (*listed)[3].Preview);
  for (const auto& row : rows) {
    // The digits depend on the clock and time zone, so only the length and the separators are
    // checked.
    ASSERT_EQ(row.name.size(), 11u) << row.name;  // "MM-DD HH:MM"
    EXPECT_EQ(row.name[2], '-');
    EXPECT_EQ(row.name[5], ' ');
    EXPECT_EQ(row.name[8], ':');
  }

  ScriptedIO cancelled;
  // Nothing is queued here, so the menu fails with the cancel error, the one failure the picker
  // does not print.
  EXPECT_EQ(selectSessionToResumeIn(cancelled.io(), folder, true),
            std::make_pair(std::string(), 1));
  EXPECT_EQ(cancelled.err.str(), "") << "a cancelled picker says nothing";
}

TEST_F(SetupWizardTest, SessionPickerRefusesWithoutSessionsOrTerminal) {
  const std::string folder = home_ / "sessions";
  ScriptedIO none;
  // Passing true for the terminal shows that the refusal comes from the absent sessions alone.
  EXPECT_EQ(selectSessionToResumeIn(none.io(), folder, true).second, 1);
  EXPECT_EQ(none.err.str(), "no saved session to resume — start a new one with `kestovan`\n");

  testing::seedOneTurnSession(folder, "one", "hello", "hi", "m");
  ScriptedIO pipe;
  // With a session present the first check passes, and the missing terminal is what stops the call
  // before a menu is shown.
  EXPECT_EQ(selectSessionToResumeIn(pipe.io(), folder, false).second, 1);
  EXPECT_EQ(pipe.err.str(),
            "--resume needs an interactive terminal; pass --continue for the most recent "
            "session\n");
  EXPECT_TRUE(pipe.shown.empty());
}

}  // namespace
}  // namespace kestovan::cli
