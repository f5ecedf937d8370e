#include "config/tables.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "config/expand.h"

namespace kestovan::config {
namespace {

TEST(TablesTest, StatusBarItems) {
  const StringList want = {"model",         "workspace",      "git_branch",  "cache",
                           "cache_avg",     "session_tokens", "turn_tokens", "turn_cost",
                           "session_turns", "context",        "compact",     "cost",
                           "balance"};
  EXPECT_EQ(DefaultStatusBarItems(), want);
  for (const std::string& item : want) EXPECT_TRUE(IsStatusBarItem(item)) << item;
  EXPECT_FALSE(IsStatusBarItem("Model"));
  EXPECT_FALSE(IsStatusBarItem(" model"));
  EXPECT_FALSE(IsStatusBarItem(""));
}

TEST(TablesTest, SkillNameAndOpenerPatterns) {
  struct Case {
    std::string name;
    bool skill;
    bool opener;
  };
  const Case cases[] = {
      {"a", true, true},
      {std::string(64, 'a'), true, true},
      {std::string(65, 'a'), false, false},
      {"0pdf-tools_v1.2", true, true},
      {"My-Skill", true, false},
      {".hidden", false, false},
      {"-dash", false, false},
      {"_under", false, false},
      {"has space", false, false},
      {"", false, false},
      {"name\n", false, false},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(IsSkillName(tc.name), tc.skill) << tc.name;
    EXPECT_EQ(IsExternalOpenerID(tc.name), tc.opener) << tc.name;
  }
}

TEST(TablesTest, ReferenceAndAssignmentPatterns) {
  std::string name, with_default, def;
  ASSERT_TRUE(RE2::PartialMatch("x ${PROXY_URL:-socks5://h:1} y", VarRefPattern(), &name,
                                &with_default, &def));
  EXPECT_EQ(name, "PROXY_URL");
  EXPECT_EQ(with_default, ":-socks5://h:1");
  EXPECT_EQ(def, "socks5://h:1");

  ASSERT_TRUE(RE2::PartialMatch("${_a1}", VarRefPattern(), &name, &with_default, &def));
  EXPECT_EQ(name, "_a1");
  EXPECT_EQ(with_default, "");
  EXPECT_FALSE(RE2::PartialMatch("${1A}", VarRefPattern()));
  EXPECT_FALSE(RE2::PartialMatch("${A", VarRefPattern()));

  std::string key, value;
  ASSERT_TRUE(RE2::FullMatch("API-KEY=a=b c", AssignmentPattern(), &key, &value));
  EXPECT_EQ(key, "API-KEY");
  EXPECT_EQ(value, "a=b c");
  ASSERT_TRUE(RE2::FullMatch("EMPTY=", AssignmentPattern(), &key, &value));
  EXPECT_EQ(value, "");
  EXPECT_FALSE(RE2::FullMatch("-X=1", AssignmentPattern()));
  EXPECT_FALSE(RE2::FullMatch("no equals", AssignmentPattern()));
}

TEST(TablesTest, MimoVisionSet) {
  EXPECT_EQ(MimoVisionModels().size(), 2u);
  EXPECT_TRUE(IsMimoVisionModel("mimo-v2.5"));
  EXPECT_TRUE(IsMimoVisionModel("mimo-v2-omni"));
  EXPECT_FALSE(IsMimoVisionModel("mimo-v2.5-pro"));
  EXPECT_FALSE(IsMimoVisionModel("MiMo-V2.5"));
}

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
  e.vision_models = StringList{"stale"};
  e.headers = {{"X", "1"}};
  ASSERT_TRUE(CompleteCuratedPresetEntry("glm-cn", e));
  EXPECT_EQ(e.name, "glm-cn");
  EXPECT_EQ(e.base_url, "https://glm.example/api/paas/v4");
  EXPECT_EQ(e.models.size(), 12u);
  EXPECT_EQ(e.vision_models, std::optional<StringList>(StringList{"glm-5v-turbo"}));
  EXPECT_EQ(e.headers, (StringMap{{"X", "1"}}));
}

TEST(CredentialSourceTableTest, StartsEmptyAndTracks) {
  CredentialSourceTable t;
  EXPECT_FALSE(t.Get("KIMI_API_KEY"));
  const TrackedCredentialSource src{
      .source = {.Kind = "credentials", .Path = "/h/.env", .Label = ""}, .value = "sk-1"};
  t.Set("KIMI_API_KEY", src);
  EXPECT_EQ(t.Get("KIMI_API_KEY"), src);
  EXPECT_EQ(t.Snapshot().size(), 1u);
  t.Erase("KIMI_API_KEY");
  EXPECT_FALSE(t.Get("KIMI_API_KEY"));

  // Concurrent writers and readers (the sanitizers check the locking).
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&t, i] {
      for (int j = 0; j < 200; ++j) {
        t.Set(fmt::format("K{}_{}", i, j % 10), {.source = {.Kind = "environment"}, .value = "v"});
        (void)t.Get("K0_1");
        (void)t.Snapshot();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(t.Snapshot().size(), 40u);
  t.Clear();
  EXPECT_TRUE(t.Snapshot().empty());
  EXPECT_TRUE(TrackedCredentialSources().Snapshot().empty());
}

// The hand-written expansion scanner reads exactly the references the pattern matches.
TEST(TablesTest, ExpansionFollowsReferencePattern) {
  auto found = [](std::string_view) -> std::optional<std::string> { return "X"; };
  const std::vector<std::string> candidates = {
      "${A}",
      "${_a1}",
      "${A:-}",
      "${A:-d e}",
      "${A:-a\nb}",
      "${1A}",
      "${A",
      "${A:d}",
      "${A-B}",
      "${}",
      "${A:-\xc3\xa9}",
      "${A:-\xe0\x80\x80}",
      "${A:-\xf4\xbf\xbf\xbf}",
      "${A:-\xc0\x80}",
      "${A:-\xf5\x80\x80\x80}",
      "${A:-\xff}",
      "${A:-\x80}",
      "${A:-\xe2\x82}",
      "${A:-\xc3",
      std::string("${A:-\0}", 7),
  };
  for (const std::string& in : candidates) {
    EXPECT_EQ(RE2::FullMatch(in, VarRefPattern()), expandVarsWithLookup(in, found) == "X") << in;
  }
}

}  // namespace
}  // namespace kestovan::config
