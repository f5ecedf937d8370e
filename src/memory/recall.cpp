// Automatic recall.
#include "memory/recall.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <set>

#include "base/format.h"
#include "base/unicode.h"
#include "retrieval/retrieval.h"

namespace kestovan::memory {

namespace {

constexpr int kDefaultLimit = 4;
constexpr int kMaxLimit = 8;
constexpr int kDefaultBudget = 2400;
constexpr int kMinBudget = 480;
constexpr int kSnippetChars = 520;
constexpr double kTopRatio = 0.24;
constexpr double kProjectBoost = 1.08;
// Both factors can apply: a stale project fact ends at 1.08 * 0.92 = 0.9936 of its base score,
// just below a global fact of the same base score that is not stale.
constexpr double kStalePenalty = 0.92;
constexpr size_t kReasonTerms = 4;

constexpr std::array<std::string_view, 14> kGenericPhrases = {
    "no",
    "ok",
    "yes",
    "okay",
    "next",
    "go on",
    "continue",
    "please continue",
    "\u5426",              // no
    "\u597d",              // good
    "\u662f",              // yes
    "\u597d\u7684",        // all right
    "\u7ee7\u7eed",        // continue
    "\u4e0b\u4e00\u6b65",  // next step
};

// Trimmed from both ends of a query word before it is compared with a term.
constexpr std::string_view kWordPunctuation = "#()[]{}<>,;:'\"`!?=+*/\\|";

// A candidate fact with its search text and term counts (only the query terms are counted: they
// are all the score looks up).
struct recallDoc {
  // Points into AutoRecall's candidates vector, which must stay unchanged while the docs are used.
  const Memory* memory = nullptr;
  std::string text;
  retrieval::DocumentTerms terms;
};

struct pendingHit {
  // Points into the docs vector, so docs must be complete before the first pendingHit is made.
  const recallDoc* doc = nullptr;
  double score = 0;
  std::string freshness;
  std::string reason;
};

std::string autoRecallSearchText(const Memory& m) {
  std::string text;
  text.reserve(m.Name.size() + m.Title.size() + m.Description.size() + m.Body.size() + 3);
  text.append(m.Name).append("\n").append(m.Title).append("\n");
  text.append(m.Description).append("\n").append(m.Body);
  return text;
}

std::vector<std::string> matchedRecallTerms(const std::vector<std::string>& terms,
                                            const retrieval::DocumentTerms& doc) {
  std::vector<std::string> matched;
  for (const auto& term : terms) {
    auto it = doc.counts.find(term);
    if (it != doc.counts.end() && it->second > 0) matched.push_back(term);
  }
  return matched;
}

bool singleCJKTerm(std::string_view term) {
  size_t size = 0;
  const char32_t cp = base::DecodeRune(term, 0, size);
  // One decoded character must span the whole term, so a two-character Han term gives false. The
  // empty test discards whatever was decoded from an empty term.
  return !term.empty() && size == term.size() && retrieval::IsCJK(cp);
}

bool allCJKRecallTerms(const std::vector<std::string>& terms) {
  return std::all_of(terms.begin(), terms.end(), singleCJKTerm);
}

std::string foldCase(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
      .foldCase()
      .toUTF8String(out);
  return out;
}

// Whether the word holds a decimal digit, an underscore or an upper-case letter after its first
// character.
bool identifierLike(std::string_view word) {
  bool first = true;
  for (size_t i = 0; i < word.size();) {
    size_t size = 0;
    const char32_t cp = base::DecodeRune(word, i, size);
    i += size;
    // A digit or underscore counts in the first position too, so "4711" qualifies; a capital there
    // does not, so "Continue" fails while "TaskRunner" passes on its R.
    if (cp == U'_' || u_charType(static_cast<UChar32>(cp)) == U_DECIMAL_DIGIT_NUMBER) return true;
    if (!first && u_isupper(static_cast<UChar32>(cp))) return true;  // hasInnerUpper
    first = false;
  }
  return false;
}

// Returns a view into word, so the text behind word must outlive the result. Punctuation inside
// stays: "(4711)?" becomes "4711", and a word made of these characters alone becomes empty.
std::string_view trimWordPunctuation(std::string_view word) {
  const size_t start = word.find_first_not_of(kWordPunctuation);
  if (start == std::string_view::npos) return {};
  const size_t end = word.find_last_not_of(kWordPunctuation);
  return word.substr(start, end - start + 1);
}

bool containsAny(const std::set<std::string>& registered, const std::vector<std::string>& keys) {
  return std::any_of(keys.begin(), keys.end(),
                     [&](const std::string& key) { return registered.contains(key); });
}

// entry text with the given snippet as its fact.
std::string renderEntry(const RecallHit& hit, std::string_view snippet) {
  std::string fact(snippet);
  // Redaction works on the copy and runs before EscapeHTML, so the placeholder's own angle
  // brackets are escaped as well and the hit keeps its original snippet.
  RE2::GlobalReplace(&fact, homePathPattern(), "<local-home>");
  // Free text is escaped so that a fact cannot write a tag such as the block's closing one. The
  // reason is escaped before it is quoted, so its own quotes are already entities when Quote sees
  // them.
  return fmt::format(
      "- id={} revision={} scope={} type={} freshness={} score={:.3f} reason={}\n  title: {}\n"
      "  fact: {}\n",
      base::EscapeHTML(hit.Memory.ID), hit.Memory.Revision, NormalizeFactScope(hit.Memory.Scope),
      NormalizeType(hit.Memory.Type), hit.Freshness, hit.Score,
      base::Quote(base::EscapeHTML(hit.Reason)),
      base::EscapeHTML(displayTitle(hit.Memory.Title, hit.Memory.Name)), base::EscapeHTML(fact));
}

long runes(std::string_view s) { return static_cast<long>(base::RuneCount(s)); }

}  // namespace

// The whole turn must equal a phrase: "  Go   on " joins to "go on" and matches, but "ok!" keeps
// its mark and does not.
bool genericRecallQuery(std::string_view query) {
  std::string joined;
  for (const auto& word : base::UnicodeFields(query)) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  const std::string lower = base::ToLowerUnicode(joined);
  return std::find(kGenericPhrases.begin(), kGenericPhrases.end(), lower) != kGenericPhrases.end();
}

std::vector<Memory> recallMemories(const std::vector<Memory>& all) {
  std::vector<Memory> project;
  std::vector<Memory> global;
  std::set<std::string> registered;
  for (const auto& m : all) {
    if (NormalizeFactScope(m.Scope) != kScopeGlobal) {
      // Project keys are all registered before the first global fact is looked at, so the order of
      // the input does not matter between the scopes. Project facts are not checked against one
      // another.
      for (auto& key : recallIdentityKeys(m)) registered.insert(std::move(key));
      project.push_back(m);
    }
  }
  for (const auto& m : all) {
    if (NormalizeFactScope(m.Scope) != kScopeGlobal) continue;
    const Type type = NormalizeType(m.Type);
    // Global preferences and feedback reach the model through the system prompt instead.
    if (type == "user" || type == "feedback") continue;
    auto keys = recallIdentityKeys(m);
    // One shared key is enough to drop the fact. A dropped fact registers none of its own keys, so
    // a later one that shares keys with it alone is still kept.
    if (containsAny(registered, keys)) continue;
    for (auto& key : keys) registered.insert(std::move(key));
    global.push_back(m);
  }
  project.insert(project.end(), std::make_move_iterator(global.begin()),
                 std::make_move_iterator(global.end()));
  return project;
}

bool distinctiveQueryTerm(std::string_view query, std::string_view term) {
  const std::string folded_term = foldCase(term);
  for (const auto& word : base::UnicodeFields(query)) {
    const std::string_view bare = trimWordPunctuation(word);
    // identifierLike must see the word as the user typed it, because folding removes the inner
    // capitals it looks for.
    if (!bare.empty() && foldCase(bare) == folded_term && identifierLike(bare)) return true;
  }
  // These are plain substring searches without folding: for the term "deployment" both
  // "#deployment" and "deployment.yaml" are found, the latter through "deployment.".
  const std::string hashed = "#" + std::string(term);
  const std::string dotted = std::string(term) + ".";
  return query.find(hashed) != std::string_view::npos ||
         query.find(dotted) != std::string_view::npos;
}

namespace {

// The strong-match rules, with the distinctiveness test of a lone matched term given.
template <typename Distinctive>
bool strongMatch(const std::vector<std::string>& terms, const std::vector<std::string>& matched,
                 Distinctive&& distinctive) {
  switch (matched.size()) {
    case 0:
      return false;
    case 1:
      // With one match, "kubernetes" (10 characters) passes in a query of one or two terms, while
      // "cache" (5) needs the distinctive test, as does a lone match in a longer query.
      if (terms.size() <= 2 && runes(matched.front()) >= 6) return true;
      return distinctive(matched.front());
    case 2:
      return !allCJKRecallTerms(matched);
    default:
      return true;
  }
}

}  // namespace

bool strongRecallMatch(std::string_view query, const std::vector<std::string>& terms,
                       const std::vector<std::string>& matched) {
  return strongMatch(terms, matched,
                     [&](const std::string& term) { return distinctiveQueryTerm(query, term); });
}

std::string FreshnessFor(const Memory& m, base::Time now) {
  const base::Time zero{};
  const base::Time ref = m.UpdatedAt != zero ? m.UpdatedAt : m.CreatedAt;
  // A missing or future time gives no usable age, so the fact counts as neither fresh nor stale.
  if (ref == zero || ref > now) return std::string(kCurrent);
  using days = std::chrono::duration<int64_t, std::ratio<86400>>;
  const Type type = NormalizeType(m.Type);
  days fresh{30};
  days stale{180};
  if (type == "user" || type == "feedback") {
    fresh = days{90};
    stale = days{365};
  } else if (type == "reference") {
    fresh = days{14};
    stale = days{45};
  }
  const auto age = now - ref;
  // Ages are compared at clock precision and the limits are inclusive: exactly 30 days is still
  // fresh for a project fact, one second more is current, and exactly 180 days is still current.
  if (age <= fresh) return std::string(kFresh);
  if (age > stale) return std::string(kStale);
  return std::string(kCurrent);
}

std::string recallEntry(const RecallHit& hit) { return renderEntry(hit, hit.Snippet); }

// Renders again at every length tried, because escaping and redaction change the size of the text
// in ways c alone does not tell. The result fits but need not be the longest that would.
std::string clippedRecallEntry(long remaining, const RecallHit& hit) {
  if (remaining <= 0) return "";
  long c = runes(hit.Snippet);
  while (c > 0) {
    std::string fact(base::FirstRunes(hit.Snippet, static_cast<size_t>(c)));
    fact += "...";
    std::string entry = renderEntry(hit, fact);
    if (runes(entry) <= remaining) return entry;
    // Cuts about a quarter each time, 520 to 390 to 293 to 220. Below 4 the quarter would be 0 and
    // the loop would never end, hence the step of 1.
    c -= c < 4 ? 1 : c / 4;
  }
  return "";
}

recallBlock buildRecallBlock(std::vector<RecallHit> hits, int budget, int omitted) {
  recallBlock out;
  out.omitted = omitted;
  // Header and footer are paid for first, so entries share what is left: 480 - 217 - 16 = 247 at
  // the smallest effective budget.
  long used = runes(kRecallHeader) + runes(kRecallFooter);
  std::string entries;
  for (auto& hit : hits) {
    std::string entry = recallEntry(hit);
    long size = runes(entry);
    if (size > budget - used) {
      entry = clippedRecallEntry(budget - used, hit);
      size = runes(entry);
    }
    // No break here: a later hit with a shorter entry may still fit.
    if (entry.empty()) {
      ++out.omitted;
      continue;
    }
    entries += entry;
    used += size;
    out.hits.push_back(std::move(hit));
  }
  if (out.hits.empty()) return out;
  out.text.append(kRecallHeader).append(entries);
  if (out.omitted > 0) {
    const std::string line = fmt::format(
        "- omitted={} additional relevant fact(s) because of the recall limit or character "
        "budget\n",
        out.omitted);
    // The line gets leftover room and is dropped when it does not fit; out.omitted keeps the count
    // either way.
    if (used + runes(line) <= budget) out.text += line;
  }
  out.text.append(kRecallFooter);
  return out;
}

RecallResult AutoRecall(const Store& store, std::string_view query, const RecallOptions& opts) {
  RecallResult result;
  result.Query = std::string(base::TrimUnicodeSpace(query));
  const int limit = opts.Limit <= 0 ? kDefaultLimit : std::min(opts.Limit, kMaxLimit);
  // Zero and negative differ here: 0 gives 2400, while -5 is raised to 480. A negative limit gives
  // the default instead.
  result.CharBudget = opts.CharBudget == 0
                          ? kDefaultBudget
                          : (opts.CharBudget < kMinBudget ? kMinBudget : opts.CharBudget);
  const base::Time now = opts.Now != base::Time{} ? opts.Now : base::RealClock().Now();

  auto terms_or = retrieval::QueryTerms(result.Query);
  if (!terms_or) {
    result.Suppressed = kRecallNoTerms;
    return result;
  }
  const std::vector<std::string>& terms = *terms_or;
  if (genericRecallQuery(result.Query)) {
    result.Suppressed = kRecallGeneric;
    return result;
  }

  const std::vector<Memory> candidates = recallMemories(store.ListAll());
  std::vector<recallDoc> docs;
  docs.reserve(candidates.size());
  retrieval::Corpus corpus;
  for (const auto& m : candidates) {
    recallDoc doc{&m, autoRecallSearchText(m), {}};
    doc.terms = retrieval::CountTerms(doc.text, terms);
    if (doc.terms.length == 0) continue;
    corpus.Add(doc.terms);
    docs.push_back(std::move(doc));
  }
  // Also reached when the store has facts but none is a candidate, such as global preferences
  // alone.
  if (docs.empty()) {
    result.Suppressed = kRecallEmpty;
    return result;
  }

  // Whether each query term is distinctive, worked out once rather than per fact.
  std::vector<char> distinctive;
  distinctive.reserve(terms.size());
  for (const auto& term : terms) distinctive.push_back(distinctiveQueryTerm(result.Query, term));
  const auto distinctive_term = [&](const std::string& term) {
    // matchedRecallTerms copies from terms, so the search finds its term and the index stays in
    // range.
    const auto it = std::find(terms.begin(), terms.end(), term);
    return distinctive[static_cast<size_t>(it - terms.begin())] != 0;
  };

  std::vector<pendingHit> pending;
  for (const auto& doc : docs) {
    const auto matched = matchedRecallTerms(terms, doc.terms);
    if (!strongMatch(terms, matched, distinctive_term)) continue;
    // Scoring needs the finished corpus, which is why it waits for a second loop.
    double score = retrieval::BM25Score(doc.terms, terms, corpus);
    if (score <= 0) continue;
    const FactScope scope = NormalizeFactScope(doc.memory->Scope);
    if (scope == kScopeProject) score *= kProjectBoost;
    std::string freshness = FreshnessFor(*doc.memory, now);
    if (freshness == kStale) score *= kStalePenalty;
    std::string reason = "matched ";
    for (size_t i = 0; i < matched.size() && i < kReasonTerms; ++i) {
      if (i > 0) reason += ", ";
      reason += matched[i];
    }
    reason += "; " + scope + " scope";
    pending.push_back({&doc, score, std::move(freshness), std::move(reason)});
  }
  if (pending.empty()) {
    result.Suppressed = kRecallNoMatch;
    return result;
  }

  // Scores already carry the scope and staleness factors. Ties go to the newer update, then the
  // smaller id, and a full tie keeps candidate order, project facts first.
  std::stable_sort(pending.begin(), pending.end(), [](const pendingHit& a, const pendingHit& b) {
    if (a.score != b.score) return a.score > b.score;
    const Memory& ma = *a.doc->memory;
    const Memory& mb = *b.doc->memory;
    if (ma.UpdatedAt != mb.UpdatedAt) return ma.UpdatedAt > mb.UpdatedAt;
    return ma.ID < mb.ID;
  });
  pending = retrieval::KeepTopRelativeScore(
      std::move(pending), [](const pendingHit& h) { return h.score; }, kTopRatio);
  // Counted after the relative cut, so facts dropped by that are not reported. With 10 left and a
  // limit of 4, omitted starts at 6.
  int omitted = 0;
  if (pending.size() > static_cast<size_t>(limit)) {
    omitted = static_cast<int>(pending.size()) - limit;
    pending.resize(static_cast<size_t>(limit));
  }

  // Snippets only for the hits that can still reach the block.
  std::vector<RecallHit> hits;
  hits.reserve(pending.size());
  for (auto& p : pending) {
    // Copies the whole record, because candidates ends with this call while the result lives on.
    hits.push_back({*p.doc->memory, p.score, std::move(p.freshness), std::move(p.reason),
                    retrieval::MakeSnippet(p.doc->text, result.Query, terms, kSnippetChars)});
  }
  recallBlock block = buildRecallBlock(std::move(hits), result.CharBudget, omitted);
  result.Omitted = block.omitted;
  if (block.hits.empty()) {
    result.Suppressed = kRecallOverBudget;
    return result;
  }
  result.Hits = std::move(block.hits);
  result.UsedChars = static_cast<int>(runes(block.text));
  result.block_ = std::move(block.text);
  return result;
}

}  // namespace kestovan::memory
