/*
 * Adds model-picked suggestions to a routing decision that holds no strong candidate. The text is
 * normalised once and used to choose a small pool of entries; a cached list of ids answers if
 * there is one, otherwise the pool goes to the model in a prompt and the streamed reply is parsed
 * into ids. Either way the ids are looked up in the catalogue and appended to the decision that
 * came in. Errors travel as results up to RouteSemantic, which drops them and returns that
 * decision as it was. The cache is the only state the router changes, and its lock is released
 * before the model is called.
 */
#include "capability/semantic.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "base/unicode.h"

namespace kestovan::capability {

namespace {

constexpr std::string_view kEllipsis = "…";

// Words shorter than this say too little to pool an entry.
constexpr size_t kMinWordBytes = 3;

// Serves for both a candidate's policy in a decision and an entry's own AutoUse setting, which use
// the same words.
bool isStrong(std::string_view policy) {
  return policy == kAutoUseRequire || policy == kAutoUsePrefer;
}

// The normalised name, description and triggers an entry is matched against.
std::string haystack(const Entry& e) {
  // The spaces keep neighbouring fields apart: without them a name "lint" followed by a
  // description "er" would read as "linter".
  std::string h = e.Name;
  h += ' ';
  h += e.Description;
  h += ' ';
  for (size_t i = 0; i < e.Triggers.size(); ++i) {
    if (i > 0) h += ' ';
    h += e.Triggers[i];
  }
  return normalize(h);
}

// The words of a text (of kMinWordBytes or more), each once, grouped by their first bytes. A
// haystack is read once, each position trying only the words that start with its bytes: a pasted
// text of 100 KB holds thousands of distinct words, too many for one search each per entry.
class textWords {
 public:
  // words_ is declared first and so is filled before the map is built from it. The views in seen
  // and by_prefix_ point into its strings, so the object should be used where it was made: the
  // views of a copy would still point into the original's words.
  explicit textWords(std::string_view text) : words_(base::UnicodeFields(text)) {
    std::unordered_set<std::string_view> seen;
    for (const std::string& w : words_) {
      if (w.size() < kMinWordBytes || !seen.insert(w).second) continue;
      // "review" and "revert" are both filed under "rev", so a position in the haystack costs one
      // lookup plus a comparison with the few words sharing its first three bytes.
      by_prefix_[std::string_view(w).substr(0, kMinWordBytes)].push_back(w);
    }
  }

  // Whether some word occurs in h.
  bool occurIn(std::string_view h) const {
    if (by_prefix_.empty()) return false;
    // Written as an addition because h.size() - kMinWordBytes would wrap around for a haystack
    // shorter than three bytes; as it stands, such a haystack skips the loop.
    for (size_t i = 0; i + kMinWordBytes <= h.size(); ++i) {
      auto it = by_prefix_.find(h.substr(i, kMinWordBytes));
      if (it == by_prefix_.end()) continue;
      const std::string_view rest = h.substr(i);
      for (const std::string_view w : it->second) {
        // A word also counts inside a longer one: "port" is found in "report".
        if (rest.starts_with(w)) return true;
      }
    }
    return false;
  }

 private:
  const std::vector<std::string> words_;  // the views below point into these
  std::unordered_map<std::string_view, std::vector<std::string_view>> by_prefix_;
};

}  // namespace

bool hasStrongMatch(const RouteDecision& decision) {
  return std::any_of(decision.Candidates.begin(), decision.Candidates.end(),
                     [](const RouteCandidate& c) { return isStrong(c.Policy); });
}

bool containsHan(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t n = 0;
    // DecodeRune reports the character's length in n, and the loop moves on by that much, so
    // continuation bytes are not decoded on their own. Both ends of the range count; kana and
    // Hangul syllables lie outside it.
    const char32_t cp = base::DecodeRune(text, i, n);
    if (cp >= 0x3400 && cp <= 0x9FFF) return true;
    i += n;
  }
  return false;
}

std::vector<Entry> semanticPool(std::string_view text, const std::vector<Entry>& entries) {
  const routeText rt(text, entries);
  const bool han = containsHan(rt.normalized());
  const textWords words(rt.normalized());
  std::vector<Entry> pool;
  for (const Entry& e : entries) {
    // Entries are taken in catalogue order without ranking, so once twelve are in, the later ones
    // are not looked at, however well they match.
    if (pool.size() >= kSemanticPoolLimit) break;
    if (e.Status == kStatusDisabled || e.Status == kStatusFailed) continue;
    if (e.Kind != kKindSkill && e.Kind != kKindMCPTool && e.Kind != kKindMCPServer) continue;
    if (e.AutoUse == kAutoUseOff || negativeMatch(rt, e)) continue;
    const std::string h = haystack(e);
    if (h.empty()) continue;
    const bool word_match = words.occurIn(h);
    // Chinese is written without spaces, so a whole sentence tends to form one long "word" that
    // hardly occurs in a haystack. For such text, built-in skills and those with a strong policy
    // get in without a word match; MCP entries still need one.
    if (word_match || (han && e.Kind == kKindSkill &&
                       (e.Source == skill::kScopeBuiltin || isStrong(e.AutoUse)))) {
      pool.push_back(e);
    }
  }
  return pool;
}

// Trimming comes first, so outer blanks do not use up the limit. A description of 120 bytes stays
// whole, while one of 121 becomes 120 bytes plus the three of "…".
std::string truncate(std::string_view description) {
  const std::string_view d = base::TrimUnicodeSpace(description);
  if (d.size() <= kSemanticDescriptionBytes) return std::string(d);
  std::string out(d.substr(0, kSemanticDescriptionBytes));
  out += kEllipsis;
  return out;
}

std::string semanticPrompt(std::string_view text, const std::vector<Entry>& pool) {
  // The "3" in this wording is separate from kSemanticIDLimit, so the two have to be changed
  // together.
  std::string prompt =
      "Select up to 3 capability IDs relevant to the user task. Reply with ONLY a JSON array of "
      "strings, e.g. [\"skill:review\"]. If none fit, reply [].\n\nTask:\n";
  prompt += text;
  prompt += "\n\nCandidates:\n";
  for (const Entry& e : pool) {
    // A line looks like "- skill:review (skill): Reviews code.", with the ID exactly as the
    // catalogue holds it, because the reply is looked up by that ID.
    prompt += fmt::format("- {} ({}): {}\n", e.ID, e.Kind, truncate(e.Description));
  }
  return prompt;
}

std::string semanticCacheKey(std::string_view text, std::string_view fingerprint) {
  std::string key(text);
  key += '|';
  key += fingerprint;
  return key;
}

base::Result<std::vector<std::string>> parseSemanticIDs(std::string_view reply) {
  std::string_view body = base::TrimUnicodeSpace(reply);
  if (body.empty()) return base::Fail(base::NewError("empty semantic response"));
  const size_t open = body.find('[');
  const size_t close = body.rfind(']');
  // Strips any chatter around the array: a reply of Sure: ["skill:a"] ok is cut to ["skill:a"].
  // When the brackets are missing or in the wrong order, as in "][", the whole reply goes to the
  // parser and fails there.
  if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
    body = body.substr(open, close - open + 1);
  }
  std::vector<std::string> decoded;
  auto json = base::ParseJson(body);
  base::Error err =
      json ? base::jsondecode::DecodeStringList(&*json, decoded, "Go value") : json.error();
  if (err) return base::Fail(base::Errorf("invalid semantic JSON: {}", err));
  std::vector<std::string> ids;
  for (const std::string& raw : decoded) {
    std::string id(base::TrimUnicodeSpace(raw));
    // Ids are compared after trimming, and blanks and repeats do not count towards the limit:
    // ["a", "", "a ", "b", "c", "d"] gives a, b and c. An empty array is a success with no ids,
    // not an error.
    if (id.empty() || std::find(ids.begin(), ids.end(), id) != ids.end()) continue;
    ids.push_back(std::move(id));
    if (ids.size() == kSemanticIDLimit) break;
  }
  return ids;
}

RouteDecision mergeSemanticIDs(RouteDecision decision, const std::vector<std::string>& ids,
                               const Catalog& catalog, std::string_view reason) {
  std::unordered_set<std::string> noted;
  for (const RouteCandidate& c : decision.Candidates) noted.insert(c.Entry.ID);
  for (const std::string& id : ids) {
    if (noted.contains(id)) continue;
    // Ids the catalogue does not hold, such as ones the model made up, are skipped.
    std::optional<Entry> e = catalog.Lookup(id);
    if (!e) continue;
    noted.insert(id);
    decision.Candidates.push_back(
        RouteCandidate{std::move(*e), AutoUse(kAutoUseSuggest), std::string(reason)});
  }
  // New candidates stand at the end, so the cut reaches them first: four existing suggestions and
  // three picked ids make seven, of which the four and one new one stay.
  if (decision.Candidates.size() > kSuggestionLimit) decision.Candidates.resize(kSuggestionLimit);
  return decision;
}

std::optional<std::vector<std::string>> SemanticRouter::cacheGet(const std::string& key) {
  const base::Time now = Clock->Now();
  std::lock_guard lock(mu_);
  auto it = cache_.find(key);
  if (it == cache_.end()) return std::nullopt;
  // An entry is still good at the exact moment of expiry; cachePut clears out old entries with the
  // same comparison.
  if (now > it->second.expiresAt) {
    cache_.erase(it);
    return std::nullopt;
  }
  return it->second.ids;
}

void SemanticRouter::cachePut(const std::string& key, const std::vector<std::string>& ids) {
  const base::Time now = Clock->Now();
  semanticCacheEntry entry{ids, now + kSemanticCacheTTL};
  std::lock_guard lock(mu_);
  // Keys hold whole prompts: expired ones go rather than pile up over a long session.
  std::erase_if(cache_, [&](const auto& kv) { return now > kv.second.expiresAt; });
  cache_.insert_or_assign(key, std::move(entry));
}

size_t SemanticRouter::cacheSize() const {
  std::lock_guard lock(mu_);
  return cache_.size();
}

base::Result<std::vector<std::string>> SemanticRouter::callModel(const base::Context& ctx,
                                                                 std::string_view text,
                                                                 const std::vector<Entry>& pool) {
  auto [call_ctx, cancel] = base::WithTimeout(ctx, kSemanticTimeout, *Clock);
  // Runs the cancel function on every way out, early returns included, so the call's context does
  // not stay live after the function is done.
  struct cancelOnExit {
    base::CancelFunc fn;
    ~cancelOnExit() { fn(); }
  } guard{cancel};

  provider::Request req;
  req.Messages = {provider::Message{.Role = std::string(provider::RoleUser),
                                    .Content = semanticPrompt(text, pool)}};
  req.Temperature = 0.0;
  req.MaxTokens = kSemanticMaxTokens;

  const base::Duration start = Clock->Monotonic();
  auto stream = Provider->Stream(call_ctx, req);
  if (!stream) return base::Fail(stream.error());
  std::shared_ptr<base::Chan<provider::Chunk>> ch = std::move(*stream);
  // Stream can succeed and still hand back a null channel, which has to be caught before the read
  // loop uses it.
  if (!ch) return base::Fail(base::NewError("capability: semantic router: no reply stream"));

  std::string reply;
  std::optional<provider::Usage> usage;
  // Reading under the call's own context: the time limit ends the wait even when the provider
  // is slow to notice it.
  while (auto chunk = ch->Recv(call_ctx)) {
    // Text may arrive in pieces that are not valid JSON alone, so it is gathered here and parsed
    // after the loop. A later usage chunk replaces an earlier one, and an error chunk discards the
    // text so far.
    switch (chunk->Type) {
      case provider::ChunkText:
        reply += chunk->Text;
        break;
      case provider::ChunkUsage:
        if (chunk->Usage) usage = *chunk->Usage;
        break;
      case provider::ChunkError:
        if (chunk->Err) return base::Fail(chunk->Err);
        break;
      default:
        break;
    }
  }
  // Stopped waiting before the stream closed: the time limit (or the caller) ended the call.
  if (!ch->Closed() || ch->Size() > 0) {
    // Recv gives nothing both at the end of the stream and when the context is done; a closed and
    // drained channel marks the first. In the second case the reply may be cut short, so it is not
    // parsed.
    return base::Fail(call_ctx.Err() ? call_ctx.Err() : base::Canceled);
  }

  // Recorded before the reply is parsed, so a call whose answer turns out unreadable is still
  // accounted for.
  if (usage) {
    const int64_t latency_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock->Monotonic() - start).count();
    Audit.RecordRouterUsage(usage->PromptTokens, usage->CompletionTokens, latency_ms,
                            provider::Cost(Pricing.get(), &*usage));
    if (Sink) {
      event::Event e;
      e.Kind = event::Kind::Usage;
      e.Usage = std::make_shared<const provider::Usage>(*usage);
      e.Pricing = Pricing;
      e.UsageSource = std::string(kUsageSourceCapabilityRouter);
      Sink->Emit(std::move(e));
    }
  }
  return parseSemanticIDs(reply);
}

RouteDecision SemanticRouter::RouteSemantic(const base::Context& ctx, std::string_view text,
                                            const Catalog& catalog, const RouteDecision& decision) {
  // The checks run from cheap to costly, and each of them returns before the cache or the model is
  // touched.
  if (!Provider || hasStrongMatch(decision)) return decision;
  const std::string normalized = normalize(text);
  if (normalized.empty()) return decision;
  const std::vector<Entry> pool = semanticPool(normalized, catalog.Entries);
  if (pool.empty()) return decision;

  const std::string key = semanticCacheKey(normalized, catalog.Fingerprint);
  if (auto ids = cacheGet(key)) {
    return mergeSemanticIDs(decision, *ids, catalog, kReasonSemanticCacheHit);
  }
  auto ids = callModel(ctx, normalized, pool);
  // A valid but empty answer is not stored either, so the same text asks the model again next
  // time.
  if (!ids || ids->empty()) return decision;
  // What is stored is the model's ids and not the merged decision, so a later hit is merged into
  // that turn's own candidates.
  cachePut(key, *ids);
  return mergeSemanticIDs(decision, *ids, catalog, kReasonSemanticMatch);
}

RouteDecision RouteSemantic(SemanticRouter* router, const base::Context& ctx, std::string_view text,
                            const Catalog& catalog, const RouteDecision& decision) {
  if (router == nullptr) return decision;
  return router->RouteSemantic(ctx, text, catalog, decision);
}

}  // namespace kestovan::capability
