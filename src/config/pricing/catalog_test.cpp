/*
 * Checks the catalogue data that CompleteCuratedPresetEntry writes into a provider entry,
 * comparing it with literal expected values. The middle tests go through Completed, which starts
 * from a blank entry, so what they see comes from the catalogue or from ProviderEntry's defaults,
 * not from the settings in the preset table. The first and last tests call the function directly
 * with prefilled entries, to show which fields stay as they were. Each test works on entries of
 * its own, so their order does not matter.
 */
#include "config/pricing/catalog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestovan::config {
namespace {

// A refused id is reported through EXPECT_TRUE but does not stop the test: the blank entry is
// still returned, and a later .at() on one of its maps then throws because the key is absent.
ProviderEntry Completed(std::string_view id) {
  ProviderEntry e;
  EXPECT_TRUE(CompleteCuratedPresetEntry(id, e)) << id;
  return e;
}

TEST(PresetCatalogTest, CoversEveryPresetButKiloCode) {
  const StringList& ids = CatalogPresetIDs();
  EXPECT_EQ(ids.size(), 42u);
  EXPECT_EQ(ids.front(), "orcalume-anthropic");
  EXPECT_EQ(ids.back(), "ollama-cloud");
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "kilocode"), 0);

  ProviderEntry e;
  e.name = "kept";
  EXPECT_FALSE(CompleteCuratedPresetEntry("kilocode", e));
  // The catalogue matches ids by exact letter case, so this spelling is refused although kimi-cn
  // is covered. CuratedProviderPreset, in contrast, lower-cases its argument before comparing.
  EXPECT_FALSE(CompleteCuratedPresetEntry("Kimi-CN", e));
  EXPECT_EQ(e, ProviderEntry{.name = "kept"});
}

TEST(PresetCatalogTest, Headers) {
  EXPECT_EQ(Completed("kimi-coding-plan").headers,
            (StringMap{{"User-Agent", "claude-code/0.1.0"}}));
  EXPECT_EQ(Completed("gmi").headers, (StringMap{{"User-Agent", "Kestovan"}}));
  EXPECT_TRUE(Completed("novita").headers.empty());
}

TEST(PresetCatalogTest, KimiK3Overrides) {
  // Taken by value: the entry from Completed is a temporary that dies at the end of this
  // statement, so a reference to its override would dangle.
  const ProviderModelOverride go = Completed("opencode-go").model_overrides.at("kimi-k3");
  EXPECT_EQ(go.reasoning_protocol, "openai");
  EXPECT_EQ(go.supported_efforts, (StringList{"high", "max"}));
  EXPECT_EQ(go.default_effort, "max");
  EXPECT_EQ(go.context_window, 1048576);

  for (std::string_view id : {"kimi-cn", "kimi-global"}) {
    const ProviderEntry e = Completed(id);
    const ProviderModelOverride& k3 = e.model_overrides.at("kimi-k3");
    EXPECT_EQ(k3.supported_efforts, (StringList{"low", "high", "max"})) << id;
    EXPECT_EQ(k3.default_effort, "max") << id;
    EXPECT_EQ(k3.context_window, 1048576) << id;
    EXPECT_EQ(e.model_overrides.size(), 1u) << id;
    EXPECT_EQ(e.vision_models, std::optional<StringList>(e.models)) << id;
  }

  const ProviderEntry go_entry = Completed("opencode-go");
  EXPECT_EQ(go_entry.model_overrides.at("orcalume-v4-pro").reasoning_protocol, "orcalume");
  EXPECT_EQ(go_entry.model_overrides.at("kimi-k2.6").supported_efforts,
            (StringList{"low", "medium", "high"}));
}

TEST(PresetCatalogTest, PricesAndBodies) {
  const ProviderEntry oa = Completed("orcalume-anthropic");
  EXPECT_EQ(
      oa.prices.at("orcalume-v4-pro"),
      (provider::Pricing{.CacheHit = 0.003625, .Input = 0.435, .Output = 0.87, .Currency = "$"}));
  EXPECT_EQ(oa.model_overrides.at("orcalume-v4-flash").supported_efforts,
            (StringList{"disabled", "low", "high", "max"}));
  EXPECT_EQ(oa.model_overrides.at("orcalume-v4-flash").reasoning_protocol, "");
  // Absent, which is a different state from a list that is present but empty.
  EXPECT_FALSE(oa.vision_models.has_value());

  const ProviderEntry mimo = Completed("mimo-token-plan-ams-anthropic");
  EXPECT_EQ(mimo.models, (StringList{"mimo-v2.5-pro", "mimo-v2.5"}));
  EXPECT_EQ(mimo.vision_models, std::optional<StringList>(StringList{"mimo-v2.5"}));
  ASSERT_EQ(mimo.prices.size(), 2u);
  EXPECT_EQ(mimo.prices.at("mimo-v2.5-pro"),
            (provider::Pricing{.CacheHit = 0.025, .Input = 3.0, .Output = 6.0, .Currency = "¥"}));
  EXPECT_EQ(mimo.prices.at("mimo-v2.5"),
            (provider::Pricing{.CacheHit = 0.02, .Input = 1.0, .Output = 2.0, .Currency = "¥"}));

  const ProviderEntry longcat = Completed("longcat-anthropic");
  EXPECT_EQ(longcat.prices.at("LongCat-2.0"),
            (provider::Pricing{.CacheHit = 0.04, .Input = 2.0, .Output = 8.0, .Currency = "¥"}));

  EXPECT_EQ(Completed("minimax-global-api").extra_body, (AnyMap{{"reasoning_split", true}}));
  EXPECT_TRUE(Completed("minimax-global-anthropic").extra_body.empty());

  const ProviderEntry qwen = Completed("qwen-coding-plan-global-anthropic");
  EXPECT_EQ(qwen.model_overrides.size(), 6u);
  EXPECT_EQ(qwen.model_overrides.at("MiniMax-M2.5").context_window, 196608);
  EXPECT_EQ(qwen.model_overrides.at("glm-4.7").supported_efforts, StringList{});
  EXPECT_EQ(qwen.models.front(), "qwen3.7-plus");
  EXPECT_EQ(qwen.models.back(), "glm-4.7");
}

TEST(PresetCatalogTest, TouchesOnlyItsFields) {
  ProviderEntry e;
  e.name = "glm-cn";
  e.base_url = "https://glm.example/api/paas/v4";
  // The catalogue has a vision list for glm-cn but no headers, so the stale list must be replaced
  // rather than appended to, while the X header must survive.
  e.vision_models = StringList{"stale"};
  e.headers = {{"X", "1"}};
  ASSERT_TRUE(CompleteCuratedPresetEntry("glm-cn", e));
  EXPECT_EQ(e.name, "glm-cn");
  EXPECT_EQ(e.base_url, "https://glm.example/api/paas/v4");
  EXPECT_EQ(e.models.size(), 12u);
  EXPECT_EQ(e.vision_models, std::optional<StringList>(StringList{"glm-5v-turbo"}));
  EXPECT_EQ(e.headers, (StringMap{{"X", "1"}}));
}

}  // namespace
}  // namespace kestovan::config
