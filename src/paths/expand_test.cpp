#include "paths/expand.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestovan::paths {
namespace {

// The bytes a default may hold: what decides whether "${MISSING:-...}" is a reference at all.
TEST(ExpandVarsTest, DefaultBytes) {
  auto lookup = [](std::string_view name) -> std::optional<std::string> {
    if (name == "A") return "alpha";
    return std::nullopt;
  };
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"${M:-\xc3\xa9}", "\xc3\xa9"},
      {"${M:-a\nb}", "a\nb"},
      {std::string("${M:-\0}", 7), std::string("\0", 1)},
      // Lead bytes E0..EF and F0..F4 take any continuation bytes (overlong forms, surrogates and
      // code points past U+10FFFF included); C0, C1 and F5..FF never start a character.
      {"${M:-\xe0\x80\x80}", "\xe0\x80\x80"},
      {"${M:-\xed\xa0\x80}", "\xed\xa0\x80"},
      {"${M:-\xf4\xbf\xbf\xbf}", "\xf4\xbf\xbf\xbf"},
      {"${M:-\xc0\x80}", "${M:-\xc0\x80}"},
      {"${M:-\xf5\x80\x80\x80}", "${M:-\xf5\x80\x80\x80}"},
      {"${M:-\xff}", "${M:-\xff}"},
      {"${M:-\x80}", "${M:-\x80}"},
      // A sequence cut short by the closing brace or the end of the text.
      {"${M:-\xe2\x82}", "${M:-\xe2\x82}"},
      {"${M:-\xc3", "${M:-\xc3"},
      // A "${" that forms no reference leaves the scan free to find the next one.
      {"${M:-\xff}${A}", "${M:-\xff}alpha"},
      {"${M:-${A}", "${A"},
      {"$${A}", "$alpha"},
  };
  for (const Case& c : cases) EXPECT_EQ(expandVarsWithLookup(c.in, lookup), c.want) << c.in;
}

}  // namespace
}  // namespace kestovan::paths
