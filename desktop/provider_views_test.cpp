/*
 * Checks how provider settings become what the settings page shows and saves. The first tests
 * drive the pure helpers on literal values: model lists, override lists, access edits, URL and
 * host handling, preset status and JSON. The fixture tests then write a credentials or user config
 * file and read the result back, through a single provider view or through the whole settings
 * view. Order matters there, because each view reflects the files as they stand when it is built.
 * Fingerprint tests compare one baseline with edited copies, so they show which fields count and
 * not which digest comes out.
 */
#include "desktop/provider_views.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "config/credentials/credential_sources.h"
#include "config/credentials/credentials.h"
#include "config/load_testenv.h"
#include "config/pricing/presets.h"
#include "desktop/app_fixture_test.h"
#include "desktop/provider_official.h"
#include "desktop/settings_view.h"
#include "paths/locations.h"

namespace kestovan::desktop {
namespace {

using List = std::vector<std::string>;

// Reads the keys in the object's own iteration order and does not sort them, so comparing the
// result with a list checks the serialized order as well as the set of keys.
std::vector<std::string> keysOf(const base::Json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

// With no keyEnv the entry names no key variable at all, which is a different case from naming a
// variable that has no value. Model fields stay unset, so each test fills in just the ones it is
// about.
config::ProviderEntry entry(std::string name, std::string baseURL, std::string keyEnv = "") {
  config::ProviderEntry e;
  e.name = std::move(name);
  e.kind = "openai";
  e.base_url = std::move(baseURL);
  e.api_key_env = std::move(keyEnv);
  return e;
}

// Builds a new resolver on each call, so a test can write the credentials file between two calls
// and see the difference. The local resolver owns the object behind the raw pointer, which must
// live until the view is built.
ProviderView viewOf(const config::ProviderEntry& e, std::string_view revision = "missing") {
  auto resolver = config::NewCredentialResolverForRoot(".");
  return providerViewFromEntryForRootWithResolverAndCredentials(false, false, ".", resolver.get(),
                                                                revision, e);
}

// ---- model lists and access edits ----

TEST(ProviderModelListsTest, Helpers) {
  // Names are trimmed before duplicates are looked for, so " a " and "a" leave one "a". Blank
  // names go, and so do the embedding and speech models, which cannot chat.
  EXPECT_EQ(chatProviderModels({" a ", "a", "", "  ", "text-embedding-3-small", "b", "whisper-1"}),
            (List{"a", "b"}));
  EXPECT_EQ(chatProviderModels({}), List{});
  // Candidates filtered the same way, kept only when listed exactly, in the candidates' order.
  EXPECT_EQ(providerVisionModels({"a", "b", "c"}, {"c", " a ", "B", "zzz", "c"}), (List{"c", "a"}));

  struct DefaultCase {
    std::string def;
    List models;
    std::string want;
  };
  // A wanted default survives, trimmed, only if the list has it: " b " gives "b". Otherwise the
  // first model is taken, so "zzz" gives "a", and an empty list gives an empty default.
  for (const DefaultCase& c : std::vector<DefaultCase>{
           {" b ", {"a", "b"}, "b"}, {"zzz", {"a", "b"}, "a"}, {"", {"a"}, "a"}, {"x", {}, ""}}) {
    EXPECT_EQ(providerDefaultForModels(c.def, c.models), c.want) << c.def;
  }
  // Case and outer spaces are ignored, but an unknown word such as "on" becomes empty and is not
  // passed through.
  for (const auto& [in, want] :
       std::vector<std::pair<std::string, std::string>>{{" Enabled ", "enabled"},
                                                        {"ADAPTIVE", "adaptive"},
                                                        {"disabled", "disabled"},
                                                        {"on", ""},
                                                        {"", ""}}) {
    EXPECT_EQ(providerThinkingForSettings(in), want) << in;
  }
}

TEST(ProviderModelListsTest, OverridesForViewAndSave) {
  // The stored map holds two keys that match listed models, one for a model no longer listed and
  // one that is blank after trimming.
  std::map<std::string, config::ProviderModelOverride> stored = {
      {"b", {.reasoning_protocol = "openai", .context_window = 4096}},
      {"a", {.supported_efforts = {"low", "high"}, .default_effort = "low", .vision = true}},
      {"gone", {.default_effort = "high"}},
      {"  ", {.default_effort = "high"}},
  };
  std::vector<ProviderModelOverrideView> view = providerModelOverridesForView(stored, {"a", "b"});
  ASSERT_EQ(view.size(), 2u);  // "gone" is not a listed model; the blank key is dropped
  EXPECT_EQ(view[0].Model, "a");
  EXPECT_EQ(view[0].SupportedEfforts, (List{"low", "high"}));
  // Vision is optional, with three states: unset, true and false. Comparing with an optional and
  // not a plain bool keeps unset apart from false.
  EXPECT_EQ(view[0].Vision, std::optional<bool>(true));
  EXPECT_EQ(view[1].Model, "b");
  EXPECT_EQ(view[1].ContextWindow, 4096);
  EXPECT_EQ(providerModelOverridesForView(stored, {}).size(), 3u);  // no list: every named key
  EXPECT_TRUE(providerModelOverridesForView({}, {"a"}).empty());

  std::vector<ProviderModelOverrideView> sent = {
      {.Model = " a ", .ReasoningProtocol = " anthropic ", .ContextWindow = -5},
      {.Model = "b", .DefaultEffort = "high"},
      {.Model = "b", .Vision = false},         // replaces the one before
      {.Model = "zzz", .DefaultEffort = "x"},  // not a listed model
      {.Model = "c", .ContextWindow = -1},     // nothing left: dropped
  };
  // Of five sent rows two remain. The row for "a" loses its spaces and its -5 becomes 0, yet the
  // protocol keeps it alive; "c" has nothing but -1, so it becomes 0 and the row is empty.
  auto saved = providerModelOverridesForSave(sent, {"a", "b", "c"});
  ASSERT_TRUE(saved.has_value());
  ASSERT_EQ(saved->size(), 2u);
  EXPECT_EQ(saved->at("a").reasoning_protocol, "anthropic");
  EXPECT_EQ(saved->at("a").context_window, 0);
  // The later row for "b" replaces the earlier one whole. If the two were merged, "high" would
  // still be here.
  EXPECT_EQ(saved->at("b").default_effort, "");
  EXPECT_EQ(saved->at("b").vision, std::optional<bool>(false));
  // When no row has anything to store, the result is an absent value and not an empty map.
  EXPECT_EQ(providerModelOverridesForSave({{.Model = "c"}}, {}), std::nullopt);
}

TEST(ProviderAccessTest, AddAndRemove) {
  config::Config cfg;
  addProviderAccess(cfg, {});
  EXPECT_FALSE(cfg.desktop.provider_access.has_value());  // absent (every provider) stays so
  // Adding a real name turns the absent list into a present one. From here on access is limited to
  // the names it holds, so "a" and "b" are now the whole list.
  addProviderAccess(cfg, {"a", " a ", "", "b"});
  EXPECT_EQ(cfg.desktop.provider_access, (List{"a", "b"}));
  // Pushed straight into the list to get an untrimmed name in, as a hand-edited config could have.
  // Comparison trims both sides, but the stored spelling is left alone.
  cfg.desktop.provider_access->push_back(" c ");
  addProviderAccess(cfg, {"c"});  // already there once trimmed
  EXPECT_EQ(cfg.desktop.provider_access, (List{"a", "b", " c "}));
  // Blank names match nothing, so removing them leaves all three entries in place.
  removeProviderAccess(cfg, {"", " "});
  EXPECT_EQ(cfg.desktop.provider_access->size(), 3u);
  // " a " removes "a" because the argument is trimmed too. The unknown "zzz" is ignored, and " c "
  // keeps its spaces since it is not touched.
  removeProviderAccess(cfg, {" a ", "zzz"});
  EXPECT_EQ(cfg.desktop.provider_access, (List{"b", " c "}));
  EXPECT_EQ(providerAccessSet({" x ", "", "x", "y"}), (std::set<std::string>{"x", "y"}));
}

// ---- URLs and comparisons ----

TEST(ProviderURLTest, Normalize) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"   ", ""},
      {" HTTPS://API.Example.COM/v1/ ", "https://api.example.com/v1"},
      {"https://api.example.com/V1", "https://api.example.com/V1"},  // the path keeps its case
      {"https://h.example/v1?x=1#frag", "https://h.example/v1"},
      {"https://h.example/", "https://h.example"},
      {"https://h.example:8443//", "https://h.example:8443"},
      {"http://[::1]:8080/v1/", "http://[::1]:8080/v1"},
      {"api.example.com/v1//", "api.example.com/v1"},  // no scheme: trimmed text
      {"not a url/", "not a url"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeProviderURL(in), want) << in;
  // The first occurrence fixes the position: " a" is trimmed and kept, the later "a " is its
  // duplicate, and the blanks vanish.
  EXPECT_EQ(uniqueNonEmptyStrings({" a", "", "a ", "b", " "}), (List{"a", "b"}));
}

TEST(ProviderOfficialTest, TemplateHostAndKind) {
  // The id is matched without regard to case or outer spaces, and the "-official" ending is
  // accepted. The second argument is a language tag that selects the price currency: "zh-TW" gives
  // yuan and "fr" below gives dollars.
  auto tmpl = officialProviderTemplate(" OrcaLume-Official ", "zh-TW");
  ASSERT_TRUE(tmpl.has_value()) << tmpl.error().Message();
  ASSERT_EQ(tmpl->entries.size(), 1u);
  const config::ProviderEntry& e = tmpl->entries[0];
  EXPECT_EQ(tmpl->keyEnv, "ORCALUME_API_KEY");
  EXPECT_EQ(e.name, "orcalume");
  EXPECT_EQ(e.default_model, "orcalume-v4-flash");
  EXPECT_EQ(e.models, (List{"orcalume-v4-flash", "orcalume-v4-pro"}));
  EXPECT_EQ(e.context_window, 1000000);
  EXPECT_EQ(e.prices.at("orcalume-v4-pro").Currency, "¥");
  EXPECT_EQ(
      officialProviderTemplate("orcalume", "fr")->entries[0].prices.at("orcalume-v4-pro").Currency,
      "$");
  // The balance address must be on the same host as the API address.
  EXPECT_EQ(officialProviderHost(e.balance_url), officialProviderHost(e.base_url));
  EXPECT_EQ(officialProviderKindFromEntry(e), "orcalume");

  // Sharing a prefix with a known id is not enough. The message quotes the id as it was given.
  auto unknown = officialProviderTemplate("orcalume-pro", "");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Message(), "unknown official provider template \"orcalume-pro\"");

  // The host comes back lowercased, without port or path. Text from which no host can be read
  // gives an empty string and not an error.
  EXPECT_EQ(officialProviderHost(" HTTPS://API.Example.COM:8443/v1 "), "api.example.com");
  EXPECT_EQ(officialProviderHost("::nope"), "");

  // A user's own "orcalume" elsewhere is not official and not counted as added.
  config::Config cfg;
  cfg.providers = {entry("orcalume", "https://proxy.example/v1", "K")};
  cfg.desktop.provider_access = List{"orcalume"};
  EXPECT_EQ(officialProviderKindFromEntry(cfg.providers[0]), "");
  EXPECT_TRUE(officialProviderAddedSet(&cfg).empty());
  // The template's own entry is on the vendor's host, so renaming the copy below changes the name
  // alone and leaves the address official.
  cfg.providers.push_back(e);
  cfg.providers[1].name = "orcalume-flash";  // an official name on the vendor's host
  cfg.desktop.provider_access = List{" orcalume-flash "};
  // The set holds the kind, "orcalume", and not the entry's name, "orcalume-flash". The access
  // name is trimmed before it is matched.
  EXPECT_EQ(officialProviderAddedSet(&cfg), (std::set<std::string>{"orcalume"}));
  EXPECT_TRUE(officialProviderAddedSet(nullptr).empty());
}

// ---- preset status ----

TEST(ProviderPresetStatusTest, Classify) {
  // Held by value, so that the reference pe below stays valid for the whole test. The assertion
  // after it guards the access to Entries[0].
  const config::ProviderPreset preset = config::CuratedProviderPreset("kimi-cn").first;
  ASSERT_EQ(preset.Entries.size(), 1u);
  const config::ProviderEntry& pe = preset.Entries[0];
  const std::string id = preset.ID;

  config::ProviderEntry exact = pe;
  // Differs from the preset in address and carries no preset id, so nothing but the name ties it
  // to the preset.
  config::ProviderEntry elsewhere = pe;
  elsewhere.base_url = "https://proxy.example/v1";
  elsewhere.preset_id.clear();
  config::ProviderEntry modified = elsewhere;
  // The spaces check that a preset id is trimmed before it is compared.
  modified.preset_id = " " + id + " ";
  config::ProviderEntry otherPreset = pe;
  otherPreset.preset_id = "kimi-global";
  config::ProviderEntry lookalike = pe;  // another name, the same core
  lookalike.name = "mine";
  lookalike.preset_id.clear();
  // The kind in other letter case must still count as the same core, just as the rewritten address
  // below must.
  lookalike.kind = "OpenAI";
  {
    // Scheme and host in capitals, a trailing "/": the same address.
    const size_t path = pe.base_url.find('/', pe.base_url.find("//") + 2);
    // The search for "/" starts two characters past "//", so it finds the start of the path and
    // not the slashes of the scheme. Only the part before it is put in capitals, since the case of
    // a path matters. With no path, substr(0, npos) takes the whole address and nothing is
    // appended but the final slash.
    lookalike.base_url = base::ToUpperASCII(pe.base_url.substr(0, path)) +
                         (path == std::string::npos ? "" : pe.base_url.substr(path)) + "/";
  }
  config::ProviderEntry sameIDElsewhere = elsewhere;
  sameIDElsewhere.name = "mine";
  sameIDElsewhere.preset_id = id;
  config::ProviderEntry unrelated = entry("mine", "https://other.example/v1", "OTHER");
  config::ProviderEntry noPresetID = pe;
  noPresetID.preset_id.clear();  // an older install: the core decides

  struct Case {
    std::string what;
    std::vector<config::ProviderEntry> configured;
    std::string status;
    List names;
  };
  // With the same name, the preset id decides between a modified install and a conflict. With
  // another name, either the same core or the same preset id is enough for "similar_existing".
  const std::vector<Case> cases = {
      {"nothing configured", {}, "available", {}},
      {"unrelated", {unrelated}, "available", {}},
      {"installed", {exact}, "installed", {pe.name}},
      {"installed without preset id", {noPresetID}, "installed", {pe.name}},
      {"same name elsewhere", {elsewhere}, "name_conflict", {pe.name}},
      {"same name, this preset's id", {modified}, "installed_modified", {pe.name}},
      {"same name, another preset's id", {otherPreset}, "name_conflict", {pe.name}},
      {"other name, same core", {unrelated, lookalike}, "similar_existing", {"mine"}},
      {"other name, this preset's id", {sameIDElsewhere}, "similar_existing", {"mine"}},
  };
  for (const Case& c : cases) {
    config::Config cfg;
    cfg.providers = c.configured;
    // The names returned are those of the configured entries behind the status. For the lookalike
    // case that is "mine" alone, even though the unrelated entry shares that name and comes first
    // in the config.
    auto [status, names] = classifyProviderPresetStatus(&cfg, id, preset.Entries);
    EXPECT_EQ(status, c.status) << c.what;
    EXPECT_EQ(names, c.names) << c.what;
  }
  // A null config is read like an empty one, so every provider of the preset can still be
  // installed.
  auto [status, names] = classifyProviderPresetStatus(nullptr, id, preset.Entries);
  EXPECT_EQ(status, "available");
  EXPECT_TRUE(names.empty());
}

TEST(ProviderPresetStatusTest, ConflictOutranksInstalled) {
  config::ProviderEntry a = entry("pa", "https://a.example/v1", "PK");
  config::ProviderEntry b = entry("pb", "https://b.example/v1", "PK");
  a.preset_id = b.preset_id = "pair";
  config::Config cfg;
  // The preset has two entries. "pa" is configured exactly and would count as installed, but "pb"
  // is taken by an entry at another address with no preset id. The conflict decides the status,
  // and only "pb" is reported.
  cfg.providers = {a, entry("pb", "https://elsewhere.example/v1", "PK")};
  auto [status, names] = classifyProviderPresetStatus(&cfg, "pair", {a, b});
  EXPECT_EQ(status, "name_conflict");
  EXPECT_EQ(names, List{"pb"});
}

TEST(ProviderPresetStatusTest, PresetViews) {
  config::ProviderPreset kimi = config::CuratedProviderPreset("kimi-cn").first;
  config::Config cfg;
  // One preset is configured from its own entry, so the loop below can tell it from the rest by
  // id.
  cfg.providers = {kimi.Entries[0]};
  auto resolver = config::NewCredentialResolverForRoot(".");
  const std::vector<ProviderPresetView> views =
      providerPresetViewsForRootWithResolver(&cfg, ".", resolver.get());
  // The count, with the first and last ids, pins the size and order of the preset list. Adding a
  // preset means changing this number here and in the settings tests further down.
  ASSERT_EQ(views.size(), 43u);
  EXPECT_EQ(views.front().ID, "orcalume-responses");
  EXPECT_EQ(views.back().ID, "ollama-cloud");
  for (const ProviderPresetView& v : views) {
    SCOPED_TRACE(v.ID);
    EXPECT_FALSE(v.KeyEnv.empty());
    EXPECT_FALSE(v.ProviderNames.empty());
    // The helper trims and removes blanks and duplicates, so an unchanged result shows that the
    // lists were tidy already.
    EXPECT_EQ(uniqueNonEmptyStrings(v.Models), v.Models);
    EXPECT_EQ(v.Added, v.ID == "kimi-cn");
    EXPECT_EQ(v.Status, v.ID == "kimi-cn" ? "installed" : "available");
    EXPECT_TRUE(v.RequiresKey);
    // Since each preset needs a key, being configured comes down to having one. Comparing the two
    // fields avoids assuming which keys the environment holds.
    EXPECT_EQ(v.Configured, v.KeySet);
  }
  // Both the config and the resolver may be null; the views are then still built, and each reports
  // "available".
  for (const ProviderPresetView& v :
       providerPresetViewsForRootWithResolver(nullptr, ".", nullptr)) {
    EXPECT_EQ(v.Status, "available") << v.ID;
  }
}

// ---- views against a credentials file ----

class ProviderViewTest : public config::testenv::LoadEnvTest {};

TEST_F(ProviderViewTest, ViewOfEntry) {
  config::ProviderEntry single = entry("solo", "https://api.example.com/v1", "SOLO_KEY");
  // The single model field is used when there is no models list. It becomes a list of one and also
  // the default.
  single.model = "x";
  ProviderView v = viewOf(single);
  EXPECT_EQ(v.Models, List{"x"});
  EXPECT_EQ(v.Default, "x");
  EXPECT_TRUE(v.RequiresKey);
  // The variable has a name but no value yet, so the view needs a key, has none and reports no
  // source for it.
  EXPECT_FALSE(v.KeySet);
  EXPECT_FALSE(v.Configured);
  EXPECT_TRUE(v.KeySource.empty());

  // Only the file changes here, not the entry. The second view must pick the key up and name the
  // file it came from.
  Write(paths::UserCredentialsPath(), "SOLO_KEY=sk-1\n");
  v = viewOf(single);
  EXPECT_TRUE(v.KeySet);
  EXPECT_TRUE(v.Configured);
  EXPECT_FALSE(v.KeySource.empty());
  EXPECT_EQ(v.KeySourcePath, paths::UserCredentialsPath());

  // A loopback address needs no key, so the provider counts as configured both with no variable
  // named and with one named but never set.
  for (const std::string& keyEnv : {std::string(), std::string("LOCAL_KEY")}) {
    ProviderView local = viewOf(entry("local", "http://127.0.0.1:11434/v1", keyEnv));
    EXPECT_FALSE(local.RequiresKey) << keyEnv;
    EXPECT_TRUE(local.Configured) << keyEnv;
  }

  config::ProviderEntry rich = entry("rich", "https://api.example.com/v1", "RICH_KEY");
  // The embedding model is filtered out of the view, and what refers to it must go too. This
  // leaves "a" and "b", with "a" as the default because no default is set.
  rich.models = {"a", "text-embedding-3-large", "b"};
  // "zzz" is not among the models, so only "b" reaches the view.
  rich.vision_models = List{"b", "zzz"};
  rich.thinking = " Adaptive ";
  rich.model_overrides = {{"a", {.default_effort = "high"}}, {"text-embedding-3-large", {}}};
  v = viewOf(rich);
  EXPECT_EQ(v.Models, (List{"a", "b"}));
  EXPECT_EQ(v.Default, "a");
  EXPECT_EQ(v.VisionModels, List{"b"});
  EXPECT_TRUE(v.VisionModelsConfigured);
  EXPECT_EQ(v.Thinking, "adaptive");
  ASSERT_EQ(v.ModelOverrides.size(), 1u);
  EXPECT_EQ(v.ModelOverrides[0].Model, "a");
  // The provider-wide flag outweighs the list: all chat models now count as vision models, not
  // just "b".
  rich.vision = true;
  EXPECT_EQ(viewOf(rich).VisionModels, (List{"a", "b"}));
  rich.vision = false;
  // Resetting the optional means no list is stored, which VisionModelsConfigured reports. An empty
  // list alone could not tell that from a list the user had emptied.
  rich.vision_models.reset();
  v = viewOf(rich);
  EXPECT_TRUE(v.VisionModels.empty());
  EXPECT_FALSE(v.VisionModelsConfigured);
}

TEST_F(ProviderViewTest, CatalogFingerprint) {
  config::ProviderEntry base = entry("p", "https://api.example.com/v1", "P_KEY");
  base.models = {"a", "b"};
  base.headers = {{"X-A", "1"}, {"X-B", "2"}};
  // The baseline that every edited copy is compared with. The same input must give the same value
  // again, or a stored fingerprint could not be compared later.
  const std::string fp = providerModelCatalogFingerprintForCredentials("missing", base);
  ASSERT_EQ(fp.size(), 64u);
  EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(providerModelCatalogFingerprintForCredentials("missing", base), fp);

  using Edit = std::function<void(config::ProviderEntry&)>;
  // Edits to these fields must not alter the fingerprint, so changing a price or an effort does
  // not make a model catalog look out of date.
  const std::vector<std::pair<std::string, Edit>> kept = {
      {"chat_url", [](auto& e) { e.chat_url = "https://api.example.com/chat"; }},
      {"thinking", [](auto& e) { e.thinking = "enabled"; }},
      {"efforts", [](auto& e) { e.supported_efforts = {"low"}; }},
      {"prices",
       [](auto& e) {
         e.prices["a"] = {1, 2, 3, "$"};
       }},
      {"overrides", [](auto& e) { e.model_overrides["a"] = {.default_effort = "low"}; }},
  };
  for (const auto& [what, edit] : kept) {
    // Each edit starts from a fresh copy of the baseline. Sharing one entry would let an earlier
    // edit hide that a later one has no effect.
    config::ProviderEntry e = base;
    edit(e);
    EXPECT_EQ(providerModelCatalogFingerprintForCredentials("missing", e), fp) << what;
  }
  // These fields count, and they count as stored. A trailing space, a different model order or an
  // embedding model that the view would filter out each give a new value.
  const std::vector<std::pair<std::string, Edit>> changed = {
      {"name", [](auto& e) { e.name = "q"; }},
      {"kind", [](auto& e) { e.kind = "anthropic"; }},
      {"base_url untrimmed", [](auto& e) { e.base_url += " "; }},
      {"models_url", [](auto& e) { e.models_url = "https://api.example.com/models"; }},
      {"api_key_env", [](auto& e) { e.api_key_env = "Q_KEY"; }},
      {"auth_header", [](auto& e) { e.auth_header = true; }},
      {"header value", [](auto& e) { e.headers["X-B"] = "3"; }},
      {"header values swapped",
       [](auto& e) {
         // The same names and the same values, paired the other way round, so the link between
         // name and value must count too.
         e.headers = {{"X-A", "2"}, {"X-B", "1"}};
       }},
      {"model", [](auto& e) { e.model = "a"; }},
      {"embedding model added", [](auto& e) { e.models.push_back("text-embedding-3-small"); }},
      {"models reordered",
       [](auto& e) {
         e.models = {"b", "a"};
       }},
      {"default", [](auto& e) { e.default_model = "b"; }},
      {"vision", [](auto& e) { e.vision = true; }},
      {"empty vision list", [](auto& e) { e.vision_models = List{""}; }},
      // Length prefixes keep neighbouring fields apart.
      {"name/kind boundary",
       [](auto& e) {
         // Name and kind run together read "popenai" in both entries. Only the lengths, 1 and 6
         // against 7 and 0, tell them apart.
         e.name = "popenai";
         e.kind = "";
       }},
  };
  for (const auto& [what, edit] : changed) {
    config::ProviderEntry e = base;
    edit(e);
    EXPECT_NE(providerModelCatalogFingerprintForCredentials("missing", e), fp) << what;
  }
  // The entry is unchanged here. The credentials revision alone must change the result.
  EXPECT_NE(providerModelCatalogFingerprintForCredentials("sha256:00", base), fp);
}

// ---- JSON ----

TEST(ProviderViewJSONTest, KeysInOrderAndNeverNull) {
  // A default view shows the keys that are written even when empty. The two key source fields are
  // not among them, since they are left out while empty.
  const base::Json empty = ToJson(ProviderView{});
  EXPECT_EQ(keysOf(empty), (List{"name",
                                 "builtIn",
                                 "added",
                                 "kind",
                                 "baseUrl",
                                 "chatUrl",
                                 "models",
                                 "visionModels",
                                 "visionModelsConfigured",
                                 "modelsUrl",
                                 "default",
                                 "apiKeyEnv",
                                 "headers",
                                 "extraBody",
                                 "authHeader",
                                 "keySet",
                                 "requiresKey",
                                 "configured",
                                 "balanceUrl",
                                 "contextWindow",
                                 "reasoningProtocol",
                                 "thinking",
                                 "supportedEfforts",
                                 "defaultEffort",
                                 "modelOverrides",
                                 "modelCatalogFingerprint"}));
  // Empty lists must come out as [] and not null, so that a reader can loop over them without a
  // check.
  for (const char* key : {"models", "visionModels", "supportedEfforts", "modelOverrides"}) {
    EXPECT_TRUE(empty.at(key).is_array()) << key;
  }
  EXPECT_TRUE(empty.at("headers").is_object());
  ProviderView nullBody;
  // A null body is a value the field can hold, so the writer has to turn it into an empty object.
  nullBody.ExtraBody = nullptr;
  EXPECT_TRUE(ToJson(nullBody).at("extraBody").is_object());

  ProviderView full;
  full.KeySource = "Kestovan credentials";
  full.KeySourcePath = "/h/.env";
  full.ModelOverrides = {{.Model = "a"}, {.Model = "b", .Vision = true, .ContextWindow = 8}};
  const base::Json j = ToJson(full);
  EXPECT_EQ(j.at("keySource"), "Kestovan credentials");
  // In the empty view "configured" has index 17 and "balanceUrl" index 18. The two source keys go
  // in between, which moves "balanceUrl" to 20.
  EXPECT_EQ(keysOf(j)[18], "keySource");
  EXPECT_EQ(keysOf(j)[19], "keySourcePath");
  // A context window of 0 is left out, while an unset vision is still written, as null. A reader
  // can thus tell "not set" from false.
  EXPECT_EQ(keysOf(j.at("modelOverrides")[0]),
            (List{"model", "reasoningProtocol", "thinking", "supportedEfforts", "defaultEffort",
                  "vision"}));
  EXPECT_TRUE(j.at("modelOverrides")[0].at("vision").is_null());
  EXPECT_EQ(j.at("modelOverrides")[1].at("contextWindow"), 8);

  EXPECT_EQ(keysOf(ToJson(ProviderPresetView{})),
            (List{"id", "label", "description", "keyEnv", "providerNames", "models", "added",
                  "status", "statusProviderNames", "keySet", "requiresKey", "configured"}));
  ProviderPresetView preset;
  // Only the path is set, which shows that the two source keys are left out independently of each
  // other.
  preset.KeySourcePath = "/h/.env";
  EXPECT_EQ(keysOf(ToJson(preset)).back(), "keySourcePath");
  EXPECT_EQ(keysOf(ToJson(ProviderModelCatalogUpdate{})),
            (List{"name", "expectedFingerprint", "models", "default", "visionModels"}));
  EXPECT_TRUE(ToJson(ProviderModelCatalogUpdate{}).at("visionModels").is_array());
}

TEST(ProviderViewJSONTest, FromJson) {
  ProviderView v;
  v.Name = "p";
  v.Models = {"a", "b"};
  v.Headers = {{"X", "1"}};
  v.ExtraBody = base::Json{{"n", 1}};
  v.ContextWindow = 128000;
  v.AuthHeader = true;
  v.ModelOverrides = {{.Model = "a", .Vision = false, .ContextWindow = 9}};
  auto back = ProviderViewFromJson(ToJson(v));
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  // Compared as JSON, so the round trip covers the fields that ToJson writes and no others.
  EXPECT_EQ(ToJson(*back), ToJson(v));

  // A null list is read as an empty one, and missing keys keep their defaults, so a partial object
  // is accepted.
  auto sparse = ProviderViewFromJson(base::Json{{"name", "q"}, {"models", nullptr}});
  ASSERT_TRUE(sparse.has_value());
  EXPECT_EQ(sparse->Name, "q");
  EXPECT_TRUE(sparse->Models.empty());
  EXPECT_TRUE(sparse->ExtraBody.is_object());

  // A wrong type is refused and not converted: 1.5 is not rounded to an integer, "yes" is not read
  // as true, and a header value must be a string.
  for (const auto& [key, bad] : std::vector<std::pair<std::string, base::Json>>{
           {"models", "a"},
           {"headers", base::Json{{"X", 1}}},
           {"contextWindow", 1.5},
           {"extraBody", base::Json::array()},
           {"authHeader", "yes"},
           {"modelOverrides", base::Json::array({base::Json{{"vision", "no"}}})}}) {
    auto r = ProviderViewFromJson(base::Json{{key, bad}});
    ASSERT_FALSE(r.has_value()) << key;
    // The message must name the field at fault. For an override that is the inner "vision" and not
    // the list around it.
    EXPECT_NE(r.error().Message().find(key == "modelOverrides" ? "vision" : key), std::string::npos)
        << r.error().Message();
  }
  auto update = ProviderModelCatalogUpdateFromJson(
      base::Json{{"name", "p"}, {"expectedFingerprint", "ab"}, {"models", {"a"}}});
  ASSERT_TRUE(update.has_value());
  EXPECT_EQ(update->Models, List{"a"});
  EXPECT_FALSE(ProviderModelCatalogUpdateFromJson(base::Json{{"default", 3}}).has_value());
}

// ---- the settings page ----

class SettingsViewTest : public testing::AppTest {};

TEST_F(SettingsViewTest, ProviderLists) {
  // Three cases in one config: an official name on its own host, a custom provider, and an
  // official name on a foreign host. Only the first two are in provider_access.
  WriteUserConfig(
      "default_model = \"orcalume/orcalume-v4-flash\"\n\n"
      "[desktop]\ncurrency = \"cny\"\nprovider_access = [\"orcalume\", \"mine\"]\n\n"
      "[[providers]]\nname = \"orcalume\"\nkind = \"openai\"\n"
      "base_url = \"https://api.orcalume.com\"\nmodels = [\"orcalume-v4-flash\"]\n"
      "api_key_env = \"ORCALUME_API_KEY\"\n\n"
      "[[providers]]\nname = \"mine\"\nkind = \"openai\"\nbase_url = \"https://proxy.example/v1\"\n"
      "model = \"m\"\napi_key_env = \"MINE_KEY\"\n\n"
      "[[providers]]\nname = \"orcalume-flash\"\nkind = \"openai\"\n"
      "base_url = \"https://elsewhere.example\"\nmodel = \"f\"\napi_key_env = \"F_KEY\"\n");
  // Only "mine" gets a key here.
  Write(paths::UserCredentialsPath(), "MINE_KEY=sk-1\n");

  const SettingsView view = app_->Settings();
  EXPECT_EQ(view.DefaultModel, "orcalume/orcalume-v4-flash");
  // The config has "cny"; the view reports the currency code in capitals.
  EXPECT_EQ(view.DesktopCurrency, "CNY");
  ASSERT_EQ(view.Providers.size(), 3u);
  EXPECT_EQ(view.Providers[0].Name, "orcalume");
  EXPECT_TRUE(view.Providers[0].BuiltIn);
  EXPECT_TRUE(view.Providers[0].Added);
  EXPECT_FALSE(view.Providers[1].BuiltIn);
  EXPECT_TRUE(view.Providers[1].Added);
  EXPECT_TRUE(view.Providers[1].KeySet);
  EXPECT_FALSE(view.Providers[2].BuiltIn);  // an official name on another host
  EXPECT_FALSE(view.Providers[2].Added);
  ASSERT_EQ(view.OfficialProviders.size(), 1u);
  EXPECT_TRUE(view.OfficialProviders[0].BuiltIn);
  EXPECT_TRUE(view.OfficialProviders[0].Added);
  // These models come from the official template and not from the user's entry, which lists just
  // one of the two.
  EXPECT_EQ(view.OfficialProviders[0].Models, (List{"orcalume-v4-flash", "orcalume-v4-pro"}));
  EXPECT_EQ(view.ProviderPresets.size(), 43u);

  const base::Json j = ToJson(view);
  EXPECT_EQ(j.at("providers").size(), 3u);
  EXPECT_EQ(j.at("officialProviders").size(), 1u);
  EXPECT_EQ(j.at("providerPresets").size(), 43u);
  EXPECT_EQ(j.at("desktopCurrency"), "CNY");

  // A stored key changes every fingerprint; a second view without a change keeps them.
  EXPECT_EQ(app_->Settings().Providers[2].ModelCatalogFingerprint,
            view.Providers[2].ModelCatalogFingerprint);
  // Providers[2] reads F_KEY, which this write does not touch. Its fingerprint changes all the
  // same, because the revision covers the stored credentials as a whole and not one provider's
  // key.
  Write(paths::UserCredentialsPath(), "MINE_KEY=sk-2\n");
  EXPECT_NE(app_->Settings().Providers[2].ModelCatalogFingerprint,
            view.Providers[2].ModelCatalogFingerprint);
}

TEST_F(SettingsViewTest, HeadersFingerprintedInKeyOrder) {
  // Rewrites the config and builds the settings view anew on each call. If no provider was loaded
  // it returns an empty string, so a failed load cannot index into an empty list.
  auto fingerprintFor = [&](const std::string& headers) {
    WriteUserConfig(
        "[[providers]]\nname = \"p\"\nkind = \"openai\"\n"
        "base_url = \"https://api.example.com/v1\"\nmodel = \"m\"\n"
        "headers = { " +
        headers + " }\n");
    const SettingsView view = app_->Settings();
    return view.Providers.empty() ? std::string() : view.Providers[0].ModelCatalogFingerprint;
  };
  const std::string ab = fingerprintFor("\"X-A\" = \"1\", \"X-B\" = \"2\"");
  // Must stop the test when it fails: two failed loads would both give an empty string, and the
  // equality check below would then pass without having compared any headers.
  ASSERT_EQ(ab.size(), 64u);
  EXPECT_EQ(fingerprintFor("\"X-B\" = \"2\", \"X-A\" = \"1\""), ab);
  // The same names with swapped values must differ, so sorting by key may not separate a value
  // from its name.
  EXPECT_NE(fingerprintFor("\"X-A\" = \"2\", \"X-B\" = \"1\""), ab);
}

TEST_F(SettingsViewTest, FallbackWhenTheFileCannotBeLoaded) {
  // An array that is never closed is invalid TOML, so the load fails and the view has to do
  // without the user's config.
  WriteUserConfig("default_model = [\n");
  const SettingsView view = app_->Settings();
  EXPECT_TRUE(view.Providers.empty());
  EXPECT_EQ(view.DefaultModel, "");
  // Official providers and presets do not depend on the user's file, so they are still offered,
  // with none marked as added.
  ASSERT_EQ(view.OfficialProviders.size(), 1u);
  EXPECT_FALSE(view.OfficialProviders[0].Added);
  ASSERT_EQ(view.ProviderPresets.size(), 43u);
  for (const ProviderPresetView& p : view.ProviderPresets) EXPECT_EQ(p.Status, "available");
  const base::Json j = ToJson(view);
  // Even on this path the empty list is written as an array and not as null.
  EXPECT_TRUE(j.at("providers").is_array());
}

}  // namespace
}  // namespace kestovan::desktop
