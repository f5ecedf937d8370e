#include "permission/rule.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kestovan::permission {
namespace {

TEST(ParseRuleTest, Forms) {
  struct Case {
    std::string text;
    std::optional<Rule> want;
  };
  const std::vector<Case> cases = {
      // Bare tool names, trimmed; tool names are never patterns.
      {"Bash", Rule{"Bash", "", false}},
      {"  read_file \t", Rule{"read_file", "", false}},
      {"mcp__srv__*", Rule{"mcp__srv__*", "", false}},
      // Parenthesised subjects, kept as written between the delimiters.
      {"Bash(git status:*)", Rule{"Bash", "git status:*", false}},
      {"Edit(src/**)", Rule{"Edit", "src/**", false}},
      {"Bash ( ls * )", Rule{"Bash", " ls * ", false}},
      {"Bash()", Rule{"Bash", "", false}},
      {"Bash(a(b))", Rule{"Bash", "a(b)", false}},
      // An "=" inside the parentheses is part of the subject.
      {"Bash(FOO=1 make:*)", Rule{"Bash", "FOO=1 make:*", false}},
      // Without a final ")" the parenthesis is part of the tool name.
      {"Bash(ls", Rule{"Bash(ls", "", false}},
      {"Bash(ls) x", Rule{"Bash(ls) x", "", false}},
      // Literal subjects: everything after the first "=", untrimmed, possibly empty.
      {"read_file=a*b", Rule{"read_file", "a*b", true}},
      {"Bash = rm -rf build", Rule{"Bash", " rm -rf build", true}},
      {"Bash=a=b", Rule{"Bash", "a=b", true}},
      {"Bash=", Rule{"Bash", "", true}},
      {"Bash=echo (x)", Rule{"Bash", "echo (x)", true}},
      // An "=" as the first character does not start a literal subject.
      {"=ls", Rule{"=ls", "", false}},
      // Invalid: nothing, or no tool name.
      {"", std::nullopt},
      {" \t\n", std::nullopt},
      {"(ls)", std::nullopt},
      {"  (ls)", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseRule(c.text), c.want) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace kestovan::permission
