/*
 * Checks the provider value types and free helpers by their visible results: price arithmetic,
 * currency symbols, data URL parsing, chunk names, error unwrapping, reasoning policies and the
 * shared message list. Price, symbol and URL cases run from tables and print the case on failure.
 * The policy tests use small fake providers defined midway; these differ in the policy interfaces
 * they also inherit, so the same helper call shows both a provider's own answer and the default.
 */
#include "provider/types.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/json.h"

// Designated initializers name only the fields a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kestovan::provider {
namespace {

TEST(Pricing, CostCountsUncachedPromptTokens) {
  // Rates are per million tokens. They lie a factor of ten apart, so a count charged at the wrong
  // rate changes the sum visibly.
  const Pricing p{.CacheHit = 1, .Input = 10, .Output = 100};
  struct Case {
    const char* name;
    Usage usage;
    double want;
  };
  // A reported miss count replaces the derived one: in "miss reported" 500 tokens are charged at
  // the input rate, not 1000 - 100 = 900. Without a miss count the uncached part is prompt minus
  // hits, held at zero when hits exceed the prompt.
  const Case cases[] = {
      // 200 at the cache-hit rate and 800 at the input rate.
      {"hit only", {.PromptTokens = 1000, .CacheHitTokens = 200}, (200 * 1 + 800 * 10) / 1e6},
      // More hits reported than prompt tokens: nothing uncached.
      {"hit above prompt", {.PromptTokens = 200, .CacheHitTokens = 300}, (300 * 1) / 1e6},
      {"neither reported", {.PromptTokens = 1000}, (1000 * 10) / 1e6},
      {"miss reported",
       {.PromptTokens = 1000, .CacheHitTokens = 100, .CacheMissTokens = 500},
       (100 * 1 + 500 * 10) / 1e6},
      // Reasoning and total tokens are not priced on their own.
      {"completion",
       {.PromptTokens = 10, .CompletionTokens = 5, .TotalTokens = 99, .ReasoningTokens = 3},
       (10 * 10 + 5 * 100) / 1e6},
      {"empty usage", {}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(p.Cost(c.usage), c.want) << c.name;
  }
}

TEST(Pricing, CostOfTheDocumentedExampleWritesAsShortDecimal) {
  const Pricing p{.CacheHit = 0.5, .Input = 2, .Output = 8};
  const Usage u{.PromptTokens = 1000, .CompletionTokens = 100, .CacheHitTokens = 600};
  // (600 * 0.5 + 400 * 2 + 100 * 8) / 1e6 = 1900 / 1e6 = 0.0019. The text must match exactly, so a
  // rounding residue that reached the printed digits would fail here.
  EXPECT_EQ(base::FormatJsonNumber(p.Cost(u)), "0.0019");
}

// Null stands for absent in the pointer overloads: no price or no usage costs 0, and no pricing
// gets the same default symbol as a blank currency.
TEST(Pricing, AbsentPricingOrUsage) {
  const Usage u{.PromptTokens = 1000};
  EXPECT_EQ(Cost(nullptr, &u), 0);
  const Pricing p{.Input = 1};
  EXPECT_EQ(Cost(&p, nullptr), 0);
  EXPECT_EQ(Symbol(nullptr), "¥");
}

// Blank text gives the default sign. Known names, codes and signs map to one sign, whatever their
// case or surrounding blanks. Other text with a currency sign, such as HK$, comes back trimmed,
// and three other letters become an upper-case code with a trailing space, so that an amount can
// follow. The last row holds text that fits none of these and gets the default.
TEST(Pricing, Symbol) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "¥"},      {"   ", "¥"},          {"US Dollars", "$"}, {"usd", "$"},     {"us$", "$"},
      {" EUR ", "€"}, {"Euros", "€"},        {"sterling", "£"},   {"GBP", "£"},     {"RMB", "¥"},
      {"cnh", "¥"},   {"Yen", "¥"},          {"$", "$"},          {"£", "£"},       {"€", "€"},
      {"¥", "¥"},     {"\xEF\xBF\xA5", "¥"},  // full-width yen sign
      {"HK$", "HK$"}, {" ₩ ", "₩"},          {"₹ INR", "₹ INR"},  {"chf", "CHF "},  {"Sek", "SEK "},
      {"12", "¥"},    {"ab1", "¥"},          {"abcd", "¥"},       {"Dollar!", "¥"},
  };
  for (const auto& [currency, want] : cases) {
    EXPECT_EQ(Pricing{.Currency = currency}.Symbol(), want) << currency;
  }
}

// The payload is split off but not decoded or validated: "a,b" is not valid base64, yet it is
// accepted.
TEST(ParseImageDataURL, AcceptsOnlyBase64DataURLs) {
  EXPECT_EQ(ParseImageDataURL("data:image/png;base64,iVBORw0KGgo="),
            (ImageDataURL{"image/png", "iVBORw0KGgo="}));
  // Empty data is accepted and returned empty.
  EXPECT_EQ(ParseImageDataURL("data:image/png;base64,"), (ImageDataURL{"image/png", ""}));
  // Everything after the first comma is data, unchanged.
  EXPECT_EQ(ParseImageDataURL("data:image/jpeg;base64,a,b"), (ImageDataURL{"image/jpeg", "a,b"}));
  const char* rejected[] = {
      "data:;base64,AAAA",           // empty media type
      "data:image/png,AAAA",         // no base64 marker
      "data:image/png;base64",       // no comma
      "DATA:image/png;base64,AAAA",  // case-sensitive
      "data:image/png;BASE64,AAAA", "image/png;base64,AAAA", "",
  };
  for (const char* url : rejected) {
    // Failure is nullopt rather than an empty ImageDataURL, which keeps it distinct from an
    // accepted URL with empty data.
    EXPECT_EQ(ParseImageDataURL(url), std::nullopt) << url;
  }
}

TEST(OptionalTemperature, ZeroIsAbsent) {
  // Zero means "not set", so an explicit temperature of 0 cannot pass through this helper. Other
  // values pass unchanged, even a negative one.
  EXPECT_EQ(OptionalTemperature(0), std::nullopt);
  EXPECT_EQ(OptionalTemperature(0.7), 0.7);
  EXPECT_EQ(OptionalTemperature(-1), -1);
}

TEST(ChunkType, ValuesAndNames) {
  // Pins both ends of the numbering, so a change that shifts the values between them fails here.
  EXPECT_EQ(static_cast<int>(ChunkText), 0);
  EXPECT_EQ(static_cast<int>(ChunkError), 7);
  EXPECT_EQ(ChunkTypeName(ChunkToolCallDelta), "ChunkToolCallDelta");
  EXPECT_EQ(ChunkTypeName(ChunkDone), "ChunkDone");
  // 8 is one past ChunkError; a value without a name gives an empty string.
  EXPECT_EQ(ChunkTypeName(static_cast<ChunkType>(8)), "");
}

TEST(StreamInterruptedError, MessageAndCause) {
  const base::Error cause = base::NewError("read tcp: connection reset by peer");
  const base::Error err = base::MakeError<StreamInterruptedError>(cause);
  // The wrapper adds no text of its own when it has a cause.
  EXPECT_EQ(err.Message(), "read tcp: connection reset by peer");
  EXPECT_TRUE(base::Is(err, cause));
  EXPECT_EQ(base::Unwrap(err), cause);
  // Formatting an error with {} keeps it in the chain, so As still finds the typed error beneath
  // the added text.
  const base::Error wrapped = base::Errorf("provider x: {}", err);
  ASSERT_NE(base::As<StreamInterruptedError>(wrapped), nullptr);
  EXPECT_EQ(base::As<StreamInterruptedError>(wrapped)->Err, cause);

  // With an empty cause the message falls back to fixed text, and Unwrap gives an empty error,
  // which ends a walk along the chain.
  const base::Error bare = base::MakeError<StreamInterruptedError>(base::Error());
  EXPECT_EQ(bare.Message(), "stream interrupted");
  EXPECT_FALSE(base::Unwrap(bare));
}

// --- Reasoning policies ---

class PlainProvider : public Provider {
 public:
  explicit PlainProvider(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  // Part of the fingerprint key: changing this text changes the hash expected in the Fingerprint
  // test.
  std::string TypeName() const override { return "plain"; }
  base::Result<std::shared_ptr<base::Chan<Chunk>>> Stream(const base::Context&,
                                                          const Request&) override {
    return base::Fail(base::NewError("not streaming in tests"));
  }

 private:
  std::string name_;
};

// Implements one policy only, so the other helpers must use their defaults for it. The constructor
// argument lets a test see both answers.
class ToolCallOnly : public PlainProvider, public ToolCallReasoningPolicy {
 public:
  ToolCallOnly(bool answer) : PlainProvider("tc"), answer_(answer) {}
  bool RequiresToolCallReasoning() const override { return answer_; }
  std::string TypeName() const override { return " tool-call-only "; }

 private:
  bool answer_;
};

// Answers yes for tool calls but no for the warning, so a test can tell the provider's own warning
// answer from the one derived from tool calls. TypeName stays "plain", inherited from
// PlainProvider, which matters for the fallback fingerprint.
class AllPolicies : public PlainProvider,
                    public ToolCallReasoningPolicy,
                    public ReasoningRoundTripPolicy,
                    public MissingToolCallReasoningWarningPolicy,
                    public MissingToolCallReasoningWarningIdentityPolicy {
 public:
  explicit AllPolicies(std::string identity)
      : PlainProvider("all"), identity_(std::move(identity)) {}
  bool RequiresToolCallReasoning() const override { return true; }
  bool RequiresReasoningRoundTrip() const override { return true; }
  bool WarnOnMissingToolCallReasoning() const override { return false; }
  std::string MissingToolCallReasoningWarningIdentity() const override { return identity_; }

 private:
  std::string identity_;
};

TEST(ReasoningPolicies, AnswersOfImplementersAndDefaults) {
  auto plain = std::make_shared<PlainProvider>("p");
  EXPECT_FALSE(RequiresToolCallReasoning(plain));
  EXPECT_FALSE(RequiresReasoningRoundTrip(plain));
  EXPECT_FALSE(WarnOnMissingToolCallReasoning(plain));

  // Without its own warning policy, the warning follows the tool-call answer.
  EXPECT_TRUE(WarnOnMissingToolCallReasoning(std::make_shared<ToolCallOnly>(true)));
  EXPECT_FALSE(WarnOnMissingToolCallReasoning(std::make_shared<ToolCallOnly>(false)));
  EXPECT_FALSE(RequiresReasoningRoundTrip(std::make_shared<ToolCallOnly>(true)));

  auto all = std::make_shared<AllPolicies>("id");
  EXPECT_TRUE(RequiresToolCallReasoning(all));
  EXPECT_TRUE(RequiresReasoningRoundTrip(all));
  // The explicit no wins over the yes that the tool-call answer would otherwise give.
  EXPECT_FALSE(WarnOnMissingToolCallReasoning(all));
}

TEST(ReasoningPolicies, NullProviderAnswersNo) {
  std::shared_ptr<Provider> absent;
  // A reference that is set up with a null object of an implementing type.
  std::shared_ptr<Provider> typed_null(static_cast<AllPolicies*>(nullptr), [](Provider*) {});
  // typed_null has a control block, yet its stored pointer is null, so the helpers must test the
  // pointer itself. A live AllPolicies would answer yes to the first two questions.
  for (const auto& p : {absent, typed_null}) {
    EXPECT_FALSE(RequiresToolCallReasoning(p));
    EXPECT_FALSE(RequiresReasoningRoundTrip(p));
    EXPECT_FALSE(WarnOnMissingToolCallReasoning(p));
    // Empty text, not the hash of an empty key.
    EXPECT_EQ(MissingToolCallReasoningWarningFingerprint(p), "");
  }
}

TEST(ReasoningPolicies, Fingerprint) {
  // The identity text, trimmed, is the key: sha256("vendor-x").
  EXPECT_EQ(
      MissingToolCallReasoningWarningFingerprint(std::make_shared<AllPolicies>("  vendor-x ")),
      "9bc3394625f51639c1488d66ebb95e124c19bc497f024f60096ab8bdf4f3d798");

  // Otherwise the implementation's own type name and the trimmed name make the key, the same in
  // every build: sha256("plain\0p").
  const std::string p =
      MissingToolCallReasoningWarningFingerprint(std::make_shared<PlainProvider>("p"));
  // The zero byte keeps type and name apart: without it, type "ab" with name "c" and type "a" with
  // name "bc" would share a key.
  EXPECT_EQ(p, "45dce065935e30803a2fc3b60ea8f289d8401d59c53e9525a2666d1e91832631");
  EXPECT_EQ(MissingToolCallReasoningWarningFingerprint(std::make_shared<PlainProvider>(" p\t")), p);
  EXPECT_NE(MissingToolCallReasoningWarningFingerprint(std::make_shared<PlainProvider>("q")), p);
  // Same name, another type.
  auto tc = std::make_shared<ToolCallOnly>(true);
  auto tc_named_plain = std::make_shared<PlainProvider>("tc");
  EXPECT_NE(MissingToolCallReasoningWarningFingerprint(tc),
            MissingToolCallReasoningWarningFingerprint(tc_named_plain));
  // A blank identity falls back to the type and name.
  EXPECT_EQ(MissingToolCallReasoningWarningFingerprint(std::make_shared<AllPolicies>(" ")),
            MissingToolCallReasoningWarningFingerprint(std::make_shared<AllPolicies>("")));
  // The fallback key is "plain\0all", while an identity of "all" is hashed as it stands, so the
  // two differ.
  EXPECT_NE(MissingToolCallReasoningWarningFingerprint(std::make_shared<AllPolicies>("")),
            MissingToolCallReasoningWarningFingerprint(std::make_shared<AllPolicies>("all")));
}

TEST(SharedMessagesTest, CopiesShareUntilOneChanges) {
  Request a;
  a.Messages = {Message{.Role = "user", .Content = "one"}};
  const Request b = a;  // a request copy shares the transcript
  // Compares the storage pointers, not the contents, to show that nothing was copied.
  EXPECT_EQ(b.Messages.shared(), a.Messages.shared());
  EXPECT_EQ(a, b);

  a.Messages.push_back(Message{.Role = "assistant", .Content = "two"});  // detaches a
  EXPECT_NE(b.Messages.shared(), a.Messages.shared());
  EXPECT_EQ(b.Messages.size(), 1u);
  // Stops the test here on a wrong size, before the indexing below.
  ASSERT_EQ(a.Messages.size(), 2u);
  a.Messages[0].Content = "changed";
  EXPECT_EQ(b.Messages[0].Content, "one");

  // The sole holder changes its list in place.
  const auto* list = a.Messages.shared().get();
  // Only the raw address was kept above. A held shared_ptr would count as a second holder and make
  // this write detach.
  a.Messages.back().Content = "three";
  EXPECT_EQ(a.Messages.shared().get(), list);

  // Equal contents compare equal; an empty list reads as empty.
  SharedMessages c = std::vector<Message>{Message{.Role = "user", .Content = "one"}};
  // c was built from its own vector, so this equality comes from the contents rather than from
  // shared storage.
  EXPECT_EQ(c, b.Messages);
  EXPECT_TRUE(SharedMessages().empty());
  EXPECT_EQ(SharedMessages(), SharedMessages(std::vector<Message>{}));
}

}  // namespace
}  // namespace kestovan::provider
