// Model references, provider usability, validation and new-session models. Runs in a temporary
// home so that keys come only from the credentials file the test writes.
#include "config/load/resolve.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/env.h"
#include "config/credentials/credential_sources.h"
#include "config/credentials_test_fixture.h"
#include "config/load/entry_testing.h"

namespace kestovan::config {
namespace {

using testing::Entry;

// Takes the entry by value, so the caller's own entry stays keyless. Setting the resolved key
// makes Configured hold without anything being written to the credentials file.
ProviderEntry Keyed(ProviderEntry e) {
  e.resolved_api_key = "sk-test";
  return e;
}

// Tests that expect a missing key, such as those naming D_KEY or LOCKED_KEY, rely on the fixture's
// home holding no credentials for those names.
class ResolveTest : public testing::CredentialsFixture {};

TEST_F(ResolveTest, ReferencesOfTheDefaultProviders) {
  const Config cfg = Default();
  auto flash = ResolveModel(&cfg, "orcalume-flash");
  ASSERT_TRUE(flash);
  EXPECT_EQ(flash->name, "orcalume-flash");
  EXPECT_EQ(flash->model, "orcalume-v4-flash");
  EXPECT_EQ(flash->price, cfg.providers[0].price);

  // No provider has this name, so the reference falls through to the search for a listed model id
  // and lands on orcalume-pro.
  auto pro = ResolveModel(&cfg, "orcalume-v4-pro");
  ASSERT_TRUE(pro);
  EXPECT_EQ(pro->name, "orcalume-pro");
  EXPECT_EQ(pro->model, "orcalume-v4-pro");

  // Once the part before the slash names a provider, that provider must list the model. The
  // reference is not retried on orcalume-pro, although that one serves it.
  EXPECT_FALSE(ResolveModel(&cfg, "orcalume-flash/orcalume-v4-pro"));
  EXPECT_FALSE(ResolveModel(&cfg, ""));
  EXPECT_FALSE(ResolveModel(nullptr, "orcalume-flash"));
}

TEST_F(ResolveTest, ResolutionOrderPricesAndCopies) {
  Config cfg;
  // The names overlap on purpose: "m1" is both a model of gw and a provider, and "zai-org" is both
  // a provider and the prefix of a model id of gw. The table below depends on these clashes to pin
  // the order of resolution.
  ProviderEntry gw = Entry("gw", "https://gw.example.com/v1", {"zai-org/glm-5.2", "m1", "m2"});
  // Deliberately not the first listed model, so a bare "gw" shows that default_model wins over
  // list order.
  gw.default_model = "m2";
  gw.price = provider::Pricing{1, 1, 1, "$"};
  gw.prices["m1"] = provider::Pricing{2, 2, 2, "$"};
  ProviderEntry named_like_model = Entry("m1", "https://other.example.com", {"x"});
  ProviderEntry zai = Entry("zai-org", "https://z.example.com", {"glm-4"});
  cfg.providers = {gw, named_like_model, zai};

  struct {
    const char* ref;
    const char* provider;  // null: does not resolve
    const char* model;
  } cases[] = {
      {"gw/m1", "gw", "m1"},
      {"gw", "gw", "m2"},                            // the provider's default
      {"zai-org/glm-5.2", "gw", "zai-org/glm-5.2"},  // a listed id, though "zai-org" is a name
      {"zai-org/glm-4", "zai-org", "glm-4"},
      {"m1", "m1", "x"},  // a provider name wins over another provider's model
      {"m2", "gw", "m2"},
      {"gw/M1", nullptr, nullptr},
      {" gw", nullptr, nullptr},
      {"nobody/m1", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto e = ResolveModel(&cfg, c.ref);
    if (c.provider == nullptr) {
      EXPECT_FALSE(e) << c.ref;
      continue;
    }
    // Must be an ASSERT, because the next lines dereference the optional. A failure here ends the
    // whole test, so later rows do not run.
    ASSERT_TRUE(e) << c.ref;
    EXPECT_EQ(e->name, c.provider) << c.ref;
    EXPECT_EQ(e->model, c.model) << c.ref;
  }

  // m1 has its own row in `prices`, while m2 has none and falls back to the provider-wide price.
  auto m1 = ResolveModel(&cfg, "gw/m1");
  auto m2 = ResolveModel(&cfg, "gw/m2");
  EXPECT_EQ(m1->price, gw.prices["m1"]);
  EXPECT_EQ(m2->price, gw.price);
  // The stored entries are untouched.
  m1->models.clear();
  // The local gw was copied into cfg, so comparing the two catches a write to the stored entry
  // made either during resolution or through the returned copy.
  EXPECT_EQ(cfg.providers[0], gw);

  // Comparing addresses shows that Provider hands out the stored entry itself, unlike
  // ResolveModel. Its name match is case-sensitive.
  EXPECT_EQ(Provider(&cfg, "gw"), &cfg.providers[0]);
  EXPECT_EQ(Provider(&cfg, "GW"), nullptr);
}

TEST_F(ResolveTest, ModelOverridesApplyToTheChosenModel) {
  ProviderEntry e = Entry("glm", "https://open.bigmodel.cn/api/paas/v4", {"glm-5", "glm-4.7"});
  e.reasoning_protocol = "orcalume";
  e.supported_efforts = {"enabled", "disabled"};
  e.default_effort = "enabled";
  e.context_window = 128000;
  ProviderModelOverride glm5;
  glm5.reasoning_protocol = "openai";
  // The efforts change but no default effort is given. The provider's "enabled" is not among "low"
  // and "high", so it must not survive next to the new list.
  glm5.supported_efforts = {"low", "high"};
  // An explicit false differs from an unset value: it reaches the result as false, whereas
  // glm-4.7, which leaves vision unset, keeps nullopt.
  glm5.vision = false;
  glm5.context_window = 202752;
  // Padding and case both differ from the listed "glm-5", so this key is found only by the second,
  // trimmed and case-insensitive lookup.
  e.model_overrides[" GLM-5 "] = glm5;
  ProviderModelOverride glm47;
  // Only one field is set, so the protocol, efforts and context window of glm-4.7 must still be
  // the provider's own. This shows that an override is merged field by field.
  glm47.default_effort = "disabled";
  e.model_overrides["glm-4.7"] = glm47;
  Config cfg;
  cfg.providers = {e};

  auto r = ResolveModel(&cfg, "glm/glm-5");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reasoning_protocol, "openai");
  EXPECT_EQ(r->supported_efforts, (StringList{"low", "high"}));
  EXPECT_EQ(r->default_effort, "");  // replaced with the efforts, even when empty
  EXPECT_EQ(r->model_vision_override, false);
  EXPECT_EQ(r->context_window, 202752);

  auto r47 = ResolveModel(&cfg, "glm-4.7");
  ASSERT_TRUE(r47);
  EXPECT_EQ(r47->reasoning_protocol, "orcalume");
  EXPECT_EQ(r47->supported_efforts, e.supported_efforts);
  EXPECT_EQ(r47->default_effort, "disabled");
  EXPECT_EQ(r47->model_vision_override, std::nullopt);
  EXPECT_EQ(r47->context_window, 128000);
}

TEST_F(ResolveTest, KeyRequirementAndUsability) {
  struct {
    const char* base_url;
    const char* key_env;
    bool requires_key;
  } cases[] = {
      {"http://localhost:11434/v1", "K", false},
      {"http://LOCALHOST/v1", "K", false},
      {"http://models.localhost:8080", "K", false},
      {"http://127.0.0.1:8080", "K", false},
      {"http://[::1]:8080/v1", "K", false},
      {"http://10.1.2.3/v1", "K", false},
      {"http://172.20.0.5/v1", "K", false},
      {"http://172.32.0.5/v1", "K", true},
      {"http://192.168.1.10/v1", "K", false},
      {"http://169.254.1.1/v1", "K", false},
      {"http://[fe80::1]/v1", "K", false},
      {"http://[fd00::5]/v1", "K", false},
      {"http://[::ffff:10.0.0.1]/v1", "K", false},
      {"https://api.example.com/v1", "K", true},
      {"https://localhost.example.com", "K", true},
      {"localhost:8080", "K", true},  // no scheme: no host
      {"http://bad host/", "K", true},
      {"https://gw.example.com/v1", "", false},
      {"http://localhost", " ", false},
      {"https://api.openai.com/v1", "", true},
      {"https://API.orcalume.com", "", true},
      {"https://api.minimaxi.com/v1", "", true},
      {"https://api.xiaomimimo.com/v1", "", true},
      {"https://token-plan-cn.xiaomimimo.com/v1", "", true},
      {"https://token-plan-sgp.xiaomimimo.com/v1", "", false},
  };
  for (const auto& c : cases) {
    ProviderEntry e = Entry("p", c.base_url, {"m"}, c.key_env);
    EXPECT_EQ(RequiresAPIKey(&e), c.requires_key) << c.base_url << " " << c.key_env;
    // No credentials exist for "K", so here usability is exactly the opposite of needing a key.
    EXPECT_EQ(Configured(&e), !c.requires_key) << c.base_url;
    // A resolved key makes each row usable, including the vendor hosts that have no `api_key_env`
    // to look up.
    const ProviderEntry keyed = Keyed(e);
    EXPECT_TRUE(Configured(&keyed)) << c.base_url;
  }
  EXPECT_FALSE(RequiresAPIKey(nullptr));
  EXPECT_FALSE(Configured(nullptr));
}

TEST_F(ResolveTest, KeysComeFromTheCredentialsFile) {
  Write(CredPath(), "GW_KEY=from-file\n");
  base::env::Set("ENV_ONLY_KEY", "from-env");
  ProviderEntry e = Entry("gw", "https://gw.example.com", {"m"}, "GW_KEY");
  EXPECT_EQ(APIKey(&e), "from-file");
  EXPECT_TRUE(Configured(&e));
  EXPECT_EQ(APIKeySourceLabel(&e), "Kestovan credentials (.env)");

  // A resolved key comes first.
  ProviderEntry resolved = e;
  // GW_KEY is still in the file, so this shows the resolved key winning over a competing value
  // rather than merely filling a gap.
  resolved.resolved_api_key = "resolved";
  resolved.api_key_source = {"credentials", CredPath(), ""};
  EXPECT_EQ(APIKey(&resolved), "resolved");
  EXPECT_EQ(APIKeySourceLabel(&resolved), "Kestovan credentials");

  // The process environment alone is no key.
  ProviderEntry env_only = Entry("env", "https://gw.example.com", {"m"}, "ENV_ONLY_KEY");
  EXPECT_EQ(APIKey(&env_only), "");
  EXPECT_FALSE(Configured(&env_only));
  EXPECT_EQ(APIKeySourceLabel(&env_only), "");

  // A key the load withheld from a project provider is not read from the file either.
  ProviderEntry withheld = e;
  // The entry still names GW_KEY and the file still holds it, so this marker alone keeps the key
  // back. Code that copies an entry and drops the source kind would bring the key back.
  withheld.api_key_source.Kind = std::string(CredentialSourceWithheld);
  EXPECT_EQ(APIKey(&withheld), "");
  EXPECT_FALSE(Configured(&withheld));
  EXPECT_EQ(APIKeySourceLabel(&withheld), "");

  // The setup wizard's probe takes the process value.
  ResolveAPIKeyFromProcessEnvForProbe(&env_only);
  EXPECT_EQ(APIKey(&env_only), "from-env");
  EXPECT_EQ(env_only.api_key_source, (CredentialSource{"environment", "", "setup prompt"}));
  EXPECT_EQ(APIKeySourceLabel(&env_only), "setup prompt");
}

TEST_F(ResolveTest, Validation) {
  Config cfg;
  ProviderEntry no_kind = Entry("nokind", "https://a.example.com", {"a"});
  // A blank kind counts as missing, just like an empty one.
  no_kind.kind = " ";
  ProviderEntry no_url = Entry("nourl", "", {"b"});
  // This name has no stored value either, so the row also shows that the name's form is checked
  // before the key is looked up; otherwise the message would be "missing env".
  ProviderEntry bad_env = Entry("badenv", "https://c.example.com", {"c"}, "glm-5.2");
  ProviderEntry missing = Entry("missing", "https://d.example.com", {"d"}, "D_KEY");
  // E_KEY has no value, yet validation passes because a loopback host needs no key.
  ProviderEntry local = Entry("local", "http://127.0.0.1:8000", {"e"}, "E_KEY");
  cfg.providers = {no_kind, no_url, bad_env,
                   missing, local,  Keyed(Entry("ok", "https://f", {"f"}, "F"))};

  // Messages quote the reference as typed, so "a" is not expanded to "nokind/a". The unknown-model
  // message lists providers in configuration order, including those that would fail validation
  // themselves.
  struct {
    const char* ref;
    const char* want;  // "" = valid
  } cases[] = {
      {"zzz", "unknown model \"zzz\" (configured: nokind, nourl, badenv, missing, local, ok)"},
      {"a", "provider \"a\": kind is required"},
      {"nourl/b", "provider \"nourl/b\": base_url is required"},
      {"c",
       "provider \"c\": api_key_env \"glm-5.2\" is invalid; use letters, numbers, and "
       "underscores, not a model name"},
      {"missing", "provider \"missing\": missing env D_KEY"},
      {"local", ""},
      {"ok/f", ""},
  };
  for (const auto& c : cases) {
    base::Error err = Validate(&cfg, c.ref);
    EXPECT_EQ(err.Message(), c.want) << c.ref;
  }

  Config two;
  two.providers = {Entry("a", "https://a", {"x"}), Entry("b", "https://b", {"y"})};
  EXPECT_EQ(Validate(&two, "gpt-9").Message(), "unknown model \"gpt-9\" (configured: a, b)");
}

TEST_F(ResolveTest, FallbackReferences) {
  Config cfg;
  ProviderEntry unusable = Entry("locked", "https://l.example.com", {"l1"}, "LOCKED_KEY");
  // Usable but without models. It stands before "open", so the fallback must step over it rather
  // than stop at the first usable provider.
  ProviderEntry empty = Keyed(Entry("empty", "https://e.example.com", {}, "E"));
  ProviderEntry usable = Keyed(Entry("open", "https://o.example.com", {"o1", "o2"}, "O"));
  // Makes the two fallback routes distinguishable: default_model "open/o1" yields o1, whereas the
  // search through providers yields this default, o2.
  usable.default_model = "o2";
  cfg.providers = {unusable, empty, usable};

  // `derived` is true even when default_model supplies the answer, because the requested reference
  // was not used. The padded " locked " resolves here, although ResolveModel itself rejects " gw".
  struct {
    const char* default_model;
    const char* ref;
    ModelChoice want;
  } cases[] = {
      {"", " locked ", {"locked/l1", false, true}},  // resolves, usable or not
      {"open/o1", "gone", {"open/o1", true, true}},
      {"locked", "gone", {"open/o2", true, true}},  // the default is not usable
      {"", "", {"open/o2", true, true}},
      {"open", "open", {"open/o2", false, true}},
  };
  for (const auto& c : cases) {
    cfg.default_model = c.default_model;
    EXPECT_EQ(ResolveModelWithFallback(&cfg, c.ref), c.want) << c.ref;
  }

  // With only a locked provider this fallback gives up, unlike the new-session search, which
  // accepts an unusable provider as a last resort.
  Config none;
  none.providers = {unusable};
  EXPECT_EQ(ResolveModelWithFallback(&none, "gone"), ModelChoice{});
  EXPECT_EQ(ResolveModelWithFallback(nullptr, "x"), ModelChoice{});
}

TEST_F(ResolveTest, NewSessionModel) {
  // Has a key but lists only speech models, so it is passed over although it comes first.
  ProviderEntry speech =
      Keyed(Entry("speech", "https://s.example.com", {"whisper-1", "tts-1"}, "S"));
  // Has no key and lists its chat model second, so a result of "l-chat" shows both the last-resort
  // choice and the skipping of the embedding model.
  ProviderEntry locked =
      Entry("locked", "https://l.example.com", {"text-embedding-3", "l-chat"}, "L");
  ProviderEntry open = Keyed(Entry("open", "https://o.example.com", {"o-chat", "o-2"}, "O"));
  open.default_model = "o-embedding-small";  // not a chat model: the first chat model is taken

  Config cfg;
  cfg.providers = {speech, locked, open};
  // Take default "open/o-2" with access " locked ". The entry matches after trimming and rules out
  // open; no allowed provider is usable, so the first allowed chat model, locked/l-chat, is taken.
  // The terminal ignores the access list and keeps open/o-2. When that last resort is the
  // configured default itself, `derived` stays false. Access to speech alone leaves no chat model,
  // hence the empty choice.
  struct {
    const char* default_model;
    std::optional<StringList> access;
    ModelChoice cli;
    ModelChoice desktop;
  } cases[] = {
      // A default that names no provider is still the terminal's answer; not the desktop's.
      {"gpt-9", std::nullopt, {"gpt-9", false, true}, {"open/o-chat", true, true}},
      {"locked/l-chat", std::nullopt, {"open/o-chat", true, true}, {"open/o-chat", true, true}},
      {"open/o-2", std::nullopt, {"open/o-2", false, true}, {"open/o-2", false, true}},
      {"speech/whisper-1", std::nullopt, {"open/o-chat", true, true}, {"open/o-chat", true, true}},
      // Outside the access list: the first allowed candidate, usable or not.
      {"open/o-2",
       StringList{" locked "},
       {"open/o-2", false, true},
       {"locked/l-chat", true, true}},
      {"locked/l-chat",
       StringList{"locked"},
       {"open/o-chat", true, true},
       {"locked/l-chat", false, true}},
      {"", StringList{"speech"}, {"open/o-chat", true, true}, {}},
  };
  for (const auto& c : cases) {
    // cfg is shared by all rows, so both settings are assigned each time; otherwise an access list
    // would leak into the next row.
    cfg.default_model = c.default_model;
    cfg.desktop.provider_access = c.access;
    EXPECT_EQ(ResolveNewSessionChatModel(&cfg), c.cli) << c.default_model;
    EXPECT_EQ(ResolveDesktopNewSessionModel(&cfg), c.desktop) << c.default_model;
  }
  EXPECT_EQ(ResolveNewSessionChatModel(nullptr), ModelChoice{});
}

TEST_F(ResolveTest, LikelyChatModels) {
  // Matching ignores case and works on parts split at separators such as "/", "-", ".", ":" and
  // "_". A blank id is no chat model.
  for (const char* id : {"text-embedding-3-large", "openai/Text-To-Speech", "x.speech-to-text",
                         "tts-1", "qwen3-asr", "whisper-large-v3", "bge:rerank", "omni_moderation",
                         "dall-e-3", "nomic/embedding", "gpt-4o-transcription", "  "}) {
    EXPECT_FALSE(IsLikelyChatModel(id)) << id;
  }
  // Near misses: "stts" merely ends in "tts", "embeddings" is not "embedding", and "dalle" lacks
  // the hyphen of "dall-e", so a plain substring search would wrongly reject some of these.
  for (const char* id : {"gpt-4o", "orcalume-v4-flash", "zai-org/glm-5.2", "dalle-mini", "stts-x",
                         "embeddings-chat"}) {
    EXPECT_TRUE(IsLikelyChatModel(id)) << id;
  }
  ProviderEntry e = Entry("p", "https://x", {"gpt-x", "text-embedding-3", "tts-hd"});
  EXPECT_EQ(ChatModelList(&e), (StringList{"gpt-x"}));
}

TEST_F(ResolveTest, EntryAccessors) {
  ProviderEntry single = Entry("p", "https://x", {});
  // With an empty list, `model` alone acts as a list of one, which the list, default and
  // membership checks below all share.
  single.model = "m";
  EXPECT_EQ(ModelList(&single), (StringList{"m"}));
  EXPECT_EQ(DefaultModel(&single), "m");
  EXPECT_TRUE(HasModel(&single, "m"));
  // Membership compares exactly, whereas the price lookup further down trims the id first.
  EXPECT_FALSE(HasModel(&single, " m"));
  single.default_model = "unlisted";
  EXPECT_EQ(DefaultModel(&single), "unlisted");
  EXPECT_TRUE(ModelList(nullptr).empty());
  EXPECT_EQ(DefaultModel(nullptr), "");

  ProviderEntry priced = Entry("p", "https://x", {"a", "b"});
  priced.prices["a"] = provider::Pricing{1, 2, 3, "$"};
  EXPECT_EQ(PriceForModel(&priced, " a "), priced.prices["a"]);
  // Neither `prices` nor `price` covers b, so the result is no price at all, not a price of zero.
  EXPECT_EQ(PriceForModel(&priced, "b"), std::nullopt);
  EXPECT_EQ(PriceForModel(nullptr, "a"), std::nullopt);
}

TEST_F(ResolveTest, LegacyDesktopProviderAccess) {
  Config cfg = Default();
  cfg.providers[0].resolved_api_key = "k";  // orcalume-flash usable, orcalume-pro not
  cfg.providers.push_back(Entry("mimo-api", "https://api.xiaomimimo.com/v1", {}, "MIMO_API_KEY"));
  // back() is still the MiMo entry only until the next push_back, so the model has to be set here.
  cfg.providers.back().model = "mimo-v2.5";
  cfg.providers.push_back(Entry("local", "http://127.0.0.1:1234/v1", {"llama"}, "LOCAL_KEY"));
  cfg.providers.push_back(Entry("locked", "https://l.example.com", {"l"}, "LOCKED"));
  // Needs no key on localhost and is therefore usable, but it has no models and so must stay off
  // the list.
  cfg.providers.push_back(Entry("nomodel", "http://localhost", {}));
  cfg.default_model = "local/llama";
  cfg.bot.model = "orcalume-pro";  // not usable: not listed from the references
  NormalizeLegacyDesktopProviderAccess(&cfg);

  // default_model puts local first. The scan in provider order then adds orcalume-flash,
  // normalised to "orcalume", and mimo-api, which is taken without a key. local is not repeated,
  // and the unusable orcalume-pro and locked are left out.
  EXPECT_EQ(cfg.desktop.provider_access, (StringList{"local", "orcalume", "mimo-api"}));
  // The access list asks for the desktop provider and upgrades the MiMo table.
  ASSERT_NE(Provider(&cfg, "orcalume"), nullptr);
  EXPECT_EQ(Provider(&cfg, "mimo-api")->models,
            (StringList{"mimo-v2.5-pro", "mimo-v2.5", "mimo-v2-omni"}));

  // A list that is set already is left alone.
  Config set = Default();
  // Gives the configuration a usable provider, so a list would be derived if the existing one were
  // ignored.
  set.providers[0].resolved_api_key = "k";
  set.desktop.provider_access = StringList{"kimi"};
  NormalizeLegacyDesktopProviderAccess(&set);
  EXPECT_EQ(set.desktop.provider_access, (StringList{"kimi"}));
  // The expected providers are rebuilt from the defaults with the same key, showing that a preset
  // list also skips the normalising that adds and upgrades providers above.
  EXPECT_EQ(set.providers, [] {
    Config d = Default();
    d.providers[0].resolved_api_key = "k";
    return d.providers;
  }());

  // Nothing usable: no list.
  Config none;
  none.providers = {Entry("locked", "https://l.example.com", {"l"}, "LOCKED")};
  NormalizeLegacyDesktopProviderAccess(&none);
  // The list must stay absent rather than become empty, because the desktop's model choice reads
  // an absent list as allowing all providers.
  EXPECT_EQ(none.desktop.provider_access, std::nullopt);
}

}  // namespace
}  // namespace kestovan::config
