// The model and effort switch of the server over real controllers on the scripted vendor: what a
// replacement takes over, what keeps the old controller, and the effort's edit of the user file.
#include "serve/switch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/env.h"
#include "config/load/load_edit.h"
#include "config/load/resolve.h"
#include "control/binding.h"
#include "control/controller_testing.h"
#include "serve/broadcaster.h"
#include "serve/server.h"
#include "session/lease.h"
#include "session/load.h"
#include "testsupport/text.h"
#include "testvendor/chat.h"

namespace kestovan::serve {
namespace {

namespace fs = std::filesystem;
using testsupport::FileText;

// One driver supplies the conversation, the scripted vendor and the workspace. Start puts the
// first controller behind a server, and the server calls Build back for each replacement. Tests
// steer Build through build_err_ and read what was asked for and produced from refs_ and built_.
class SwitchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The home lies inside the driver's own temporary folder, and all three variables point at it,
    // so an edit of the user file lands in the test's folder.
    home_ = d_.dir.path() + "/home";
    fs::create_directories(home_);
    env_.emplace(std::map<std::string, std::string>{
        {"KESTOVAN_HOME", home_}, {"KESTOVAN_STATE_HOME", home_}, {"HOME", home_}});
  }
  void TearDown() override {
    // After a successful switch the current controller is also in built_, so Close is called on it
    // twice here. The keeper lets its lease go last, once these controllers are closed.
    if (srv_) {
      if (auto c = std::dynamic_pointer_cast<control::Controller>(srv_->ctl())) c->Close();
    }
    for (auto& c : built_) c->Close();
    keeper_.Release();
  }

  // The first controller: the driver's, on a conversation with the old system prompt.
  void Start(std::vector<provider::Message> msgs = {}) {
    // An empty list stands for the default conversation, so a test cannot start with no messages
    // at all by passing one.
    if (msgs.empty()) {
      msgs = {{.Role = "system", .Content = "old prompt"},
              {.Role = "user", .Content = "hello"},
              {.Role = "assistant", .Content = "hi there"}};
    }
    // The conversation is in the driver's session before the parts are taken and the controller is
    // built from them.
    d_.sess->Replace(std::move(msgs));
    control::Parts p = d_.Base();
    p.Label = "m1";
    p.ModelRef = "acme/m1";
    d_.Build(std::move(p));
    // The tests keep this pointer to tell by identity whether the server still has its first
    // controller.
    old_ = d_.ctl;
    auto made = Server::New(
        old_, bc_,
        Server::Options{
            .mode = "none",
            .build = [this](const base::Context&, std::string_view ref) { return Build(ref); }});
    ASSERT_TRUE(made) << made.error().Message();
    srv_ = std::move(*made);
  }

  // A replacement: its own agent, whose conversation holds the new system prompt.
  base::Result<std::shared_ptr<control::Controller>> Build(std::string_view ref) {
    // The reference is recorded before the error check, so refs_ also lists the attempts that
    // build_err_ makes fail.
    refs_.push_back(std::string(ref));
    if (build_err_) return base::Fail(build_err_);
    // The new session holds nothing but its system prompt. Any other message seen after a switch
    // must therefore have come over from the old controller.
    auto s = std::make_shared<session::Session>();
    s->Add({.Role = "system", .Content = "new prompt"});
    auto a = agent::New(d_.prov, d_.tools, s, bc_, agent::Options{});
    control::Parts p;
    p.Runner = a;
    p.Executor = a;
    // The replacement writes to the same broadcaster as the server, which lets a subscription made
    // before the switch receive its events.
    p.Sink = bc_;
    p.SessionDir = d_.SessionDir();
    p.WorkspaceRoot = d_.Workspace();
    // The label is "m2" whatever reference is asked for, so it only tells a replacement from the
    // first controller's "m1"; the reference itself goes into ModelRef.
    p.Label = "m2";
    p.ModelRef = std::string(ref);
    p.SystemPrompt = "new prompt";
    auto c = control::New(std::move(p));
    // Replacements the server later drops stay reachable here, so that a test can inspect them and
    // TearDown can close them.
    built_.push_back(c);
    return c;
  }

  std::shared_ptr<control::SessionAPI> Current() { return srv_->ctl(); }

  // Declared first and so destroyed last: the members below are built from its parts or its
  // folder.
  control::ControllerDriver d_;
  std::string home_;
  // Optional so that SetUp can create it late and a test can put another set of variables in its
  // place.
  std::optional<base::env::ScopedOverride> env_;
  std::shared_ptr<Broadcaster> bc_ = std::make_shared<Broadcaster>();
  std::unique_ptr<Server> srv_;
  std::shared_ptr<control::Controller> old_;
  std::vector<std::shared_ptr<control::Controller>> built_;
  std::vector<std::string> refs_;
  // While this is set, Build fails with it and creates nothing; assigning an empty error turns
  // building on again.
  base::Error build_err_;
  // The server knows nothing of this keeper until a test hands it over with SetSessionLeases.
  control::SessionLeaseKeeper keeper_;
};

// Each piece of state is set on the old controller to something Build does not give a replacement,
// so finding it on the new one proves that the switch carried it over.
TEST_F(SwitchTest, TheReplacementTakesOverConversationGrantsModesAndLease) {
  Start();
  const std::string path = d_.SessionPath();
  // Rebind returns an error, so false means the lease was taken. It is held before the server gets
  // the keeper, as for a session already in use.
  ASSERT_FALSE(keeper_.Rebind(path));
  srv_->SetSessionLeases(&keeper_);
  old_->RestoreSessionAuthorizations(
      {.Grants = {"write_file"}, .PlanModeReadOnlyCommands = {"ls"}});
  old_->SetPlanMode(true);
  old_->SetToolApprovalMode("auto");
  // Subscribed before the switch on purpose: the end of the test reads the new controller's reply
  // from this same queue.
  auto sub = bc_->Subscribe();

  ASSERT_FALSE(srv_->switchModel(base::Background(), "acme/m2"));
  EXPECT_EQ(refs_, std::vector<std::string>{"acme/m2"});
  auto now = Current();
  // The pointers are compared because a controller that was merely altered in place would pass the
  // checks on its content.
  ASSERT_NE(now, old_);
  EXPECT_EQ(now->Label(), "m2");
  EXPECT_EQ(now->SessionPath(), path);
  // The new system prompt replaces the old one instead of joining it, so the list still has three
  // messages.
  const std::vector<provider::Message> want = {{.Role = "system", .Content = "new prompt"},
                                               {.Role = "user", .Content = "hello"},
                                               {.Role = "assistant", .Content = "hi there"}};
  EXPECT_EQ(now->History().get(), want);
  EXPECT_EQ(now->SessionAuthorizations(),
            (control::SessionAuthorizations{.Grants = {"write_file"},
                                            .PlanModeReadOnlyCommands = {"ls"}}));
  EXPECT_TRUE(now->PlanMode());
  EXPECT_EQ(now->ToolApprovalMode(), "auto");
  EXPECT_FALSE(keeper_.HeldPath().empty());
  // The lease must still cover the same path after the switch, since the new controller goes on
  // writing that file.
  EXPECT_TRUE(session::SessionLeaseHeldByCurrentRuntime(path));
  // The adopted conversation is on disk with the new prompt; the old controller let go of its
  // copy, so its saves can no longer write the file.
  auto saved = session::LoadSession(path);
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_EQ((*saved)->Snapshot().get(), want);
  EXPECT_TRUE(old_->History().empty());

  // The stream goes on with the new controller's events.
  d_.Enqueue(testvendor::ChatText("from m2"));
  now->Send("again");
  bool seen = false;
  // Other events may come before the reply, so up to 200 items are searched for its text. Each
  // wait is limited to ten seconds, and an empty result ends the loop, so a missing event fails
  // the test rather than hanging it.
  for (int i = 0; i < 200 && !seen; ++i) {
    auto item =
        sub.queue->Recv(base::WithTimeout(base::Background(), std::chrono::seconds(10)).first);
    if (!item) break;
    seen = item->find("from m2") != std::string::npos;
  }
  EXPECT_TRUE(seen);
  sub.unsubscribe();
}

// The first message here is the user's, so replacing whatever stands first would lose it; the
// prompt has to be inserted, which turns one message into two.
TEST_F(SwitchTest, ALeadingSystemMessageIsPutInFrontWhenTheConversationHasNone) {
  Start({{.Role = "user", .Content = "no prompt here"}});
  ASSERT_FALSE(srv_->switchModel(base::Background(), "acme/m2"));
  const std::vector<provider::Message> want = {{.Role = "system", .Content = "new prompt"},
                                               {.Role = "user", .Content = "no prompt here"}};
  EXPECT_EQ(Current()->History().get(), want);
}

// Every failure leaves the old controller current with its session and lease.
TEST_F(SwitchTest, FailuresKeepTheOldController) {
  Start();
  const std::string path = d_.SessionPath();

  // A turn that is still running.
  testvendor::Gate gate;
  // The scripted reply stops at the gate after its first text. Waiting until the gate is reached
  // makes sure the turn is in progress when both switches are tried, without relying on timing.
  d_.Enqueue(testvendor::ChatStream().Text("slow").Stall(gate));
  old_->Send("wait for it");
  ASSERT_TRUE(gate.WaitReached());
  base::Error busy = srv_->switchModel(base::Background(), "acme/m2");
  EXPECT_EQ(busy.Message(), kSwitchBusyText);
  EXPECT_EQ(srv_->switchEffort(base::Background(), "high").Message(), kEffortBusyText);
  // The busy check comes before any building, so the builder has not been asked even once.
  EXPECT_TRUE(refs_.empty());
  gate.Open();
  // The turn has to settle before the next cases, which would otherwise be refused as busy and
  // never reach the failure they are about.
  ASSERT_TRUE(d_.WaitTurnSettled(1));

  // Runtime assembly refuses the reference.
  build_err_ = base::NewError("unknown model \"nope\"");
  EXPECT_EQ(srv_->switchModel(base::Background(), "nope").Message(),
            "switch model: unknown model \"nope\"");
  EXPECT_EQ(Current(), old_);
  // Building must work again for the next case, which is meant to fail later, at the lease.
  build_err_ = {};

  // Another holder has the session's lease: the replacement is dropped.
  auto other = session::TryAcquireSessionLease(path);
  ASSERT_TRUE(other) << other.error().Message();
  srv_->SetSessionLeases(&keeper_);
  base::Error held = srv_->switchModel(base::Background(), "acme/m2");
  ASSERT_TRUE(held);
  // Only the start and the end of the message are compared; the words between them are left open.
  EXPECT_TRUE(held.Message().starts_with("switch model: this session is in use by another "))
      << held.Message();
  EXPECT_TRUE(held.Message().ends_with("; close the other Kestovan window or process first"))
      << held.Message();
  EXPECT_EQ(Current(), old_);
  EXPECT_EQ(keeper_.HeldPath(), "");
  // The refused build above added nothing, so the one entry is the replacement that was built and
  // then dropped for want of the lease.
  ASSERT_EQ(built_.size(), 1u);
  EXPECT_TRUE(built_[0]->History().empty());  // released, its copy of the conversation dropped
  EXPECT_EQ(Current()->Label(), "m1");
  // The keeper never owned this lease, so TearDown would not release it.
  session::ReleaseSessionLease(*other);

  // No builder at all.
  auto bare = Server::New(old_, bc_, Server::Options{.mode = "none"});
  ASSERT_TRUE(bare);
  EXPECT_EQ((*bare)->switchModel(base::Background(), "acme/m2").Message(),
            "switch model: no controller builder");
}

TEST(SwitchHelpers, ActiveWorkAndTheCurrentReference) {
  // A null controller counts as idle and is not an error.
  EXPECT_FALSE(controllerHasActiveRuntimeWork(nullptr));
  control::ControllerDriver d;
  control::Parts p = d.Base();
  // A reference of blanks counts as missing, so the label is used in its place and trimmed: " m1 "
  // gives "m1".
  p.ModelRef = "  ";
  p.Label = " m1 ";
  auto c = d.Build(std::move(p));
  EXPECT_FALSE(controllerHasActiveRuntimeWork(c.get()));
  EXPECT_EQ(currentModelRef(*c), "m1");
}

// ---- The effort's edit of the user file --------------------------------------------------------

TEST(SwitchEffortText, EditsOnlyTheProvidersOwnTable) {
  // An empty effort removes the key. Without a thinking value no thinking line is written.
  struct Case {
    std::string what, text, name, effort;
    std::optional<std::string> thinking;
    std::optional<std::string> want;  // none: the text edit does not apply
  };
  const std::string head = "# my settings\ndefault_model = \"b/m\"  # keep\n\n";
  // Besides the value, these cases fix the layout: a replaced value leaves one space before its
  // comment, CRLF line ends survive, and a last line without a line feed gets one before the new
  // key. In the first case table "a" also has an effort, which must stay "low".
  const std::vector<Case> cases = {
      {"replaced, its comment kept",
       head + "[[providers]]\nname = \"a\"\neffort = \"low\"\n\n[[providers]]\n# b's own\nname = "
              "\"b\"\nkind = \"openai\"\neffort = \"low\"   # was low\nmodel = \"m\"\n",
       "b", "high", std::nullopt,
       head + "[[providers]]\nname = \"a\"\neffort = \"low\"\n\n[[providers]]\n# b's own\nname = "
              "\"b\"\nkind = \"openai\"\neffort = \"high\" # was low\nmodel = \"m\"\n"},
      {"added after the last key, before the next table's comments",
       head + "[[providers]]\nname = \"b\"\nmodel = \"m\"\n\n# tools below\n[tools]\n", "b", "high",
       "adaptive",
       head + "[[providers]]\nname = \"b\"\nmodel = \"m\"\nthinking = \"adaptive\"\neffort = "
              "\"high\"\n\n# tools below\n[tools]\n"},
      {"removed for auto",
       "[[providers]]\r\nname = \"b\"\r\neffort = \"high\"\r\nmodel = \"m\"\r\n", "b", "",
       std::nullopt, "[[providers]]\r\nname = \"b\"\r\nmodel = \"m\"\r\n"},
      {"a last line without a line feed", "[[providers]]\nname = \"b\"", "b", "max", std::nullopt,
       "[[providers]]\nname = \"b\"\neffort = \"max\"\n"},
      {"no table of that name", "[[providers]]\nname = \"a\"\n", "b", "high", std::nullopt,
       std::nullopt},
      {"an inline list", "providers = [{name = \"b\", model = \"m\"}]\n", "b", "high", std::nullopt,
       std::nullopt},
      {"a quoted key the line edit cannot see",
       "[[providers]]\nname = \"b\"\n\"effort\" = \"low\"\n", "b", "high", std::nullopt,
       std::nullopt},
  };
  for (const Case& c : cases) {
    // The case's description is printed on failure, since all cases share this one check.
    EXPECT_EQ(providerEffortText(c.text, c.name, c.effort, c.thinking), c.want) << c.what;
  }
}

// The entry starts out with fields that exist only at run time, such as the resolved key, and the
// configuration has no table for it, so the edit must create one.
TEST(SwitchEffortEdit, AddsTheEntrysOwnTableWithoutRunTimeFields) {
  config::Config cfg = config::Default();
  cfg.providers.clear();
  config::ProviderEntry e;
  e.name = "claude";
  e.kind = "anthropic";
  e.base_url = "http://127.0.0.1:1";
  e.model = "c1";
  e.api_key_env = "CLAUDE_KEY";
  e.resolved_api_key = "sk-secret";
  e.api_key_source.Kind = "environment";
  ASSERT_FALSE(applyEffortEdit(cfg, e, "high"));
  const config::ProviderEntry* p = config::Provider(&cfg, "claude");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->effort, "high");
  // The entry had no thinking setting, and the edit added "adaptive" along with the level for this
  // kind of provider.
  EXPECT_EQ(p->thinking, "adaptive");
  EXPECT_EQ(p->resolved_api_key, "");
  // The name of the variable is kept while its value is dropped, so the key can still be found at
  // the next load.
  EXPECT_EQ(p->api_key_env, "CLAUDE_KEY");

  // A thinking setting of the entry stays; "auto" clears the effort.
  e.thinking = "enabled";
  // The copy already has the "claude" table from the first edit. The second edit changes that
  // table and does not take the entry over again: its effort is emptied, and its thinking remains
  // "adaptive" although e now says "enabled".
  config::Config again = cfg;
  ASSERT_FALSE(applyEffortEdit(again, e, ""));
  EXPECT_EQ(config::Provider(&again, "claude")->effort, "");
  EXPECT_EQ(config::Provider(&again, "claude")->thinking, "adaptive");
}

// Adds the path of the user's configuration file; each test writes the file itself.
class SwitchEffortTest : public SwitchTest {
 protected:
  std::string ConfigPath() const { return home_ + "/config.toml"; }
};

// The level is checked for the current provider, stored inside its own table (comments kept),
// and a model switch to the same provider and model follows.
TEST_F(SwitchEffortTest, StoresTheLevelThenSwitchesToTheSameModel) {
  const std::string text =
      "# my own notes\ndefault_model = \"acme/m1\"\n\n[[providers]]\nname = \"acme\"  # the "
      "vendor\nkind = \"openai\"\nbase_url = \"" +
      d_.vendor.URL() + "/v1\"\nmodel = \"m1\"\nsupported_efforts = [\"low\", \"high\"]\n";
  // The temporary stream is closed at the end of this statement, so the text is on disk before
  // anything reads it.
  std::ofstream(ConfigPath()) << text;
  Start();
  // With building refused, the switch stops right after the edit. This shows that the level is
  // stored before the build and stays stored when the build fails.
  build_err_ = base::NewError("stop here");

  // A level the provider does not offer: its usage text, the file untouched, nothing built.
  base::Error refused = srv_->switchEffort(base::Background(), "medium");
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused.Message().starts_with("usage: /effort auto|")) << refused.Message();
  EXPECT_EQ(FileText(ConfigPath()), text);
  EXPECT_TRUE(refs_.empty());

  // The level is accepted in capitals and stored in lower case, as the file text below shows.
  EXPECT_EQ(srv_->switchEffort(base::Background(), "HIGH").Message(), "switch model: stop here");
  // The reference is the one Start gave the first controller, so the switch asks for the same
  // provider and model.
  EXPECT_EQ(refs_, std::vector<std::string>{"acme/m1"});
  EXPECT_EQ(FileText(ConfigPath()),
            "# my own notes\ndefault_model = \"acme/m1\"\n\n[[providers]]\nname = \"acme\"  # "
            "the vendor\nkind = \"openai\"\nbase_url = \"" +
                d_.vendor.URL() +
                "/v1\"\nmodel = \"m1\"\nsupported_efforts = [\"low\", \"high\"]\neffort = "
                "\"high\"\n");
}

// Both refusals are compared with the file as it was, which must not change by a single byte.
TEST_F(SwitchEffortTest, RefusalsBeforeTheEdit) {
  std::ofstream(ConfigPath()) << "default_model = \"acme/m1\"\n\n[[providers]]\nname = "
                                 "\"acme\"\nkind = \"openai\"\nbase_url = \"http://127.0.0.1:9/v1\""
                                 "\nmodel = \"m1\"\n";
  Start();
  const std::string before = FileText(ConfigPath());
  // This table has no supported_efforts, unlike the one in the previous test, and its level cannot
  // be set.
  EXPECT_EQ(srv_->switchEffort(base::Background(), "high").Message(),
            "effort is not configurable for acme");
  // Build accepts any reference, so this switch succeeds and leaves the server on a model that the
  // configuration cannot resolve.
  ASSERT_FALSE(srv_->switchModel(base::Background(), "other/x"));  // a reference no entry serves
  EXPECT_EQ(srv_->switchEffort(base::Background(), "high").Message(),
            "cannot resolve current provider \"other/x\"");
  EXPECT_EQ(FileText(ConfigPath()), before);
}

// A provider of the built-in list has no table in the user file: the tables of the list are
// added at the end of the file, whose own lines (a comment, a key this version does not know)
// stay, and the key the environment holds for it never reaches the file.
TEST_F(SwitchEffortTest, ABuiltInProviderGetsATableWithoutItsKey) {
  env_.reset();
  // The new override repeats the three folder variables because the one from SetUp is gone, and
  // adds a key for the built-in provider.
  env_.emplace(std::map<std::string, std::string>{{"KESTOVAN_HOME", home_},
                                                  {"KESTOVAN_STATE_HOME", home_},
                                                  {"HOME", home_},
                                                  {"ORCALUME_API_KEY", "sk-never-stored"}});
  // The text ends without a line feed, so the appended tables need a line end of their own as well
  // as the blank line checked below.
  const std::string own =
      "# my own notes\ndefault_model = \"orcalume-flash\"\nsome_future_key = 7\n\n[ui]\n"
      "theme = \"dark\"  # easier on the eyes";
  std::ofstream(ConfigPath()) << own;
  Start();
  // The first controller's "acme/m1" is not in this configuration. Switching first, while building
  // still works, makes the built-in provider the current one.
  ASSERT_FALSE(srv_->switchModel(base::Background(), "orcalume-flash"));
  build_err_ = base::NewError("stop here");
  EXPECT_EQ(srv_->switchEffort(base::Background(), "high").Message(), "switch model: stop here");
  // The current reference was the bare provider name, yet the effort switch asks for provider and
  // model in full.
  EXPECT_EQ(refs_.back(), "orcalume-flash/orcalume-v4-flash");
  // Reading the file back as configuration shows that the appended text is valid and not just
  // present.
  auto cfg = config::LoadForEditReadOnlyStrict(ConfigPath());
  ASSERT_TRUE(cfg) << cfg.error().Message();
  const config::ProviderEntry* flash = config::Provider(&*cfg, "orcalume-flash");
  ASSERT_NE(flash, nullptr);
  EXPECT_EQ(flash->effort, "high");
  EXPECT_NE(config::Provider(&*cfg, "orcalume-pro"), nullptr);  // the list is still whole
  EXPECT_EQ(cfg->ui.theme, "dark");
  const std::string text = FileText(ConfigPath());
  EXPECT_TRUE(text.starts_with(own + "\n\n[[providers]]\n")) << text;
  EXPECT_EQ(text.find("sk-never-stored"), std::string::npos);
}

TEST(SwitchEffortText, AppendsOnlyWhatTheFileLacksAndReadsItBack) {
  config::Config cfg = config::Default();
  // One provider is left in the list, so exactly one table is missing from the file's text.
  cfg.providers.resize(1);
  cfg.providers[0].effort = "high";
  const std::string name = cfg.providers[0].name;
  auto added = providerTablesAppended("default_model = \"a/b\"\n", cfg);
  ASSERT_TRUE(added);
  EXPECT_TRUE(added->starts_with("default_model = \"a/b\"\n\n[[providers]]\nname")) << *added;
  // Nothing missing, a file that does not read, a list the file holds inline: no text.
  EXPECT_EQ(providerTablesAppended(*added, cfg), std::nullopt);
  EXPECT_EQ(providerTablesAppended("x = [\n", cfg), std::nullopt);
  EXPECT_EQ(providerTablesAppended("providers = [{name = \"other\"}]\n", cfg), std::nullopt);
}

// A provider the project's file declares is not copied into the user file.
TEST_F(SwitchEffortTest, AProjectProviderIsNotCopiedIntoTheUserFile) {
  // The user file only names the model; the provider's table goes into the workspace's file below.
  std::ofstream(ConfigPath()) << "default_model = \"acme/m1\"\n";
  Start();
  std::ofstream(d_.Workspace() + "/kestovan.toml")
      << "[[providers]]\nname = \"acme\"\nkind = \"openai\"\nbase_url = \"http://127.0.0.1:9/v1\""
         "\nmodel = \"m1\"\nsupported_efforts = [\"low\", \"high\"]\n";
  const std::string before = FileText(ConfigPath());
  base::Error err = srv_->switchEffort(base::Background(), "high");
  EXPECT_EQ(err.Message(),
            "provider \"acme\" is declared by the project configuration; set its effort in that "
            "file");
  EXPECT_EQ(FileText(ConfigPath()), before);
  // The refusal comes before the builder is asked, so no replacement was attempted.
  EXPECT_TRUE(refs_.empty());
}

}  // namespace
}  // namespace kestovan::serve
