/*
 * Pins the exact bytes that the text helpers return, mostly through tables of an input and its
 * expected result. DecodeRune is checked at single characters, and AppendRune is then checked by
 * decoding what it wrote. Quote also renders raw bytes in the failure messages of the decoding
 * test. ParseDuration is tested on fixed texts and on FormatDuration's own output, so the two must
 * keep one notation.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/unicode.h"

namespace kestovan::base {
namespace {

// Broken bytes come out one by one as \x escapes, so the three bytes ed a0 80 give three escapes.
// A real U+FFFD (ef bf bd) is printed unchanged, so the decoded value alone cannot tell the two
// cases apart; the size consumed can.
TEST(QuoteTest, MatchesGoQuote) {
  const struct {
    // A std::string, because the row with a leading NUL passes its length of 4; a plain C string
    // would end at that NUL.
    std::string in;
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"hello, world ~", R"("hello, world ~")"},
      {"a\"b\\c'", R"("a\"b\\c'")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x01\x1b\x7f", 4), R"("\x00\x01\x1b\x7f")"},
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"中文 é ß Ω 😀 \xef\xbf\xbd", "\"中文 é ß Ω 😀 \xef\xbf\xbd\""},
      {"\u00a0", R"("\u00a0")"},  // no-break space
      {"\u0085", R"("\u0085")"},  // C1 control
      {"\u00ad", R"("\u00ad")"},  // soft hyphen
      {"\u200b", R"("\u200b")"},  // zero width space
      {"\u2028", R"("\u2028")"},  // line separator
      {"\u3000", R"("\u3000")"},  // ideographic space
      {"\ufeff", R"("\ufeff")"},  // byte order mark
      {"\ue000", R"("\ue000")"},  // private use
      {"\U000e0001", R"("\U000e0001")"},
      {"\U0010ffff", R"("\U0010ffff")"},
      {"\u0378", R"("\u0378")"},                                 // unassigned
      {"\u0301\u20ac\U0001d11e", "\"\u0301\u20ac\U0001d11e\""},  // mark, symbol, musical symbol
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(DecodeRuneTest, FollowsUTF8Rules) {
  const struct {
    std::string in;
    char32_t cp;
    size_t size;
  } cases[] = {
      {"a", 'a', 1},
      {"\xc3\xa9", 0xe9, 2},
      {"\xe2\x82\xac", 0x20ac, 3},
      {"\xf0\x9f\x98\x80", 0x1f600, 4},
      {"\xf4\x8f\xbf\xbf", 0x10ffff, 4},
      {"\xef\xbf\xbd", 0xfffd, 3},
      {"\x80", 0xfffd, 1},
      {"\xc0\x80", 0xfffd, 1},          // overlong
      {"\xc1\xbf", 0xfffd, 1},          // overlong
      {"\xe0\x9f\xbf", 0xfffd, 1},      // overlong
      {"\xf0\x8f\xbf\xbf", 0xfffd, 1},  // overlong
      {"\xed\xa0\x80", 0xfffd, 1},      // surrogate
      {"\xf4\x90\x80\x80", 0xfffd, 1},  // above U+10FFFF
      {"\xf5\x80\x80\x80", 0xfffd, 1},
      {"\xe2\x82", 0xfffd, 1},  // truncated
      {"\xe2\x82x", 0xfffd, 1},
      {"\xf0\x9f\x98", 0xfffd, 1},
  };
  for (const auto& c : cases) {
    // No row expects 99, so a call that leaves size untouched fails.
    size_t size = 99;
    EXPECT_EQ(DecodeRune(c.in, 0, size), c.cp) << Quote(c.in);
    EXPECT_EQ(size, c.size) << Quote(c.in);
    // Only U+FFFD together with size 1 means invalid input. The row ef bf bd also decodes to
    // U+FFFD, but with size 3, and counts as valid.
    EXPECT_EQ(ValidUTF8(c.in), !(c.cp == 0xfffd && c.size == 1)) << Quote(c.in);
  }
  size_t size = 99;
  EXPECT_EQ(DecodeRune("x\xc3\xa9", 1, size), 0xe9u);
  EXPECT_EQ(size, 2u);
  // At the end of the string the size is 0, so a loop that advances by size has to test for the
  // end itself or it would never stop.
  DecodeRune("x", 1, size);
  EXPECT_EQ(size, 0u);
}

TEST(AppendRuneTest, EncodesAndReplacesInvalid) {
  std::string out;
  // The values sit at the edges of the encoded lengths: 0x7ff is the last with two bytes, 0x800
  // the first with three, 0xffff the last with three and 0x10000 the first with four.
  for (char32_t cp : {char32_t{'a'}, char32_t{0x7ff}, char32_t{0x800}, char32_t{0xffff},
                      char32_t{0x10000}, char32_t{0x10ffff}}) {
    std::string one;
    AppendRune(one, cp);
    size_t size;
    EXPECT_EQ(DecodeRune(one, 0, size), cp);
    EXPECT_EQ(size, one.size());
  }
  // A surrogate and a value above U+10FFFF each add the three bytes of U+FFFD. Using one string
  // for both also shows that AppendRune keeps what is already there.
  AppendRune(out, 0xd800);
  AppendRune(out, 0x110000);
  EXPECT_EQ(out, "\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(ValidUTF8Test, WholeStrings) {
  EXPECT_TRUE(ValidUTF8(""));
  EXPECT_TRUE(ValidUTF8("plain ascii"));
  EXPECT_TRUE(ValidUTF8("é中😀 mixed"));
  // The bad byte comes last, so a check that stops early would miss it.
  EXPECT_FALSE(ValidUTF8("ok until here \xff"));
  EXPECT_FALSE(ValidUTF8("\xe4\xb8"));
}

TEST(StringHelpersTest, TrimAndCase) {
  EXPECT_EQ(TrimSpace(" \t\n\v\f\r a b \r\n"), "a b");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace(""), "");
  EXPECT_EQ(TrimSpace("\xc2\xa0x\xc2\xa0"), "\xc2\xa0x\xc2\xa0");  // only ASCII space
  // '@' and '[' are the ASCII neighbours of 'A' and 'Z', as '`' and '{' are of 'a' and 'z' below;
  // an off-by-one range would change them.
  EXPECT_EQ(ToLowerASCII("AbC-Z@[ÄÖ"), "abc-z@[ÄÖ");
  EXPECT_EQ(ToUpperASCII("abc-z`{äö"), "ABC-Z`{äö");
}

TEST(FormatListTest, SpaceSeparatedInBrackets) {
  EXPECT_EQ(FormatList(std::vector<std::string>{"a", "b", "c"}), "[a b c]");
  EXPECT_EQ(FormatList(std::vector<int>{}), "[]");
  EXPECT_EQ(FormatList(std::vector<int>{1, 22}), "[1 22]");
}

// Once a larger unit is written, the smaller ones follow even when zero, as in "1h0m0s". The last
// row is the smallest 64-bit count, whose magnitude does not fit in a signed 64-bit integer, so
// plain negation would overflow.
TEST(FormatDurationTest, GoNotation) {
  using namespace std::chrono;
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  } cases[] = {
      {120s, "2m0s"},
      {0s, "0s"},
      {90s, "1m30s"},
      {3600s, "1h0m0s"},
      {3723s, "1h2m3s"},
      {milliseconds(1500), "1.5s"},
      {milliseconds(250), "250ms"},
      {nanoseconds(1500), "1.5\u00b5s"},
      {nanoseconds(7), "7ns"},
      {-5s, "-5s"},
      {-nanoseconds::max() - nanoseconds(1), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(ParseDurationTest, GoNotationAndErrors) {
  using namespace std::chrono;
  // The sign applies to the whole sum and decides the limit: 9223372036854775808ns is accepted
  // with a minus, yet the same digits without one are among the errors below.
  struct Ok {
    std::string in;
    nanoseconds want;
  } oks[] = {
      {"0", 0s},
      {"+0", 0s},
      {"-0", 0s},
      {"5s", 5s},
      {"1500ms", 1500ms},
      {"1m", 1min},
      {"1.5s", 1500ms},
      {".5s", 500ms},
      {"1.s", 1s},
      {"2h45m", 2h + 45min},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"3\u00b5s", 3us},
      {"3\u03bcs", 3us},
      {"-1.5h", -90min},
      {"0.100000000000000000000h", 6min},  // fraction digits past 64 bits are dropped
      {"9223372036854775807ns", nanoseconds::max()},
      {"-9223372036854775808ns", nanoseconds::min()},
  };
  for (const auto& c : oks) {
    auto got = ParseDuration(c.in);
    // ASSERT leaves the test here on failure, so the result is not dereferenced without a value.
    ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // Text with no leading number, such as "abc", is an invalid duration rather than an unknown
  // unit. A space is taken as part of the unit, so "5 s" reports " s".
  struct Bad {
    std::string in;
    std::string want;
  } bads[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1s2", R"(time: missing unit in duration "1s2")"},
      {"5x", R"(time: unknown unit "x" in duration "5x")"},
      {"5 s", R"(time: unknown unit " s" in duration "5 s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"abc", R"(time: invalid duration "abc")"},
  };
  for (const auto& c : bads) {
    auto got = ParseDuration(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().Message(), c.want);
  }
  // What FormatDuration writes reads back.
  for (nanoseconds d : {nanoseconds(60s), nanoseconds(1500ms), nanoseconds(3723s),
                        nanoseconds(250ms), nanoseconds(-5s)}) {
    auto got = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, d);
  }
}

// The literal is split before "b" because a hex escape takes in all hex digits that follow, and
// 'b' is one.
TEST(RuneCountTest, CodePointsAndPrefixes) {
  // "é" is 2 bytes, "库" 3, the emoji 4; an invalid byte counts as one.
  const std::string s =
      "a\u00e9\u5e93\U0001F600\xff"
      "b";
  EXPECT_EQ(RuneCount(s), 6u);
  EXPECT_EQ(RuneCount(""), 0u);
  EXPECT_EQ(FirstRunes(s, 3), "a\u00e9\u5e93");
  // The fifth code point is the invalid byte, which is returned as it stands and not replaced by
  // U+FFFD.
  EXPECT_EQ(FirstRunes(s, 5), "a\u00e9\u5e93\U0001F600\xff");
  EXPECT_EQ(FirstRunes(s, 0), "");
  EXPECT_EQ(FirstRunes(s, 99), s);
}

TEST(TrimUnicodeSpaceTest, BothEndsAndInvalidBytes) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Trimming the end has to recognise whole characters: e3 80 is only the start of U+3000 (e3 80
  // 80) and stays. A stray 80 after a complete U+3000 also stops the trim, so the space before it
  // is kept.
  const Case cases[] = {
      {" \u3000x y\u2028\u00a0\t ", "x y"},
      {"a\u0085", "a"},
      {"\u00e9", "\u00e9"},
      {"x \xff", "x \xff"},            // an invalid byte is not white space
      {"x\xe3\x80", "x\xe3\x80"},      // a cut-off character neither
      {"x\u3000\x80", "x\u3000\x80"},  // a stray continuation byte after a space
      {"\x80 \u3000", "\x80"},
      {" \n ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimUnicodeSpace(c.in), c.want) << c.in;
}

TEST(EscapeHTMLTest, FiveCharacters) {
  // The ampersands of the inserted entities must not be escaped again: "<" gives "&lt;", not
  // "&amp;lt;".
  EXPECT_EQ(EscapeHTML("</memory-recall> & 'x' \"y\" \u00e9"),
            "&lt;/memory-recall&gt; &amp; &#39;x&#39; &#34;y&#34; \u00e9");
}

TEST(FormatTest, ShellQuoteMakesOneWord) {
  // Empty input still yields a pair of quotes, otherwise the word would vanish from the command
  // line.
  EXPECT_EQ(ShellQuote(""), "''");
  EXPECT_EQ(ShellQuote("a b"), "'a b'");
  // A single quote cannot appear inside single quotes, so the quoting closes, adds an escaped
  // quote and opens again.
  EXPECT_EQ(ShellQuote("it's"), "'it'\\''s'");
  EXPECT_EQ(ShellQuote("$(x) `y` \"z\""), "'$(x) `y` \"z\"'");
}

}  // namespace
}  // namespace kestovan::base
