/*
 * Prices a model call's token usage, picks the currency symbol shown beside it, separates shared
 * message lists before a change, and answers questions about a provider's reasoning policies. The
 * free Cost and Symbol handle a null pricing and otherwise forward to the Pricing members. Policy
 * questions look for an optional interface on the provider at run time, and a provider without it
 * gets a default answer. The remaining helpers are pure functions of their arguments.
 */
#include "provider/types.h"

#include <unicode/uchar.h>

#include <array>
#include <cstdlib>

#include "base/digest.h"
#include "base/format.h"
#include "nilutil/nil.h"

namespace kestovan::provider {

// --- Pricing ---

double Pricing::Cost(const Usage* usage) const {
  if (usage == nullptr) return 0;
  const int64_t hit = usage->CacheHitTokens;
  const int64_t miss = usage->CacheMissTokens;
  const int64_t prompt = usage->PromptTokens;
  int64_t uncached = miss;
  // With no cache split reported, the whole prompt is billed at the Input rate.
  if (hit + miss == 0 && prompt > 0) {
    uncached = prompt;
  } else if (miss == 0 && hit > 0 && prompt > hit) {
    // Only hits were reported, so the rest of the prompt counts as uncached: prompt 1000 with hit
    // 800 leaves 200. The prompt > hit test keeps this from going negative.
    uncached = prompt - hit;
  }
  return (static_cast<double>(hit) * CacheHit + static_cast<double>(uncached) * Input +
          static_cast<double>(usage->CompletionTokens) * Output) /
         1'000'000;
}

namespace {

constexpr std::string_view kYen = "¥";

struct CurrencyName {
  std::string_view name;
  std::string_view symbol;
};

// Names must be lower case, because Symbol lowers the configured text before comparing.
constexpr std::array<CurrencyName, 20> kCurrencyNames{{
    {"eur", "€"},     {"euro", "€"},      {"euros", "€"},      {"gbp", "£"}, {"pound", "£"},
    {"pounds", "£"},  {"sterling", "£"},  {"usd", "$"},        {"us$", "$"}, {"dollar", "$"},
    {"dollars", "$"}, {"us dollar", "$"}, {"us dollars", "$"}, {"cny", "¥"}, {"cnh", "¥"},
    {"rmb", "¥"},     {"yuan", "¥"},      {"renminbi", "¥"},   {"jpy", "¥"}, {"yen", "¥"},
}};

// Steps by whole code points, since a currency symbol can take several UTF-8 bytes.
bool HasCurrencySymbol(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t size = 1;
    char32_t cp = base::DecodeRune(s, i, size);
    if (u_charType(static_cast<UChar32>(cp)) == U_CURRENCY_SYMBOL) return true;
    i += size;
  }
  return false;
}

bool IsThreeASCIILetters(std::string_view s) {
  if (s.size() != 3) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

}  // namespace

std::string Pricing::Symbol() const {
  // The table goes first, so "US$" becomes "$" rather than being returned whole by the symbol test
  // below.
  std::string_view code = base::TrimSpace(Currency);
  if (code.empty()) return std::string(kYen);
  const std::string lower = base::ToLowerASCII(code);
  for (const auto& entry : kCurrencyNames) {
    if (entry.name == lower) return std::string(entry.symbol);
  }
  if (code == "$" || code == "£" || code == "€") return std::string(code);
  // The fullwidth sign is itself a currency symbol, so it must be folded here or HasCurrencySymbol
  // would return it unchanged.
  if (code == kYen || code == "\xEF\xBF\xA5" /* U+FFE5 FULLWIDTH YEN SIGN */) {
    return std::string(kYen);
  }
  if (HasCurrencySymbol(code)) return std::string(code);
  // An unlisted code such as "chf" gives "CHF ", the space separating it from the amount.
  if (IsThreeASCIILetters(code)) return base::ToUpperASCII(code) + " ";
  return std::string(kYen);
}

std::vector<Message>& SharedMessages::mut() {
  if (!list_) {
    list_ = std::make_shared<std::vector<Message>>();
  } else if (list_.use_count() > 1) {
    // The other holders keep the old list, so references taken from this object before the call
    // still point into theirs.
    list_ = std::make_shared<std::vector<Message>>(*list_);
  }
  return *list_;
}

const std::vector<Message>& SharedMessages::Empty() {
  // Static because callers receive a reference that must outlive the call.
  static const std::vector<Message> empty;
  return empty;
}

double Cost(const Pricing* pricing, const Usage* usage) {
  return pricing == nullptr ? 0 : pricing->Cost(usage);
}

std::string Symbol(const Pricing* pricing) {
  return pricing == nullptr ? std::string(kYen) : pricing->Symbol();
}

// --- Chunks and errors ---

std::string_view ChunkTypeName(ChunkType t) {
  switch (t) {
    case ChunkText:
      return "ChunkText";
    case ChunkReasoning:
      return "ChunkReasoning";
    case ChunkToolCallStart:
      return "ChunkToolCallStart";
    case ChunkToolCallDelta:
      return "ChunkToolCallDelta";
    case ChunkToolCall:
      return "ChunkToolCall";
    case ChunkUsage:
      return "ChunkUsage";
    case ChunkDone:
      return "ChunkDone";
    case ChunkError:
      return "ChunkError";
  }
  return "";
}

std::string StreamInterruptedError::Message() const {
  return Err ? Err.Message() : std::string("stream interrupted");
}

std::vector<base::Error> StreamInterruptedError::Causes() const {
  if (!Err) return {};
  return {Err};
}

// --- Reasoning policies ---

bool RequiresToolCallReasoning(const Provider* p) {
  if (nilutil::IsNil(p)) return false;
  // The policy interfaces are not bases of Provider, so only a run-time cast can find them.
  auto* policy = dynamic_cast<const ToolCallReasoningPolicy*>(p);
  return policy != nullptr && policy->RequiresToolCallReasoning();
}

bool RequiresReasoningRoundTrip(const Provider* p) {
  if (nilutil::IsNil(p)) return false;
  auto* policy = dynamic_cast<const ReasoningRoundTripPolicy*>(p);
  return policy != nullptr && policy->RequiresReasoningRoundTrip();
}

bool WarnOnMissingToolCallReasoning(const Provider* p) {
  if (nilutil::IsNil(p)) return false;
  // An implemented policy decides even when it answers false; the fallback is for providers
  // without one.
  if (auto* policy = dynamic_cast<const MissingToolCallReasoningWarningPolicy*>(p)) {
    return policy->WarnOnMissingToolCallReasoning();
  }
  return RequiresToolCallReasoning(p);
}

std::string MissingToolCallReasoningWarningFingerprint(const Provider* p) {
  if (nilutil::IsNil(p)) return "";
  std::string key;
  if (auto* policy = dynamic_cast<const MissingToolCallReasoningWarningIdentityPolicy*>(p)) {
    key = std::string(base::TrimSpace(policy->MissingToolCallReasoningWarningIdentity()));
  }
  // An identity that is blank after trimming counts as none.
  if (key.empty()) {
    key = base::Trimmed(p->TypeName());
    // The NUL keeps pairs apart: "ab" with "c" and "a" with "bc" would otherwise hash alike.
    key += '\0';
    key += base::TrimSpace(p->Name());
  }
  return base::Sha256Hex(key);
}

// --- Small helpers ---

std::optional<ImageDataURL> ParseImageDataURL(std::string_view url) {
  constexpr std::string_view kScheme = "data:";
  constexpr std::string_view kMarker = ";base64";
  if (!url.starts_with(kScheme)) return std::nullopt;
  const size_t comma = url.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  // For "data:image/png;base64,AAAA" the comma is at 21, so meta is "image/png;base64" and the
  // media type its first 9 characters. The data after the comma is not checked and may be empty.
  std::string_view meta = url.substr(kScheme.size(), comma - kScheme.size());
  if (!meta.ends_with(kMarker)) return std::nullopt;
  std::string_view media_type = meta.substr(0, meta.size() - kMarker.size());
  if (media_type.empty()) return std::nullopt;
  return ImageDataURL{std::string(media_type), std::string(url.substr(comma + 1))};
}

std::optional<double> OptionalTemperature(double t) {
  if (t == 0) return std::nullopt;
  return t;
}

}  // namespace kestovan::provider
