/*
 * Checks reference expansion from the grammar up to whole plugin declarations. The first test uses
 * a lookup of its own; the others set process variables through ScopedOverride and combine them
 * with project ".env" values. The credentials test also records tracked sources, which are shared
 * state and are erased again by a guard object. It then expands the same sample declaration under
 * project and user sources to show which values each may read.
 */
#include "config/expand.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/env.h"
#include "childenv/childenv.h"
#include "config/tables.h"

namespace kestovan::config {
namespace {

using ::testing::ElementsAre;
using Vars = std::map<std::string, std::string>;

TEST(ExpandTest, ReferenceForms) {
  // REF holds text that looks like a reference, to show that replacements are not scanned again.
  const Vars vars = {{"A", "alpha"}, {"B", "beta"}, {"EMPTY", ""}, {"REF", "${B}"}, {"_x1", "u"}};
  // Reports EMPTY as found with an empty value, unlike the process lookup. This is why
  // "${EMPTY:-d}" gives nothing here and the default in the next test.
  auto lookup = [&](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  struct Case {
    std::string in, want;
  };
  // In "${MISSING:-${B}}" the first "}" ends the reference, so the default is "${B" and the last
  // "}" is plain text; together they read "${B}".
  const std::vector<Case> cases = {
      {"no references", "no references"},
      {"${A}", "alpha"},
      {"x${A}y${B}z", "xalphaybetaz"},
      {"${_x1}", "u"},
      {"${A:-d}", "alpha"},
      {"${MISSING:-d e f}", "d e f"},
      {"${MISSING}", ""},
      {"${MISSING:-}", ""},
      // A found empty value is used, not the default.
      {"${EMPTY:-d}", ""},
      // Replacement text is not scanned again.
      {"${REF}", "${B}"},
      // Not references: left as written.
      {"${1A}", "${1A}"},
      {"${A", "${A"},
      {"$A ${} ${A-B} ${A:d}", "$A ${} ${A-B} ${A:d}"},
      {"${1A}${A}", "${1A}alpha"},
      // A default cannot contain "}": the first "}" closes the reference.
      {"${MISSING:-${B}}", "${B}"},
      {"${A}}", "alpha}"},
  };
  for (const Case& c : cases) EXPECT_EQ(expandVarsWithLookup(c.in, lookup), c.want) << c.in;
}

TEST(ExpandTest, ProcessEnvironmentCountsOnlyNonEmptyValues) {
  base::env::ScopedOverride env(Vars{{"SET", "v"}, {"EMPTY", ""}});
  EXPECT_EQ(ExpandVars("${SET}|${EMPTY:-dflt}|${UNSET:-dflt}|${UNSET}"), "v|dflt|dflt|");
  EXPECT_EQ(expandVars(nullptr, "${SET}"), "v");
}

TEST(ExpandTest, ScopedLookupOverProjectDotEnv) {
  base::env::ScopedOverride env(Vars{{"FROM_PROCESS", "p"}, {"EMPTY_IN_PROCESS", ""}});
  Config cfg;
  // The four names cover a value in both places, where the process wins, an empty process value
  // that blocks the project's, a project-only value, and an empty project value that counts as
  // missing.
  cfg.expansion_env = {{"FROM_PROCESS", "project"},
                       {"EMPTY_IN_PROCESS", "project"},
                       {"ONLY_PROJECT", "project"},
                       {"EMPTY_PROJECT", ""}};
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"${FROM_PROCESS}", "p"},
      {"${UNSET:-d}", "d"},
      // Set to "" in the process: not found, and the project value is not consulted.
      {"${EMPTY_IN_PROCESS:-d}", "d"},
      {"${EMPTY_IN_PROCESS}", ""},
      {"${ONLY_PROJECT:-d}", "project"},
      {"${EMPTY_PROJECT:-d}", "d"},
      {"${UNSET}", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(expandVars(&cfg, c.in), c.want) << c.in;

  EXPECT_EQ(expandMap({{"k", "${ONLY_PROJECT}/${UNSET:-x}"}}, ScopedVarLookup(cfg.expansion_env)),
            (StringMap{{"k", "project/x"}}));
  EXPECT_TRUE(expandMap({}, ScopedVarLookup(cfg.expansion_env)).empty());
}

// The name and the key in env hold references on purpose, because they must come through
// unexpanded. The project values include API_KEY but not GH_TOKEN, so a hidden API_KEY has a
// fallback and a hidden GH_TOKEN has none.
PluginEntry samplePlugin(std::string_view source) {
  PluginEntry p;
  p.name = "${NAME_IS_NOT_EXPANDED}";
  p.source = std::string(source);
  p.command = "${BIN_DIR}/server";
  p.args = {"--token", "${GH_TOKEN}", "${API_KEY:-none}"};
  p.url = "https://${HOST}/mcp";
  p.env = {{"${KEY_STAYS}", "${GH_TOKEN}"}};
  p.headers = {{"Authorization", "Bearer ${API_KEY}"}};
  p.expansion_env = {{"HOST", "mcp.example.test"}, {"API_KEY", "project-key"}};
  return p;
}

TEST(ExpandTest, ExpandedPluginExpandsItsLaunchFields) {
  base::env::ScopedOverride env(Vars{{"BIN_DIR", "/opt/bin"}, {"GH_TOKEN", "gh"}});
  // A user source reads the project values too: API_KEY is not set in the process here, so
  // "project-key" is used.
  PluginEntry p = samplePlugin(MCPSourceUserConfig);
  PluginEntry got = ExpandedPlugin(p);
  EXPECT_EQ(got.command, "/opt/bin/server");
  EXPECT_THAT(got.args, ElementsAre("--token", "gh", "project-key"));
  EXPECT_EQ(got.url, "https://mcp.example.test/mcp");
  EXPECT_EQ(got.env, (StringMap{{"${KEY_STAYS}", "gh"}}));
  EXPECT_EQ(got.headers, (StringMap{{"Authorization", "Bearer project-key"}}));
  EXPECT_EQ(got.name, p.name);
  EXPECT_EQ(got.expansion_env, p.expansion_env);
  EXPECT_EQ(got.source, p.source);
}

// Clears the tracked credential sources a test records.
class TrackedSources {
 public:
  // Runs also when a fatal assertion leaves the test early, so the records do not reach later
  // tests.
  ~TrackedSources() {
    for (const std::string& name : names_) TrackedCredentialSources().Erase(name);
  }
  void Record(const std::string& name, std::string_view kind, const std::string& value) {
    names_.push_back(name);
    TrackedCredentialSources().Set(
        name, TrackedCredentialSource{{std::string(kind), "/home/u/.kestovan/.env", ""}, value});
  }

 private:
  std::vector<std::string> names_;
};

TEST(ExpandTest, ProjectValuesDoNotSeeStoredCredentials) {
  // GH_TOKEN and API_KEY came from the credentials file; BIN_DIR was exported by the user (tracked
  // as the environment's); STALE was tracked from the credentials file but has since changed;
  // the user exported the registered credential variable KESTOVAN_TEST_EXPAND_REGISTERED.
  base::env::ScopedOverride env(Vars{{"BIN_DIR", "/opt/bin"},
                                     {"GH_TOKEN", "stored-gh"},
                                     {"API_KEY", "stored-key"},
                                     {"STALE", "exported"},
                                     {"KESTOVAN_TEST_EXPAND_REGISTERED", "registered"}});
  // Nothing here undoes the registration, so the name is one that no other test in this file uses.
  childenv::RegisterCredentialEnvKeys({"KESTOVAN_TEST_EXPAND_REGISTERED"});
  TrackedSources tracked;
  // Hiding needs the recorded value to equal the one in force, so these two repeat the values set
  // above.
  tracked.Record("GH_TOKEN", "credentials", "stored-gh");
  tracked.Record("API_KEY", "credentials", "stored-key");
  // The value matches here as well, but the kind is not "credentials", so the variable stays
  // visible.
  tracked.Record("BIN_DIR", "environment", "/opt/bin");
  tracked.Record("STALE", "credentials", "old");

  for (auto [name, hidden] :
       std::vector<std::pair<std::string_view, bool>>{{"GH_TOKEN", true},
                                                      {"API_KEY", true},
                                                      {"KESTOVAN_TEST_EXPAND_REGISTERED", true},
                                                      {"BIN_DIR", false},
                                                      {"STALE", false},
                                                      {"UNSET", false}}) {
    EXPECT_EQ(hiddenFromProjectValues(name), hidden) << name;
  }

  for (std::string_view source : {MCPSourceProjectConfig, MCPSourceProjectMCPJSON}) {
    PluginEntry p = samplePlugin(source);
    p.args.push_back("${STALE}");
    // The default shows that a hidden name behaves as an unset one: the result is "hidden", not
    // "registered".
    p.args.push_back("${KESTOVAN_TEST_EXPAND_REGISTERED:-hidden}");
    PluginEntry got = ExpandedPlugin(p);
    EXPECT_EQ(got.command, "/opt/bin/server") << source;
    // GH_TOKEN is hidden and the project ".env" lacks it; API_KEY falls back to the project's.
    EXPECT_THAT(got.args, ElementsAre("--token", "", "project-key", "exported", "hidden"))
        << source;
    EXPECT_EQ(got.env.at("${KEY_STAYS}"), "") << source;
    EXPECT_EQ(got.headers.at("Authorization"), "Bearer project-key") << source;
  }
  // GH_TOKEN is hidden and takes its default, API_KEY comes from the map given here, and BIN_DIR
  // is read from the process.
  EXPECT_EQ(expandProjectVars("${GH_TOKEN:-none} ${API_KEY} ${BIN_DIR}", {{"API_KEY", "p"}}),
            "none p /opt/bin");

  // Declarations of the user's own sources see the stored values.
  for (std::string_view source : {MCPSourceUserConfig, MCPSourceLegacyUserConfig,
                                  MCPSourcePluginPackage, std::string_view()}) {
    // API_KEY now gives "stored-key" although the declaration carries a project value, because the
    // process environment is read first. The empty source counts as the user's own.
    PluginEntry got = ExpandedPlugin(samplePlugin(source));
    EXPECT_THAT(got.args, ElementsAre("--token", "stored-gh", "stored-key")) << source;
  }

  // Settings expand as project values exactly when the project file set them.
  Config cfg;
  cfg.expansion_env = {{"API_KEY", "project-key"}};
  // Only this exact key path is marked as set by the project, so proxy_url under the same table
  // still expands as the user's.
  cfg.project_keys = {{"network", "proxy", "password"}};
  // Both names are hidden: API_KEY falls back to the project value, and GH_TOKEN has none and
  // leaves nothing after the bar.
  EXPECT_EQ(expandSetting(&cfg, {"network", "proxy", "password"}, "${API_KEY}|${GH_TOKEN}"),
            "project-key|");
  EXPECT_EQ(expandSetting(&cfg, {"network", "proxy_url"}, "${API_KEY}|${GH_TOKEN}"),
            "stored-key|stored-gh");
  // Without a configuration there are no project keys to consult, so the process environment
  // answers.
  EXPECT_EQ(expandSetting(nullptr, {"network", "proxy_url"}, "${GH_TOKEN}"), "stored-gh");

  // The caller may choose the hidden names itself.
  const VarHidden hide_bin = [](std::string_view name) { return name == "BIN_DIR"; };
  // The lookup passed in replaces the declaration's own expansion environment. With BIN_DIR hidden
  // and this map empty, "${BIN_DIR}/server" shrinks to "/server".
  const StringMap no_project_env;
  EXPECT_EQ(
      ExpandedPlugin(samplePlugin(MCPSourceUserConfig), ScopedVarLookup(no_project_env, hide_bin))
          .command,
      "/server");
  // The process value wins while visible; once hidden, the map answers, and with an empty map
  // nothing is found.
  EXPECT_EQ(scopedVarLookup("BIN_DIR", {{"BIN_DIR", "p"}}), "/opt/bin");
  EXPECT_EQ(scopedVarLookup("BIN_DIR", {{"BIN_DIR", "p"}}, hide_bin), "p");
  EXPECT_EQ(scopedVarLookup("BIN_DIR", {}, hide_bin), std::nullopt);
}

}  // namespace
}  // namespace kestovan::config
