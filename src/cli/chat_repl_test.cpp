// The chat's rebuild function over real controllers (the builder replaced by one that assembles
// them here), and the native-scrollback preparation.
#include "cli/chat_repl.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "cli/chat_testing.h"
#include "control/controller.h"
#include "provider/openai/openai.h"
#include "session/session.h"
#include "testsupport/temp_dir.h"
#include "testsupport/text.h"
#include "tool/registry.h"

namespace kestovan::cli {
namespace {

namespace fs = std::filesystem;

using testing::message;

// Replaces the process's controller builder with build, which assembles a real controller around a
// provider that is never contacted. A test calls build directly for the first controller, then
// goes through the function from newChatRebuild, which ends up in build again. seen_ records the
// options of each call and built_ holds each controller made, so a test can check both what a
// rebuild asked for and what the new controller took over. Sessions are saved under a temporary
// folder.
class ChatReplTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_builder_ = controllerBuilder();
    // The lambda captures this fixture, so the saved builder has to be put back in TearDown;
    // otherwise a later build would call into a destroyed object.
    controllerBuilder() = [this](const base::Context&, boot::Options o) {
      return build(std::move(o));
    };
  }
  void TearDown() override {
    // The rebuild function does not close the controller it replaces, so the fixture closes each
    // one it made, while the temporary folder still exists.
    for (auto& c : built_) c->Close();
    controllerBuilder() = saved_builder_;
  }

  // A controller whose conversation starts with the system prompt of its build.
  base::Result<std::shared_ptr<control::Controller>> build(boot::Options o) {
    // Recorded before the refusal check, so a refused build leaves its options here too, but no
    // controller in built_.
    seen_.push_back(o);
    if (fail_) return base::Fail(base::NewError("build refused"));
    provider::Config cfg;
    cfg.Name = "acme";
    cfg.BaseURL = "http://127.0.0.1:9/v1";  // never asked
    cfg.Model = o.Model;
    auto prov = *provider::openai::New(cfg, {});
    auto s = std::make_shared<session::Session>();
    // The prompt names the model, which lets a test tell whose system message ended up in front of
    // a carried conversation.
    s->Replace(std::vector<provider::Message>{message("system", "prompt of " + o.Model)});
    auto sink = event::Sync(o.Sink);
    auto ag = agent::New(prov, tool::NewRegistry(), s, sink, agent::Options{});
    control::Parts p;
    p.Runner = ag;
    p.Executor = ag;
    p.Sink = sink;
    // The label and the session folder feed the rebuild function: given an empty path, it makes a
    // new one in this folder from the label, which is why the path of the m2 controller contains
    // "m2".
    p.Label = o.Model;
    p.SessionDir = dir_ / "sessions";
    auto ctl = control::New(std::move(p));
    built_.push_back(ctl);
    return ctl;
  }

  // Declared before built_ and so destroyed after it: the folder outlasts the fixture's references
  // to the controllers.
  testsupport::TempDir dir_{"kestovan-chat-repl-"};
  std::vector<boot::Options> seen_;
  std::vector<std::shared_ptr<control::Controller>> built_;
  bool fail_ = false;
  ControllerBuilder saved_builder_;
};

TEST_F(ChatReplTest, RebuildCarriesTheConversationGrantsAndModes) {
  fs::create_directories(dir_ / "sessions");
  auto overrides = std::make_shared<cliBuildOverrides>();
  // A starting value that the first rebuild must replace: its "high" is written back into these
  // shared overrides.
  overrides->Effort = "low";
  auto rebuild = newChatRebuild(chatRebuildState{
      .ctx = base::Background(), .max_steps = 7, .sink = nullptr, .overrides = overrides});

  // This direct call fills seen_[0], so the first rebuild is seen_[1] and the second seen_[2].
  auto first = build(boot::Options{.Model = "m1"});
  ASSERT_TRUE(first);
  const control::SessionAuthorizations grants{{"Bash(git status)"}, {"ls"}};
  (*first)->RestoreSessionAuthorizations(grants);

  const std::vector<provider::Message> carried{
      message("system", "prompt of m1"), message("user", "hi"), message("assistant", "hello")};
  // The path argument is empty, so a new one must be made. The carried system message is replaced
  // rather than added to, which keeps the history at three messages.
  auto next = rebuild(controllerBuildSpec{.ModelRef = "m2",
                                          .RuntimeProfile = "economy",
                                          .ToolApprovalMode = "auto",
                                          .PlanMode = true,
                                          .EffortOverride = "high"},
                      carried, "", *first);
  ASSERT_TRUE(next) << next.error().Message();
  ASSERT_EQ(seen_.size(), 2u);
  EXPECT_EQ(seen_[1].Model, "m2");
  EXPECT_EQ(seen_[1].TokenMode, "economy");
  EXPECT_EQ(seen_[1].MaxSteps, 7);
  EXPECT_EQ(seen_[1].EffortOverride, std::optional<std::string>("high"));
  EXPECT_NE(seen_[1].Stderr, nullptr);  // quiet: warnings never reach the screen

  auto& ctl = **next;
  const std::vector<provider::Message> history = ctl.History().get();
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[0].Content, "prompt of m2");  // the new runtime's prompt wins
  EXPECT_EQ(history[1].Content, "hi");
  EXPECT_EQ(ctl.SessionAuthorizations(), grants);
  EXPECT_TRUE(ctl.PlanMode());
  EXPECT_EQ(ctl.ToolApprovalMode(), "auto");
  // A fresh path in the session folder, named from the label, saved at once.
  const std::string path = ctl.SessionPath();
  EXPECT_EQ(fs::path(path).parent_path(), fs::path(dir_ / "sessions"));
  EXPECT_NE(path.find("m2"), std::string::npos) << path;
  EXPECT_NE(testsupport::FileText(path).find("hello"), std::string::npos);

  // The effort override stays for later switches; a carried conversation without a system
  // message gets the new one in front; the given path is used.
  const std::string given = dir_ / "sessions/given.jsonl";
  // No effort is requested here, so the "high" seen below can only come from the shared overrides.
  // One carried user message plus the inserted system prompt makes two.
  auto third = rebuild(controllerBuildSpec{.ModelRef = "m3", .RuntimeProfile = "full"},
                       {message("user", "only")}, given, *next);
  ASSERT_TRUE(third) << third.error().Message();
  EXPECT_EQ(seen_[2].EffortOverride, std::optional<std::string>("high"));
  const std::vector<provider::Message> h3 = (*third)->History().get();
  ASSERT_EQ(h3.size(), 2u);
  EXPECT_EQ(h3[0].Content, "prompt of m3");
  EXPECT_EQ(h3[1].Content, "only");
  // Plan mode was on in the previous controller but is not requested here: modes come from the
  // request and are not inherited, unlike the session grants.
  EXPECT_FALSE((*third)->PlanMode());
  EXPECT_EQ((*third)->ToolApprovalMode(), (*first)->ToolApprovalMode());  // empty: build default
  EXPECT_TRUE(fs::exists(given));

  fail_ = true;
  // A refused build returns before any history, path or grant is handed over, and its error comes
  // through with the text unchanged.
  auto refused = rebuild(controllerBuildSpec{.ModelRef = "m4"}, {}, "", *third);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "build refused");
}

TEST_F(ChatReplTest, NativeScrollbackStartsAtTheBottomOfAnEmptyTerminal) {
  const std::string path = dir_ / "out";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // Both calls write through one descriptor, so the file holds their bytes one after the other:
  // the clearing sequence with three line feeds, then the same sequence with none, as zero rows
  // add nothing.
  prepareNativeScrollback(fd, 3);
  prepareNativeScrollback(fd, 0);
  ::close(fd);
  EXPECT_EQ(testsupport::FileText(path), "\x1b[3J\x1b[2J\x1b[H\n\n\n\x1b[3J\x1b[2J\x1b[H");
}

}  // namespace
}  // namespace kestovan::cli
