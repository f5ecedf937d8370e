/*
 * Checks how references are split and matched, which source an entry comes from, what the option
 * map holds and what a built provider sends. The earlier tests use hand-made entries and a fake
 * resolver and send no requests. The fixture near the end runs a scripted vendor, queues replies
 * on it, streams requests through real providers and reads back what arrived. The sample
 * configuration and catalogue are shared by several tests, so changing a name, a model or the
 * order in them shifts expectations in more than one place.
 */
#include "boot/provider.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/load/resolve.h"
#include "provider/client_test_support.h"
#include "testvendor/chat.h"
#include "testvendor/testvendor.h"

namespace kestovan::boot {
namespace {

using config::ProviderEntry;

// The models list and the single model are set independently, so a case can use either form, both
// or neither. Tests that send requests replace the base URL with one that leads to the scripted
// vendor.
ProviderEntry provTestEntry(std::string name, config::StringList models, std::string model = "") {
  ProviderEntry e;
  e.name = std::move(name);
  e.kind = "openai";
  e.base_url = "http://127.0.0.1:9/v1";
  e.models = std::move(models);
  e.model = std::move(model);
  return e;
}

// alpha lists two models (default m2), beta has the single `model` form, gamma lists none.
config::Config provTestConfig() {
  config::Config cfg;
  ProviderEntry alpha = provTestEntry("alpha", {"m1", "m2"});
  // The default is deliberately not the first model listed, so a lookup of "alpha" that simply
  // took the first one would give m1 and fail.
  alpha.default_model = "m2";
  // The order matters: the names are expected joined as "alpha/beta/gamma", and one test changes
  // providers[0] expecting alpha.
  cfg.providers = {alpha, provTestEntry("beta", {}, "solo"), provTestEntry("gamma", {})};
  return cfg;
}

// A front end's catalogue. Resolve records the selection and answers with `answer`.
class ProvTestResolver : public provider::Resolver {
 public:
  std::vector<provider::Descriptor> catalog;
  // Starts out as an error, so a test that forgets to set an answer sees a clear message instead
  // of a null provider.
  base::Result<std::shared_ptr<provider::Provider>> answer =
      base::Fail(base::NewError("resolver: no answer"));
  // Grows by one for each Resolve call. Catalog() leaves no trace here, so entry lookups do not
  // add to it.
  std::vector<provider::Selection> asked;

  std::vector<provider::Descriptor> Catalog() const override { return catalog; }
  base::Result<std::shared_ptr<provider::Provider>> Resolve(
      const provider::Selection& selection) override {
    asked.push_back(selection);
    return answer;
  }
};

// Each descriptor covers a different fallback: the first has no context window and no prices, the
// second has only an output price, the third has a Ref without "/" and a different Model, and the
// last has no Ref at all. The two "acme" descriptors must keep their order, since a lookup of
// "acme" is expected to give big-1.
std::vector<provider::Descriptor> provTestCatalog() {
  provider::Descriptor big;
  big.Ref = "acme/big-1";
  big.DisplayName = "Acme Big";
  big.Model = "big-1";
  big.Efforts = {"low", "high"};
  big.DefaultEffort = "high";
  big.Vision = true;
  provider::Descriptor small;
  small.Ref = "acme/small";
  small.DisplayName = "Acme Small";
  small.Model = "small";
  small.ContextWindow = 64000;
  small.OutputPerMillion = 2.5;
  small.PricingCurrency = "USD";
  provider::Descriptor solo;
  solo.Ref = "solo";
  solo.DisplayName = "Solo";
  solo.Model = "solo-model";
  solo.CacheHitPerMillion = 0.1;
  provider::Descriptor unnamed;
  unnamed.DisplayName = "Local Box";
  unnamed.Model = "box";
  return {big, small, solo, unnamed};
}

TEST(BootProviderRefs, SplitProviderRef) {
  // The rows with "/m", "acme/" and "" show that an empty half is a normal result, not an error.
  // "a/b/c" shows that further slashes stay in the model part.
  struct Case {
    std::string ref, provider, model;
  } cases[] = {
      {"acme/big", "acme", "big"},
      {"  acme/big \t", "acme", "big"},
      {"acme", "acme", ""},
      {"a/b/c", "a", "b/c"},
      {"/m", "", "m"},
      {"acme/", "acme", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    auto [p, m] = splitProviderRef(c.ref);
    EXPECT_EQ(p, c.provider) << c.ref;
    EXPECT_EQ(m, c.model) << c.ref;
  }
}

TEST(BootProviderRefs, ProviderNamesInConfigurationOrder) {
  EXPECT_EQ(providerNames(provTestConfig()), "alpha/beta/gamma");
  EXPECT_EQ(providerNames(config::Config{}), "");
}

TEST(BootProviderResolve, ModelEntryFromConfiguration) {
  const config::Config cfg = provTestConfig();
  // No resolver is passed for these rows, so each answer comes from the configuration alone.
  // "solo" is the model name of beta here and has nothing to do with the catalogue descriptor of
  // that name.
  struct Case {
    std::string ref;
    std::string name, model, resolved;  // name empty: unknown model
  } cases[] = {
      {"alpha/m1", "alpha", "m1", "alpha/m1"},
      {"alpha", "alpha", "m2", "alpha/m2"},  // the provider's default model
      {"m1", "alpha", "m1", "alpha/m1"},     // a bare model name
      {"solo", "beta", "solo", "beta/solo"},
      {"gamma", "gamma", "", "gamma"},  // no model: the provider name alone
      {"alpha/m9", "", "", ""},
      {" alpha/m1", "", "", ""},  // handed on untrimmed
      {"nope", "", "", ""},
  };
  for (const Case& c : cases) {
    // Both lookups run on the same reference, which pins them to the same answer: one reports a
    // miss as an error, the other as an empty optional.
    auto got = resolveModelEntry(cfg, c.ref, nullptr);
    auto optional = resolveOptionalEntry(cfg, c.ref, nullptr);
    if (c.name.empty()) {
      ASSERT_FALSE(got) << c.ref;
      EXPECT_TRUE(base::Is(got.error(), ErrUnknownModel)) << c.ref;
      EXPECT_FALSE(optional) << c.ref;
      // A failed lookup has no entry, so the checks below must not run for this row.
      continue;
    }
    ASSERT_TRUE(got) << c.ref << ": " << got.error().Message();
    EXPECT_EQ(got->Entry.name, c.name) << c.ref;
    EXPECT_EQ(got->Entry.model, c.model) << c.ref;
    EXPECT_EQ(got->Ref, c.resolved) << c.ref;
    ASSERT_TRUE(optional) << c.ref;
    EXPECT_EQ(optional->model, c.model) << c.ref;
  }
}

TEST(BootProviderResolve, UnknownModelMessagesWrapTheSentinel) {
  const std::string note =
      "; note: defining [[providers]] replaces the built-in presets, so add a [[providers]] entry "
      "for it or use a configured name, or run `kestovan setup` to reconfigure";
  // The quote inside the reference shows that the message escapes it: no"pe appears as "no\"pe".
  auto configured = resolveModelEntry(provTestConfig(), "no\"pe", nullptr);
  ASSERT_FALSE(configured);
  EXPECT_EQ(configured.error().Message(),
            "unknown model \"no\\\"pe\" (configured: alpha/beta/gamma)" + note);

  auto empty = resolveModelEntry(config::Config{}, "x", nullptr);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "unknown model \"x\" (configured: )" + note);

  const config::Config cfg = provTestConfig();
  // The local resolver gives the short message, without the configured names or the note, and
  // quotes the reference after trimming.
  auto local = LocalProviderResolver{&cfg, {}}.Resolve({"  ghost  ", std::nullopt});
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().Message(), "unknown model \"ghost\"");

  // Recognised by identity through further wrapping, whatever the text around it.
  for (const base::Error& err : {configured.error(), empty.error(), local.error()}) {
    // Wraps the error twice, as callers further up would, so the sentinel has to be found below
    // two added layers of text.
    base::Error wrapped = base::Errorf("start chat: {}", base::Errorf("select model: {}", err));
    EXPECT_TRUE(base::Is(wrapped, ErrUnknownModel)) << err.Message();
  }
}

TEST(BootProviderResolve, LocalResolverRefusals) {
  const config::Config cfg = provTestConfig();
  // Default-made, so its configuration pointer is null. That is checked before the reference,
  // which is why even the good reference "alpha" fails below.
  const LocalProviderResolver unconfigured;
  const LocalProviderResolver local{&cfg, {}};
  EXPECT_EQ(unconfigured.Resolve({"alpha", std::nullopt}).error().Message(),
            "local provider resolver is not configured");
  // Spaces and a tab are trimmed to nothing, so this counts as a missing reference rather than an
  // unknown model.
  EXPECT_EQ(local.Resolve({" \t ", std::nullopt}).error().Message(),
            "provider selection ref is required");

  // The registry's error passes through unchanged (and is not an unknown model).
  config::Config odd = cfg;
  // Changes a copy, as the resolver named local still points at cfg. The entry for "alpha/m1" is
  // still found, so the failure arises later, when the registry is asked for the kind.
  odd.providers[0].kind = "no-such-kind";
  auto err = LocalProviderResolver{&odd, {}}.Resolve({"alpha/m1", std::nullopt});
  ASSERT_FALSE(err);
  // Just the start of the message is compared, which leaves the registry free to add detail after
  // it.
  EXPECT_TRUE(err.error().Message().starts_with("provider: unknown kind \"no-such-kind\""))
      << err.error().Message();
  EXPECT_FALSE(base::Is(err.error(), ErrUnknownModel));
}

TEST(BootProviderSynthetic, CatalogueMatching) {
  ProvTestResolver resolver;
  resolver.catalog = provTestCatalog();
  // The first four rows reach the same descriptor by Ref, DisplayName, Model and provider part in
  // turn. The row with spaces shows that trimming happens before matching.
  struct Case {
    std::string ref;
    std::string name, model;  // name empty: nothing matched
  } cases[] = {
      {"acme/big-1", "acme", "big-1"},
      {"Acme Big", "acme", "big-1"},
      {"big-1", "acme", "big-1"},
      {"acme", "acme", "big-1"},  // the provider alone: the first match in catalogue order
      {"  acme/small ", "acme", "small"},
      {"Acme Small", "acme", "small"},
      {"solo", "solo", "solo-model"},     // a Ref without "/": the descriptor's Model
      {"Local Box", "Local Box", "box"},  // no provider part: the display name
      {"ACME", "", ""},                   // case-sensitive
      {"acme/big", "", ""},               // no prefix match inside a model name
      {"  ", "", ""},
  };
  for (const Case& c : cases) {
    ProviderEntry e = syntheticEntryFromResolver(&resolver, c.ref);
    EXPECT_EQ(e.name, c.name) << c.ref;
    EXPECT_EQ(e.model, c.model) << c.ref;
  }
  // Comparing with a default entry shows that a miss leaves every field untouched, not just the
  // name that callers test.
  EXPECT_EQ(syntheticEntryFromResolver(nullptr, "acme"), ProviderEntry{});
  EXPECT_EQ(syntheticEntryFromResolver(&resolver, "nothing"), ProviderEntry{});
}

TEST(BootProviderSynthetic, OnlyCatalogueFieldsAreSet) {
  ProvTestResolver resolver;
  resolver.catalog = provTestCatalog();

  ProviderEntry big = syntheticEntryFromResolver(&resolver, "big-1");
  // Built from a default entry plus the expected fields, so the comparison of whole entries also
  // fails if the lookup starts to set something else, such as the kind.
  ProviderEntry want;
  want.name = "acme";
  want.model = "big-1";
  want.context_window = 128000;  // none in the catalogue
  want.supported_efforts = {"low", "high"};
  want.default_effort = "high";
  want.vision = true;  // and no price: all three are zero
  EXPECT_EQ(big, want);

  ProviderEntry small = syntheticEntryFromResolver(&resolver, "acme/small");
  EXPECT_EQ(small.context_window, 64000);
  // The two zero prices are stored next to the output price, since one price above zero brings in
  // all three.
  EXPECT_EQ(small.price, (provider::Pricing{0, 0, 2.5, "USD"}));
  // The descriptor names no currency, and the empty string is carried over without a default being
  // put in its place.
  EXPECT_EQ(syntheticEntryFromResolver(&resolver, "solo").price,
            (provider::Pricing{0.1, 0, 0, ""}));
}

TEST(BootProviderResolve, FrontEndResolverConsultedFirst) {
  config::Config cfg = provTestConfig();
  // A rival for the catalogue: this entry also serves "acme/big-1", but its kind is "openai". The
  // empty kind expected below proves that the catalogue's entry won.
  cfg.providers.push_back(provTestEntry("acme", {"big-1"}));
  ProvTestResolver resolver;
  resolver.catalog = provTestCatalog();

  // Known to the catalogue: the synthetic entry, not the configured one of the same name.
  auto big = resolveModelEntry(cfg, "acme/big-1", &resolver);
  ASSERT_TRUE(big) << big.error().Message();
  EXPECT_EQ(big->Ref, "acme/big-1");
  EXPECT_EQ(big->Entry.kind, "");
  EXPECT_EQ(big->Entry.context_window, 128000);
  // The descriptor has no Ref, so the canonical reference is put together from its display name
  // and model.
  EXPECT_EQ(resolveModelEntry(cfg, "Local Box", &resolver)->Ref, "Local Box/box");

  // Unknown to the catalogue: the configuration still serves it.
  auto configured = resolveModelEntry(cfg, "alpha/m1", &resolver);
  ASSERT_TRUE(configured) << configured.error().Message();
  EXPECT_EQ(configured->Entry.kind, "openai");
  EXPECT_EQ(configured->Ref, "alpha/m1");
  // Misses in both places, so the call ends with the same error as a lookup without a resolver.
  auto missing = resolveModelEntry(cfg, "ghost", &resolver);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrUnknownModel));

  EXPECT_EQ(resolveOptionalEntry(cfg, "Acme Small", &resolver)->context_window, 64000);
  // No descriptor matches "alpha", so the configuration answers, default model included.
  EXPECT_EQ(resolveOptionalEntry(cfg, "alpha", &resolver)->model, "m2");
  EXPECT_FALSE(resolveOptionalEntry(cfg, "ghost", &resolver));

  // Providers come from the resolver alone, with the reference and effort as given; its answer
  // (here an error) is returned unchanged.
  const base::Error refused = base::NewError("desktop: provider closed");
  resolver.answer = base::Fail(refused);
  // The spaces and the empty effort are the point of this call: trimming the one, or turning the
  // other into "no override", would change the recorded selection checked below.
  auto p = resolveProvider(cfg, " alpha/m1 ", std::string(), &resolver, {});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), refused);
  // Exactly one, although the same resolver served all the lookups above; those read its catalogue
  // and never call Resolve.
  ASSERT_EQ(resolver.asked.size(), 1u);
  EXPECT_EQ(resolver.asked[0], (provider::Selection{" alpha/m1 ", std::string()}));
}

TEST(BootProviderOptions, SixteenKeysForAnEmptyEntry) {
  netclient::ProxySpec proxy;
  proxy.Mode = "custom";
  proxy.URL = "http://127.0.0.1:3128";
  proxy.DirectHosts = {"intranet.test"};
  ProviderOptions opts = providerOptions(ProviderEntry{}, proxy);

  EXPECT_EQ(opts.size(), 16u);
  provider::Config cfg;
  // Copied rather than moved, because opts is examined again further down.
  cfg.Extra = opts;
  using Strings = std::vector<std::string>;
  using StringMap = std::map<std::string, std::string>;
  // Each key with the type the factories read it as.
  for (auto key : {provider::ExtraAPIKeyEnv, provider::ExtraAPIKeySource, provider::ExtraThinking,
                   provider::ExtraEffort, provider::ExtraReasoningProtocol, provider::ExtraChatURL,
                   provider::ExtraVisionDetail, provider::ExtraMode}) {
    // The lookup yields an optional, and an empty one is not equal to "", so a missing key fails
    // here as surely as a wrong value.
    EXPECT_EQ(provider::ExtraValue<std::string>(cfg, key), "") << key;
  }
  for (auto key :
       {provider::ExtraAuthHeader, provider::ExtraVision, provider::ExtraVisionModelExplicit}) {
    EXPECT_EQ(provider::ExtraValue<bool>(cfg, key), false) << key;
  }
  EXPECT_EQ(provider::ExtraValue<Strings>(cfg, provider::ExtraSupportedEfforts), Strings{});
  EXPECT_EQ(provider::ExtraValue<StringMap>(cfg, provider::ExtraHeaders), StringMap{});
  // An entry without extra body fields has to give an empty JSON object, not a JSON null.
  EXPECT_EQ(provider::ExtraValue<base::Json>(cfg, provider::ExtraExtraBody), base::Json::object());
  auto spec = provider::ExtraValue<netclient::ProxySpec>(cfg, provider::ExtraProxySpec);
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->URL, proxy.URL);
  EXPECT_EQ(spec->DirectHosts, proxy.DirectHosts);
  // Present, and holding no value rather than false.
  ASSERT_TRUE(opts.contains(provider::ExtraStateful));
  // Two optionals are nested: the outer one tells whether the key was found, the inner one whether
  // the setting was configured. The outer must be checked before the inner is read.
  auto stateful = provider::ExtraValue<std::optional<bool>>(cfg, provider::ExtraStateful);
  ASSERT_TRUE(stateful);
  EXPECT_FALSE(stateful->has_value());
}

TEST(BootProviderOptions, ValuesTakenFromTheEntry) {
  ProviderEntry e = provTestEntry("acme", {"m1"});
  e.model = "m1";
  e.api_key_env = "ACME_API_KEY";
  e.thinking = "enabled";
  e.effort = "auto";
  e.supported_efforts = {"low", "high"};
  e.default_effort = "high";
  e.reasoning_protocol = "openai";
  e.chat_url = "http://127.0.0.1:9/chat";
  e.headers = {{"X-Team", "core"}};
  // A number and a list, so that the conversion to JSON is checked for a scalar as well as a
  // nested value.
  e.extra_body = {{"seed", config::AnyValue(7)}, {"tags", config::AnyValue::List{"a", "b"}}};
  e.auth_header = true;
  e.vision_detail = "low";
  e.responses_mode = "compat";
  // Set to false rather than left out, so that a configured false can be told apart from the empty
  // value in the previous test.
  e.responses_stateful = false;
  // Naming the model here is what turns on both vision options checked below; the entry's own
  // vision flag is not set in this test.
  e.vision_models = config::StringList{"m1"};

  provider::Config cfg;
  cfg.Extra = providerOptions(e, {});
  ASSERT_EQ(cfg.Extra.size(), 16u);
  // Reads cfg by reference, and a key that is missing gives an empty optional that matches none of
  // the expected strings.
  auto str = [&](std::string_view key) { return provider::ExtraValue<std::string>(cfg, key); };
  EXPECT_EQ(str(provider::ExtraAPIKeyEnv), "ACME_API_KEY");
  EXPECT_EQ(str(provider::ExtraThinking), "enabled");
  EXPECT_EQ(str(provider::ExtraEffort), "high");  // "auto": the default supported level
  EXPECT_EQ(str(provider::ExtraReasoningProtocol), "openai");
  EXPECT_EQ(str(provider::ExtraChatURL), "http://127.0.0.1:9/chat");
  EXPECT_EQ(str(provider::ExtraVisionDetail), "low");
  EXPECT_EQ(str(provider::ExtraMode), "compat");
  EXPECT_EQ(provider::ExtraValue<std::vector<std::string>>(cfg, provider::ExtraSupportedEfforts),
            (std::vector<std::string>{"low", "high"}));
  EXPECT_EQ((provider::ExtraValue<std::map<std::string, std::string>>(cfg, provider::ExtraHeaders)),
            (std::map<std::string, std::string>{{"X-Team", "core"}}));
  EXPECT_EQ(provider::ExtraValue<base::Json>(cfg, provider::ExtraExtraBody),
            base::Json::parse(R"({"seed":7,"tags":["a","b"]})"));
  EXPECT_EQ(provider::ExtraValue<bool>(cfg, provider::ExtraAuthHeader), true);
  EXPECT_EQ(provider::ExtraValue<bool>(cfg, provider::ExtraVision), true);
  EXPECT_EQ(provider::ExtraValue<bool>(cfg, provider::ExtraVisionModelExplicit), true);
  EXPECT_EQ(provider::ExtraValue<std::optional<bool>>(cfg, provider::ExtraStateful),
            std::optional<bool>(false));
}

TEST(BootProviderOptions, VisionModelExplicitOnlyWhenKnownAndOn) {
  // The option is a plain bool, so "nothing stated" and "stated as off" both end up as false. The
  // first row has neither setting; the fourth lists m1 but is overruled by the override.
  struct Case {
    std::optional<config::StringList> vision_models;
    std::optional<bool> override_vision;
    bool want;
  } cases[] = {
      {std::nullopt, std::nullopt, false},
      {config::StringList{"other"}, std::nullopt, false},
      {config::StringList{"m1"}, std::nullopt, true},
      {config::StringList{"m1"}, false, false},  // the per-model setting wins
      {std::nullopt, true, true},
  };
  // The entry is made anew for each row, so no setting carries over from one case to the next.
  for (const Case& c : cases) {
    ProviderEntry e = provTestEntry("acme", {"m1"}, "m1");
    e.vision = true;  // the entry's flag alone is not an explicit answer
    e.vision_models = c.vision_models;
    e.model_vision_override = c.override_vision;
    provider::Config cfg;
    cfg.Extra = providerOptions(e, {});
    EXPECT_EQ(provider::ExtraValue<bool>(cfg, provider::ExtraVisionModelExplicit), c.want)
        << c.vision_models.has_value() << " " << c.override_vision.value_or(false);
  }
}

// A provider built from a configured entry answers one request from the scripted vendor.
class BootProviderVendor : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a vendor
  // that did not start.
  void SetUp() override { ASSERT_FALSE(vendor_.Err()) << vendor_.Err().Message(); }

  config::Config vendorConfig() const {
    config::Config cfg;
    ProviderEntry e = provTestEntry("scripted", {"m1"});
    // The address is taken from the running vendor, so SetUp must have passed before this is
    // called.
    e.base_url = vendor_.URL() + "/v1";
    // Given directly in the entry, so the test needs no environment variable for the key; it is
    // expected back in the Authorization header.
    e.resolved_api_key = "sk-scripted";
    e.reasoning_protocol = "openai";
    // The effort that the override cases start from: it should be sent when there is no override
    // and disappear or change when there is one.
    e.effort = "high";
    cfg.providers = {e};
    return cfg;
  }

  // Streams one request and returns the reply's text (or the error's).
  static std::string streamOnce(provider::Provider& p) {
    provider::Request req;
    req.Messages = {provider::Message{.Role = "user", .Content = "hi"}};
    auto ch = p.Stream(base::Background(), req);
    // Failures become text with an "error: " prefix, both here and for error chunks in mid-stream.
    // A single comparison with the expected reply then covers every outcome and shows the reason
    // when it fails.
    if (!ch) return "error: " + ch.error().Message();
    std::string text;
    for (const provider::Chunk& chunk : provider::testing::Drain(**ch)) {
      // Text may arrive in several chunks, so it is appended in order; chunks of other types are
      // ignored.
      if (chunk.Type == provider::ChunkText) text += chunk.Text;
      if (chunk.Type == provider::ChunkError) text += "error: " + chunk.Err.Message();
    }
    return text;
  }

  // GoogleTest makes a new fixture object for each test, so every test has its own vendor and the
  // request counts start from zero.
  testvendor::Vendor vendor_;
};

TEST_F(BootProviderVendor, LocalResolverBuildsARealProviderWithTheEffortOverride) {
  const config::Config cfg = vendorConfig();
  struct Case {
    std::optional<std::string> effort;
    std::optional<std::string> sent;  // "reasoning_effort" of the request body
  } cases[] = {
      {std::nullopt, "high"},  // no override keeps the configured effort
      {"", std::nullopt},      // an empty override clears it
      {"low", "low"},
  };
  for (const Case& c : cases) {
    // A reply is queued before each request, one per row, so the script and the requests stay in
    // step.
    vendor_.Enqueue(testvendor::kChatPath, testvendor::ChatText("hello"));
    // Without a resolver this takes the local route from reference to configured entry, effort
    // override and finally provider.
    auto p = resolveProvider(cfg, "scripted/m1", c.effort, nullptr, {});
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ((*p)->Name(), "scripted");
    EXPECT_EQ(streamOnce(**p), "hello");

    // The recorded requests pile up over the rows, so the last one belongs to this row. The list
    // is kept in a local because r refers into it.
    auto reqs = vendor_.Requests();
    ASSERT_FALSE(reqs.empty());
    const testvendor::RecordedRequest& r = reqs.back();
    EXPECT_EQ(r.path, testvendor::kChatPath);
    EXPECT_EQ(r.Header("Authorization"), "Bearer sk-scripted");
    auto body = r.JSON();
    ASSERT_TRUE(body) << r.body;
    EXPECT_EQ((*body)["model"], "m1");
    if (c.sent) {
      // Reading with a default turns a missing field into an ordinary mismatch with the expected
      // text.
      EXPECT_EQ(body->value("reasoning_effort", ""), *c.sent) << r.body;
    } else {
      // The field must be absent altogether; an empty string in the body would not do.
      EXPECT_FALSE(body->contains("reasoning_effort")) << r.body;
    }
  }
  // One request per row; a hidden retry or an extra call would raise the count.
  EXPECT_EQ(vendor_.RequestCount(), 3u);
}

// A custom HTTP proxy is used for the provider's requests: the request reaches the proxy's
// address in proxy form (the scripted vendor plays the proxy, so no name is ever resolved).
TEST_F(BootProviderVendor, CustomProxyIsHonoured) {
  const config::Config cfg = vendorConfig();
  // A copy of the configured entry, so the new base URL below leaves cfg as it was.
  ProviderEntry e = *config::ResolveModel(&cfg, "scripted/m1");
  e.base_url = "http://model.test/v1";
  const std::string target = "http://model.test/v1/chat/completions";
  // The reply is queued under the full URL, because an HTTP proxy receives the absolute address in
  // the request line and not just the path.
  vendor_.Enqueue(target, testvendor::ChatText("via proxy"));
  netclient::ProxySpec proxy;
  proxy.Mode = "custom";
  // The vendor's address now serves as the proxy, while the entry points to another host. A reply
  // can therefore arrive only if the proxy setting got from the options to the connection.
  proxy.URL = vendor_.URL();

  auto p = NewProviderWithProxy(e, proxy);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(streamOnce(**p), "via proxy");
  ASSERT_EQ(vendor_.RequestCount(), 1u);
  EXPECT_EQ(vendor_.Requests()[0].target, target);
  // The Host header has to name the model's host, not the proxy that took the connection.
  EXPECT_EQ(vendor_.Requests()[0].Header("Host"), "model.test");
}

TEST_F(BootProviderVendor, BrokenCustomProxyIsRefused) {
  const config::Config cfg = vendorConfig();
  const ProviderEntry e = *config::ResolveModel(&cfg, "scripted/m1");
  struct Case {
    netclient::ProxySpec spec;
    std::string want;
  } cases[] = {
      {{.Mode = "custom", .URL = "ftp://127.0.0.1:" + std::to_string(vendor_.Port())},
       "network proxy_url scheme \"ftp\": must be http|https|socks5|socks5h"},
      {{.Mode = "custom", .URL = "http://"}, "network proxy_url host is required"},
  };
  for (const Case& c : cases) {
    auto p = NewProviderWithProxy(e, c.spec);
    ASSERT_FALSE(p) << c.spec.URL;
    // Searches for the reason inside the message, so text put around it does not matter.
    EXPECT_NE(p.error().Message().find(c.want), std::string::npos) << p.error().Message();
  }
  // No request reached the vendor: both settings are turned down while the provider is being
  // built, before anything is streamed.
  EXPECT_EQ(vendor_.RequestCount(), 0u);
}

}  // namespace
}  // namespace kestovan::boot
