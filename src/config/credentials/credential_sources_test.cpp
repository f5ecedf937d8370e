/*
 * Exercises credential lookup from both directions: resolution from the credentials file alone,
 * and resolution from the process environment with its source worked out afterwards. Most
 * fixture-based tests write ".env" files into temporary project and home folders, resolve a name,
 * and compare the value, the source and the list of shadowed sources. Further tests check which
 * project-declared providers may receive a stored key, judged by the origins of their URLs. The
 * environment and the tracked-source table are process-wide state, so the order of writing files,
 * loading them and setting variables decides the result a test sees.
 */
#include "config/credentials/credential_sources.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/env.h"
#include "config/credentials/credentials.h"
#include "config/credentials_test_fixture.h"
#include "config/tables.h"

namespace kestovan::config {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Tests that touch files, the environment or the tracked-source table derive from the fixture,
// which supplies Write, CredPath and the folder paths. Tests of pure text functions use plain TEST
// instead.
class CredentialSourcesTest : public testing::CredentialsFixture {
 protected:
  // Sets only the base URL; the chat, balance and model-list URLs keep their defaults, so a test
  // that needs one assigns it to the returned entry. The resolved key and its source also start at
  // their defaults.
  ProviderEntry Provider(std::string name, std::string key_env, std::string base_url) {
    ProviderEntry e;
    e.name = std::move(name);
    e.kind = "openai";
    e.api_key_env = std::move(key_env);
    e.base_url = std::move(base_url);
    return e;
  }
};

TEST(CredentialKeyTest, Grammar) {
  for (std::string_view key : {"A", "_x", "ORCA_KEY_2", " padded\t", "a1_"}) {
    EXPECT_TRUE(IsValidCredentialKey(key)) << key;
  }
  // Trimming touches only the ends, so "A B" fails on its inner space while " padded\t" passes
  // above. The bytes \xC3\x84 are a non-ASCII letter in UTF-8, which the ASCII-only grammar
  // rejects.
  for (std::string_view key : {"", "  ", "1A", "A-B", "A.B", "A B", "KEY\xC3\x84", "$A"}) {
    EXPECT_FALSE(IsValidCredentialKey(key)) << key;
  }
}

TEST(CredentialSourceTest, LabelsAndJson) {
  EXPECT_EQ(credentialSourceLabel({"credentials", "", ""}), "Kestovan credentials");
  // A label of one space counts as blank, so the label of the kind is used.
  EXPECT_EQ(credentialSourceLabel({"project_env", "", " "}), "project .env");
  EXPECT_EQ(credentialSourceLabel({"home_env", "", ""}), "home .env");
  EXPECT_EQ(credentialSourceLabel({"environment", "", ""}), "environment variable");
  EXPECT_EQ(credentialSourceLabel({"other", "", ""}), "");
  EXPECT_EQ(credentialSourceLabel({"credentials", "", "mine"}), "mine");

  CredentialResolution r;
  r.Name = "K";
  r.Set = true;
  r.Value = "sk-secret-value";
  // Comparing the whole text pins the field order and shows that the value is absent. "source"
  // appears even with an empty kind, while the empty shadowed list is left out.
  EXPECT_EQ(ToJson(r).dump(), R"({"name":"K","set":true,"source":{"kind":""}})");
  r.Source = {"credentials", "/h/.env", "Kestovan credentials (.env)"};
  r.Shadowed = {{"project_env", "p/.env", "project .env"}};
  const std::string text = ToJson(r).dump();
  EXPECT_EQ(text, R"j({"name":"K","set":true,"source":{"kind":"credentials","path":"/h/.env",)j"
                  R"j("label":"Kestovan credentials (.env)"},"shadowed":[{"kind":"project_env",)j"
                  R"j("path":"p/.env","label":"project .env"}]})j");
  auto back = CredentialResolutionFromJson(base::Json::parse(text));
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  // The value is never written to JSON, so the parsed copy has an empty one. The original must be
  // cleared too, because equality compares every member.
  r.Value.clear();
  EXPECT_EQ(*back, r);
  // A string where a boolean is expected is an error; it is not converted to true.
  EXPECT_FALSE(CredentialResolutionFromJson(base::Json::parse(R"({"set":"yes"})")).has_value());
}

TEST_F(CredentialSourcesTest, GlobalFirstIgnoresTheEnvironment) {
  base::env::Set("ONLY_ENV_KEY", "from-env");
  CredentialResolution r = ResolveCredentialForRootGlobalFirst(project_, "ONLY_ENV_KEY");
  EXPECT_EQ(r.Name, "ONLY_ENV_KEY");
  EXPECT_FALSE(r.Set);
  EXPECT_EQ(r.Value, "");

  Config cfg;
  cfg.providers = {Provider("p", "ONLY_ENV_KEY", "https://p.example")};
  // The "user" scope keeps the rule for project providers out of play, so the empty key below
  // comes from the lookup ignoring the environment.
  cfg.provider_sources = {{"p", "user"}};
  resolveProviderCredentialsForRoot(project_, cfg);
  EXPECT_EQ(cfg.providers[0].resolved_api_key, "");
  EXPECT_EQ(credentialSourceLabel(cfg.providers[0].api_key_source), "");
}

TEST_F(CredentialSourcesTest, GlobalFirstShadowing) {
  // A differs in all three files, B is the same in two, and C is empty in the project file, so
  // each name shows a different shadowing outcome.
  Write(CredPath(), "A=global\nB=same\nC=global\n");
  Write(project_ + "/.env", "A=project\nB=same\nC=\n");
  Write(home_ + "/.env", "A=home\n");

  CredentialResolution a = ResolveCredentialForRootGlobalFirst(project_, " A ");
  EXPECT_EQ(a.Name, "A");
  EXPECT_TRUE(a.Set);
  EXPECT_EQ(a.Value, "global");
  EXPECT_EQ(a.Source, (CredentialSource{"credentials", CredPath(), "Kestovan credentials (.env)"}));
  // Shadowed sources follow the candidate order, project before home. The credentials file lies
  // between them in that order but is the winner, so it is skipped.
  EXPECT_EQ(a.Shadowed,
            (std::vector<CredentialSource>{{"project_env", project_ + "/.env", "project .env"},
                                           {"home_env", home_ + "/.env", "home .env"}}));

  EXPECT_TRUE(ResolveCredentialForRootGlobalFirst(project_, "B").Shadowed.empty());
  // An empty value in another file still counts as a different value.
  EXPECT_EQ(ResolveCredentialForRootGlobalFirst(project_, "C").Shadowed.size(), 1u);
  EXPECT_EQ(ResolveCredentialForRootGlobalFirst(project_, "").Name, "");
}

TEST_F(CredentialSourcesTest, IsolatedHomeNeverConsultsTheUsersHomeEnv) {
  const std::string isolated = root_ + "/isolated";
  // Setting KESTOVAN_HOME moves the credentials file into this folder and also drops the home
  // folder's ".env" from the candidates.
  base::env::Set("KESTOVAN_HOME", isolated);
  Write(isolated + "/.env", "A=global\n");
  Write(home_ + "/.env", "A=home\nE=exported\n");

  CredentialResolution a = ResolveCredentialForRootGlobalFirst(project_, "A");
  EXPECT_EQ(a.Source.Path, isolated + "/.env");
  EXPECT_TRUE(a.Shadowed.empty());

  // The home ".env" holds this very value, so it would be inferred as the source if it were still
  // a candidate. As it is not, the lookup falls through to "environment".
  base::env::Set("E", "exported");
  CredentialResolution e = ResolveCredentialForRoot(project_, "E");
  EXPECT_EQ(e.Source.Kind, "environment");
  EXPECT_TRUE(e.Shadowed.empty());
}

TEST_F(CredentialSourcesTest, EnvironmentResolutionSources) {
  Write(CredPath(), "LOADED=from-file\nPROJ=global\n");
  Write(project_ + "/.env", "PROJ=from-project\n");
  // Must run after the files are written: it puts the file's values into the environment and
  // records their source, which the lookup of LOADED relies on.
  loadCredentialsFileIntoEnv();

  CredentialResolution loaded = ResolveCredentialForRoot(project_, "LOADED");
  EXPECT_TRUE(loaded.Set);
  EXPECT_EQ(loaded.Value, "from-file");
  EXPECT_EQ(loaded.Source.Kind, "credentials");
  EXPECT_EQ(loaded.Source.Label, "Kestovan credentials (.env)");

  base::env::Set("USER_EXPORTED", "typed");
  CredentialResolution exported = ResolveCredentialForRoot(project_, "USER_EXPORTED");
  EXPECT_EQ(exported.Source, (CredentialSource{"environment", "", "environment variable"}));

  // Not tracked with this value: inferred from the first candidate file holding it.
  base::env::Set("PROJ", "from-project");
  // The load tracked PROJ with the value "global", which no longer equals the current
  // "from-project", so the tracked source is passed over and the candidate files are searched.
  CredentialResolution proj = ResolveCredentialForRoot(project_, "PROJ");
  EXPECT_EQ(proj.Source, (CredentialSource{"project_env", project_ + "/.env", "project .env"}));
  // The label lacks "(.env)" because candidates carry no label and get the one of their kind.
  // LOADED above shows the longer label that was recorded with the tracked source.
  EXPECT_EQ(proj.Shadowed,
            (std::vector<CredentialSource>{{"credentials", CredPath(), "Kestovan credentials"}}));

  base::env::Set("EMPTY", "");
  EXPECT_FALSE(ResolveCredentialForRoot(project_, "EMPTY").Set);
}

TEST_F(CredentialSourcesTest, ResolverCachesCopies) {
  Write(CredPath(), "K=first\n");
  Write(project_ + "/.env", "K=other\n");
  auto resolver = NewCredentialResolverForRoot(project_);
  CredentialResolution one = resolver->ResolveGlobalFirst("K");
  // The file changes after the first lookup and the first result is altered as well. The second
  // lookup must still give "first" with one shadowed source, which proves both the caching and the
  // copying.
  Write(CredPath(), "K=second\n");
  one.Shadowed.clear();
  one.Value = "changed";
  CredentialResolution two = resolver->ResolveGlobalFirst("K");
  EXPECT_EQ(two.Value, "first");
  EXPECT_EQ(two.Shadowed.size(), 1u);
  // A fresh resolver sees the file as it is now.
  EXPECT_EQ(ResolveCredentialForRootGlobalFirst(project_, "K").Value, "second");
}

TEST_F(CredentialSourcesTest, DeclaredNames) {
  // ZED is declared nowhere in the configuration, SHARED is in both places, and 1BAD starts with a
  // digit, so it is not a valid name and must not be listed.
  Write(CredPath(), "ZED=1\n1BAD=2\nSHARED=3\n");
  Config cfg;
  // The padded and plain SHARED become one name after trimming, and the empty variable of the
  // third provider adds nothing.
  cfg.providers = {Provider("a", " SHARED ", ""), Provider("b", "SHARED", ""),
                   Provider("c", "", "")};
  cfg.bot.qq.app_secret_env = "SHARED";
  cfg.bot.feishu.app_secret_env = "FEISHU_SECRET";
  cfg.bot.weixin.token_env = "WX_TOKEN";
  BotConnectionConfig conn;
  conn.credential.app_secret_env = "CONN_SECRET";
  conn.credential.token_env = "CONN_TOKEN";
  cfg.bot.connections.push_back(conn);
  RemoteHostEntry host;
  host.password_env = "HOST_PW";
  host.passphrase_env = "HOST_PASS";
  cfg.remote.hosts.push_back(host);

  EXPECT_THAT(credentialEnvNamesFromConfig(cfg),
              ElementsAre("CONN_SECRET", "CONN_TOKEN", "FEISHU_SECRET", "HOST_PASS", "HOST_PW",
                          "SHARED", "WX_TOKEN"));
  EXPECT_THAT(CredentialEnvNames(cfg),
              ElementsAre("CONN_SECRET", "CONN_TOKEN", "FEISHU_SECRET", "HOST_PASS", "HOST_PW",
                          "SHARED", "WX_TOKEN", "ZED"));
}

TEST(CredentialURLOriginTest, Cases) {
  struct Case {
    std::string url;
    std::optional<std::string> want;
  };
  for (const Case& c : std::vector<Case>{
           {"https://API.Example.com/v1", "https://api.example.com:443"},
           {"HTTP://h", "http://h:80"},
           {"https://h:8443/x?y", "https://h:8443"},
           {"https://user:pw@h/", "https://h:443"},
           {"http://[::1]:9/", "http://[::1]:9"},
           {" https://h ", "https://h:443"},
           {"not a url", std::nullopt},
           {"", std::nullopt},
           {"mailto:x@y", std::nullopt},
       }) {
    EXPECT_EQ(credentialURLOrigin(c.url), c.want) << c.url;
  }
}

// Which project providers may have a credentials-file key, by the URLs they would send it to.
TEST_F(CredentialSourcesTest, ProjectProviderDenial) {
  ProviderEntry local = Provider("local", "LOCAL_KEY", "http://localhost:8080/v1");
  local.balance_url = "http://billing.localhost/balance";
  const std::vector<ProviderEntry> user = {local};

  struct Case {
    std::string name;
    ProviderEntry entry;
    bool allowed;
  };
  // Takes the entry by value, so each case changes one URL of its own copy and leaves the shared
  // official entry as it was.
  auto with = [](ProviderEntry e, auto change) {
    change(e);
    return e;
  };
  const ProviderEntry official = Provider("x", "ORCALUME_API_KEY", "https://api.orcalume.com/v1");
  // Scheme, host and port must all match: port 8081 is refused where 8080 is trusted, and plain
  // http to the official host is refused as well. The user list holds only LOCAL_KEY, so trust for
  // ORCALUME_API_KEY comes from a built-in provider. An entry without a key variable is allowed,
  // as there is no key to send.
  for (const Case& c : std::vector<Case>{
           {"official host, built-in key", official, true},
           {"official host, explicit port",
            Provider("x", "ORCALUME_API_KEY", "https://API.orcalume.com:443"), true},
           {"foreign host", Provider("x", "ORCALUME_API_KEY", "https://evil.example/v1"), false},
           {"official host over http", Provider("x", "ORCALUME_API_KEY", "http://api.orcalume.com"),
            false},
           {"foreign balance URL",
            with(official, [](ProviderEntry& e) { e.balance_url = "https://evil.example/b"; }),
            false},
           {"foreign model-list URL",
            with(official, [](ProviderEntry& e) { e.models_url = "https://evil.example/m"; }),
            false},
           {"foreign chat URL",
            with(official, [](ProviderEntry& e) { e.chat_url = "https://evil.example/c"; }), false},
           {"official balance URL",
            with(official,
                 [](ProviderEntry& e) { e.balance_url = "https://api.orcalume.com/user/balance"; }),
            true},
           {"user provider's origin", Provider("x", "LOCAL_KEY", "http://LOCALHOST:8080"), true},
           {"user provider's balance origin",
            Provider("x", "LOCAL_KEY", "http://billing.localhost"), true},
           {"user provider's host, other port", Provider("x", "LOCAL_KEY", "http://localhost:8081"),
            false},
           {"official host, key no trusted provider uses",
            Provider("x", "OTHER_KEY", "https://api.orcalume.com"), false},
           {"unparseable base URL", Provider("x", "LOCAL_KEY", "::"), false},
           {"empty base URL", Provider("x", "ORCALUME_API_KEY", ""), false},
           {"no key variable", Provider("x", "", "https://evil.example"), true},
       }) {
    base::Error why = projectProviderCredentialDenial(c.entry, user);
    // An error converts to true when it is set, so "!why" means that the key may be given.
    EXPECT_EQ(!why, c.allowed) << c.name << ": " << why.Message();
    if (why) {
      EXPECT_THAT(why.Message(), HasSubstr("declare the provider in the user config"));
    }
  }
}

TEST_F(CredentialSourcesTest, ProjectProvidersGetKeysOnlyForTrustedOrigins) {
  Write(CredPath(), "ORCALUME_API_KEY=sk-orca-secret\nLOCAL_KEY=sk-local-secret\n");
  ProviderEntry user_local = Provider("local", "LOCAL_KEY", "http://127.0.0.1:9000");
  ProviderEntry evil = Provider("evil", "ORCALUME_API_KEY", "https://evil.example/v1");
  ProviderEntry mirror = Provider("mirror", "ORCALUME_API_KEY", "https://api.orcalume.com");
  // Used only as a project declaration and not placed in cfg.providers. Its name is also declared
  // by the user, so the entry named "local" does not count as a project provider.
  ProviderEntry shadowing = Provider("local", "LOCAL_KEY", "https://evil.example");
  ProviderEntry unset = Provider("unset", "NOT_STORED", "https://elsewhere.example");

  Config cfg;
  cfg.providers = {user_local, evil, mirror, unset};
  ProviderDeclarations declared{{user_local}, {evil, mirror, shadowing, unset}};
  resolveProviderCredentialsForRoot(project_, cfg, declared);

  EXPECT_EQ(cfg.providers[0].resolved_api_key, "sk-local-secret");
  EXPECT_EQ(cfg.providers[0].api_key_source.Kind, "credentials");

  EXPECT_EQ(cfg.providers[1].resolved_api_key, "");
  EXPECT_TRUE(CredentialWithheld(cfg.providers[1]));

  EXPECT_EQ(cfg.providers[2].resolved_api_key, "sk-orca-secret");
  EXPECT_FALSE(CredentialWithheld(cfg.providers[2]));

  // Not in the credentials file: nothing to withhold, no warning.
  EXPECT_EQ(cfg.providers[3].resolved_api_key, "");
  // The origin of this entry matches no trusted provider of its variable, yet the refusal applies
  // only when the credentials file holds that variable.
  EXPECT_FALSE(CredentialWithheld(cfg.providers[3]));

  ASSERT_EQ(cfg.load_warnings.size(), 1u);
  // The warning names the provider, the variable and the foreign origin with its port filled in,
  // but must not contain any part of the key.
  EXPECT_THAT(cfg.load_warnings[0], HasSubstr("provider \"evil\": ORCALUME_API_KEY"));
  EXPECT_THAT(cfg.load_warnings[0], HasSubstr("https://evil.example:443"));
  EXPECT_THAT(cfg.load_warnings[0], Not(HasSubstr("sk-orca")));

  // A later single-entry resolution keeps the key withheld.
  ResolveAPIKeyForRoot(cfg.providers[1], project_);
  EXPECT_EQ(cfg.providers[1].resolved_api_key, "");
  EXPECT_TRUE(CredentialWithheld(cfg.providers[1]));

  // The same scopes taken from the provider sources the section merge records.
  Config recorded;
  recorded.providers = {user_local, evil};
  recorded.provider_sources = {{"local", "user"}, {"evil", "project"}};
  resolveProviderCredentialsForRoot(project_, recorded);
  EXPECT_EQ(recorded.providers[0].resolved_api_key, "sk-local-secret");
  EXPECT_TRUE(CredentialWithheld(recorded.providers[1]));
  EXPECT_EQ(recorded.load_warnings.size(), 1u);
}

TEST_F(CredentialSourcesTest, TrackedSources) {
  recordCredentialSource(" ", "v", "credentials", "/p", "");
  recordCredentialSource("N", "", "credentials", "/p", "");
  // The whole table must be empty, so besides the two ignored records this also requires that no
  // entry was there when the test began.
  EXPECT_TRUE(TrackedCredentialSources().Snapshot().empty());

  recordCredentialSource("N", "v1", "credentials", "/p", "");
  EXPECT_EQ(trackedCredential("N", "v1"),
            (CredentialSource{"credentials", "/p", "Kestovan credentials"}));
  // The tracked value must match exactly; a trailing space is enough to make the lookup find
  // nothing.
  EXPECT_EQ(trackedCredential("N", "v1 "), std::nullopt);

  // An existing entry is kept whatever the environment now holds.
  base::env::Set("N", "changed");
  recordExistingCredentialSource("N");
  EXPECT_EQ(trackedCredential("N", "changed"), std::nullopt);

  base::env::Set("FRESH", "x");
  recordExistingCredentialSource("FRESH");
  EXPECT_EQ(trackedCredential("FRESH", "x"),
            (CredentialSource{"environment", "", "environment variable"}));
  recordExistingCredentialSource("UNSET_NAME");
  EXPECT_FALSE(TrackedCredentialSources().Get("UNSET_NAME").has_value());
}

}  // namespace
}  // namespace kestovan::config
