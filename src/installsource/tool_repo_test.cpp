// The install_source tool end to end with plugin packages from repositories: local bare
// repositories reached by real "git clone" of code-hosting addresses.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "installsource/fetch.h"
#include "installsource/pluginrepo_testing.h"
#include "installsource/tool.h"
#include "pluginpkg/state.h"

namespace kestovan::installsource {
namespace {

using pkgrepotest::ClaudePackage;
using pkgrepotest::NativePackage;
using pkgrepotest::PluginRepoFixture;
using pkgrepotest::UnderFolder;

// Encodes the arguments as text and decodes the reply, so a test covers the same JSON path a
// caller uses. A refused call or an unreadable reply is recorded as a failure and yields a default
// response, which keeps the caller from dereferencing an empty result.
response toolRepoRun(InstallSourceTool& t, const base::Json& args) {
  auto text = t.Execute(base::Context{}, base::CompactJson(args));
  EXPECT_TRUE(text) << (text ? "" : text.error().Message());
  if (!text) return {};
  auto r = DecodeResponse(*text);
  EXPECT_TRUE(r) << *text;
  return r ? *r : response{};
}

// The fields go straight to the InstallSourceTool constructor, not through NewTool, so the
// fixture's own folders and settings stay in force and just the HTTP client is replaced.
installSourceTool toolRepoFields(const PluginRepoFixture& fx) {
  installSourceTool t = fx.tool();
  t.httpClient = ssrfDuvedClient();
  return t;
}

// What the plugin subcommands run: one execution, no callbacks, no plan call first.
TEST(InstallSourceToolRepo, PluginSubcommandsInstallAndRemove) {
  PluginRepoFixture fx;
  const std::string commit = fx.Commit("acme", "kit", NativePackage("kit", "2.0", {"review"}));
  // This policy lets the single call below apply with neither planId nor callback;
  // kApprovalRequired would refuse it.
  InstallSourceTool t(toolRepoFields(fx), ApprovalPolicy::kUserInitiated);

  response installed = toolRepoRun(t, {{"source", "https://github.com/acme/kit"},
                                       {"kind", "plugin"},
                                       {"apply", true},
                                       {"mode", "copy"},
                                       {"replace", false}});
  ASSERT_EQ(installed.Status, "done")
      << (installed.Actions.empty() ? "" : installed.Actions[0].Error);
  ASSERT_EQ(installed.Actions.size(), 1u);
  EXPECT_EQ(installed.Actions[0].Commit, commit);
  // The request named no scope, so "global" here is what planning a plugin settles on.
  EXPECT_EQ(installed.Scope, "global");
  EXPECT_EQ(fx.PluginsFolder(), std::vector<std::string>{"kit"});
  EXPECT_EQ(fx.ClonesLeft(), 0) << "the plan's clone and the apply's are both removed";
  // Reading the state from disk shows that the commit was recorded there and not just reported in
  // the response.
  auto state = pluginpkg::LoadState(fx.home());
  ASSERT_TRUE(state);
  ASSERT_EQ(state->Plugins.size(), 1u);
  EXPECT_EQ(state->Plugins[0].Commit, commit);

  response removed = toolRepoRun(
      t, {{"op", "uninstall"}, {"kind", "plugin"}, {"name", "kit"}, {"scope", "global"}});
  EXPECT_EQ(removed.Status, "done") << (removed.Actions.empty() ? "" : removed.Actions[0].Error);
  EXPECT_TRUE(fx.PluginsFolder().empty());
  // The earlier state is a snapshot from before the removal, so it has to be loaded again.
  state = pluginpkg::LoadState(fx.home());
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->Plugins.empty());
}

// The model's two calls for a marketplace: a plan, then an approved apply of the same plan id.
TEST(InstallSourceToolRepo, MarketplacePlanThenApprovedApply) {
  PluginRepoFixture fx;
  auto files = UnderFolder("plugins/alpha", ClaudePackage("alpha", {"a1"}));
  for (auto& [rel, text] : UnderFolder("plugins/beta", ClaudePackage("beta", {"b1", "b2"}))) {
    files[rel] = text;
  }
  // The marketplace lists beta before alpha, yet the plan below starts with alpha: the order of
  // the actions does not follow the manifest.
  files[".claude-plugin/marketplace.json"] =
      R"({"name": "market", "plugins": [{"name": "beta", "source": "./plugins/beta"},)"
      R"( {"name": "alpha", "source": "./plugins/alpha"}]})";
  fx.Commit("acme", "market", files);

  int approvals = 0;
  installSourceTool fields = toolRepoFields(fx);
  // Returning an empty Error means yes. The counter is captured by reference and shows how often
  // the approver was asked.
  fields.approval = [&](const base::Context&, const std::vector<action>& actions) {
    ++approvals;
    EXPECT_EQ(actions.size(), 2u);
    return base::Error{};
  };
  InstallSourceTool t(fields, ApprovalPolicy::kApprovalRequired);
  const base::Json args = {{"source", "https://github.com/acme/market"}};

  response planned = toolRepoRun(t, args);
  ASSERT_EQ(planned.Status, "planned") << planned.Next;
  EXPECT_EQ(planned.Kind, "plugin");
  // The tally reads skill, mcp, plugin, so this means two plugins.
  EXPECT_EQ(planned.Kinds, (kindTally{0, 0, 2}));
  ASSERT_EQ(planned.Actions.size(), 2u);
  EXPECT_EQ(planned.Actions[0].Name, "alpha");
  EXPECT_EQ(fx.ClonesLeft(), 0) << "a plan keeps no clone";
  EXPECT_EQ(approvals, 0);

  // Starts from the same arguments because they are hashed; the two members added here are not.
  base::Json applyArgs = args;
  applyArgs["apply"] = true;
  applyArgs["planId"] = planned.PlanID;
  response done = toolRepoRun(t, applyArgs);
  ASSERT_EQ(done.Status, "done") << (done.Actions.empty() ? "" : done.Actions[0].Error);
  // The apply plans again from a fresh clone, so the ids agree only if nothing specific to one
  // clone is hashed.
  EXPECT_EQ(done.PlanID, planned.PlanID);
  // One question covers both packages.
  EXPECT_EQ(approvals, 1);
  EXPECT_EQ(fx.PluginsFolder(), (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(fx.ClonesLeft(), 0);
}

}  // namespace
}  // namespace kestovan::installsource
