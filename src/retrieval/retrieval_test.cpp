#include "retrieval/retrieval.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace kestovan::retrieval {
namespace {

using Strings = std::vector<std::string>;

TEST(Tokens, Table) {
  struct Case {
    std::string text;
    Strings want;
  };
  const Case cases[] = {
      {"Hello, World_2!", {"hello", "world_2"}},
      {"API调用失败", {"api", "调", "用", "失", "败"}},
      {"안녕 하세요", {"안", "녕", "하", "세", "요"}},
      {"ひらがなカタカナ", {"ひ", "ら", "が", "な", "カ", "タ", "カ", "ナ"}},
      // The prolonged sound mark is a letter of the common script: it starts a word run.
      {"ラーメン", {"ラ", "ー", "メ", "ン"}},
      {"naïve ÉCOLE №5", {"naïve", "école", "5"}},
      // Simple per-character lower case: no dotted i, no final sigma.
      {"İSTANBUL ΣΊΣΥΦΟΣ", {"istanbul", "σίσυφοσ"}},
      {"ǅungla", {"ǆungla"}},
      // Full-width digits are decimal digits; Roman numerals and superscripts are not.
      {"x１２ Ⅻ y²z", {"x１２", "y", "z"}},
      // An invalid byte separates words; an underscore alone is a word.
      {"ab\xff"
       "cd _ ",
       {"ab", "cd", "_"}},
      {"  \t ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Tokens(c.text), c.want) << c.text;
}

TEST(QueryTerms, DistinctInOrderOrError) {
  EXPECT_EQ(QueryTerms("Cache cache CACHE").value(), Strings{"cache"});
  EXPECT_EQ(QueryTerms(" b a B c a ").value(), (Strings{"b", "a", "c"}));
  for (const char* query : {"", "   \n ", "?!... --- №"}) {
    auto terms = QueryTerms(query);
    ASSERT_FALSE(terms.has_value()) << query;
    EXPECT_EQ(terms.error().Message(), "query must contain at least one letter or number");
  }
}

TEST(BM25Score, WorkedValueAndZeros) {
  const TermCounts counts{{"deploy", 2}, {"other", 3}};
  const TermCounts df{{"deploy", 1}, {"other", 10}};
  // N = 10, df = 1, tf = 2, length equal to the average.
  EXPECT_NEAR(BM25Score(counts, 5, {"deploy"}, df, 10, 5.0), 2.73959, 1e-5);
  EXPECT_NEAR(std::log(1 + 9.5 / 1.5), 1.99243, 1e-5);
  // A term found in every document still scores above 0.
  EXPECT_GT(BM25Score(counts, 5, {"other"}, df, 10, 5.0), 0);
  // Two terms add up; a term repeated in the list would count twice.
  const double one = BM25Score(counts, 5, {"deploy"}, df, 10, 5.0);
  const double other = BM25Score(counts, 5, {"other"}, df, 10, 5.0);
  EXPECT_DOUBLE_EQ(BM25Score(counts, 5, {"deploy", "other"}, df, 10, 5.0), one + other);
  // A longer document than the average scores lower; an average of 0 counts as 1.
  EXPECT_LT(BM25Score(counts, 10, {"deploy"}, df, 10, 5.0), one);
  EXPECT_DOUBLE_EQ(BM25Score(counts, 1, {"deploy"}, df, 10, 0),
                   BM25Score(counts, 1, {"deploy"}, df, 10, 1));

  EXPECT_EQ(BM25Score(counts, 0, {"deploy"}, df, 10, 5.0), 0);  // empty document
  EXPECT_EQ(BM25Score(counts, 5, {"deploy"}, df, 0, 5.0), 0);   // empty corpus
  EXPECT_EQ(BM25Score(counts, 5, {"missing"}, df, 10, 5.0), 0);
  // Held by the document but absent from the document frequencies: adds nothing.
  EXPECT_EQ(BM25Score(counts, 5, {"deploy"}, TermCounts{}, 10, 5.0), 0);
}

TEST(BM25Score, CorpusHelpersFollowTheContract) {
  const std::vector<std::string> texts = {"deploy the staging deploy", "staging notes",
                                          "unrelated text here"};
  const Strings terms = QueryTerms("deploy staging").value();
  Corpus full;
  Corpus narrow;
  std::vector<DocumentTerms> full_docs;
  std::vector<DocumentTerms> narrow_docs;
  for (const auto& text : texts) {
    full_docs.push_back(CountTerms(text));
    narrow_docs.push_back(CountTerms(text, terms));
    full.Add(full_docs.back());
    narrow.Add(narrow_docs.back());
  }
  EXPECT_EQ(full.size, 3);
  EXPECT_DOUBLE_EQ(full.AverageLength(), 3.0);
  EXPECT_EQ(full.df.at("staging"), 2);
  EXPECT_EQ(full_docs[0].counts.at("deploy"), 2);
  // Counting only the query terms changes no score.
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(narrow_docs[i].length, full_docs[i].length);
    EXPECT_DOUBLE_EQ(BM25Score(narrow_docs[i], terms, narrow),
                     BM25Score(full_docs[i], terms, full));
  }
  EXPECT_GT(BM25Score(full_docs[0], terms, full), BM25Score(full_docs[1], terms, full));
  EXPECT_EQ(BM25Score(full_docs[2], terms, full), 0);
}

TEST(CompactWhitespace, CollapsesUnicodeSpace) {
  EXPECT_EQ(CompactWhitespace("  a \t\n b\u3000\u00a0c\u2028 "), "a b c");
  EXPECT_EQ(CompactWhitespace(" \n "), "");
  EXPECT_EQ(CompactWhitespace("x\xff  y"), "x\xff y");
}

TEST(MakeSnippet, Table) {
  const std::string xs(20, 'x');
  struct Case {
    std::string text;
    std::string query;
    int max;
    std::string want;
  };
  const Case cases[] = {
      // Exactly the maximum after compaction: whole, no ellipsis; one more: one ellipsis.
      {"ab  cd\n\tefgh", "zz", 10, "ab cd efgh"},
      {"ab cd efghi", "zz", 10, "ab cd efgh..."},
      {"anything at all", "x", 0, "anything at all"},
      // The phrase, case-insensitively, begins half a window in.
      {"aaaaaaaaaa TARGET bbbbbbbbbb", "target", 10, "...aaaa TARGE..."},
      // Near the end the window holds the last characters.
      {"aaaaaaaaaaaaaaaaaaaa end", " End ", 10, "...aaaaaa end"},
      // The phrase is missing: the first term that occurs places the window.
      {xs + "beta" + xs, "alpha beta", 10, "...xxxxxbetax..."},
      // A single Latin letter never places it; a single Han character does.
      {"bbbbbbbbbbbbbbbb a cccc", "a zzz", 10, "bbbbbbbbbb..."},
      {xs + "库yyyyyyyyyy", "a 库", 10, "...xxxxx库yyyy..."},
      // Inner runs of blanks in the query are not compacted: only the terms place it.
      {xs + "red  fox" + xs, "red  fox", 8, "...xxxxred ..."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MakeSnippet(c.text, c.query, QueryTerms(c.query).value(), c.max), c.want)
        << c.text << " / " << c.query;
  }
}

TEST(SnippetAround, ClampsAndStaysOnCharacters) {
  const std::string text = "\u00e9\u00e9\u00e9\u00e9\u00e9";  // 5 characters, 10 bytes
  EXPECT_EQ(SnippetAround(text, 3, 2), "\u00e9\u00e9...");    // inside the second character
  EXPECT_EQ(SnippetAround(text, -7, 2), "\u00e9\u00e9...");
  EXPECT_EQ(SnippetAround(text, 99, 2), "...\u00e9\u00e9");
  EXPECT_EQ(SnippetAround(text, 4, 2), "...\u00e9\u00e9...");
  EXPECT_EQ(SnippetAround(text, 4, 9), text);
}

TEST(KeepTopRelativeScore, Table) {
  struct Hit {
    std::string name;
    double score;
  };
  const auto run = [](std::vector<Hit> hits, double ratio) {
    std::vector<std::string> names;
    for (auto& hit : KeepTopRelativeScore(
             std::move(hits), [](const Hit& h) { return h.score; }, ratio)) {
      names.push_back(hit.name);
    }
    return names;
  };
  const std::vector<Hit> hits = {{"a", 10}, {"b", 2}, {"c", 1.5}, {"d", 1}};
  EXPECT_EQ(run(hits, 0.15), (Strings{"a", "b", "c"}));  // 1.5 equals the threshold
  EXPECT_EQ(run(hits, 0.5), (Strings{"a"}));
  EXPECT_EQ(run(hits, 0), (Strings{"a", "b", "c", "d"}));
  EXPECT_EQ(run({{"a", 0}, {"b", 5}}, 0.5), (Strings{"a", "b"}));
  EXPECT_EQ(run({}, 0.5), Strings{});
  // A later item that drops below keeps the order of those after it.
  EXPECT_EQ(run({{"a", 4}, {"b", 0.5}, {"c", 3}}, 0.5), (Strings{"a", "c"}));
}

}  // namespace
}  // namespace kestovan::retrieval
