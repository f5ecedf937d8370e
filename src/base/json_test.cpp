/*
 * Pins down the exact bytes the JSON writer produces, the verdicts and error texts of the JSON
 * readers, and where the bracket scanner ends a value. Most tests are tables of inputs and
 * expected results run through a loop; the string escaper is also compared with a slow reference
 * over many alignments and random texts. The reader tests feed the same input to several readers
 * and then write and reread the result, so a change in one reader or in the writer shows up as a
 * disagreement. Integer decoding of record fields is checked last.
 */
#include "base/json.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/json_decode.h"
#include "base/json_scan.h"

namespace kestovan::base {
namespace {

// Sets options by position so that a table row fits on one line; the defaults equal those of
// JsonWriteOptions. Opts("", "", false, false) therefore changes nothing but HTML escaping.
JsonWriteOptions Opts(std::string indent = "", std::string prefix = "", bool sort_keys = false,
                      bool escape_html = true, bool trailing_newline = false) {
  JsonWriteOptions o;
  o.indent = std::move(indent);
  o.prefix = std::move(prefix);
  o.sort_keys = sort_keys;
  o.escape_html = escape_html;
  o.trailing_newline = trailing_newline;
  return o;
}

// One row of a writer table. Writing {} for opts takes the defaults, which means compact output in
// stored key order with HTML escaping on.
struct GoldenCase {
  const char* name;
  Json value;
  JsonWriteOptions opts;
  std::string want;
};

// Uses EXPECT rather than ASSERT so that one wrong row does not hide the rows after it; the name
// tells which row failed.
void CheckGolden(const std::vector<GoldenCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(WriteJson(c.value, c.opts), c.want) << c.name;
  }
}

TEST(WriteJsonTest, StringEscaping) {
  const JsonWriteOptions no_html = Opts("", "", false, false);
  CheckGolden({
      {"plain", "hello world/~", {}, R"("hello world/~")"},
      {"quote and backslash", "a\"b\\c", {}, R"("a\"b\\c")"},
      {"short escapes", "\b\f\n\r\t", {}, R"("\b\f\n\r\t")"},
      {"other controls", std::string("\0\x01\x0b\x1f", 4), {}, R"("\u0000\u0001\u000b\u001f")"},
      {"DEL as is", "a\x7f", {}, "\"a\x7f\""},
      {"html escaped",
       "<a href=\"x\">&amp;</a>",
       {},
       R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"html kept", "<a>&", no_html, R"("<a>&")"},
      {"line separators always escaped", "a\u2028b\u2029c", no_html, R"("a\u2028b\u2029c")"},
      {"non-ASCII as is", "é中😀\u2027\u202a", {}, "\"é中😀\u2027\u202a\""},
      {"invalid byte",
       "a\xff"
       "b",
       {},
       R"("a\ufffdb")"},
      {"truncated at end", "a\xc3", {}, R"("a\ufffd")"},
      {"truncated three-byte", "\xe2\x82x", {}, R"("\ufffd\ufffdx")"},
      {"overlong", "\xc0\xaf", {}, R"("\ufffd\ufffd")"},
      {"surrogate", "\xed\xa0\x80", {}, R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", {}, R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"lone continuation", "\x80\xbf", {}, R"("\ufffd\ufffd")"},
      {"valid U+FFFD as is", "\xef\xbf\xbd", {}, "\"\xef\xbf\xbd\""},
      {"escaped key", Json{{"<k>\n", 1}}, {}, R"({"\u003ck\u003e\n":1})"},
  });
}

// The escaper must add to what out already holds: "x=" stays in front and the second literal
// follows the first with nothing between. The second call also shows that escape_html applies per
// call.
TEST(WriteJsonTest, AppendJsonStringAppends) {
  std::string out = "x=";
  AppendJsonString(out, "<\"\xff\">");
  AppendJsonString(out, "<>", false);
  EXPECT_EQ(out, R"(x="\u003c\"\ufffd\"\u003e""<>")");
}

// The escaper's output, written the plain way: one character at a time.
std::string ReferenceJsonString(std::string_view s, bool escape_html) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t size;
    const char32_t r = DecodeRune(s, i, size);
    // The decoded character alone is ambiguous, since U+FFFD may also stand in the text itself.
    // There it takes three bytes, so a size of 1 marks an invalid byte.
    if (r == 0xFFFD && size == 1) {
      out += "\\ufffd";
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (r == '\b' || r == '\f' || r == '\n' || r == '\r' || r == '\t') {
      out += '\\';
      out += "btnvfr"[r - '\b'];  // \b \t \n \v \f \r are 8 to 13
    } else if (r < 0x20 || r == 0x2028 || r == 0x2029 ||
               (escape_html && (r == '<' || r == '>' || r == '&'))) {
      out += fmt::format("\\u{:04x}", static_cast<uint32_t>(r));
    } else {
      // Copies the whole character, not one byte, so multi-byte text passes through unchanged.
      out += s.substr(i, size);
    }
    i += size;
  }
  return out + '"';
}

// Checks AppendJsonString against the reference: appended to an empty string, and with
// `grow_from_full`, to strings of several lengths without spare capacity, so that the output
// must grow on the way.
void CheckEscapes(std::string_view s, bool escape_html, bool grow_from_full = false) {
  // The expected literal does not depend on what stands before it, so it is computed once and
  // compared after each prefix length.
  const std::string want = ReferenceJsonString(s, escape_html);
  const std::vector<size_t> prefixes =
      grow_from_full ? std::vector<size_t>{0, 5, 200} : std::vector<size_t>{0};
  for (const size_t before : prefixes) {
    std::string out(before, 'x');
    // Asks the string to give up spare room, so that appending has to reallocate while escapes are
    // being written.
    out.shrink_to_fit();
    AppendJsonString(out, s, escape_html);
    // Checks the old contents apart from the new ones, so that a growth step that damages earlier
    // bytes is told from a wrong escape. A failing ASSERT leaves only this helper; the calling
    // test goes on with its next input.
    ASSERT_EQ(out.substr(0, before), std::string(before, 'x'));
    ASSERT_EQ(out.substr(before), want) << "html " << escape_html << ", after " << before
                                        << " bytes, input \"" << s << "\" (" << s.size() << ")";
  }
}

TEST(WriteJsonTest, EscaperMatchesReferenceAtEveryOffset) {
  // Each piece placed at the offsets around the 16-, 64- and 80-byte steps of the escaper, with
  // runs of plain bytes of several lengths after it, and repeated back to back.
  const std::vector<std::string> pieces = {"\"",
                                           "\\",
                                           "\n",
                                           "\t",
                                           std::string(1, '\0'),
                                           "\x01",
                                           "\x1f",
                                           "\x7f",
                                           "<",
                                           ">",
                                           "&",
                                           "/",
                                           "\xc3\xa9",          // é
                                           "\xe4\xb8\xad",      // 中
                                           "\xf0\x9f\x98\x80",  // 😀
                                           "\xe2\x80\xa8",
                                           "\xe2\x80\xa9",  // U+2028, U+2029
                                           "\xe2\x80\xa7",
                                           "\xe2\x80\xaa",  // their neighbours, as is
                                           "\xef\xbf\xbd",  // a valid U+FFFD, as is
                                           "\xff",
                                           "\x80",
                                           "\xc3",
                                           "\xe2\x80",
                                           "\xf0\x9f\x98",
                                           "\xc0\xaf",
                                           "\xed\xa0\x80",
                                           "\xf4\x90\x80\x80",
                                           "\xe2\x80\xa8\x80"};
  // Both modes are needed because "<", ">" and "&" end a plain run in one and belong to it in the
  // other.
  for (const bool html : {true, false}) {
    for (const std::string& piece : pieces) {
      // The offsets kept have remainder 0, 1, 13, 14 or 15 by 16. A four-byte piece at offset 13
      // covers bytes 13 to 16 and so crosses into the next step, while offsets 0 and 1 put a piece
      // at the start of a step or just past it.
      for (size_t offset = 0; offset <= 140; ++offset) {
        // Offsets where the piece starts, ends or straddles a 16-byte step (and so a 64-byte one).
        if (offset % 16 > 1 && offset % 16 < 13) continue;
        // Tail lengths just below, at and just above 16, and at and just above 64, let the text
        // end right after a step, or leave a short rest that has to be handled apart from the full
        // steps.
        for (const size_t after : {0, 1, 2, 15, 16, 17, 64, 65, 80}) {
          CheckEscapes(std::string(offset, 'a') + piece + std::string(after, 'b'), html);
        }
        // Back-to-back pieces leave no plain run between escapes and make the output grow most:
        // 200 bytes of \x01 become 1200 bytes plus the two quotes.
        std::string repeated(offset, 'a');
        while (repeated.size() < offset + 200) repeated += piece;
        CheckEscapes(repeated, html, true);
      }
    }
  }
}

TEST(WriteJsonTest, EscaperMatchesReferenceOnRandomText) {
  // Text drawn from plain words, characters that need escapes, multi-byte characters and stray
  // bytes, so that runs of every length end at every position.
  const std::vector<std::string> alphabet = {"a",
                                             "code",
                                             " ",
                                             "\"",
                                             "\\",
                                             "\n",
                                             "\t",
                                             "\r",
                                             "<",
                                             ">",
                                             "&",
                                             "\x02",
                                             "\x7f",
                                             "\xc3\xa9",
                                             "\xe4\xb8\xad",
                                             "\xf0\x9f\x98\x80",
                                             "\xe2\x80\xa8",
                                             "\xe2\x80\xa9",
                                             "\xff",
                                             "\x80",
                                             "\xe2\x80",
                                             "\xed\xb0\x80",
                                             "0123456789abcdefghijklmnopqrstuvwxyz"};
  // The fixed seed makes a failing round come back on the next run. The C++ standard fixes the
  // output of mt19937, and taking plain remainders instead of a library distribution keeps the
  // texts the same across standard libraries.
  std::mt19937 random(20240611);
  for (int round = 0; round < 3000; ++round) {
    std::string s;
    const size_t length = random() % 400;
    // Some rounds mostly plain, others dense with escapes.
    const size_t plain_odds = random() % 8;
    while (s.size() < length) {
      // The alphabet has 23 entries, so picks from 23 up stand for plain text. With plain_odds 7
      // that is 7 picks in 30; with 0 there are none.
      const size_t pick = random() % (alphabet.size() + plain_odds);
      s += pick < alphabet.size() ? alphabet[pick] : "plain text ";
      // A random byte may split or complete a sequence: E2 80 followed by A8 turns into U+2028,
      // which must then be escaped as one character.
      if (random() % 16 == 0) s += static_cast<char>(random() % 256);
    }
    // Even rounds escape HTML and odd ones do not, so both modes see random text.
    CheckEscapes(s, round % 2 == 0, true);
  }
}

// The rows stand on both sides of the switches between plain and exponent form: 1e-6 is written
// out and 1e-7 is not, 999999999999999900000 is written out and 1e21 is not. Negative numbers
// switch at the same magnitudes.
TEST(WriteJsonTest, Numbers) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double d;
    const char* want;
  } doubles[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-1.25, "-1.25"},
      {0.1, "0.1"},
      {3.14159, "3.14159"},
      {100, "100"},
      {123456789, "123456789"},
      {1e-6, "0.000001"},
      {1.234e-6, "0.000001234"},
      {-1e-6, "-0.000001"},
      {1e-7, "1e-7"},
      {1.234e-7, "1.234e-7"},
      {1e-10, "1e-10"},
      {2.5e-100, "2.5e-100"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {999999999999999900000.0, "999999999999999900000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.5e300, "1.5e+300"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {std::nan(""), "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  for (const auto& c : doubles) {
    EXPECT_EQ(FormatJsonNumber(c.d), c.want) << c.want;
    // The same text must come from the writer, not just from the number formatter. Round
    // parentheses matter here, as braces around a single value can build a one-element array.
    EXPECT_EQ(CompactJson(Json(c.d)), c.want) << c.want;
  }
  // Integers at the ends of their range show that they do not pass through a double:
  // 18446744073709551615 would come out as 18446744073709552000.
  CheckGolden({
      {"int64 min", Json(std::numeric_limits<std::int64_t>::min()), {}, "-9223372036854775808"},
      {"int64 max", Json(std::numeric_limits<std::int64_t>::max()), {}, "9223372036854775807"},
      {"uint64 max", Json(std::numeric_limits<std::uint64_t>::max()), {}, "18446744073709551615"},
      {"zero", Json(0), {}, "0"},
      {"mixed",
       Json{1, -2, 2.5, 1e100, nullptr, true, false},
       {},
       "[1,-2,2.5,1e+100,null,true,false]"},
  });
}

TEST(WriteJsonTest, LayoutAndKeyOrder) {
  // In the JSON library, a braced list whose elements are all pairs starting with a string becomes
  // an object, and other lists become arrays. So {"b", {1, 2}} is a member holding an array, while
  // the value of "B" is an object.
  const Json v = {{"b", {1, 2}},
                  {"a", Json::object()},
                  {"c", Json::array()},
                  {"B", {{"y", nullptr}, {"x", "s"}}}};
  // Sorting reaches nested objects too, so x comes before y inside "B". Empty containers stay {}
  // and [] when indented. A prefix alone is enough to break lines, and the first line never
  // carries it. Bytewise order puts "Z" (0x5a) before "a" (0x61) and "é", whose first byte is
  // 0xc3, last.
  CheckGolden({
      {"compact stored order", v, {}, R"({"b":[1,2],"a":{},"c":[],"B":{"y":null,"x":"s"}})"},
      {"compact sorted", v, Opts("", "", true),
       R"({"B":{"x":"s","y":null},"a":{},"b":[1,2],"c":[]})"},
      {"indented", v, Opts("  "),
       "{\n  \"b\": [\n    1,\n    2\n  ],\n  \"a\": {},\n  \"c\": [],\n  \"B\": {\n"
       "    \"y\": null,\n    \"x\": \"s\"\n  }\n}"},
      {"prefix and tab", Json{{"k", {true}}}, Opts("\t", ">"),
       "{\n>\t\"k\": [\n>\t\ttrue\n>\t]\n>}"},
      {"prefix without indent", Json{{"k", 1}}, Opts("", "# "), "{\n# \"k\": 1\n# }"},
      {"indented scalar", Json("x"), Opts("  "), R"("x")"},
      {"indented empty", Json::object(), Opts("  "), "{}"},
      {"trailing newline", Json::array(), Opts("", "", false, true, true), "[]\n"},
      {"indented trailing newline", Json{1}, Opts(" ", "", false, true, true), "[\n 1\n]\n"},
      {"bytewise key order", Json{{"é", 1}, {"aa", 2}, {"a", 3}, {"Z", 4}, {"", 5}},
       Opts("", "", true), R"({"":5,"Z":4,"a":3,"aa":2,"é":1})"},
  });
  // Covers the shorthand with an indent given by the caller, then with its default of two spaces.
  EXPECT_EQ(IndentJson(Json{{"a", {1}}}, "\t"), "{\n\t\"a\": [\n\t\t1\n\t]\n}");
  EXPECT_EQ(IndentJson(Json{{"a", 1}}), "{\n  \"a\": 1\n}");
}

TEST(WriteJsonTest, RawJson) {
  // White space sits at every place JSON allows it, and the string holds escapes that need not be
  // escapes, so the rows below can tell removed spacing from changed content.
  const Json raw_obj =
      RawJson(" { \"a\" : [ 1e2 , -0 , \"<x>\\u0041\\/\" ] ,\n \"b\":{ } , \"c\" :[ ] } ");
  const Json v = {{"n", RawJson("1.50")}, {"r", raw_obj}, {"s", RawJson("\"a\xe2\x80\xa8 &\"")}};
  CheckGolden({
      {"compact",
       v,
       {},
       R"({"n":1.50,"r":{"a":[1e2,-0,"\u003cx\u003e\u0041\/"],"b":{},"c":[]},"s":"a\u2028 \u0026"})"},
      {"no html escaping", v, Opts("", "", false, false),
       "{\"n\":1.50,\"r\":{\"a\":[1e2,-0,\"<x>\\u0041\\/"
       "\"],\"b\":{},\"c\":[]},\"s\":\"a\xe2\x80\xa8 &\"}"},
      // Sorting applies to our own objects, not to the raw text.
      {"indented and sorted", Json{{"z", raw_obj}, {"m", RawJson("true")}}, Opts("  ", "", true),
       "{\n  \"m\": true,\n  \"z\": {\n    \"a\": [\n      1e2,\n      -0,\n"
       "      \"\\u003cx\\u003e\\u0041\\/\"\n    ],\n    \"b\": {},\n    \"c\": []\n  }\n}"},
      {"top level raw", RawJson("\t[ null ,false ]\n"), {}, "[null,false]"},
      {"invalid raw is null",
       Json{RawJson("{"), RawJson(""), RawJson("1 2"), RawJson("01"), 7},
       {},
       "[null,null,null,null,7]"},
      {"other binary is base64",
       Json{Json::binary({1, 2, 3}), Json::binary({0xff}, 7), Json::binary({0xfb, 0xff}),
            Json::binary({})},
       {},
       R"(["AQID","/w==","+/8=",""])"},
  });

  EXPECT_TRUE(IsRawJson(v["n"]));
  EXPECT_EQ(RawJsonText(v["n"]), "1.50");
  EXPECT_FALSE(IsRawJson(Json(1.5)));
  // Plain binary values, with or without a subtype, must not pass for raw JSON, or their bytes
  // would be written as JSON text instead of base64.
  EXPECT_FALSE(IsRawJson(Json::binary({'1'})));
  EXPECT_FALSE(IsRawJson(Json::binary({'1'}, 3)));
  // An ordinary string yields nothing even when its content looks like a number, so an empty
  // result means the value is not raw.
  EXPECT_EQ(RawJsonText(Json("1.50")), "");
}

TEST(CompactJsonTextTest, KeepsLiteralsAndDropsWhitespace) {
  const struct {
    const char* in;
    bool escape_html;
    const char* want;
  } cases[] = {
      {" 1.50 ", true, "1.50"},
      {"-0.0e+00", true, "-0.0e+00"},
      {"\r\n[ 1 ,\t\"a b\" , { \"k\" : null } ]", true, R"([1,"a b",{"k":null}])"},
      {R"("<\"&\u00e9\\>")", true, R"("\u003c\"\u0026\u00e9\\\u003e")"},
      {R"("<&>")", false, R"("<&>")"},
      {"\"\xe2\x80\xa9\"", true, R"("\u2029")"},
      {"\"\xe2\x80\xa9\"", false, "\"\xe2\x80\xa9\""},
      {"{\"a\":{\"b\":[[],{}]}}", true, "{\"a\":{\"b\":[[],{}]}}"},
  };
  for (const auto& c : cases) {
    auto got = CompactJsonText(c.in, c.escape_html);
    // ASSERT is needed because the next line dereferences the result. The streamed message is
    // evaluated only on failure, so error() is not called on a good result.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

// Invalid documents, shared by the raw-text compactor and the number-keeping parser.
const char* const kInvalidJson[] = {
    "",          "  ",  "{",    "[1,]", "[1 2]", "{\"a\" 1}", "{\"a\":1,}",
    "{1:2}",     "01",  "1.",   ".5",   "-",     "1e",        "1e+",
    "+1",        "tru", "nul",  "True", "\"abc", "\"\\x\"",   "\"\\u12g4\"",
    "\"a\x01\"", "1 2", "[1]]", "{}x",  "NaN",   "'a'",
};

// The shared inputs are checked only for being refused with the "json: " prefix; the exact wording
// is checked for a few of them afterwards. Comparing rfind(..., 0) with 0 is a test that the
// message starts with the prefix.
TEST(CompactJsonTextTest, RejectsInvalidJson) {
  for (const char* in : kInvalidJson) {
    auto got = CompactJsonText(in);
    ASSERT_FALSE(got.has_value()) << in << " -> " << *got;
    EXPECT_EQ(got.error().Message().rfind("json: ", 0), 0u) << got.error().Message();
  }
  EXPECT_EQ(CompactJsonText("[1,]").error().Message(),
            "json: invalid character ']' looking for beginning of value");
  EXPECT_EQ(CompactJsonText("[1").error().Message(), "json: unexpected end of JSON input");
  EXPECT_EQ(CompactJsonText("{\"a\" 1}").error().Message(),
            "json: invalid character '1' after object key");
  EXPECT_EQ(CompactJsonText("\"a\x01\"").error().Message(),
            "json: invalid character '\\x01' in string literal");
  // Outside a string a bad byte is named as the character with that code: FF appears as U+00FF,
  // which is C3 BF in UTF-8.
  EXPECT_EQ(CompactJsonText("[\xff]").error().Message(),
            "json: invalid character '\xc3\xbf' looking for beginning of value");
}

TEST(CompactJsonTextTest, NestingLimit) {
  // Exactly 10000 levels, the deepest nesting allowed. Both parsers and the writer must manage it,
  // which is why the parsed values are also written back.
  const std::string ok = std::string(10000, '[') + std::string(10000, ']');
  ASSERT_TRUE(CompactJsonText(ok).has_value());
  auto kept = ParseJsonKeepNumbers(ok);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(CompactJson(*kept), ok);
  auto parsed = ParseJson(ok);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(CompactJson(*parsed), ok);
  // One level more has to fail in each reader, and with an error rather than an exhausted stack.
  const std::string deep = std::string(10001, '[') + std::string(10001, ']');
  auto got = CompactJsonText(deep);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "json: exceeded max depth");
  EXPECT_FALSE(ParseJsonKeepNumbers(deep).has_value());
  EXPECT_FALSE(ParseJson(deep).has_value());
  // Raw text over the depth limit counts as invalid, so the writer puts null in its place.
  EXPECT_EQ(CompactJson(Json::array({RawJson(deep)})), "[null]");
  // Brackets inside a string, here after an escaped quote, are no nesting.
  const std::string in_string = "[\"\\\"" + std::string(10001, '[') + "\"]";
  auto parsed_string = ParseJson(in_string);
  ASSERT_TRUE(parsed_string.has_value()) << parsed_string.error().Message();
  // All 10001 brackets come back as text after the quote. A depth count that took the escaped
  // quote for the end of the string would have refused this input.
  EXPECT_EQ((*parsed_string)[0].get<std::string>(), "\"" + std::string(10001, '['));
}

TEST(ParseJsonKeepNumbersTest, RoundTripsLiteralNumbers) {
  auto v = ParseJsonKeepNumbers(
      " {\"a\": 1.50, \"b\":[1e2, -0, 1E-7, 12345678901234567890123],\n \"c\": "
      "\"x\\u00e9\\ud83d\\ude00\\n\","
      " \"d\": true, \"e\": null, \"f\": {}, \"g\": [false]} ");
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  EXPECT_EQ(
      CompactJson(*v),
      R"({"a":1.50,"b":[1e2,-0,1E-7,12345678901234567890123],"c":"xé😀\n","d":true,"e":null,"f":{},"g":[false]})");
  EXPECT_TRUE(IsRawJson((*v)["a"]));
  // Numbers inside nested arrays are kept raw as well, and the sign of -0 is still there.
  EXPECT_EQ(RawJsonText((*v)["b"][1]), "-0");
  EXPECT_EQ((*v)["c"].get<std::string>(), "xé😀\n");
  EXPECT_TRUE((*v)["d"].is_boolean());
  EXPECT_TRUE((*v)["e"].is_null());
}

TEST(ParseJsonKeepNumbersTest, DecodesStrings) {
  // A surrogate pair combines as 0x10000 + (high - 0xd800) * 0x400 + (low - 0xdc00). For d83d and
  // de00 that is 0x1f600, and for dbff and dfff 0x10ffff, the last code point, whose UTF-8 form is
  // F4 8F BF BF.
  const struct {
    const char* in;
    // A std::string rather than a char pointer, because one expected text has a NUL in the middle.
    std::string want;
  } cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00E9\u20ac")", "Aé€"},
      {R"("\ud83d\ude00")", "😀"},
      {R"("\uDBFF\uDFFF")", "\xf4\x8f\xbf\xbf"},
      {R"("a\u0000b")", std::string("a\0b", 3)},
      {"\"\xe2\x80\xa8\"", "\xe2\x80\xa8"},
      {"\"\x7f\"", "\x7f"},
  };
  for (const auto& c : cases) {
    auto v = ParseJsonKeepNumbers(c.in);
    ASSERT_TRUE(v.has_value()) << c.in << ": " << v.error().Message();
    EXPECT_EQ(v->get<std::string>(), c.want) << c.in;
  }
}

// Every reader of JSON text gives the same verdict on the same input, and what it accepts is
// written and read back to the same value.
TEST(JsonReadersTest, AgreeOnTheGrammar) {
  using namespace std::string_literals;
  // A row is either valid, with both written forms set and error null, or invalid, with only error
  // set. The input is a std::string, and rows with raw NUL bytes use the s suffix so that the
  // bytes after the NUL are kept. Range is judged by the value, not the exponent: 0.0000000001e309
  // is 1e299 and so is accepted, while 1e400 is not.
  const struct {
    std::string in;
    // For a valid text: WriteJson of what ParseJson and ParseJsonKeepNumbers read.
    const char* parsed;
    // This differs from parsed where the literal is not the shortest form: 18446744073709551616 is
    // kept as it is, but as a double it is written 18446744073709552000.
    const char* kept;
    // For an invalid one: the error every reader reports.
    const char* error;
  } cases[] = {
      // Negative zero stays negative zero.
      {"-0", "-0", "-0", nullptr},
      {"[-0, -0.0, 0, -0e5]", "[-0,-0,0,-0]", "[-0,-0.0,0,-0e5]", nullptr},
      // Integers: exact within 64 bits, doubles beyond.
      {"[18446744073709551615,-9223372036854775808]", "[18446744073709551615,-9223372036854775808]",
       "[18446744073709551615,-9223372036854775808]", nullptr},
      {"[18446744073709551616,-9223372036854775809]", "[18446744073709552000,-9223372036854776000]",
       "[18446744073709551616,-9223372036854775809]", nullptr},
      {"123456789012345678901234567890", "1.2345678901234568e+29", "123456789012345678901234567890",
       nullptr},
      // The edges of double range: too large is an error, too small is zero.
      {"1.7976931348623157e308", "1.7976931348623157e+308", "1.7976931348623157e308", nullptr},
      {"[1e-400,-1e-400,4.9e-324]", "[0,-0,5e-324]", "[1e-400,-1e-400,4.9e-324]", nullptr},
      {"1e400", nullptr, nullptr, "json: number out of range"},
      {"[-1e400]", nullptr, nullptr, "json: number out of range"},
      {"1.7976931348623159e308", nullptr, nullptr, "json: number out of range"},
      {"1" + std::string(309, '0'), nullptr, nullptr, "json: number out of range"},
      {"0.0000000001e309", "1e+299", "0.0000000001e309", nullptr},
      // NUL: escaped it is a character, raw it is an error wherever it is.
      {R"("a\u0000")", R"("a\u0000")", R"("a\u0000")", nullptr},
      {"\"a\0\""s, nullptr, nullptr, "json: invalid character '\\x00' in string literal"},
      {"{}\0"s, nullptr, nullptr, "json: invalid character '\\x00' after top-level value"},
      {"{}\0{}"s, nullptr, nullptr, "json: invalid character '\\x00' after top-level value"},
      {"\0"s, nullptr, nullptr, "json: invalid character '\\x00' looking for beginning of value"},
      {"[\"\\\0\"]"s, nullptr, nullptr, "json: invalid character '\\x00' in string escape code"},
      // Invalid UTF-8 and unpaired surrogates.
      {"\"a\xff\"", nullptr, nullptr, "json: invalid UTF-8 in string literal"},
      {"\"\xc0\xaf\"", nullptr, nullptr, "json: invalid UTF-8 in string literal"},
      {"\"\xed\xa0\x80\"", nullptr, nullptr, "json: invalid UTF-8 in string literal"},
      {"\"a\xc3\"", nullptr, nullptr, "json: invalid UTF-8 in string literal"},
      {"{\"\xf4\x90\x80\x80\":1}", nullptr, nullptr, "json: invalid UTF-8 in string literal"},
      {R"("\ud800")", nullptr, nullptr, "json: unpaired surrogate in \\u escape"},
      {R"("\udc00x")", nullptr, nullptr, "json: unpaired surrogate in \\u escape"},
      {R"("\ud800\u0041")", nullptr, nullptr, "json: unpaired surrogate in \\u escape"},
      {R"(["\ud800\ud800\udc00"])", nullptr, nullptr, "json: unpaired surrogate in \\u escape"},
      {R"("\ud800\u12")", nullptr, nullptr,
       "json: invalid character '\"' in \\u hexadecimal character escape"},
      // Only JSON white space around the one value.
      {" \t\r\n{} \n", "{}", "{}", nullptr},
      {"{} x", nullptr, nullptr, "json: invalid character 'x' after top-level value"},
      {"[1]]", nullptr, nullptr, "json: invalid character ']' after top-level value"},
      {"1 2", nullptr, nullptr, "json: invalid character '2' after top-level value"},
      {"\f{}", nullptr, nullptr, "json: invalid character '\\f' looking for beginning of value"},
      {"\xEF\xBB\xBF{}", nullptr, nullptr,
       "json: invalid character '\xc3\xaf' looking for beginning of value"},
      {"", nullptr, nullptr, "json: unexpected end of JSON input"},
      // A repeated key keeps its first place and its last value.
      {R"({"a":1,"b":2,"a":[3]})", R"({"a":[3],"b":2})", R"({"a":[3],"b":2})", nullptr},
  };
  for (const auto& c : cases) {
    // Quoted so that NUL and other control bytes in the input stay readable in a failure message.
    SCOPED_TRACE(Quote(c.in));
    auto parsed = ParseJson(c.in);
    auto kept = ParseJsonKeepNumbers(c.in);
    auto compact = CompactJsonText(c.in);
    // The plain yes-or-no check must agree with the readers that also report why.
    EXPECT_EQ(ValidJson(c.in), c.error == nullptr);
    if (c.error != nullptr) {
      // Both parsers must give the same message, not merely fail, so a caller can change parsers
      // without changing its error texts.
      for (const Result<Json>* r : {&parsed, &kept}) {
        ASSERT_FALSE(r->has_value()) << CompactJson(**r);
        EXPECT_EQ(r->error().Message(), c.error);
      }
      ASSERT_FALSE(compact.has_value()) << *compact;
      EXPECT_EQ(compact.error().Message(), c.error);
      // The rest of the loop reads the results, which exist only for accepted input.
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
    ASSERT_TRUE(kept.has_value()) << kept.error().Message();
    ASSERT_TRUE(compact.has_value()) << compact.error().Message();
    const std::string written = CompactJson(*parsed);
    EXPECT_EQ(written, c.parsed);
    EXPECT_EQ(CompactJson(*kept), c.kept);
    // The compacted text keeps a repeated key as written; read, it is the same value.
    auto compact_read = ParseJsonKeepNumbers(*compact);
    ASSERT_TRUE(compact_read.has_value());
    // For {"a":1,"b":2,"a":[3]} the compacted text still has both "a" members; reading it merges
    // them, which gives the same value as reading the original.
    EXPECT_EQ(CompactJson(*compact_read), c.kept);
    // What was read is written and read back to the same value and the same bytes.
    auto again = ParseJson(written);
    ASSERT_TRUE(again.has_value()) << again.error().Message();
    EXPECT_EQ(*again, *parsed);
    // Comparing values is not enough, because -0 and 0 compare equal. Comparing the bytes catches
    // a lost sign.
    EXPECT_EQ(CompactJson(*again), written);
    auto kept_again = ParseJsonKeepNumbers(CompactJson(*kept));
    ASSERT_TRUE(kept_again.has_value()) << kept_again.error().Message();
    // The kept form must already be stable, so a second trip through reader and writer changes no
    // literal.
    EXPECT_EQ(CompactJson(*kept_again), c.kept);
  }
}

TEST(JsonReadersTest, NegativeZeroSurvivesWriteReadWrite) {
  const Json doubles = Json::array({-0.0, Json::object({{"z", -0.0}})});
  const std::string written = CompactJson(doubles);
  ASSERT_EQ(written, R"([-0,{"z":-0}])");
  auto parsed = ParseJson(written);
  ASSERT_TRUE(parsed.has_value());
  // Looks at the sign bit because -0.0 == 0.0 is true and an ordinary comparison would pass for
  // either.
  EXPECT_TRUE(std::signbit((*parsed)[0].get<double>()));
  EXPECT_EQ(CompactJson(*parsed), written);
  auto kept = ParseJsonKeepNumbers(written);
  ASSERT_TRUE(kept.has_value());
  // The number-keeping parser holds the sign as text, also for a value nested in an object.
  EXPECT_EQ(RawJsonText((*kept)[1]["z"]), "-0");
  EXPECT_EQ(CompactJson(*kept), written);
  // Raw numbers embedded in a tree keep their literal too.
  EXPECT_EQ(CompactJson(Json::array({RawJson("-0"), RawJson("-0.0")})), "[-0,-0.0]");
}

TEST(ParseJsonKeepNumbersTest, RepeatedKeyKeepsLastValue) {
  auto v = ParseJsonKeepNumbers(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(v.has_value());
  // The value 3 comes from the last "a", but the member stays ahead of "b", where the first "a"
  // stood.
  EXPECT_EQ(CompactJson(*v), R"({"a":3,"b":2})");
}

// Runs the same inputs as the compactor test, and the error for [1,] is the same text there.
TEST(ParseJsonKeepNumbersTest, RejectsInvalidJson) {
  for (const char* in : kInvalidJson) {
    auto got = ParseJsonKeepNumbers(in);
    ASSERT_FALSE(got.has_value()) << in;
    EXPECT_EQ(got.error().Message().rfind("json: ", 0), 0u) << got.error().Message();
  }
  EXPECT_EQ(ParseJsonKeepNumbers("[1,]").error().Message(),
            "json: invalid character ']' looking for beginning of value");
  EXPECT_EQ(ParseJsonKeepNumbers("[1] x").error().Message(),
            "json: invalid character 'x' after top-level value");
}

TEST(ParseJsonTest, ParsesValues) {
  auto v = ParseJson(R"({"b": [1, -2, 2.5, 18446744073709551615], "a": "\u003c", "c": null})");
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  EXPECT_EQ(CompactJson(*v), R"({"b":[1,-2,2.5,18446744073709551615],"a":"\u003c","c":null})");
  // In the JSON library this test holds for signed and unsigned integers alike, and not for
  // doubles.
  EXPECT_TRUE((*v)["b"][0].is_number_integer());
  EXPECT_TRUE((*v)["b"][2].is_number_float());
}

TEST(ParseJsonTest, ReportsErrorsWithoutThrowing) {
  for (const char* in : {"", "{", "[1,]", "nul", "{\"a\":1}x"}) {
    auto got = ParseJson(in);
    ASSERT_FALSE(got.has_value()) << in;
    const std::string msg = got.error().Message();
    EXPECT_EQ(msg.rfind("json: ", 0), 0u) << msg;
    // Exception texts of the JSON library start with "[json.exception", so finding that here would
    // mean such a text had been passed on to the caller.
    EXPECT_EQ(msg.find("[json.exception"), std::string::npos) << msg;
    // The prefix "json: " is 6 characters long, so a longer message says something after it.
    EXPECT_GT(msg.size(), 6u);
  }
}

// Messages name types in two sets of words, and callers' texts depend on which.
TEST(JsonTypeNameTest, KindsInBothWords) {
  struct Case {
    std::string_view json;
    JsonKind kind;
    std::string_view schema_word;
    std::string_view go_word;
  };
  const Case cases[] = {
      {"null", JsonKind::Null, "null", "null"},
      {"true", JsonKind::Boolean, "boolean", "bool"},
      {"1", JsonKind::Number, "number", "number"},
      {"-1.5", JsonKind::Number, "number", "number"},
      {R"("x")", JsonKind::String, "string", "string"},
      {"[]", JsonKind::Array, "array", "array"},
      {"{}", JsonKind::Object, "object", "object"},
  };
  for (const Case& c : cases) {
    // The kind is taken from parsed text, so the table also fixes what ParseJson builds for each
    // type. The input 1 gives Number, not Integer.
    auto v = ParseJson(c.json);
    ASSERT_TRUE(v.has_value()) << c.json;
    EXPECT_EQ(JsonKindOf(*v), c.kind) << c.json;
    EXPECT_EQ(JsonTypeName(c.kind), c.schema_word) << c.json;
    EXPECT_EQ(JsonTypeName(c.kind, JsonTypeWords::Go), c.go_word) << c.json;
  }
  EXPECT_EQ(JsonKindOf(RawJson("1.50")), JsonKind::Number);
  // Integer is checked by itself because JsonKindOf does not return it; callers choose it, and
  // only the Schema words tell it from Number.
  EXPECT_EQ(JsonTypeName(JsonKind::Integer), "integer");
  EXPECT_EQ(JsonTypeName(JsonKind::Integer, JsonTypeWords::Go), "number");
}

constexpr size_t kScanNpos = std::string_view::npos;

// The end the scanner finds in text, fed whole and fed in growing prefixes of every split: both
// must agree, wherever a chunk boundary falls (inside an escape run, between a backslash and its
// quote, ...).
size_t scanEndEverySplit(std::string_view text, size_t start) {
  const size_t whole = JsonValueEnd(start).Feed(text);
  // The cuts run from an empty value up to the whole text. Prefixes always begin at byte 0, since
  // the scanner keeps its position as an offset into the full text.
  for (size_t cut = start; cut <= text.size(); ++cut) {
    JsonValueEnd scan(start);
    size_t end = scan.Feed(text.substr(0, cut));
    // The second call goes to the same scanner, which has to resume from its saved state. It is
    // made only when the first found no end: once an end is reported, the scan is over.
    if (end == kScanNpos) end = scan.Feed(text);
    EXPECT_EQ(end, whole) << "split at " << cut;
  }
  return whole;
}

// The rows with backslashes before a quote test the count: one or three leave the quote escaped,
// two or four let it end the string. In {"a":"x\\"} with two, the string closes and the brace
// after it ends the value at 11. Brackets inside strings must not change the depth.
TEST(JsonValueEndTest, EndsOfValues) {
  struct Case {
    std::string text;
    size_t start;
    size_t want;  // kScanNpos: the text ends inside the value
    bool scalar;
  };
  // The scalar 12 has no end because more digits could follow, whereas in 123, the comma settles
  // it. Starting at 1 shows that ends are counted from the start of the text, not of the value:
  // 123 begins at 1 and ends at 4.
  const Case cases[] = {
      {R"({"a":1} {"b":2})", 0, 7, false},
      {R"({"a":"}]"} x)", 0, 10, false},
      {R"({"a":"x\"}"})", 0, 12, false},
      {R"({"a":"x\\"} )", 0, 11, false},
      {R"({"a":"x\\\"}"})", 0, 14, false},
      {R"(["q\\\\"] )", 0, 9, false},
      {R"("top \"level\"" ,)", 0, 15, false},
      {R"({"a":[1,{"b":[]}]} )", 0, 18, false},
      {R"( 123, 4)", 1, 4, true},
      {"true}", 0, 4, true},
      {"12", 0, kScanNpos, true},
      {R"({"a":"cut)", 0, kScanNpos, false},
      {R"({"a":[1,2)", 0, kScanNpos, false},
      {"}x", 0, 1, true},  // a stray structural byte is a value of its own
      {"", 0, kScanNpos, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(scanEndEverySplit(c.text, c.start), c.want);
    // A fresh scanner, because Scalar() is known only after Feed has seen the first byte of the
    // value. For the empty text it therefore stays false.
    JsonValueEnd scan(c.start);
    scan.Feed(c.text);
    EXPECT_EQ(scan.Scalar(), c.scalar);
  }
}

// An integer member decodes from a kept number text and from a number built in memory alike;
// anything else, or a number beyond int64, is a type error naming the path.
TEST(JsonDecodeTest, IntegersWithOrWithoutKeptTexts) {
  struct Case {
    Json value;
    bool ok;
    int64_t want;
  };
  // The unsigned rows sit on both sides of the int64_t limit: 9223372036854775807 is taken and one
  // more is refused. Numbers written as a fraction fail in both forms, as a double and as raw
  // text, and a string is refused even if it holds digits.
  const Case cases[] = {
      {RawJson("42"), true, 42},
      {RawJson("-7"), true, -7},
      {Json(42), true, 42},
      {Json(-7), true, -7},
      {Json(uint64_t{9223372036854775807ULL}), true, std::numeric_limits<int64_t>::max()},
      {Json(uint64_t{9223372036854775808ULL}), false, 0},
      {Json(1.5), false, 0},
      {Json("3"), false, 0},
      {RawJson("1.5"), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    int64_t out = 0;
    const Error err = jsondecode::DecodeInt(&c.value, out, "rec.n");
    // An Error is true when it holds a failure, so !err means the value was decoded.
    EXPECT_EQ(!err, c.ok) << err.Message();
    if (c.ok) {
      EXPECT_EQ(out, c.want);
    } else {
      EXPECT_NE(err.Message().find("rec.n"), std::string::npos) << err.Message();
    }
  }
  // Starts at 5 so that a write of 0 would show. An absent member (a null pointer) and a JSON null
  // both succeed and leave the 5 in place, which lets callers set defaults before decoding.
  int64_t kept = 5;
  EXPECT_FALSE(jsondecode::DecodeInt(nullptr, kept, "rec.n"));
  const Json null;
  EXPECT_FALSE(jsondecode::DecodeInt(&null, kept, "rec.n"));
  EXPECT_EQ(kept, 5);
}

}  // namespace
}  // namespace kestovan::base
