// Keyword retrieval.
#include "retrieval/retrieval.h"

#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <algorithm>
#include <cmath>

#include "base/format.h"
#include "base/unicode.h"

namespace kestovan::retrieval {

namespace {

// Caps what repeats of a term can add: the term frequency factor in BM25Score climbs towards kK1 +
// 1 = 2.2 and never reaches it. In a document of average length, one occurrence gives 1.0 and ten
// give about 1.96.
constexpr double kK1 = 1.2;
constexpr double kB = 0.75;
constexpr std::string_view kEllipsis = "...";

// ASCII word characters, pre-lowered: 0 for a separator.
struct AsciiWordTable {
  char lower[128] = {};
  // Entries not set here stay 0, which is how forEachToken recognises a separator. The table
  // covers ASCII only, so an index must be below 128; forEachToken checks the byte before looking
  // it up.
  constexpr AsciiWordTable() {
    for (int c = '0'; c <= '9'; ++c) lower[c] = static_cast<char>(c);
    for (int c = 'a'; c <= 'z'; ++c) lower[c] = static_cast<char>(c);
    for (int c = 'A'; c <= 'Z'; ++c) lower[c] = static_cast<char>(c - 'A' + 'a');
    lower[static_cast<int>('_')] = '_';
  }
};
constexpr AsciiWordTable kAsciiWord;

// Combining marks are not in the list, so a letter followed by a separate accent character ends
// its token there.
bool isWordChar(char32_t cp) {
  const int8_t type = u_charType(static_cast<UChar32>(cp));
  switch (type) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_DECIMAL_DIGIT_NUMBER:
      return true;
    default:
      return cp == U'_';
  }
}

// Calls emit(token) for every token of text in order. The view handed over is valid only during
// the call; the word buffer is reused so that tokenizing allocates (almost) nothing.
template <typename Emit>
void forEachToken(std::string_view text, Emit&& emit) {
  std::string word;
  word.reserve(64);
  // The emitted view points into word, which is cleared right afterwards, so a receiver that keeps
  // the token must copy it. The empty check lets consecutive separators pass without producing
  // empty tokens.
  const auto flush = [&] {
    if (!word.empty()) {
      emit(std::string_view(word));
      word.clear();
    }
  };
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      const char lower = kAsciiWord.lower[b];
      if (lower != 0) {
        word += lower;
      } else {
        flush();
      }
      ++i;
      continue;
    }
    size_t size = 0;
    const char32_t cp = base::DecodeRune(text, i, size);
    // Must come before isWordChar: CJK characters are letters too and would otherwise be glued
    // into the running word. The flush first keeps the order, so "ab" followed by two Han
    // characters gives three tokens.
    if (IsCJK(cp)) {
      flush();
      emit(text.substr(i, size));
    } else if (isWordChar(cp)) {
      base::AppendRune(word, static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp))));
    } else {
      flush();
    }
    i += size;
  }
  // A word that runs to the end of text has no separator after it to emit it.
  flush();
}

// Byte offsets at which the characters of text start, plus text.size() at the end.
std::vector<size_t> charStarts(std::string_view text) {
  // The closing entry makes the bytes of characters a to b - 1 run from starts[a] to starts[b]
  // even when b is the character count. Empty text gives just {0}.
  std::vector<size_t> starts;
  starts.reserve(text.size() + 1);
  for (size_t i = 0; i < text.size();) {
    starts.push_back(i);
    size_t size = 0;
    base::DecodeRune(text, i, size);
    i += size;
  }
  starts.push_back(text.size());
  return starts;
}

// A term that may place a snippet window: more than one character, or one CJK character.
bool placesWindow(std::string_view term) {
  // Decodes at offset 0, so term must not be empty; MakeSnippet tests that first.
  size_t size = 0;
  const char32_t cp = base::DecodeRune(term, 0, size);
  return size < term.size() || IsCJK(cp);
}

}  // namespace

bool IsCJK(char32_t cp) {
  if (cp < 0x1100) return false;  // No CJK script starts below the Hangul Jamo.
  UErrorCode status = U_ZERO_ERROR;
  const UScriptCode script = uscript_getScript(static_cast<UChar32>(cp), &status);
  if (U_FAILURE(status)) return false;
  return script == USCRIPT_HAN || script == USCRIPT_HIRAGANA || script == USCRIPT_KATAKANA ||
         script == USCRIPT_HANGUL;
}

std::vector<std::string> Tokens(std::string_view text) {
  std::vector<std::string> out;
  forEachToken(text, [&](std::string_view token) { out.emplace_back(token); });
  return out;
}

base::Result<std::vector<std::string>> QueryTerms(std::string_view query) {
  std::vector<std::string> terms;
  forEachToken(base::TrimUnicodeSpace(query), [&](std::string_view token) {
    // A linear search keeps the order of first occurrence, which MakeSnippet later uses as
    // priority: "Cat dog cat" gives cat, dog.
    if (std::find(terms.begin(), terms.end(), token) == terms.end()) terms.emplace_back(token);
  });
  if (terms.empty()) return base::Fail(base::NewError(std::string(kNoQueryTermsMessage)));
  return terms;
}

DocumentTerms CountTerms(std::string_view text) {
  DocumentTerms doc;
  forEachToken(text, [&](std::string_view token) {
    ++doc.length;
    // The lookup takes the view directly, so a string is built only for a token not yet counted.
    if (auto it = doc.counts.find(token); it != doc.counts.end()) {
      ++it->second;
    } else {
      doc.counts.emplace(token, 1);
    }
  });
  return doc;
}

DocumentTerms CountTerms(std::string_view text, const std::vector<std::string>& only) {
  DocumentTerms doc;
  // Counts by position in only, so no map is touched per token; the map is filled once at the end.
  std::vector<int> hits(only.size(), 0);
  forEachToken(text, [&](std::string_view token) {
    ++doc.length;
    for (size_t k = 0; k < only.size(); ++k) {
      // Lengths first: most tokens differ from every term in length.
      if (only[k].size() == token.size() && std::string_view(only[k]) == token) {
        ++hits[k];
        // If only holds a term twice, its first entry takes all the hits and the second stays at
        // 0, so nothing is counted double.
        break;
      }
    }
  });
  for (size_t k = 0; k < only.size(); ++k) {
    if (hits[k] > 0) doc.counts[only[k]] += hits[k];
  }
  return doc;
}

void Corpus::Add(const DocumentTerms& doc) {
  ++size;
  total_len += doc.length;
  for (const auto& [token, count] : doc.counts) {
    // Adds one per document however often the token occurs in it: five times "cat" in one document
    // still raises df by 1.
    if (count > 0) ++df[token];
  }
}

double BM25Score(const TermCounts& counts, int length, const std::vector<std::string>& terms,
                 const TermCounts& df, int corpus_size, double avg_length) {
  if (length < 1 || corpus_size < 1) return 0;
  if (avg_length <= 0) avg_length = 1;
  const double n = corpus_size;
  // 1 at average length; a document twice as long gets 0.25 + 0.75 * 2 = 1.75, which lowers the
  // weight of its matches.
  const double norm = (1 - kB) + kB * static_cast<double>(length) / avg_length;
  double score = 0;
  for (const auto& term : terms) {
    const auto tf_it = counts.find(term);
    if (tf_it == counts.end() || tf_it->second <= 0) continue;
    const auto df_it = df.find(term);
    if (df_it == df.end() || df_it->second <= 0) continue;
    const double tf = tf_it->second;
    const double dfv = df_it->second;
    // Rare terms weigh more: among 10 documents, a term found in one gets ln(1 + 9.5 / 1.5), about
    // 1.99, and a term found in all ten about 0.05.
    const double idf = std::log(1 + (n - dfv + 0.5) / (dfv + 0.5));
    score += idf * tf * (kK1 + 1) / (tf + kK1 * norm);
  }
  return score;
}

double BM25Score(const DocumentTerms& doc, const std::vector<std::string>& terms,
                 const Corpus& corpus) {
  return BM25Score(doc.counts, doc.length, terms, corpus.df, corpus.size, corpus.AverageLength());
}

std::string CompactWhitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    size_t size = 1;
    const char32_t cp = b < 0x80 ? static_cast<char32_t>(b) : base::DecodeRune(text, i, size);
    if (base::IsUnicodeSpace(cp)) {
      // While out is empty the blank is dropped, which trims the front. A blank is written only
      // before a following character, so white space at the end never reaches out.
      pending_space = !out.empty();
    } else {
      if (pending_space) out += ' ';
      pending_space = false;
      out.append(text.substr(i, size));
    }
    i += size;
  }
  return out;
}

std::string SnippetAround(std::string_view text, std::ptrdiff_t pos, int max_chars) {
  // A negative position counts as the start and one past the end as the end, so the loop below
  // reads only valid bytes.
  size_t p = pos < 0 ? 0 : std::min(static_cast<size_t>(pos), text.size());
  while (p > 0 && p < text.size() && (static_cast<unsigned char>(text[p]) & 0xC0) == 0x80) --p;
  const std::vector<size_t> starts = charStarts(text);
  const auto n = static_cast<std::ptrdiff_t>(starts.size() - 1);
  // Characters that start before p.
  const auto c = static_cast<std::ptrdiff_t>(std::lower_bound(starts.begin(), starts.end() - 1, p) -
                                             starts.begin());
  const std::ptrdiff_t m = std::max(max_chars, 0);
  // With n = 100 and m = 20, c = 50 gives characters 40 to 60. For c = 95 the window 85 to 105
  // overruns and is moved back to 80 to 100, keeping its full width.
  std::ptrdiff_t start = std::max<std::ptrdiff_t>(0, c - m / 2);
  std::ptrdiff_t end = start + m;
  if (end > n) {
    end = n;
    start = std::max<std::ptrdiff_t>(0, n - m);
  }
  std::string out;
  if (start > 0) out += kEllipsis;
  out.append(text.substr(starts[static_cast<size_t>(start)],
                         starts[static_cast<size_t>(end)] - starts[static_cast<size_t>(start)]));
  if (end < n) out += kEllipsis;
  return out;
}

std::string MakeSnippet(std::string_view text, std::string_view query,
                        const std::vector<std::string>& terms, int max_chars) {
  std::string compact = CompactWhitespace(text);
  if (max_chars <= 0 || base::RuneCount(compact) <= static_cast<size_t>(max_chars)) return compact;
  const std::string lower = base::ToLowerUnicode(compact);
  const std::string phrase = base::ToLowerUnicode(base::TrimUnicodeSpace(query));
  size_t pos = std::string::npos;
  if (!phrase.empty()) pos = lower.find(phrase);
  if (pos == std::string::npos) {
    // Query order decides, not position in the text: for the terms "red", "fox" the window goes to
    // "red" even if "fox" appears earlier. The search is by substring, so a term also matches
    // inside a longer word.
    for (const auto& term : terms) {
      if (term.empty() || !placesWindow(term)) continue;
      pos = lower.find(term);
      if (pos != std::string::npos) break;
    }
  }
  if (pos == std::string::npos) pos = 0;
  return SnippetAround(compact, static_cast<std::ptrdiff_t>(pos), max_chars);
}

}  // namespace kestovan::retrieval
