// Work modes and toggles: the Shift+Tab cycle, the "yolo" toggle, the shortcut layout, the
// verbose preference and where it is saved, and the mouse-capture toggle.
#include <gtest/gtest.h>

#include <any>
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
#include "config/config.h"
#include "config/load/load_edit.h"
#include "control/controller.h"
#include "control/controller_testing.h"
#include "testsupport/temp_dir.h"
#include "tui/style.h"

namespace kestovan::cli {
namespace {

namespace fs = std::filesystem;
using testing::countContaining;
using testing::key;
using testing::leaves;
using testing::sizedChat;
using CmdKind = tui::Cmd::Kind;

class ChatModesTest : public ::testing::Test {
 protected:
  control::ControllerDriver d;
};

TEST_F(ChatModesTest, ShiftTabCyclesAskAutoPlan) {
  struct step {
    std::string mode;
    bool plan;
  };
  struct tc {
    std::string start;
    bool startPlan;
    std::vector<step> after;  // after each press
  };
  for (const tc& c : std::vector<tc>{
           {"ask", false, {{"auto", false}, {"ask", true}, {"ask", false}, {"auto", false}}},
           {"dontAsk", false, {{"ask", false}}},
           {"auto", true, {{"ask", false}}},
           {"yolo", false, {{"yolo", false}}},
           {"yolo", true, {{"yolo", true}}},
       }) {
    control::ControllerDriver drv;
    auto m = sizedChat(drv.Build(), 80, 24);
    m->ctrl->SetToolApprovalMode(c.start);
    m->planMode = c.startPlan;
    m->ctrl->SetPlanMode(c.startPlan);
    for (size_t i = 0; i < c.after.size(); i++) {
      m->Update(key("shift+tab"));
      EXPECT_EQ(m->ctrl->ToolApprovalMode(), c.after[i].mode) << c.start << " press " << i + 1;
      EXPECT_EQ(m->planMode, c.after[i].plan) << c.start << " press " << i + 1;
      EXPECT_EQ(m->ctrl->PlanMode(), c.after[i].plan) << c.start << " press " << i + 1;
    }
  }
}

TEST_F(ChatModesTest, EnteringPlanModeEndsTheGoalAndARunningTurnDoesNotBlockTheKeys) {
  auto m = sizedChat(d.Build(), 80, 24);
  m->ctrl->SetToolApprovalMode("auto");
  m->ctrl->SetGoal("ship the release");
  ASSERT_FALSE(m->ctrl->Goal().empty());
  m->state = stateRunning;
  m->Update(key("shift+tab"));
  EXPECT_TRUE(m->planMode);
  EXPECT_EQ(m->ctrl->Goal(), "");
  m->Update(key("ctrl+y"));
  EXPECT_EQ(m->ctrl->ToolApprovalMode(), "yolo");
  EXPECT_TRUE(m->planMode);  // "yolo" combines with plan mode
}

TEST_F(ChatModesTest, CtrlYRemembersTheModeItReplaced) {
  struct tc {
    std::string start;
    std::string back;
  };
  for (const tc& c : std::vector<tc>{{"auto", "auto"}, {"ask", "ask"}, {"dontAsk", "ask"}}) {
    control::ControllerDriver drv;
    auto m = sizedChat(drv.Build(), 80, 24);
    m->ctrl->SetToolApprovalMode(c.start);
    m->Update(key("ctrl+y"));
    EXPECT_EQ(m->ctrl->ToolApprovalMode(), "yolo") << c.start;
    m->Update(key(c.start == "ask" ? "meta+y" : "ctrl+y"));
    EXPECT_EQ(m->ctrl->ToolApprovalMode(), c.back) << c.start;
    EXPECT_EQ(m->yoloRestoreToolApprovalMode, "") << c.start;
  }
  // "yolo" set in another way is switched off to "ask".
  auto m = sizedChat(d.Build(), 80, 24);
  m->ctrl->SetToolApprovalMode("yolo");
  m->Update(key("ctrl+y"));
  EXPECT_EQ(m->ctrl->ToolApprovalMode(), "ask");
}

TEST(ChatModesNoControllerTest, TogglesWithoutAControllerDoNothing) {
  auto m = sizedChat(nullptr, 80, 24);
  m->Update(key("shift+tab"));
  m->Update(key("ctrl+y"));
  EXPECT_FALSE(m->planMode);
  EXPECT_EQ(m->yoloRestoreToolApprovalMode, "");
}

TEST(ChatModesNoControllerTest, ShortcutLayoutFollowsTheConfiguration) {
  auto m = sizedChat(nullptr, 80, 24);
  EXPECT_FALSE(m->desktopShortcutLayout());
  for (const auto& [value, desktop] : std::vector<std::pair<std::string, bool>>{{"desktop", true},
                                                                                {" Dual ", true},
                                                                                {"dual-axis", true},
                                                                                {"classic", false},
                                                                                {"", false}}) {
    auto cfg = std::make_shared<config::Config>(config::Default());
    cfg->ui.shortcut_layout = value;
    m->cfg = cfg;
    EXPECT_EQ(m->desktopShortcutLayout(), desktop) << value;
  }
}

TEST(ChatModesNoControllerTest, MouseToggleClearsSelectionsAndSaysWhichWay) {
  auto m = sizedChat(nullptr, 80, 24);
  m->sel = selection{true, selPos{0, 0}, selPos{0, 3}};
  m->input.SetValue("abc");
  m->composerSel = composerSelection{true, charPos(0), charPos(2), "abc"};
  m->scrollbarDrag = true;
  m->autoScroll = true;
  m->toggleMouseCapture();
  EXPECT_TRUE(m->mouseCaptureOff);
  EXPECT_FALSE(m->sel.active);
  EXPECT_FALSE(m->composerSel.active);
  EXPECT_FALSE(m->scrollbarDrag);
  EXPECT_FALSE(m->autoScroll);
  EXPECT_EQ(countContaining(m->transcript, "mouse capture off"), 1);
  m->toggleMouseCapture();
  EXPECT_FALSE(m->mouseCaptureOff);
  EXPECT_EQ(countContaining(m->transcript, "mouse capture on"), 1);
}

// A working folder and a program home of their own: the verbose preference's target is decided
// by what exists there.
class ChatVerboseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(Workspace());
    old_cwd_ = fs::current_path();
    fs::current_path(Workspace());
    env_.emplace(
        std::map<std::string, std::string>{{"KESTOVAN_HOME", Home()}, {"HOME", dir_ / "user"}});
  }
  void TearDown() override {
    env_.reset();
    fs::current_path(old_cwd_);
  }
  std::string Workspace() const { return dir_ / "ws"; }
  std::string Home() const { return dir_ / "home"; }
  std::string ProjectFile() const { return dir_ / "ws/kestovan.toml"; }
  std::string UserFile() const { return dir_ / "home/config.toml"; }
  static void write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
  }

  // Ctrl+O on an idle chat with a loaded configuration; the save's message, handled.
  verboseSavedMsg toggle(chatTUI& m) {
    tui::Cmd cmd = m.Update(key("ctrl+o"));
    std::vector<tui::Cmd> funcs;
    for (const auto& l : leaves(cmd)) {
      if (l.kind() == CmdKind::kFunc) funcs.push_back(l);
    }
    EXPECT_EQ(funcs.size(), 1u);
    if (funcs.empty()) return {};
    tui::Msg msg = funcs[0].fn()(base::Background());
    const auto* saved = std::any_cast<verboseSavedMsg>(&msg);
    EXPECT_NE(saved, nullptr);
    if (saved == nullptr) return {};
    m.Update(msg);
    return *saved;
  }

  testsupport::TempDir dir_;
  fs::path old_cwd_;
  std::optional<base::env::ScopedOverride> env_;
};

TEST_F(ChatVerboseTest, ThePreferenceGoesToTheFileThatAppliesNeverToANewProjectFile) {
  enum target { project, user };
  struct tc {
    const char* name;
    bool projectExists;
    bool userExists;
    target want;
  };
  for (const tc& c : std::vector<tc>{
           {"project file present", true, true, project},
           {"only the user file", false, true, user},
           {"neither", false, false, user},
       }) {
    // The working folder itself stays: it is the process's current folder.
    fs::remove(ProjectFile());
    fs::remove_all(Home());
    if (c.projectExists) write(ProjectFile(), "[ui]\ntheme = \"dark\"\n");
    if (c.userExists) write(UserFile(), "[ui]\ntheme = \"light\"\n");

    auto m = sizedChat(nullptr, 80, 24);
    m->cfg = std::make_shared<config::Config>(config::Default());
    verboseSavedMsg saved = toggle(*m);
    EXPECT_FALSE(saved.err) << c.name << ": " << saved.err.Message();
    EXPECT_TRUE(m->showReasoning) << c.name;
    EXPECT_TRUE(m->cfg->ui.show_reasoning) << c.name;
    EXPECT_EQ(countContaining(m->transcript, "verbose on — thinking text will be shown"), 1)
        << c.name;

    const std::string written = c.want == project ? ProjectFile() : UserFile();
    ASSERT_TRUE(fs::exists(written)) << c.name;
    EXPECT_TRUE(config::LoadForEdit(written).ui.show_reasoning) << c.name;
    if (c.want == project) {
      EXPECT_FALSE(config::LoadForEdit(UserFile()).ui.show_reasoning) << c.name;
    } else {
      EXPECT_EQ(fs::exists(ProjectFile()), c.projectExists) << c.name;
    }
  }
}

TEST_F(ChatVerboseTest, AFailedSaveKeepsTheToggleAndSaysSo) {
  write(ProjectFile(), "[ui\nbroken");
  auto m = sizedChat(nullptr, 80, 24);
  m->cfg = std::make_shared<config::Config>(config::Default());
  verboseSavedMsg saved = toggle(*m);
  EXPECT_TRUE(saved.err);
  EXPECT_TRUE(m->showReasoning);
  EXPECT_EQ(countContaining(m->transcript, "preference was not saved: "), 1);
  EXPECT_EQ(countContaining(m->transcript, "verbose on"), 1);
  std::ifstream in(ProjectFile());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "[ui\nbroken");
}

TEST_F(ChatVerboseTest, WhileRunningCtrlOFlipsWithoutANotice) {
  auto m = sizedChat(nullptr, 80, 24);
  m->cfg = std::make_shared<config::Config>(config::Default());
  m->state = stateRunning;
  size_t blocks = m->transcript.size();
  verboseSavedMsg saved = toggle(*m);
  EXPECT_FALSE(saved.report);
  EXPECT_TRUE(m->showReasoning);
  EXPECT_EQ(m->transcript.size(), blocks);
  EXPECT_TRUE(config::LoadForEdit(UserFile()).ui.show_reasoning);

  // Without a configuration only the display flips, and an idle toggle tells so at once.
  auto bare = sizedChat(nullptr, 80, 24);
  EXPECT_EQ(testing::countKind(bare->Update(key("ctrl+o")), CmdKind::kFunc), 0);
  EXPECT_TRUE(bare->showReasoning);
  EXPECT_EQ(countContaining(bare->transcript, "verbose on"), 1);
  bare->Update(key("ctrl+o"));
  EXPECT_EQ(countContaining(bare->transcript, "verbose off — thinking text will stay collapsed"),
            1);
}

}  // namespace
}  // namespace kestovan::cli
