// The acp command's factory as the editor server asks it: the configuration options and model
// state of a session, and its runtime state (planner and shell sandbox), from a real
// configuration in a private home folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "acp/acp.h"
#include "acp/wire.h"
#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "base/json.h"
#include "boot/build.h"
#include "cli/acp.h"
#include "cli/cli_build.h"
#include "config/config.h"
#include "config/load/load.h"
#include "control/controller.h"
#include "testsupport/temp_dir.h"

namespace kestovan::cli {
namespace {

namespace fs = std::filesystem;
using base::Json;

// Providers that need no key (local addresses), one whose key is missing, one without models.
constexpr std::string_view kProviders = R"(
[[providers]]
name = "a"
kind = "openai"
base_url = "http://127.0.0.1:9/v1"
models = ["m1", "m2", "text-embedding-3-small"]
reasoning_protocol = "openai"

[[providers]]
name = "claude"
kind = "anthropic"
base_url = "http://127.0.0.1:9"
models = ["c1"]

[[providers]]
name = "plain"
kind = "openai"
base_url = "http://127.0.0.1:9/v1"
models = ["p1"]
reasoning_protocol = "none"

[[providers]]
name = "maxed"
kind = "openai"
base_url = "http://127.0.0.1:9/v1"
models = ["x1"]
reasoning_protocol = "openai"
effort = "max"

[[providers]]
name = "remote"
kind = "openai"
base_url = "https://api.remote.example/v1"
api_key_env = "REMOTE_API_KEY"
models = ["r1"]

[[providers]]
name = "empty"
kind = "openai"
base_url = "http://127.0.0.1:9/v1"
)";

class ACPStateTest : public ::testing::Test {
 protected:
  ACPStateTest()
      : env_(std::map<std::string, std::string>{{"KESTOVAN_HOME", home()},
                                                {"KESTOVAN_STATE_HOME", home()},
                                                {"HOME", dir_ / "user"},
                                                {"KESTOVAN_LANG", "en"}}) {
    fs::create_directories(home());
    fs::create_directories(ws());
    fs::create_directories(dir_ / "user");
  }

  std::string home() const { return dir_ / "home"; }
  std::string ws() const { return dir_ / "ws"; }
  void userConfig(std::string_view head, std::string_view rest = kProviders) {
    std::ofstream(home() + "/config.toml") << head << "\n" << rest;
  }

  base::Result<acp::SessionConfigState> state(acpFactory& f, std::string model,
                                              std::optional<std::string> effort = std::nullopt,
                                              std::string profile = "") {
    return f.SessionConfigState(
        base::Background(), acp::SessionConfigStateParams{.Cwd = ws(),
                                                          .Model = std::move(model),
                                                          .EffortOverride = std::move(effort),
                                                          .RuntimeProfile = std::move(profile)});
  }
  base::Result<acp::SessionRuntimeState> runtime(acpFactory& f, std::string model = "a/m1",
                                                 std::string profile = "") {
    return f.SessionRuntimeState(
        base::Background(), acp::SessionRuntimeStateParams{
                                .Cwd = ws(), .Model = std::move(model), .RuntimeProfile = profile});
  }

  testsupport::TempDir dir_{"kestovan-cli-acp-state-"};
  base::env::ScopedOverride env_;
};

std::vector<std::string> ids(const acp::SessionConfigState& s) {
  std::vector<std::string> out;
  for (const auto& o : s.ConfigOptions) out.push_back(o.ID);
  return out;
}

const acp::SessionConfigOption* option(const acp::SessionConfigState& s, std::string_view id) {
  for (const auto& o : s.ConfigOptions) {
    if (o.ID == id) return &o;
  }
  return nullptr;
}

TEST_F(ACPStateTest, TheConfiguredModelsEffortAndWorkModeAreTheOptions) {
  userConfig(R"(default_model = "a/m1")");
  acpFactory f;
  auto s = state(f, "");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->Model, "a/m1");
  EXPECT_EQ(s->EffortOverride, std::nullopt);
  EXPECT_EQ(s->RuntimeProfile, "balanced");
  ASSERT_TRUE(s->Models);
  // Chat models of usable providers only; the provider is the description.
  EXPECT_EQ(base::CompactJson(acp::ToJson(*s->Models)),
            R"({"availableModels":[{"modelId":"a/m1","name":"a/m1","description":"a"},)"
            R"({"modelId":"a/m2","name":"a/m2","description":"a"},)"
            R"({"modelId":"claude/c1","name":"claude/c1","description":"claude"},)"
            R"({"modelId":"plain/p1","name":"plain/p1","description":"plain"},)"
            R"({"modelId":"maxed/x1","name":"maxed/x1","description":"maxed"}],)"
            R"("currentModelId":"a/m1"})");
  EXPECT_EQ(
      base::CompactJson(acp::ConfigOptionsJson(s->ConfigOptions)),
      R"([{"id":"model","name":"Model","category":"model","type":"select","currentValue":"a/m1",)"
      R"("options":[{"value":"a/m1","name":"a/m1","description":"a"},)"
      R"({"value":"a/m2","name":"a/m2","description":"a"},)"
      R"({"value":"claude/c1","name":"claude/c1","description":"claude"},)"
      R"({"value":"plain/p1","name":"plain/p1","description":"plain"},)"
      R"({"value":"maxed/x1","name":"maxed/x1","description":"maxed"}]},)"
      R"({"id":"effort","name":"Effort","category":"thought_level","type":"select",)"
      R"("currentValue":"auto","options":[{"value":"auto","name":"Auto"},)"
      R"({"value":"low","name":"Low"},{"value":"medium","name":"Medium"},)"
      R"({"value":"high","name":"High"}]},)"
      R"({"id":"work_mode","name":"Work Mode","category":"work_mode","type":"select",)"
      R"("currentValue":"balanced","options":[{"value":"economy","name":"Economy",)"
      R"("description":"Use a lean initial tool surface to save tokens"},)"
      R"({"value":"balanced","name":"Balanced","description":"Use the complete default tool )"
      R"(surface"},{"value":"delivery","name":"Delivery","description":"Require acceptance )"
      R"(criteria, review, and verification evidence"}]}])");

  // A model that is no chat model is still offered when it is the session's.
  auto embedding = state(f, "a/text-embedding-3-small");
  ASSERT_TRUE(embedding) << embedding.error().Message();
  EXPECT_EQ(embedding->Models->AvailableModels.back().ModelID, "a/text-embedding-3-small");
  EXPECT_EQ(embedding->Models->AvailableModels.size(), 6u);
}

TEST_F(ACPStateTest, EffortLevelsComeFromTheProviderAndAnUnofferedLevelClearsTheOverride) {
  userConfig(R"(default_model = "a/m1")");
  acpFactory f;
  auto claude = state(f, "claude");
  ASSERT_TRUE(claude) << claude.error().Message();
  EXPECT_EQ(claude->Model, "claude/c1");
  const acp::SessionConfigOption* effort = option(*claude, "effort");
  ASSERT_NE(effort, nullptr);
  std::vector<std::string> names;
  for (const auto& o : effort->Options) names.push_back(o.Value + "=" + o.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"auto=Auto", "low=Low", "medium=Medium", "high=High",
                                             "xhigh=XHigh", "max=Max"}));

  // A provider without effort levels has no effort option, and a given level comes back empty.
  for (auto given : {std::optional<std::string>("high"), std::optional<std::string>(" "),
                     std::optional<std::string>()}) {
    auto plain = state(f, "plain/p1", given);
    ASSERT_TRUE(plain) << plain.error().Message();
    EXPECT_EQ(ids(*plain), (std::vector<std::string>{"model", "work_mode"}));
    EXPECT_EQ(plain->EffortOverride, given ? std::optional<std::string>("") : std::nullopt);
  }

  struct {
    std::string model;
    std::optional<std::string> given;
    std::optional<std::string> override_want;
    std::string current;
  } cases[] = {
      {"a/m1", std::nullopt, std::nullopt, "auto"},
      {"a/m1", "high", "high", "high"},
      {"a/m1", " HIGH ", "high", "high"},
      {"a/m1", "auto", "", "auto"},
      {"a/m1", "", "", "auto"},
      {"a/m1", "  ", "  ", "auto"},  // a blank override is carried as given
      {"a/m1", "extreme", "", "auto"},
      {"claude/c1", "xhigh", "xhigh", "xhigh"},
      // A configured level the menu does not offer shows "auto" and is cleared for the build.
      {"maxed/x1", std::nullopt, "", "auto"},
      {"maxed/x1", "low", "low", "low"},
  };
  for (const auto& tc : cases) {
    auto s = state(f, tc.model, tc.given);
    ASSERT_TRUE(s) << tc.model << ": " << s.error().Message();
    EXPECT_EQ(s->EffortOverride, tc.override_want) << tc.model << " " << tc.given.value_or("-");
    const acp::SessionConfigOption* o = option(*s, "effort");
    ASSERT_NE(o, nullptr) << tc.model;
    EXPECT_EQ(o->CurrentValue, tc.current) << tc.model << " " << tc.given.value_or("-");
  }
}

TEST_F(ACPStateTest, ModelsAndWorkModesResolveOrFailWithTheirTexts) {
  userConfig(R"(default_model = "a/m1")");
  acpFactory f;
  struct {
    std::string model;
    std::string want;  // the resolved model, or the error
  } cases[] = {
      {"a/m2", "a/m2"},
      {" m2 ", "a/m2"},
      {"claude", "claude/c1"},
      {"nope/zzz", R"(unknown model "nope/zzz")"},
      {"remote/r1", R"(provider "remote/r1" requires REMOTE_API_KEY)"},
      {"empty", R"(model "empty" is not configured)"},
  };
  for (const auto& tc : cases) {
    auto s = state(f, tc.model);
    EXPECT_EQ(s ? s->Model : s.error().Message(), tc.want) << tc.model;
  }

  // The command's own model stands in for a session that names none.
  acpFactory with_model;
  with_model.model = "claude/c1";
  with_model.profile = "eco";
  auto s = state(with_model, "");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->Model, "claude/c1");
  EXPECT_EQ(s->RuntimeProfile, "economy");
  EXPECT_EQ(option(*s, "work_mode")->CurrentValue, "economy");
  for (auto [given, want] :
       std::vector<std::pair<std::string, std::string>>{{"delivery", "delivery"},
                                                        {" Economy ", "economy"},
                                                        {"full", "balanced"},
                                                        {"balanced", "balanced"},
                                                        {"fast", "balanced"}}) {
    auto w = state(f, "a/m1", std::nullopt, given);
    ASSERT_TRUE(w) << given;
    EXPECT_EQ(w->RuntimeProfile, want) << given;
  }

  auto relative = f.SessionConfigState(base::Background(), {.Cwd = " rel/dir "});
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().Message(), "session cwd must be an absolute path: rel/dir");
}

TEST_F(ACPStateTest, TheNewSessionModelStandsInForAnUnusableDefault) {
  // The default names a provider without its key: another provider's model is chosen.
  userConfig(R"(default_model = "remote/r1")");
  acpFactory f;
  auto s = state(f, "");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->Model, "a/m1");

  // With no usable provider at all the default stays, and its missing key is the failure.
  userConfig(R"(default_model = "remote/r1")", R"(
[[providers]]
name = "remote"
kind = "openai"
base_url = "https://api.remote.example/v1"
api_key_env = "REMOTE_API_KEY"
models = ["r1"]
)");
  s = state(f, "");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), R"(model "remote/r1" is not configured)");
  // Named explicitly, the missing key is the reason given.
  s = state(f, "remote");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), R"(provider "remote" requires REMOTE_API_KEY)");

  // A key pasted where its variable's name belongs is not repeated to the editor.
  userConfig(R"(default_model = "leak/l1")", R"(
[[providers]]
name = "leak"
kind = "openai"
base_url = "https://api.leak.example/v1"
api_key_env = "sk-proj-AbCdEf0123456789AbCdEf0123456789"
models = ["l1"]
)");
  s = state(f, "");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), R"(model "leak/l1" is not configured)");
  s = state(f, "leak");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), R"(provider "leak" requires a valid api_key_env)");
}

TEST_F(ACPStateTest, TheRuntimeStateFollowsTheConfigurationAndTheCommandsOptions) {
  userConfig(R"(default_model = "a/m1")");
  acpFactory f;  // no probe: an enforced sandbox counts as unavailable
  auto r = runtime(f);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->PlannerMode, "off");  // no planner model
  EXPECT_EQ(r->Sandbox.Mode, "enforce");
  EXPECT_EQ(r->Sandbox.Engine, "bubblewrap");
  EXPECT_FALSE(r->Sandbox.Available);
  EXPECT_EQ(r->Sandbox.WorkspaceRoot, ws());
  EXPECT_EQ(r->Sandbox.WriteRoots, (std::vector<std::string>{ws()}));
  EXPECT_TRUE(r->Sandbox.NetworkEnabled);  // the configuration's default
  int probes = 0;
  f.sandboxAvailable = [&probes] {
    ++probes;
    return true;
  };
  r = runtime(f);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->Sandbox.Available);
  EXPECT_EQ(probes, 1);

  userConfig(R"(default_model = "a/m1"

[sandbox]
network = false
)");
  r = runtime(f);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Sandbox.Mode, "enforce");
  EXPECT_FALSE(r->Sandbox.NetworkEnabled);
  // An untrusted workspace's own file loosens nothing the runtime would keep.
  {
    std::ofstream project(ws() + "/kestovan.toml");
    project << "[sandbox]\nbash = \"off\"\nnetwork = true\n";
  }
  r = runtime(f);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Sandbox.Mode, "enforce");
  EXPECT_FALSE(r->Sandbox.NetworkEnabled);
  std::filesystem::remove(ws() + "/kestovan.toml");
  // The command's network switch replaces the configuration's.
  f.networkOverride = true;
  const auto overridden = runtime(f);
  ASSERT_TRUE(overridden) << overridden.error().Message();
  EXPECT_TRUE(overridden->Sandbox.NetworkEnabled);
  f.networkOverride.reset();

  // A required sandbox the host cannot give refuses the session, with the host's reason.
  acpFactory strict;
  strict.bashOverride = "enforce";
  strict.requireSandbox = true;
  strict.networkOverride = true;
  for (bool available : {false, true}) {
    strict.sandboxAvailable = [available] { return available; };
    r = runtime(strict);
    if (!available) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(),
                "effective bash sandbox unavailable: bash sandbox requested but unavailable on "
                "this host; refusing to run unconfined. bubblewrap (bwrap) is missing or cannot "
                "create a sandbox on this host");
    } else {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->Sandbox.Mode, "enforce");
      EXPECT_TRUE(r->Sandbox.Available);
      EXPECT_TRUE(r->Sandbox.NetworkEnabled);
    }
  }
  strict.sandboxAvailable = nullptr;
  EXPECT_FALSE(runtime(strict));

  userConfig(R"(default_model = "a/m1"

[agent]
planner_model = "claude/c1"

[sandbox]
bash = "off"
network = false
allow_write = ["/tmp/kestovan-extra"]
)");
  f.sandboxAvailable = [] { return false; };
  r = runtime(f);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->PlannerMode, "on");
  EXPECT_EQ(r->Sandbox.Mode, "off");
  EXPECT_TRUE(r->Sandbox.Available);       // nothing to confine with
  EXPECT_TRUE(r->Sandbox.NetworkEnabled);  // nothing confines the shell
  EXPECT_EQ(r->Sandbox.WriteRoots, (std::vector<std::string>{ws(), "/tmp/kestovan-extra"}));
  acpFactory only_folder;
  only_folder.workspaceOnly = true;
  const auto confined = runtime(only_folder);
  ASSERT_TRUE(confined) << confined.error().Message();
  EXPECT_EQ(confined->Sandbox.WriteRoots, (std::vector<std::string>{ws()}));

  // A required sandbox overrides the configuration's "off".
  strict.sandboxAvailable = [] { return true; };
  r = runtime(strict);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Sandbox.Mode, "enforce");

  auto relative = f.SessionRuntimeState(base::Background(), {.Cwd = "src"});
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().Message(), "session cwd must be an absolute path: src");
}

TEST_F(ACPStateTest, APlannerRunsOnlyOnAnotherModelId) {
  // "twin" serves the same model id as "a" under another provider.
  userConfig(R"(default_model = "a/m1"

[agent]
planner_model = "claude/c1"
)",
             std::string(kProviders) + R"(
[[providers]]
name = "twin"
kind = "openai"
base_url = "http://127.0.0.1:9/v1"
models = ["c1", "m1"]
)");
  auto cfg = config::LoadForRoot(ws());
  ASSERT_TRUE(cfg) << cfg.error().Message();
  struct {
    std::string planner;
    bool off;
    std::string model;
    std::string profile;
    std::string want;
  } cases[] = {
      {"claude/c1", false, "a/m1", "full", "on"},
      {"claude/c1", false, " a/m2 ", "delivery", "on"},
      {"claude/c1", false, "a/m1", "", "on"},
      {"claude/c1", true, "a/m1", "full", "off"},
      {"claude/c1", false, "a/m1", " ECO ", "off"},
      {"claude/c1", false, "a/m1", "economy", "off"},
      {"claude/c1", false, "claude/c1", "full", "off"},
      {"claude/c1", false, "twin/c1", "full", "off"},  // the same id elsewhere
      {"twin/m1", false, "a/m2", "full", "on"},
      {"claude/c1", false, "nope/zzz", "full", "off"},  // the session's model does not resolve
      {"nope/zzz", false, "a/m1", "full", "off"},       // nor the planner's
      {"  ", false, "a/m1", "full", "off"},
  };
  for (const auto& c : cases) {
    config::Config with = *cfg;
    with.agent.planner_model = c.planner;
    EXPECT_EQ(effectiveACPPlannerMode(&with, c.off, c.model, c.profile), c.want)
        << c.planner << " " << c.off << " " << c.model << " " << c.profile;
  }
}

TEST_F(ACPStateTest, TheModelOptionsListUsableChatModelsInOrder) {
  userConfig(R"(default_model = "a/m1")");
  auto cfg = config::LoadForRoot(ws());
  ASSERT_TRUE(cfg) << cfg.error().Message();
  auto [options, infos] = acpModelOptions(&*cfg);
  ASSERT_EQ(options.size(), infos.size());
  std::vector<std::string> got;
  for (size_t i = 0; i < options.size(); ++i) {
    EXPECT_EQ(options[i].Value, infos[i].ModelID);
    EXPECT_EQ(options[i].Name, infos[i].Name);
    EXPECT_EQ(options[i].Description, infos[i].Description);
    got.push_back(options[i].Value + "@" + options[i].Description);
  }
  // No embedding model, no provider without its key, none without models.
  EXPECT_EQ(got, (std::vector<std::string>{"a/m1@a", "a/m2@a", "claude/c1@claude", "plain/p1@plain",
                                           "maxed/x1@maxed"}));
}

}  // namespace
}  // namespace kestovan::cli
