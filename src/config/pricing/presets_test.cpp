/*
 * Checks the provider preset table, the settings and prices attached to its entries, host name
 * parsing, and the decision whether a model accepts images. Wants() holds the expected entries as
 * literals in table order, and the first test walks it beside CuratedProviderPresetIDs() and looks
 * up each id. The display test has a second literal list in panel order, so adding, removing or
 * moving a preset means editing both lists as well as the count of 43. Other tests cover settings
 * that Want has no column for, how ids are matched, and whether changing a returned copy can reach
 * the table.
 */
#include "config/pricing/presets.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "config/pricing/pricing.h"

namespace kestovan::config {
namespace {

using provider::Pricing;
using List = std::vector<std::string>;

// Serves as both the model list and the vision list of the two rows that use it, so a model added
// here is expected to accept images as well.
const List kKimi = {"kimi-k3", "kimi-k2.7-code", "kimi-k2.7-code-highspeed", "kimi-k2.6",
                    "kimi-k2.5"};
const List kMimo = {"mimo-v2.5-pro", "mimo-v2.5"};
const List kMimoVision = {"mimo-v2.5"};
const List kMiniMax = {"MiniMax-M3", "MiniMax-M2.7", "MiniMax-M2.7-highspeed"};
const List kMiniMaxVision = {"MiniMax-M3"};
const List kGLM = {"glm-5.2",      "glm-5.1", "glm-5",         "glm-5-turbo",
                   "glm-5v-turbo", "glm-4.7", "glm-4.7-flash", "glm-4.7-flashx",
                   "glm-4.6",      "glm-4.5", "glm-4.5-air",   "glm-4.5-flash"};
// This model is absent from both plan lists below, which is why the plan rows expect no vision
// list at all.
const List kGLMVision = {"glm-5v-turbo"};
const List kGLMPlan = {"glm-5.2", "glm-5.1", "glm-5", "glm-4.7"};
// Holds the four names of kGLMPlan plus two more. The bracketed name comes first, yet the rows
// using this list still expect plain "glm-5.2" as their default model.
const List kGLMPlanAnthropic = {"glm-5.2[1m]", "glm-5.2", "glm-5.1",
                                "glm-5",       "glm-4.7", "glm-4.5-air"};
const List kQwen = {
    "qwen3.7-plus",     "qwen3.7-max",      "qwen3.6-plus", "qwen3.5-plus", "qwen3-max-2026-01-23",
    "qwen3-coder-next", "qwen3-coder-plus", "MiniMax-M2.5", "glm-5",        "glm-4.7",
    "kimi-k2.5"};
// Has the models of kQwen except "qwen3.7-max", in a different order. The lists are compared as
// vectors, so the order counts and neither list can be derived from the other by dropping a name.
const List kQwenPlan = {"qwen3.7-plus",
                        "qwen3.6-plus",
                        "kimi-k2.5",
                        "glm-5",
                        "MiniMax-M2.5",
                        "qwen3.5-plus",
                        "qwen3-max-2026-01-23",
                        "qwen3-coder-next",
                        "qwen3-coder-plus",
                        "glm-4.7"};
// Each of the four names occurs in both kQwen and kQwenPlan, so one vision list serves every row
// built on either of them.
const List kQwenVision = {"qwen3.7-plus", "qwen3.6-plus", "qwen3.5-plus", "kimi-k2.5"};
const List kStepFun = {"step-3.7-flash", "step-3.5-flash", "step-3.5-flash-2603"};

// One expected row, filled by position, so the order of the members must match the rows below.
// Trailing members may be left out and then take the defaults given here, but a member in the
// middle can't be skipped: the "mimo-api" row writes "" and false just to reach no_proxy = true.
struct Want {
  std::string id, key_env, kind, path, default_model;
  List models = {};
  // Absent and empty are different values here: an entry holding an empty list would not equal
  // std::nullopt.
  std::optional<List> vision = std::nullopt;
  // Rows that stop before this member, such as "stepfun", expect the entry to hold 0.
  int64_t context_window = 0;
  std::string thinking = "";
  bool auth_header = false;
  bool no_proxy = false;
};

// Every preset in table order, as the presets are documented.
const std::vector<Want>& Wants() {
  // Built once on the first call, and the rows copy the lists above. The test bodies run after
  // namespace-scope objects are initialised, so those lists are already filled by then.
  static const std::vector<Want> wants = {
      {"orcalume-anthropic",
       "ORCALUME_API_KEY",
       "anthropic",
       "/anthropic",
       "orcalume-v4-flash",
       {"orcalume-v4-flash", "orcalume-v4-pro"},
       std::nullopt,
       1000000,
       "enabled"},
      {"longcat-openai",
       "LONGCAT_API_KEY",
       "openai",
       "/openai/v1",
       "LongCat-2.0",
       {"LongCat-2.0"},
       std::nullopt,
       1048576,
       "enabled"},
      {"longcat-anthropic",
       "LONGCAT_API_KEY",
       "anthropic",
       "/anthropic",
       "LongCat-2.0",
       {"LongCat-2.0"},
       std::nullopt,
       1048576,
       "enabled",
       true},
      {"kimi-cn", "KIMI_API_KEY", "openai", "/v1", "kimi-k2.7-code", kKimi, kKimi, 262144},
      {"kimi-global", "MOONSHOT_API_KEY", "openai", "/v1", "kimi-k2.7-code", kKimi, kKimi, 262144},
      {"kimi-coding-plan",
       "KIMI_CODING_API_KEY",
       "anthropic",
       "/coding/",
       "kimi-for-coding",
       {"kimi-for-coding"},
       List{"kimi-for-coding"},
       262144,
       "adaptive"},
      {"mimo-api", "MIMO_API_KEY", "openai", "/v1", "mimo-v2.5-pro", kMimo, kMimoVision, 1048576,
       "", false, true},
      {"mimo-anthropic", "MIMO_API_KEY", "anthropic", "/anthropic", "mimo-v2.5-pro", kMimo,
       kMimoVision, 1048576, "adaptive", false, true},
      {"mimo-token-plan-cn", "MIMO_TOKEN_PLAN_API_KEY", "openai", "/v1", "mimo-v2.5-pro", kMimo,
       kMimoVision, 1048576, "", false, true},
      {"mimo-token-plan-cn-anthropic", "MIMO_TOKEN_PLAN_API_KEY", "anthropic", "/anthropic",
       "mimo-v2.5-pro", kMimo, kMimoVision, 1048576, "adaptive", false, true},
      {"mimo-token-plan-sgp", "MIMO_TOKEN_PLAN_API_KEY", "openai", "/v1", "mimo-v2.5-pro", kMimo,
       kMimoVision, 1048576},
      {"mimo-token-plan-sgp-anthropic", "MIMO_TOKEN_PLAN_API_KEY", "anthropic", "/anthropic",
       "mimo-v2.5-pro", kMimo, kMimoVision, 1048576, "adaptive"},
      {"mimo-token-plan-ams", "MIMO_TOKEN_PLAN_API_KEY", "openai", "/v1", "mimo-v2.5-pro", kMimo,
       kMimoVision, 1048576},
      {"mimo-token-plan-ams-anthropic", "MIMO_TOKEN_PLAN_API_KEY", "anthropic", "/anthropic",
       "mimo-v2.5-pro", kMimo, kMimoVision, 1048576, "adaptive"},
      {"minimax-cn-api", "MINIMAX_API_KEY", "openai", "/v1", "MiniMax-M3", kMiniMax, kMiniMaxVision,
       1048576},
      {"minimax-global-api", "MINIMAX_API_KEY", "openai", "/v1", "MiniMax-M3", kMiniMax,
       kMiniMaxVision, 1048576},
      {"minimax-cn-anthropic", "MINIMAX_PLAN_API_KEY", "anthropic", "/anthropic", "MiniMax-M3",
       kMiniMax, kMiniMaxVision, 1048576, "", true},
      {"minimax-global-anthropic", "MINIMAX_API_KEY", "anthropic", "/anthropic", "MiniMax-M3",
       kMiniMax, kMiniMaxVision, 1048576, "", true},
      {"orcalume-responses",
       "ORCALUME_API_KEY",
       "responses",
       "",
       "orcalume-v4-flash",
       {"orcalume-v4-flash"},
       std::nullopt,
       1000000},
      {"glm-cn", "GLM_API_KEY", "openai", "/api/paas/v4", "glm-5.2", kGLM, kGLMVision, 1000000},
      {"zai-global", "ZAI_API_KEY", "openai", "/api/paas/v4", "glm-5.2", kGLM, kGLMVision, 1000000},
      {"glm-coding-plan-cn", "GLM_PLAN_API_KEY", "openai", "/api/coding/paas/v4", "glm-5.2",
       kGLMPlan, std::nullopt, 1000000, "", false, true},
      {"glm-coding-plan-cn-anthropic", "GLM_PLAN_API_KEY", "anthropic", "/api/anthropic", "glm-5.2",
       kGLMPlanAnthropic, std::nullopt, 1000000, "adaptive", true, true},
      {"zai-coding-plan-global", "ZAI_CODING_API_KEY", "openai", "/api/coding/paas/v4", "glm-5.2",
       kGLMPlan, std::nullopt, 1000000},
      {"zai-coding-plan-global-anthropic", "ZAI_CODING_API_KEY", "anthropic", "/api/anthropic",
       "glm-5.2", kGLMPlanAnthropic, std::nullopt, 1000000, "adaptive", true},
      {"opencode-go",
       "OPENCODE_GO_API_KEY",
       "openai",
       "/zen/go/v1",
       "glm-5.2",
       {"glm-5.2", "glm-5.1", "kimi-k3", "kimi-k2.7-code", "kimi-k2.6", "orcalume-v4-pro",
        "orcalume-v4-flash", "mimo-v2.5-pro", "mimo-v2.5"},
       List{"kimi-k3"},
       128000},
      {"opencode-go-anthropic",
       "OPENCODE_GO_API_KEY",
       "anthropic",
       "/zen/go",
       "qwen3.7-plus",
       {"qwen3.7-plus", "qwen3.7-max", "qwen3.6-plus", "minimax-m3", "minimax-m2.7",
        "minimax-m2.5"},
       List{"qwen3.7-plus", "qwen3.6-plus"},
       262144,
       "adaptive"},
      {"opencode-zen-anthropic",
       "OPENCODE_API_KEY",
       "anthropic",
       "/zen",
       "claude-sonnet-4-6",
       {"claude-sonnet-4-6", "claude-opus-4-8", "claude-haiku-4-5", "qwen3.6-plus", "qwen3.5-plus",
        "qwen3.6-plus-free"},
       List{"claude-sonnet-4-6", "claude-opus-4-8", "claude-haiku-4-5"},
       262144},
      {"qwen-cn", "QWEN_API_KEY", "openai", "/compatible-mode/v1", "qwen3.7-plus", kQwen,
       kQwenVision, 1000000, "", false, true},
      {"qwen-global", "QWEN_API_KEY", "openai", "/compatible-mode/v1", "qwen3.7-plus", kQwen,
       kQwenVision, 1000000},
      {"qwen-coding-plan-cn", "QWEN_CODING_API_KEY", "openai", "/v1", "qwen3.7-plus", kQwenPlan,
       kQwenVision, 1000000, "", false, true},
      {"qwen-coding-plan-cn-anthropic", "QWEN_CODING_API_KEY", "anthropic", "/apps/anthropic",
       "qwen3.7-plus", kQwenPlan, kQwenVision, 1000000, "adaptive", false, true},
      {"qwen-coding-plan-global", "QWEN_CODING_API_KEY", "openai", "/v1", "qwen3.7-plus", kQwenPlan,
       kQwenVision, 1000000},
      {"qwen-coding-plan-global-anthropic", "QWEN_CODING_API_KEY", "anthropic", "/apps/anthropic",
       "qwen3.7-plus", kQwenPlan, kQwenVision, 1000000, "adaptive"},
      {"stepfun", "STEPFUN_API_KEY", "openai", "/step_plan/v1", "step-3.7-flash", kStepFun},
      {"stepfun-anthropic", "STEPFUN_API_KEY", "anthropic", "/step_plan", "step-3.7-flash",
       kStepFun, std::nullopt, 0, "adaptive"},
      {"novita",
       "NOVITA_API_KEY",
       "openai",
       "/openai/v1",
       "zai-org/glm-5.2",
       {"zai-org/glm-5.2", "moonshotai/kimi-k2.7-code", "minimax/minimax-m3",
        "orcalume/orcalume-v4-pro", "orcalume/orcalume-v4-flash", "qwen/qwen3.7-max",
        "qwen/qwen3.6-plus", "zai-org/glm-5v-turbo"}},
      {"gmi",
       "GMI_API_KEY",
       "openai",
       "/v1",
       "zai-org/GLM-5.2-FP8",
       {"zai-org/GLM-5.2-FP8", "orcalume-ai/OrcaLume-V4-Pro", "orcalume-ai/OrcaLume-V4-Flash",
        "moonshotai/Kimi-K2.7-Code", "anthropic/claude-sonnet-4.6", "openai/gpt-5.5"}},
      {"vercel-ai-gateway",
       "AI_GATEWAY_API_KEY",
       "anthropic",
       "",
       "anthropic/claude-sonnet-4.6",
       {"anthropic/claude-sonnet-4.6", "anthropic/claude-opus-4.8", "openai/gpt-5.4",
        "openai/gpt-5.4-pro", "moonshotai/kimi-k2.7-code", "zai/glm-5.2",
        "orcalume/orcalume-v4-pro"},
       List{"anthropic/claude-sonnet-4.6", "anthropic/claude-opus-4.8", "openai/gpt-5.4",
            "openai/gpt-5.4-pro", "moonshotai/kimi-k2.7-code"},
       1000000,
       "",
       true},
      {"huggingface",
       "HF_TOKEN",
       "openai",
       "/v1",
       "zai-org/GLM-5.2",
       {"zai-org/GLM-5.2", "orcalume-ai/OrcaLume-V3.2", "Qwen/Qwen3.5-72B-Instruct"}},
      {"nvidia",
       "NVIDIA_API_KEY",
       "openai",
       "/v1",
       "nvidia/nemotron-3-nano-30b-a3b",
       {"nvidia/nemotron-3-nano-30b-a3b", "nvidia/nemotron-3-super-120b-a12b",
        "nvidia/nemotron-3-ultra-550b-a55b", "orcalume-ai/orcalume-v4-pro",
        "qwen/qwen3.5-397b-a17b"}},
      {"kilocode", "KILOCODE_API_KEY", "openai", "/api/gateway", "kilo/auto", {"kilo/auto"}},
      {"ollama-cloud",
       "OLLAMA_API_KEY",
       "openai",
       "/v1",
       "glm-5.2",
       {"glm-5.2", "kimi-k2.7-code", "orcalume-v4-pro", "orcalume-v4-flash", "minimax-m3",
        "nemotron-3-nano:30b", "qwen3-coder-next"}},
  };
  return wants;
}

// Compares ids by position and entries by lookup, so a swapped pair of rows fails on the id even
// when both entries are right.
TEST(PresetsTest, TableHoldsEveryPresetWithItsEntry) {
  const std::vector<std::string> ids = CuratedProviderPresetIDs();
  // Both sizes are asserted rather than expected because the loop uses one index for both vectors;
  // a shorter Wants() would be read past its end.
  ASSERT_EQ(ids.size(), 43u);
  ASSERT_EQ(Wants().size(), 43u);
  for (size_t i = 0; i < ids.size(); ++i) {
    const Want& want = Wants()[i];
    // Adds the preset id to each failure inside the loop, since the checks below would otherwise
    // show values without saying which row they belong to.
    SCOPED_TRACE(want.id);
    EXPECT_EQ(ids[i], want.id);
    auto [preset, found] = CuratedProviderPreset(want.id);
    // Stops at a missing preset, because the entry checks below would have nothing to look at.
    ASSERT_TRUE(found);
    EXPECT_EQ(preset.ID, want.id);
    EXPECT_FALSE(preset.Label.empty());
    EXPECT_TRUE(preset.Description.ends_with(".")) << preset.Description;
    EXPECT_EQ(preset.KeyEnv, want.key_env);
    // Exactly one entry per preset is a rule of the table, and the checks below read index 0
    // relying on it.
    ASSERT_EQ(preset.Entries.size(), 1u);
    const ProviderEntry& e = preset.Entries[0];
    // The preset id is stored in three places: the preset itself, the name of its entry and the
    // entry's preset_id. All three have to agree.
    EXPECT_EQ(e.name, want.id);
    EXPECT_EQ(e.api_key_env, want.key_env);
    EXPECT_EQ(e.preset_id, want.id);
    EXPECT_EQ(e.preset_version, 1);
    EXPECT_EQ(e.kind, want.kind);
    // The host comes from the entry itself, so its value is not compared with the table here. What
    // the next check fixes is the rest of the address: https, no port or user part, a host already
    // in lower case, and the exact path. For "kimi-cn" that is the scheme, the host and "/v1".
    auto host = urlHostname(e.base_url);
    ASSERT_TRUE(host && !host->empty()) << e.base_url;
    EXPECT_EQ(e.base_url, "https://" + *host + want.path);
    EXPECT_EQ(e.default_model, want.default_model);
    EXPECT_EQ(e.models, want.models);
    // Optionals are compared, so a preset that lists no vision models must leave the field unset.
    EXPECT_EQ(e.vision_models, want.vision);
    EXPECT_EQ(e.context_window, want.context_window);
    EXPECT_EQ(e.thinking, want.thinking);
    EXPECT_EQ(e.auth_header, want.auth_header);
    EXPECT_EQ(e.no_proxy, want.no_proxy);
    // Fields the table leaves to the user.
    EXPECT_EQ(e.model, "");
    EXPECT_EQ(e.chat_url, "");
    EXPECT_FALSE(e.vision);
    EXPECT_EQ(e.effort, "");
    // Must be unset, which is distinct from an explicit false.
    EXPECT_EQ(e.responses_stateful, std::nullopt);
    // Both addresses are optional, but when present they must be on the same host as base_url. The
    // slash after the host keeps a longer host with the same beginning from passing.
    for (const std::string& url : {e.models_url, e.balance_url}) {
      if (!url.empty()) {
        EXPECT_TRUE(url.starts_with("https://" + *host + "/")) << url;
      }
    }
    // Official endpoints sit on the default vendor's host; nothing else does.
    EXPECT_EQ(IsOrcaLume(e.base_url), want.id.starts_with("orcalume-"));
  }
  // Confirms that the row at index 20 is the one whose label is checked next.
  EXPECT_EQ(Wants()[20].id, "zai-global");
  EXPECT_EQ(CuratedProviderPreset("zai-global").first.Label,
            std::string(vendorhost::ZhipuGlobalBrand) + " Global API");
}

// Spot checks of fields that Want does not carry: prices, effort levels, headers, extra body
// values and overrides for single models.
TEST(PresetsTest, FurtherSettings) {
  // Returns the entry by value, so it outlives the temporary preset it is taken from. With at(), a
  // preset without entries throws instead of being read out of bounds.
  auto entry = [](std::string_view id) { return CuratedProviderPreset(id).first.Entries.at(0); };
  // Written out as numbers rather than taken from the pricing functions, so a changed dollar row
  // there shows up here.
  const Pricing flash_usd{0.0028, 0.14, 0.28, "$"};
  const Pricing pro_usd{0.003625, 0.435, 0.87, "$"};

  ProviderEntry e = entry("orcalume-anthropic");
  EXPECT_EQ(e.balance_url, OfficialBalanceURL);
  // Whole tables are compared, so an extra priced model fails just as a missing one does.
  EXPECT_EQ(e.prices, (PriceTable{{"orcalume-v4-flash", flash_usd}, {"orcalume-v4-pro", pro_usd}}));
  EXPECT_EQ(e.model_overrides.at("orcalume-v4-flash").supported_efforts,
            (List{"disabled", "low", "high", "max"}));
  EXPECT_EQ(e.model_overrides.at("orcalume-v4-pro").default_effort, "high");

  e = entry("orcalume-responses");
  EXPECT_EQ(e.base_url, OfficialAPIBaseURL);
  EXPECT_EQ(e.responses_mode, "stateless");
  // Here the levels sit on the entry itself and lack "disabled", whereas the entry checked before
  // keeps its levels in overrides per model and includes it.
  EXPECT_EQ(e.supported_efforts, (List{"low", "high", "max"}));
  EXPECT_EQ(e.default_effort, "high");
  EXPECT_EQ(e.price, flash_usd);

  e = entry("longcat-anthropic");
  EXPECT_TRUE(e.models_url.ends_with("/anthropic/v1/models"));
  EXPECT_EQ(e.supported_efforts, (List{"enabled", "disabled"}));
  EXPECT_EQ(e.default_effort, "enabled");
  // The expected table has a single row, in yuan, with 2.0 for input and 8.0 for output.
  EXPECT_EQ(e.prices, longCat20Prices({"LongCat-2.0"}));
  EXPECT_TRUE(entry("longcat-openai").models_url.ends_with("/openai/v1/models"));

  e = entry("kimi-cn");
  // The entry says "none" while its "kimi-k3" override says "openai", so the value in force
  // depends on the model.
  EXPECT_EQ(e.reasoning_protocol, "none");
  EXPECT_TRUE(e.balance_url.ends_with("/v1/users/me/balance"));
  // Refers into e, so it may be used only until e is assigned again further down.
  const ProviderModelOverride& k3 = e.model_overrides.at("kimi-k3");
  EXPECT_EQ(k3.reasoning_protocol, "openai");
  EXPECT_EQ(k3.supported_efforts, (List{"low", "high", "max"}));
  EXPECT_EQ(k3.default_effort, "max");
  // Four times the 262144 that the entry itself declares, so this model's window has to come from
  // the override.
  EXPECT_EQ(k3.context_window, 1048576);
  // The two presets share path, models and kind, so their hosts are what must tell them apart.
  EXPECT_NE(entry("kimi-global").base_url, entry("kimi-cn").base_url);

  EXPECT_EQ(entry("kimi-coding-plan").headers.at("User-Agent"), "claude-code/0.1.0");
  EXPECT_EQ(entry("gmi").headers.at("User-Agent"), "Kestovan");
  // The flag belongs to the "openai" kind entries; the "anthropic" kind entry of the same vendor
  // must send no extra body, as checked below.
  EXPECT_EQ(entry("minimax-cn-api").extra_body.at("reasoning_split"), AnyValue(true));
  EXPECT_EQ(entry("minimax-global-api").extra_body.at("reasoning_split"), AnyValue(true));
  EXPECT_TRUE(entry("minimax-cn-anthropic").extra_body.empty());
  // Priced in yuan although the id is not one of the "cn" ones. Both names in kMimo have a price,
  // so the table holds two rows.
  EXPECT_EQ(entry("mimo-token-plan-ams-anthropic").prices, mimoDomesticPrices(kMimo));

  e = entry("opencode-go");
  EXPECT_EQ(e.model_overrides.at("orcalume-v4-flash").reasoning_protocol, "orcalume");
  EXPECT_EQ(e.model_overrides.at("kimi-k2.6").supported_efforts, (List{"low", "medium", "high"}));
  // The same model accepts "low" under "kimi-cn" but not here, so effort levels belong to the pair
  // of preset and model, not to the model alone.
  EXPECT_EQ(e.model_overrides.at("kimi-k3").supported_efforts, (List{"high", "max"}));
  EXPECT_EQ(e.model_overrides.at("kimi-k3").context_window, 1048576);

  // Two presets of different kind and model list are sampled to show that they carry the same
  // overrides.
  for (const char* id : {"qwen-cn", "qwen-coding-plan-global-anthropic"}) {
    e = entry(id);
    EXPECT_EQ(e.model_overrides.size(), 6u) << id;
    // Narrower than the 1000000 declared by the entry. Without the override this model would be
    // credited with about five times its window.
    EXPECT_EQ(e.model_overrides.at("MiniMax-M2.5").context_window, 196608) << id;
    EXPECT_EQ(e.model_overrides.at("glm-5").context_window, 202752) << id;
  }
  e = entry("stepfun-anthropic");
  EXPECT_EQ(e.supported_efforts, (List{"low", "medium", "high"}));
  EXPECT_EQ(e.default_effort, "medium");

  // The MiMo vision rule compares with the hosts of these two presets.
  EXPECT_EQ(urlHostname(entry("mimo-api").base_url), std::string(vendorhost::MimoDirect));
  EXPECT_EQ(urlHostname(entry("mimo-token-plan-cn").base_url),
            std::string(vendorhost::MimoTokenPlanCN));
}

// The expected order is the table order sorted stably by display rank: "orcalume-responses" stands
// at index 18 in the table but has rank -1 and comes first, and the four "minimax-" presets at
// rank 3 move ahead of the "mimo-" ones at rank 4. Within a rank the table order stays.
TEST(PresetsTest, DisplayOrder) {
  struct Row {
    std::string id, key_env, kind;
  };
  // Positions 1 to 43 of the "add provider" panel.
  const std::vector<Row> want = {
      {"orcalume-responses", "ORCALUME_API_KEY", "responses"},
      {"orcalume-anthropic", "ORCALUME_API_KEY", "anthropic"},
      {"glm-cn", "GLM_API_KEY", "openai"},
      {"zai-global", "ZAI_API_KEY", "openai"},
      {"glm-coding-plan-cn", "GLM_PLAN_API_KEY", "openai"},
      {"glm-coding-plan-cn-anthropic", "GLM_PLAN_API_KEY", "anthropic"},
      {"zai-coding-plan-global", "ZAI_CODING_API_KEY", "openai"},
      {"zai-coding-plan-global-anthropic", "ZAI_CODING_API_KEY", "anthropic"},
      {"longcat-openai", "LONGCAT_API_KEY", "openai"},
      {"longcat-anthropic", "LONGCAT_API_KEY", "anthropic"},
      {"kimi-cn", "KIMI_API_KEY", "openai"},
      {"kimi-global", "MOONSHOT_API_KEY", "openai"},
      {"kimi-coding-plan", "KIMI_CODING_API_KEY", "anthropic"},
      {"minimax-cn-api", "MINIMAX_API_KEY", "openai"},
      {"minimax-global-api", "MINIMAX_API_KEY", "openai"},
      {"minimax-cn-anthropic", "MINIMAX_PLAN_API_KEY", "anthropic"},
      {"minimax-global-anthropic", "MINIMAX_API_KEY", "anthropic"},
      {"mimo-api", "MIMO_API_KEY", "openai"},
      {"mimo-anthropic", "MIMO_API_KEY", "anthropic"},
      {"mimo-token-plan-cn", "MIMO_TOKEN_PLAN_API_KEY", "openai"},
      {"mimo-token-plan-cn-anthropic", "MIMO_TOKEN_PLAN_API_KEY", "anthropic"},
      {"mimo-token-plan-sgp", "MIMO_TOKEN_PLAN_API_KEY", "openai"},
      {"mimo-token-plan-sgp-anthropic", "MIMO_TOKEN_PLAN_API_KEY", "anthropic"},
      {"mimo-token-plan-ams", "MIMO_TOKEN_PLAN_API_KEY", "openai"},
      {"mimo-token-plan-ams-anthropic", "MIMO_TOKEN_PLAN_API_KEY", "anthropic"},
      {"opencode-go", "OPENCODE_GO_API_KEY", "openai"},
      {"opencode-go-anthropic", "OPENCODE_GO_API_KEY", "anthropic"},
      {"opencode-zen-anthropic", "OPENCODE_API_KEY", "anthropic"},
      {"qwen-cn", "QWEN_API_KEY", "openai"},
      {"qwen-global", "QWEN_API_KEY", "openai"},
      {"qwen-coding-plan-cn", "QWEN_CODING_API_KEY", "openai"},
      {"qwen-coding-plan-cn-anthropic", "QWEN_CODING_API_KEY", "anthropic"},
      {"qwen-coding-plan-global", "QWEN_CODING_API_KEY", "openai"},
      {"qwen-coding-plan-global-anthropic", "QWEN_CODING_API_KEY", "anthropic"},
      {"stepfun", "STEPFUN_API_KEY", "openai"},
      {"stepfun-anthropic", "STEPFUN_API_KEY", "anthropic"},
      {"novita", "NOVITA_API_KEY", "openai"},
      {"gmi", "GMI_API_KEY", "openai"},
      {"vercel-ai-gateway", "AI_GATEWAY_API_KEY", "anthropic"},
      {"huggingface", "HF_TOKEN", "openai"},
      {"nvidia", "NVIDIA_API_KEY", "openai"},
      {"kilocode", "KILOCODE_API_KEY", "openai"},
      {"ollama-cloud", "OLLAMA_API_KEY", "openai"},
  };
  // Kept unchanged for the whole test, because the last check compares a fresh call with it.
  const std::vector<ProviderPreset> presets = CuratedProviderPresets();
  // The loop indexes presets by the size of want, so unequal sizes must end the test here.
  ASSERT_EQ(presets.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].id);
    const ProviderPreset& p = presets[i];
    // The message counts from 1, as the panel positions do, while i counts from 0.
    EXPECT_EQ(p.ID, want[i].id) << "position " << i + 1;
    EXPECT_EQ(p.KeyEnv, want[i].key_env);
    ASSERT_FALSE(p.Entries.empty());
    EXPECT_EQ(p.Entries[0].kind, want[i].kind);
    EXPECT_EQ(p, CuratedProviderPreset(p.ID).first);  // the same copy as a lookup makes
    for (const ProviderEntry& e : p.Entries) {
      EXPECT_EQ(e.preset_id, p.ID);
      EXPECT_EQ(e.preset_version, 1);
    }
  }

  // The copies are the caller's.
  std::vector<ProviderPreset> changed = CuratedProviderPresets();
  // Changes a list, a map and a plain string, so that sharing at any of these levels would show in
  // the next call.
  changed[0].Entries[0].models.push_back("mine");
  changed[0].Entries[0].headers["X-Mine"] = "1";
  changed[0].Label = "mine";
  EXPECT_EQ(CuratedProviderPresets(), presets);
}

// Ranks come from case-sensitive prefixes, or from the whole id for a few names. The hyphen is
// part of the prefix: "zai-coding-plan-" gets 0 with nothing after it, while "glm-coding-plan"
// gets 4. An unmatched id, including the empty one and one with a leading space, gets 4 and so
// sorts last.
TEST(PresetsTest, DisplayRankComparesIDsAsStored) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"orcalume-responses", -1},
      {"ORCALUME-RESPONSES", 4},
      {"orcalume-anthropic", 0},
      {"glm-cn", 0},
      {"zai-global", 0},
      {"glm-coding-plan-x", 0},
      {"zai-coding-plan-", 0},
      {"GLM-coding-plan-x", 4},
      {"glm-coding-plan", 4},
      {"longcat-x", 1},
      {"LongCat-x", 4},
      {"kimi-x", 2},
      {"Kimi-x", 4},
      {"minimax-x", 3},
      {"MiniMax-x", 4},
      {"mimo-api", 4},
      {"", 4},
      {" glm-cn", 4},
  };
  for (const auto& [id, rank] : cases) EXPECT_EQ(providerPresetDisplayRank(id), rank) << id;
}

TEST(PresetsTest, Lookup) {
  // Unlike the ranking, a lookup ignores surrounding spaces and letter case, and the preset
  // returned carries the stored spelling. An underscore does not stand for a hyphen, as "kimi_cn"
  // shows below.
  auto [kimi, found] = CuratedProviderPreset("  KIMI-cn ");
  EXPECT_TRUE(found);
  EXPECT_EQ(kimi.ID, "kimi-cn");
  for (const char* id : {"kimi_cn", "", "nope"}) {
    auto [preset, ok] = CuratedProviderPreset(id);
    EXPECT_FALSE(ok) << id;
    // A failed lookup returns a default preset, so callers have to read the flag to tell it from a
    // real one.
    EXPECT_EQ(preset, ProviderPreset{}) << id;
  }
}

// Changes one copy in each of its containers, including nested ones, and then looks the preset up
// again. A container shared with the table would carry the change into the new copy.
TEST(PresetsTest, CopiesShareNothing) {
  ProviderPreset a = CuratedProviderPreset("minimax-cn-api").first;
  // Taken before any change is made, so it records the state that the final lookup must still
  // return.
  const ProviderPreset pristine = CuratedProviderPreset("minimax-cn-api").first;
  ProviderEntry& e = a.Entries[0];
  e.models.push_back("extra");
  e.headers["X"] = "y";
  e.prices["MiniMax-M3"] = Pricing{1, 1, 1, "$"};
  e.model_overrides["MiniMax-M3"].supported_efforts.push_back("max");
  // Adds a list inside a map inside the body, and the next line replaces that list in place.
  // std::get yields a reference, so the stored map is edited rather than a copy of it.
  e.extra_body["nested"] = AnyMap{{"list", AnyValue::List{1, "two"}}};
  std::get<AnyMap>(e.extra_body["nested"].value)["list"] = AnyValue::List{};
  // Overwrites a value the preset really has, where the lines above add new keys.
  e.extra_body["reasoning_split"] = false;
  EXPECT_EQ(CuratedProviderPreset("minimax-cn-api").first, pristine);

  // An empty vision list is handed out as absent.
  ProviderEntry empty_vision;
  // Without this conversion, "no list" and "empty list" would compare as different entries
  // although neither names a model.
  empty_vision.vision_models = List{};
  EXPECT_EQ(cloneProviderEntry(empty_vision).vision_models, std::nullopt);
}

// Three results are told apart: a host in lower case without port, user part or brackets; an empty
// string when the text parses but names no host; and no value when it can't be parsed, as with a
// port that is not a number, a space in the host or a control character in the path.
TEST(URLTest, Hostnames) {
  struct Case {
    std::string url;
    std::optional<std::string> want;
  };
  // A bare host followed by a path gives "", not the host, since without a scheme and two slashes
  // it reads as a path.
  const std::vector<Case> cases = {
      {"https://API.OrcaLume.com:8443/v1", "api.orcalume.com"},
      {"https://user:pw@host.example/x", "host.example"},
      {"http://[::1]:80/", "::1"},
      {"https://host?x=1#f", "host"},
      {"host.example/v1", ""},
      {"mailto:someone", ""},
      {"https://host:port/", std::nullopt},
      {"https://ho st/", std::nullopt},
      {"://x", std::nullopt},
      {"https://host/\x01", std::nullopt},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(urlHostname(c.url), c.want) << c.url;

  EXPECT_EQ(vendorhost::OfficialAPIHost(), "api.orcalume.com");
  EXPECT_TRUE(vendorhost::OfficialAPIHost().ends_with(vendorhost::OrcaLumeDomain));
  EXPECT_TRUE(IsOrcaLume("https://api.orcalume.com/v1"));
  // A subdomain counts, and neither letter case nor the port matters.
  EXPECT_TRUE(IsOrcaLume("https://eu.ORCALUME.com:443"));
  // The domain must be the end of the host and start at a label boundary. This host has it at the
  // front, and the next one merely ends in the same letters.
  EXPECT_FALSE(IsOrcaLume("https://orcalume.com.evil.example"));
  EXPECT_FALSE(IsOrcaLume("https://notorcalume.com"));
  EXPECT_FALSE(IsOrcaLume(" https://api.orcalume.com"));  // parsed as given
}

// Works through the decision from strongest to weakest: the override for the model, the vision
// list, the rules tied to a host, and last the provider-wide flag. EffectiveVision gives the final
// answer, while ExplicitModelVision reports just what was set for the model and has no value when
// nothing was.
TEST(VisionTest, Decisions) {
  // Fields not passed keep their defaults, so each entry starts without override, list or flag.
  auto make = [](std::string kind, std::string base_url, std::string model) {
    ProviderEntry e;
    e.kind = std::move(kind);
    e.base_url = std::move(base_url);
    e.model = std::move(model);
    return e;
  };
  const std::string official = std::string(OfficialAPIBaseURL);
  // The port is there to show that the host rule compares the host name alone.
  const std::string mimo = "https://" + std::string(vendorhost::MimoDirect) + ":443/v1";

  // A null entry is accepted: it has no vision, and nothing explicit is reported.
  EXPECT_FALSE(EffectiveVision(nullptr));
  EXPECT_EQ(ExplicitModelVision(nullptr), std::nullopt);

  // Model overrides win, both ways.
  ProviderEntry e = make("openai", "https://x.example", "m");
  // The list says yes and the override says no, so the result shows which of them is read first.
  e.vision_models = List{"m"};
  e.model_vision_override = false;
  EXPECT_FALSE(EffectiveVision(&e));
  EXPECT_EQ(ExplicitModelVision(&e), false);
  e = make("openai", official, "orcalume-v4-flash");
  e.model_vision_override = true;
  EXPECT_TRUE(EffectiveVision(&e));

  // The default vendor's host refuses images unless the model is listed.
  e = make("openai", official, "orcalume-v4-flash");
  e.vision = true;
  EXPECT_FALSE(EffectiveVision(&e));
  e.vision_models = List{"orcalume-v4-flash"};
  EXPECT_TRUE(EffectiveVision(&e));
  EXPECT_EQ(ExplicitModelVision(&e), true);

  e = make("openai", "https://x.example", "minimax-m3");
  // Names are trimmed and compared without regard to case, on the list side here and on the asking
  // side two lines below.
  e.vision_models = List{"  MiniMax-M3 "};
  EXPECT_TRUE(EffectiveVision(&e));
  EXPECT_TRUE(HasVisionModel(e, " minimax-m3"));
  // With no model name there is nothing to look up, so the result is unset even though the list is
  // not empty.
  e.model = "";
  EXPECT_EQ(ExplicitModelVision(&e), std::nullopt);
  e.model = "ΣIGMA";  // simple case folding beyond ASCII
  e.vision_models = List{"σigma"};
  EXPECT_TRUE(HasVisionModel(e, e.model));

  // On an ordinary host the provider-wide flag decides, in contrast to the vendor's host above,
  // where it had no effect.
  e = make("openai", "https://x.example", "m");
  EXPECT_FALSE(EffectiveVision(&e));
  e.vision = true;
  EXPECT_TRUE(EffectiveVision(&e));

  // The official MiMo rule.
  e = make(" OpenAI ", mimo, "MiMo-V2-Omni");
  EXPECT_TRUE(EffectiveVision(&e));
  e.base_url = "https://" + std::string(vendorhost::MimoTokenPlanCN) + "/v1";
  EXPECT_TRUE(EffectiveVision(&e));
  // This host is outside the rule, so the same kind and model need an explicit listing, which the
  // next step adds.
  e.base_url = "https://" + std::string(vendorhost::MimoTokenPlanSGP) + "/v1";
  EXPECT_FALSE(EffectiveVision(&e));
  e.vision_models = List{"mimo-v2-omni"};
  EXPECT_TRUE(EffectiveVision(&e));
  // The kind is part of the rule: the same host does not help an "anthropic" entry, which falls
  // back to the provider-wide flag.
  e = make("anthropic", mimo, "mimo-v2.5");
  EXPECT_FALSE(EffectiveVision(&e));
  e.vision = true;
  EXPECT_TRUE(EffectiveVision(&e));
  // Kind and host fit, but this model is not one the rule covers, in line with its absence from
  // kMimoVision.
  e = make("openai", mimo, "mimo-v2.5-pro");
  EXPECT_FALSE(EffectiveVision(&e));
}

}  // namespace
}  // namespace kestovan::config
