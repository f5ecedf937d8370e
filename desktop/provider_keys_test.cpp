// Provider keys and onboarding: keys stored in the home's ".env" and never in "config.toml", the
// access list grown for the providers of a stored key, the default vendor connected with one key
// checked against a balance fake over HTTPS under the vendor's own host name, the onboarding
// question, and the legacy migration after a cleared key. The App's tab builds and the fake's
// server threads run concurrently with the test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/env.h"
#include "config/config.h"
#include "config/credentials/credentials.h"
#include "config/hosts.h"
#include "config/load/load_edit.h"
#include "config/pricing/pricing.h"
#include "desktop/app.h"
#include "desktop/bridge.h"
#include "desktop/services.h"
#include "desktop/tab_fixture_test.h"
#include "testvendor/https_twin_testing.h"
#include "testvendor/testvendor.h"

namespace kestovan::desktop {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::eventually;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kBalanceOK[] =
    R"({"is_available":true,"balance_infos":[{"currency":"CNY","total_balance":"36.00",)"
    R"("granted_balance":"0.00","topped_up_balance":"36.00"}]})";

// "local" serves the tabs (loopback: needs no key); only it is on the access list.
std::string baseConfig(const std::string& extra = "") {
  return "default_model = \"local/m1\"\n\n"
         "[desktop]\n"
         "provider_access = [\"local\"]\n\n"
         "[[providers]]\n"
         "name = \"local\"\n"
         "kind = \"openai\"\n"
         "base_url = \"http://127.0.0.1:9/v1\"\n"
         "model = \"m1\"\n"
         "api_key_env = \"PKEYS_LOCAL_KEY\"\n" +
         extra;
}

// A provider on a host that needs a key.
std::string provider(const std::string& name, const std::string& keyEnv,
                     const std::string& models) {
  return "\n[[providers]]\nname = \"" + name + "\"\nkind = \"openai\"\nbase_url = \"https://" +
         name + ".test/v1\"\nmodels = [" + models + "]\napi_key_env = \"" + keyEnv + "\"\n";
}

class ProviderKeyTest : public testing::TabAppTest {
 protected:
  void SetUp() override {
    TabAppTest::SetUp();
#ifndef KESTOVAN_TEST_ENDPOINTS
    // Only test builds route the vendor's host name to the fake (and nothing else anywhere).
    GTEST_SKIP() << "needs a test build (KESTOVAN_TEST_ENDPOINTS)";
#endif
    vendor_ = std::make_unique<testvendor::HTTPSTwin<testvendor::Vendor>>(
        "orcalume", std::vector<std::string>{config::vendorhost::OfficialAPIHost()},
        testvendor::Options{});
    ASSERT_TRUE(vendor_->ready());
    app_->connectKeyHTTPClient = vendor_->Client();
    Write(home_ + "/.env", "PKEYS_LOCAL_KEY=sk-local\n");
  }
  void TearDown() override {
    if (started_) app_->shutdown(shell_);
    TabAppTest::TearDown();
    vendor_.reset();
  }

  void Start() {
    app_->startup(shell_);
    started_ = true;
    ASSERT_TRUE(app_->tabsRestoredSignal()->Wait(base::WithTimeout(base::Background(), 10s).first));
  }
  // A registered, built project tab of the workspace, made the active tab.
  std::shared_ptr<WorkspaceTab> BuiltTab() {
    auto tab = app_->createTabEntry("project", work_, "");
    tab->model = "local/m1";
    RegisterTab(tab, true);
    app_->buildTabController(tab);
    EXPECT_TRUE(eventually([&] {
      std::shared_lock lock(app_->mu);
      return tab->Ready && tab->Ctrl != nullptr;
    }));
    return tab;
  }

  config::Config UserConfig() {
    auto loaded = config::loadForEditStrict(UserFile(), false);
    EXPECT_TRUE(loaded) << loaded.error().Message();
    return loaded ? loaded->config : config::Config{};
  }
  std::vector<std::string> Access() {
    return UserConfig().desktop.provider_access.value_or(std::vector<std::string>{});
  }
  std::string Credentials() { return Read(home_ + "/.env"); }
  std::vector<testvendor::RecordedRequest> BalanceRequests() {
    return vendor_->fake().Requests("/user/balance");
  }

  std::unique_ptr<testvendor::HTTPSTwin<testvendor::Vendor>> vendor_;
  bool started_ = false;
};

TEST_F(ProviderKeyTest, ConnectKeyChecksTheKeyStoresItAddsTheOfficialProviderAndRebuilds) {
  WriteUserConfig(baseConfig());
  Start();
  auto tab = BuiltTab();
  const size_t builds = Built().size();
  vendor_->fake().Enqueue("/user/balance", testvendor::Reply::JSON(200, kBalanceOK));

  auto warning = app_->ConnectKey("  sk-good  ");
  ASSERT_TRUE(warning) << warning.error().Message();
  EXPECT_EQ(*warning, "");

  const auto requests = BalanceRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer sk-good");
  EXPECT_EQ(requests[0].Header("Accept"), "application/json");

  EXPECT_THAT(Credentials(), HasSubstr("ORCALUME_API_KEY=sk-good\n"));
  struct stat st {};
  ASSERT_EQ(::stat((home_ + "/.env").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_THAT(Read(UserFile()), Not(HasSubstr("sk-good")));

  const config::Config cfg = UserConfig();
  EXPECT_THAT(*cfg.desktop.provider_access, ElementsAre("local", "orcalume"));
  const config::ProviderEntry* official = nullptr;
  for (const auto& p : cfg.providers) {
    if (p.name == "orcalume") official = &p;
  }
  ASSERT_NE(official, nullptr);
  EXPECT_THAT(official->models, ElementsAre("orcalume-v4-flash", "orcalume-v4-pro"));
  EXPECT_EQ(official->api_key_env, "ORCALUME_API_KEY");
  EXPECT_EQ(official->prices, config::OrcaLumeV4PricesForCurrency("USD"));

  EXPECT_TRUE(eventually([&] { return Built().size() > builds; }));
  std::shared_lock lock(app_->mu);
  EXPECT_EQ(tab->Ctrl, Built().back());
}

// Nothing is stored or changed when the key cannot be checked; the text keeps the words the page
// tells a wrong key from an unreachable vendor by.
TEST_F(ProviderKeyTest, ConnectKeyFailuresStoreNothing) {
  WriteUserConfig(baseConfig());
  const std::string configBefore = Read(UserFile());
  testvendor::Gate never;
  struct Case {
    std::string name;
    std::string key;
    std::function<void()> arrange;
    std::vector<std::string> words;
    int requests;  // -1: the request may give up before it reaches the fake
  };
  const Case cases[] = {
      {"blank key", " \t ", [] {}, {"key is required"}, 0},
      {"rejected",
       "sk-bad",
       [&] {
         vendor_->fake().Enqueue("/user/balance",
                                 testvendor::Reply::JSON(401, R"({"error":"bad key"})"));
       },
       {"validate: balance: status 401: {\"error\":\"bad key\"}"},
       1},
      {"slow",
       "sk-slow",
       [&] {
         app_->connectKeyTimeout = 1s;
         vendor_->fake().Enqueue("/user/balance",
                                 testvendor::Reply::JSON(200, kBalanceOK).Stall(never));
       },
       {"validate: ", "timeout"},
       -1},
      {"unreachable",
       "sk-nowhere",
       [&] {
         // The test build's own client without a mapping: the host reaches a closed port.
         app_->connectKeyHTTPClient.reset();
       },
       {"validate: ", "network", "unreachable"},
       0},
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    c.arrange();
    auto res = app_->ConnectKey(c.key);
    ASSERT_FALSE(res) << c.name;
    for (const auto& w : c.words) EXPECT_THAT(res.error().Message(), HasSubstr(w)) << c.name;
    EXPECT_THAT(res.error().Message(), Not(HasSubstr(c.key))) << c.name;
    if (c.requests < 0) {
      seen = BalanceRequests().size();
    } else {
      seen += static_cast<size_t>(c.requests);
      EXPECT_EQ(BalanceRequests().size(), seen) << c.name;
    }
    EXPECT_THAT(Credentials(), Not(HasSubstr("ORCALUME_API_KEY"))) << c.name;
    EXPECT_EQ(Read(UserFile()), configBefore) << c.name;
  }
}

// What the browser test host relies on: in test builds the App's own client trusts the CA file
// and follows the host mapping of two environment variables.
TEST_F(ProviderKeyTest, DefaultClientFollowsTheTestEndpointVariables) {
  app_->connectKeyHTTPClient.reset();
  base::env::Set("KESTOVAN_TEST_VENDOR_CA_FILE", vendor_->CAFile());
  base::env::Set(
      "KESTOVAN_TEST_VENDOR_CONNECT_TO",
      config::vendorhost::OfficialAPIHost() + ":443:127.0.0.1:" + std::to_string(vendor_->port()));
  vendor_->fake().Enqueue("/user/balance", testvendor::Reply::JSON(200, kBalanceOK));

  auto res = app_->ConnectKey("sk-default-client");
  ASSERT_TRUE(res) << res.error().Message();
  ASSERT_EQ(BalanceRequests().size(), 1u);
  EXPECT_EQ(BalanceRequests()[0].Header("Host"), config::vendorhost::OfficialAPIHost());
  EXPECT_THAT(Credentials(), HasSubstr("ORCALUME_API_KEY=sk-default-client\n"));
}

TEST_F(ProviderKeyTest, SetProviderKeyAddsEveryProviderOfTheVariableInConfigurationOrder) {
  WriteUserConfig(baseConfig(
      provider("beta", "PKEYS_SHARED", "\"b1\"") + provider("other", "PKEYS_OTHER", "\"o1\"") +
      provider("alpha", "PKEYS_SHARED", "\"a1\", \"a2\"") + provider("bare", "PKEYS_SHARED", "")));
  auto res = app_->SetProviderKey(" PKEYS_SHARED ", " sk-shared ");
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(*res, "");
  EXPECT_THAT(Credentials(), HasSubstr("PKEYS_SHARED=sk-shared\n"));
  // "bare" has no model: it is not offered.
  EXPECT_THAT(Access(), ElementsAre("local", "beta", "alpha"));
  EXPECT_THAT(Read(UserFile()), Not(HasSubstr("sk-shared")));

  // A second store adds nothing and leaves the file alone.
  const std::string after = Read(UserFile());
  ASSERT_TRUE(app_->SetProviderKey("PKEYS_SHARED", "sk-shared-2"));
  EXPECT_EQ(Read(UserFile()), after);
}

TEST_F(ProviderKeyTest, SetProviderKeyForTheVendorVariableAddsTheOfficialProviderInTheCurrency) {
  WriteUserConfig(
      "default_model = \"local/m1\"\n\n[desktop]\nprovider_access = [\"local\"]\n"
      "currency = \"CNY\"\n\n[[providers]]\nname = \"local\"\nkind = \"openai\"\n"
      "base_url = \"http://127.0.0.1:9/v1\"\nmodel = \"m1\"\n");
  auto res = app_->SetProviderKey("ORCALUME_API_KEY", "sk-official");
  ASSERT_TRUE(res) << res.error().Message();
  const config::Config cfg = UserConfig();
  EXPECT_THAT(*cfg.desktop.provider_access, ElementsAre("local", "orcalume"));
  ASSERT_EQ(cfg.providers.size(), 2u);
  EXPECT_EQ(cfg.providers[1].name, "orcalume");
  EXPECT_THAT(cfg.providers[1].models, ElementsAre("orcalume-v4-flash", "orcalume-v4-pro"));
  EXPECT_EQ(cfg.providers[1].prices, config::OrcaLumeV4PricesForCurrency("CNY"));
  EXPECT_THAT(Credentials(), HasSubstr("ORCALUME_API_KEY=sk-official\n"));
}

TEST_F(ProviderKeyTest, SetProviderKeyForAnUnusedVariableOnlyStoresTheKey) {
  WriteUserConfig(baseConfig(provider("alpha", "PKEYS_ALPHA", "\"a1\"")));
  const std::string before = Read(UserFile());
  auto res = app_->SetProviderKey("PKEYS_NOBODY", "sk-nobody");
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_THAT(Credentials(), HasSubstr("PKEYS_NOBODY=sk-nobody\n"));
  EXPECT_EQ(Read(UserFile()), before);
}

// Bad input gets the credentials store's own errors (or the missing-variable one) and stores
// nothing; the access list stays as it was.
TEST_F(ProviderKeyTest, KeyOperationsRefuseBadInput) {
  WriteUserConfig(baseConfig(provider("alpha", "PKEYS_ALPHA", "\"a1\"")));
  const std::string configBefore = Read(UserFile());
  const std::string credentialsBefore = Credentials();
  struct Case {
    std::string name;
    std::function<base::Error()> run;
    std::string message;
  };
  const auto set = [&](std::string env, std::string key) {
    return [this, env, key] {
      auto r = app_->SetProviderKey(env, key);
      return r ? base::Error() : r.error();
    };
  };
  const auto save = [&](std::string env, std::string key) {
    return [this, env, key] {
      auto r = app_->SaveProviderKey(env, key);
      return r ? base::Error() : r.error();
    };
  };
  const Case cases[] = {
      {"set blank variable", set("  ", "sk"), "this provider has no api_key_env set"},
      {"save blank variable", save("", "sk"), "this provider has no api_key_env set"},
      {"clear blank variable", [this] { return app_->ClearProviderKey(" "); },
       "this provider has no api_key_env set"},
      {"line feed", set("PKEYS_ALPHA", "sk-a\nPKEYS_EVIL=1"),
       "credential value for PKEYS_ALPHA contains a newline"},
      {"save line feed", save("PKEYS_ALPHA", "sk-a\rb"),
       "credential value for PKEYS_ALPHA contains a newline"},
      {"invalid variable", set("1BAD-NAME", "sk"), "invalid credential key \"1BAD-NAME\""},
  };
  for (const auto& c : cases) {
    base::Error err = c.run();
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Message(), c.message) << c.name;
    EXPECT_EQ(Credentials(), credentialsBefore) << c.name;
    EXPECT_EQ(Read(UserFile()), configBefore) << c.name;
  }
}

TEST_F(ProviderKeyTest, SaveProviderKeyStoresWithoutTouchingAccess) {
  WriteUserConfig(baseConfig(provider("alpha", "PKEYS_ALPHA", "\"a1\"")));
  const std::string before = Read(UserFile());
  auto res = app_->SaveProviderKey("PKEYS_ALPHA", "sk-alpha");
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(*res, "");
  EXPECT_THAT(Credentials(), HasSubstr("PKEYS_ALPHA=sk-alpha\n"));
  EXPECT_EQ(Read(UserFile()), before);
}

// An embedding-only provider has a model, so its key puts it on the list; it still serves no chat.
TEST_F(ProviderKeyTest, EmbeddingOnlyProviderGetsAccessButDoesNotEndOnboarding) {
  WriteUserConfig("[desktop]\nprovider_access = []\n" +
                  provider("embed", "PKEYS_EMBED", "\"text-embedding-3-small\""));
  ASSERT_TRUE(app_->SetProviderKey("PKEYS_EMBED", "sk-embed"));
  EXPECT_THAT(Access(), ElementsAre("embed"));
  EXPECT_TRUE(app_->NeedsOnboarding());
}

TEST_F(ProviderKeyTest, NeedsOnboardingWantsAnAllowedConfiguredChatProvider) {
  struct Case {
    std::string name;
    std::string config;  // empty: no user file
    std::string credentials;
    bool wanted;
  };
  const Case cases[] = {
      {"fresh home", "", "", true},
      {"keyed chat provider",
       "[desktop]\nprovider_access = [\"alpha\"]\n" + provider("alpha", "PKEYS_ALPHA", "\"a1\""),
       "PKEYS_ALPHA=sk\n", false},
      {"no access list allows all", provider("alpha", "PKEYS_ALPHA", "\"a1\""), "PKEYS_ALPHA=sk\n",
       false},
      {"key missing", provider("alpha", "PKEYS_ALPHA", "\"a1\""), "", true},
      {"not on the access list",
       "[desktop]\nprovider_access = [\"beta\"]\n" + provider("alpha", "PKEYS_ALPHA", "\"a1\""),
       "PKEYS_ALPHA=sk\n", true},
      {"loopback needs no key", baseConfig(), "", false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(UserFile());
    if (!c.config.empty()) WriteUserConfig(c.config);
    Write(home_ + "/.env", c.credentials);
    base::env::Unset("PKEYS_ALPHA");
    EXPECT_EQ(app_->NeedsOnboarding(), c.wanted) << c.name;
  }
}

// While the active tab works, nothing is stored, cleared or sent.
TEST_F(ProviderKeyTest, BusyTabRefusesKeyChanges) {
  WriteUserConfig(baseConfig(provider("alpha", "PKEYS_ALPHA", "\"a1\"")));
  Write(home_ + "/.env", "PKEYS_LOCAL_KEY=sk-local\nPKEYS_ALPHA=sk-old\n");
  auto tab = addTab("tab_busy");
  tab.ctrl->SetBusy(true);
  const std::string credentialsBefore = Credentials();
  const std::string configBefore = Read(UserFile());
  const std::string busy =
      "active work is still running; running=true; pending_prompt=false; background_jobs=0; "
      "finish or cancel the current turn, answer pending prompts, and stop background jobs before "
      "changing provider key";
  const std::function<base::Error()> runs[] = {
      [this] {
        auto r = app_->SetProviderKey("PKEYS_ALPHA", "sk-new");
        return r ? base::Error() : r.error();
      },
      [this] { return app_->ClearProviderKey("PKEYS_ALPHA"); },
      [this] {
        auto r = app_->ConnectKey("sk-new");
        return r ? base::Error() : r.error();
      },
  };
  for (const auto& run : runs) {
    base::Error err = run();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), busy);
  }
  EXPECT_EQ(Credentials(), credentialsBefore);
  EXPECT_EQ(Read(UserFile()), configBefore);
  EXPECT_TRUE(BalanceRequests().empty());
}

// The page's calls: names, argument shapes and replies.
TEST_F(ProviderKeyTest, BoundOperationsTakeThePagesArguments) {
  Bridge bridge;
  bridge.SetAllowedOrigin("kestovan://app");
  app_->BindOperations(bridge);
  const auto call = [&](const std::string& msg) {
    auto r = bridge.Dispatch("kestovan://app", msg);
    return r ? *r : "error: " + r.error().Message();
  };
  EXPECT_EQ(call(R"({"op":"NeedsOnboarding","args":[]})"), "true");
  EXPECT_EQ(call(R"({"op":"SaveProviderKey","args":["PKEYS_ALPHA","sk-a"]})"), R"("")");
  EXPECT_EQ(call(R"({"op":"SetProviderKey","args":["PKEYS_BETA","sk-b"]})"), R"("")");
  EXPECT_EQ(call(R"({"op":"ClearProviderKey","args":["PKEYS_BETA"]})"), "null");
  EXPECT_EQ(call(R"({"op":"ConnectKey","args":[" "]})"), "error: key is required");
  EXPECT_THAT(Credentials(), HasSubstr("PKEYS_ALPHA=sk-a\n"));
  EXPECT_THAT(Credentials(), Not(HasSubstr("PKEYS_BETA=")));
}

// A keyring that still holds older values of every name.
class legacyKeyring : public config::CredentialKeyring {
 public:
  std::optional<std::string> Lookup(std::string_view service, std::string_view account) override {
    if (service != "kestovan") return std::nullopt;
    return "legacy-" + std::string(account);
  }
};

// Without an isolated home the legacy keyring is read for the declared names the credentials
// file neither holds nor marks as cleared: a cleared key stays cleared. An isolated home
// (KESTOVAN_HOME) is never filled from it.
TEST_F(ProviderKeyTest, ClearedKeyIsNotBroughtBackByTheLegacyMigration) {
  config::ScopedCredentialKeyring keyring(std::make_shared<legacyKeyring>());
  const std::string config = baseConfig(provider("alpha", "PKEYS_ALPHA", "\"a1\"") +
                                        provider("beta", "PKEYS_BETA", "\"b1\""));
  WriteUserConfig(config);
  ASSERT_FALSE(MigrateLegacyCredentialsForRoot(work_));
  EXPECT_THAT(Credentials(), Not(HasSubstr("legacy-")));

  // The same user without KESTOVAN_HOME: the home is the user's own.
  base::env::ScopedOverride plain({{"KESTOVAN_STATE_HOME", state_}, {"HOME", user_home_}});
  const std::string home = user_home_ + "/.kestovan";
  Write(home + "/config.toml", config);
  Write(home + "/.env", "PKEYS_ALPHA=sk-alpha\n");
  ASSERT_FALSE(app_->ClearProviderKey("PKEYS_ALPHA"));
  EXPECT_THAT(Read(home + "/.env"), HasSubstr("# kestovan-cleared PKEYS_ALPHA"));
  EXPECT_FALSE(base::env::Lookup("PKEYS_ALPHA"));

  ASSERT_FALSE(MigrateLegacyCredentialsForRoot(work_));
  const std::string after = Read(home + "/.env");
  EXPECT_THAT(after, Not(HasSubstr("PKEYS_ALPHA=")));
  EXPECT_THAT(after, HasSubstr("PKEYS_BETA=legacy-PKEYS_BETA"));
}

}  // namespace
}  // namespace kestovan::desktop
