/*
 * Gives ValidJSON and base::ValidJson the same texts and holds both to a verdict written by hand,
 * so a mistake the two share still shows. Up to the last one, the tests build a table of Case
 * entries and pass it to ExpectBoth, which prints a failing text through Shown. Small tables cover
 * the grammar, escapes, UTF-8 and number range; generated texts cover block offsets, the nesting
 * limit and 8 MiB frames. The last test runs ValidJSON alone on several threads, which share a
 * constant table and an atomic count.
 */
#include "rpcwire/json_check.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.h"

namespace kestovan::rpcwire {
namespace {

using namespace std::string_literals;

struct Case {
  // Owns its bytes with their length, so a text can hold a NUL. Such a case needs the s suffix on
  // its literal: without it the text would end at the first NUL.
  std::string text;
  bool valid;
};

// The bytes of a text as a readable literal, for failure messages.
std::string Shown(std::string_view s) {
  std::string out;
  // The cap keeps a failure on an 8 MiB text readable; the full size is appended below.
  for (const char ch : s.substr(0, 200)) {
    // Where char is signed, a byte such as 0xC3 is negative and could not index kHex. As unsigned
    // it gives kHex[12] and kHex[3], shown as \xC3.
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7F) {
      out += ch;
    } else {
      constexpr char kHex[] = "0123456789ABCDEF";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  if (s.size() > 200) out += "... (" + std::to_string(s.size()) + " bytes)";
  return out;
}

// Both checks give the expected answer.
void ExpectBoth(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // EXPECT rather than ASSERT, so one wrong answer does not hide the cases after it.
    EXPECT_EQ(base::ValidJson(c.text), c.valid) << "base::ValidJson " << Shown(c.text);
    EXPECT_EQ(ValidJSON(c.text), c.valid) << "ValidJSON " << Shown(c.text);
  }
}

// Only space, tab, line feed and carriage return count as white space, so form feed, vertical tab,
// a no-break space and a byte order mark are refused. A complete value at depth 0 must be followed
// by the end of the text, which is what refuses "{} {}" and "truex".
TEST(ValidJSONTest, DocumentsAndWhiteSpace) {
  ExpectBoth({
      {"", false},
      {" \t\r\n", false},
      {"{}", true},
      {" \t\r\n[ ]\n", true},
      {"1", true},
      {"\"x\"", true},
      {"true", true},
      {"false", true},
      {" null ", true},
      {"tru", false},
      {"truex", false},
      {"nul", false},
      {"[true,false,null]", true},
      {"[truefalse]", false},
      {"{} {}", false},
      {"1 2", false},
      {"{}}", false},
      {"{} x", false},
      {"\f{}", false},
      {"{}\f", false},
      {"\v1", false},
      {"\xC2\xA0{}", false},
      {"\xEF\xBB\xBF{}", false},
      {"{}\0"s, false},
      {"\0{}"s, false},
      {"[\0]"s, false},
      {"[1,]", false},
      {"[,1]", false},
      {"[1 2]", false},
      {"{\"a\":1,}", false},
      {"{\"a\" 1}", false},
      {"{\"a\":}", false},
      {"{1:2}", false},
      {"{\"a\":1 \"b\":2}", false},
      {"{\"a\" : 1 , \"b\" :[ ] }", true},
      {"[", false},
      {"{\"a\":[1,{\"b\":null}]", false},
      {"]", false},
      {"'a'", false},
      {"NaN", false},
      {"Infinity", false},
  });
}

// Control bytes end at 0x1F, so a raw 0x7F is accepted. The malformed UTF-8 inside strings passes
// the walk and is refused only by the later check of the whole text, while the bytes outside
// strings already fail the walk.
TEST(ValidJSONTest, Strings) {
  ExpectBoth({
      {"\"\"", true},
      {"\"a\0b\""s, false},
      {"\"\x01\"", false},
      {"\"\x1F\"", false},
      {"\"\t\"", false},
      {"\"\n\"", false},
      {"\"\x7F\"", true},
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", true},
      {"\"\\'\"", false},
      {"\"\\x41\"", false},
      {"\"\\", false},
      {"\"abc", false},
      {"\"\\u0000\"", true},
      {"\"\\u00e9\\u00E9\"", true},
      {"\"\\u12\"", false},
      {"\"\\u00G0\"", false},
      {"\"\\u", false},
      // Surrogate escapes: the high half followed by the low half, nothing else.
      {"\"\\ud83d\\ude00\"", true},
      {"\"\\uDBFF\\uDFFF\"", true},
      {"\"\\uD800\"", false},
      {"\"\\uDC00\"", false},
      {"\"\\uDFFF\"", false},
      {"\"\\uDC00\\uD800\"", false},
      {"\"\\uD800\\uD800\"", false},
      {"\"\\uD800\\u0041\"", false},
      {"\"\\uD800x\"", false},
      {"\"\\uD800\\n\"", false},
      {"\"\\uD800\\", false},
      {"\"\\uD800\\uDC0\"", false},
      {"\"\\uD800\\uDC00", false},
      {"\"\\uE000\"", true},
      {"\"\\uD7FF\"", true},
      // UTF-8: well formed only, in values and in keys.
      {"\"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\"", true},
      {"\"\xEF\xBF\xBD\"", true},
      {"\"\xF4\x8F\xBF\xBF\"", true},
      {"\"\xC3\"", false},
      {"\"\xE2\x82\"", false},
      {"\"\x80\"", false},
      {"\"\xFF\"", false},
      {"\"\xC0\x80\"", false},
      {"\"\xE0\x80\xAF\"", false},
      {"\"\xED\xA0\x80\"", false},
      {"\"\xF4\x90\x80\x80\"", false},
      {"{\"\xC3\xA9\":1}", true},
      {"{\"\xED\xBF\xBF\":1}", false},
      {"[\xC3\xA9]", false},
      {"\xFF", false},
  });
}

// Both sides of the range shortcut are covered. 1e300 has a leading exponent of 300 and is settled
// by Checker; 1e301 goes to base::ValidJson. In the e330 case the first non-zero digit is the 22nd
// of the fraction, so -22 + 330 = 308 is handed over and fits, while e331 gives 309 and does not.
TEST(ValidJSONTest, Numbers) {
  ExpectBoth({
      {"0", true},
      {"-0", true},
      {"-0.0e-0", true},
      {"0.5", true},
      {"1E5", true},
      {"1e+5", true},
      {"1e-5", true},
      {"01", false},
      {"-01", false},
      {"1.", false},
      {".5", false},
      {"+1", false},
      {"-", false},
      {"--1", false},
      {"1e", false},
      {"1e+", false},
      {"1.e1", false},
      {"0x1", false},
      {"[1x]", false},
      {"[1true]", false},
      // Range: beyond a double is an error, too small reads as zero.
      {"1e400", false},
      {"-1e400", false},
      {"1e99999999999999999999", false},
      {"1e-400", true},
      {"-1e-400", true},
      {"1e-99999999999999999999", true},
      {"0e99999999999999999999", true},
      {"0.000e400", true},
      {"1e300", true},
      {"9.99e300", true},
      {"1e301", true},
      {"1e308", true},
      {"1.7976931348623157e308", true},
      {"1.7976931348623159e308", false},
      {"0.0000000000000000000001e330", true},
      {"0.0000000000000000000001e331", false},
      {"4.9e-324", true},
      {"2e-324", true},
      // Integers beyond 64 bits are numbers; one beyond a double is not.
      {"18446744073709551615", true},
      {"18446744073709551616", true},
      {"-9223372036854775809", true},
      {"123456789012345678901234567890", true},
      {std::string(308, '9'), true},
      {std::string(309, '9'), false},
      {"1" + std::string(308, '0'), true},
      {"-" + std::string(308, '9'), true},
      {std::string(308, '9') + ".5", true},
      {"1." + std::string(5000, '0') + "1", true},
      {"0." + std::string(5000, '0') + "1e5000", true},
      {"[" + std::string(309, '9') + "," + std::string(308, '9') + "]", false},
  });
}

// Quotes, backslashes, control and non-ASCII bytes at every place around the 16-byte blocks
// that string bodies are read in, near the start and at the very end of the text.
TEST(ValidJSONTest, StringBodiesAtEveryOffset) {
  std::vector<Case> cases;
  // Lengths up to 40 give anything from no full 16-byte block to two blocks and a tail. At 15 the
  // closing quote is the last byte of the first block. Length 0 adds no case, as the inner loop
  // does not run.
  for (size_t len = 0; len <= 40; ++len) {
    for (size_t at = 0; at < len; ++at) {
      const std::string body(len, 'a');
      const auto with = [&](std::string_view piece) {
        std::string s = body;
        // One byte is replaced by the whole piece, so the text grows with longer pieces.
        s.replace(at, 1, piece);
        return s;
      };
      cases.push_back({"\"" + body + "\"", true});
      cases.push_back({"[\"" + with("\\n") + "\",1]", true});
      cases.push_back({"\"" + with("\xC3\xA9") + "\"", true});
      // The lead byte is followed by an 'a' or the closing quote. The walk accepts this, so the
      // answer depends on the high bit being noted at every offset.
      cases.push_back({"\"" + with("\xC3") + "\"", false});
      cases.push_back({"\"" + with("\x1F") + "\"", false});
      // The added quote ends the string early, and what follows is refused; at the last place that
      // is a lone quote.
      cases.push_back({"\"" + with("\"") + "\"", false});
      cases.push_back({"\"" + with("\\q") + "\"", false});
      cases.push_back({"\"" + with("\\uDC00") + "\"", false});
      cases.push_back({"\"" + body, false});
    }
  }
  ExpectBoth(cases);
}

// One copy of open may open several containers: 5000 copies of an array holding an object reach
// depth 10000.
std::string Nested(size_t depth, std::string_view open, std::string_view inner,
                   std::string_view close) {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += open;
  s += inner;
  for (size_t i = 0; i < depth; ++i) s += close;
  return s;
}

// The limit is tested before a container is known to be empty, so "{}" inside 10000 arrays is
// refused although it would never be pushed.
TEST(ValidJSONTest, NestingDepth) {
  ExpectBoth({
      {Nested(10000, "[", "", "]"), true},
      {Nested(10001, "[", "", "]"), false},
      {Nested(10000, "{\"k\":", "1", "}"), true},
      {Nested(10001, "{\"k\":", "1", "}"), false},
      {Nested(9999, "[", "{}", "]"), true},
      {Nested(10000, "[", "{}", "]"), false},
      {Nested(5000, "[{\"k\":", "1", "}]"), true},
      {Nested(5000, "[{\"k\":", "[]", "}]"), false},
      {Nested(10000, "[", "", "]") + "]", false},
      {Nested(20000, "[", "", ""), false},
  });
}

// 8 MiB: the largest frames.
constexpr size_t kLarge = size_t{8} << 20;

std::string LargeObjects() {
  std::string s = "[";
  // An object takes about 90 bytes, so stopping 200 short keeps the finished text under kLarge.
  for (int i = 0; s.size() < kLarge - 200; ++i) {
    if (i > 0) s += ',';
    // The é is written as an escape, which keeps the text ASCII and the UTF-8 pass out of it.
    s += "{\"id\":" + std::to_string(i) + ",\"name\":\"item-" + std::to_string(i) +
         "\",\"tags\":[\"a\",\"\\u00e9\"],\"ok\":true,\"score\":-1.5e-3,\"note\":null}";
  }
  return s + "]";
}

TEST(ValidJSONTest, LargeTexts) {
  const std::string objects = LargeObjects();
  const std::string long_string = "\"" + std::string(kLarge - 2, 'x') + "\"";
  std::string cjk = "\"";
  while (cjk.size() < kLarge - 16) cjk += "\xE4\xB8\xAD\xE6\x96\x87 text ";
  cjk += "\"";
  // Drops the final bracket so that cases can append one more element: the deciding bytes then
  // come after the whole array has been walked.
  const std::string_view body(objects.data(), objects.size() - 1);
  ExpectBoth({
      {objects, true},
      {long_string, true},
      {cjk, true},
      {std::string(body) + ",\"\\uD800\"]", false},
      {std::string(body) + ",\"\\uDC00\"]", false},
      {std::string(body) + ",\"\\uD800\\uDC00\"]", true},
      {std::string(body) + ",\"\xED\xA0\x80\"]", false},
      {std::string(body) + ",\"\x01\"]", false},
      {std::string(body) + ",1e400]", false},
      {std::string(body) + ",1e-400]", true},
      {std::string(body) + "]]", false},
      {std::string(body), false},
      {long_string.substr(0, long_string.size() - 1) + "\\uDBFF\"", false},
      {cjk.substr(0, cjk.size() - 1) + "\xE4\xB8\"", false},
  });
}

// Up to 64 handler threads check frames at once.
TEST(ValidJSONTest, ConcurrentChecks) {
  // The mix reaches each way to an answer: the walk alone, the hand-over to base::ValidJson
  // (1e400) and the UTF-8 check.
  const std::vector<Case> cases = {
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"m\",\"params\":{\"a\":[1,2.5,\"\xC3\xA9\"]}}",
       true},
      {"{\"a\":\"\\uD800\"}", false},
      {"[1e400]", false},
      {"\"" + std::string(size_t{1} << 20, 'y') + "\"", true},
      {Nested(10000, "[", "", "]"), true},
      {"\"\xC3\"", false},
  };
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is copied because the loop changes it; the references stay valid because the threads are
    // joined before the test returns.
    threads.emplace_back([&cases, &wrong, t] {
      for (int round = 0; round < 20; ++round) {
        // Starting points differ by thread, so different cases overlap in time; 20 rounds take
        // each thread through all six at least three times.
        const Case& c = cases[(t + round) % cases.size()];
        if (ValidJSON(c.text) != c.valid) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace kestovan::rpcwire
