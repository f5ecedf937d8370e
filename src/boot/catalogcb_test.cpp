// The catalogue callbacks over a real registry, a skill store on a temporary workspace, an MCP host
// and a capability runtime.
#include "boot/catalogcb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "base/env.h"
#include "testsupport/temp_dir.h"
#include "tool/tool_testing.h"

namespace kestovan::boot {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

config::PluginEntry catalogcbServer(const std::string& name) {
  config::PluginEntry e;
  e.name = name;
  e.command = "/bin/true";
  e.source = std::string(config::MCPSourceUserConfig);
  return e;
}

mcp::Spec catalogcbSpec(const config::PluginEntry& e) {
  mcp::Spec s;
  s.Name = e.name;
  s.Command = e.command;
  s.ConfigSource = e.source;
  return s;
}

// Sets up one skill, one tool and three configured servers, none of them connected. Each test
// takes Inputs() and changes the live parts behind it to see the callbacks follow.
class CatalogCallbacksTest : public ::testing::Test {
 protected:
  CatalogCallbacksTest() {
    const std::string skill = ws_ + "/.kestovan/skills/deploy/SKILL.md";
    std::filesystem::create_directories(std::filesystem::path(skill).parent_path());
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // store is made. Neither required id is available at the start, which the readiness test
    // relies on.
    std::ofstream(skill) << "---\nname: deploy\ndescription: Ship the build\n"
                            "requires: tool:ship_it, mcp-server:docs\n---\nShip it.\n";
    std::filesystem::create_directories(dir_.path() + "/home");
    skill::Options o;
    // Both home folders lie in the temporary directory, so skills of the account that runs the
    // tests cannot get into the exact comparisons. Switching the built-in skills off serves the
    // same end.
    o.HomeDir = dir_.path() + "/home";
    o.KestovanHomeDir = dir_.path() + "/home/.kestovan";
    o.ProjectRoot = ws_;
    o.DisableBuiltins = true;
    skills_ = std::make_shared<skill::Store>(o);
    registry_->Add(std::make_shared<tool::testing::FakeTool>("grep_files"));
  }

  // The shared pointers are copied, not the objects, so a tool added to registry_ or a runtime put
  // into cell_ later shows up in functions made from these inputs. The plugins are a plain copy
  // and stay as they were. The cached tools are left empty.
  catalogCallbackInputs Inputs() const {
    catalogCallbackInputs in;
    in.host = host_;
    in.registry = registry_;
    in.skills = skills_;
    in.plugins = plugins_;
    in.profile = "balanced";
    in.runtime = cell_;
    return in;
  }
  // Status of every entry by id.
  static std::map<std::string, std::string> Statuses(const capability::Catalog& c) {
    std::map<std::string, std::string> out;
    // With a repeated id the last entry would win.
    for (const capability::Entry& e : c.Entries) out[e.ID] = e.Status;
    return out;
  }

  // Must stay ahead of ws_, whose initializer reads its path; members are initialized in the order
  // they are declared.
  testsupport::TempDir dir_;
  const std::string ws_ = dir_.path() + "/ws";
  std::shared_ptr<tool::Registry> registry_ = tool::NewRegistry();
  std::shared_ptr<skill::Store> skills_;
  std::shared_ptr<mcp::Host> host_ = mcp::NewHost(mcp::HostOptions{.SkipPersistence = true});
  // Each server has a role: "broken" gets a recorded failure, "off" is switched off in the
  // runtime, and "docs" is what the deploy skill requires.
  std::vector<config::PluginEntry> plugins_ = {catalogcbServer("broken"), catalogcbServer("docs"),
                                               catalogcbServer("off")};
  std::shared_ptr<capabilityRuntimeCell> cell_ = std::make_shared<capabilityRuntimeCell>();
};

TEST_F(CatalogCallbacksTest, WithoutHostOrServersOnlyToolsAndSkills) {
  catalogCallbackInputs in = Inputs();
  in.host = nullptr;
  in.plugins.clear();
  const capability::Catalog c = newCapabilityCatalogFunc(in)();
  // The skill tools are not registered, so the skill must be connected first.
  EXPECT_EQ(Statuses(c), (std::map<std::string, std::string>{{"skill:deploy", "configured"},
                                                             {"tool:grep_files", "ready"}}));
  EXPECT_EQ(c.Fingerprint.size(), 16u);
}

TEST_F(CatalogCallbacksTest, ServersFromTheConfigurationThenFromTheRuntime) {
  mcp::Spec broken = catalogcbSpec(plugins_[0]);
  host_->RecordFailure(base::NewError("exec failed: no such file"), broken);
  // One function serves the whole test: it shares cell_, so set() and clear() below change its
  // answers without making a new one.
  auto catalog = newCapabilityCatalogFunc(Inputs());

  // Before the capability runtime is made: the configured entries, the host's failure.
  capability::Catalog before = catalog();
  EXPECT_EQ(Statuses(before)["mcp-server:broken"], "failed");
  EXPECT_EQ(before.Lookup("mcp-server:broken")->FailureReason, "exec failed: no such file");
  EXPECT_EQ(Statuses(before)["mcp-server:off"], "configured");

  // With it: its table, where "off" is switched off.
  std::vector<mcp::Spec> specs;
  for (const auto& p : plugins_) specs.push_back(catalogcbSpec(p));
  agent::MCPCapabilityRuntime rt =
      agent::NewMCPCapabilityRuntime(base::Background(), host_, specs, registry_, catalog);
  rt.ConfigureServers(plugins_, specs, std::nullopt);
  // An assertion, since the "disabled" status below means nothing if the switch failed.
  ASSERT_TRUE(rt.SetServerEnabled("off", false));
  cell_->set(rt);
  capability::Catalog after = catalog();
  EXPECT_EQ(Statuses(after)["mcp-server:off"], "disabled");
  EXPECT_EQ(Statuses(after)["mcp-server:broken"], "failed");
  EXPECT_EQ(Statuses(after)["tool:grep_files"], "ready");
  EXPECT_NE(after.Fingerprint, before.Fingerprint);
  // Emptying the cell lets the runtime go and sends the next call back to the captured plugins.
  // The switch-off was made in the runtime alone, so "off" reads "configured" again.
  cell_->clear();
  EXPECT_EQ(Statuses(catalog())["mcp-server:off"], "configured");
  host_->Close();
}

TEST_F(CatalogCallbacksTest, RequiresReadyFollowsTheLiveRuntime) {
  skill::RequiresReadyFunc ready = newRequiresReadyFunc(Inputs());
  EXPECT_THAT(ready({}), IsEmpty());
  // The padded id is trimmed and found ready, the two blank ones are dropped, and only the unknown
  // skill comes back.
  EXPECT_THAT(ready({" tool:grep_files ", "", "  ", "skill:nope"}), ElementsAre("skill:nope"));

  // The skill store checks a skill's requirements through it; a tool registered later counts.
  skills_->ConfigureInvocationPolicy("balanced", ready);
  auto deploy = skills_->Read("deploy");
  ASSERT_TRUE(deploy);
  EXPECT_EQ(skills_->ValidateInvocation(*deploy).Message(),
            "skill invocation unavailable: skill \"deploy\" requires unavailable capabilities: "
            "tool:ship_it, mcp-server:docs");
  // Goes into the registry that the check already shares, so the policy need not be set again.
  // Only "docs" stays missing, as it is configured but not connected.
  registry_->Add(std::make_shared<tool::testing::FakeTool>("ship_it"));
  EXPECT_EQ(skills_->ValidateInvocation(*deploy).Message(),
            "skill invocation unavailable: skill \"deploy\" requires unavailable capabilities: "
            "mcp-server:docs");
  host_->Close();
}

}  // namespace
}  // namespace kestovan::boot
