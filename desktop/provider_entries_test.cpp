// The provider entry operations on a started App with a built tab: saves from a view, preset and
// official access, catalogue refreshes under their fingerprint, and model-list fetches against
// a fake vendor on 127.0.0.1. Refusals are checked against the bytes of "config.toml" and ".env".
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/env.h"
#include "config/config.h"
#include "config/credentials/credentials.h"
#include "config/load/load_edit.h"
#include "config/load/resolve.h"
#include "config/pricing/presets.h"
#include "desktop/app.h"
#include "desktop/app_fixture_test.h"
#include "desktop/bridge.h"
#include "desktop/provider_views.h"
#include "desktop/session_dirs.h"
#include "desktop/tab.h"
#include "session/lease.h"

namespace kestovan::desktop {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::eventually;
using testing::FakeSession;
using ::testing::HasSubstr;

// "local" serves the tab; "kept" carries fields no view holds.
constexpr char kConfig[] =
    "default_model = \"local/m1\"\n\n"
    "[desktop]\n"
    "provider_access = [\"local\"]\n\n"
    "[[providers]]\n"
    "name = \"local\"\n"
    "kind = \"openai\"\n"
    "base_url = \"http://127.0.0.1:9/v1\"\n"
    "models = [\"m1\", \"m2\"]\n"
    "default = \"m1\"\n"
    "api_key_env = \"DESKTOP_PENTRIES_KEY\"\n\n"
    "[[providers]]\n"
    "name = \"kept\"\n"
    "kind = \"openai\"\n"
    "base_url = \"http://127.0.0.1:9/kept/v1\"\n"
    "model = \"k1\"\n"
    "preset_id = \"custom-preset\"\n"
    "preset_version = 1\n"
    "effort = \"high\"\n"
    "vision = true\n"
    "responses_mode = \"off\"\n"
    "[providers.prices.k1]\n"
    "input = 1.5\n"
    "output = 3.0\n";

// Each test starts from the same two files, and the helpers below read results back from disk
// instead of asking the App. An expectation on Saved, SavedProvider, Access or Env therefore tests
// what was written, not what the App holds in memory.
class ProviderEntriesTest : public testing::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // Both files are in place before StartWithTab calls startup. The key's variable is the one
    // "local" names in its api_key_env, so that provider has a stored key from the beginning.
    Write(home_ + "/.env", "DESKTOP_PENTRIES_KEY=sk-entries\n");
    WriteUserConfig(kConfig);
  }
  void TearDown() override {
    // The App is shut down before the base fixture tears down, while shell_ is still there to
    // pass. GoogleTest also calls TearDown after a failed ASSERT, so this runs for tests that stop
    // early.
    app_->shutdown(shell_);
    AppTest::TearDown();
  }

  // The App started with a built project tab of the workspace (the active tab).
  std::shared_ptr<WorkspaceTab> StartWithTab() {
    app_->startup(shell_);
    // Waiting for the restore keeps it from overlapping with the tab registered below. EXPECT is
    // used because an ASSERT macro needs a function returning void, and this one returns the tab.
    EXPECT_TRUE(app_->tabsRestoredSignal()->Wait(base::WithTimeout(base::Background(), 10s).first));
    auto tab = app_->createTabEntry("project", work_, "");
    tab->model = "local/m1";
    RegisterTab(tab, true);
    app_->buildTabController(tab);
    // The controller is polled for, so the build may finish after buildTabController has returned.
    // Tests can then call Ctrl(tab) without checking for null.
    EXPECT_TRUE(eventually([&] { return Ctrl(tab) != nullptr; }));
    return tab;
  }
  // Reads the tab's controller under the App's lock, and gives null when there is none yet or when
  // it is not a FakeSession. Don't call it with app_->mu already held: locking a shared_mutex
  // twice on one thread is undefined behaviour.
  std::shared_ptr<FakeSession> Ctrl(const std::shared_ptr<WorkspaceTab>& tab) {
    std::shared_lock lock(app_->mu);
    return std::dynamic_pointer_cast<FakeSession>(tab->Ctrl);
  }
  // The tab's session moved to a file whose lease this test holds, as another window would.
  auto HoldSessionElsewhere(const std::shared_ptr<WorkspaceTab>& tab) {
    const std::string dir = desktopSessionDir(work_);
    std::filesystem::create_directories(dir);
    const std::string held = dir + "/held.jsonl";
    // This runs before the exclusive lock below because Ctrl takes the same mutex. The session and
    // the tab each store the path, so both must be changed to name the held file.
    Ctrl(tab)->SetSessionPath(held);
    {
      std::unique_lock lock(app_->mu);
      tab->SessionPath = held;
    }
    // The caller gets the result of the acquisition and has to check it. The lease is given back
    // with ReleaseSessionLease, not by this helper.
    return session::TryAcquireSessionLease(held);
  }

  config::Config Saved() { return config::loadForEdit(UserFile(), false); }
  // Returns a copy because the pointer found points into cfg, which ends with this function. A
  // name that is not saved gives nullopt.
  std::optional<config::ProviderEntry> SavedProvider(const std::string& name) {
    config::Config cfg = Saved();
    const config::ProviderEntry* p = config::Provider(&cfg, name);
    if (p == nullptr) return std::nullopt;
    return *p;
  }
  // An absent provider_access and an empty one both come back as an empty vector, so this helper
  // cannot tell them apart.
  std::vector<std::string> Access() {
    return Saved().desktop.provider_access.value_or(std::vector<std::string>{});
  }
  std::string Env() { return Read(home_ + "/.env"); }
  // The catalogue fingerprint the page holds for the provider as saved now.
  std::string Fingerprint(const std::string& name) {
    return providerModelCatalogFingerprintForCredentials(config::CredentialStoreRevision(),
                                                         *SavedProvider(name));
  }

  // A view that can be saved once it lists a chat model. Its key variable is not in the ".env"
  // from SetUp, so tests that need a stored key set APIKeyEnv to another one.
  static ProviderView View(std::string name, std::vector<std::string> models) {
    return ProviderView{.Name = std::move(name),
                        .Kind = "openai",
                        .BaseURL = "http://127.0.0.1:9/v1",
                        .Models = std::move(models),
                        .APIKeyEnv = "DESKTOP_PENTRIES_NEW_KEY"};
  }
};

TEST_F(ProviderEntriesTest, PresetAddStoresTheKeyAddsTheEntryAndRebuilds) {
  auto tab = StartWithTab();
  // Counted after the tab's own build, so the difference later is the number of rebuilds the
  // operation caused.
  const size_t builds = Built().size();

  auto warning = app_->AddProviderPresetAccess("kimi-cn", "k1");
  ASSERT_TRUE(warning) << warning.error().Message();
  // Success carries a warning text; an empty one means there was nothing to report, such as a
  // deferred rebuild.
  EXPECT_EQ(*warning, "");
  EXPECT_THAT(Env(), HasSubstr("KIMI_API_KEY=k1\n"));
  struct stat st {};
  ASSERT_EQ(::stat((home_ + "/.env").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: 0600 is read and write for the
  // owner, nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto added = SavedProvider("kimi-cn");
  ASSERT_TRUE(added);
  EXPECT_EQ(added->preset_id, "kimi-cn");
  EXPECT_EQ(added->preset_version, 1);
  EXPECT_THAT(Access(), ElementsAre("local", "kimi-cn"));
  // The key, the entry and the access list all changed, yet the session is rebuilt just once.
  EXPECT_EQ(Built().size(), builds + 1);

  // The second add fails on the name before any key is stored.
  const std::string env = Env();
  const std::string cfg = Read(UserFile());
  // " KIMI-CN " is refused as "kimi-cn", so outer spaces and case don't get round the duplicate
  // check. The different key "k2" would show up in ".env" if it were stored before that check.
  auto again = app_->AddProviderPresetAccess(" KIMI-CN ", "k2");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(),
            "provider preset \"kimi-cn\" cannot be added because provider name(s) already exist: "
            "kimi-cn; edit, rename, or remove the existing provider before adding it again");
  EXPECT_EQ(Env(), env);
  EXPECT_EQ(Read(UserFile()), cfg);

  // Reset replaces the user's edits with the preset's entry and keeps the stored key.
  ProviderView edited = View("kimi-cn", {"my-model"});
  edited.BaseURL = "http://127.0.0.1:9/mine/v1";
  edited.APIKeyEnv = "KIMI_API_KEY";
  // SaveProvider returns an error that tests true when set, so ASSERT_FALSE means the save worked.
  // For the operations returning a result it is the other way round: true is success.
  ASSERT_FALSE(app_->SaveProvider(edited));
  ASSERT_EQ(SavedProvider("kimi-cn")->base_url, "http://127.0.0.1:9/mine/v1");
  ASSERT_FALSE(app_->ResetProviderPresetAccess("kimi-cn"));
  // The expected values come from the preset table itself, so a change to the preset's address or
  // models needs no change here.
  const auto [preset, found] = config::CuratedProviderPreset("kimi-cn");
  ASSERT_TRUE(found);
  const auto reset = SavedProvider("kimi-cn");
  EXPECT_EQ(reset->base_url, preset.Entries[0].base_url);
  EXPECT_EQ(reset->models, preset.Entries[0].models);
  EXPECT_EQ(reset->preset_id, "kimi-cn");
  EXPECT_THAT(Env(), HasSubstr("KIMI_API_KEY=k1\n"));
  // The save and the reset both touched a provider already on the list, and neither added its name
  // a second time.
  EXPECT_THAT(Access(), ElementsAre("local", "kimi-cn"));
  (void)tab;
}

TEST_F(ProviderEntriesTest, PresetAndOfficialLookupsFailBeforeAnythingIsWritten) {
  StartWithTab();
  // Both snapshots are taken once the App is running, so startup's own writes cannot count as a
  // difference.
  const std::string cfg = Read(UserFile());
  const std::string env = Env();
  struct Case {
    std::string name;
    std::function<base::Error()> run;
    std::string want;
  };
  // The unknown add quotes the name as given, spaces included. "kimi-global" is a known preset
  // without a saved provider, so it gets past the lookup and fails on the later check.
  const Case cases[] = {
      {"unknown add", [&] { return app_->AddProviderPresetAccess(" nope ", "k").error(); },
       "unknown provider preset \" nope \""},
      {"unknown reset", [&] { return app_->ResetProviderPresetAccess("nope"); },
       "unknown provider preset \"nope\""},
      {"reset without provider", [&] { return app_->ResetProviderPresetAccess("kimi-global"); },
       "provider preset \"kimi-global\" cannot be reset because no same-name provider exists; "
       "add the preset instead"},
      {"unknown official", [&] { return app_->AddOfficialProviderAccess("other", "k").error(); },
       "unknown official provider template \"other\""},
  };
  // The files are compared after each case because all cases share one App; a stray write is then
  // reported under the name of the case that made it.
  for (const Case& c : cases) {
    EXPECT_EQ(c.run().Message(), c.want) << c.name;
    EXPECT_EQ(Read(UserFile()), cfg) << c.name;
    EXPECT_EQ(Env(), env) << c.name;
  }
}

TEST_F(ProviderEntriesTest, OfficialAccessStoresItsKeyAndTemplate) {
  StartWithTab();
  // Name and key are both given with outer spaces. The name is matched as "orcalume", ignoring
  // case, and the key is stored as "sk-official".
  auto warning = app_->AddOfficialProviderAccess(" OrcaLume ", " sk-official ");
  ASSERT_TRUE(warning) << warning.error().Message();
  EXPECT_THAT(Env(), HasSubstr("ORCALUME_API_KEY=sk-official\n"));
  auto official = SavedProvider("orcalume");
  ASSERT_TRUE(official);
  EXPECT_THAT(official->models, ElementsAre("orcalume-v4-flash", "orcalume-v4-pro"));
  EXPECT_EQ(official->api_key_env, "ORCALUME_API_KEY");
  EXPECT_FALSE(official->prices.empty());
  EXPECT_THAT(Access(), ElementsAre("local", "orcalume"));
}

TEST_F(ProviderEntriesTest, ActiveWorkRefusesEveryChangeAndTouchesNoFile) {
  auto tab = StartWithTab();
  // From here the fake session reports active work, which is the one condition the cases below are
  // refused for.
  Ctrl(tab)->SetBusy(true);
  const std::string cfgSum = Sha256(UserFile());
  const std::string env = Env();
  const size_t builds = Built().size();
  struct Case {
    std::string name;
    std::function<base::Error()> run;
    std::string label;
  };
  // The inputs would otherwise be acceptable, so the refusal can only come from the busy session.
  // The label is the word each operation puts into the busy text: a plain save says "settings", a
  // save with a key says "provider".
  const Case cases[] = {
      {"preset", [&] { return app_->AddProviderPresetAccess("kimi-cn", "k1").error(); },
       "provider access"},
      {"official", [&] { return app_->AddOfficialProviderAccess("orcalume", "k1").error(); },
       "provider access"},
      {"save", [&] { return app_->SaveProvider(View("new", {"a"})); }, "settings"},
      {"save with key", [&] { return app_->SaveProviderWithKey(View("new", {"a"}), "k1").error(); },
       "provider"},
      {"catalogs",
       [&] {
         // The fingerprint is current and "m9" differs from the saved list. With a stale
         // fingerprint the update would be skipped as a success, and the busy check would go
         // untested.
         return app_
             ->SaveProviderModelCatalogs(
                 {{.Name = "local", .ExpectedFingerprint = Fingerprint("local"), .Models = {"m9"}}})
             .error();
       },
       "provider model catalogs"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.run().Message(), testing::busyText(c.label)) << c.name;
    EXPECT_EQ(Sha256(UserFile()), cfgSum) << c.name;
    EXPECT_EQ(Env(), env) << c.name;
  }
  EXPECT_EQ(Built().size(), builds);
}

TEST_F(ProviderEntriesTest, ALeaseHeldElsewhereSavesWarnsAndDefers) {
  auto tab = StartWithTab();
  auto other = HoldSessionElsewhere(tab);
  ASSERT_TRUE(other) << other.error().Message();

  auto warning = app_->AddProviderPresetAccess("kimi-cn", "k1");
  ASSERT_TRUE(warning) << warning.error().Message();
  // A held lease is not a failure: the call succeeds and the warning tells that only the refresh
  // is outstanding.
  EXPECT_THAT(*warning,
              HasSubstr("provider access saved, but the current session could not refresh yet: "));
  EXPECT_THAT(*warning, HasSubstr("before changing provider access"));
  EXPECT_TRUE(SavedProvider("kimi-cn"));
  EXPECT_EQ(app_->deferredRebuildsSnapshot(),
            (std::map<std::string, std::string>{{tab->ID, "provider access"}}));

  auto keyed = app_->SaveProviderWithKey(View("new", {"a"}), "k2");
  ASSERT_TRUE(keyed) << keyed.error().Message();
  EXPECT_THAT(*keyed, HasSubstr("provider saved, but the current session could not refresh yet: "));
  EXPECT_TRUE(SavedProvider("new"));

  // Once the other window lets the session go, the pending rebuild applies the change.
  const size_t builds = Built().size();
  // The build count was read just before this release, so a rebuild that follows is counted.
  session::ReleaseSessionLease(*other);
  app_->kickDeferredRebuildRetry();
  EXPECT_TRUE(eventually([&] { return app_->deferredRebuildsSnapshot().empty(); }));
  // Two changes were saved while the lease was held, but the pending rebuilds are kept by tab ID,
  // so one rebuild covers both.
  EXPECT_EQ(Built().size(), builds + 1);
}

TEST_F(ProviderEntriesTest, SavingAViewBuildsTheEntry) {
  StartWithTab();
  struct Case {
    std::string name;
    ProviderView view;
    std::string def;
    std::vector<std::string> models;
  };
  // The list is trimmed, freed of duplicates and stripped of embedding models: " a ", "b", "a",
  // "text-embedding-3" becomes "a", "b". The default "elsewhere" is not among them, so "a" takes
  // its place.
  ProviderView two = View("two", {" a ", "b", "a", "text-embedding-3"});
  two.Default = "elsewhere";
  ProviderView chosen = View("chosen", {"a", "b"});
  chosen.Default = " b ";
  const Case cases[] = {
      {"one model leaves default empty", View("one", {"a"}), "", {"a"}},
      {"foreign default becomes the first", two, "a", {"a", "b"}},
      {"listed default kept", chosen, "b", {"a", "b"}},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(app_->SaveProvider(c.view)) << c.name;
    auto got = SavedProvider(c.view.Name);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->models, c.models) << c.name;
    EXPECT_EQ(got->default_model, c.def) << c.name;
  }
  // Each saved provider also joins the access list, after the existing names and in the order of
  // the saves.
  EXPECT_THAT(Access(), ElementsAre("local", "one", "two", "chosen"));
}

TEST_F(ProviderEntriesTest, SavingAnExistingProviderKeepsWhatTheViewDoesNotCarry) {
  StartWithTab();
  const config::ProviderEntry before = *SavedProvider("kept");
  ProviderView view = View("kept", {"k1", "k2"});
  // A view's address replaces the saved one, so the old address is put back to leave it unchanged.
  view.BaseURL = before.base_url;
  view.ChatURL = "  http://127.0.0.1:9/chat  ";
  view.Thinking = " Enabled ";
  ASSERT_FALSE(app_->SaveProvider(view));
  auto after = SavedProvider("kept");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->preset_id, "custom-preset");
  EXPECT_EQ(after->preset_version, 1);
  EXPECT_EQ(after->prices, before.prices);
  EXPECT_EQ(after->effort, "high");
  EXPECT_EQ(after->responses_mode, "off");
  EXPECT_EQ(after->chat_url, "http://127.0.0.1:9/chat");
  EXPECT_EQ(after->thinking, "enabled");
  // Vision untouched by a view that does not configure it.
  EXPECT_TRUE(after->vision);
  // The list is still unset, which is different from being set and empty.
  EXPECT_FALSE(after->vision_models);

  // With this flag the view's list decides. "other" is not one of the provider's models and is
  // dropped, leaving "k2", and the provider-wide vision flag gives way to the list.
  view.VisionModelsConfigured = true;
  view.VisionModels = {"k2", "other"};
  ASSERT_FALSE(app_->SaveProvider(view));
  after = SavedProvider("kept");
  EXPECT_FALSE(after->vision);
  EXPECT_EQ(after->vision_models, std::vector<std::string>{"k2"});
}

TEST_F(ProviderEntriesTest, RefusedViewsAndKeysLeaveBothFilesAlone) {
  StartWithTab();
  const std::string cfg = Read(UserFile());
  const std::string env = Env();
  const size_t builds = Built().size();
  ProviderView noKind = View("nokind", {"a"});
  noKind.Kind = "";
  ProviderView badEnv = View("badenv", {"a"});
  badEnv.APIKeyEnv = "1BAD";
  ProviderView noKeyEnv = View("nokeyenv", {"a"});
  noKeyEnv.APIKeyEnv = " ";
  struct Case {
    std::string name;
    std::function<base::Error()> run;
    std::string want;
  };
  // Each view or key has one defect, so the message shows which check refused it. The line feed
  // matters because ".env" holds one variable per line, and the rest of such a key would begin a
  // new line.
  const Case cases[] = {
      {"embeddings only",
       [&] {
         // Neither an embedding model nor a speech model counts as a chat model, so the filtered
         // list is empty and the view is refused as if it named none.
         return app_->SaveProvider(View("emb", {"text-embedding-3", "whisper-1"}));
       },
       "provider \"emb\": model is required"},
      {"embeddings only with key",
       [&] { return app_->SaveProviderWithKey(View("emb", {"text-embedding-3"}), "k").error(); },
       "provider \"emb\": model is required"},
      {"no kind", [&] { return app_->SaveProviderWithKey(noKind, "k").error(); },
       "provider \"nokind\": kind is required"},
      {"bad key variable", [&] { return app_->SaveProvider(badEnv); },
       "provider \"badenv\": api_key_env \"1BAD\" is not a valid environment variable name"},
      {"no key variable", [&] { return app_->SaveProviderWithKey(noKeyEnv, "k").error(); },
       "this provider has no api_key_env set"},
      {"key with a line feed",
       [&] { return app_->SaveProviderWithKey(View("new", {"a"}), "sk\nmore").error(); },
       "credential value for DESKTOP_PENTRIES_NEW_KEY contains a newline"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.run().Message(), c.want) << c.name;
    EXPECT_EQ(Read(UserFile()), cfg) << c.name;
    EXPECT_EQ(Env(), env) << c.name;
  }
  EXPECT_EQ(Built().size(), builds);
  EXPECT_THAT(Access(), ElementsAre("local"));
}

TEST_F(ProviderEntriesTest, CatalogueUpdatesApplyOnlyToTheViewTheyCameFrom) {
  StartWithTab();
  // No updates is a success with an empty list of changed names.
  EXPECT_EQ(*app_->SaveProviderModelCatalogs({}), std::vector<std::string>{});

  // The same catalogue changes nothing: no save, no rebuild.
  const std::string cfg = Read(UserFile());
  size_t builds = Built().size();
  auto same = app_->SaveProviderModelCatalogs(
      {{.Name = "local",
        .ExpectedFingerprint = Fingerprint("local"),
        .Models = {"m1", "m2"},
        .Default = "m1"},
       {.Name = "missing", .ExpectedFingerprint = "x", .Models = {"a"}},
       {.Name = "kept", .ExpectedFingerprint = " ", .Models = {"a"}}});
  ASSERT_TRUE(same) << same.error().Message();
  // Three kinds of update are passed over without an error: one equal to what is saved, one for an
  // unknown provider and one with a blank fingerprint.
  EXPECT_TRUE(same->empty());
  EXPECT_EQ(Read(UserFile()), cfg);
  EXPECT_EQ(Built().size(), builds);

  // One empty catalogue fails the whole call.
  auto failed = app_->SaveProviderModelCatalogs(
      {{.Name = "local", .ExpectedFingerprint = Fingerprint("local"), .Models = {"m3"}},
       {.Name = " kept ",
        .ExpectedFingerprint = Fingerprint("kept"),
        .Models = {"text-embedding-3"}}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "provider \" kept \" model catalog is empty");
  // The update for "local" was valid and came first, yet it was not saved either: the call writes
  // all of its updates or none.
  EXPECT_EQ(Read(UserFile()), cfg);

  // A key stored after the view was read makes its fingerprint stale.
  const std::string stale = Fingerprint("local");
  // No provider uses this variable. The fingerprint goes stale all the same, because storing any
  // credential moves the store's revision.
  ASSERT_TRUE(config::SetCredential(base::Background(), "DESKTOP_PENTRIES_OTHER", "v"));
  auto skipped = app_->SaveProviderModelCatalogs(
      {{.Name = "local", .ExpectedFingerprint = stale, .Models = {"m3"}}});
  ASSERT_TRUE(skipped) << skipped.error().Message();
  EXPECT_TRUE(skipped->empty());
  EXPECT_EQ(Read(UserFile()), cfg);

  // A fresh one applies: the list, its default, vision kept for a provider that sets it, and
  // the overrides of models that are gone dropped.
  auto applied = app_->SaveProviderModelCatalogs({{.Name = " local ",
                                                   .ExpectedFingerprint = Fingerprint("local"),
                                                   .Models = {"m3", "m1", "tts-1"},
                                                   .Default = "m1"},
                                                  {.Name = "kept",
                                                   .ExpectedFingerprint = Fingerprint("kept"),
                                                   .Models = {"k1", "k2"},
                                                   .VisionModels = {"k2"}}});
  ASSERT_TRUE(applied) << applied.error().Message();
  EXPECT_THAT(*applied, ElementsAre("local", "kept"));
  auto local = SavedProvider("local");
  // The given order is kept and the speech model is dropped: "m3", "m1", "tts-1" becomes "m3",
  // "m1".
  EXPECT_THAT(local->models, ElementsAre("m3", "m1"));
  EXPECT_EQ(local->default_model, "m1");
  EXPECT_FALSE(local->vision_models);
  auto kept = SavedProvider("kept");
  EXPECT_FALSE(kept->vision);
  EXPECT_EQ(kept->vision_models, std::vector<std::string>{"k2"});
  EXPECT_EQ(kept->preset_id, "custom-preset");
  // Two providers changed with one rebuild. The count dates from before the skipped and failed
  // calls, so this also shows that those caused none.
  EXPECT_EQ(Built().size(), builds + 1);
}

// A model-list vendor on 127.0.0.1: "/<id>/v1/models" answers the ids of the path's provider
// (and an embedding model); it records the headers and counts requests in flight. With hold set,
// each request waits (bounded) until `hold` requests are in flight or `expected` have arrived.
class ModelVendor {
 public:
  ModelVendor() {
    srv_.Get(
        R"(/([a-z0-9]+)/v1/models)", [this](const httplib::Request& req, httplib::Response& res) {
          // The server runs handlers on several threads, so the counters and header lists are
          // changed under mu_. The wait below releases the lock, which is what lets further
          // requests in.
          std::unique_lock lock(mu_);
          ++arrived_;
          ++inFlight_;
          maxInFlight_ = std::max(maxInFlight_, inFlight_);
          authorization_.push_back(req.get_header_value("Authorization"));
          accept_.push_back(req.get_header_value("Accept"));
          cv_.notify_all();
          if (hold_ > 0) {
            // The condition is checked again under the lock by each waiter. With hold 4, the
            // fourth arrival lets one request go, the count drops to 3 and the others wait for the
            // next arrival. After five seconds a request goes on regardless, so a client with too
            // few requests fails the test instead of hanging it.
            cv_.wait_for(lock, 5s, [&] { return inFlight_ >= hold_ || arrived_ >= expected_; });
            cv_.notify_all();
          }
          // The count drops before the response is sent. Otherwise a client's next request could
          // arrive first and make four at a time look like five.
          --inFlight_;
          const std::string id = req.matches[1];
          res.set_content(R"({"data":[{"id":")" + id + R"(-chat"},{"id":"text-embedding-x"}]})",
                          "application/json");
        });
    // Binding comes before the thread starts, so the port is known and Base is usable once the
    // constructor returns.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    // Without this wait the destructor could call stop before the server runs, and the join might
    // then not end.
    EXPECT_TRUE(eventually([&] { return srv_.is_running(); }));
  }
  ~ModelVendor() {
    // Stopping makes listen_after_bind return so that the thread can be joined. Destroying a
    // thread that is still joinable would end the program.
    srv_.stop();
    thread_.join();
  }
  // Call this before the first request. Until then hold_ is 0 and requests are answered without
  // waiting.
  void Hold(int inFlight, int expected) {
    std::lock_guard lock(mu_);
    hold_ = inFlight;
    expected_ = expected;
  }
  std::string Base(const std::string& id) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + id + "/v1";
  }
  int MaxInFlight() {
    std::lock_guard lock(mu_);
    return maxInFlight_;
  }
  // Returns a copy made under the lock, so the caller can read it while requests still come in.
  std::vector<std::string> Authorization() {
    std::lock_guard lock(mu_);
    return authorization_;
  }
  std::vector<std::string> Accept() {
    std::lock_guard lock(mu_);
    return accept_;
  }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0, inFlight_ = 0, maxInFlight_ = 0, hold_ = 0, expected_ = 0;
  std::vector<std::string> authorization_, accept_;
};

TEST_F(ProviderEntriesTest, FetchingOneListSendsTheKeyAndKeepsChatModels) {
  StartWithTab();
  ModelVendor vendor;
  ProviderView view = View("one", {});
  view.BaseURL = vendor.Base("one");
  // The view is not saved first: the fetch works from the view itself and looks the key up by this
  // variable, which SetUp stored as "sk-entries".
  view.APIKeyEnv = "DESKTOP_PENTRIES_KEY";
  auto models = app_->FetchProviderModels(view);
  ASSERT_TRUE(models) << models.error().Message();
  EXPECT_THAT(*models, ElementsAre("one-chat"));
  EXPECT_THAT(vendor.Authorization(), ElementsAre("Bearer sk-entries"));
  EXPECT_THAT(vendor.Accept(), ElementsAre("application/json"));

  ProviderView noURL = View("nourl", {});
  noURL.BaseURL = "";
  auto failed = app_->FetchProviderModels(noURL);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "fetch models: provider \"nourl\" has no base_url");
}

TEST_F(ProviderEntriesTest, FetchingManyRunsFourAtOnceAndDropsFailures) {
  StartWithTab();
  ModelVendor vendor;
  // Each request waits until four are in flight (the last two until all nine arrived), so an
  // unbounded fan-out would show more.
  vendor.Hold(4, 9);
  std::vector<ProviderView> views;
  for (int i = 0; i < 9; ++i) {
    ProviderView v = View("p" + std::to_string(i), {});
    v.BaseURL = vendor.Base("p" + std::to_string(i));
    v.APIKeyEnv = "DESKTOP_PENTRIES_KEY";
    views.push_back(v);
  }
  ProviderView broken = View("broken", {});
  broken.BaseURL = "";
  // The broken view sits among the good ones, so views after it show that a failure does not end
  // the run. Having no address, it sends nothing, and the vendor still expects nine requests.
  views.insert(views.begin() + 3, broken);

  const auto got = app_->FetchAllProviderModels(views);
  // Exactly four: a lower number would mean the requests are not run in parallel as far as
  // allowed, a higher one that the limit does not hold.
  EXPECT_EQ(vendor.MaxInFlight(), 4);
  ASSERT_EQ(got.size(), 9u);
  EXPECT_FALSE(got.contains("broken"));
  EXPECT_THAT(got.at("p7"), ElementsAre("p7-chat"));
  EXPECT_TRUE(app_->FetchAllProviderModels({}).empty());
}

TEST_F(ProviderEntriesTest, TheBoundOperationsTakeThePagesRecords) {
  StartWithTab();
  Bridge bridge;
  bridge.SetAllowedOrigin("kestovan://app");
  app_->BindOperations(bridge);
  // Sends an operation the way the page does: a JSON text with the name and an array holding one
  // element per parameter.
  auto call = [&](std::string_view op, const base::Json& args) {
    return bridge.Dispatch("kestovan://app", base::Json{{"op", op}, {"args", args}}.dump());
  };
  auto saved = call("SaveProvider", base::Json::parse(R"([{
      "name": "json", "kind": "openai", "baseUrl": "http://127.0.0.1:9/v1",
      "models": ["a", "b"], "default": "b", "apiKeyEnv": "DESKTOP_PENTRIES_JSON_KEY",
      "extraBody": {"temperature": 0.5, "n": null, "stop": ["x"]}}])"));
  ASSERT_TRUE(saved) << saved.error().Message();
  // An operation that returns only an error answers "null" when it succeeds.
  EXPECT_EQ(*saved, "null");
  auto got = SavedProvider("json");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->default_model, "b");
  // The null member "n" is left out of the saved table, while the number and the list keep their
  // types.
  EXPECT_EQ(got->extra_body,
            (config::AnyMap{{"temperature", 0.5}, {"stop", config::AnyValue::List{"x"}}}));

  // The outer array is the argument list and the inner one the single argument, an empty list. The
  // empty answers keep their shape: a list of names here, an object keyed by provider below.
  EXPECT_EQ(*call("SaveProviderModelCatalogs", base::Json::array({base::Json::array()})), "[]");
  EXPECT_EQ(*call("FetchAllProviderModels", base::Json::array({base::Json::array()})), "{}");
  auto wrong = call("FetchAllProviderModels", base::Json::array({base::Json::object()}));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "provider views: want a list");
}

}  // namespace
}  // namespace kestovan::desktop
