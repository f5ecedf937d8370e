/*
 * Runs MatchShellPattern over well-formed patterns with the verdict each must give, then over
 * malformed ones that must fail with the pattern error instead of reporting a plain mismatch.
 */
#include "paths/shellmatch.h"

#include <gtest/gtest.h>

#include <string_view>

namespace kestovan::paths {
namespace {

TEST(ShellMatch, Table) {
  struct row {
    std::string_view pattern, name;
    bool want;
  };
  // "[z-a]" is well formed but matches nothing, since no character is both at least "z" and at
  // most "a". In "[!a]" the "!" is an ordinary member.
  const row rows[] = {
      {"*", ".hidden", true},     {"*", "a/b", false},
      {"*.go", "main.go", true},  {"*.go", "main.go.x", false},
      {"a*b*c", "axxbyyc", true}, {"a?c", "abc", true},
      {"?", "/", false},          {"?", "é", true},
      {"[a-c]x", "bx", true},     {"[^a-c]x", "bx", false},
      {"[^a-c]x", "dx", true},    {"[!a]", "!", true},
      {"[!a]", "b", false},       {"\\*", "*", true},
      {"\\*", "a", false},        {"[\\]]", "]", true},
      {"[z-a]", "m", false},      {"", "", true},
  };
  for (const auto& r : rows) {
    auto got = MatchShellPattern(r.pattern, r.name);
    // An assertion, because the next line dereferences got.
    ASSERT_TRUE(got) << r.pattern << " " << got.error().Message();
    EXPECT_EQ(*got, r.want) << r.pattern << " vs " << r.name;
  }
  // Malformed patterns fail whatever the name, also after an early mismatch.
  for (std::string_view bad : {"[", "[]", "[a-]", "a\\", "[-a]", "x[", "*[", "[a"}) {
    auto got = MatchShellPattern(bad, "zzz");
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().Message(), "syntax error in pattern");
  }
}

}  // namespace
}  // namespace kestovan::paths
