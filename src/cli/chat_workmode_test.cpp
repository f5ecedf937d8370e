/*
 * Covers work modes from the parser and the rendered list up to the chat command and its argument
 * completion. The command tests share a fixture whose chat gets a fake build function, which
 * records each requested spec and either returns a second controller or fails. A switch takes two
 * steps: the command leaves a switch pending and returns a build command, then running that
 * command and feeding its messages to the chat's Update completes or abandons it. The tests check
 * the state after each step, and compare transcript text with its ANSI styling stripped.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/chat_testing.h"
#include "cli/chat_tui.h"
#include "cli/pickers.h"
#include "control/completion.h"
#include "control/controller_testing.h"
#include "i18n/i18n.h"
#include "tui/style.h"

namespace kestovan::cli {
namespace {

using testing::runFuncs;
using testing::sizedChat;
using Lines = std::vector<std::string>;

// The nullopt rows matter as much as the accepted ones: they keep the command's vocabulary
// narrower than that of the runtime profile.
TEST(WorkModeTest, ParseAcceptsTheThreeNamesAndFull) {
  struct tc {
    std::string word;
    std::optional<std::string> profile;
  };
  for (const tc& c : std::vector<tc>{{"economy", "economy"},
                                     {"balanced", "full"},
                                     {"full", "full"},
                                     {"DELIVERY", "delivery"},
                                     {" Economy ", "economy"},
                                     // Words the runtime profile understands are not names here.
                                     {"eco", std::nullopt},
                                     {"quality", std::nullopt},
                                     {"", std::nullopt}}) {
    EXPECT_EQ(parseWorkMode(c.word), c.profile) << c.word;
  }
}

TEST(WorkModeTest, ListCutsDescriptionsToTheWidth) {
  // Without colours the rendered text carries no escape sequences and can be compared literally.
  tui::SetColorProfile(tui::ColorProfile::kNone);
  // 40 columns: 40 - 10 - 3 = 27 cells; the current row also loses "  current" (9).
  EXPECT_EQ(renderWorkModes(40, "delivery"),
            "work modes (current: delivery)\n"
            "  economy    lower token use; optional …\n"
            "  balanced   full tool surface; model d…\n"
            "  delivery   complete, verifie…  current\n"
            "  switch with /work-mode economy|balanced|delivery (/profile is an alias)");
  // A profile never set is balanced; a width of 0 counts as 80.
  const std::vector<std::string> rows = tui::SplitLines(renderWorkModes(0, ""));
  // The header, three modes and the closing hint; the assertion also guards the indexing below.
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0], "work modes (current: balanced)");
  // At 80 columns the current row has 80 - 10 - 9 - 3 = 58 cells, enough for this 56-cell
  // description to stay uncut.
  EXPECT_EQ(rows[2],
            "  balanced   full tool surface; model decides how much work is needed  current");
  EXPECT_EQ(rows[1], "  economy    lower token use; optional tool sources connect on demand");
}

class WorkModeCommandTest : public ::testing::Test {
 protected:
  std::unique_ptr<chatTUI> chat() {
    auto m = sizedChat(d_.Build(), 100, 30);
    m->modelRef = "a/m1";
    // The lambda captures the fixture, so fail_ and next_ are read when a build runs; a test may
    // set fail_ after creating the chat.
    m->buildController = [this](const controllerBuildSpec& spec, std::vector<provider::Message>,
                                std::string, std::shared_ptr<control::SessionAPI>)
        -> base::Result<std::shared_ptr<control::SessionAPI>> {
      builds_.push_back(spec);
      if (fail_) return base::Fail(base::NewError("no vendor"));
      return std::shared_ptr<control::SessionAPI>(next_.Build());
    };
    return m;
  }
  // Calls the handler directly, so no echo of the typed line appears, and returns only the blocks
  // added by this call. The build command is handed out through cmd without being run.
  static std::vector<std::string> run(chatTUI& m, std::string_view line, tui::Cmd* cmd = nullptr) {
    const size_t from = m.transcript.size();
    tui::Cmd c = m.runWorkModeCommand(line);
    if (cmd) *cmd = c;
    std::vector<std::string> out;
    for (size_t i = from; i < m.transcript.size(); ++i) {
      out.push_back(tui::StripAnsi(m.transcript[i]));
    }
    return out;
  }
  // Runs the build command and passes each resulting message to Update, which is where the switch
  // takes effect or its failure is reported.
  static std::vector<std::string> apply(chatTUI& m, const tui::Cmd& build) {
    const size_t from = m.transcript.size();
    for (const auto& msg : runFuncs(build)) m.Update(msg);
    std::vector<std::string> out;
    for (size_t i = from; i < m.transcript.size(); ++i) {
      out.push_back(tui::StripAnsi(m.transcript[i]));
    }
    return out;
  }

  // Builds the controller the chat starts with; next_ builds the one that replaces it.
  control::ControllerDriver d_;
  control::ControllerDriver next_;
  std::vector<controllerBuildSpec> builds_;
  bool fail_ = false;
};

TEST_F(WorkModeCommandTest, ProfileAndWorkModeSwitchAlike) {
  for (std::string command : {"/work-mode", "/profile"}) {
    // Both rounds share the fixture, so specs left from the first would spoil the count below.
    builds_.clear();
    auto m = chat();
    // The capital letter shows that the name is matched without regard to case while the echo
    // keeps it as typed.
    const std::string line = command + " Delivery";
    // Through the chat's dispatcher: the alias reaches the same handler, echoed as typed.
    const size_t from = m->transcript.size();
    tui::Cmd build = m->runSlashCommand(line);
    Lines shown;
    for (size_t i = from; i < m->transcript.size(); ++i) {
      shown.push_back(tui::StripAnsi(m->transcript[i]));
    }
    EXPECT_EQ(shown, (Lines{"  › " + line, "  · switching work mode to delivery…"}));
    // The switch is already pending although the build command has not run yet.
    ASSERT_TRUE(m->modelSwitchPending);
    EXPECT_EQ(apply(*m, build),
              Lines{"  · work mode switched to delivery (conversation carried over; prompt cache "
                    "resets)"});
    ASSERT_EQ(builds_.size(), 1u) << command;
    EXPECT_EQ(builds_[0].ModelRef, "a/m1");
    EXPECT_EQ(builds_[0].RuntimeProfile, "delivery");
    // A work mode switch leaves the effort setting out of the build spec.
    EXPECT_FALSE(builds_[0].EffortOverride);
    EXPECT_EQ(m->runtimeProfile, "delivery");
    EXPECT_FALSE(m->modelSwitchPending);
    // The replaced controller is kept in this list after the switch instead of being dropped at
    // once.
    EXPECT_EQ(m->oldControllers.size(), 1u);
  }
}

TEST_F(WorkModeCommandTest, AlreadyOnListAndFailedBuild) {
  auto m = chat();
  // A profile never set is balanced, and "full" names it too.
  for (std::string line : {"/work-mode balanced", "/work-mode full"}) {
    // The notice uses the display name, so "full" is answered with "balanced" as well.
    EXPECT_EQ(run(*m, line), Lines{"  · work mode is already balanced"}) << line;
  }
  EXPECT_FALSE(m->modelSwitchPending);
  EXPECT_TRUE(builds_.empty());

  // The bare command lists the modes as one plain block, neither dimmed nor prefixed.
  const size_t before = m->transcript.size();
  auto lines = run(*m, "/work-mode");
  // All rows of the list share a single transcript entry, which is why its text is checked by
  // prefix.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("work modes (current: balanced)\n")) << lines[0];
  EXPECT_EQ(m->transcriptSources[before].kind, transcriptSourceNone);

  fail_ = true;
  tui::Cmd build;
  run(*m, "/work-mode economy", &build);
  EXPECT_EQ(apply(*m, build), Lines{"  · work-mode: no vendor"});
  // After a failed build the profile is still unset, the original controller is still in place and
  // no switch is pending, so another attempt is possible.
  EXPECT_EQ(m->runtimeProfile, "");
  EXPECT_EQ(m->ctrl, d_.ctl);
  EXPECT_FALSE(m->modelSwitchPending);
}

TEST_F(WorkModeCommandTest, CompletionOffersTheFirstArgumentOnly) {
  auto m = chat();
  // Set directly, without a switch, because completion only reads this field to choose which row
  // to mark.
  m->runtimeProfile = "economy";
  const std::string economyHint =
      "current · lower token use; optional tool sources connect on demand";
  struct tc {
    std::string input;
    std::vector<std::string> labels;
    size_t offset;
  };
  // The offset is where the last word starts: "/work-mode delivery " is 10 + 1 + 8 + 1 = 20
  // characters long. It stays 0 when the text is not a work mode command followed by a blank.
  for (const tc& c : std::vector<tc>{{"/work-mode d", {"delivery"}, 11},
                                     {"/work-mode D", {"delivery"}, 11},
                                     {"/profile ", {"economy", "balanced", "delivery"}, 9},
                                     {"/work-mode\tb", {"balanced"}, 11},
                                     {"/work-mode delivery x", {}, 20},
                                     {"/work-mode x", {}, 11},
                                     {"/work-mode", {}, 0},
                                     {"/work-modes e", {}, 0}}) {
    control::SlashCompletion got = m->workModeArgItemsFor(c.input);
    std::vector<std::string> labels;
    for (const auto& item : got.Items) {
      labels.push_back(item.Label);
      EXPECT_EQ(item.Insert, item.Label);
      // A mode name is a final choice, with no further level of completion below it.
      EXPECT_FALSE(item.Descend);
    }
    EXPECT_EQ(labels, c.labels) << c.input;
    EXPECT_EQ(got.ReplaceOffset, c.offset) << c.input;
  }
  control::SlashCompletion all = m->workModeArgItemsFor("/profile ");
  ASSERT_EQ(all.Items.size(), 3u);
  EXPECT_EQ(all.Items[0].Hint, economyHint);
  // A mode that is not current shows its bare description, without the "current · " prefix.
  EXPECT_EQ(all.Items[2].Hint, "complete, verified delivery; stronger skill and plugin use");
}

}  // namespace
}  // namespace kestovan::cli
