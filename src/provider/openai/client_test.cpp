// Building the client from a configuration: vendor recognition, dialects, effort validation, URLs,
// cleaned settings and reasoning policies; and the request body each dialect sends.
#include "provider/openai/client.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/clock.h"
#include "provider/openai/openai.h"
#include "provider/openai/openai_test_support.h"
#include "testvendor/testvendor.h"

namespace kestovan::provider::openai {
namespace {

using Extra = std::map<std::string, std::any, std::less<>>;

TEST(VendorHostTest, RecognisesVendorsByHost) {
  struct Case {
    // The predicates share one signature, so a plain function pointer lets a single table cover
    // all vendors.
    bool (*test)(std::string_view);
    const char* url;
    bool want;
  } cases[] = {
      {IsOrcaLume, "https://api.orcalume.com/v1", true},
      {IsOrcaLume, "https://API.OrcaLume.com:8443", true},
      {IsOrcaLume, "https://eu.gateway.orcalume.com", true},
      {IsOrcaLume, "https://orcalume.com", false},  // the bare domain is not the API host
      {IsOrcaLume, "https://notorcalume.com", false},
      {IsOrcaLume, "api.orcalume.com", false},  // no scheme: no host
      {IsOrcaLume, "https://api.orcalume.com%zz", false},
      {IsMiniMax, "https://api.minimaxi.com/v1", true},
      {IsMiniMax, "https://api.minimax.io/v1", false},
      {IsZhipu, "https://open.bigmodel.cn/api/paas/v4", true},
      {IsZhipu, "https://api.z.ai/api/paas/v4", true},
      {IsZhipu, "https://z.ai", false},
      {IsLongCat, "https://api.longcat.chat/openai", true},
      {IsOllamaCloud, "https://ollama.com/v1", true},
      {IsOllamaCloud, "https://api.ollama.com", true},
      {IsKimiAPI, "https://api.moonshot.ai/v1", true},
      {IsKimiAPI, "https://API.MOONSHOT.CN:443/v1", true},
      {IsKimiAPI, "https://eu.api.moonshot.ai/v1", false},
      {IsKimiAPI, "http://[::1", false},
      {IsMiMo, "https://api.xiaomimimo.com/v1", true},
      {IsMiMo, "https://example.com", false},
      {IsGeminiAPI, "https://GenerativeLanguage.googleapis.com/v1beta/openai", true},
      {IsGeminiAPI, "https://x.generativelanguage.googleapis.com", false},
      {IsGeminiAPI, "http://[::1", false},
  };
  // The URL is the only label a row has, so it goes into the failure message.
  for (const auto& c : cases) EXPECT_EQ(c.test(c.url), c.want) << c.url;
}

// Name stays unset, which makes the client call itself "openai"; tests that need another name
// assign it afterwards. The default model is not empty because construction refuses an empty one.
Config cfgFor(std::string base_url, Extra extra = {}, std::string model = "m1") {
  Config cfg;
  cfg.BaseURL = std::move(base_url);
  cfg.Model = std::move(model);
  cfg.Extra = std::move(extra);
  return cfg;
}

// Options for tests that build a client and read its settings or policies but never call Stream,
// so the default-constructed HTTP client is never asked to send anything.
Options noNetwork() {
  Options opts;
  opts.http = netclient::HTTPClient();
  return opts;
}

// Goes through the public New, so the settings have passed the same validation and cleaning as in
// real use, then downcasts to Client to read them. The result holds its own copy of the settings,
// since the provider can be destroyed when this function returns. A construction error is passed
// on unchanged.
base::Result<Settings> settingsOf(const Config& cfg) {
  auto p = New(cfg, noNetwork());
  if (!p) return base::Fail(p.error());
  return dynamic_cast<const Client&>(**p).settings();
}

// Messages are compared in full because they name the provider and list the accepted values. The
// accepted effort words depend on the dialect: "high" is refused for MiniMax and Zhipu, although
// it is the default for OrcaLume. "low" on OrcaLume gets a message of its own, as it is valid
// there for some models only.
TEST(ClientTest, ConstructionErrors) {
  struct Case {
    Config cfg;
    std::string err;
  } cases[] = {
      {cfgFor(""), R"(openai: base_url is required for provider "openai")"},
      {[] {
         // A lambda run in place, because cfgFor has no parameter for the name. The quotes inside
         // the name check that the message escapes them.
         Config c = cfgFor("https://x.example", {}, "");
         c.Name = "my \"p\"";
         return c;
       }(),
       R"(openai: model is required for provider "my \"p\"")"},
      {cfgFor("https://api.orcalume.com", {{"effort", std::string("low")}}),
       R"(openai: provider "openai" uses OrcaLume thinking; effort low requires orcalume-v4-flash or explicit supported_efforts)"},
      {cfgFor("https://api.orcalume.com", {{"effort", std::string("medium")}}),
       R"(openai: provider "openai" uses OrcaLume thinking; effort must be low, high, max, or disabled)"},
      {cfgFor("https://api.minimaxi.com/v1", {{"effort", std::string("high")}}),
       R"(openai: provider "openai" uses MiniMax thinking; effort must be adaptive or disabled)"},
      {cfgFor("https://open.bigmodel.cn/api", {{"effort", std::string("high")}}),
       R"(openai: provider "openai" uses Zhipu thinking; effort must be enabled or disabled)"},
      {cfgFor("https://api.longcat.chat", {{"effort", std::string("max")}}),
       R"(openai: provider "openai" uses LongCat thinking; effort must be enabled or disabled)"},
      {cfgFor("https://ollama.com", {{"effort", std::string("extreme")}}),
       R"(openai: provider "openai" uses Ollama Cloud thinking; effort must be none, low, medium, high, or max)"},
      {cfgFor("https://x.example", {{"effort", std::string("xhigh")}}),
       R"(openai: provider "openai": effort must be low, medium, or high)"},
  };
  // ASSERT_FALSE ends the test if construction succeeds, so error() is read only from a failed
  // result.
  for (const auto& c : cases) {
    auto s = settingsOf(c.cfg);
    ASSERT_FALSE(s) << c.err;
    EXPECT_EQ(s.error().Message(), c.err);
  }

  // A broken custom proxy fails construction with the cause kept.
  Config cfg = cfgFor("https://x.example");
  // The custom mode makes the proxy URL count, and its ftp scheme is what gets refused.
  netclient::ProxySpec proxy;
  proxy.Mode = "custom";
  proxy.URL = "ftp://proxy";
  cfg.Extra["proxy_spec"] = proxy;
  // No options are passed here, unlike in settingsOf, so the proxy_spec entry of the configuration
  // decides the outcome.
  auto p = New(cfg);
  ASSERT_FALSE(p);
  // Only the prefix is compared, since the rest of the text comes from the network layer. The
  // check on Causes shows that the underlying error is wrapped and not merely copied into the
  // message.
  EXPECT_TRUE(p.error().Message().starts_with("openai: network: ")) << p.error().Message();
  EXPECT_FALSE(p.error().Causes().empty());
}

// Checks which dialect is chosen and what becomes of the configured effort. An explicit
// reasoning_protocol overrides the host, while an unknown one falls back to host recognition.
// Effort words are trimmed, lowercased and mapped: "xhigh" becomes "max" on Ollama Cloud, and
// "max" on a generic host becomes "high" unless supported_efforts lists it. On OrcaLume "off" ends
// up as the default "high", whereas "disabled" clears the effort and sets the thinking type
// instead.
TEST(ClientTest, DialectAndEffort) {
  // Deliberately untidy entries: the rows that use them match "low" and "max" only if the declared
  // efforts are trimmed and lowercased too.
  const std::vector<std::string> low_max = {" LOW", "max "};
  struct Case {
    const char* name;
    Config cfg;
    std::string dialect;  // "orcalume", "minimax", "zhipu", "longcat", "ollama", "kimi", ""
    // The effort after normalisation, not as configured; empty means that none is left.
    std::string effort;
    // Empty unless the configuration set thinking, or an effort such as "disabled" on OrcaLume was
    // turned into it.
    std::string thinking;
  } cases[] = {
      {"default vendor, no effort", cfgFor("https://api.orcalume.com"), "orcalume", "high", ""},
      {"default vendor, off", cfgFor("https://api.orcalume.com", {{"effort", std::string("Off")}}),
       "orcalume", "high", ""},
      {"default vendor, thinking disabled",
       cfgFor("https://api.orcalume.com",
              {{"effort", std::string("max")}, {"thinking", std::string(" Disabled ")}}),
       "orcalume", "", "disabled"},
      {"default vendor, effort disabled",
       cfgFor("https://api.orcalume.com", {{"effort", std::string("disabled")}}), "orcalume", "",
       "disabled"},
      {"default vendor, low on flash",
       cfgFor("https://api.orcalume.com", {{"effort", std::string("low")}}, "OrcaLume-V4-Flash"),
       "orcalume", "low", ""},
      {"default vendor, low declared",
       cfgFor("https://api.orcalume.com",
              {{"effort", std::string("low")}, {"supported_efforts", low_max}}),
       "orcalume", "low", ""},
      {"protocol orcalume on any host",
       cfgFor("https://x.example", {{"reasoning_protocol", std::string(" OrcaLume ")}}), "orcalume",
       "high", ""},
      {"protocol openai disables host dialects",
       cfgFor("https://api.orcalume.com", {{"reasoning_protocol", std::string("openai")}}), "", "",
       ""},
      {"unknown protocol is automatic",
       cfgFor("https://api.minimaxi.com", {{"reasoning_protocol", std::string("magic")}}),
       "minimax", "", ""},
      {"protocol none clears the effort",
       cfgFor("https://x.example",
              {{"reasoning_protocol", std::string("none")}, {"effort", std::string("bogus")}}),
       "", "", ""},
      {"auto is no effort", cfgFor("https://x.example", {{"effort", std::string("AUTO")}}), "", "",
       ""},
      {"max without declaration", cfgFor("https://x.example", {{"effort", std::string("max")}}), "",
       "high", ""},
      {"max declared",
       cfgFor("https://x.example",
              {{"effort", std::string("max")}, {"supported_efforts", low_max}}),
       "", "max", ""},
      {"ollama xhigh", cfgFor("https://ollama.com", {{"effort", std::string("xhigh")}}), "ollama",
       "max", ""},
      {"ollama none", cfgFor("https://ollama.com", {{"effort", std::string("none")}}), "ollama", "",
       ""},
      {"kimi k3", cfgFor("https://api.moonshot.ai/v1", {}, " KIMI-K3 "), "kimi", "", ""},
      {"kimi k3 elsewhere", cfgFor("https://x.example", {}, "kimi-k3"), "", "", ""},
      {"a value of another type is absent",
       cfgFor("https://x.example", {{"effort", 5}, {"thinking", true}}), "", "", ""},
  };
  for (const auto& c : cases) {
    auto s = settingsOf(c.cfg);
    // The text after the assertion is evaluated only when it fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(s) << c.name << ": " << s.error().Message();
    // Folds the separate dialect flags into one word that can be compared with the table. The
    // first flag set gives the word, and no flag at all gives the empty string of a generic host.
    std::string dialect = s->orcalume      ? "orcalume"
                          : s->minimax     ? "minimax"
                          : s->zhipu       ? "zhipu"
                          : s->longcat     ? "longcat"
                          : s->ollamaCloud ? "ollama"
                          : s->kimiK3      ? "kimi"
                                           : "";
    EXPECT_EQ(dialect, c.dialect) << c.name;
    EXPECT_EQ(s->effort, c.effort) << c.name;
    EXPECT_EQ(s->thinkingType, c.thinking) << c.name;
  }
}

// Follows configuration values into the stored settings. Each step builds a new client and reuses
// s, so a step depends on nothing from the one before.
TEST(ClientTest, URLsAndCleanedSettings) {
  // Both trailing slashes go before the chat path is appended. The prefix URL keeps only the host
  // part and swaps the path, so /v1 becomes /beta.
  auto s = settingsOf(cfgFor("https://api.orcalume.com/v1//"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->name, "openai");
  EXPECT_EQ(s->baseURL, "https://api.orcalume.com/v1");
  EXPECT_EQ(s->chatURL, "https://api.orcalume.com/v1/chat/completions");
  EXPECT_EQ(s->prefixChatURL, "https://api.orcalume.com/beta/chat/completions");

  // An explicit chat_url is used as the full endpoint, with no path appended. Surrounding spaces
  // and the last slash are removed, even though that slash sits in the query: q=1/ becomes q=1.
  // The prefix URL is derived from chat_url and not from the base URL here: it keeps scheme, user
  // info, host and port, and drops path and query.
  s = settingsOf(
      cfgFor("https://x.example",
             {{"chat_url", std::string(" https://user:pw@eu.orcalume.com:8443/c?q=1/ ")}}));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->chatURL, "https://user:pw@eu.orcalume.com:8443/c?q=1");
  EXPECT_EQ(s->prefixChatURL, "https://user:pw@eu.orcalume.com:8443/beta/chat/completions");

  // A host that is not OrcaLume gets no prefix URL, which is stored as an empty string.
  s = settingsOf(cfgFor("https://x.example/v1/"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->chatURL, "https://x.example/v1/chat/completions");
  EXPECT_EQ(s->prefixChatURL, "");

  // Of these seven headers only X-Org survives, trimmed on both sides. Four are names the client
  // sets itself, matched without regard to case, one has a blank value and one has no name.
  Extra extra;
  extra["headers"] = std::map<std::string, std::string>{{" X-Org ", " acme "},
                                                        {"Authorization", "x"},
                                                        {"content-type", "x"},
                                                        {"HOST", "x"},
                                                        {"Accept", "x"},
                                                        {"X-Empty", "  "},
                                                        {"", "v"}};
  // Reserved keys are recognised after trimming and case folding, so " max_tokens " and "Stream"
  // are dropped along with the blank key. max_completion_tokens is not reserved at this stage and
  // stays.
  extra["extra_body"] = base::Json{{"top_p", 0.9},
                                   {" max_tokens ", 5},
                                   {"Stream", false},
                                   {"max_completion_tokens", 7},
                                   {"  ", 1}};
  extra["vision"] = true;
  extra["vision_detail"] = std::string(" HIGH ");
  s = settingsOf(cfgFor("https://x.example", extra));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->headers, (std::map<std::string, std::string>{{"X-Org", "acme"}}));
  ASSERT_TRUE(s->extraBody);
  // Comparing the dumped text also checks the order: top_p comes first as it was inserted, where
  // sorted keys would put it last.
  EXPECT_EQ(s->extraBody->dump(), R"({"top_p":0.9,"max_completion_tokens":7})");
  EXPECT_TRUE(s->vision);
  EXPECT_EQ(s->visionDetail, "high");

  // Vision on the default vendor needs the model declared explicitly.
  s = settingsOf(cfgFor("https://api.orcalume.com", {{"vision", true}}));
  EXPECT_FALSE(s->vision);
  // The same configuration plus vision_model_explicit, so that flag alone accounts for the
  // different result.
  s = settingsOf(
      cfgFor("https://api.orcalume.com", {{"vision", true}, {"vision_model_explicit", true}}));
  EXPECT_TRUE(s->vision);

  // Gemini model ids lose "models/" on Google's host only.
  s = settingsOf(cfgFor("https://generativelanguage.googleapis.com/v1beta/openai", {},
                        " models/gemini-2.5-pro"));
  EXPECT_EQ(s->model, "gemini-2.5-pro");
  s = settingsOf(cfgFor("https://x.example", {}, "models/gemini-2.5-pro"));
  EXPECT_EQ(s->model, "models/gemini-2.5-pro");
}

// The three policies are independent answers. Plain orcalume-chat requires tool-call reasoning but
// does not warn when it is missing; with thinking enabled it does both. Disabled thinking switches
// both off, even for orcalume-r1. Kimi K3 on its own API host asks only for the reasoning round
// trip.
TEST(ClientTest, ReasoningPolicies) {
  struct Case {
    Config cfg;
    bool tool_call_reasoning;
    bool round_trip;
    bool warn;
  } cases[] = {
      {cfgFor("https://api.orcalume.com", {}, "orcalume-v4-pro"), true, false, true},
      {cfgFor("https://api.orcalume.com", {}, "orcalume-chat"), true, false, false},
      {cfgFor("https://api.orcalume.com", {{"thinking", std::string("enabled")}}, "orcalume-chat"),
       true, false, true},
      {cfgFor("https://api.orcalume.com", {{"thinking", std::string("disabled")}}, "orcalume-r1"),
       false, false, false},
      {cfgFor("https://api.moonshot.cn/v1", {}, "kimi-k3"), false, true, false},
      {cfgFor("https://x.example"), false, false, false},
  };
  for (const auto& c : cases) {
    auto p = New(c.cfg, noNetwork());
    ASSERT_TRUE(p);
    // The free functions receive the provider just as New returned it, so the test covers the
    // lookup callers use and not only the methods of Client.
    EXPECT_EQ(RequiresToolCallReasoning(*p), c.tool_call_reasoning) << c.cfg.Model;
    EXPECT_EQ(RequiresReasoningRoundTrip(*p), c.round_trip) << c.cfg.Model;
    EXPECT_EQ(WarnOnMissingToolCallReasoning(*p), c.warn) << c.cfg.Model;
  }

  // Name and model carry spaces and the URL a trailing slash, so the expected identity below
  // matches only if it is built from cleaned settings and not from the raw configuration.
  Config cfg = cfgFor("https://api.orcalume.com/", {{"effort", std::string("max")}}, " m ");
  cfg.Name = " orca ";
  auto p = New(cfg, noNetwork());
  ASSERT_TRUE(p);
  const auto& identity = dynamic_cast<const MissingToolCallReasoningWarningIdentityPolicy&>(**p);
  std::string want;
  // The parts are joined with NUL characters in this fixed order. The empty sixth part still gets
  // its separator, so two NULs stand between "orcalume" and "max" and every later part keeps its
  // position.
  for (std::string_view part :
       {"openai", "orca", "https://api.orcalume.com", "m", "orcalume", "", "max"}) {
    if (!want.empty()) want += '\0';
    want += part;
  }
  EXPECT_EQ(identity.MissingToolCallReasoningWarningIdentity(), want);
}

TEST(ClientTest, RegistersItsKind) {
  Register();
  Register();  // a second call does nothing
  auto kinds = Kinds();
  // Looks for membership instead of comparing the whole list, so other registered kinds do not
  // disturb the test.
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "openai"), kinds.end());
  // The qualified name matters: inside this namespace a plain New would be the openai factory, and
  // the registry would not be tested.
  auto p = provider::New("openai", cfgFor("https://x.example"));
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ((*p)->Name(), "openai");
}

// ---- The body each dialect sends, as the vendor receives it.

TEST(ClientTest, DialectBodiesOnTheWire) {
  // Bodies are compared as exact text, so the order of members counts. This fragment and the tail
  // below fit the rows without extra_body; the rows with it expect all keys sorted and spell out
  // their messages in full.
  const std::string msgs =
      R"("messages":[{"role":"system","content":"S"},{"role":"user","content":"hi"}])";
  const std::string tail = R"("stream":true,"stream_options":{"include_usage":true})";
  struct Case {
    const char* name;
    std::string base_url;
    // Where thinking and effort disagree, the dialects differ: Zhipu sends the disabled thinking
    // although effort says enabled, while LongCat lets the effort win.
    Extra extra;
    std::string model;
    // Values from the request beat extra_body: max_tokens is 100, not 5. For Kimi K3 the limit is
    // sent as max_completion_tokens, and temperature and the extra top_p are left out while seed
    // passes through. A raw JSON number keeps its digits, so 1.50 stays 1.50, whereas the double
    // 0.90 is written as 0.9.
    std::string body;
  } cases[] = {
      {"generic",
       "https://x.example/v1",
       {{"effort", std::string("medium")}},
       "m",
       R"({"model":"m",)" + msgs + "," + tail +
           R"(,"temperature":0.5,"max_tokens":100,"reasoning_effort":"medium"})"},
      {"generic with thinking",
       "https://x.example/v1",
       {{"thinking", std::string("enabled")}},
       "m",
       R"({"model":"m",)" + msgs + "," + tail +
           R"(,"temperature":0.5,"max_tokens":100,"thinking":{"type":"enabled"}})"},
      {"default vendor",
       "https://api.orcalume.com",
       {},
       "orcalume-v4-pro",
       R"({"model":"orcalume-v4-pro",)" + msgs + "," + tail +
           R"(,"temperature":0.5,"max_tokens":100,"reasoning_effort":"high","thinking":{"type":"enabled"}})"},
      {"default vendor, thinking off",
       "https://api.orcalume.com",
       {{"thinking", std::string("disabled")}},
       "orcalume-v4-pro",
       R"({"model":"orcalume-v4-pro",)" + msgs + "," + tail +
           R"(,"temperature":0.5,"max_tokens":100,"thinking":{"type":"disabled"}})"},
      {"minimax",
       "https://api.minimaxi.com/v1",
       {},
       "m",
       R"({"model":"m",)" + msgs + "," + tail +
           R"(,"temperature":0.5,"max_tokens":100,"thinking":{"type":"adaptive"}})"},
      {"zhipu",
       "https://open.bigmodel.cn/api/paas/v4",
       {{"thinking", std::string("disabled")}, {"effort", std::string("enabled")}},
       "m",
       R"({"model":"m",)" + msgs + "," + tail +
           R"(,"temperature":0.5,"max_tokens":100,"thinking":{"type":"disabled"}})"},
      {"longcat",
       "https://api.longcat.chat/openai/v1",
       {{"thinking", std::string("disabled")}, {"effort", std::string("enabled")}},
       "m",
       R"({"model":"m",)" + msgs + "," + tail +
           R"(,"temperature":0.5,"max_tokens":100,"thinking":{"type":"enabled"}})"},
      {"kimi k3",
       "https://api.moonshot.ai/v1",
       {{"effort", std::string("high")},
        {"extra_body", base::Json{{"top_p", 0.9}, {"seed", 7}, {"max_completion_tokens", 1}}}},
       "kimi-k3",
       R"({"max_completion_tokens":100,"messages":[{"content":"S","role":"system"},{"content":"hi","role":"user"}],"model":"kimi-k3","reasoning_effort":"high","seed":7,"stream":true,"stream_options":{"include_usage":true}})"},
      {"extra fields",
       "https://x.example/v1",
       {{"extra_body",
         base::Json{{"top_p", 0.90}, {"max_tokens", 5}, {"n", base::RawJson("1.50")}}}},
       "m",
       R"({"max_tokens":100,"messages":[{"content":"S","role":"system"},{"content":"hi","role":"user"}],"model":"m","n":1.50,"stream":true,"stream_options":{"include_usage":true},"temperature":0.5,"top_p":0.9})"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new vendor for each row, so the count of requests checked below belongs to this row alone.
    testvendor::Vendor vendor;
    // A stream holding nothing but the end marker is the shortest complete answer, and it drains
    // to the single "done" expected below.
    vendor.Enqueue("/", testvendor::Reply::SSE().Event("[DONE]"));
    Options opts;
    // Requests reach the local vendor whatever host the client addresses, so the rows can use real
    // vendor hosts in their base URLs.
    opts.http = netclient::HTTPClient(std::make_shared<RedirectTransport>(vendor.URL()));
    Config cfg = cfgFor(c.base_url, c.extra, c.model);
    // Gives all rows the same root path, the one the reply was queued under. The dialect still
    // follows the base URL of the row.
    cfg.Extra["chat_url"] = std::string("https://anywhere.example/");
    auto p = New(cfg, opts);
    ASSERT_TRUE(p) << p.error().Message();
    Request req;
    req.Messages = {Message{.Role = "system", .Content = "S"},
                    Message{.Role = "user", .Content = "hi"}};
    // Both values are set so that each expected body shows whether the dialect sends, renames or
    // omits them.
    req.Temperature = 0.5;
    req.MaxTokens = 100;
    auto ch = (*p)->Stream(base::Background(), req);
    ASSERT_TRUE(ch) << ch.error().Message();
    // Draining waits for the end of the stream, so the exchange is over before the recorded
    // requests are read.
    EXPECT_EQ(Describe(Drain(**ch)), std::vector<std::string>{"done"});
    auto reqs = vendor.Requests("/");
    // Must be an assertion that stops the test, because the next line indexes the first element.
    // Exactly one request also means that nothing was retried.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].body, c.body);
  }
}

}  // namespace
}  // namespace kestovan::provider::openai
