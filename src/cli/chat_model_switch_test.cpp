// "/model" and "/provider" over a real controller, with the user configuration in a private home:
// the refusals, the default model written, the pickers and the switch they schedule.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "cli/chat_testing.h"
#include "cli/chat_tui.h"
#include "cli/cli_command_testing.h"
#include "cli/pickers.h"
#include "control/binding.h"
#include "control/controller_testing.h"
#include "testsupport/child.h"
#include "testsupport/text.h"
#include "tui/style.h"

namespace kestovan::cli {
namespace {

using testing::countContaining;
using testing::key;
using testing::runFuncs;
using testing::sizedChat;
using testsupport::FileText;
using testsupport::WriteFile;

// a: one chat model; b: two; c: only names that are no chat models; c1: one such name; d: the
// single-model form; x: needs a key it does not have.
constexpr const char* kProviders = R"(
[[providers]]
name = "a"
kind = "openai"
base_url = "http://127.0.0.1:9/v1"
models = ["m1"]

[[providers]]
name = "b"
kind = "anthropic"
base_url = "http://127.0.0.1:9/v1"
models = ["m2", "m3"]

[[providers]]
name = "c"
kind = "openai"
base_url = "http://127.0.0.1:9/v1"
models = ["text-embedding-3-small", "tts-1"]

[[providers]]
name = "c1"
kind = "openai"
base_url = "http://127.0.0.1:9/v1"
models = ["text-embedding-3-small"]

[[providers]]
name = "d"
kind = "openai"
base_url = "http://127.0.0.1:9/v1"
model = "solo"

[[providers]]
name = "x"
kind = "openai"
base_url = "https://models.example.invalid/v1"
api_key_env = "KESTOVAN_TEST_NO_SUCH_KEY"
models = ["xm"]
)";

// Two drivers take part: d builds the controller a chat starts with, and other supplies the one a
// switch yields. A switch has three stages the tests can look at apart: the slash command
// schedules it, runFuncs performs the build, and Update applies the resulting message.
class ModelSwitchTest : public testing::cliCommandFixture {
 protected:
  void SetUp() override {
    // The base fixture comes first, because the path written next is taken from its home().
    cliCommandFixture::SetUp();
    WriteFile(configPath(), kProviders);
  }

  // The notices print the path of the user configuration, so the tests also compare this string
  // with what the chat reports.
  std::string configPath() const { return home() + "/config.toml"; }

  // A chat on a over a real controller whose rebuilds are recorded and yield other's controller.
  std::unique_ptr<chatTUI> chat(std::string ref = "a/m1") {
    auto m = sizedChat(d.Build(), 100, 30);
    // The reference is set by hand and need not fit the controller. The active entry of the
    // pickers and the "already on" refusals are judged by this value alone.
    m->modelRef = std::move(ref);
    m->runtimeProfile = "economy";
    // Called when the scheduled command is run, not when the switch is scheduled. An empty specs
    // therefore proves that nothing was built. It captures the fixture, so it must not be used
    // after the test.
    m->buildController = [this](const controllerBuildSpec& spec,
                                std::vector<provider::Message> messages, std::string path,
                                std::shared_ptr<control::SessionAPI>)
        -> base::Result<std::shared_ptr<control::SessionAPI>> {
      specs.push_back(spec);
      carried.push_back(std::move(messages));
      carriedPaths.push_back(std::move(path));
      control::Parts p = other.Base();
      // A label found nowhere else, so that "switched to acme-2" can only speak of the new
      // controller.
      p.Label = "acme-2";
      return std::shared_ptr<control::SessionAPI>(other.Build(std::move(p)));
    };
    return m;
  }

  // The notices added since the transcript held from blocks, unstyled.
  static std::vector<std::string> noticesSince(const chatTUI& m, size_t from) {
    std::vector<std::string> out;
    for (size_t i = from; i < m.transcript.size(); ++i) {
      // The styling has to come off first, or its escape codes could stand before the prefix that
      // marks a notice.
      std::string t = tui::StripAnsi(m.transcript[i]);
      // Blocks without the prefix are no notices and are skipped. The length is taken from the
      // string because the dot is two bytes in UTF-8: the prefix is five bytes long, not four.
      if (t.starts_with("  · ")) out.push_back(t.substr(std::string("  · ").size()));
    }
    return out;
  }

  // Reads the full item list, not the part that a typed filter leaves.
  static std::vector<std::string> labels(const quickPicker& p) {
    std::vector<std::string> out;
    for (const auto& it : p.items) out.push_back(it.Label);
    return out;
  }

  control::ControllerDriver d;
  control::ControllerDriver other;
  // One entry for each build, in step with carried and carriedPaths. Some tests clear only this
  // one between rows, after which equal indexes no longer belong to the same build.
  std::vector<controllerBuildSpec> specs;
  std::vector<std::vector<provider::Message>> carried;
  std::vector<std::string> carriedPaths;
};

TEST_F(ModelSwitchTest, ListsUsableProvidersAndTheirChatModelsInFileOrder) {
  // c and c1 are missing because they have no chat model, x because its key is not set. d appears
  // through its single model.
  EXPECT_EQ(modelRefs(), (std::vector<std::string>{"a/m1", "b/m2", "b/m3", "d/solo"}));
  // Here c and c1 do appear: a provider needs only to be usable, not to have a chat model.
  EXPECT_EQ(providerNames(), (std::vector<std::string>{"a", "b", "c", "c1", "d"}));
}

TEST_F(ModelSwitchTest, RefusalsComeInOrderAndChangeNothing) {
  // The defaults describe a chat that could switch, so each row names only what stands in the way.
  struct refusalCase {
    const char* name;
    bool build = true;
    bool busy = false;
    bool pending = false;
    bool summarizing = false;
    std::string line;
    std::string want;
  };
  // Each of the first three rows also fulfils the conditions of the refusals after its own, so the
  // notice shows which check comes first. The first has no rebuild, is busy, is pending and names
  // the current model, yet reports only the missing rebuild. The last is answered in
  // switchToProvider: a's one model gives "a/m1", the current reference.
  const std::vector<refusalCase> cases = {
      {.name = "no rebuild beats the rest",
       .build = false,
       .busy = true,
       .pending = true,
       .line = "/model a/m1",
       .want = "model switching is unavailable in this session"},
      {.name = "busy beats pending and the same model",
       .busy = true,
       .pending = true,
       .line = "/model a/m1",
       .want = "finish or cancel active work and stop background jobs before switching models"},
      {.name = "pending beats the same model",
       .pending = true,
       .line = "/model a/m1",
       .want = "wait for the current runtime switch to finish"},
      {.name = "a rewind summary counts as pending",
       .summarizing = true,
       .line = "/model b/m2",
       .want = "wait for the current runtime switch to finish"},
      {.name = "the same model, checked last",
       .line = "/model a/m1 extra",
       .want = "already on a/m1"},
      {.name = "the provider's one model is the current one",
       .line = "/provider a",
       .want = "already using provider a"},
  };
  // Read once for all rows, since none of them may change the file.
  const std::string before = FileText(configPath());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = chat();
    if (!c.build) m->buildController = nullptr;
    // An open chooser is enough to make the chat count as busy.
    if (c.busy) m->chooser = std::make_shared<cli::chooser>();
    m->modelSwitchPending = c.pending;
    // The cancel function has nothing behind it: only the pointer being set matters here. It is
    // taken away again at the end of the row.
    if (c.summarizing) m->summarizing = std::make_shared<base::CancelFunc>();
    const size_t from = m->transcript.size();
    tui::Cmd cmd = m->runSlashCommand(c.line);
    EXPECT_FALSE(cmd);
    EXPECT_FALSE(m->pendingModelSwitch);
    EXPECT_EQ(m->modelRef, "a/m1");
    // The whole list is compared, so a second refusal or a notice about a written default would
    // fail too.
    EXPECT_EQ(noticesSince(*m, from), std::vector<std::string>{c.want});
    EXPECT_EQ(FileText(configPath()), before);  // nothing written
    m->summarizing.reset();
  }
  EXPECT_TRUE(specs.empty());
}

TEST_F(ModelSwitchTest, ASwitchWritesTheDefaultAndBuildsOverTheConversation) {
  auto m = chat();
  // AdoptHistory is called on the concrete controller, hence the cast. Passing the controller's
  // own session path keeps the session where it was.
  std::dynamic_pointer_cast<control::Controller>(m->ctrl)->AdoptHistory(
      {testing::message("system", "the prompt"), testing::message("user", "a question"),
       testing::message("assistant", "an answer")},
      m->ctrl->SessionPath());
  const size_t from = m->transcript.size();
  tui::Cmd cmd = m->runSlashCommand("/model b/m2 ignored");
  ASSERT_TRUE(cmd);
  EXPECT_TRUE(m->modelSwitchPending);
  // The order of the notices is the order of the steps: the default is written first, and the
  // switch is announced only after its preparation has succeeded.
  EXPECT_EQ(noticesSince(*m, from),
            (std::vector<std::string>{"model: persisted (ref=b/m2, path=" + configPath() + ")",
                                      "switching to b/m2…"}));
  EXPECT_NE(FileText(configPath()).find(R"(default_model = "b/m2")"), std::string::npos);
  EXPECT_EQ(m->modelRef, "a/m1");  // until the build reports

  // The profile at scheduling (which no other switch can change meanwhile), the modes read when
  // the build runs.
  m->runtimeProfile = "delivery";
  // Plan mode is turned on only after scheduling and is still expected in the spec. The profile
  // changed alongside it is not: the spec keeps "economy".
  m->ctrl->SetPlanMode(true);
  // Copied before the build, as a record of its own to hold against what the build receives.
  const std::vector<provider::Message> conversation = m->ctrl->History().get();
  const std::string sessionPath = m->ctrl->SessionPath();
  auto msgs = runFuncs(cmd);
  ASSERT_EQ(msgs.size(), 1u);
  ASSERT_EQ(specs.size(), 1u);
  // Guards the comparison after it, which two empty conversations would pass as well.
  EXPECT_FALSE(conversation.empty());
  EXPECT_EQ(carried[0], conversation);
  EXPECT_EQ(carriedPaths[0], sessionPath);
  EXPECT_EQ(specs[0].ModelRef, "b/m2");
  EXPECT_EQ(specs[0].RuntimeProfile, "economy");
  EXPECT_TRUE(specs[0].PlanMode);
  // Only this message completes the switch: it clears the pending flag and puts the new reference
  // and controller in place.
  m->Update(msgs[0]);
  EXPECT_FALSE(m->modelSwitchPending);
  EXPECT_EQ(m->modelRef, "b/m2");
  // The chat now holds the very controller that other built, not merely one like it.
  EXPECT_EQ(m->ctrl, other.ctl);
  EXPECT_EQ(m->runtimeProfile, "delivery");  // the message leaves the profile alone
  EXPECT_EQ(countContaining(m->transcript,
                            "switched to acme-2 (conversation carried over; prompt cache resets)"),
            1);
}

TEST_F(ModelSwitchTest, RefusedOrFailedWritesStillSwitch) {
  // Each row starts from its own user file, which must be the same, byte for byte, after the
  // command.
  struct writeCase {
    const char* name;
    std::string file;  // the user file before the command
    std::string line;
    std::string ref;
    std::string wantPrefix;
  };
  // In the first row the quotes keep "b/m 2" one word, and "extra" is dropped as a third. The
  // second row's prefix stops before the kind of failure, so it accepts a refused edit and a
  // failed save alike.
  const std::vector<writeCase> cases = {
      // Quotes group: the reference with its blank stays one word; nothing resolves it.
      {.name = "quoted reference",
       .file = kProviders,
       .line = R"(/model "b/m 2" extra)",
       .ref = "b/m 2",
       .wantPrefix = "model: persist refused: set default: no such model \"b/m 2\""},
      // A file that does not decode is never overwritten with defaults.
      {.name = "broken user file",
       .file = "default_model = [[\n",
       .line = "/model b/m2",
       .ref = "b/m2",
       .wantPrefix = "model: persist "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(configPath(), c.file);
    // Makes the count below that of this row's build alone.
    specs.clear();
    auto m = chat();
    const size_t from = m->transcript.size();
    tui::Cmd cmd = m->runSlashCommand(c.line);
    ASSERT_TRUE(cmd);
    const auto notices = noticesSince(*m, from);
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_TRUE(notices[0].starts_with(c.wantPrefix)) << notices[0];
    // The closing bracket is left out on purpose: a refusal ends right after the reference, while
    // a failed save goes on with the path.
    EXPECT_NE(notices[0].find("(ref=" + c.ref), std::string::npos) << notices[0];
    EXPECT_EQ(notices[1], "switching to " + c.ref + "…");
    EXPECT_EQ(FileText(configPath()), c.file);
    runFuncs(cmd);
    ASSERT_EQ(specs.size(), 1u);
    // The reference reaches the build just as it was typed, even though the configuration refused
    // it.
    EXPECT_EQ(specs[0].ModelRef, c.ref);
  }
}

TEST_F(ModelSwitchTest, PickersListTheirItemsWithTheActiveOnePreset) {
  auto m = chat("b/m3");
  m->runSlashCommand("/model");
  ASSERT_TRUE(m->quickPick);
  EXPECT_EQ(m->quickPick->kind, "model");
  EXPECT_EQ(m->quickPick->title, "Select model");
  // The references are a/m1, b/m2, b/m3 and d/solo, so the current one has index 2.
  EXPECT_EQ(m->quickPick->selected, 2);
  EXPECT_EQ(m->quickPick->items[2],
            (quickPickerItem{
                .ID = "b/m3", .Label = "b/m3", .Description = "Provider: b", .Status = "active"}));
  EXPECT_EQ(m->quickPick->items[0].Status, "");

  // Closed first, so that the picker found after the next command is surely the one it opened.
  m->quickPick.reset();
  m->runSlashCommand("/provider");
  ASSERT_TRUE(m->quickPick);
  EXPECT_EQ(m->quickPick->kind, "provider");
  EXPECT_EQ(m->quickPick->title, "Select provider");
  EXPECT_EQ(labels(*m->quickPick), (std::vector<std::string>{"a", "b", "c", "c1", "d"}));
  std::vector<std::string> descriptions;
  for (const auto& it : m->quickPick->items) descriptions.push_back(it.Description);
  // Names that are no chat models still count; the single-model form counts one.
  EXPECT_EQ(descriptions, (std::vector<std::string>{"openai · 1 model(s)", "anthropic · 2 model(s)",
                                                    "openai · 2 model(s)", "openai · 1 model(s)",
                                                    "openai · 1 model(s)"}));
  // "b/m3" is cut at its slash to "b", the second provider in the file.
  EXPECT_EQ(m->quickPick->selected, 1);
  EXPECT_EQ(m->quickPick->items[1].Status, "active");
  // The styling is removed because escape codes inside the title could break up the text searched
  // for.
  EXPECT_NE(tui::StripAnsi(m->renderQuickPicker()).find("Select provider"), std::string::npos);

  // Nothing active: the first item.
  auto fresh = chat("elsewhere/m");
  fresh->runSlashCommand("/model");
  ASSERT_TRUE(fresh->quickPick);
  EXPECT_EQ(fresh->quickPick->selected, 0);
}

TEST_F(ModelSwitchTest, ProviderSwitchByName) {
  // An empty notice is not checked. An empty switchedTo means that no switch may be scheduled, and
  // empty pickLabels mean that no picker may open.
  struct providerCase {
    std::string name;
    std::string notice;                   // the notice, when one
    std::string switchedTo;               // the reference a switch was scheduled for
    std::vector<std::string> pickLabels;  // the provider's model picker, when it opened
  };
  // The number of models decides: one is switched to at once, several open a picker. c has no chat
  // model, so both of its listed names are offered instead. The user file is not restored between
  // rows, but no row depends on the default that an earlier one wrote.
  const std::vector<providerCase> cases = {
      {.name = "d", .switchedTo = "d/solo"},
      {.name = "c1", .switchedTo = "c1/text-embedding-3-small"},
      {.name = "c", .pickLabels = {"text-embedding-3-small", "tts-1"}},
      {.name = "b", .pickLabels = {"m2", "m3"}},
      // Unusable (no key), or not the exact name.
      {.name = "x", .notice = R"(unknown provider "x")"},
      {.name = "A", .notice = R"(unknown provider "A")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    specs.clear();
    auto m = chat();
    const size_t from = m->transcript.size();
    tui::Cmd cmd = m->runSlashCommand("/provider " + c.name);
    const auto notices = noticesSince(*m, from);
    if (!c.notice.empty()) {
      EXPECT_EQ(notices, std::vector<std::string>{c.notice});
    }
    if (!c.switchedTo.empty()) {
      ASSERT_TRUE(cmd);
      ASSERT_FALSE(notices.empty());
      // The last notice is taken because the one on the written default comes before it.
      EXPECT_EQ(notices.back(), "switching to " + c.switchedTo + "…");
      runFuncs(cmd);
      ASSERT_EQ(specs.size(), 1u);
      EXPECT_EQ(specs[0].ModelRef, c.switchedTo);
    } else {
      EXPECT_FALSE(cmd);
      EXPECT_FALSE(m->pendingModelSwitch);
    }
    if (c.pickLabels.empty()) {
      EXPECT_FALSE(m->quickPick);
    } else {
      ASSERT_TRUE(m->quickPick);
      EXPECT_EQ(m->quickPick->kind, "provider-model");
      EXPECT_EQ(m->quickPick->title, "Select a model from " + c.name);
      EXPECT_EQ(labels(*m->quickPick), c.pickLabels);
      // The label is the bare model name, while the ID is the full reference. The ID is what a
      // pick hands to the switch.
      EXPECT_EQ(m->quickPick->items[0].ID, c.name + "/" + c.pickLabels[0]);
      EXPECT_EQ(m->quickPick->items[0].Description, c.name);
    }
  }
}

TEST_F(ModelSwitchTest, PickingThroughTheProviderPickers) {
  const std::string before = FileText(configPath());
  auto m = chat("b/m3");
  m->runSlashCommand("/provider");
  ASSERT_TRUE(m->quickPick);
  // Enter on the preset (active) provider opens its models, the current one preset.
  m->Update(key("enter"));
  // The provider picker is closed before its choice is acted on, so the model picker opened by
  // that choice survives the key.
  ASSERT_TRUE(m->quickPick);
  EXPECT_EQ(m->quickPick->kind, "provider-model");
  // b offers m2 and m3, and the chat is on b/m3: index 1.
  EXPECT_EQ(m->quickPick->selected, 1);

  // Esc there closes it and changes nothing.
  const size_t from = m->transcript.size();
  m->Update(key("esc"));
  EXPECT_FALSE(m->quickPick);
  EXPECT_TRUE(noticesSince(*m, from).empty());
  EXPECT_FALSE(m->pendingModelSwitch);
  EXPECT_EQ(m->modelRef, "b/m3");
  EXPECT_EQ(FileText(configPath()), before);

  // Again, typing to filter and picking the other model schedules the switch.
  m->runSlashCommand("/provider b");
  ASSERT_TRUE(m->quickPick);
  m->Update(testing::typed("m2"));
  // The filter has to leave just m2, since Enter then picks from what is left and not the preset
  // m3.
  EXPECT_EQ(m->quickPick->filteredItems().size(), 1u);
  // The picker's handler is called directly, so the command checked is the one it returns for the
  // switch.
  tui::Cmd cmd = m->handleQuickPickerKey(key("enter"));
  EXPECT_FALSE(m->quickPick);
  ASSERT_TRUE(cmd);
  EXPECT_TRUE(m->modelSwitchPending);
  // The resulting message is dropped and never given to Update. The chat thus stays pending
  // although the build has run, and the refusal below relies on that.
  runFuncs(cmd);
  ASSERT_EQ(specs.size(), 1u);
  EXPECT_EQ(specs[0].ModelRef, "b/m2");
  // While that switch is pending, another pick is refused and starts nothing.
  m->runSlashCommand("/model");
  ASSERT_TRUE(m->quickPick);
  // The picker opens all the same, and the refusal comes only with the pick. The earlier command
  // is not returned a second time, because it was scheduled before this key.
  EXPECT_FALSE(m->handleQuickPickerKey(key("enter")));
  EXPECT_EQ(countContaining(m->transcript, "wait for the current runtime switch to finish"), 1);
}

// Another process holds the session (the lease child of the run tests): the default model stays
// written, nothing is scheduled, and the chat keeps the lease it had.
TEST_F(ModelSwitchTest, ASessionHeldElsewhereStopsTheSwitchAfterTheWrite) {
  // The child reads from the first pipe and writes to the second; this process keeps the opposite
  // ends.
  int to_child[2], from_child[2];
  // Close-on-exec keeps this process's ends out of the child. With a copy of the write end of its
  // own input, the child would never see that input end.
  ASSERT_EQ(pipe2(to_child, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(from_child, O_CLOEXEC), 0);
  const pid_t child = testsupport::SpawnChild("run_hold_lease", {d.SessionPath()},
                                              {.in = to_child[0], .out = from_child[1]});
  // The child's ends are closed here as well. Otherwise its death would not show as the end of its
  // output, and the loop below would sit out the full poll time.
  close(to_child[0]);
  close(from_child[1]);
  ASSERT_GT(child, 0);
  std::string said;
  // Reads byte by byte until the text is exactly "held", so nothing after it is consumed. A wait
  // of over 20 seconds for one byte, an error or the end of the output leaves the loop, and the
  // assertion after it then fails.
  for (char ch; said != "held";) {
    pollfd pfd{from_child[0], POLLIN, 0};
    if (poll(&pfd, 1, 20000) <= 0 || read(from_child[0], &ch, 1) != 1) break;
    said += ch;
  }
  ASSERT_EQ(said, "held");

  auto m = chat();
  // The other tests here set no lease keeper. With one, preparing the switch meets the lease that
  // the child holds on this session.
  m->leases = std::make_shared<control::SessionLeaseKeeper>();
  const size_t from = m->transcript.size();
  EXPECT_FALSE(m->runSlashCommand("/model b/m2"));
  const auto notices = noticesSince(*m, from);
  ASSERT_EQ(notices.size(), 2u);
  // The refusal comes while the switch is being prepared, which is after the default was written.
  // The first notice therefore still reports success.
  EXPECT_EQ(notices[0], "model: persisted (ref=b/m2, path=" + configPath() + ")");
  // The holder's host and the time it took the lease follow the pid.
  EXPECT_TRUE(notices[1].starts_with(
      "model: this session is in use by another Kestovan process (pid " + std::to_string(child)))
      << notices[1];
  EXPECT_TRUE(notices[1].ends_with("); close the other Kestovan window or process first"))
      << notices[1];
  EXPECT_FALSE(m->modelSwitchPending);
  EXPECT_FALSE(m->pendingModelSwitch);
  // The keeper was new and held nothing, so the failed attempt must leave it with an empty path.
  EXPECT_EQ(m->leases->HeldPath(), "");
  EXPECT_NE(FileText(configPath()).find(R"(default_model = "b/m2")"), std::string::npos);
  EXPECT_TRUE(specs.empty());

  // Ends the child's input, and has to come before the wait: a child that holds the lease until
  // its input ends would not exit otherwise.
  close(to_child[1]);
  EXPECT_EQ(testsupport::WaitChild(child), 0);
  close(from_child[0]);
}

}  // namespace
}  // namespace kestovan::cli
