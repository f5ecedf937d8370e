// Provider removal: which references use a provider and where they fall back to; deleting a
// provider and removing the official provider's access on a started App with fake controllers
// (the tabs moved, saved and built again, refusals checked against the bytes of "config.toml"),
// before start-up, and with real controllers on a scripted vendor on 127.0.0.1. The moved tabs
// are built concurrently on the App's tasks, so these tests also run under ThreadSanitizer.
#include "desktop/provider_removal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "config/load/load_edit.h"
#include "config/load/resolve.h"
#include "control/session_api.h"
#include "desktop/app.h"
#include "desktop/app_fixture_test.h"
#include "desktop/session_runtime.h"
#include "desktop/tab.h"
#include "desktop/tabs_file.h"
#include "testvendor/chat.h"
#include "testvendor/testvendor.h"

namespace kestovan::desktop {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::eventually;
using testing::FakeSession;
using ::testing::IsEmpty;
using testing::settles;

// "gone" is what the tests take away; "keyless" waits for a key that is never set; "spare" picks
// its default out of two models; "idle" is used by nothing.
constexpr char kGone[] =
    "[[providers]]\nname = \"gone\"\nkind = \"openai\"\nbase_url = \"http://127.0.0.1:9/v1\"\n"
    "models = [\"g1\", \"g2\"]\n\n";
// This provider has a model but lacks its key, which is what separates the two fallback rules:
// deleting "gone" must pass it over, while taking access away may land on "keyless/k1". The other
// three tables name no key variable and are usable as they stand.
constexpr char kKeyless[] =
    "[[providers]]\nname = \"keyless\"\nkind = \"openai\"\n"
    "base_url = \"https://api.keyless.example/v1\"\nmodel = \"k1\"\n"
    "api_key_env = \"DESKTOP_REMOVAL_NEVER_SET_KEY\"\n\n";
// The default is deliberately not the first listed model, so a fallback of "spare/s2" shows that
// the default was used; "spare/s1" would mean that the list was.
constexpr char kSpare[] =
    "[[providers]]\nname = \"spare\"\nkind = \"openai\"\nbase_url = \"http://127.0.0.1:9/v1\"\n"
    "models = [\"s1\", \"s2\"]\ndefault = \"s2\"\n\n";
// A single model instead of a list, for the last step of the fallback reference: "idle/i1".
constexpr char kIdle[] =
    "[[providers]]\nname = \"idle\"\nkind = \"openai\"\nbase_url = \"http://127.0.0.1:9/v1\"\n"
    "model = \"i1\"\n\n";
// The official provider, whose key is never set here either.
constexpr char kOfficial[] =
    "[[providers]]\nname = \"orcalume\"\nkind = \"openai\"\nbase_url = "
    "\"https://api.orcalume.com\"\n"
    "models = [\"orcalume-v4-flash\", \"orcalume-v4-pro\"]\ndefault = \"orcalume-v4-flash\"\n"
    "api_key_env = \"ORCALUME_API_KEY\"\n\n";

// Top comes first because TOML keys written after a table header belong to that table: a
// default_model placed below [desktop] would no longer be a top-level key. Top may open tables of
// its own, such as [agent]. Access is inserted as it is, so it has to be a complete TOML array.
std::string userConfig(const std::string& top, const std::string& access,
                       const std::string& providers) {
  return top + "\n[desktop]\nprovider_access = " + access + "\nlayout_style = \"classic\"\n\n" +
         providers;
}

// Goes through a file so that the text is read by the same loader the App's saved configuration is
// read with. The path is fixed, so a second call overwrites the first file; the earlier result is
// a value and is unaffected.
config::Config parse(const std::string& toml) {
  config::Config cfg;
  const std::string path = ::testing::TempDir() + "/provider_removal_parse.toml";
  {
    std::FILE* f = std::fopen(path.c_str(), "w");
    std::fputs(toml.c_str(), f);
    // Closing writes out the buffered text, so the load below sees the whole file.
    std::fclose(f);
  }
  return config::loadForEdit(path, false);
}

TEST(ProviderRemovalRefs, ReferencesFallbacksAndTheirMove) {
  // The access list carries a blank entry to be skipped and leaves out "idle", although its table
  // exists.
  config::Config cfg =
      parse(userConfig("default_model = \"gone/g1\"\n", R"(["gone", " ", "keyless", "spare"])",
                       std::string(kGone) + kKeyless + kSpare + kIdle));

  struct refCase {
    std::string ref;
    bool uses;
  };
  // "gone/unlisted" counts because naming the provider is enough, whether or not the model is on
  // its list; "gonex/g1" makes sure that a name is compared whole and not as a prefix.
  for (const refCase& c : std::vector<refCase>{{"gone", true},
                                               {" gone/g2 ", true},
                                               {"g2", true},  // a bare model of gone's list
                                               {"gone/unlisted", true},
                                               {"spare/s1", false},
                                               {"s1", false},
                                               {"gonex/g1", false},
                                               {"", false},
                                               {"  ", false}}) {
    EXPECT_EQ(desktopModelRefsProvider(cfg, c.ref, "gone"), c.uses) << c.ref;
  }

  // Deleting never falls back to a provider that lacks its key; removing access may.
  EXPECT_EQ(providerRemovalFallbackRef(cfg, "gone"), "spare/s2");
  // The blank entry after "gone" is skipped, and "keyless" stands before "spare" on the access
  // list.
  EXPECT_EQ(providerAccessFallbackRef(cfg, "gone"), "keyless/k1");
  // The order of the provider tables decides here, so "gone" is found first; it has no default and
  // gives its first listed model.
  EXPECT_EQ(providerRemovalFallbackRef(cfg, "spare"), "gone/g1");
  // "idle" is configured but not on the access list.
  EXPECT_EQ(providerAccessFallbackRef(cfg, " keyless "), "gone/g1");
  // "idle" becomes a candidate once it is listed, and its single model completes the reference.
  cfg.desktop.provider_access = config::StringList{"gone", "idle"};
  EXPECT_EQ(providerAccessFallbackRef(cfg, "gone"), "idle/i1");
  // A listed name without a table is passed over, which leaves no candidate.
  cfg.desktop.provider_access = config::StringList{"gone", "missing"};
  EXPECT_EQ(providerAccessFallbackRef(cfg, "gone"), "");
  // Without a list there is no name to try, so the result is blank even with four providers
  // configured.
  cfg.desktop.provider_access.reset();
  EXPECT_EQ(providerAccessFallbackRef(cfg, "gone"), "");

  config::ProviderEntry noModel{.name = "bare"};
  EXPECT_EQ(providerFallbackRef(noModel), "");
  noModel.default_model = "d";  // a default alone is no model
  EXPECT_EQ(providerFallbackRef(noModel), "");
  // Once there is a model, the default goes into the reference in preference to it: "bare/d", not
  // "bare/m".
  noModel.model = "m";
  EXPECT_EQ(providerFallbackRef(noModel), "bare/d");

  // The references cover the three spellings of a use: "gone/g1", the bare model "g2" and the name
  // "gone" alone. The "other" subagent model uses "spare" and must come through untouched.
  config::Config moved =
      parse(userConfig("default_model = \"gone/g1\"\n\n[agent]\nplanner_model = \"g2\"\n"
                       "subagent_model = \"gone\"\n\n[agent.subagent_models]\n"
                       "review = \"gone/g1\"\nother = \"spare/s1\"\n",
                       R"(["gone", "spare"])", std::string(kGone) + kSpare));
  // A copy, so that trying the blank fallback leaves the configuration for the real move as
  // parsed.
  config::Config unchanged = moved;
  retargetProviderReferences(unchanged, "gone", " ");
  EXPECT_EQ(unchanged.default_model, "gone/g1");
  EXPECT_EQ(unchanged.agent.planner_model, "g2");

  retargetProviderReferences(moved, "gone", "spare/s2");
  EXPECT_EQ(moved.default_model, "spare/s2");
  EXPECT_EQ(moved.agent.planner_model, "spare/s2");
  EXPECT_EQ(moved.agent.subagent_model, "spare/s2");
  EXPECT_EQ(moved.agent.subagent_models.at("review"), "spare/s2");
  EXPECT_EQ(moved.agent.subagent_models.at("other"), "spare/s1");
  // Moving references does not touch the provider tables; taking one out is a separate step of the
  // deletion.
  EXPECT_EQ(moved.providers.size(), 2u);
}

// SetUp writes the configuration but does not start the App, so a test can replace the file first,
// or act on an App that was never started.
class ProviderRemovalTest : public testing::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    WriteUserConfig(userConfig("default_model = \"gone/g1\"\n\n[agent]\nplanner_model = \"g2\"\n",
                               R"(["gone", "keyless", "spare", "idle"])",
                               std::string(kGone) + kKeyless + kSpare + kIdle));
  }
  // The App is shut down before the base fixture is taken down, also in the test that never calls
  // Start.
  void TearDown() override {
    app_->shutdown(shell_);
    AppTest::TearDown();
  }

  // Started without the start-up tab: each test opens its own.
  void Start() {
    app_->startup(shell_);
    // The restored tabs are waited for before they are dropped; a restore still going on could
    // otherwise add tabs after the maps were cleared.
    ASSERT_TRUE(app_->tabsRestoredSignal()->Wait(base::WithTimeout(base::Background(), 10s).first));
    std::unique_lock lock(app_->mu);
    // Tabs are held by shared pointer, so a task may still have one after it leaves the map; the
    // flag marks it as gone. Map, order and active id are then cleared under one lock, so that no
    // reader finds an id without its tab.
    for (const auto& [id, tab] : app_->tabs) tab->removed = true;
    app_->tabs.clear();
    app_->tabOrder.clear();
    app_->activeTabID.clear();
  }
  // A registered project tab on the model with its controller built.
  std::shared_ptr<WorkspaceTab> BuiltTab(const std::string& model, bool active,
                                         bool readOnly = false) {
    // Model and read-only flag are set before RegisterTab makes the tab reachable for other
    // threads, so these writes need no lock.
    auto tab = app_->createTabEntry("project", work_, "");
    tab->model = model;
    tab->ReadOnly = readOnly;
    RegisterTab(tab, active);
    app_->buildTabController(tab);
    // The controller is waited for, not assumed. This has to be an EXPECT, since a fatal assertion
    // cannot be used in a function that returns a value.
    EXPECT_TRUE(eventually([&] { return Ctrl(tab) != nullptr; }));
    return tab;
  }
  // Returns null while the tab has no controller. The caller's copy keeps a replaced controller
  // alive, so the tests can still read its save and close counts after the swap.
  std::shared_ptr<FakeSession> Ctrl(const std::shared_ptr<WorkspaceTab>& tab) {
    std::shared_lock lock(app_->mu);
    return std::dynamic_pointer_cast<FakeSession>(tab->Ctrl);
  }
  std::string TabModel(const std::shared_ptr<WorkspaceTab>& tab) {
    std::shared_lock lock(app_->mu);
    return tab->model;
  }
  // A build stores the model it resolved: a tab that follows default_model is made so after it.
  void SetTabModel(const std::shared_ptr<WorkspaceTab>& tab, const std::string& model) {
    std::unique_lock lock(app_->mu);
    tab->model = model;
  }
  // A controller other than old, ready.
  bool Rebuilt(const std::shared_ptr<WorkspaceTab>& tab, const std::shared_ptr<FakeSession>& old) {
    // Null is not enough of a difference from old: a tab may have given up its old controller and
    // not yet received the next. The three conditions are read under one lock, so they describe
    // the same moment.
    return eventually([&] {
      std::shared_lock lock(app_->mu);
      return tab->Ready && tab->Ctrl && tab->Ctrl != old;
    });
  }
  // Reads the file again at each call, so it shows what was written to disk and not what the App
  // holds in memory.
  config::Config Saved() { return config::loadForEdit(UserFile(), false); }
  // An absent access list and an empty one both come back as an empty vector here.
  std::vector<std::string> Access() {
    return Saved().desktop.provider_access.value_or(std::vector<std::string>{});
  }
  // Tab id to model, as decoded from the tab file on disk. Looking up an id that is not there
  // gives a blank model, which fails the comparison with an expected one.
  std::map<std::string, std::string> SavedTabModels() {
    std::map<std::string, std::string> out;
    for (const desktopTabEntry& e : decodeDesktopTabsFile(Read(TabsFile())).Tabs) {
      out[e.ID] = e.Model;
    }
    return out;
  }
};

TEST_F(ProviderRemovalTest, DeletingAnUnusedProviderRebuildsOnlyTheActiveTab) {
  Start();
  auto active = BuiltTab("spare/s1", true);
  auto other = BuiltTab("spare/s1", false);
  const auto activeCtrl = Ctrl(active);
  const auto otherCtrl = Ctrl(other);
  // The two builds above already count, so the checks below work with the difference.
  const size_t builds = Built().size();

  // The padding shows that the name is trimmed before it is looked up.
  ASSERT_FALSE(app_->DeleteProvider(" idle "));
  const config::Config saved = Saved();
  EXPECT_EQ(config::Provider(&saved, "idle"), nullptr);
  EXPECT_THAT(Access(), ElementsAre("gone", "keyless", "spare"));
  // The default model uses "gone", not the deleted provider, so it has to stay.
  EXPECT_EQ(Saved().default_model, "gone/g1");
  // No wait is needed: the active tab's new build is finished when the call returns. The tabs
  // moved off a deleted provider are waited for instead, as the next test does.
  ASSERT_EQ(Built().size(), builds + 1);
  EXPECT_EQ(BuiltOptions().back().WorkspaceRoot, work_);
  EXPECT_NE(Ctrl(active), activeCtrl);
  // Both tabs share one workspace root, so the build options cannot tell them apart; the unchanged
  // controller shows that the second tab was left alone.
  EXPECT_EQ(Ctrl(other), otherCtrl);
  EXPECT_EQ(otherCtrl->closes.load(), 0);
  EXPECT_EQ(TabModel(other), "spare/s1");
}

TEST_F(ProviderRemovalTest, DeletingMovesTheTabsThatUseItAndSavesThemFirst) {
  Start();
  // Each build notes the tab file as it is then.
  std::mutex seenMu;
  std::vector<std::string> tabsFileAtBuild;
  // Copied out and captured by value, because the wrapper takes its place in the same member;
  // calling the member from inside the wrapper would call the wrapper again.
  auto fake = app_->controllerBuilder;
  app_->controllerBuilder = [&, fake](const base::Context& ctx, const boot::Options& o) {
    {
      // The moved tabs are built at the same time, so the wrapper can run on two threads at once.
      std::lock_guard lock(seenMu);
      tabsFileAtBuild.push_back(Read(TabsFile()));
    }
    return fake(ctx, o);
  };
  auto writable = BuiltTab("gone/g1", true);
  auto readOnly = BuiltTab("gone/g1", false, true);
  SetTabModel(readOnly, " ");  // follows default_model
  auto untouched = BuiltTab("spare/s1", false);
  const auto writableCtrl = Ctrl(writable);
  const auto readOnlyCtrl = Ctrl(readOnly);
  const auto untouchedCtrl = Ctrl(untouched);
  // Building and registering may already have saved, so the counts so far serve as the baseline.
  const int writableSaves = writableCtrl->snapshots.load();
  const int readOnlySaves = readOnlyCtrl->snapshots.load();
  size_t builds = Built().size();
  {
    std::lock_guard lock(seenMu);
    // Drops what the three builds above noted, so that exactly the two builds caused by the
    // deletion remain.
    tabsFileAtBuild.clear();
  }

  ASSERT_FALSE(app_->DeleteProvider("gone"));
  ASSERT_TRUE(Rebuilt(writable, writableCtrl));
  ASSERT_TRUE(Rebuilt(readOnly, readOnlyCtrl));

  // The writable session is saved once before its controller is closed; the read-only one is
  // closed without a save.
  EXPECT_EQ(writableCtrl->snapshots.load(), writableSaves + 1);
  EXPECT_EQ(readOnlyCtrl->snapshots.load(), readOnlySaves);
  EXPECT_EQ(writableCtrl->closes.load(), 1);
  EXPECT_EQ(readOnlyCtrl->closes.load(), 1);
  // The blank model became the fallback itself.
  EXPECT_EQ(TabModel(writable), "spare/s2");
  EXPECT_EQ(TabModel(readOnly), "spare/s2");
  EXPECT_EQ(Ctrl(untouched), untouchedCtrl);
  EXPECT_EQ(untouchedCtrl->closes.load(), 0);
  ASSERT_EQ(Built().size(), builds + 2);
  // The two builds may finish in either order, but both must have been given the fallback, so the
  // order does not matter.
  for (size_t i = builds; i < Built().size(); ++i) EXPECT_EQ(BuiltOptions()[i].Model, "spare/s2");
  {
    std::lock_guard lock(seenMu);
    // Each of the two texts must already name the fallback for both moved tabs, not just for the
    // tab being built: the file is written for all of them before the first build begins.
    ASSERT_EQ(tabsFileAtBuild.size(), 2u);
    for (const std::string& text : tabsFileAtBuild) {
      std::map<std::string, std::string> models;
      for (const desktopTabEntry& e : decodeDesktopTabsFile(text).Tabs) models[e.ID] = e.Model;
      EXPECT_EQ(models[writable->ID], "spare/s2");
      EXPECT_EQ(models[readOnly->ID], "spare/s2");
      EXPECT_EQ(models[untouched->ID], "spare/s1");
    }
  }

  const config::Config saved = Saved();
  EXPECT_EQ(config::Provider(&saved, "gone"), nullptr);
  EXPECT_THAT(Access(), ElementsAre("keyless", "spare", "idle"));
  // The configuration's own references move to the first usable provider's name.
  EXPECT_EQ(saved.default_model, "spare");
  // The planner's bare "g2" counted as a use of "gone". The tabs received "spare/s2", while the
  // configuration receives the provider's name alone.
  EXPECT_EQ(saved.agent.planner_model, "spare");
}

TEST_F(ProviderRemovalTest, RefusalsChangeNothing) {
  Start();
  auto tab = BuiltTab("gone/g1", true);
  const auto ctrl = Ctrl(tab);
  // "spare" is on the access list and in default_model but has no table, so "keyless" is the only
  // other provider configured.
  const std::string onlyGone =
      userConfig("default_model = \"spare/s1\"\n", R"(["gone", "keyless", "spare"])",
                 std::string(kGone) + kKeyless);
  // An empty setup means that the case runs on the original configuration and an idle controller.
  // The wanted text is the whole message, not a part of it.
  struct refusal {
    std::string name;
    std::function<void()> setup;
    std::function<base::Error()> run;
    std::string want;
  };
  // The busy check does not depend on use: "idle" serves no tab and is refused all the same. For
  // "gone", which is not official, RemoveProviderAccess reports with the deletion's prefix "remove
  // provider:", since it is carried out as a deletion.
  const std::vector<refusal> cases{
      {"blank name",
       {},
       [&] { return app_->DeleteProvider(" \t"); },
       "remove provider: empty provider name"},
      {"blank name, access",
       {},
       [&] { return app_->RemoveProviderAccess(" "); },
       "remove provider access: empty provider name"},
      {"unknown provider",
       {},
       [&] { return app_->DeleteProvider("nope"); },
       "remove provider: no provider \"nope\""},
      // "keyless" has a model but no key: no fallback for a deletion.
      {"no other usable provider", [&] { WriteUserConfig(onlyGone); },
       [&] { return app_->DeleteProvider("gone"); },
       "remove provider: \"gone\" is used by open tabs and no other configured provider exists"},
      {"not official: deleted, same refusal", [&] { WriteUserConfig(onlyGone); },
       [&] { return app_->RemoveProviderAccess("gone"); },
       "remove provider: \"gone\" is used by open tabs and no other configured provider exists"},
      {"busy tab", [&] { ctrl->SetBusy(true); }, [&] { return app_->DeleteProvider("gone"); },
       testing::busyText("provider")},
      {"busy tab, unused provider", [&] { ctrl->SetBusy(true); },
       [&] { return app_->DeleteProvider("idle"); }, testing::busyText("provider")},
      {"session save fails", [&] { ctrl->FailSavesWith(base::NewError("disk full")); },
       [&] { return app_->DeleteProvider("gone"); },
       "save current session before deleting provider: disk full"},
  };
  const std::string original = Read(UserFile());
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one tab and one controller, so file, busy state and save failure are put
    // back before each setup.
    WriteUserConfig(original);
    ctrl->SetBusy(false);
    ctrl->FailSavesWith({});
    if (c.setup) c.setup();
    // Taken after the setup, because some setups replace the configuration themselves.
    const std::string before = Read(UserFile());
    const std::string tabsBefore = Read(TabsFile());
    const size_t builds = Built().size();
    base::Error err = c.run();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(Read(UserFile()), before);
    EXPECT_EQ(Read(TabsFile()), tabsBefore);
    // The tab keeps its open controller and its model in every case, even when saving the session
    // is what fails, so that save has to come before the first lasting change.
    EXPECT_EQ(Ctrl(tab), ctrl);
    EXPECT_EQ(ctrl->closes.load(), 0);
    EXPECT_EQ(TabModel(tab), "gone/g1");
    EXPECT_EQ(Built().size(), builds);
  }
}

TEST_F(ProviderRemovalTest, RemovingOfficialAccessKeepsItsTableAndMovesReferences) {
  // Replaces the configuration from SetUp before the App starts; the guardian model is included as
  // a setting that must not move.
  WriteUserConfig(userConfig(
      "default_model = \"orcalume/orcalume-v4-flash\"\n\n[agent]\n"
      "planner_model = \"orcalume-v4-pro\"\nsubagent_model = \"orcalume\"\n"
      "guardian_model = \"orcalume/orcalume-v4-pro\"\n\n[agent.subagent_models]\n"
      "review = \"orcalume/orcalume-v4-pro\"\nother = \"spare/s1\"\n",
      R"(["orcalume", "keyless", "spare"])", std::string(kOfficial) + kKeyless + kSpare));
  Start();
  auto named = BuiltTab("orcalume/orcalume-v4-flash", true);
  auto following = BuiltTab("orcalume/orcalume-v4-pro", false);
  // Built on a named model and then blanked, so that the tab uses the official provider only
  // through default_model.
  SetTabModel(following, "");
  auto untouched = BuiltTab("spare/s1", false);
  const auto namedCtrl = Ctrl(named);
  const auto followingCtrl = Ctrl(following);
  const auto untouchedCtrl = Ctrl(untouched);

  ASSERT_FALSE(app_->RemoveProviderAccess(" orcalume "));
  ASSERT_TRUE(Rebuilt(named, namedCtrl));
  ASSERT_TRUE(Rebuilt(following, followingCtrl));
  // The first accessible provider with a model, though its key is not set.
  EXPECT_EQ(TabModel(named), "keyless/k1");
  EXPECT_EQ(TabModel(following), "keyless/k1");
  EXPECT_EQ(Ctrl(untouched), untouchedCtrl);
  EXPECT_EQ(SavedTabModels()[named->ID], "keyless/k1");

  config::Config saved = Saved();
  // Points into saved, so it must not be used after saved is assigned again further down.
  const config::ProviderEntry* official = config::Provider(&saved, "orcalume");
  ASSERT_NE(official, nullptr);
  EXPECT_THAT(official->models, ElementsAre("orcalume-v4-flash", "orcalume-v4-pro"));
  EXPECT_THAT(Access(), ElementsAre("keyless", "spare"));
  // Taking access away writes the full reference "keyless/k1" into the configuration, where a
  // deletion writes the provider's name alone.
  EXPECT_EQ(saved.default_model, "keyless/k1");
  EXPECT_EQ(saved.agent.planner_model, "keyless/k1");
  EXPECT_EQ(saved.agent.subagent_model, "keyless/k1");
  EXPECT_EQ(saved.agent.subagent_models.at("review"), "keyless/k1");
  EXPECT_EQ(saved.agent.subagent_models.at("other"), "spare/s1");
  // The guardian model is not among the moved settings and still names the provider, whose table
  // is kept.
  EXPECT_EQ(saved.agent.guardian_model, "orcalume/orcalume-v4-pro");

  // Any other provider is deleted: its table goes and its tabs move to a usable provider.
  const auto movedCtrl = Ctrl(named);
  ASSERT_FALSE(app_->RemoveProviderAccess("keyless"));
  ASSERT_TRUE(Rebuilt(named, movedCtrl));
  // The official table stands first but lacks its key, so the deletion passes over it and settles
  // on "spare" with its default "s2".
  EXPECT_EQ(TabModel(named), "spare/s2");
  saved = Saved();
  EXPECT_EQ(config::Provider(&saved, "keyless"), nullptr);
  EXPECT_NE(config::Provider(&saved, "orcalume"), nullptr);
  EXPECT_THAT(Access(), ElementsAre("spare"));
  EXPECT_EQ(saved.default_model, "spare");
  EXPECT_EQ(saved.agent.subagent_models.at("review"), "spare");
}

// Without another accessible provider with a model, access is taken away only from a provider
// that no tab and not default_model still uses.
TEST_F(ProviderRemovalTest, RemovingAccessWithoutAFallbackIsRefusedWhileItIsInUse) {
  const std::string stranded =
      "remove provider access: \"orcalume\" is used by open tabs and no other accessible "
      "provider exists";
  struct accessCase {
    std::string name;
    std::string defaultModel;
    std::string tabModel;
    std::string want;  // "": removed
  };
  // Default model and tab model vary separately: naming the provider in the tab, following a
  // default that uses it, and a default that uses it with no tab involved are three separate
  // grounds for refusal. The third also uses a bare model name.
  const std::vector<accessCase> cases{
      {"a tab names it", "spare/s1", "orcalume/orcalume-v4-pro", stranded},
      {"a tab follows default_model", "orcalume/orcalume-v4-flash", "", stranded},
      {"only default_model", "orcalume-v4-flash", "spare/s1", stranded},
      {"unused", "spare/s1", "spare/s2", ""},
  };
  Start();
  // "spare" has models but is not on the access list; "absent" names no provider.
  const std::string access = R"([" ", "orcalume", "absent"])";
  auto tab = BuiltTab("spare/s1", true);
  for (const accessCase& c : cases) {
    SCOPED_TRACE(c.name);
    WriteUserConfig(userConfig("default_model = \"" + c.defaultModel + "\"\n", access,
                               std::string(kOfficial) + kSpare));
    // Changes the stored model and leaves the controller built for "spare/s1" in place, so the
    // outcome rests on the tab's model text.
    SetTabModel(tab, c.tabModel);
    const std::string before = Read(UserFile());
    const auto ctrl = Ctrl(tab);
    base::Error err = app_->RemoveProviderAccess("orcalume");
    if (!c.want.empty()) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), c.want);
      EXPECT_EQ(Read(UserFile()), before);
      EXPECT_EQ(Ctrl(tab), ctrl);
      EXPECT_EQ(TabModel(tab), c.tabModel);
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    // The blank entry is gone as well, while "absent" stays although it names no provider.
    EXPECT_THAT(Access(), ElementsAre("absent"));
    const config::Config saved = Saved();
    EXPECT_NE(config::Provider(&saved, "orcalume"), nullptr);
    EXPECT_EQ(Saved().default_model, c.defaultModel);
    EXPECT_EQ(TabModel(tab), c.tabModel);
    EXPECT_NE(Ctrl(tab), ctrl);  // the active tab rebuilt
  }
}

TEST_F(ProviderRemovalTest, BeforeStartUpTheMovedTabsFailWithoutABuild) {
  auto tab = app_->createTabEntry("project", work_, "");
  tab->model = "gone/g2";
  // Controller and readiness are set by hand, because nothing can be built before start-up.
  auto ctrl = std::make_shared<FakeSession>(nullptr);
  {
    std::unique_lock lock(app_->mu);
    tab->Ctrl = ctrl;
    tab->Ready = true;
    // Filled in so that the check below can see it being cleared.
    tab->SharedHostKey = work_;
    app_->tabs[tab->ID] = tab;
    app_->tabOrder.push_back(tab->ID);
    app_->activeTabID = tab->ID;
  }

  // The deletion itself succeeds although the tab cannot get a new controller; the failure is
  // reported on the tab.
  ASSERT_FALSE(app_->DeleteProvider("gone"));
  EXPECT_EQ(ctrl->snapshots.load(), 1);
  EXPECT_EQ(ctrl->closes.load(), 1);
  EXPECT_THAT(Built(), IsEmpty());
  EXPECT_EQ(SavedTabModels()[tab->ID], "spare/s2");
  // Held to the end of the test, also across sessionRuntimeViewLocked. Ctrl and TabModel take the
  // same lock, and locking it twice on one thread is undefined, so the fields are read directly
  // below.
  std::shared_lock lock(app_->mu);
  EXPECT_EQ(tab->Ctrl, nullptr);
  EXPECT_TRUE(tab->Ready);
  EXPECT_EQ(tab->model, "spare/s2");
  EXPECT_EQ(tab->Label, "spare/s2");
  EXPECT_EQ(tab->SharedHostKey, "");
  const SessionRuntimeView view = app_->sessionRuntimeViewLocked(tab);
  EXPECT_EQ(view.Phase, kRuntimeFailed);
  ASSERT_TRUE(view.Issue);
  EXPECT_THAT(view.Issue->Message, ::testing::HasSubstr("desktop runtime is not started"));
}

// Real runtimes on a scripted vendor: a streaming turn refuses the removal; once it is over the
// tab gets a controller assembled for the fallback model.
class ProviderRemovalRuntimeTest : public testing::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    ASSERT_FALSE(vendor_.Err());
    // Gives both providers a key, so that "spare" qualifies as the fallback of a deletion.
    Write(home_ + "/.env", "DESKTOP_REMOVAL_TEST_KEY=sk-removal\n");
    auto provider = [&](const std::string& name, const std::string& model) {
      return "[[providers]]\nname = \"" + name + "\"\nkind = \"openai\"\nbase_url = \"" +
             vendor_.URL() + "/v1\"\nmodel = \"" + model +
             "\"\napi_key_env = \"DESKTOP_REMOVAL_TEST_KEY\"\n\n";
    };
    WriteUserConfig(userConfig("default_model = \"gone/g1\"\n", R"(["gone", "spare"])",
                               provider("gone", "g1") + provider("spare", "s1")));
    // With no replacement builder the App assembles real controllers. Builder and clock are set
    // before start-up, when no App task can be reading them.
    app_->controllerBuilder = nullptr;
    // The wait for a cancelled turn polls a real controller.
    app_->clock = &base::RealClock();
    app_->startup(shell_);
    ASSERT_TRUE(app_->tabsRestoredSignal()->Wait(base::WithTimeout(base::Background(), 10s).first));
  }
  void TearDown() override {
    app_->shutdown(shell_);
    AppTest::TearDown();
  }
  // Outlives the App's use of it: TearDown shuts the App down before the fixture's members are
  // destroyed.
  testvendor::Vendor vendor_;
};

TEST_F(ProviderRemovalRuntimeTest, ABusyTabRefusesThenMovesToARealFallbackController) {
  auto tab = app_->createTabEntry("project", work_, "");
  tab->model = "gone/g1";
  RegisterTab(tab, true);
  app_->buildTabController(tab);
  const std::shared_ptr<control::SessionAPI> ctrl = app_->ctrlByTabID(tab->ID);
  ASSERT_NE(ctrl, nullptr) << tab->StartupErr;
  EXPECT_EQ(ctrl->ModelRef(), "gone/g1");

  // This gate is never opened, so the reply stops after "thinking" and the turn goes on until it
  // is cancelled.
  testvendor::Gate never;
  vendor_.Enqueue(testvendor::kChatPath, testvendor::ChatStream().Text("thinking").Pause(never));
  ASSERT_FALSE(app_->SubmitToTab(tab->ID, "hello"));
  // Waits until the reply has reached the gate, so the deletion is certain to meet a running turn.
  ASSERT_TRUE(never.WaitReached());
  const std::string before = Read(UserFile());
  base::Error busy = app_->DeleteProvider("gone");
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy.Message(), testing::busyText("provider"));
  EXPECT_EQ(Read(UserFile()), before);

  app_->CancelTab(tab->ID);
  // Cancelling does not end the turn at once, and a deletion before its end would be refused
  // again.
  ASSERT_TRUE(settles([&] { return !ctrl->Running(); }));
  ASSERT_FALSE(app_->DeleteProvider("gone"));
  std::shared_ptr<control::SessionAPI> rebuilt;
  ASSERT_TRUE(settles([&] {
    std::shared_lock lock(app_->mu);
    // Copied under the lock on each poll, so the controller checked afterwards is the one that met
    // the conditions.
    rebuilt = tab->Ctrl;
    return tab->Ready && rebuilt && rebuilt != ctrl;
  })) << tab->StartupErr;
  EXPECT_EQ(rebuilt->ModelRef(), "spare/s1");
  // Keeps the comparison below from passing with two blank paths.
  EXPECT_FALSE(rebuilt->SessionPath().empty());
  EXPECT_EQ(rebuilt->SessionPath(), ctrl->SessionPath());  // the same session goes on
}

}  // namespace
}  // namespace kestovan::desktop
