// The validated setters. Provider tests run in a temporary home so that whether a provider is
// configured depends only on the keys a test gives it.
#include "config/edit/setters.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/env.h"
#include "base/format.h"
#include "config/credentials_test_fixture.h"
#include "config/load/entry_testing.h"
#include "config/pricing/pricing.h"
#include "config/tables.h"

namespace kestovan::config {
namespace {

using ::testing::ElementsAre;

// What a remover reported: "removed", "absent" or the error's message.
std::string settersRemoval(const base::Result<bool>& r) {
  // A Result tests true when the call succeeded, whatever bool it carries, so the error has to be
  // ruled out before *r is read. A remover that found nothing is thus "absent" and not an error.
  if (!r) return r.error().Message();
  return *r ? "removed" : "absent";
}

// One text setter and the key it writes.
struct SettersTextField {
  // The returned Error tests true when the setter refused its argument, which is why accepted
  // calls are wrapped in ASSERT_FALSE or EXPECT_FALSE all through these tests.
  std::function<base::Error(Config&, std::string_view)> set;
  // Gives a reference into the Config, so the same accessor serves to seed the setting before the
  // call and to read it afterwards. A lambda put here needs its "auto&" return type: without it
  // the lambda would return a copy and the caller would not reach the setting itself.
  std::function<std::string&(Config&)> field;
};

// Maps the short names used in the case table to a setter and the string it is expected to write.
// "close" and "ui_close" name different setters but the same field, desktop.close_behavior.
std::map<std::string, SettersTextField> settersTextFields() {
  return {{"shortcut", {SetUIShortcutLayout, [](Config & c) -> auto& {return c.ui.shortcut_layout;
}
}  // namespace
}  // namespace kestovan::config
, {"approval", {SetDesktopDefaultToolApprovalMode,
                [](Config& c) -> auto& {return c.desktop.default_tool_approval_mode;
}
}
}
, {"language", {SetLanguage, [](Config& c) -> auto& {return c.language;
}
}
}
, {"desktop_language", {SetDesktopLanguage, [](Config& c) -> auto& {return c.desktop.language;
}
}
}
, {"reasoning", {SetReasoningLanguage, [](Config& c) -> auto& {return c.agent.reasoning_language;
}
}
}
, {"currency", {SetDesktopCurrency, [](Config& c) -> auto& {return c.desktop.currency;
}
}
}
, {"layout", {SetDesktopLayoutStyle, [](Config& c) -> auto& {return c.desktop.layout_style;
}
}
}
, {"opener", {SetDesktopExternalOpener, [](Config& c) -> auto& {return c.desktop.external_opener;
}
}
}
, {"close", {SetDesktopCloseBehavior, [](Config& c) -> auto& {return c.desktop.close_behavior;
}
}
}
, {"ui_close", {SetUICloseBehavior, [](Config& c) -> auto& {return c.desktop.close_behavior;
}
}
}
, {"display", {SetDesktopDisplayMode, [](Config& c) -> auto& {return c.desktop.display_mode;
}
}
}
, {"bar_style",
   {SetDesktopStatusBarStyle, [](Config& c) -> auto& {return c.desktop.status_bar_style;
}
}
}
, {"width",
   {SetDesktopConversationWidth, [](Config& c) -> auto& {return c.desktop.conversation_width;
}
}
}
, {"cli_metrics", {SetCLITelemetryMode, [](Config& c) -> auto& {return c.telemetry.cli_metrics;
}
}
}
, {"cli_channel", {SetCLIUpdateChannel, [](Config& c) -> auto& {return c.cli.update_channel;
}
}
}
, {"desktop_channel",
   {SetDesktopUpdateChannel, [](Config& c) -> auto& {return c.desktop.update_channel;
}
}
}
, {"permission_mode", {SetPermissionMode, [](Config& c) -> auto& {return c.permissions.mode;
}
}
}
,
}
;
}

// One table drives every plain text setter. Each row starts from a fresh Config, so no row can
// depend on what an earlier one stored.
TEST(SettersTest, EnumeratedSettings) {
  struct Case {
    // The setter is a key of settersTextFields() and must be spelled exactly as there. The arg is
    // passed on untouched, so blanks and capitals in a row are part of what it tests.
    std::string setter, arg;
    std::string want;  // the stored value, or the message when refused
    // Has to be a flag of its own, because want may hold either a value or a message and an empty
    // want is a legitimate stored value: " AUTO " for language stores "".
    bool refused = false;
  };
  // Accepted words are matched without regard to case or outer blanks, and aliases turn into one
  // stored word, as " rmb " and "cnh" both become "CNY". Empty input depends on the setter: layout
  // takes it as "classic", while approval and permission_mode refuse it. The quoted argument
  // differs too: shortcut repeats " vim " as given, opener shows " Bad Id" already cleaned as "bad
  // id".
  const std::vector<Case> cases = {
      {"shortcut", "", "classic"},
      {"shortcut", "legacy", "classic"},
      {"shortcut", " Dual-Axis ", "desktop"},
      {"shortcut", " vim ", R"(shortcut_layout " vim ": must be classic|desktop)", true},
      {"approval", " Full-Access ", "yolo"},
      {"approval", "BYPASS", "yolo"},
      {"approval", "Auto", "auto"},
      {"approval", "", R"(default_tool_approval_mode "": must be ask|auto|yolo)", true},
      {"language", " AUTO ", ""},
      {"language", "zh", "zh"},
      {"language", "english", R"(language "english": must be auto|en|zh)", true},
      {"desktop_language", "EN", "en"},
      {"desktop_language", "cn", R"(desktop language "cn": must be auto|en|zh)", true},
      {"reasoning", "\xE4\xB8\xAD\xE6\x96\x87", "zh"},
      {"reasoning", " English", "en"},
      {"reasoning", "model-default", ""},
      {"reasoning", "Conversation", ""},
      {"reasoning", "ja", R"(reasoning language "ja": must be auto|zh|en)", true},
      {"currency", " rmb ", "CNY"},
      {"currency", "cnh", "CNY"},
      {"currency", "usd", "USD"},
      {"currency", "Auto", ""},
      {"currency", "eur", R"(desktop currency "eur": must be auto|CNY|USD)", true},
      {"layout", "", "classic"},
      {"layout", "Workspace", "workbench"},
      {"layout", "creation", "creation"},
      {"layout", "grid", R"(desktop layout style "grid": must be classic|workbench|creation)",
       true},
      {"opener", " VSCode ", "vscode"},
      {"opener", "", ""},
      {"opener", " Bad Id", R"(external opener "bad id": invalid id)", true},
      {"opener", ".hidden", R"(external opener ".hidden": invalid id)", true},
      {"opener", std::string(65, 'a'),
       "external opener \"" + std::string(65, 'a') + "\": invalid id", true},
      {"close", "hide", "background"},
      {"close", "", "background"},
      {"close", "EXIT", "quit"},
      {"close", "minimize", R"(close behavior "minimize": must be quit|background)", true},
      {"ui_close", "quit", "quit"},
      {"display", "minimal", "compact"},
      {"display", "", "standard"},
      {"display", "tiny", R"(display mode "tiny": must be standard|compact)", true},
      {"bar_style", "icons", "icon"},
      {"bar_style", "Labels", "text"},
      {"bar_style", "emoji", R"(status bar style "emoji": must be icon|text)", true},
      {"width", "FULL", "full"},
      {"width", "", "standard"},
      {"width", "wide", R"(conversation width "wide": must be standard|full)", true},
      {"cli_metrics", "", "auto"},
      {"cli_metrics", "On", "on"},
      {"cli_metrics", "yes", R"(cli_metrics "yes": must be auto|on|off)", true},
      {"cli_channel", "beta", ""},
      {"cli_channel", " Preview ", ""},
      {"cli_channel", "nightly",
       R"(CLI update channel "nightly" is unsupported; Kestovan now uses the official release channel)",
       true},
      {"desktop_channel", "anything at all", ""},
      {"permission_mode", "DENY", "deny"},
      {"permission_mode", "allow", "allow"},
      {"permission_mode", "", R"(permission mode "": must be ask|allow|deny)", true},
      // Messages quote the argument with escapes.
      {"permission_mode", "a\tb", R"(permission mode "a\tb": must be ask|allow|deny)", true},
  };
  // Looked up with at() below, so a row naming an unknown setter throws and fails the test instead
  // of being skipped.
  const auto fields = settersTextFields();
  for (const Case& c : cases) {
    const SettersTextField& f = fields.at(c.setter);
    Config cfg;
    // A marker that is no result of any row. It shows that an accepted empty value was really
    // written, and that a refused call wrote nothing.
    f.field(cfg) = "before";
    base::Error err = f.set(cfg, c.arg);
    if (c.refused) {
      // ASSERT ends the whole test here, so the rows after a failing one do not run. The message
      // is only read once an error is known to exist.
      ASSERT_TRUE(err) << c.setter << " " << c.arg;
      EXPECT_EQ(err.Message(), c.want);
      // The rule shared by these setters: the argument is judged before the field is written, so a
      // refusal leaves the old value in place.
      EXPECT_EQ(f.field(cfg), "before") << c.setter << " " << c.arg;
    } else {
      EXPECT_FALSE(err) << c.setter << " " << c.arg << ": " << err.Message();
      EXPECT_EQ(f.field(cfg), c.want) << c.setter << " " << c.arg;
    }
  }
}

TEST(SettersTest, CloseBehaviorAndAutoPlan) {
  Config cfg;
  // Given a value different from the one set next, so that a write to the ui field as well would
  // show up.
  cfg.ui.close_behavior = "quit";
  ASSERT_FALSE(SetUICloseBehavior(cfg, "background"));
  EXPECT_EQ(cfg.desktop.close_behavior, "background");
  EXPECT_EQ(cfg.ui.close_behavior, "quit");  // only read as a fallback

  // Both fields are filled so that the refusal of "auto" can be seen to keep them and the later
  // "off" can be seen to change them.
  cfg.agent.auto_plan = "on";
  cfg.agent.auto_plan_classifier = "fast";
  base::Error err = SetAutoPlan(cfg, "auto");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "automatic plan mode has been retired; use Plan Mode explicitly");
  EXPECT_EQ(cfg.agent.auto_plan, "on");
  EXPECT_EQ(cfg.agent.auto_plan_classifier, "fast");
  // Turning the mode off is still accepted, trimmed and in any case, and it also empties the
  // classifier: "on" and "fast" become "off" and "".
  ASSERT_FALSE(SetAutoPlan(cfg, " OFF "));
  EXPECT_EQ(cfg.agent.auto_plan, "off");
  EXPECT_EQ(cfg.agent.auto_plan_classifier, "");
}

// The steps build on each other: one Config is carried through, and each expected price depends on
// the languages, currency and persisted currency left by the calls before it. Reordering the calls
// changes what the later checks mean.
TEST(SettersTest, LanguageAndCurrencyReapplyOfficialPrices) {
  const std::string flash(OrcaLumeV4FlashModel);
  // Held by value, so the expected prices stay fixed whatever the setters do to the entry.
  const provider::Pricing cny = OrcaLumeV4PricesForCurrency("CNY").at(flash);
  const provider::Pricing usd = OrcaLumeV4PricesForCurrency("USD").at(flash);
  // If both currencies had the same price, the comparisons below would pass without proving
  // anything.
  ASSERT_NE(cny, usd);

  Config cfg = Default();
  // Refers to an element of the vector, so nothing in this test may add or remove providers while
  // it is in use.
  ProviderEntry& official = cfg.providers.at(0);
  // The expected prices belong to this model. The test therefore relies on Default() listing it as
  // the first provider's model and stops if that order changes.
  ASSERT_EQ(official.model, flash);
  ASSERT_FALSE(SetLanguage(cfg, "zh"));
  EXPECT_EQ(official.price, cny);
  // The general language is still "zh" here, yet the price turns to USD: the desktop language
  // takes precedence over it.
  ASSERT_FALSE(SetDesktopLanguage(cfg, "en"));
  EXPECT_EQ(official.price, usd);

  // Prices a file persisted in one currency move only when a currency is chosen.
  official.persisted_official_currency = "USD";
  // The same kind of call moved the price a moment ago. With a persisted currency on the entry, a
  // language alone no longer does.
  ASSERT_FALSE(SetDesktopLanguage(cfg, "zh"));
  EXPECT_EQ(official.price, usd);
  // The alias is resolved to CNY first. An explicit currency overrides the persisted USD, so the
  // price moves.
  ASSERT_FALSE(SetDesktopCurrency(cfg, "rmb"));
  EXPECT_EQ(official.price, cny);
  ASSERT_FALSE(SetLanguage(cfg, "en"));  // forced: desktop.currency names a currency
  EXPECT_EQ(official.price, cny);
  ASSERT_FALSE(SetDesktopCurrency(cfg, "USD"));
  EXPECT_EQ(official.price, usd);
  // The desktop language is "zh" at this point, so a price derived from it would be CNY. That the
  // price is still USD shows that going back to "auto" does not reprice this entry.
  ASSERT_FALSE(SetDesktopCurrency(cfg, "auto"));  // not forced: the persisted price stays
  EXPECT_EQ(cfg.desktop.currency, "");
  EXPECT_EQ(official.price, usd);

  // A refusal changes no price.
  ASSERT_TRUE(SetDesktopCurrency(cfg, "eur"));
  // Both setters are tried because each of them can reprice; neither may do so before its argument
  // is accepted.
  ASSERT_TRUE(SetLanguage(cfg, "fr"));
  EXPECT_EQ(official.price, usd);
}

// Covers a setter with two arguments, where a refusal can come after half of the work is done.
TEST(SettersTest, DesktopAppearance) {
  struct Case {
    std::string theme, style;
    // An empty error means the call is accepted. "before" in a want column means that the field
    // must not have been touched.
    std::string want_theme, want_style, error;
  };
  // The theme is checked and stored first, then the style. So "light" with "neon" fails but leaves
  // theme "light" and style "before", while "blue" with "amber" fails at once and changes neither,
  // although "amber" is a valid style. Empty arguments are accepted here: the theme becomes "dark"
  // and the style is emptied.
  const std::vector<Case> cases = {
      {"", "", "dark", "", ""},
      {" Light ", " GLACIER ", "light", "glacier", ""},
      {"auto", "sandstone", "auto", "sandstone", ""},
      // A refused style keeps the new theme; the message lists the first six styles only.
      {"light", "neon", "light", "before",
       R"(desktop theme style "neon": must be graphite|aurora|slate|carbon|nocturne|amber)"},
      {"blue", "amber", "before", "before", R"(desktop theme "blue": must be auto|dark|light)"},
  };
  for (const Case& c : cases) {
    Config cfg;
    cfg.desktop.theme = cfg.desktop.theme_style = "before";
    base::Error err = SetDesktopAppearance(cfg, c.theme, c.style);
    // Folding success into an empty string lets one comparison check both whether the call failed
    // and with which message.
    EXPECT_EQ(err ? err.Message() : "", c.error) << c.theme << "/" << c.style;
    EXPECT_EQ(cfg.desktop.theme, c.want_theme) << c.theme << "/" << c.style;
    EXPECT_EQ(cfg.desktop.theme_style, c.want_style) << c.theme << "/" << c.style;
  }
}

// Mirrors the desktop case with the same order of checks, but differs on an empty theme: the
// desktop setter turns it into "dark", this one refuses it.
TEST(SettersTest, UIAppearance) {
  struct Case {
    std::string theme, style;
    std::string want_theme, want_style, error;
  };
  // The style may still be empty, which clears the stored one, as the row with "auto" shows. A
  // refused style again keeps the theme that was just stored, here "dark".
  const std::vector<Case> cases = {
      {"Light", "SANDSTONE", "light", "sandstone", ""},
      {"auto", "", "auto", "", ""},
      {"dark", "nocturne", "dark", "nocturne", ""},
      {"dark", "neon", "dark", "before",
       R"(ui theme style "neon": must be graphite|aurora|slate|carbon|nocturne|amber)"},
      {"", "ember", "before", "before", R"(ui theme "": must be auto|dark|light)"},
  };
  for (const Case& c : cases) {
    Config cfg;
    cfg.ui.theme = cfg.ui.theme_style = "before";
    base::Error err = SetUIAppearance(cfg, c.theme, c.style);
    EXPECT_EQ(err ? err.Message() : "", c.error) << c.theme << "/" << c.style;
    EXPECT_EQ(cfg.ui.theme, c.want_theme) << c.theme << "/" << c.style;
    EXPECT_EQ(cfg.ui.theme_style, c.want_style) << c.theme << "/" << c.style;
  }
}

// These setters return nothing to check and take a plain bool, so the test looks only at what they
// stored.
TEST(SettersTest, SwitchesAreStoredExplicitly) {
  Config cfg;
  SetDesktopCheckUpdates(cfg, true);
  SetDesktopTelemetry(cfg, false);
  SetDesktopMetrics(cfg, true);
  SetColdResumePrune(cfg, false);
  SetExpandThinking(cfg, true);
  SetShowReasoning(cfg, true);
  EXPECT_EQ(cfg.desktop.check_updates, std::optional<bool>(true));
  // Compared with an optional holding false, since an unset optional would not be equal to it. A
  // switch turned off must stay distinguishable from one never set.
  EXPECT_EQ(cfg.desktop.telemetry, std::optional<bool>(false));
  EXPECT_EQ(cfg.desktop.metrics, std::optional<bool>(true));
  EXPECT_EQ(cfg.agent.cold_resume_prune, std::optional<bool>(false));
  EXPECT_TRUE(cfg.desktop.expand_thinking);
  EXPECT_TRUE(cfg.ui.show_reasoning);
}

// Items are trimmed, blanks dropped and repeats removed, with the first occurrence keeping its
// place. A list with nothing left falls back to the defaults.
TEST(SettersTest, StatusBarItems) {
  struct Case {
    StringList items;
    StringList want;  // empty when refused
    std::string error;
  };
  // In {"cost", " cost", "model"} the second item equals the first once trimmed, leaving {"cost",
  // "model"}. Names are case sensitive, so "Model" is unknown, and one unknown item refuses the
  // whole list even though "cost" before it is valid.
  const std::vector<Case> cases = {
      {{}, DefaultStatusBarItems(), ""},
      {{" ", ""}, DefaultStatusBarItems(), ""},
      {{"cost", " cost", "model"}, {"cost", "model"}, ""},
      {{"balance", "", "git_branch "}, {"balance", "git_branch"}, ""},
      {{"cost", "Model"}, {}, R"(status bar item "Model": unknown item)"},
      {{" bogus "}, {}, R"(status bar item "bogus": unknown item)"},
  };
  // Pins the number of default items, since the first two rows compare against the function itself
  // and would not notice a change in its list.
  ASSERT_EQ(DefaultStatusBarItems().size(), 13u);
  for (const Case& c : cases) {
    Config cfg;
    // A list that is neither the default nor any row's result, so a refusal that still wrote
    // something is visible.
    cfg.desktop.status_bar_items = {"turn_cost"};
    base::Error err = SetDesktopStatusBarItems(cfg, c.items);
    EXPECT_EQ(err ? err.Message() : "", c.error);
    // For a refused row the expected value is the seeded list; the row's own want is not used.
    EXPECT_EQ(cfg.desktop.status_bar_items, c.error.empty() ? c.want : StringList{"turn_cost"});
  }
}

// ---------------------------------------------------------------------------------------------
// Providers.

class SettersProviderTest : public testing::CredentialsFixture {
 protected:
  // "gw" needs no key (no api_key_env, not a vendor host); "keyless" needs one and has none.
  static Config Providers() {
    // The order matters: tests address "gw" as providers[0] and "local" as providers[2], and a
    // fallback is searched from the front. "local" names a key variable that has no value here,
    // but its loopback address lets it count as configured.
    Config cfg;
    cfg.providers = {testing::Entry("gw", "https://gw.example.com/v1", {"m1", "m2"}),
                     testing::Entry("keyless", "https://k.example.com", {"k1"}, "K_API_KEY"),
                     testing::Entry("local", "http://127.0.0.1:8080", {"l1"}, "LOCAL_KEY")};
    return cfg;
  }
};

TEST_F(SettersProviderTest, DefaultAndPlannerModels) {
  Config cfg = Providers();
  cfg.default_model = "before";
  // Blanks are trimmed before the check, so this counts as an empty name rather than as an unknown
  // model.
  base::Error err = SetDefaultModel(cfg, "  ");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "set default: empty name");
  // The provider exists but its list holds only m1 and m2. Knowing the provider is not enough; the
  // model after the slash must be listed too.
  err = SetDefaultModel(cfg, "gw/m3");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            R"(set default: no such model "gw/m3" (configured: gw, keyless, local))");
  EXPECT_EQ(cfg.default_model, "before");
  // The three accepted forms: provider with model, model alone, provider alone. The reference is
  // stored trimmed but not expanded, so "k1" stays "k1". That one also shows that a provider
  // lacking its key may still be the default.
  for (const char* ref : {" gw/m2 ", "k1", "local"}) {
    ASSERT_FALSE(SetDefaultModel(cfg, ref)) << ref;
    EXPECT_EQ(cfg.default_model, base::Trimmed(ref));
  }

  // Unlike the default model, the planner reference is not trimmed, so the leading blank makes it
  // an unknown provider.
  err = SetPlannerModel(cfg, " gw");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), R"(set planner: no provider " gw" (configured: gw, keyless, local))");
  ASSERT_FALSE(SetPlannerModel(cfg, "gw"));
  EXPECT_EQ(cfg.agent.planner_model, "gw");
  // An empty reference clears the planner model, whereas the default model refuses one.
  ASSERT_FALSE(SetPlannerModel(cfg, ""));
  EXPECT_EQ(cfg.agent.planner_model, "");
}

TEST_F(SettersProviderTest, ValidateProvider) {
  struct Case {
    // Applied to an entry that is valid as built, so every row differs from a good provider only
    // by what its function does.
    std::function<void(ProviderEntry&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {[](ProviderEntry&) {}, ""},
      {[](ProviderEntry& e) { e.name = " "; }, "provider: name is required"},
      {[](ProviderEntry& e) { e.kind = ""; }, R"(provider "p": kind is required)"},
      {[](ProviderEntry& e) { e.base_url = "\t"; }, R"(provider "p": base_url is required)"},
      {[](ProviderEntry& e) {
         // Names made only of blanks do not count as models, so this list is as good as empty.
         e.models = {" ", ""};
       },
       R"(provider "p": model is required)"},
      {[](ProviderEntry& e) {
         // The other way to name a model: with no list, the single model satisfies the check.
         e.models.clear();
         e.model = "single";
       },
       ""},
      {[](ProviderEntry& e) { e.api_key_env = "9KEY"; },
       R"(provider "p": api_key_env "9KEY" is not a valid environment variable name)"},
      {[](ProviderEntry& e) { e.api_key_env = "MY-KEY"; },
       R"(provider "p": api_key_env "MY-KEY" is not a valid environment variable name)"},
      {[](ProviderEntry& e) { e.api_key_env = "_MY_KEY2"; }, ""},
      // The checks run in order: a missing kind is reported before a missing model.
      {[](ProviderEntry& e) {
         // Has two faults on purpose; only the first one found is reported.
         e.kind = "";
         e.models.clear();
       },
       R"(provider "p": kind is required)"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // Built anew for each row so that changes do not pile up. The index printed on failure is the
    // row's only label.
    ProviderEntry e = testing::Entry("p", "https://p.example.com", {"m"});
    cases[i].change(e);
    base::Error err = validateProvider(e);
    EXPECT_EQ(err ? err.Message() : "", cases[i].error) << i;
  }
}

TEST_F(SettersProviderTest, UpsertProvider) {
  Config cfg = Providers();
  // Has the name of the first provider, so it takes that one's place: the count stays 3 and the
  // position stays 0.
  ProviderEntry replaced = testing::Entry("gw", "https://gw2.example.com", {"x"});
  // Effort is normalized on the way in: " AUTO " is trimmed, recognized in any case and stored as
  // the empty string.
  replaced.effort = " AUTO ";
  // Lower-cased, with "auto" dropped and repeats removed: "High" and "high" merge into the first
  // position, giving {"high", "low"}.
  replaced.supported_efforts = {"High", "auto", "high", "low"};
  ASSERT_FALSE(UpsertProvider(cfg, replaced));
  ASSERT_EQ(cfg.providers.size(), 3u);
  EXPECT_EQ(cfg.providers[0].base_url, "https://gw2.example.com");
  EXPECT_EQ(cfg.providers[0].effort, "");
  EXPECT_THAT(cfg.providers[0].supported_efforts, ElementsAre("high", "low"));

  ASSERT_FALSE(UpsertProvider(cfg, testing::Entry("GW", "https://new.example.com", {"n"})));
  ASSERT_EQ(cfg.providers.size(), 4u);  // names compare byte for byte
  EXPECT_EQ(cfg.providers[3].name, "GW");

  const std::vector<ProviderEntry> before = cfg.providers;
  // Names an existing provider but has no models. Validation comes before the replacement, so the
  // stored entry survives.
  base::Error err = UpsertProvider(cfg, testing::Entry("gw", "https://gw.example.com", {}));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), R"(provider "gw": model is required)");
  EXPECT_EQ(cfg.providers, before);
}

TEST_F(SettersProviderTest, UpsertPreservingRuntimeAndConfigEquality) {
  Config cfg = Providers();
  // Serves to seed the run-time fields, which a plain entry from a caller does not carry. The
  // checks after each upsert go through the index again, since the entry may have been replaced.
  ProviderEntry& stored = cfg.providers[2];
  stored.resolved_api_key = "sk-local";
  stored.api_key_source = {"credentials", "/x/.env", "label"};
  stored.model_vision_override = true;
  stored.persisted_official_currency = "CNY";

  // A new port, and the same key variable written with blanks around it. The blanks must not make
  // it count as another variable, or the resolved key would be lost.
  ProviderEntry same_key = testing::Entry("local", "http://127.0.0.1:9090", {"l1"}, " LOCAL_KEY ");
  // The address alone makes the two differ.
  EXPECT_FALSE(ProviderEntriesConfigEqual(same_key, stored));
  ASSERT_FALSE(UpsertProviderPreservingRuntime(cfg, same_key));
  EXPECT_EQ(cfg.providers[2].base_url, "http://127.0.0.1:9090");
  EXPECT_EQ(cfg.providers[2].resolved_api_key, "sk-local");
  EXPECT_EQ(cfg.providers[2].api_key_source.Path, "/x/.env");
  EXPECT_EQ(cfg.providers[2].model_vision_override, std::optional<bool>(true));
  EXPECT_EQ(cfg.providers[2].persisted_official_currency, "CNY");

  // Another key variable: the key and its source do not carry over, the currency does.
  ASSERT_FALSE(UpsertProviderPreservingRuntime(
      cfg, testing::Entry("local", "http://127.0.0.1:9090", {"l1"}, "OTHER_KEY")));
  EXPECT_EQ(cfg.providers[2].resolved_api_key, "");
  EXPECT_EQ(cfg.providers[2].api_key_source, CredentialSource{});
  // The vision override is dropped together with the key, so it too is kept only while the key
  // variable stays the same.
  EXPECT_EQ(cfg.providers[2].model_vision_override, std::nullopt);
  EXPECT_EQ(cfg.providers[2].persisted_official_currency, "CNY");

  // Equality ignores only the run-time fields.
  ProviderEntry a = testing::Entry("p", "https://p.example.com", {"m"});
  ProviderEntry b = a;
  // All four run-time fields are changed at once; equality must hold against the untouched copy.
  b.resolved_api_key = "sk";
  b.api_key_source.Kind = "environment";
  b.model_vision_override = false;
  b.persisted_official_currency = "USD";
  EXPECT_TRUE(ProviderEntriesConfigEqual(a, b));
  b.vision_models = StringList{};  // absent differs from empty
  EXPECT_FALSE(ProviderEntriesConfigEqual(a, b));
  // Starts again from a copy, so that only the header makes the difference.
  b = a;
  b.headers["X"] = "1";
  EXPECT_FALSE(ProviderEntriesConfigEqual(a, b));
  // Beside a model list the single model is not stored; without one it is the entry's model.
  b = a;
  b.model = "other";
  EXPECT_TRUE(ProviderEntriesConfigEqual(a, b));
  // Both lists must go: the single models, which were ignored a moment ago, now decide the
  // comparison.
  a.models.clear();
  b.models.clear();
  EXPECT_FALSE(ProviderEntriesConfigEqual(a, b));
}

TEST_F(SettersProviderTest, ProviderEffortAndThinking) {
  Config cfg = Providers();
  // The effort is trimmed and lower-cased before it is stored.
  ASSERT_FALSE(SetProviderEffort(cfg, "gw", " HIGH "));
  EXPECT_EQ(cfg.providers[0].effort, "high");
  ASSERT_FALSE(SetProviderEffort(cfg, "gw", "whatever"));  // unchecked
  EXPECT_EQ(cfg.providers[0].effort, "whatever");
  // A word for "no setting" is stored as the empty string, in contrast to the unknown word before
  // it, which is kept.
  ASSERT_FALSE(SetProviderEffort(cfg, "gw", "Off"));
  EXPECT_EQ(cfg.providers[0].effort, "");
  ASSERT_FALSE(SetProviderThinking(cfg, "gw", " Enabled "));
  EXPECT_EQ(cfg.providers[0].thinking, "enabled");
  // The effort setting treats this word as empty; thinking stores it as it is.
  ASSERT_FALSE(SetProviderThinking(cfg, "gw", "auto"));  // no aliases
  EXPECT_EQ(cfg.providers[0].thinking, "auto");

  // Setting values are trimmed but provider names are not, so the blank in front makes the lookup
  // fail.
  base::Error err = SetProviderEffort(cfg, " gw", "high");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), R"(set provider effort: no provider " gw")");
  err = SetProviderThinking(cfg, "nobody", "x");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), R"(set provider thinking: no provider "nobody")");
}

// Both arguments are trimmed and the part before the first slash is compared as a whole: "gw/a/b"
// belongs to "gw", "gwx/m1" does not. A model name alone never matches, as no configuration is
// consulted. An empty provider matches nothing, not even "/m1", whose provider part is empty.
TEST(SettersModelRefTest, ModelRefsProvider) {
  struct Case {
    std::string ref, provider;
    bool want;
  } cases[] = {
      {"gw", "gw", true},      {" gw/m1 ", "gw", true}, {"gw/a/b", " gw ", true},
      {"gwx/m1", "gw", false}, {"m1", "gw", false},     {"", "", false},
      {"gw", "", false},       {"/m1", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ModelRefsProvider(c.ref, c.provider), c.want) << c.ref << " " << c.provider;
  }
}

TEST_F(SettersProviderTest, RemoveProvider) {
  // A pointing reference moves to the first other configured provider with models ("keyless"
  // needs a key it lacks, so "local", whose loopback address needs none, is chosen).
  Config cfg = Providers();
  cfg.providers.push_back(testing::Entry("a", "https://a.example.com", {"a1", "a2"}));
  // The references to "a" are spelled in different ways on purpose: with a model, as the provider
  // alone, as the bare model "a1" and with blanks. All of them must be recognized, including the
  // bare model, which ModelRefsProvider does not match by itself.
  cfg.default_model = "a/a2";
  cfg.agent.planner_model = "a";
  cfg.agent.subagent_model = "gw/m1";
  cfg.agent.subagent_models = {{"explore", "a1"}, {"review", "gw"}, {"plan", " a "}};
  // Also leaves "gw/m1" and "gw" pointing at a provider that is gone. The removal must not repair
  // these, since it only follows references to the provider it removes.
  cfg.providers.erase(cfg.providers.begin());  // a is now last; keyless, local, a remain
  // The name is trimmed here, unlike in the effort and thinking setters.
  ASSERT_FALSE(RemoveProvider(cfg, " a "));
  ASSERT_EQ(cfg.providers.size(), 2u);
  EXPECT_EQ(cfg.providers[0].name, "keyless");
  EXPECT_EQ(cfg.providers[1].name, "local");
  // The replacement is the provider's name alone, without a model, even though the old reference
  // named one.
  EXPECT_EQ(cfg.default_model, "local");
  EXPECT_EQ(cfg.agent.planner_model, "local");
  EXPECT_EQ(cfg.agent.subagent_model, "gw/m1");  // did not point at a
  EXPECT_EQ(cfg.agent.subagent_models,
            (StringMap{{"explore", "local"}, {"review", "gw"}, {"plan", "local"}}));

  // Removing an unknown provider is an error, whereas an absent permission rule or skill path is
  // reported as a plain false.
  base::Error err = RemoveProvider(cfg, "a");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), R"(remove provider: no provider "a")");
}

TEST_F(SettersProviderTest, RemoveProviderWithoutFallback) {
  // Only a provider that lacks its key remains: default_model pointing at the removed one refuses
  // the whole removal.
  Config cfg;
  cfg.providers = {testing::Entry("only", "https://o.example.com", {"o1"}),
                   testing::Entry("keyless", "https://k.example.com", {"k1"}, "K_API_KEY")};
  // Points at the provider through its model's name alone, which must block the removal just as
  // the provider's name would.
  cfg.default_model = "o1";
  cfg.agent.planner_model = "only";
  cfg.agent.subagent_models = {{"explore", "only/o1"}};
  // A full copy, to show that the refusal happens before any part of the configuration is changed.
  const Config before = cfg;
  base::Error err = RemoveProvider(cfg, "only");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            R"(remove provider: "only" is referenced by default_model and no other configured )"
            R"(provider exists)");
  EXPECT_EQ(cfg.providers, before.providers);
  EXPECT_EQ(cfg.default_model, "o1");
  // The planner and subagent references could have been cleared without a fallback, but must not
  // be when default_model stops the removal.
  EXPECT_EQ(cfg.agent.planner_model, "only");
  EXPECT_EQ(cfg.agent.subagent_models, before.agent.subagent_models);

  // Without default_model pointing at it the removal goes ahead and clears the other references.
  cfg.default_model = "keyless";
  // The entry "keyless" may be the default without having a key; only choosing it as a replacement
  // requires one.
  ASSERT_FALSE(RemoveProvider(cfg, "only"));
  ASSERT_EQ(cfg.providers.size(), 1u);
  EXPECT_EQ(cfg.default_model, "keyless");
  EXPECT_EQ(cfg.agent.planner_model, "");
  // The role's entry is erased from the map instead of being left with an empty reference.
  EXPECT_TRUE(cfg.agent.subagent_models.empty());

  // A stored key makes a provider a fallback.
  cfg.providers.insert(cfg.providers.begin(),
                       testing::Entry("only", "https://o.example.com", {"o1"}));
  // The same removal that was refused above, now with a default naming the provider directly.
  cfg.default_model = "only";
  // The key is placed in the temporary home's credentials file after the Config was built, so the
  // removal has to find it there when it looks for a fallback.
  Write(CredPath(), "K_API_KEY=sk-test\n");
  ASSERT_FALSE(RemoveProvider(cfg, "only"));
  EXPECT_EQ(cfg.default_model, "keyless");
}

// ---------------------------------------------------------------------------------------------
// Permission rules.

TEST(SettersPermissionTest, AddAndRemoveRules) {
  Config cfg;
  // Both the list name and the rule are trimmed, and the list name may be in any case.
  ASSERT_FALSE(AddPermissionRule(cfg, " ALLOW ", "  Bash(git status:*)  "));
  // Equals the rule just added once that was trimmed. Adding it again succeeds but stores no
  // second copy.
  ASSERT_FALSE(AddPermissionRule(cfg, "allow", "Bash(git status:*)"));
  ASSERT_FALSE(AddPermissionRule(cfg, "Deny", "read_file=.env"));
  ASSERT_FALSE(AddPermissionRule(cfg, "ask", "Bash(FOO=1 make:*)"));
  EXPECT_THAT(cfg.permissions.allow, ElementsAre("Bash(git status:*)"));
  EXPECT_THAT(cfg.permissions.deny, ElementsAre("read_file=.env"));
  EXPECT_THAT(cfg.permissions.ask, ElementsAre("Bash(FOO=1 make:*)"));

  // The unknown list is quoted as given, blanks included, while the rule is quoted trimmed. "(ls)"
  // is refused because no tool name stands before the parenthesis.
  struct Case {
    std::string list, rule, error;
  } refusals[] = {
      {"maybe", "Bash", R"(unknown permission list "maybe" (want allow|ask|deny))"},
      {" allows", "Bash", R"(unknown permission list " allows" (want allow|ask|deny))"},
      {"allow", "  (ls) ",
       R"msg(invalid permission rule "(ls)" (want "ToolName" or "ToolName(glob)"))msg"},
      {"allow", " ", R"msg(invalid permission rule "" (want "ToolName" or "ToolName(glob)"))msg"},
  };
  const Config before = cfg;
  for (const Case& c : refusals) {
    base::Error err = AddPermissionRule(cfg, c.list, c.rule);
    ASSERT_TRUE(err) << c.rule;
    EXPECT_EQ(err.Message(), c.error);
  }
  EXPECT_EQ(cfg.permissions.allow, before.permissions.allow);

  // Set directly, because adding through the setter would have dropped the second "a". Removal
  // takes out only the first match, leaving {"b", "a"}.
  cfg.permissions.deny = {"a", "b", "a"};
  EXPECT_EQ(settersRemoval(RemovePermissionRule(cfg, "DENY", " a ")), "removed");
  EXPECT_THAT(cfg.permissions.deny, ElementsAre("b", "a"));
  EXPECT_EQ(settersRemoval(RemovePermissionRule(cfg, "deny", "c")), "absent");
  // An unknown list is an error even for removal, and so is not confused with a rule that is
  // merely absent.
  EXPECT_EQ(settersRemoval(RemovePermissionRule(cfg, "never", "a")),
            R"(unknown permission list "never" (want allow|ask|deny))");
  EXPECT_THAT(cfg.permissions.deny, ElementsAre("b", "a"));
}

// ---------------------------------------------------------------------------------------------
// Skills.

class SettersSkillTest : public ::testing::Test {
 protected:
  // Fixes what "~" and ${SKILLS} stand for, so "~/skills/a" and "${SKILLS}/a" both mean
  // /home/u/skills/a. As a fixture member it is in force for the whole of each test body.
  base::env::ScopedOverride env_{{{"HOME", "/home/u"}, {"SKILLS", "/home/u/skills"}}};
};

TEST_F(SettersSkillTest, SkillRoots) {
  Config cfg;
  // Roots are compared after expansion and path cleaning but stored as written, so one directory
  // can appear in several spellings.
  cfg.skills.paths = {"${SKILLS}/a", "/opt/Team"};
  cfg.skills.excluded_paths = {"/home/u/skills/a/", "/elsewhere", "~/skills/./a"};
  // Excluded spellings of the root go even though skills.paths holds it already.
  ASSERT_FALSE(AddSkillPath(cfg, " ~/skills/a "));
  // The added "~/skills/a" is the same directory as the first root, so nothing is appended and the
  // stored spelling is kept.
  EXPECT_THAT(cfg.skills.paths, ElementsAre("${SKILLS}/a", "/opt/Team"));
  // The trailing slash and the "./" both clean away to /home/u/skills/a, so both exclusions go;
  // the unrelated one stays.
  EXPECT_THAT(cfg.skills.excluded_paths, ElementsAre("/elsewhere"));
  // Letter case counts; the root is stored trimmed, as given.
  ASSERT_FALSE(AddSkillPath(cfg, "  /opt/team "));
  EXPECT_THAT(cfg.skills.paths, ElementsAre("${SKILLS}/a", "/opt/Team", "/opt/team"));

  ASSERT_FALSE(ExcludeSkillPath(cfg, " /opt//x "));
  // Cleans to /opt/x, as does the "/opt//x" excluded just before, so the list keeps a single entry
  // in its first spelling.
  ASSERT_FALSE(ExcludeSkillPath(cfg, "/opt/y/../x"));
  EXPECT_THAT(cfg.skills.excluded_paths, ElementsAre("/elsewhere", "/opt//x"));

  // Removing a root leaves the exclusions alone.
  ASSERT_FALSE(ExcludeSkillPath(cfg, "/home/u/skills/a"));
  EXPECT_EQ(settersRemoval(RemoveSkillPath(cfg, "~/skills/a")), "removed");
  EXPECT_EQ(settersRemoval(RemoveSkillPath(cfg, "~/skills/a")), "absent");
  EXPECT_THAT(cfg.skills.paths, ElementsAre("/opt/Team", "/opt/team"));
  EXPECT_THAT(cfg.skills.excluded_paths, ElementsAre("/elsewhere", "/opt//x", "/home/u/skills/a"));

  // Appended directly, since the setter would not add a second spelling. Restoring "/opt/x" must
  // then remove both "/opt//x" and "/opt/x/".
  cfg.skills.excluded_paths.push_back("/opt/x/");
  ASSERT_FALSE(RestoreSkillPath(cfg, "/opt/x"));
  EXPECT_THAT(cfg.skills.excluded_paths, ElementsAre("/elsewhere", "/home/u/skills/a"));

  const Config before = cfg;
  for (const char* empty : {"", "  "}) {
    // The three calls all run before the first check, and each must refuse. RemoveSkillPath
    // returns a Result instead of an Error, so it is checked apart.
    for (base::Error err :
         {AddSkillPath(cfg, empty), ExcludeSkillPath(cfg, empty), RestoreSkillPath(cfg, empty)}) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), "skill path: empty path");
    }
    EXPECT_EQ(settersRemoval(RemoveSkillPath(cfg, empty)), "skill path: empty path");
  }
  EXPECT_EQ(cfg.skills.paths, before.skills.paths);
  EXPECT_EQ(cfg.skills.excluded_paths, before.skills.excluded_paths);
}

TEST_F(SettersSkillTest, EnablingAndDisablingSkills) {
  Config cfg;
  ASSERT_FALSE(SetSkillEnabled(cfg, " PDF ", false));
  // Names are compared without regard to case, so this adds nothing; the list keeps the spelling
  // first given, trimmed.
  ASSERT_FALSE(SetSkillEnabled(cfg, "pdf", false));
  EXPECT_THAT(cfg.skills.disabled_skills, ElementsAre("PDF"));
  ASSERT_FALSE(SetSkillEnabled(cfg, "pdf", true));
  EXPECT_TRUE(cfg.skills.disabled_skills.empty());

  // The list is rewritten cleaned, also when nothing is added or removed.
  cfg.skills.disabled_skills = {" docx ", "bad name", "DOCX", "xlsx"};
  ASSERT_FALSE(SetSkillEnabled(cfg, "other", true));
  // " docx " is trimmed, "bad name" is dropped for its blank, and "DOCX" repeats "docx". The order
  // of what remains is kept.
  EXPECT_THAT(cfg.skills.disabled_skills, ElementsAre("docx", "xlsx"));
  ASSERT_FALSE(SetSkillEnabled(cfg, "a.b-c_d", false));
  EXPECT_THAT(cfg.skills.disabled_skills, ElementsAre("docx", "xlsx", "a.b-c_d"));

  const StringList before = cfg.skills.disabled_skills;
  // One name over the length limit, one that does not start with a letter or digit, and one that
  // is empty once trimmed.
  for (const std::string& bad : {std::string(65, 'a'), std::string(".hidden"), std::string(" ")}) {
    base::Error err = SetSkillEnabled(cfg, bad, false);
    ASSERT_TRUE(err) << bad;
    EXPECT_EQ(err.Message(),
              "skill name " + base::Quote(base::TrimSpace(bad)) +
                  ": use letters, digits, '_', '-', '.', 1-64 chars, starting alphanumeric");
  }
  EXPECT_EQ(cfg.skills.disabled_skills, before);
  // The longest name allowed, one character shorter than the refused one.
  ASSERT_FALSE(SetSkillEnabled(cfg, std::string(64, 'a'), false));
}

// ---------------------------------------------------------------------------------------------
// Sandbox, agent parameters and subagent limits.

TEST(SettersLimitsTest, SubagentLimitsAreClampedAndWritersNeverExceedTheConcurrency) {
  // Only 1 and 2 are kept as given. Zero and negative values become the default 2, and 5 is cut
  // down to 2.
  for (const auto& [depth, want] :
       std::vector<std::pair<int64_t, int64_t>>{{0, 2}, {1, 1}, {2, 2}, {5, 2}, {-3, 2}}) {
    Config cfg;
    SetMaxSubagentDepth(cfg, depth);
    EXPECT_EQ(cfg.agent.max_subagent_depth, want) << depth;
  }
  struct Case {
    std::string name;
    int64_t concurrency, writers;  // stored before
    std::function<void(Config&)> set;
    int64_t want_concurrency, want_writers;
  };
  // Unset or negative values become 6 for concurrency and 3 for writers, both stop at 32, and
  // writers are then capped by the concurrency. With 2 stored, writers -1 becomes 3 and then 2.
  // With concurrency unset, writers 8 first makes the concurrency 6 and then drops to 6.
  const std::vector<Case> cases = {
      {"concurrency caps writers", 6, 10, [](Config& c) { SetMaxSubagentConcurrency(c, 4); }, 4, 4},
      {"concurrency above 32", 6, 3, [](Config& c) { SetMaxSubagentConcurrency(c, 100); }, 32, 3},
      {"concurrency 0 and writers 0", 6, 0, [](Config& c) { SetMaxSubagentConcurrency(c, 0); }, 6,
       3},
      {"writers default", 6, 5, [](Config& c) { SetMaxParallelWriters(c, 0); }, 6, 3},
      {"writers default above concurrency", 2, 1, [](Config& c) { SetMaxParallelWriters(c, -1); },
       2, 2},
      {"writers over an unset concurrency", 0, 1, [](Config& c) { SetMaxParallelWriters(c, 8); }, 6,
       6},
      {"writers above 32", 40, 1, [](Config& c) { SetMaxParallelWriters(c, 99); }, 32, 32},
  };
  for (const Case& c : cases) {
    Config cfg;
    cfg.agent.max_subagent_concurrency = c.concurrency;
    cfg.agent.max_parallel_writers = c.writers;
    c.set(cfg);
    // Both fields are checked for either setter, because each setter also tidies the other value.
    EXPECT_EQ(cfg.agent.max_subagent_concurrency, c.want_concurrency) << c.name;
    EXPECT_EQ(cfg.agent.max_parallel_writers, c.want_writers) << c.name;
  }
}

TEST(SettersLimitsTest, SandboxAndAgentParameters) {
  Config cfg;
  // Set to non-zero values to show that SetAgentParams resets both step limits, though it takes no
  // argument for them.
  cfg.agent.max_steps = 40;
  cfg.agent.planner_max_steps = 8;
  // Trimming differs by argument: the workspace root and the preferred shell are trimmed, while
  // the bash mode is stored with its blanks.
  SetSandbox(cfg, " off ", true, "  /srv  ", {"/a", "/b"}, " pwsh ");
  SetAgentParams(cfg, 0.7, "  keep  ");
  EXPECT_EQ(cfg.sandbox.bash, " off ");
  EXPECT_TRUE(cfg.sandbox.network);
  EXPECT_EQ(cfg.sandbox.workspace_root, "/srv");
  EXPECT_THAT(cfg.sandbox.allow_write, ElementsAre("/a", "/b"));
  EXPECT_EQ(cfg.tools.shell.prefer, "pwsh");
  EXPECT_EQ(cfg.agent.temperature, 0.7);
  EXPECT_EQ(cfg.agent.max_steps, 0);
  EXPECT_EQ(cfg.agent.planner_max_steps, 0);
  // The system prompt is free text, so its outer blanks are kept.
  EXPECT_EQ(cfg.agent.system_prompt, "  keep  ");
}

// ---------------------------------------------------------------------------------------------
// Network.

TEST(SettersNetworkTest, StoresThenValidates) {
  // Gives ${PROXY_HOST} a value for the row that uses it as the server.
  base::env::ScopedOverride env(
      std::map<std::string, std::string>{{"PROXY_HOST", "proxy.example.com"}});
  struct Case {
    std::string mode, url, type, server;
    int64_t port;
    std::string want_mode, error;
  };
  // An unknown mode such as "weird" becomes "auto" without an error. In custom mode a URL is
  // enough, so the row with one passes with no server and port 0. Without it, server, port and
  // type are needed: 0 and 65536 lie just outside the valid ports 1 to 65535. A URL's scheme must
  // be one of the same four types.
  const std::vector<Case> cases = {
      {"weird", "", "", "", 0, "auto", ""},
      {" OFF ", "", "", "", 0, "off", ""},
      {"Custom", " http://p.example.com:8080 ", "", "", 0, "custom", ""},
      {"custom", "", " SOCKS5 ", " ${PROXY_HOST} ", 1080, "custom", ""},
      {"custom", "", "", "  ", 8080, "custom",
       "network proxy server is required when proxy_mode = custom"},
      {"custom", "", "http", "p", 0, "custom", "network proxy port must be 1..65535"},
      {"custom", "", "http", "p", 65536, "custom", "network proxy port must be 1..65535"},
      {"custom", "", "ftp", "p", 21, "custom",
       R"(network proxy type "ftp": must be http|https|socks5|socks5h)"},
      {"custom", "ftp://p:21", "", "", 0, "custom",
       R"(network proxy_url scheme "ftp": must be http|https|socks5|socks5h)"},
      // The custom proxy's checks do not apply in the other modes.
      {"env", "", "ftp", "", 0, "env", ""},
  };
  for (const Case& c : cases) {
    Config cfg;
    // The checks run on values already stored, so an error here does not mean that the
    // configuration is unchanged, unlike with the text setters.
    base::Error err = SetNetwork(cfg, c.mode, c.url, " localhost ", c.type, c.server, c.port,
                                 " user ", " ${PASS} ");
    EXPECT_EQ(err ? err.Message() : "", c.error) << c.mode << " " << c.url << " " << c.server;
    // The values stay also when they make no usable proxy.
    const NetworkConfig& n = cfg.network;
    EXPECT_EQ(n.proxy_mode, c.want_mode);
    EXPECT_EQ(n.proxy_url, base::Trimmed(c.url));
    EXPECT_EQ(n.no_proxy, "localhost");
    EXPECT_EQ(n.proxy.type, base::LowerTrimmed(c.type));
    // For the variable row this expects the text "${PROXY_HOST}" itself: the reference is stored,
    // not its value.
    EXPECT_EQ(n.proxy.server, base::Trimmed(c.server));
    EXPECT_EQ(n.proxy.port, c.port);
    EXPECT_EQ(n.proxy.username, "user");
    // Not trimmed, in contrast to the user name, since blanks may belong to a password. The
    // variable reference stays unexpanded as well.
    EXPECT_EQ(n.proxy.password, " ${PASS} ");
  }
}

}  // namespace
}  // namespace kestovan::config
