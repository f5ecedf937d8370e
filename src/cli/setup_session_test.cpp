// The provider setup session: what each edit records, the access list, staged keys, the summary.
#include "cli/setup_session.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "cli/setup_testing.h"
#include "config/credentials/credentials.h"
#include "config/load/load_edit.h"
#include "config/pricing/pricing.h"

namespace kestovan::cli {
namespace {

using Kind = providerSetupOperationKind;
using testing::localProvider;
using testing::remoteProvider;

std::vector<Kind> kinds(const providerSetupSession& s) {
  std::vector<Kind> out;
  for (const auto& op : s.operations) out.push_back(op.kind);
  return out;
}

// A session over a configuration with the given providers and default model, on a project file
// that declares nothing.
std::unique_ptr<providerSetupSession> sessionWith(std::vector<config::ProviderEntry> providers,
                                                  std::string default_model,
                                                  const std::string& path) {
  config::Config cfg = config::Default();
  cfg.providers = std::move(providers);
  cfg.default_model = std::move(default_model);
  return newProviderSetupSessionForPath(std::move(cfg), path);
}

class SetupSessionTest : public testing::SetupFixture {};

TEST_F(SetupSessionTest, UpsertRecordsOnlyDeclaredChangesAndRepairsADanglingDefault) {
  auto s = sessionWith({localProvider("p", {"a", "b"})}, "p/gone", ProjectFile());
  // The same table again: nothing a file declares changes, but the default no longer resolves.
  config::ProviderEntry same = s->cfg.providers[0];
  same.resolved_api_key = "runtime only";
  ASSERT_FALSE(s->upsert({same}));
  EXPECT_EQ(kinds(*s), std::vector<Kind>{Kind::opDefaultModel});
  EXPECT_EQ(s->cfg.default_model, "p");
  EXPECT_EQ(s->operations[0].beforeString, "p/gone");

  config::ProviderEntry changed = s->cfg.providers[0];
  changed.base_url = "http://127.0.0.1:10/v1";
  changed.resolved_api_key = "secret";
  ASSERT_FALSE(s->upsert({changed}));
  ASSERT_EQ(s->operations.size(), 2u);
  const auto& op = s->operations[1];
  EXPECT_EQ(op.kind, Kind::opProvider);
  ASSERT_TRUE(op.beforeProvider && op.afterProvider);
  EXPECT_EQ(op.afterProvider->base_url, "http://127.0.0.1:10/v1");
  EXPECT_EQ(op.afterProvider->resolved_api_key, "") << "snapshots carry no run-time members";
  EXPECT_EQ(s->summary(), std::vector<std::string>({"Edited: p", "Default model: p"}));
}

TEST_F(SetupSessionTest, AddRefusesATakenOrRepeatedNameAndStoresNothing) {
  struct Case {
    const char* what;
    std::vector<config::ProviderEntry> entries;
    std::string name;
  } cases[] = {
      {"taken", {localProvider("fresh", {"x"}), localProvider("p", {"y"})}, "p"},
      {"repeated", {localProvider("new", {"x"}), localProvider("new", {"y"})}, "new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = sessionWith({localProvider("p", {"a"})}, "p/a", ProjectFile());
    base::Error err = s->add(c.entries);
    EXPECT_EQ(err.Message(), "Provider \"" + c.name +
                                 "\" already exists. Manage the existing provider to edit its "
                                 "models or settings.");
    EXPECT_EQ(s->cfg.providers.size(), 1u);
    EXPECT_TRUE(s->operations.empty());
  }
}

TEST_F(SetupSessionTest, RemovingTheDefaultProviderMovesTheDefaultAndRecordsOnlyTheRemoval) {
  auto s =
      sessionWith({localProvider("p", {"a"}), localProvider("q", {"b"})}, "p/a", ProjectFile());
  ASSERT_FALSE(s->remove("p"));
  EXPECT_EQ(s->cfg.default_model.rfind("q", 0), 0u) << s->cfg.default_model;
  ASSERT_EQ(kinds(*s), std::vector<Kind>{Kind::opProvider});
  EXPECT_TRUE(s->operations[0].beforeProvider);
  EXPECT_FALSE(s->operations[0].afterProvider);
  EXPECT_EQ(s->removed, std::set<std::string>{"p"});

  EXPECT_EQ(s->remove("nobody").Message(), "remove provider: no provider \"nobody\"");
  // The last one cannot go while the default names it.
  auto last = sessionWith({localProvider("p", {"a"})}, "p/a", ProjectFile());
  EXPECT_TRUE(last->remove("p"));
  EXPECT_TRUE(last->operations.empty());
}

TEST_F(SetupSessionTest, RemoveThenAddAgainIsEditedOnlyWhenACompardFieldDiffers) {
  struct Case {
    const char* what;
    std::string chat_url;
    std::string base_url;
    std::vector<std::string> summary;
  } cases[] = {
      {"same declared fields", "", "http://127.0.0.1:9/v1", {"No changes"}},
      {"only chat_url differs", "http://127.0.0.1:9/chat", "http://127.0.0.1:9/v1", {"No changes"}},
      {"base_url differs", "", "http://127.0.0.1:7/v1", {"Edited: p"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto s =
        sessionWith({localProvider("p", {"a"}), localProvider("q", {"b"})}, "q/b", ProjectFile());
    ASSERT_FALSE(s->remove("p"));
    config::ProviderEntry again = localProvider("p", {"a"});
    again.chat_url = c.chat_url;
    again.base_url = c.base_url;
    ASSERT_FALSE(s->add({again}));
    EXPECT_TRUE(s->removed.empty());
    EXPECT_EQ(s->summary(), c.summary);
  }
}

TEST_F(SetupSessionTest, SettingTheCurrentDefaultRecordsNothing) {
  auto s = sessionWith({localProvider("p", {"a", "b"})}, "p/a", ProjectFile());
  ASSERT_FALSE(s->setDefaultModel(" p/a "));
  EXPECT_TRUE(s->operations.empty());
  EXPECT_EQ(s->setDefaultModel("").Message(), "set default: empty name");
  ASSERT_FALSE(s->setDefaultModel("p/b"));
  EXPECT_EQ(kinds(*s), std::vector<Kind>{Kind::opDefaultModel});
}

TEST_F(SetupSessionTest, StagedKeysAreCheckedAndWrittenInTheCredentialsFileQuoting) {
  struct Case {
    std::string key, value, error;
  } cases[] = {
      {"A_KEY", "line\nbreak", "API key for A_KEY contains a newline"},
      {"A_KEY", "cr\rhere", "API key for A_KEY contains a newline"},
      {"1KEY", "v", "invalid API key variable name \"1KEY\""},
      {"MY-KEY", "v", "invalid API key variable name \"MY-KEY\""},
      {"A_KEY", std::string("nul\0byte", 8),
       "credential value for A_KEY contains a NUL byte or invalid UTF-8"},
      {"A_KEY", "\xff\xfe", "credential value for A_KEY contains a NUL byte or invalid UTF-8"},
  };
  auto s = sessionWith({}, "", ProjectFile());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " " + c.error);
    EXPECT_EQ(s->setCredential(c.key, c.value).Message(), c.error);
  }
  EXPECT_TRUE(s->pendingCredentials.empty());

  // Staged in any order, written sorted; blanks around the name are dropped; a value with "#"
  // and blanks comes back unchanged from the credentials reader.
  ASSERT_FALSE(s->setCredential("B_KEY", "plain"));
  ASSERT_FALSE(s->setCredential("  A_KEY ", "sk a#b \"q\""));
  ASSERT_FALSE(s->setCredential("B_KEY", "later wins"));
  const std::vector<std::string> lines = s->credentialLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("A_KEY=", 0), 0u);
  EXPECT_EQ(lines[1].rfind("B_KEY=", 0), 0u);
  EXPECT_EQ(config::parseCredentialLines(lines),
            (config::StringMap{{"A_KEY", "sk a#b \"q\""}, {"B_KEY", "later wins"}}));
  EXPECT_TRUE(s->operations.empty()) << "keys are written apart from the configuration";
  EXPECT_EQ(s->summary(), std::vector<std::string>{"API keys updated: 2"});
}

TEST_F(SetupSessionTest, FirstAddToAnUndeclaredAccessListFillsItFromTheProvidersInUse) {
  struct Case {
    const char* what;
    config::ProviderEntry added;
    std::vector<Kind> access_ops;  // after the provider's own operation
  } cases[] = {
      // Needs no key: the filling already lists it.
      {"usable", localProvider("new", {"m"}), {Kind::opAccessDeclared}},
      // Its key is missing: the filling leaves it out, so it is appended.
      {"needs a key",
       remoteProvider("new", {"m"}, "NEW_KEY_NOT_SET"),
       {Kind::opAccessDeclared, Kind::opAccessMember}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Write(UserConfig(), R"(default_model = "old/a"
[[providers]]
name = "old"
kind = "openai"
base_url = "http://127.0.0.1:9/v1"
models = ["a"]
)");
    auto s = Open(UserConfig());
    ASSERT_FALSE(s->projectScoped);
    ASSERT_FALSE(s->accessDeclared);
    ASSERT_FALSE(s->add({c.added}));
    s->addProviderAccess({c.added});
    std::vector<Kind> want = {Kind::opProvider};
    want.insert(want.end(), c.access_ops.begin(), c.access_ops.end());
    EXPECT_EQ(kinds(*s), want);
    if (s->operations.back().kind == Kind::opAccessMember) {
      EXPECT_EQ(s->operations.back().accessName, "new");
      EXPECT_FALSE(s->operations.back().beforeBool);
      EXPECT_TRUE(s->operations.back().afterBool);
    }
    EXPECT_EQ(s->cfg.desktop.provider_access, (config::StringList{"old", "new"}));
    EXPECT_TRUE(s->accessDeclared);
  }
}

TEST_F(SetupSessionTest, ProjectSessionFillsTheAccessListFromTheProvidersTheFileDeclares) {
  Write(ProjectFile(), R"([[providers]]
name = " mine "
kind = "openai"
base_url = "http://127.0.0.1:9/v1"
models = ["a"]

[[providers]]
name = "nomodel"
kind = "openai"
base_url = "http://127.0.0.1:9/v1"
)");
  auto s = Open(ProjectFile());
  ASSERT_TRUE(s->projectScoped);
  EXPECT_EQ(s->declaredProviders, (std::vector<std::string>{"mine", "nomodel"}));
  // The declared names are trimmed, the tables are looked up by exact name: " mine " is not
  // "mine", so only the new provider ends up in the list.
  config::ProviderEntry added = localProvider("extra", {"m"});
  ASSERT_FALSE(s->add({added}));
  s->addProviderAccess({added});
  EXPECT_EQ(s->cfg.desktop.provider_access, (config::StringList{"extra"}));
}

TEST_F(SetupSessionTest, AccessTransitionsRecordEachChangedMembershipOnce) {
  auto s =
      sessionWith({localProvider("p", {"a"}), localProvider("q", {"b"})}, "p/a", ProjectFile());
  s->accessDeclared = true;
  s->cfg.desktop.provider_access = config::StringList{" q ", "p", "q"};
  ASSERT_FALSE(s->remove("q"));
  EXPECT_EQ(s->cfg.desktop.provider_access, (config::StringList{"p"}));
  ASSERT_EQ(kinds(*s), (std::vector<Kind>{Kind::opProvider, Kind::opAccessMember}));
  EXPECT_EQ(s->operations[1].accessName, "q");

  // An empty list: nothing to record, and it is not made explicit.
  auto empty =
      sessionWith({localProvider("p", {"a"}), localProvider("q", {"b"})}, "p/a", ProjectFile());
  ASSERT_FALSE(empty->remove("q"));
  EXPECT_EQ(kinds(*empty), std::vector<Kind>{Kind::opProvider});
  EXPECT_FALSE(empty->cfg.desktop.provider_access);
}

TEST_F(SetupSessionTest, SummaryListsEachKindOfChangeInOrder) {
  auto none = sessionWith({localProvider("p", {"a"})}, "p/a", ProjectFile());
  EXPECT_EQ(none->summary(), std::vector<std::string>{"No changes"});

  auto s = sessionWith({localProvider("z", {"a"}), localProvider("y", {"a"}),
                        localProvider("keep", {"a"}), localProvider("edit", {"a"})},
                       "keep/a", ProjectFile());
  ASSERT_FALSE(s->add({localProvider("n2", {"m"}), localProvider("n1", {"m"})}));
  config::ProviderEntry edited = s->cfg.providers[3];
  edited.models = {"a", "b"};
  ASSERT_FALSE(s->upsert({edited}));
  ASSERT_FALSE(s->remove("z"));
  ASSERT_FALSE(s->remove("y"));
  ASSERT_FALSE(s->setDefaultModel("n1/m"));
  ASSERT_FALSE(s->setCredential("K", "v"));
  EXPECT_EQ(s->summary(),
            (std::vector<std::string>{"Added: n2, n1", "Edited: edit", "Removed: y, z",
                                      "Default model: n1/m", "API keys updated: 1"}));
}

TEST_F(SetupSessionTest, PromoteDefaultPicksTheFirstUsableNewProvider) {
  // The default names a provider whose key is missing.
  auto s = sessionWith({remoteProvider("old", {"a"}, "OLD_KEY_NOT_SET")}, "old/a", ProjectFile());
  ASSERT_FALSE(s->defaultModelUsable());
  const config::ProviderEntry needs_key = remoteProvider("r", {"m"}, "R_KEY_NOT_SET");
  const config::ProviderEntry staged = remoteProvider("s", {"m"}, "S_KEY");
  ASSERT_FALSE(s->add({needs_key, staged}));
  ASSERT_FALSE(s->setCredential("S_KEY", "k"));
  s->promoteDefaultToNewProviders({needs_key, staged});
  EXPECT_EQ(s->cfg.default_model, "s");
  EXPECT_TRUE(s->defaultModelUsable());
  // Usable now: a later call leaves it.
  s->promoteDefaultToNewProviders({localProvider("other", {"m"})});
  EXPECT_EQ(s->cfg.default_model, "s");
}

TEST_F(SetupSessionTest, ProviderSetupEqualComparesOnlyTheFieldsSetupEdits) {
  const config::ProviderEntry base = localProvider("p", {"a", "b"}, "P_KEY");
  struct Case {
    const char* what;
    void (*change)(config::ProviderEntry&);
    bool equal;
  } cases[] = {
      {"headers", [](config::ProviderEntry& p) { p.headers["X"] = "1"; }, true},
      {"chat_url", [](config::ProviderEntry& p) { p.chat_url = "http://x/chat"; }, true},
      {"models_url", [](config::ProviderEntry& p) { p.models_url = "http://x/m"; }, true},
      {"kind", [](config::ProviderEntry& p) { p.kind = "anthropic"; }, false},
      {"models order",
       [](config::ProviderEntry& p) {
         p.models = {"b", "a"};
       },
       false},
      {"models split",
       [](config::ProviderEntry& p) {
         p.models = {"a", "", "b"};
       },
       false},
      {"default", [](config::ProviderEntry& p) { p.default_model = "b"; }, false},
      {"api_key_env", [](config::ProviderEntry& p) { p.api_key_env = "OTHER"; }, false},
      {"model", [](config::ProviderEntry& p) { p.model = "a"; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    config::ProviderEntry other = base;
    c.change(other);
    EXPECT_EQ(providerSetupEqual(base, other), c.equal);
  }
  EXPECT_TRUE(providerSetupAccessContains({" a ", "b"}, "a "));
  EXPECT_FALSE(providerSetupAccessContains({"", " "}, " "));
}

TEST_F(SetupSessionTest, OfficialPricingRecordsTheTablesItChangesAndTheSummaryOmitsThem) {
  config::Config cfg = config::Default();
  ASSERT_FALSE(cfg.providers.empty());
  // Official prices stored in the other currency than the configuration selects.
  cfg.language = "zh";
  config::ApplyOrcaLumeOfficialDefaultPricing(&cfg);
  for (auto& p : cfg.providers) p.persisted_official_currency.clear();
  cfg.language = "en";
  auto s = newProviderSetupSessionForPath(cfg, UserConfig());
  s->applyOrcaLumeOfficialDefaultPricing();
  ASSERT_FALSE(s->operations.empty());
  for (const auto& op : s->operations) {
    EXPECT_EQ(op.kind, Kind::opProvider);
    EXPECT_TRUE(op.beforeProvider && op.afterProvider);
  }
  s->resetOriginalProviders();
  EXPECT_EQ(s->summary(), std::vector<std::string>{"No changes"});
}

}  // namespace
}  // namespace kestovan::cli
