/*
 * Checks how a provider entry's kind, base URL, model and effort fields decide the levels offered,
 * the translation of a requested level, the level sent and the protocol. Entries come from one
 * helper and are varied field by field. The first two tests run tables of cases. The third edits
 * one entry step by step, so its assertions depend on the order of the edits, and the last cleans
 * a whole configuration in place and looks at what is left.
 */
#include "config/effort.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestovan::config {
namespace {

// The model is left empty where host, kind or explicit fields decide alone. The name "p" is never
// expected in an error text: the cases that check a quoted name set their own.
ProviderEntry entry(std::string kind, std::string base_url, std::string model = "") {
  ProviderEntry e;
  e.name = "p";
  e.kind = std::move(kind);
  e.base_url = std::move(base_url);
  e.model = std::move(model);
  return e;
}

// A std::string rather than a literal, so that a case can append a path with +, as in kOfficial +
// "/v1".
const std::string kOfficial = "https://api.orcalume.com";

TEST(EffortTest, CapabilityByVendor) {
  // The host belongs to no recognised vendor, so the capability can only come from the list below.
  // It normalises to high, low, is offered as auto, high, low, and its first level, high, becomes
  // the default.
  ProviderEntry supported = entry("openai", "https://gw.example.test");
  supported.supported_efforts = {"High", "low", "auto", "low", " "};
  ProviderEntry supported_default = supported;
  // After trimming and lower-casing this is "low", which the entry offers, so it replaces the
  // first level as the default.
  supported_default.default_effort = " LOW ";
  ProviderEntry none = supported;
  // The copy still has its supported efforts, so an empty capability proves that the protocol is
  // looked at before them.
  none.reasoning_protocol = "None";
  // The kind would give the Anthropic levels and the host is the default vendor's, so
  // low/medium/high can only come from the explicit protocol.
  ProviderEntry openai_explicit = entry("anthropic", "https://api.orcalume.com");
  openai_explicit.reasoning_protocol = "openai";
  // The explicit protocol agrees with the model's table row, so the row still applies and adds
  // "low" to the levels. The next entry has no row and gets the vendor's general
  // disabled/high/max.
  ProviderEntry orcalume_explicit = entry("openai", "https://gw.example.test", "orcalume-v4-flash");
  orcalume_explicit.reasoning_protocol = "orcalume";
  ProviderEntry orcalume_other_model = entry("anthropic", "https://gw.example.test", "x");
  orcalume_other_model.reasoning_protocol = "orcalume";

  // Rows are compared with the defaulted operator==, so the order of the levels counts as well as
  // their names.
  struct Case {
    std::string name;
    ProviderEntry e;
    EffortCapability want;
  };
  // An empty want is a default EffortCapability: not configurable, no levels, blank default. A
  // Default of "auto" means that no concrete level is preselected. The padded, mixed-case model id
  // finds its row only because ids are trimmed and lower-cased before the table is read.
  const std::vector<Case> cases = {
      {"supported efforts", supported, {true, {"auto", "high", "low"}, "high"}},
      {"supported with default", supported_default, {true, {"auto", "high", "low"}, "low"}},
      {"protocol none wins", none, {}},
      {"explicit openai", openai_explicit, {true, {"auto", "low", "medium", "high"}, "auto"}},
      {"explicit orcalume, table model",
       orcalume_explicit,
       {true, {"auto", "disabled", "low", "high", "max"}, "high"}},
      {"explicit orcalume, other model",
       orcalume_other_model,
       {true, {"auto", "disabled", "high", "max"}, "high"}},
      {"table model on any host",
       entry("openai", "https://gw.example.test", " OrcaLume-V4-Pro "),
       {true, {"auto", "disabled", "high", "max"}, "high"}},
      {"table only for openai kind",
       entry("anthropic", "https://gw.example.test", "orcalume-v4-flash"),
       {true, {"auto", "low", "medium", "high", "xhigh", "max"}, "auto"}},
      {"default vendor host",
       entry("openai", kOfficial + "/v1", "other"),
       {true, {"auto", "disabled", "high", "max"}, "high"}},
      {"minimax",
       entry("openai", "https://api.minimaxi.com/v1"),
       {true, {"auto", "adaptive", "disabled"}, "adaptive"}},
      {"zhipu",
       entry("openai", "https://open.bigmodel.cn/api/paas/v4"),
       {true, {"auto", "enabled", "disabled"}, "enabled"}},
      {"longcat",
       entry("openai", "https://api.longcat.chat/openai"),
       {true, {"auto", "enabled", "disabled"}, "enabled"}},
      {"ollama cloud",
       entry("openai", "https://ollama.com/v1"),
       {true, {"auto", "none", "low", "medium", "high", "max"}, "auto"}},
      {"anthropic",
       entry("anthropic", "https://gw.example.test"),
       {true, {"auto", "low", "medium", "high", "xhigh", "max"}, "auto"}},
      {"vendor hosts need kind openai", entry("responses", "https://api.minimaxi.com"), {}},
      {"unknown openai host", entry("openai", "https://gw.example.test", "gpt"), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(EffortCapabilityForEntry(&c.e), c.want) << c.name;
  EXPECT_EQ(EffortCapabilityForEntry(nullptr), EffortCapability{});
}

TEST(EffortTest, NormalizeEffortTranslatesPerVocabulary) {
  // Both entries share kind and host, so differences come from the model rows: "low" stays "low"
  // for the first and becomes "high" for the second.
  ProviderEntry flash = entry("openai", kOfficial, "orcalume-v4-flash");
  ProviderEntry pro = entry("openai", kOfficial, "orcalume-v4-pro");
  ProviderEntry minimax = entry("openai", "https://api.minimaxi.com");
  // A different host from the one in the capability test, so that both are covered as Zhipu
  // addresses.
  ProviderEntry zhipu = entry("openai", "https://api.z.ai/api");
  ProviderEntry ollama = entry("openai", "https://ollama.com");
  ProviderEntry anthropic = entry("anthropic", "https://gw.example.test");
  ProviderEntry openai = entry("openai", "https://gw.example.test");
  openai.reasoning_protocol = "openai";
  ProviderEntry supported = entry("openai", "https://gw.example.test");
  supported.supported_efforts = {"low", "high"};
  ProviderEntry plain = entry("openai", "https://gw.example.test");
  // Padded to show that the error text quotes the trimmed name.
  plain.name = "  local  ";

  // The entry is held by pointer so that a row can pass null; the entries are locals declared
  // before the table and outlive it.
  struct Case {
    const ProviderEntry* e;
    std::string requested;
    std::string want;  // result, or the error text when error is set
    bool error = false;
  };
  // One word can land differently per vocabulary: "xhigh" becomes high, max, disabled, enabled or
  // max again, and stays xhigh only for the Anthropic entry. "auto" succeeds with an empty result,
  // while a blank request is an error.
  const std::vector<Case> cases = {
      {&flash, "low", "low"},
      {&flash, "xhigh", "high"},  // the model's alias
      {&flash, "medium", "high"},
      {&flash, "OFF", "disabled"},
      {&pro, "low", "high"},
      {&pro, "xhigh", "max"},
      {&pro, "adaptive", "usage: /effort auto|disabled|high|max", true},
      {&flash, " Auto ", ""},
      {&flash, "   ", "usage: /effort auto|<level>", true},
      {&minimax, "max", "disabled"},
      {&minimax, "xhigh", "disabled"},
      {&minimax, "medium", "adaptive"},
      {&minimax, "enabled", "usage: /effort auto|adaptive|disabled", true},
      {&zhipu, "xhigh", "enabled"},
      {&zhipu, "off", "disabled"},
      {&zhipu, "none", "usage: /effort auto|enabled|disabled", true},
      {&ollama, "xhigh", "max"},
      {&ollama, "disabled", "none"},
      {&ollama, "medium", "medium"},
      {&ollama, "adaptive", "usage: /effort auto|none|low|medium|high|max", true},
      {&anthropic, "xhigh", "xhigh"},
      {&anthropic, "off", "usage: /effort auto|low|medium|high|xhigh|max", true},
      {&openai, "HIGH", "high"},
      {&openai, "max", "usage: /effort auto|low|medium|high", true},
      {&supported, "high", "high"},
      {&supported, "medium", "usage: /effort auto|low|high", true},
      {&plain, "high", "effort is not configurable for local", true},
      {nullptr, "high", "effort is not configurable for this model", true},
  };
  for (const Case& c : cases) {
    auto got = NormalizeEffort(c.e, c.requested);
    // Tests the pointer first, because the last row has no entry to describe.
    const std::string label = (c.e ? c.e->base_url + " " + c.e->model : "null") + " " + c.requested;
    if (c.error) {
      // Leaves the test on a mismatch, so that error() is not read from a successful result below.
      ASSERT_FALSE(got.has_value()) << label;
      EXPECT_EQ(got.error().Message(), c.want) << label;
    } else {
      // The streamed error text is evaluated only when the assertion fails, which is when an error
      // exists.
      ASSERT_TRUE(got.has_value()) << label << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << label;
    }
  }

  // Protocol "none" refuses even with supported efforts.
  ProviderEntry none = supported;
  none.name = "quiet";
  none.reasoning_protocol = "none";
  EXPECT_EQ(NormalizeEffort(&none, "high").error().Message(),
            "effort is not configurable for quiet");
  // An explicit protocol other than the table's bypasses the model table.
  ProviderEntry flash_openai = flash;
  // The model row and the default vendor's host both offer "max", yet neither counts once this
  // protocol is set.
  flash_openai.reasoning_protocol = "openai";
  EXPECT_EQ(NormalizeEffort(&flash_openai, "max").error().Message(),
            "usage: /effort auto|low|medium|high");
}

TEST(EffortTest, DisplayEffectiveAndProtocol) {
  ProviderEntry e = entry("openai", "https://gw.example.test", "gpt");
  EXPECT_EQ(EffortDisplay(&e), "auto");
  EXPECT_EQ(EffectiveEffort(&e), "");
  EXPECT_EQ(ReasoningProtocolForEntry(&e), "");
  // Stored as typed: both functions normalise while reading, so an entry that has not been cleaned
  // still gives "high".
  e.effort = " High ";
  EXPECT_EQ(EffortDisplay(&e), "high");
  EXPECT_EQ(EffectiveEffort(&e), "high");
  // Counts as no stored level. With no supported efforts to fall back on, the result is empty and
  // the vendor decides.
  e.effort = "off";
  EXPECT_EQ(EffectiveEffort(&e), "");
  // The stored effort is still "off", so the default of this list applies: its first level, "low".
  e.supported_efforts = {"Low", "max"};
  EXPECT_EQ(EffectiveEffort(&e), "low");
  e.default_effort = "MAX";
  EXPECT_EQ(EffectiveEffort(&e), "max");
  e.default_effort = "medium";  // not offered: the first level
  EXPECT_EQ(EffectiveEffort(&e), "low");

  // A stored "off" is cleared at load, after which it displays as "auto".
  normalizeProviderEffortFields(&e);
  EXPECT_EQ(e.effort, "");
  // Supported efforts are still set here, but the display shows the stored effort and not the
  // level that would be sent.
  EXPECT_EQ(EffortDisplay(&e), "auto");

  EXPECT_EQ(EffortDisplay(nullptr), "auto");
  EXPECT_EQ(EffectiveEffort(nullptr), "");
  EXPECT_EQ(ReasoningProtocolForEntry(nullptr), "");
  // No vendor's host, so the protocol comes from the model table; the next entry has a model
  // outside the table and is recognised by host.
  ProviderEntry table = entry("openai", "https://gw.example.test", "orcalume-v4-pro");
  EXPECT_EQ(ReasoningProtocolForEntry(&table), "orcalume");
  ProviderEntry official = entry("openai", kOfficial, "other");
  EXPECT_EQ(ReasoningProtocolForEntry(&official), "orcalume");
  official.reasoning_protocol = " OpenAI ";
  EXPECT_EQ(ReasoningProtocolForEntry(&official), "openai");
  // Not a known protocol, so it normalises to empty and detection by host takes over again.
  official.reasoning_protocol = "auto";
  EXPECT_EQ(ReasoningProtocolForEntry(&official), "orcalume");
}

TEST(EffortTest, NormalizeProviderFields) {
  Config cfg;
  // Sized before the reference below is taken, since growing the vector later could leave it
  // dangling.
  cfg.providers.resize(2);
  ProviderEntry& e = cfg.providers[0];
  e.headers = {{" X-Key ", " v "}, {"  ", "blank name"}, {"Empty", "  "}};
  e.effort = " Auto ";
  e.reasoning_protocol = "Something";
  e.default_effort = " HIGH ";
  // " Low" and "LOW" are the same level once normalised; the first keeps its place, which leaves
  // low, high.
  e.supported_efforts = {" Low", "auto", "", "LOW", "high"};
  // Five overrides go in and three remain. The one with the blank name is dropped although its
  // protocol alone would have kept it; m4 survives on its context window alone.
  e.model_overrides = {
      {" m1 ",
       {.reasoning_protocol = "ORCALUME",
        .supported_efforts = {"Max", "max"},
        .default_effort = "MAX",
        .vision = std::nullopt,
        .context_window = -5}},
      {"m2",
       {.reasoning_protocol = "",
        .supported_efforts = {},
        .default_effort = "max",
        .vision = std::nullopt,
        .context_window = 0}},
      {"m3",
       {.reasoning_protocol = "",
        .supported_efforts = {},
        .default_effort = "",
        .vision = false,
        .context_window = -1}},
      {"m4",
       {.reasoning_protocol = "",
        .supported_efforts = {},
        .default_effort = "",
        .vision = std::nullopt,
        .context_window = 4096}},
      {"  ",
       {.reasoning_protocol = "openai",
        .supported_efforts = {},
        .default_effort = "",
        .vision = std::nullopt,
        .context_window = 0}},
  };
  // A second provider shows that the clean-up does not stop at the first.
  cfg.providers.back().headers = {{"", ""}};

  normalizeEffortConfig(&cfg);
  EXPECT_EQ(e.headers, (StringMap{{"X-Key", "v"}}));
  EXPECT_EQ(e.effort, "");
  EXPECT_EQ(e.reasoning_protocol, "");
  EXPECT_EQ(e.default_effort, "high");
  EXPECT_EQ(e.supported_efforts, (StringList{"low", "high"}));
  ASSERT_EQ(e.model_overrides.size(), 3u);
  const ProviderModelOverride& m1 = e.model_overrides.at("m1");
  EXPECT_EQ(m1.reasoning_protocol, "orcalume");
  EXPECT_EQ(m1.supported_efforts, (StringList{"max"}));
  EXPECT_EQ(m1.default_effort, "max");
  EXPECT_EQ(m1.context_window, 0);
  // m2 had only a default without supported efforts: nothing left, dropped.
  EXPECT_EQ(e.model_overrides.count("m2"), 0u);
  // Comparing the optional with false also fails when it is unset: an explicit false is a setting,
  // and it is what keeps m3 alive.
  EXPECT_EQ(e.model_overrides.at("m3").vision, false);
  EXPECT_EQ(e.model_overrides.at("m3").context_window, 0);
  EXPECT_EQ(e.model_overrides.at("m4").context_window, 4096);
  EXPECT_TRUE(cfg.providers.back().headers.empty());

  // Null must be accepted and do nothing; returning without a crash is the whole check.
  normalizeEffortConfig(nullptr);
  normalizeProviderEffortFields(nullptr);
}

}  // namespace
}  // namespace kestovan::config
