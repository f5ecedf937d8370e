// The provider manager driven as a user drives it: scripted menu choices, typed lines, recorded
// output; the connection test against a model service on 127.0.0.1.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/release.h"
#include "cli/setup.h"
#include "cli/setup_session.h"
#include "cli/setup_testing.h"
#include "config/credentials/credentials.h"
#include "config/load/resolve.h"
#include "testvendor/testvendor.h"

namespace kestovan::cli {
namespace {

using testing::localProvider;
using testing::remoteProvider;
using testing::scriptedMenu;

// Positions of the rows of a provider's action menu.
enum Action : size_t { kEdit = 0, kUpdateKey, kTest, kSetDefault, kRemove, kBack };

// Builds sessions in memory over the fixture's project and credentials paths, so tests can look at
// the staged state directly and check whether files were written.
class SetupManagerTest : public testing::SetupFixture {
 protected:
  // Starts from the default configuration and overrides just the providers and the default model,
  // which keeps each test's setup down to what it is about.
  std::unique_ptr<providerSetupSession> Session(std::vector<config::ProviderEntry> providers,
                                                std::string default_model = "") {
    config::Config cfg = config::Default();
    cfg.providers = std::move(providers);
    cfg.default_model = std::move(default_model);
    return newProviderSetupSessionForPath(std::move(cfg), ProjectFile());
  }
  // Drives the whole manager loop with the scripted input and hands back its exit code.
  int Run(testing::ScriptedIO& sio, providerSetupSession& s) {
    return runProviderSetupManager(sio.io(), s, ProjectFile(), Credentials());
  }
};

// With no providers n is 0, so the fixed rows occupy positions 0 to 3.
TEST_F(SetupManagerTest, WithoutProvidersTheMenuHoldsTheFourFixedRows) {
  auto s = Session({});
  testing::ScriptedIO sio;
  sio.menus = {scriptedMenu::Cancel()};
  EXPECT_EQ(Run(sio, *s), 1);
  ASSERT_EQ(sio.shown.size(), 1u);
  EXPECT_EQ(sio.shown[0].title, "Provider configuration");
  const std::vector<menuItem>& rows = sio.shown[0].items;
  ASSERT_EQ(rows.size(), 4u);
  // The texts are compared literally, so a change to the English catalogue or to the row order
  // shows up here.
  const std::pair<const char*, const char*> want[] = {
      {"Add OpenAI-compatible provider", "Add third-party OpenAI compatible model"},
      {"Add Anthropic-compatible provider", "Add third-party Anthropic compatible model"},
      {"Save and exit", "write staged changes"},
      {"Cancel", "discard all staged changes"},
  };
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(rows[i].name, want[i].first);
    EXPECT_EQ(rows[i].desc, want[i].second);
  }
}

TEST_F(SetupManagerTest, MenuCancelAndTheCancelRowBothEndWithExitOneOnDifferentStreams) {
  // The menu cancel expects a leading newline on the error stream. The Cancel row is position 1 +
  // 3, one provider followed by the fourth fixed row, and expects its message on the output
  // stream.
  struct Case {
    const char* what;
    scriptedMenu choice;
    std::string out, err;
  } cases[] = {
      {"q in the menu", scriptedMenu::Cancel(), "", "\nsetup cancelled.\n"},
      {"the Cancel row", scriptedMenu::Pick(1 + 3), "setup cancelled.\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = Session({localProvider("p", {"a"})}, "p/a");
    // A staged change is dropped either way.
    ASSERT_FALSE(s->setCredential("K", "v"));
    testing::ScriptedIO sio;
    sio.menus = {c.choice};
    EXPECT_EQ(Run(sio, *s), 1);
    EXPECT_EQ(sio.out.str(), c.out);
    EXPECT_EQ(sio.err.str(), c.err);
    // The staged key must not have reached the disk, whichever way setup ended.
    EXPECT_FALSE(std::filesystem::exists(Credentials()));
  }
}

// Three providers cover the key states: no variable at all, a variable without a value, and a
// variable whose key is merely staged.
TEST_F(SetupManagerTest, ProviderRowsShowKindModelsKeyStateAndTheDefaultBadge) {
  auto s =
      Session({localProvider("nokey", {"a", "b"}), remoteProvider("missing", {"m"}, "MISS_KEY"),
               remoteProvider("staged", {"m"}, "STAGED_KEY")},
              "nokey/b");
  // Moves the model from the list to the single field, so that the count of 1 expected for this
  // row comes from the fallback in modelsOf.
  s->cfg.providers[1].models.clear();
  s->cfg.providers[1].model = "single";
  ASSERT_FALSE(s->setCredential("STAGED_KEY", "k"));
  // The rows are built directly, as the menu loop plays no part in what is checked.
  const std::vector<menuItem> rows = providerManagerItems(*s);
  ASSERT_EQ(rows.size(), 3u + 4u);
  EXPECT_EQ(rows[0].name, "nokey");
  // No key variable reads as "key set", and the default "nokey/b" gives this row alone the badge.
  EXPECT_EQ(rows[0].desc, "openai · 2 models · key set · default");
  EXPECT_EQ(rows[1].desc, "openai · 1 models · key missing");
  EXPECT_EQ(rows[2].desc, "openai · 1 models · key set");
}

// Follows one edit from the typed text to the staged table, including the fields the user is not
// asked about.
TEST_F(SetupManagerTest, EditCleansTheModelListAndMovesTheProviderDefault) {
  auto s = Session({localProvider("p", {"old"}), localProvider("q", {"z"})}, "q/z");
  // Base URL kept (Enter), models typed, key variable kept (Enter).
  testing::ScriptedIO sio("\n a, ,b,a \n\n");
  sio.menus = {scriptedMenu::Pick(0), scriptedMenu::Pick(kEdit), scriptedMenu::Cancel()};
  EXPECT_EQ(Run(sio, *s), 1);
  // The complete output is compared, so an extra prompt or a changed default in brackets would
  // fail. The old model list appears as the default of the second prompt.
  EXPECT_EQ(sio.out.str(),
            "Enter Base URL [http://127.0.0.1:9/v1]: Models (comma-separated) [old]: "
            "API Key variable name (press Enter to use the default; not the model name): ");
  const config::ProviderEntry& p = s->cfg.providers[0];
  EXPECT_EQ(p.models, (config::StringList{"a", "b"}));
  // Two models are left after cleaning, so the single field stays empty; it is filled just for a
  // list of one.
  EXPECT_EQ(p.model, "");
  // The typed list no longer has "old", so the default moves to the first entry.
  EXPECT_EQ(p.default_model, "a");
  EXPECT_EQ(p.name, "p");
  EXPECT_EQ(p.kind, "openai");
  // The three answers are staged as one change to the provider, not one per field.
  EXPECT_EQ(s->summary(), std::vector<std::string>{"Edited: p"});
  EXPECT_EQ(sio.shown[1].title, "Manage p");
  EXPECT_EQ(sio.shown[1].items.size(), 6u);
}

// The two providers have different base URLs, so giving q the variable of p must bring up the
// question. Enter, "yes" and "n" decline; "y" and "Y" agree.
TEST_F(SetupManagerTest, EditToASharedKeyVariableAsksAndOnlyYesAgrees) {
  struct Case {
    std::string answer;
    bool staged;
  } cases[] = {{"", false}, {"yes", false}, {"n", false}, {"y", true}, {"Y", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE("answer \"" + c.answer + "\"");
    auto s = Session(
        {remoteProvider("p", {"a"}, "SHARED_KEY"), remoteProvider("q", {"b"}, "Q_KEY")}, "p/a");
    // Edit q: Enter, Enter, then the shared variable, then the answer.
    testing::ScriptedIO sio("\n\nSHARED_KEY\n" + c.answer + "\n");
    sio.menus = {scriptedMenu::Pick(1), scriptedMenu::Pick(kEdit), scriptedMenu::Cancel()};
    Run(sio, *s);
    EXPECT_NE(sio.out.str().find("SHARED_KEY is also used by p at https://api.p.example/v1. Share "
                                 "this credential? [y/N]: "),
              std::string::npos)
        << sio.out.str();
    // Declining drops the whole edit: no operation is recorded and q keeps its own variable.
    EXPECT_EQ(s->operations.empty(), !c.staged);
    EXPECT_EQ(s->cfg.providers[1].api_key_env, c.staged ? "SHARED_KEY" : "Q_KEY");
  }
}

TEST_F(SetupManagerTest, InvalidKeyVariableNamesAreExplainedAndAskedAgain) {
  auto s = Session({localProvider("p", {"a"})}, "p/a");
  // Two Enters keep the URL and the models. "gpt-4o" is then refused for its hyphen, and the
  // repeated prompt takes "P_KEY".
  testing::ScriptedIO sio("\n\ngpt-4o\nP_KEY\n");
  sio.menus = {scriptedMenu::Pick(0), scriptedMenu::Pick(kEdit)};
  Run(sio, *s);
  EXPECT_NE(sio.out.str().find(
                "\"gpt-4o\" is not a valid API Key variable name. Use letters, numbers, and "
                "underscores (for example, MY_PROVIDER_API_KEY); do not enter a model name.\n"),
            std::string::npos);
  // The name from the second attempt is staged, so the refused one did not end the edit.
  EXPECT_EQ(s->cfg.providers[0].api_key_env, "P_KEY");
}

// The table already names a variable, so no name is asked for and the secret prompt is the sole
// question.
TEST_F(SetupManagerTest, UpdateKeyAsksForTheSecretAndStagesIt) {
  auto s = Session({remoteProvider("p", {"a"}, "P_KEY")}, "p/a");
  testing::ScriptedIO sio;
  sio.secrets = {"sk-secret-value"};
  sio.menus = {scriptedMenu::Pick(0), scriptedMenu::Pick(kUpdateKey), scriptedMenu::Cancel()};
  Run(sio, *s);
  EXPECT_EQ(sio.secretLabels, std::vector<std::string>{"Enter new value for P_KEY"});
  // The whole map is compared, which also shows that no other credential was staged.
  EXPECT_EQ(s->pendingCredentials,
            (std::map<std::string, std::string>{{"P_KEY", "sk-secret-value"}}));
  // The key must appear on neither stream, so that it cannot end up in a terminal's scrollback or
  // a captured log.
  EXPECT_EQ(sio.out.str().find("sk-secret-value"), std::string::npos);
  EXPECT_EQ(sio.err.str().find("sk-secret-value"), std::string::npos);
  // The third menu shown is the provider list again, after the list and the action menu. Its row
  // already counts the staged key as set.
  EXPECT_EQ(sio.shown[2].items[0].desc, "openai · 1 models · key set · default");
}

// The script passes through four menus: the provider list, the actions of p, its models, and the
// list again.
TEST_F(SetupManagerTest, ChoosingADefaultStagesProviderSlashModelAndShowsTheBadge) {
  auto s = Session({localProvider("p", {"a", "b"}), localProvider("q", {"z"})}, "q/z");
  testing::ScriptedIO sio;
  sio.menus = {scriptedMenu::Pick(0), scriptedMenu::Pick(kSetDefault), scriptedMenu::Pick(1),
               scriptedMenu::Cancel()};
  Run(sio, *s);
  // Position 1 in the model menu is "b", and the provider name is put in front of it.
  EXPECT_EQ(s->cfg.default_model, "p/b");
  ASSERT_EQ(sio.shown.size(), 4u);
  EXPECT_EQ(sio.shown[0].items[0].desc, "openai · 2 models · key set");
  EXPECT_EQ(sio.shown[2].title, "Select default model");
  EXPECT_EQ(sio.shown[2].items[1].name, "b");
  // The badge has moved: it now stands on p, and the row of q, the earlier default, has lost it.
  EXPECT_EQ(sio.shown[3].items[0].desc, "openai · 2 models · key set · default");
  EXPECT_EQ(sio.shown[3].items[1].desc, "openai · 1 models · key set");
}

// Enter alone must keep both providers, while "y" leaves one. The removed provider is not the
// default, so the default model plays no part here.
TEST_F(SetupManagerTest, RemoveNeedsAYes) {
  for (const std::string answer : {"", "y"}) {
    SCOPED_TRACE("answer \"" + answer + "\"");
    auto s = Session({localProvider("p", {"a"}), localProvider("q", {"z"})}, "q/z");
    testing::ScriptedIO sio(answer + "\n");
    sio.menus = {scriptedMenu::Pick(0), scriptedMenu::Pick(kRemove), scriptedMenu::Cancel()};
    Run(sio, *s);
    EXPECT_NE(sio.out.str().find("Remove provider p? [y/N]: "), std::string::npos);
    EXPECT_EQ(s->cfg.providers.size(), answer == "y" ? 1u : 2u);
  }
}

// A declined save makes the manager show its menu a second time instead of ending.
TEST_F(SetupManagerTest, DecliningTheSaveReturnsToTheMenuWithEverythingStaged) {
  auto s = Session({localProvider("p", {"a"})}, "p/a");
  ASSERT_FALSE(s->setCredential("P_KEY", "k1"));
  // Save and exit (row 1 + 2), "n", then Save and exit again, Enter.
  testing::ScriptedIO sio("n\n\n");
  sio.menus = {scriptedMenu::Pick(3), scriptedMenu::Pick(3)};
  // The first save is declined and loops; the second is accepted with Enter, and its 0 becomes the
  // exit code.
  EXPECT_EQ(Run(sio, *s), 0);
  EXPECT_EQ(sio.shown.size(), 2u);
  // The key was staged before the first save, so finding it set now shows that declining did not
  // discard it.
  EXPECT_TRUE(config::CredentialIsSet("P_KEY"));
  EXPECT_NE(sio.out.str().find("◆ Setup complete."), std::string::npos);
}

// Runs the probe against a local service with and without a staged key, and checks both the
// outcome and what is left in the environment.
TEST_F(SetupManagerTest, ConnectionTestUsesAStagedKeyAndRestoresTheEnvironment) {
  testvendor::Vendor vendor;
  ASSERT_FALSE(vendor.Err());
  // The service answers with models just for the staged key, so a successful fetch proves that
  // this key reached the request.
  vendor.Handle("/v1/models", [](const testvendor::RecordedRequest& req) {
    if (req.Header("Authorization") != "Bearer sk-staged") {
      return testvendor::Reply::JSON(401, R"({"error":"bad key"})");
    }
    // The ids are sent out of order, which makes the sorting of the fetched list visible.
    return testvendor::Reply::JSON(200, R"({"data":[{"id":"m-b"},{"id":"m-a"},{"id":"m-c"}]})");
  });
  struct Case {
    const char* what;
    const char* staged;  // null: no key staged
    bool found;
  } cases[] = {{"staged key", "sk-staged", true}, {"no key", nullptr, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    config::ProviderEntry p = localProvider("p", {"old"}, "PROBE_TEST_KEY");
    p.base_url = vendor.URL() + "/v1";
    auto s = Session({p}, "p/old");
    if (c.staged != nullptr) {
      ASSERT_FALSE(s->setCredential("PROBE_TEST_KEY", c.staged));
    }
    // The variable must be absent beforehand. Otherwise the case without a staged key could pick
    // up a value, and the later check for absence would prove nothing.
    ASSERT_FALSE(base::env::Lookup("PROBE_TEST_KEY"));
    testing::ScriptedIO sio;
    // The models arrive sorted: m-a, m-b, m-c; tick m-c and m-a.
    sio.menus = {scriptedMenu::Pick(0), scriptedMenu::Pick(kTest), scriptedMenu::Many({2, 0}),
                 scriptedMenu::Cancel()};
    Run(sio, *s);
    EXPECT_FALSE(base::env::Lookup("PROBE_TEST_KEY")) << "the variable is absent again";
    const config::ProviderEntry& now = s->cfg.providers[0];
    if (c.found) {
      // The count is of the models found, three, not of the two that were ticked.
      EXPECT_EQ(sio.out.str(), "  Found 3 models for p\n");
      ASSERT_GE(sio.shown.size(), 3u);
      EXPECT_EQ(sio.shown[2].title, "Select models to enable for p");
      EXPECT_EQ(sio.shown[2].items.size(), 3u);
      // The ticks were given as 2 then 0, yet the models are staged in list order.
      EXPECT_EQ(now.models, (config::StringList{"m-a", "m-c"}));
      EXPECT_EQ(now.model, "");
      // "old" is not among the ticked models, so the provider's default becomes the first of them.
      EXPECT_EQ(now.default_model, "m-a");
    } else {
      // A match at position 0 makes this a check that the output starts with the message.
      EXPECT_EQ(sio.err.str().rfind("Failed to fetch models for p: ", 0), 0u) << sio.err.str();
      EXPECT_NE(sio.err.str().find("401"), std::string::npos) << sio.err.str();
      // A failed fetch must leave the configured models alone and record no operation.
      EXPECT_EQ(now.models, (config::StringList{"old"}));
      EXPECT_TRUE(s->operations.empty());
    }
  }
}

// Covers a variable that already had a value; the connection test above covers one that was
// absent.
TEST_F(SetupManagerTest, TemporaryCredentialRestoresTheEarlierValue) {
  base::env::Set("TMP_CRED_SET", "before");
  {
    // The inner scope ends the releaser's life, and that is what puts "before" back.
    base::Releaser r = temporarilySetCredential("TMP_CRED_SET", "during");
    EXPECT_EQ(base::env::Get("TMP_CRED_SET"), "during");
  }
  EXPECT_EQ(base::env::Get("TMP_CRED_SET"), "before");
  // An empty value sets nothing, so there is nothing to undo and the releaser holds no action.
  base::Releaser none = temporarilySetCredential("TMP_CRED_SET", "");
  EXPECT_FALSE(none.Held());
  EXPECT_EQ(base::env::Get("TMP_CRED_SET"), "before");
}

// The cases include an empty text and bare commas, which both give no models. "b , a,b" gives b
// then a, which shows that first appearance decides the order, not the alphabet.
TEST(SplitModels, TrimsDropsEmptiesAndRepeatsInFirstOrder) {
  struct Case {
    const char* in;
    std::vector<std::string> want;
  } cases[] = {
      {" a, ,b,a ", {"a", "b"}}, {"", {}}, {",,", {}}, {"x", {"x"}}, {"b , a,b", {"b", "a"}}};
  for (const Case& c : cases) EXPECT_EQ(splitModels(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace kestovan::cli
