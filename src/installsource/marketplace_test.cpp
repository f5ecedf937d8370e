/*
 * Tests that package and marketplace planning gives the right actions, warnings and errors, and
 * that clones live exactly as long as they should. Local folder cases write packages to disk and
 * plan them directly. LocalMarketplace cases rewrite one marketplace file in a plain folder and
 * plan it again and again, so no clone is involved. Repository cases commit file maps through the
 * fixture, plan from an address and count the clones left over. Where a plan is applied, the order
 * is plan, apply each action, run the cleanups, then look at the installed folders and the saved
 * state.
 */
#include "installsource/marketplace.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "installsource/errors.h"
#include "installsource/packages.h"
#include "installsource/pluginrepo_testing.h"
#include "pluginpkg/state.h"

namespace kestovan::installsource {
namespace {

namespace fs = std::filesystem;
using pkgrepotest::ClaudePackage;
using pkgrepotest::NativePackage;
using pkgrepotest::PluginRepoFixture;
using pkgrepotest::UnderFolder;
using pkgrepotest::WriteText;

// Takes the file map by value, so the caller's map stays as it was. A marketplace file already in
// the map is replaced.
std::map<std::string, std::string> withMarketplace(std::map<std::string, std::string> files,
                                                   std::string_view marketplace_json) {
  files[".claude-plugin/marketplace.json"] = std::string(marketplace_json);
  return files;
}

// Keeps the order of the actions, so comparing the result with a literal list checks the sorting
// as well as the names.
std::vector<std::string> actionNames(const std::vector<action>& actions) {
  std::vector<std::string> out;
  for (const action& a : actions) out.push_back(a.Name);
  return out;
}

// Empties each cleanup before running it, so a second call on the same actions does nothing and no
// cleanup runs twice.
void runActionCleanups(std::vector<action>& actions) {
  for (action& a : actions) {
    if (auto f = std::exchange(a.cleanup, nullptr)) f();
  }
}

// Covers one folder for each outcome: a native package with skills and a server, a native one with
// nothing in it, a foreign one with nothing usable, and a folder that was never written.
TEST(PluginPackageAction, RiskCountsAndIncompatiblePackages) {
  PluginRepoFixture fx;
  const std::string native = fx.path("ws/native");
  for (const auto& [rel, text] : NativePackage("native", "1.0", {"b", "a"}, true)) {
    WriteText(native + "/" + rel, text);
  }
  request link;
  // The spaces and capitals are deliberate: the action must come out with the mode "link".
  link.Mode = " LINK ";
  link.Scope = "project";
  pluginActionPlan plan = localPluginPackageAction(fx.tool(), native, link);
  ASSERT_FALSE(plan.err) << plan.err.Message();
  const action& a = plan.act;
  EXPECT_EQ(a.Kind, "plugin");
  EXPECT_EQ(a.Action, "install_plugin_package");
  EXPECT_EQ(a.Name, "native");
  EXPECT_EQ(a.Source, native);
  // The request asked for "project", but the planned action is global, in line with its target and
  // state file, which both lie under the home folder.
  EXPECT_EQ(a.Scope, "global");
  EXPECT_EQ(a.Mode, "link");
  EXPECT_EQ(a.Target, fx.home() + "/plugins/native");
  EXPECT_EQ(a.ConfigPath, fx.home() + "/plugin-packages.json");
  EXPECT_EQ(a.RiskLevel, "high");
  // The whole list is compared, so the order of the reasons counts too: the general one first,
  // then the one for link mode, then the one for MCP servers.
  EXPECT_EQ(a.RiskReasons,
            (std::vector<std::string>{
                "installs a plugin package that can add skills, commands, hooks, and MCP servers",
                "links a plugin package from a mutable local directory",
                "adds MCP servers that can change provider-visible tool schemas"}));
  EXPECT_EQ(a.SkillCount, 2);
  EXPECT_EQ(a.ToolCount, 1);
  EXPECT_EQ(a.Version, "1.0");
  EXPECT_EQ(a.ManifestKind, "kestovan");
  // A local folder is not a clone, so there is no commit to record.
  EXPECT_TRUE(a.Commit.empty());

  // A native package that offers nothing is still planned, at medium risk; without a product
  // home there is no target.
  const std::string empty = fx.path("ws/empty");
  WriteText(empty + "/kestovan-plugin.json", "{\"name\": \"empty\"}");
  // Works on a copy of the tool, so clearing the home folder does not reach the later calls that
  // use fx.tool().
  installSourceTool homeless = fx.tool();
  homeless.kestovanHome.clear();
  // The empty request names no mode, and the plan is expected to settle on "copy".
  plan = localPluginPackageAction(homeless, empty, {});
  ASSERT_FALSE(plan.err) << plan.err.Message();
  EXPECT_EQ(plan.act.RiskLevel, "medium");
  EXPECT_EQ(plan.act.RiskReasons.size(), 1u);
  EXPECT_TRUE(plan.act.Target.empty());
  EXPECT_EQ(plan.act.Mode, "copy");

  // A foreign one that offers nothing is refused, naming what was skipped.
  const std::string foreign = fx.path("ws/foreign");
  WriteText(foreign + "/.claude-plugin/plugin.json", "{\"name\": \"foreign\"}");
  // The server "x" is an empty object, with neither a command nor an address. It must turn up in
  // the skipped list of the error and not count as a capability.
  WriteText(foreign + "/.mcp.json", "{\"mcpServers\": {\"x\": {}}}");
  plan = localPluginPackageAction(fx.tool(), foreign, {});
  ASSERT_TRUE(plan.err);
  EXPECT_TRUE(base::Is(plan.err, errPluginIncompatible));
  // Searches for a part of the message because more detail follows the file name inside the
  // brackets.
  EXPECT_NE(plan.err.Message().find("plugin \"foreign\" has no Kestovan-compatible capabilities; "
                                    "skipped: [{mcp .mcp.json "),
            std::string::npos)
      << plan.err.Message();

  // The error kind differs from the one above: here no manifest was found at all, while the
  // foreign package had one but offered nothing usable.
  plan = localPluginPackageAction(fx.tool(), fx.path("ws/none"), {});
  ASSERT_TRUE(plan.err);
  EXPECT_TRUE(base::Is(plan.err, errNoInstallableManifest));
}

TEST(ClaudeMarketplace, RelativePaths) {
  struct Case {
    std::string root, source, want;  // want: a folder, or "!" and the error
  };
  // The root is joined before the escape check. "plugins" with "../x" cleans to "x", which is
  // still inside and passes, while "../x" under a blank root leaves the folder and fails. "."
  // fails as well, because it names the marketplace folder itself and not one below it.
  const Case cases[] = {
      {"", "./plugins/a", "plugins/a"},
      {" plugins ", "a/", "plugins/a"},
      {"plugins", "../x", "x"},
      {"", "../x", "!source \"../x\" escapes or does not identify a plugin subdirectory"},
      {"", ".", "!source \".\" escapes or does not identify a plugin subdirectory"},
      {"", "  ", "!source is empty"},
      {"", "/abs", "!source \"/abs\" must be a relative path inside the marketplace repository"},
      {"/abs", "a",
       "!metadata.pluginRoot \"/abs\" must be a relative path inside the marketplace repository"},
  };
  for (const Case& c : cases) {
    auto got = claudeMarketplaceRelativePath(c.root, c.source);
    if (c.want.starts_with("!")) {
      // Must stop the test here: the next line reads the error, which exists only when the call
      // failed.
      ASSERT_FALSE(got) << c.source;
      EXPECT_EQ(got.error().Message(), c.want.substr(1));
    } else {
      ASSERT_TRUE(got) << c.source << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
  // The padding shows that white space is dropped before the "git@" prefix is looked for. The last
  // check shows that "git@" further along in a path does not count.
  EXPECT_TRUE(marketplaceSourceIsExternal(" git@github.com:o/r "));
  EXPECT_TRUE(marketplaceSourceIsExternal("https://github.com/o/r"));
  EXPECT_FALSE(marketplaceSourceIsExternal("./plugins/git@x"));
}

// A marketplace folder (no clone) with packages alpha and beta under "plugins".
class LocalMarketplace : public ::testing::Test {
 protected:
  // Runs before each test of the class, so both packages are on disk before any marketplace file
  // points at them.
  void SetUp() override {
    for (const auto& [rel, text] : UnderFolder("plugins/alpha", ClaudePackage("alpha", {"a"}))) {
      WriteText(dir_ + "/" + rel, text);
    }
    for (const auto& [rel, text] : UnderFolder("plugins/beta", ClaudePackage("beta", {"b"}))) {
      WriteText(dir_ + "/" + rel, text);
    }
  }

  // Overwrites the marketplace file on each call, so one test can plan many versions over the same
  // package folders. An empty wanted name plans all entries.
  pluginActionsPlan plan(std::string_view marketplace_json, std::string_view wanted = "") {
    WriteText(dir_ + "/.claude-plugin/marketplace.json", marketplace_json);
    request req;
    req.Name = std::string(wanted);
    // The empty third field shows up as "main" in the address and "sub" comes before the entry's
    // own path, so alpha's source ends in "/tree/main/sub/plugins/alpha".
    gitHubRepoRef repo{"o", "m", "", "sub", true};
    return planClaudeMarketplace(fx_.tool(), base::Background(), dir_, "c0ffee", req, repo);
  }

  // Has to stay declared before dir_, whose initializer calls it; members are initialized in the
  // order of declaration.
  PluginRepoFixture fx_;
  std::string dir_ = fx_.path("market");
};

TEST_F(LocalMarketplace, EntriesAreSkippedWithNotesOrFailTheWantedOne) {
  // Beta is listed before alpha to prove the sorting, and both "beta" and "./alpha" are resolved
  // below the plugin root. "caps" has a full 40-digit SHA and fails on the spelling "URL" alone,
  // while "short" has the right spelling but only 39 digits. "elsewhere" has the right shape and
  // fails on its host, so it gets a note of its own.
  const std::string file = R"({"name": "m", "metadata": {"pluginRoot": "plugins"}, "plugins": [
      {"name": "beta", "source": "beta"},
      {"name": "ext", "source": "git@github.com:o/ext.git"},
      {"name": "", "source": "x"},
      {"name": "bad name!", "source": "x"},
      {"name": "caps", "source": {"source": "URL", "url": "https://github.com/o/c", "sha": "0123456789012345678901234567890123456789"}},
      {"name": "short", "source": {"source": "url", "url": "https://github.com/o/c", "sha": "012345678901234567890123456789012345678"}},
      {"name": "nosource"},
      {"name": "elsewhere", "source": {"source": "url", "url": "https://example.test/o/c", "sha": "0123456789012345678901234567890123456789"}},
      {"name": "alpha", "source": "./alpha"},
      {"name": "ext2", "source": "https://github.com/o/ext"}
  ]})";
  pluginActionsPlan got = plan(file);
  ASSERT_FALSE(got.err) << got.err.Message();
  EXPECT_EQ(actionNames(got.actions), (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(got.actions[0].Source, "https://github.com/o/m/tree/main/sub/plugins/alpha");
  EXPECT_EQ(got.actions[0].Commit, "c0ffee");
  // The notes come back sorted and not in the order of the file, which is why "entry" stands
  // before the "plugin" lines.
  EXPECT_EQ(got.warnings,
            (std::vector<std::string>{
                "skipped Claude marketplace entry with an empty name",
                "skipped Claude marketplace plugin \"bad name!\": not a valid plugin name",
                "skipped Claude marketplace plugin \"caps\": object source is not a pinned GitHub "
                "URL",
                "skipped Claude marketplace plugin \"elsewhere\": pinned URL is not a GitHub "
                "repository",
                "skipped Claude marketplace plugin \"ext\": external source "
                "\"git@github.com:o/ext.git\" must use a pinned URL object",
                "skipped Claude marketplace plugin \"ext2\": external source "
                "\"https://github.com/o/ext\" must use a pinned URL object",
                "skipped Claude marketplace plugin \"nosource\": object source is not a pinned "
                "GitHub URL",
                "skipped Claude marketplace plugin \"short\": object source is not a pinned GitHub "
                "URL",
            }));

  struct Wanted {
    std::string name, error;
  };
  // Asking for one entry by name turns what was a note into an error, with its own wording. A name
  // that is not in the file, such as "gone", is an error too.
  const Wanted wanted[] = {
      {"ext",
       "marketplace plugin \"ext\": external source \"git@github.com:o/ext.git\" must use a "
       "pinned URL object"},
      {"bad name!", "marketplace plugin \"bad name!\" is not a valid plugin name"},
      {"short",
       "marketplace plugin \"short\": object source requires source=url, a GitHub URL, "
       "and a full 40-character SHA"},
      {"elsewhere",
       "marketplace plugin \"elsewhere\": pinned URL \"https://example.test/o/c\" is "
       "not a GitHub repository"},
      {"gone", ".claude-plugin/marketplace.json does not contain plugin \"gone\""},
  };
  for (const Wanted& w : wanted) {
    got = plan(file, w.name);
    ASSERT_TRUE(got.err) << w.name;
    EXPECT_EQ(got.err.Message(), w.error);
    EXPECT_TRUE(got.actions.empty());
  }
  // The same file as before, but the unsupported entries that were not asked for leave no notes.
  got = plan(file, "beta");
  ASSERT_FALSE(got.err) << got.err.Message();
  EXPECT_EQ(actionNames(got.actions), std::vector<std::string>{"beta"});
  EXPECT_TRUE(got.warnings.empty());
}

TEST_F(LocalMarketplace, FileLevelFailures) {
  // Builds entries "p0" to "p63", all with an external source, so the list is exactly at the limit
  // and holds nothing that can be planned.
  std::string sixty_four = R"({"name": "m", "plugins": [)";
  for (int i = 0; i < 64; ++i) {
    sixty_four += std::string(i ? "," : "") + R"({"name": "p)" + std::to_string(i) +
                  R"(", "source": "git@x:y"})";
  }
  // Must be made before the closing brackets are added to sixty_four below. The 65th entry is a
  // usable one, which shows that the limit is checked whatever the entries hold.
  const std::string sixty_five = sixty_four + R"(, {"name": "alpha", "source": "plugins/alpha"}]})";
  sixty_four += "]}";

  struct Case {
    std::string json, error;
  };
  // Each error is the start of the expected message, since parser and manifest errors add text of
  // their own. A null source fails the whole plan as empty, whereas the entry with no source key
  // in the test above was only skipped.
  const Case cases[] = {
      {"{", "parse .claude-plugin/marketplace.json: "},
      {R"({"name": 5})", "parse .claude-plugin/marketplace.json: json: cannot unmarshal number"},
      {R"({"name": " ", "plugins": [{"name": "alpha", "source": "plugins/alpha"}]})",
       ".claude-plugin/marketplace.json has no marketplace name"},
      {R"({"name": "m", "plugins": []})", ".claude-plugin/marketplace.json contains no plugins"},
      {sixty_five, ".claude-plugin/marketplace.json contains 65 plugins; limit is 64"},
      // Exactly 64 entries are read; here none of them is supported.
      {sixty_four, ".claude-plugin/marketplace.json contains no supported plugins"},
      // A duplicate fails even when the first entry was skipped.
      {R"({"name": "m", "plugins": [{"name": "alpha", "source": "git@x:y"},
          {"name": "alpha", "source": "plugins/alpha"}]})",
       ".claude-plugin/marketplace.json contains duplicate plugin name \"alpha\""},
      {R"({"name": "m", "plugins": [{"name": "alpha", "source": null}]})",
       "plugin \"alpha\": source is empty"},
      {R"({"name": "m", "plugins": [{"name": "alpha", "source": "../x"}]})",
       "plugin \"alpha\": source \"../x\" escapes or does not identify a plugin subdirectory"},
      {R"({"name": "m", "plugins": [{"name": "alpha", "source": "plugins/beta"}]})",
       "marketplace plugin \"alpha\" points to manifest named \"beta\""},
      {R"({"name": "m", "plugins": [{"name": "alpha", "source": "plugins/none"}]})",
       "plugin \"alpha\": no kestovan-plugin.json"},
      // A package folder that is a link out of the repository is not read.
      {R"({"name": "m", "plugins": [{"name": "outside", "source": "plugins/outside"}]})",
       "plugin \"outside\": install_source: kind does not match source: plugin repository path "
       "\"plugins/outside\" escapes the cloned repository"},
  };
  for (const auto& [rel, text] : ClaudePackage("outside", {"o"})) {
    WriteText(fx_.path("elsewhere/" + rel), text);
  }
  // The link can be made only because SetUp has already created the "plugins" folder. Its target
  // is a complete package, so the refusal is due to where it lies and not to what it holds.
  fs::create_symlink(fx_.path("elsewhere"), dir_ + "/plugins/outside");
  for (const Case& c : cases) {
    pluginActionsPlan got = plan(c.json);
    ASSERT_TRUE(got.err) << c.json;
    EXPECT_TRUE(got.err.Message().starts_with(c.error)) << got.err.Message();
    // Even a listed folder without a manifest must not report this kind, which would make a broken
    // entry look like a repository with nothing to install.
    EXPECT_FALSE(base::Is(got.err, errNoInstallableManifest));
  }
  // The folder does not exist, so the marketplace file cannot be opened.
  pluginActionsPlan missing =
      planClaudeMarketplace(fx_.tool(), base::Background(), fx_.path("nowhere"), "", {}, {});
  EXPECT_TRUE(missing.err);

  // One package without compatible capabilities fails the whole plan.
  WriteText(dir_ + "/plugins/hollow/.claude-plugin/plugin.json", "{\"name\": \"hollow\"}");
  // Alpha would plan well by itself; the error shows that no partial result is accepted.
  pluginActionsPlan hollow = plan(R"({"name": "m", "plugins": [
      {"name": "alpha", "source": "plugins/alpha"}, {"name": "hollow", "source": "plugins/hollow"}]})");
  ASSERT_TRUE(hollow.err);
  EXPECT_TRUE(base::Is(hollow.err, errPluginIncompatible));
}

TEST(GitHubPluginPlan, MarketplaceClonesLiveUntilTheCallEndsOnlyWhenApplying) {
  PluginRepoFixture fx;
  // The first commit is the one that gets pinned. The second moves the head on to version "2" with
  // an extra skill "c", so installing the wrong commit would show.
  const std::string beta_old = fx.Commit("o", "beta", NativePackage("beta", "1", {"b"}));
  fx.Commit("o", "beta", NativePackage("beta", "2", {"b", "c"}));
  std::string sha = beta_old;
  // The SHA is written in capitals to show that its case does not matter. The cast is needed
  // because toupper is undefined for negative char values.
  for (char& ch : sha) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto files = UnderFolder("plugins/alpha", ClaudePackage("alpha", {"a"}));
  files = withMarketplace(files, R"({"name": "m", "plugins": [
      {"name": "beta", "source": {"source": "url", "url": " https://github.com/o/beta ", "sha": ")" +
                                     sha + R"("}},
      {"name": "alpha", "source": "plugins/alpha"},
      {"name": "gamma", "source": "git@github.com:o/gamma.git"}]})");
  const std::string market_head = fx.Commit("o", "market", files);
  const base::Context ctx = base::Background();

  request req;
  req.Source = "https://github.com/o/market";
  pluginActionsPlan plan = planGitHubPluginPackage(fx.tool(), ctx, req);
  ASSERT_FALSE(plan.err) << plan.err.Message();
  // The request does not ask to apply, so both clones must be gone already when the plan returns.
  EXPECT_EQ(fx.ClonesLeft(), 0);
  ASSERT_EQ(actionNames(plan.actions), (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(plan.actions[0].Source, "https://github.com/o/market/tree/main/plugins/alpha");
  EXPECT_EQ(plan.actions[0].Commit, market_head);
  EXPECT_EQ(plan.actions[1].Source, "https://github.com/o/beta");
  // Equal to the lower-case commit and not to the capital spelling in the marketplace file.
  EXPECT_EQ(plan.actions[1].Commit, beta_old);
  for (const action& a : plan.actions) {
    EXPECT_TRUE(a.preparedRoot.empty());
    EXPECT_FALSE(a.cleanup);
  }
  // The single note is for gamma, whose source is an address without a pin.
  ASSERT_EQ(plan.warnings.size(), 1u);

  // Applying: the clones stay with the actions and are installed from.
  req.Apply = true;
  plan = planGitHubPluginPackage(fx.tool(), ctx, req);
  ASSERT_FALSE(plan.err) << plan.err.Message();
  // One clone for the marketplace repository, which holds alpha, and one for beta's own
  // repository.
  EXPECT_EQ(fx.ClonesLeft(), 2);
  for (action& a : plan.actions) {
    EXPECT_FALSE(a.preparedRoot.empty());
    ASSERT_FALSE(applyInstallPluginPackage(fx.tool(), ctx, a, req)) << a.Name;
  }
  EXPECT_TRUE(plan.actions[0].cleanup);  // the marketplace clone goes with the first action
  // Runs after both installs, because the actions install from the clones. The count drops from 2
  // to 0 and the installed folders stay.
  runActionCleanups(plan.actions);
  EXPECT_EQ(fx.ClonesLeft(), 0);
  EXPECT_EQ(fx.PluginsFolder(), (std::vector<std::string>{"alpha", "beta"}));
  // beta is installed at the pinned commit, not at the repository's head.
  EXPECT_EQ(plan.actions[1].Version, "1");
  // Skill "c" exists only in the second commit of beta.
  EXPECT_FALSE(fs::exists(fx.home() + "/plugins/beta/skills/c"));
  auto state = pluginpkg::LoadState(fx.home());
  ASSERT_TRUE(state);
  // The size is checked first because the next lines index both records, alpha at 0 and beta at 1.
  ASSERT_EQ(state->Plugins.size(), 2u);
  EXPECT_EQ(state->Plugins[1].Commit, beta_old);
  EXPECT_EQ(state->Plugins[0].Commit, market_head);

  // Link mode is refused for repositories before anything is cloned.
  req.Mode = "link";
  plan = planGitHubPluginPackage(fx.tool(), ctx, req);
  ASSERT_TRUE(plan.err);
  EXPECT_TRUE(base::Is(plan.err, errKindMismatch)) << plan.err.Message();
  EXPECT_EQ(fx.ClonesLeft(), 0);
}

TEST(GitHubPluginPlan, ManifestWinsOverMarketplaceAndNeitherIsNamed) {
  PluginRepoFixture fx;
  // This repository holds a manifest and a marketplace listing "other". The plan must return
  // "both" alone, so the marketplace is not used when the addressed folder has a manifest.
  auto both = withMarketplace(NativePackage("both", "1", {"a"}), R"({"name": "m", "plugins": [
      {"name": "other", "source": "plugins/other"}]})");
  fx.Commit("o", "both", both);
  fx.Commit("o", "plain", {{"README.md", "nothing here\n"}});
  const base::Context ctx = base::Background();

  request req;
  req.Source = "https://github.com/o/both";
  pluginActionsPlan plan = planGitHubPluginPackage(fx.tool(), ctx, req);
  ASSERT_FALSE(plan.err) << plan.err.Message();
  EXPECT_EQ(actionNames(plan.actions), std::vector<std::string>{"both"});

  req.Source = "https://github.com/o/plain";
  plan = planGitHubPluginPackage(fx.tool(), ctx, req);
  ASSERT_TRUE(plan.err);
  EXPECT_TRUE(base::Is(plan.err, errNoInstallableManifest));
  // Both attempts are named in the message, first the manifest and then the marketplace. Only the
  // start is compared, because the clone's folder name ends in a part that the test cannot know.
  EXPECT_TRUE(plan.err.Message().starts_with(
      "install_source: no installable manifest: no plugin manifest or supported Claude "
      "marketplace found in GitHub repository o/plain: plugin: no kestovan-plugin.json, "
      ".codex-plugin/plugin.json, or .claude-plugin/plugin.json found; marketplace: open " +
      fx.path("tmp") + "/kestovan-plugin-"))
      << plan.err.Message();
  // A plan that fails after cloning must still remove its clone.
  EXPECT_EQ(fx.ClonesLeft(), 0);

  req.Source = "https://example.test/o/r";
  plan = planGitHubPluginPackage(fx.tool(), ctx, req);
  ASSERT_TRUE(plan.err);
  EXPECT_EQ(plan.err.Message(),
            "install_source: kind does not match source: plugin URL \"https://example.test/o/r\" "
            "is not a GitHub repository");
}

}  // namespace
}  // namespace kestovan::installsource
