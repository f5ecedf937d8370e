// The provider references a workbench host may use, the broker's catalogue and stream functions,
// the access refresh and the raw remote request.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "config/config.h"
#include "desktop/app.h"
#include "desktop/app_fixture_test.h"
#include "desktop/remote_app.h"
#include "desktop/workbench.h"
#include "provider/types.h"
#include "remote/workbench/client/client.h"
#include "remote/workbench/client/client_testing.h"
#include "remote/workbench/trust/trust.h"
#include "testvendor/chat.h"
#include "testvendor/testvendor.h"

namespace kestovan::desktop {
namespace {

using namespace std::chrono_literals;
namespace wbtest = remote::workbench::client::testing;
namespace trust = remote::workbench::trust;
using Refs = std::vector<std::string>;
using RefSet = std::set<std::string>;

// An entry on a loopback URL (needs no key) with these models.
config::ProviderEntry Entry(std::string name, config::StringList models = {},
                            std::string model = "", std::string defaultModel = "") {
  // The last two arguments are easy to swap: the third fills the single model field, the fourth
  // the default model. Entry("p", {}, "m") and Entry("p", {}, "", "d1") therefore take different
  // routes to a reference.
  config::ProviderEntry e;
  e.name = std::move(name);
  e.kind = "openai";
  e.base_url = "http://127.0.0.1:9/v1";
  e.models = std::move(models);
  e.model = std::move(model);
  e.default_model = std::move(defaultModel);
  return e;
}

// Leaving out access means there is no access list, and every entry is admitted. Passing an empty
// list is different: it admits none.
config::Config Providers(std::vector<config::ProviderEntry> entries,
                         std::optional<config::StringList> access = std::nullopt) {
  config::Config cfg;
  cfg.providers = std::move(entries);
  cfg.desktop.provider_access = std::move(access);
  return cfg;
}

// ---- references ----

TEST(WorkbenchProviderRefs, FollowTheEntriesTheirModelsAndTheAccessList) {
  // This entry names a key variable and a URL that is not loopback but has no resolved key, so it
  // counts as not configured. The copy below differs only by its name and a resolved key, which is
  // enough to make it usable.
  config::ProviderEntry needsKey = Entry("cloud", {"c1"});
  needsKey.base_url = "https://api.example.com/v1";
  needsKey.api_key_env = "CLOUD_KEY";
  config::ProviderEntry hasKey = needsKey;
  hasKey.name = "cloud2";
  hasKey.resolved_api_key = "sk-test";

  struct Case {
    const char* name;
    config::Config cfg;
    Refs want;
  };
  // The expected lists are compared in order, so they also fix the sequence and the repeated
  // "p/a". The access cases show that names in the list are trimmed, as " q " admits "q", but
  // compared with case, as "P" does not admit "p".
  const std::vector<Case> cases = {
      {"nothing to name", Providers({Entry("p")}), {}},
      {"empty chat list, default", Providers({Entry("p", {}, "", "d1")}), {"p/d1"}},
      {"non-chat list falls back to the default",
       Providers({Entry("p", {"text-embedding-3-small"}, "", "chat-x")}), {"p/chat-x"}},
      {"non-chat list without default: its first model",
       Providers({Entry("p", {"text-embedding-3-small", "whisper-1"})}),
       {"p/text-embedding-3-small"}},
      {"single model form", Providers({Entry("p", {}, "m")}), {"p/m"}},
      {"list in order, duplicates kept",
       Providers({Entry("p", {"a", "b"}), Entry("q", {"a"}), Entry("p", {"a"})}),
       {"p/a", "p/b", "q/a", "p/a"}},
      {"access lists one name", Providers({Entry("p", {"a"}), Entry("q", {"b"})}, {{" q "}}),
       {"q/b"}},
      {"access name differs in case", Providers({Entry("p", {"a"})}, {{"P"}}), {}},
      {"empty access list allows none", Providers({Entry("p", {"a"})}, {{}}), {}},
      {"unconfigured entry skipped", Providers({needsKey, hasKey}), {"cloud2/c1"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(localProviderRefs(&c.cfg), c.want) << c.name;
  }
  EXPECT_TRUE(localProviderRefs(nullptr).empty());
}

// ---- catalogue ----

class WorkbenchCatalogTest : public ::testing::Test {
 protected:
  // The efforts are written in mixed case so that the tests can see them normalized. The "bad"
  // entry has a kind no provider can be built for, and a context window that must not turn up in
  // its descriptor.
  void SetUp() override {
    config::ProviderEntry p = Entry("p", {"a", "b"});
    p.context_window = 64000;
    p.supported_efforts = {"Low", "high"};
    p.default_effort = "HIGH";
    p.price = provider::Pricing{.CacheHit = 0.25, .Input = 1.5, .Output = 6, .Currency = "USD"};
    config::ProviderEntry bad = Entry("bad", {}, "x");
    bad.kind = "no-such-kind";
    bad.context_window = 8000;
    cfg_ = Providers({p, bad});
  }
  config::Config cfg_;
};

// Each filter removes one reference: "bad/x" is allowed but not requested, and "p/b" is requested
// but not allowed. Only "p/a" is in both sets.
TEST_F(WorkbenchCatalogTest, RequestedSubsetOfTheAllowedOnes) {
  auto got = catalogDescriptors(cfg_, {"p/a", "bad/x"}, {"p/a", "p/b"});
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  const auto& d = got->front();
  EXPECT_EQ(d.Ref, "p/a");
  EXPECT_EQ(d.DisplayName, "p");
  EXPECT_EQ(d.Model, "a");
  EXPECT_EQ(d.ContextWindow, 64000);
  // "Low" is listed as "low". The default "HIGH" is found in the normalized list as "high", so the
  // first entry, "low", is not used in its place.
  EXPECT_EQ(d.SupportedEfforts, (Refs{"low", "high"}));
  EXPECT_EQ(d.DefaultEffort, "high");
  EXPECT_EQ(d.PricingCurrency, "USD");
  EXPECT_EQ(d.InputPerMillion, 1.5);
  EXPECT_EQ(d.OutputPerMillion, 6);
  EXPECT_EQ(d.CacheHitPerMillion, 0.25);
}

// The empty request applies no filter, so the allowed set alone decides. "gone/z" is allowed but
// belongs to no configured entry and is left out without an error, while "p/a" is configured but
// not allowed.
TEST_F(WorkbenchCatalogTest, NoRequestListsEveryAllowedOneAndAnUnbuildableOneBare) {
  auto got = catalogDescriptors(cfg_, {"p/b", "bad/x", "gone/z"}, {});
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Ref, "p/b");
  EXPECT_EQ((*got)[0].ContextWindow, 64000);
  remote::protocol::BrokerProviderDescriptor bare;
  bare.Ref = "bad/x";
  bare.DisplayName = "bad";
  bare.Model = "x";
  // Comparing the whole descriptor proves that nothing beyond the three names is set, including
  // the configured window of 8000.
  EXPECT_EQ((*got)[1], bare);

  // An empty allowed set is not read as "no filter", unlike an empty request: it gives an empty
  // catalogue, and still a successful one.
  auto none = catalogDescriptors(cfg_, {}, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// ---- streams ----

class WorkbenchStreamTest : public ::testing::Test {
 protected:
  // "local" points at the test vendor and carries a key, so its requests can be inspected there.
  // "cloud" has a key variable but no resolved key, which makes it a known model that is not
  // configured.
  void SetUp() override {
    ASSERT_FALSE(vendor_.Err());
    config::ProviderEntry local = Entry("local", {}, "m1");
    local.base_url = vendor_.URL() + "/v1";
    local.api_key_env = "LOCAL_KEY";
    local.resolved_api_key = "sk-local";
    local.supported_efforts = {"low", "high"};
    config::ProviderEntry keyless = Entry("cloud", {"c1"});
    keyless.base_url = "https://api.example.com/v1";
    keyless.api_key_env = "CLOUD_KEY";
    cfg_ = Providers({local, keyless});
  }
  // Counts every call, failed ones included, and returns a fresh copy of cfg_. A test can
  // therefore change cfg_ or loadErr_ between calls and see the effect on the next load.
  std::function<base::Result<config::Config>()> Loader() {
    return [this]() -> base::Result<config::Config> {
      ++loads_;
      if (loadErr_) return base::Fail(loadErr_);
      return cfg_;
    };
  }
  static provider::Request Req() {
    provider::Request req;
    req.Messages = std::vector<provider::Message>{{.Role = "user", .Content = "hello"}};
    return req;
  }
  // The single 20 second timeout covers the whole stream, not each chunk, so a stream that never
  // ends cannot hang the test.
  static std::string Drain(const std::shared_ptr<base::Chan<provider::Chunk>>& ch) {
    std::string text;
    auto ctx = base::WithTimeout(base::Background(), 20s).first;
    while (auto c = ch->Recv(ctx)) text += c->Text;
    return text;
  }

  testvendor::Vendor vendor_;
  config::Config cfg_;
  std::atomic<int> loads_{0};
  base::Error loadErr_;
};

// The effort " HIGH " has to be trimmed and lowered before it is accepted. The final check on cfg_
// shows that it was set on a copy: the configured entry still has no effort.
TEST_F(WorkbenchStreamTest, OpensTheEntrysStreamWithTheEffortForThisStreamOnly) {
  vendor_.Enqueue(testvendor::kChatPath, testvendor::ChatText("hi there"));
  auto ch = openLocalProviderStream(base::Background(), cfg_, "local/m1", " HIGH ", Req());
  ASSERT_TRUE(ch) << ch.error().Message();
  EXPECT_EQ(Drain(*ch), "hi there");
  const auto reqs = vendor_.Requests(testvendor::kChatPath);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer sk-local");
  const auto body = nlohmann::json::parse(reqs[0].body);
  EXPECT_EQ(body.value("model", ""), "m1");
  // Looks for the quoted value anywhere in the body, so the test does not depend on the name of
  // the field that carries it.
  EXPECT_NE(reqs[0].body.find("\"high\""), std::string::npos) << reqs[0].body;
  EXPECT_EQ(cfg_.providers[0].effort, "");

  // The entry supports "low" and "high", and the usage text names these together with "auto".
  auto badEffort = openLocalProviderStream(base::Background(), cfg_, "local/m1", "extreme", Req());
  ASSERT_FALSE(badEffort);
  EXPECT_EQ(badEffort.error().Message(), "usage: /effort auto|low|high");
}

// "nope/x" matches no entry and "cloud/c1" matches one without its key. Both end in the same
// message, and the vendor receives no request.
TEST_F(WorkbenchStreamTest, UnknownOrUnconfiguredModelsAreRefused) {
  for (const std::string ref : {"nope/x", "cloud/c1"}) {
    auto ch = openLocalProviderStream(base::Background(), cfg_, ref, "", Req());
    ASSERT_FALSE(ch) << ref;
    EXPECT_EQ(ch.error().Message(), "provider model \"" + ref + "\" is not configured");
  }
  EXPECT_EQ(vendor_.RequestCount(), 0u);
}

// The load counter is the evidence here: it stays at 0 through both refusals, so the access check
// ran before the configuration was read.
TEST_F(WorkbenchStreamTest, OpenerRefusesOutsideTheAccessSetBeforeLoading) {
  auto access = std::make_shared<workbenchProviderAccess>(RefSet{"local/m1"});
  auto open = workbenchStreamOpener(access, Loader());
  auto refused = open(base::Background(), "cloud/c1", "", Req());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "provider \"cloud/c1\" not authorized for this host");
  EXPECT_EQ(loads_.load(), 0);

  // The set is read on every call: a replaced set takes effect at once.
  access->replace({});
  refused = open(base::Background(), "local/m1", "", Req());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "provider \"local/m1\" not authorized for this host");
  EXPECT_EQ(loads_.load(), 0);

  // With the reference allowed again, the call gets past the check and returns the loader's own
  // error. The counter moves to 1.
  access->replace({"local/m1"});
  loadErr_ = base::NewError("config broken");
  auto failed = open(base::Background(), "local/m1", "", Req());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "config broken");
  EXPECT_EQ(loads_.load(), 1);

  // The same opener works once the loader recovers, so the earlier failure was not remembered.
  loadErr_ = {};
  vendor_.Enqueue(testvendor::kChatPath, testvendor::ChatText("ok"));
  auto ch = open(base::Background(), "local/m1", "", Req());
  ASSERT_TRUE(ch) << ch.error().Message();
  EXPECT_EQ(Drain(*ch), "ok");
}

// Both entries are configured by name, but only "local/m1" is in the access set, so each catalogue
// has one descriptor. The final count of 3 is one load per call, the failed one included.
TEST_F(WorkbenchStreamTest, CatalogSourceLoadsAnewAndFailsOnlyOnTheLoad) {
  auto access = std::make_shared<workbenchProviderAccess>(RefSet{"local/m1"});
  auto source = workbenchCatalogSource(access, Loader());
  auto got = source(base::Background(), {});
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->front().ContextWindow, 0);

  // Changed behind the source's back: the window goes from 0 to 32000 in the next catalogue
  // without building a new source.
  cfg_.providers[0].context_window = 32000;
  got = source(base::Background(), {});
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->front().ContextWindow, 32000);

  loadErr_ = base::NewError("config broken");
  auto failed = source(base::Background(), {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "config broken");
  EXPECT_EQ(loads_.load(), 3);
}

// ---- the App: refresh and raw requests over a client on a scripted host ----

constexpr char kHost[] = "h1";
constexpr char kWorkspace[] = "/home/me/proj";
// Used both as the kernel's fingerprint for the connection and as the key of the trust records.
// The two must be equal, or a refresh would not find what Trust stored.
constexpr char kFingerprint[] = "SHA256:aGVsbG8gd29ybGQ";

class WorkbenchProviderAppTest : public testing::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // The App's configuration comes from cfg_ through this hook. It is copied under cfgMu_ because
    // some tests run refreshes on other threads.
    app_->workbenchLoadConfig = [this]() -> base::Result<config::Config> {
      std::lock_guard lock(cfgMu_);
      return cfg_;
    };
  }
  void TearDown() override {
    {
      // The kernel's references go first, under its mutex, then the fixture's own. The client was
      // built with raw pointers to factory_ and wbClock_, so it must be released while those
      // members still exist.
      workbenchKernel& wb = app_->workbench();
      std::lock_guard lock(wb.mu);
      wb.remote.reset();
      wb.history.reset();
    }
    client_.reset();
    AppTest::TearDown();
  }

  void SetConfig(config::Config cfg) {
    std::lock_guard lock(cfgMu_);
    cfg_ = std::move(cfg);
  }

  // The remote target active and connected, a client of that generation on the scripted host
  // committed in the kernel with the access set.
  void Connect(const RefSet& allowed) {
    // The order matters: an attempt yields the generation, that generation is marked connected,
    // and only then is it activated. A failed ASSERT in this helper returns from the helper alone;
    // the calling test carries on.
    workbenchKernel& wb = app_->workbench();
    auto attempt = wb.targets.BeginRemoteConnect(kHost, kWorkspace);
    ASSERT_TRUE(attempt) << attempt.error().Message();
    gen_ = attempt->Generation;
    ASSERT_FALSE(wb.targets.MarkRemoteConnected(gen_));
    ASSERT_TRUE(wb.targets.ActivateRemote(gen_));
    access_ = std::make_shared<workbenchProviderAccess>(allowed);
    factory_ = std::make_unique<wbtest::OneShotFactory>(host_.TakeStream());
    wbclient::Tuning tuning;
    tuning.Clock = &wbClock_;
    // The client's callbacks and the kernel share the one access_ object. That is how a replace
    // made by a refresh reaches the catalogue and streams the client serves.
    auto c = wbclient::ConnectTuned(
        base::Background(), factory_.get(), gen_,
        workbenchCatalogSource(access_, app_->workbenchLoadConfig),
        workbenchStreamOpener(access_, app_->workbenchLoadConfig), {}, 0,
        wbtest::BuildMap(wbtest::LocalBuild()), kWorkspace, std::nullopt, tuning);
    ASSERT_TRUE(c) << c.error().Message();
    client_ = *c;
    // Held to the end of the function, so the client, its generation, its fingerprint and its
    // access set appear in the kernel together.
    std::lock_guard lock(wb.mu);
    wb.remote = client_;
    wb.remoteGen = gen_;
    wb.remoteFingerprint = kFingerprint;
    wb.providerAccess = access_;
    wb.history = newWorkbenchHistoryClient(client_);
  }

  // Adds to the record of this host and fingerprint, as if the user had approved the references
  // earlier. It does not touch the access set of a connection that is already up.
  static void Trust(const Refs& refs) {
    ASSERT_FALSE(trust::DefaultStore().AuthorizeAll(kHost, "ssh-ed25519", kFingerprint, refs));
  }

  std::mutex cfgMu_;
  config::Config cfg_;
  base::FakeClock wbClock_;
  wbtest::ScriptedHost host_;
  std::unique_ptr<wbtest::OneShotFactory> factory_;
  std::shared_ptr<wbclient::Client> client_;
  std::shared_ptr<workbenchProviderAccess> access_;
  uint64_t gen_ = 0;
};

// Three states are tried in turn: no remote at all, a kernel generation one ahead of the
// manager's, and a remote marked disconnected. Each refresh reports success, and the two after
// Connect leave the access set unchanged.
TEST_F(WorkbenchProviderAppTest, RefreshWithoutALiveRemoteOfThisGenerationDoesNothing) {
  // Narrowing would drop "q/b": nothing may happen while no remote of this generation is live.
  SetConfig(Providers({Entry("p", {"a"})}));
  Trust({"p/a", "q/b"});
  EXPECT_FALSE(app_->refreshWorkbenchProviderBroker());

  Connect({"p/a", "q/b"});
  {
    workbenchKernel& wb = app_->workbench();
    std::lock_guard lock(wb.mu);
    wb.remoteGen = gen_ + 1;
  }
  EXPECT_FALSE(app_->refreshWorkbenchProviderBroker());
  EXPECT_EQ(access_->snapshot(), (RefSet{"p/a", "q/b"}));

  // The kernel's generation matches, but the manager's remote is no longer connected.
  {
    workbenchKernel& wb = app_->workbench();
    std::lock_guard lock(wb.mu);
    wb.remoteGen = gen_;
  }
  (void)app_->workbench().targets.MarkRemoteDisconnected(gen_);
  EXPECT_FALSE(app_->refreshWorkbenchProviderBroker());
  EXPECT_EQ(access_->snapshot(), (RefSet{"p/a", "q/b"}));
}

// No verified peer is set up, and none is needed: every configured reference is already in the
// trust record, so nothing is missing and the identity step is skipped.
TEST_F(WorkbenchProviderAppTest, RemovedProviderLeavesTheAccessAtOnce) {
  Trust({"p/a", "q/b"});
  SetConfig(Providers({Entry("p", {"a"}), Entry("q", {"b"})}));
  Connect({"p/a", "q/b"});

  SetConfig(Providers({Entry("p", {"a"})}));  // "q" deleted in the settings
  ASSERT_FALSE(app_->refreshWorkbenchProviderBroker());
  EXPECT_EQ(access_->snapshot(), (RefSet{"p/a"}));

  // Built over the same access_ object, so it sees the narrowed set. The refusal comes from that
  // set, before the configuration is loaded.
  auto opener = workbenchStreamOpener(access_, app_->workbenchLoadConfig);
  auto refused = opener(base::Background(), "q/b", "", provider::Request{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "provider \"q/b\" not authorized for this host");

  // The trust record keeps "q/b": the provider coming back is usable again without a prompt.
  SetConfig(Providers({Entry("p", {"a"}), Entry("q", {"b"})}));
  ASSERT_FALSE(app_->refreshWorkbenchProviderBroker());
  EXPECT_EQ(access_->snapshot(), (RefSet{"p/a", "q/b"}));
}

// "q/b" is configured but not in the trust record, so the refresh has to look up the host's
// identity. That lookup fails here, and the error is returned after the access set has been
// replaced.
TEST_F(WorkbenchProviderAppTest, NewProviderWithoutTrustStaysOutAndTheFailureIsReported) {
  Trust({"p/a"});
  SetConfig(Providers({Entry("p", {"a"}), Entry("q", {"b"})}));
  // Started before any refresh: a refresh leaves a catalogue task behind that reads the shell.
  app_->startup(shell_);
  // The tabs must be restored before the background part, since the warning is delivered to the
  // active tab.
  ASSERT_TRUE(app_->tabsRestoredSignal()->Wait(
      base::WithTimeout(base::Background(), 10s).first));
  Connect({"p/a"});

  // No verified peer for the host in this App: the trust step fails, the refresh goes on.
  base::Error err = app_->refreshWorkbenchProviderBroker();
  ASSERT_TRUE(err);
  EXPECT_EQ(access_->snapshot(), (RefSet{"p/a"}));
  auto record = trust::DefaultStore().Get(kHost, kFingerprint);
  // The record still holds "p/a" alone: a trust step that fails stores nothing.
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->AllowedProviderRefs, (Refs{"p/a"}));

  // In the background the failure becomes a warning on the active tab.
  const std::string activeID = app_->activeTab() ? app_->activeTab()->ID : "";
  // Without an active tab the background refresh would drop its error, and the wait below could
  // only time out.
  ASSERT_FALSE(activeID.empty());
  // Nothing was stored by the first refresh, so this one fails in the same way. That is why its
  // warning can be compared with the first error's text.
  app_->refreshWorkbenchProviderBrokerAsync();
  const std::string want = "Remote provider access was not refreshed: " + err.Message();
  EXPECT_TRUE(testing::eventually([&] {
    for (const auto& [name, payload] : shell_->Events()) {
      if (name != "agent:event") continue;
      const base::Json& e = payload[0];
      if (e.value("tabId", "") == activeID && e.value("kind", "") == "notice" &&
          e.value("level", "") == "warn" && e.value("text", "") == want) {
        return true;
      }
    }
    return false;
  })) << want;
  app_->shutdown(shell_);
}

// The host connected over the built-in client with its key verified as fingerprint.
void VerifiedHost(App& app, const std::string& fingerprint) {
  // No connection is made: the record is put straight into the manager's map. It supplies what the
  // trust step needs, namely the key type, the fingerprint to compare and the address that the
  // prompt shows as the host.
  auto record = std::make_shared<managedHost>();
  record->status.HostID = kHost;
  record->status.State = "connected";
  record->verifiedPeer = RemoteFingerprintView{
      .HostID = kHost, .Address = "me@box", .KeyType = "ssh-ed25519", .SHA256 = fingerprint};
  auto manager = app.remoteRT();
  std::lock_guard lock(manager->mu);
  manager->hosts[kHost] = record;
}

// The decline has to come first. An approval stores "q/b" and "r/c", after which nothing would be
// missing and a second round would bring no prompt.
TEST_F(WorkbenchProviderAppTest, NewProviderIsAskedForAloneAndADeclineKeepsTheOldOnes) {
  Trust({"p/a"});
  SetConfig(Providers({Entry("p", {"a"}), Entry("q", {"b"}), Entry("r", {"c"})}));
  Connect({"p/a"});
  VerifiedHost(*app_, kFingerprint);

  for (const bool approve : {false, true}) {
    base::Error err;
    // The refresh blocks until the prompt is answered, so it runs on its own thread while this one
    // waits for the prompt and resolves it.
    std::thread refresh([&] { err = app_->refreshWorkbenchProviderBroker(); });
    std::optional<ProviderTrustPromptView> pending;
    EXPECT_TRUE(testing::eventually([&] {
      pending = app_->WorkbenchPendingProviderTrust();
      return pending.has_value();
    }));
    if (pending) {
      EXPECT_EQ(pending->HostID, kHost);
      EXPECT_EQ(pending->Host, "me@box");
      EXPECT_EQ(pending->Fingerprint, kFingerprint);
      EXPECT_EQ(pending->Workspace, kWorkspace);
      // "p/a" is absent because it was approved before. The new references share one prompt and
      // keep the configuration's order.
      EXPECT_EQ(pending->ProviderRefs, (Refs{"q/b", "r/c"}));
    }
    ASSERT_FALSE(app_->WorkbenchResolveProviderTrust(approve));
    // err is written by the other thread, so it may be read only after the join.
    refresh.join();
    if (approve) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(access_->snapshot(), (RefSet{"p/a", "q/b", "r/c"}));
    } else {
      // A decline is reported as an error, yet the refresh still completes and "p/a" stays usable.
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), "provider trust declined for host \"h1\"");
      EXPECT_EQ(access_->snapshot(), (RefSet{"p/a"}));
    }
  }
  // After both rounds the record holds the earlier reference followed by the approved ones:
  // approval adds to the record and does not replace it.
  auto record = trust::DefaultStore().Get(kHost, kFingerprint);
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->AllowedProviderRefs, (Refs{"p/a", "q/b", "r/c"}));
}

// "r/c" is what makes this case work: as a missing reference it leads the refresh to compare
// fingerprints. With nothing missing, the differing key would not be looked at.
TEST_F(WorkbenchProviderAppTest, AnotherVerifiedKeyIsNotAskedAbout) {
  Trust({"p/a", "q/b"});
  SetConfig(Providers({Entry("p", {"a"}), Entry("r", {"c"})}));
  Connect({"p/a", "q/b"});
  VerifiedHost(*app_, "SHA256:b3RoZXIga2V5");

  base::Error err = app_->refreshWorkbenchProviderBroker();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "authenticated workbench peer identity changed during provider refresh");
  // The mismatch is found before the user is asked, so no prompt is left pending.
  EXPECT_FALSE(app_->WorkbenchPendingProviderTrust());
  // The narrowing still happened: "q" is gone, "r" was never allowed.
  EXPECT_EQ(access_->snapshot(), (RefSet{"p/a"}));
}

TEST_F(WorkbenchProviderAppTest, RemoteRequestNeedsALiveRemoteAndSendsItsParameters) {
  // Before Connect the active target is local, which is refused with its own message, distinct
  // from the one for a lost connection.
  auto local = app_->WorkbenchRemoteRequest("workspace/list", "");
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().Message(), "CAPABILITY_UNAVAILABLE: active target is local");

  Connect({});
  {
    workbenchKernel& wb = app_->workbench();
    std::lock_guard lock(wb.mu);
    // Only the client is removed. The target is still the active, connected remote, so the call
    // passes the first check and fails at the second.
    wb.remote.reset();
  }
  auto gone = app_->WorkbenchRemoteRequest("workspace/list", "");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "CAPABILITY_UNAVAILABLE: remote not connected");
  {
    workbenchKernel& wb = app_->workbench();
    std::lock_guard lock(wb.mu);
    // The fixture kept its own reference, so the same client can be put back without connecting
    // again.
    wb.remote = client_;
  }

  // Later counts are relative to this one, so calls the host received earlier do not matter.
  const size_t before = host_.CallsOf("workspace/list").size();
  // The JSON is cut off after the colon. Parsing fails locally, and the unchanged count shows that
  // the host was not called.
  auto bad = app_->WorkbenchRemoteRequest("workspace/list", "{\"cursor\": ");
  ASSERT_FALSE(bad);
  EXPECT_EQ(host_.CallsOf("workspace/list").size(), before);

  // Blank text is an empty object, which the client completes with the host's epoch.
  auto listed = app_->WorkbenchRemoteRequest("workspace/list", "  \n ");
  ASSERT_TRUE(listed) << listed.error().Message();
  auto calls = host_.CallsOf("workspace/list");
  ASSERT_EQ(calls.size(), before + 1);
  EXPECT_EQ(calls.back(), (base::Json{{"expectedHostEpoch", "epoch_1"}}));
  const auto result = nlohmann::json::parse(*listed);
  EXPECT_EQ(result["items"][0].value("workspaceId", ""), "ws_1");

  // The text around the object is trimmed, and "limit" arrives as the number 5 next to the epoch
  // the client adds.
  ASSERT_TRUE(app_->WorkbenchRemoteRequest("workspace/list", " {\"limit\": 5} "));
  calls = host_.CallsOf("workspace/list");
  ASSERT_EQ(calls.size(), before + 2);
  EXPECT_EQ(calls.back(), (base::Json{{"expectedHostEpoch", "epoch_1"}, {"limit", 5}}));
}

}  // namespace
}  // namespace kestovan::desktop
