// Keyword retrieval shared by memory recall, the memory search and history search: a tokenizer
// that makes every Chinese, Japanese and Korean character a word of its own, Okapi BM25, snippets
// around the best match, whitespace compaction and a relative-score cut-off. Pure functions with
// no state and no index: every caller builds its own small corpus per query, and every function
// may run on any thread at once. Lengths and positions in snippets count code points.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kestovan::retrieval {

// The error of a query without any token.
inline constexpr std::string_view kNoQueryTermsMessage =
    "query must contain at least one letter or number";

// Hashing that lets a map keyed by std::string be searched with a string_view.
struct TermHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Token -> number of occurrences (term counts of a document), or token -> number of documents
// holding it (document frequencies of a corpus).
using TermCounts = std::unordered_map<std::string, int, TermHash, std::equal_to<>>;

// Whether cp belongs to the Unicode scripts Han, Hiragana, Katakana or Hangul.
bool IsCJK(char32_t cp);

// The tokens of text in order, repeats kept: runs of letters (category L), decimal digits (Nd)
// and "_", each character mapped to its simple lower case; every CJK character is a token of its
// own, unchanged; anything else separates tokens. Invalid UTF-8 reads as U+FFFD, a separator.
std::vector<std::string> Tokens(std::string_view text);

// The distinct tokens of the trimmed query in order of first occurrence; fails with
// kNoQueryTermsMessage when there is none.
base::Result<std::vector<std::string>> QueryTerms(std::string_view query);

// The term counts and the number of tokens (repeats included) of one document.
struct DocumentTerms {
  TermCounts counts;
  int length = 0;
};
// The counts of every token of text.
DocumentTerms CountTerms(std::string_view text);
// The length of text in tokens, with counts only for the given terms (those a BM25 score over
// these query terms looks up); terms absent from text get no entry. Much cheaper on long texts.
DocumentTerms CountTerms(std::string_view text, const std::vector<std::string>& only);

// Corpus statistics built from the documents that take part in one query. A document with no
// token must not be added.
struct Corpus {
  TermCounts df;            // token -> documents whose counts hold it
  int size = 0;             // number of documents
  long long total_len = 0;  // sum of their lengths

  void Add(const DocumentTerms& doc);
  double AverageLength() const { return size > 0 ? static_cast<double>(total_len) / size : 0; }
};

// Okapi BM25 with k1 = 1.2 and b = 0.75 and idf = ln(1 + (N - df + 0.5) / (df + 0.5)), which
// never turns negative. 0 for an empty document or corpus; a term with tf = 0 or df = 0 adds
// nothing; an average length of 0 or less counts as 1.
double BM25Score(const TermCounts& counts, int length, const std::vector<std::string>& terms,
                 const TermCounts& df, int corpus_size, double avg_length);
// The same with a document and the statistics of its corpus.
double BM25Score(const DocumentTerms& doc, const std::vector<std::string>& terms,
                 const Corpus& corpus);

// text with every run of Unicode white space collapsed to one blank, trimmed at both ends.
std::string CompactWhitespace(std::string_view text);

// A window of max_chars characters of the compacted text around the first occurrence of the
// whole query (lower-cased), else of the first query term that occurs (single characters other
// than CJK ones never place it), else at the start; "..." marks each cut end. A compacted text
// of at most max_chars characters (or max_chars <= 0) comes back whole.
std::string MakeSnippet(std::string_view text, std::string_view query,
                        const std::vector<std::string>& terms, int max_chars);

// The max_chars characters of text around the byte position pos (moved back onto a character
// boundary) with the match half a window in, held inside the text, with "..." on cut ends.
std::string SnippetAround(std::string_view text, std::ptrdiff_t pos, int max_chars);

// Keeps the first item and every later one scoring at least top * ratio (equal stays), in their
// order, where top is the first item's score. items must already be sorted by descending score.
// With no items, ratio <= 0 or top <= 0 the list comes back unchanged. Filters in place.
template <typename T, typename ScoreFn>
std::vector<T> KeepTopRelativeScore(std::vector<T> items, ScoreFn&& score, double ratio) {
  if (items.empty() || ratio <= 0) return items;
  const double top = static_cast<double>(score(items.front()));
  if (top <= 0) return items;
  const double threshold = top * ratio;
  size_t kept = 1;
  for (size_t i = 1; i < items.size(); ++i) {
    if (static_cast<double>(score(items[i])) >= threshold) {
      if (kept != i) items[kept] = std::move(items[i]);
      ++kept;
    }
  }
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(kept), items.end());
  return items;
}

}  // namespace kestovan::retrieval
