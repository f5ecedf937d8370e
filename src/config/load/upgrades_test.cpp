// Legacy catalogue upgrades: tables of provider lists before and after each upgrade.
#include "config/load/upgrades.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config/pricing/presets.h"
#include "config/pricing/pricing.h"

namespace kestovan::config {
namespace {

using Providers = std::vector<ProviderEntry>;

// Leaves the other fields at their defaults, so a test sets only what its upgrade looks at and
// whole entries can still be compared.
ProviderEntry KindEntry(std::string name, std::string kind, std::string base_url) {
  ProviderEntry e;
  e.name = std::move(name);
  e.kind = std::move(kind);
  e.base_url = std::move(base_url);
  return e;
}

// One upgrade run over a provider list: whether it reported a change, and the list afterwards.
struct Case {
  std::string what;
  Providers before;
  Providers after;  // expected
  bool changed;
};

// Works on a fresh Config for each case, so cases cannot influence one another. The upgrade must
// take a Config pointer and return whether it changed anything.
void RunCases(const std::vector<Case>& cases, const std::function<bool(Config*)>& upgrade) {
  for (const Case& c : cases) {
    Config cfg;
    cfg.providers = c.before;
    EXPECT_EQ(upgrade(&cfg), c.changed) << c.what;
    // Fatal, because the loop below indexes both lists. A size mismatch leaves this helper and
    // skips its remaining cases, but the calling test goes on.
    ASSERT_EQ(cfg.providers.size(), c.after.size()) << c.what;
    for (size_t i = 0; i < c.after.size(); ++i) {
      EXPECT_EQ(cfg.providers[i], c.after[i]) << c.what << ": provider " << i;
    }
  }
  // Checked once per call, so each upgrade run through this helper is also tested with a null
  // configuration.
  EXPECT_FALSE(upgrade(nullptr));
}

// ---------------------------------------------------------------------------------------------

TEST(LegacyUpgradeTest, LongCatContextWindows) {
  // Builds a table that passes every guard for the given preset. The variants below each break one
  // condition, so a failing case points at the guard concerned.
  auto longcat = [](std::string preset, std::string kind, std::string url) {
    ProviderEntry e = KindEntry("longcat", std::move(kind), std::move(url));
    e.preset_id = std::move(preset);
    e.models = {"LongCat-2.0"};
    e.default_model = "LongCat-2.0";
    e.context_window = 131072;
    return e;
  };
  // Takes the entry by value, so the original can still serve as the `before` side of the same
  // case.
  auto upgraded = [](ProviderEntry e) {
    e.context_window = 1048576;
    return e;
  };
  // Blanks around the preset id and capitals in the kind must not prevent the match.
  const ProviderEntry openai =
      longcat(" longcat-openai ", "OpenAI", "https://api.longcat.chat/openai/v1");
  // The URL normalises to the anthropic address only if the blanks are trimmed first and the slash
  // is removed after that.
  const ProviderEntry anthropic =
      longcat("longcat-anthropic", "anthropic", " https://api.longcat.chat/anthropic/ ");
  ProviderEntry custom_models = openai;
  custom_models.models.push_back("LongCat-Lite");
  // Even a `model` equal to the only listed model marks the table as edited, because the guard
  // wants that field empty.
  ProviderEntry with_model = openai;
  with_model.model = "LongCat-2.0";
  // Id and URL are those of the openai preset, so the kind alone decides this case.
  ProviderEntry wrong_kind = longcat("longcat-openai", "anthropic", openai.base_url);
  ProviderEntry other_window = openai;
  other_window.context_window = 200000;
  // Differs from the expected default in letter case only, which is enough to block the upgrade.
  ProviderEntry other_default = openai;
  other_default.default_model = "longcat-2.0";

  RunCases(
      {
          {"openai preset", {openai}, {upgraded(openai)}, true},
          {"anthropic preset, slash and blanks", {anthropic}, {upgraded(anthropic)}, true},
          {"custom model list", {custom_models}, {custom_models}, false},
          {"single model set", {with_model}, {with_model}, false},
          {"kind of the other preset", {wrong_kind}, {wrong_kind}, false},
          {"window already changed", {other_window}, {other_window}, false},
          {"default in other case", {other_default}, {other_default}, false},
      },
      normalizeLegacyLongCatContextWindows);
}

TEST(LegacyUpgradeTest, QwenContextWindows) {
  // The expectations are derived from the preset itself, so they follow it when its models or
  // windows change. The assertions below make sure it really has a window and overrides to copy.
  auto [preset, found] = CuratedProviderPreset("qwen-cn");
  ASSERT_TRUE(found);
  ASSERT_EQ(preset.Entries.size(), 1u);
  const ProviderEntry current = preset.Entries[0];
  ASSERT_GT(current.context_window, 0);
  ASSERT_FALSE(current.model_overrides.empty());

  // A table written before context windows: no window, no overrides.
  ProviderEntry old = current;
  old.context_window = 0;
  old.model_overrides.clear();
  ProviderEntry old_upgraded = old;
  old_upgraded.context_window = current.context_window;
  // Only windows are expected in the new overrides; whatever else a preset override may carry is
  // not copied by the upgrade.
  for (const auto& [model, o] : current.model_overrides) {
    old_upgraded.model_overrides[model].context_window = o.context_window;
  }

  // Overrides of the user's: a key in other spelling is reused, a set window kept, other fields
  // untouched.
  ProviderEntry own = old;
  own.model_overrides[" QWEN3-MAX-2026-01-23 "].default_effort = "high";
  own.model_overrides["qwen3-coder-next"].context_window = 99;
  ProviderEntry own_upgraded = old_upgraded;
  // The plain key must not appear, since the user's padded, upper-case key is reused for that
  // model.
  own_upgraded.model_overrides.erase("qwen3-max-2026-01-23");
  // Copies the whole preset override although the upgrade fills only the window, so this
  // expectation holds just as long as that override has no fields set beyond the window and the
  // default effort.
  own_upgraded.model_overrides[" QWEN3-MAX-2026-01-23 "] =
      current.model_overrides.at("qwen3-max-2026-01-23");
  own_upgraded.model_overrides[" QWEN3-MAX-2026-01-23 "].default_effort = "high";
  // The user's 99 wins over the preset's window for this model.
  own_upgraded.model_overrides["qwen3-coder-next"].context_window = 99;

  // Found by name when the preset id is missing.
  ProviderEntry by_name = old;
  by_name.preset_id.clear();
  by_name.name = "qwen-cn";
  ProviderEntry by_name_upgraded = old_upgraded;
  by_name_upgraded.preset_id.clear();
  by_name_upgraded.name = "qwen-cn";

  // Any window other than 0 ends the check, even though every other field still matches the
  // preset.
  ProviderEntry has_window = old;
  has_window.context_window = 32768;
  // One model fewer than the preset is enough for the list to count as the user's own.
  ProviderEntry other_models = old;
  other_models.models.pop_back();
  ProviderEntry single_model = old;
  single_model.model = "qwen3.7-plus";
  // A preset id that is not blank is used instead of the name, so the name cannot bring this table
  // back in.
  ProviderEntry not_qwen = old;
  not_qwen.preset_id = "stepfun";

  RunCases(
      {
          {"untouched preset table", {old}, {old_upgraded}, true},
          {"user overrides", {own}, {own_upgraded}, true},
          {"by name", {by_name}, {by_name_upgraded}, true},
          {"window already set", {has_window}, {has_window}, false},
          {"models changed", {other_models}, {other_models}, false},
          {"single model", {single_model}, {single_model}, false},
          {"not a qwen preset", {not_qwen}, {not_qwen}, false},
      },
      normalizeLegacyQwenContextWindows);
}

TEST(LegacyUpgradeTest, KimiK3Catalog) {
  auto kimi = [](std::string name, std::string url) {
    ProviderEntry e = KindEntry(std::move(name), "openai", std::move(url));
    // Reads e.name because the parameter was moved from in the line above.
    e.preset_id = e.name;
    e.models = legacyKimiCatalog();
    return e;
  };
  // Spelled out by hand, so a change to the template inside the upgrade shows up as a failure
  // here.
  ProviderModelOverride k3;
  k3.reasoning_protocol = "openai";
  k3.supported_efforts = {"low", "high", "max"};
  k3.default_effort = "max";
  k3.context_window = 1048576;

  const ProviderEntry cn = kimi("kimi-cn", "https://api.moonshot.cn/v1");
  ProviderEntry cn_after = cn;
  cn_after.models = currentKimiCatalog();
  // The table had no vision list, so the result holds the new model alone instead of the old
  // catalogue.
  cn_after.vision_models = StringList{"kimi-k3"};
  cn_after.model_overrides["kimi-k3"] = k3;

  // Trailing slash, the legacy catalogue as vision list, and a user override in capitals.
  ProviderEntry global = kimi("kimi-global", "https://api.moonshot.ai/v1/");
  // A vision list equal to the legacy catalogue counts as untouched and is extended with "kimi-k3"
  // in front, giving five models.
  global.vision_models = legacyKimiCatalog();
  global.model_overrides[" KIMI-K3 "].default_effort = "high";
  ProviderEntry global_after = global;
  global_after.models = currentKimiCatalog();
  global_after.vision_models =
      StringList{"kimi-k3", "kimi-k2.7-code", "kimi-k2.7-code-highspeed", "kimi-k2.6", "kimi-k2.5"};
  // Refers to the override copied from `global`, whose default effort "high" must survive while
  // the other three fields are filled. No second "kimi-k3" key may appear beside it.
  ProviderModelOverride& kept = global_after.model_overrides[" KIMI-K3 "];
  kept.reasoning_protocol = "openai";
  kept.supported_efforts = {"low", "high", "max"};
  kept.context_window = 1048576;

  // Older tables without preset id are found by name; their own vision lists (even empty) stay.
  ProviderEntry named = cn;
  named.preset_id.clear();
  named.vision_models = StringList{};
  ProviderEntry named_after = cn_after;
  named_after.preset_id.clear();
  named_after.vision_models = StringList{};
  ProviderEntry own_vision = cn;
  // One legacy model is not the whole legacy catalogue, so this list is kept and "kimi-k3" is not
  // added to it.
  own_vision.vision_models = StringList{"kimi-k2.6"};
  ProviderEntry own_vision_after = cn_after;
  own_vision_after.vision_models = StringList{"kimi-k2.6"};

  // An override whose efforts do not include the template's default gets no default.
  ProviderEntry narrow = cn;
  narrow.model_overrides["kimi-k3"].supported_efforts = {"low"};
  ProviderEntry narrow_after = cn_after;
  narrow_after.model_overrides["kimi-k3"].supported_efforts = {"low"};
  // The template's default "max" is not in {"low"}, so the field stays empty, while the protocol
  // and window are still filled.
  narrow_after.model_overrides["kimi-k3"].default_effort.clear();

  // URL normalisation keeps letter case, so this host differs from the expected one and the table
  // is skipped.
  ProviderEntry upper_host = kimi("kimi-cn", "https://API.moonshot.cn/v1");
  // The URL is valid for the global preset, but the id "kimi-cn" asks for the other host.
  ProviderEntry wrong_region = kimi("kimi-cn", "https://api.moonshot.ai/v1");
  ProviderEntry anthropic = cn;
  anthropic.kind = "anthropic";
  // Uses the expected result of the first case as input, which shows that a second run finds
  // nothing to do.
  ProviderEntry already = cn_after;

  RunCases(
      {
          {"china table", {cn}, {cn_after}, true},
          {"global table", {global}, {global_after}, true},
          {"found by name", {named}, {named_after}, true},
          {"own vision list", {own_vision}, {own_vision_after}, true},
          {"narrow override", {narrow}, {narrow_after}, true},
          {"upper-case host", {upper_host}, {upper_host}, false},
          {"other region's URL", {wrong_region}, {wrong_region}, false},
          {"anthropic kind", {anthropic}, {anthropic}, false},
          {"already current", {already}, {already}, false},
          {"every matching table", {cn, global}, {cn_after, global_after}, true},
      },
      normalizeLegacyKimiK3Catalog);
}

TEST(LegacyUpgradeTest, OpenCodeGoUpgradesOnlyTheFirstTable) {
  // Has no preset id, so the upgrade has to recognise it by name.
  ProviderEntry go = KindEntry("opencode-go", "openai", "https://opencode.ai/zen/go/v1");
  go.models = legacyOpenCodeGoCatalog();
  ProviderEntry go_after = go;
  go_after.models = currentOpenCodeGoCatalog();
  go_after.vision_models = StringList{"kimi-k3"};
  ProviderModelOverride& o = go_after.model_overrides["kimi-k3"];
  o.reasoning_protocol = "openai";
  // Unlike the Kimi tables, the efforts here do not include "low".
  o.supported_efforts = {"high", "max"};
  o.default_effort = "max";
  o.context_window = 1048576;

  // Would qualify through its preset id despite the other name. It stays unchanged only because
  // the upgrade returns after the first match.
  ProviderEntry second = go;
  second.name = "go-2";
  second.preset_id = "opencode-go";
  // Without a legacy list, any vision list the table has is kept, even the old catalogue.
  ProviderEntry with_vision = go;
  with_vision.vision_models = legacyOpenCodeGoCatalog();
  ProviderEntry with_vision_after = go_after;
  with_vision_after.vision_models = legacyOpenCodeGoCatalog();
  ProviderEntry other = go;
  // With neither a preset id nor the expected name, the table is not recognised although its URL
  // and models match.
  other.name = "my-go";

  RunCases(
      {
          {"two tables", {go, second}, {go_after, second}, true},
          {"vision list kept", {with_vision}, {with_vision_after}, true},
          {"other name", {other}, {other}, false},
      },
      normalizeLegacyOpenCodeGoKimiK3Catalog);
}

TEST(LegacyUpgradeTest, MimoCatalogs) {
  ProviderEntry api = KindEntry("mimo-api", "openai", "https://api.xiaomimimo.com/v1");
  // The single model is already in the catalogue. It must come out as the default, while `model`
  // becomes the catalogue's first entry.
  api.model = "mimo-v2.5";
  ProviderEntry api_after = api;
  api_after.models = {"mimo-v2.5-pro", "mimo-v2.5", "mimo-v2-omni"};
  api_after.model = "mimo-v2.5-pro";
  api_after.default_model = "mimo-v2.5";
  api_after.vision_models = StringList{"mimo-v2.5", "mimo-v2-omni"};
  api_after.context_window = 1048576;
  api_after.no_proxy = true;
  // The table had no prices, so it takes over the complete price table for its three models.
  api_after.prices = mimoDomesticPrices(api_after.models);

  // Token-plan host; a price of the user's stays, the missing ones are added; a window is kept.
  ProviderEntry plan =
      KindEntry("xiaomi_mimo", "openai", "https://token-plan-cn.xiaomimimo.com/v1");
  plan.model = "mimo-v2.5-pro";
  plan.context_window = 500000;
  // One of the two catalogue models has a price already, so exactly one is added, and this unusual
  // value shows that it was not overwritten.
  plan.prices["mimo-v2.5"] = provider::Pricing{1, 1, 1, "$"};
  plan.vision_models = StringList{"my-vision"};
  ProviderEntry plan_after = plan;
  plan_after.models = {"mimo-v2.5-pro", "mimo-v2.5"};
  plan_after.default_model = "mimo-v2.5-pro";
  // The catalogue's vision models come first and the user's own entry follows.
  plan_after.vision_models = StringList{"mimo-v2.5", "my-vision"};
  plan_after.no_proxy = true;
  plan_after.prices["mimo-v2.5-pro"] = mimoV25ProPrice();

  // The name qualifies, but the host is neither of the two MiMo hosts, so there is no catalogue to
  // apply.
  ProviderEntry other_host = KindEntry("mimo", "openai", "https://gateway.example.com/v1");
  ProviderEntry listed = api;
  // A list of just one model still prevents the merge, even though the catalogue has more.
  listed.models = {"mimo-v2.5"};
  ProviderEntry other_name = api;
  other_name.name = "my-mimo";

  RunCases(
      {
          {"api host", {api}, {api_after}, true},
          {"token plan host", {plan}, {plan_after}, true},
          {"already upgraded", {api_after}, {api_after}, false},
          {"other host", {other_host}, {other_host}, false},
          {"list of its own", {listed}, {listed}, false},
          {"other name", {other_name}, {other_name}, false},
      },
      normalizeLegacyMimoProviderCatalogs);
}

TEST(LegacyUpgradeTest, MimoProvidersRecreatedForReferences) {
  // mimo-flash: the template, then the catalogue pass over it.
  ProviderEntry flash = legacyMimoCustomProvider("mimo-flash");
  EXPECT_EQ(flash.model, "mimo-v2.5");
  // Smaller than the backfill of 1048576 but positive, so the catalogue pass keeps it. flash_after
  // inherits this value through the copy below.
  EXPECT_EQ(flash.context_window, 1000000);
  ProviderEntry flash_after = flash;
  flash_after.models = {"mimo-v2.5-pro", "mimo-v2.5"};
  flash_after.model = "mimo-v2.5-pro";
  // The template has no default, so its single model takes that place when the catalogue is
  // merged.
  flash_after.default_model = "mimo-v2.5";
  flash_after.vision_models = StringList{"mimo-v2.5"};
  flash_after.prices = mimoDomesticPrices(flash_after.models);

  // The first reference is resolved by its provider part, the second by its bare model id after
  // trimming. Both must lead to the same table.
  for (const char* ref : {"mimo-flash/mimo-v2.5", " mimo-v2.5 "}) {
    Config cfg;
    cfg.default_model = ref;
    EXPECT_TRUE(normalizeLegacyMimoCustomProviders(&cfg)) << ref;
    ASSERT_EQ(cfg.providers.size(), 1u) << ref;
    EXPECT_EQ(cfg.providers[0], flash_after) << ref;
    // By now the table exists and has a model list, so nothing is appended and the catalogue pass
    // skips it.
    EXPECT_FALSE(normalizeLegacyMimoCustomProviders(&cfg)) << ref << ": second run";
  }

  Config other;
  // The model id is known but belongs to another provider here, and the planner's bare id is not
  // one of the mapped ones, so no table is created.
  other.default_model = "other/mimo-v2.5";
  other.agent.planner_model = "mimo-v2.5-turbo";
  EXPECT_FALSE(normalizeLegacyMimoCustomProviders(&other));
  EXPECT_TRUE(other.providers.empty());

  // References from every place; an existing table of the name is not duplicated.
  Config many;
  // This table satisfies the lookup by name although it points elsewhere, and its host keeps the
  // catalogue pass away from it.
  many.providers = {KindEntry("mimo-pro", "openai", "https://example.com/v1")};
  // A bare id from a subagent entry: it maps to "mimo-api", the provider that is then appended.
  many.agent.subagent_models["review"] = "mimo-v2-omni";
  many.bot.connections.push_back(BotConnectionConfig{.model = "mimo-pro/mimo-v2.5-pro"});
  // Holds a provider name instead of a model reference, which must work as well.
  many.desktop.provider_access = StringList{"mimo-token-plan"};
  EXPECT_TRUE(normalizeLegacyMimoCustomProviders(&many));
  StringList names;
  for (const ProviderEntry& e : many.providers) names.push_back(e.name);
  // The existing table stays first. The new ones follow in name order, since the names pass
  // through a sorted set.
  EXPECT_EQ(names, (StringList{"mimo-pro", "mimo-api", "mimo-token-plan"}));
  EXPECT_EQ(many.providers[0], KindEntry("mimo-pro", "openai", "https://example.com/v1"));
  EXPECT_EQ(many.providers[1].base_url, "https://api.xiaomimimo.com/v1");
  EXPECT_EQ(many.providers[2].models, legacyMimoTokenPlanModels());
}

TEST(LegacyUpgradeTest, MimoReferenceNames) {
  // Covers a bare provider name, a provider part with blanks around the reference, the three bare
  // model ids, and input that must give an empty name: a foreign provider, other letter case and
  // an empty reference.
  struct {
    const char* ref;
    const char* want;
  } cases[] = {
      {"mimo", "mimo"},
      {" xiaomi_mimo/mimo-v2.5 ", "xiaomi_mimo"},
      {"mimo-v2.5", "mimo-flash"},
      {"mimo-v2-omni", "mimo-api"},
      {"mimo-v2.5-pro", "mimo-pro"},
      {"gw/mimo-v2.5-pro", ""},
      {"MIMO", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(legacyMimoProviderNameForRef(c.ref), c.want) << c.ref;
}

TEST(LegacyUpgradeTest, ModelsForOlderOfficialTables) {
  ProviderEntry pro = KindEntry("orcalume-pro", "openai", "https://api.orcalume.com");
  ProviderEntry pro_after = pro;
  pro_after.model = "orcalume-v4-pro";
  // The name is trimmed for the lookup only; the stored name keeps its blanks, and so does the
  // expected entry.
  ProviderEntry blank = KindEntry(" mimo-flash ", "openai", "https://x");
  // A list of blanks counts as no model at all. It is left in place and only `model` is filled.
  blank.models = {" ", ""};
  ProviderEntry blank_after = blank;
  blank_after.model = "mimo-v2.5";
  ProviderEntry has = KindEntry("orcalume-flash", "openai", "https://api.orcalume.com");
  // The name has an official model, but a model of the entry's own takes precedence.
  has.model = "custom";
  // Has no model and a name that maps to none, so it must stay without one.
  ProviderEntry own = KindEntry("gateway", "openai", "https://x");

  Config cfg;
  cfg.providers = {pro, blank, has, own};
  normalizeLegacyProviderModels(&cfg);
  EXPECT_EQ(cfg.providers, (Providers{pro_after, blank_after, has, own}));
  // The function returns nothing, so this only checks that null is accepted.
  normalizeLegacyProviderModels(nullptr);
}

TEST(LegacyUpgradeTest, OfficialModelLists) {
  ProviderEntry pro = KindEntry("orcalume-pro", "openai", "https://api.orcalume.com");
  // Equal to the one catalogue model, so the merged list has a single entry and no `models` list
  // is written.
  pro.model = "orcalume-v4-pro";
  pro.default_model = "orcalume-v4-pro";
  ProviderEntry pro_after = pro;
  pro_after.default_model.clear();  // a single model keeps no list and no default

  // Capitals in the host, an explicit port and a path must not stop the entry from counting as
  // official, because only the parsed host name is compared.
  ProviderEntry desktop = KindEntry("orcalume", "openai", "https://API.orcalume.com:443/v1");
  ProviderEntry desktop_after = desktop;
  desktop_after.model = "orcalume-v4-flash";
  desktop_after.models = {"orcalume-v4-flash", "orcalume-v4-pro"};
  desktop_after.default_model = "orcalume-v4-flash";

  ProviderEntry flash_own = KindEntry("orcalume-flash", "openai", "https://api.orcalume.com");
  // Not in the catalogue, so it is appended after the catalogue's model and the entry gets a list
  // of two.
  flash_own.model = "orcalume-v4-flash-beta";
  flash_own.default_model = "orcalume-v4-flash-beta";
  ProviderEntry flash_own_after = flash_own;
  flash_own_after.model = "orcalume-v4-flash";
  // `model` moved to the catalogue's entry, but the default stays on the beta model because the
  // merged list contains it.
  flash_own_after.models = {"orcalume-v4-flash", "orcalume-v4-flash-beta"};

  // Same name on a different host, so it gets no models.
  ProviderEntry elsewhere = KindEntry("orcalume", "openai", "https://proxy.example.com");
  ProviderEntry listed = KindEntry("orcalume", "openai", "https://api.orcalume.com");
  // A list of its own is kept even though the catalogue for this name has two models.
  listed.models = {"orcalume-v4-pro"};

  Config cfg;
  cfg.providers = {pro, desktop, flash_own, elsewhere, listed};
  normalizeOfficialOrcaLumeModels(&cfg);
  EXPECT_EQ(cfg.providers,
            (Providers{pro_after, desktop_after, flash_own_after, elsewhere, listed}));
}

TEST(LegacyUpgradeTest, SharedOperations) {
  // Results are trimmed and keep the order of first appearance; blanks are dropped, and "b" and
  // "a" from the second list are not repeated.
  EXPECT_EQ(mergeModelLists({" a ", "", "b"}, {"b", "c", "a", "  "}), (StringList{"a", "b", "c"}));
  // The cases go through the order of choice: the trimmed preference, then the fallback, then the
  // first entry, and an empty result for an empty list even when preference and fallback agree.
  EXPECT_EQ(firstKnownModel(" b ", {"a", "b"}, "a"), "b");
  EXPECT_EQ(firstKnownModel("z", {"a", "b"}, "b"), "b");
  EXPECT_EQ(firstKnownModel("z", {"a", "b"}, "y"), "a");
  EXPECT_EQ(firstKnownModel("a", {}, "a"), "");
  EXPECT_EQ(normalizedBaseURLForMigration("  https://x/v1// "), "https://x/v1");
  // Blanks, capitals and port all disappear, which is why host checks accept spellings that the
  // base URL comparison rejects.
  EXPECT_EQ(officialProviderHost(" https://API.Orcalume.com:8443/v1 "), "api.orcalume.com");
  // Without a scheme the text yields no host, although it begins with the official one.
  EXPECT_EQ(officialProviderHost("api.orcalume.com/v1"), "");
  EXPECT_EQ(officialProviderHost("http://bad host/"), "");

  ProviderEntry e = KindEntry("x", " OpenAI ", "https://api.orcalume.com/v1");
  EXPECT_EQ(officialProviderKind(&e), "orcalume");
  EXPECT_TRUE(isOpenAIProviderKind(&e));
  // The host is compared as a whole, so having the vendor's domain at its beginning does not make
  // it official.
  e.base_url = "https://orcalume.com.evil.example/v1";
  EXPECT_EQ(officialProviderKind(&e), "");
  EXPECT_EQ(officialProviderKind(nullptr), "");
  EXPECT_FALSE(isOpenAIProviderKind(nullptr));
}

}  // namespace
}  // namespace kestovan::config
