/*
 * Pins down the fixed tables and patterns of the configuration package, together with the table
 * that remembers where credential values came from. Name tables are compared exactly, and the
 * patterns are run through RE2 directly, so a change to a table or an expression shows up here
 * first. The credential table is exercised alone and then from several threads at once. The last
 * test runs one set of inputs through both the reference pattern and expandVarsWithLookup, and so
 * ties the two together.
 */
#include "config/tables.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "config/expand.h"

namespace kestovan::config {
namespace {

TEST(TablesTest, StatusBarItems) {
  const StringList want = {"model",         "workspace",      "git_branch",  "cache",
                           "cache_avg",     "session_tokens", "turn_tokens", "turn_cost",
                           "session_turns", "context",        "compact",     "cost",
                           "balance"};
  EXPECT_EQ(DefaultStatusBarItems(), want);
  for (const std::string& item : want) EXPECT_TRUE(IsStatusBarItem(item)) << item;
  // Lookup is exact: another letter case or a leading space is enough to be refused.
  EXPECT_FALSE(IsStatusBarItem("Model"));
  EXPECT_FALSE(IsStatusBarItem(" model"));
  EXPECT_FALSE(IsStatusBarItem(""));
}

TEST(TablesTest, SkillNameAndOpenerPatterns) {
  struct Case {
    std::string name;
    bool skill;
    bool opener;
  };
  // The names of 64 and 65 letters sit on either side of the length limit. "My-Skill" is the one
  // case where the two rules part: upper case is allowed in a skill name but not in an opener ID.
  // "name\n" catches an end anchor that would accept a trailing newline.
  const Case cases[] = {
      {"a", true, true},
      {std::string(64, 'a'), true, true},
      {std::string(65, 'a'), false, false},
      {"0pdf-tools_v1.2", true, true},
      {"My-Skill", true, false},
      {".hidden", false, false},
      {"-dash", false, false},
      {"_under", false, false},
      {"has space", false, false},
      {"", false, false},
      {"name\n", false, false},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(IsSkillName(tc.name), tc.skill) << tc.name;
    EXPECT_EQ(IsExternalOpenerID(tc.name), tc.opener) << tc.name;
  }
}

TEST(TablesTest, ReferenceAndAssignmentPatterns) {
  std::string name, with_default, def;
  // The groups are nested: the second takes the default with its ":-", the third only the text
  // after it.
  ASSERT_TRUE(RE2::PartialMatch("x ${PROXY_URL:-socks5://h:1} y", VarRefPattern(), &name,
                                &with_default, &def));
  EXPECT_EQ(name, "PROXY_URL");
  EXPECT_EQ(with_default, ":-socks5://h:1");
  EXPECT_EQ(def, "socks5://h:1");

  ASSERT_TRUE(RE2::PartialMatch("${_a1}", VarRefPattern(), &name, &with_default, &def));
  EXPECT_EQ(name, "_a1");
  // A group that took no part in the match is stored as an empty string, which also clears what
  // the previous match left. "${A:-}" would give ":-" here instead.
  EXPECT_EQ(with_default, "");
  EXPECT_FALSE(RE2::PartialMatch("${1A}", VarRefPattern()));
  EXPECT_FALSE(RE2::PartialMatch("${A", VarRefPattern()));

  std::string key, value;
  // The first "=" ends the key, so later ones belong to the value.
  ASSERT_TRUE(RE2::FullMatch("API-KEY=a=b c", AssignmentPattern(), &key, &value));
  EXPECT_EQ(key, "API-KEY");
  EXPECT_EQ(value, "a=b c");
  ASSERT_TRUE(RE2::FullMatch("EMPTY=", AssignmentPattern(), &key, &value));
  EXPECT_EQ(value, "");
  EXPECT_FALSE(RE2::FullMatch("-X=1", AssignmentPattern()));
  EXPECT_FALSE(RE2::FullMatch("no equals", AssignmentPattern()));
}

TEST(TablesTest, MimoVisionSet) {
  EXPECT_EQ(MimoVisionModels().size(), 2u);
  EXPECT_TRUE(IsMimoVisionModel("mimo-v2.5"));
  EXPECT_TRUE(IsMimoVisionModel("mimo-v2-omni"));
  // Membership goes by the whole name, so a listed name with a suffix is not in the set.
  EXPECT_FALSE(IsMimoVisionModel("mimo-v2.5-pro"));
  EXPECT_FALSE(IsMimoVisionModel("MiMo-V2.5"));
}

TEST(CredentialSourceTableTest, StartsEmptyAndTracks) {
  CredentialSourceTable t;
  EXPECT_FALSE(t.Get("KIMI_API_KEY"));
  const TrackedCredentialSource src{
      .source = {.Kind = "credentials", .Path = "/h/.env", .Label = ""}, .value = "sk-1"};
  t.Set("KIMI_API_KEY", src);
  EXPECT_EQ(t.Get("KIMI_API_KEY"), src);
  EXPECT_EQ(t.Snapshot().size(), 1u);
  t.Erase("KIMI_API_KEY");
  EXPECT_FALSE(t.Get("KIMI_API_KEY"));

  // Concurrent writers and readers (the sanitizers check the locking).
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&t, i] {
      for (int j = 0; j < 200; ++j) {
        t.Set(fmt::format("K{}_{}", i, j % 10), {.source = {.Kind = "environment"}, .value = "v"});
        (void)t.Get("K0_1");
        (void)t.Snapshot();
      }
    });
  }
  for (auto& th : threads) th.join();
  // Four writers with ten keys each (j % 10) leave 40 entries; the other 190 writes of each thread
  // replace earlier ones.
  EXPECT_EQ(t.Snapshot().size(), 40u);
  t.Clear();
  EXPECT_TRUE(t.Snapshot().empty());
  EXPECT_TRUE(TrackedCredentialSources().Snapshot().empty());
}

// The hand-written expansion scanner reads exactly the references the pattern matches.
TEST(TablesTest, ExpansionFollowsReferencePattern) {
  // Every name resolves to "X", so a result of exactly "X" means that the whole input was read as
  // one reference, even where it carries a default.
  auto found = [](std::string_view) -> std::optional<std::string> { return "X"; };
  // The escaped bytes try the edges of UTF-8: a valid two-byte letter, overlong forms, values past
  // U+10FFFF, and stray or cut sequences. The last entry needs its explicit length of 7, since a
  // plain C string would end at the zero byte.
  const std::vector<std::string> candidates = {
      "${A}",
      "${_a1}",
      "${A:-}",
      "${A:-d e}",
      "${A:-a\nb}",
      "${1A}",
      "${A",
      "${A:d}",
      "${A-B}",
      "${}",
      "${A:-\xc3\xa9}",
      "${A:-\xe0\x80\x80}",
      "${A:-\xf4\xbf\xbf\xbf}",
      "${A:-\xc0\x80}",
      "${A:-\xf5\x80\x80\x80}",
      "${A:-\xff}",
      "${A:-\x80}",
      "${A:-\xe2\x82}",
      "${A:-\xc3",
      std::string("${A:-\0}", 7),
  };
  for (const std::string& in : candidates) {
    EXPECT_EQ(RE2::FullMatch(in, VarRefPattern()), expandVarsWithLookup(in, found) == "X") << in;
  }
}

}  // namespace
}  // namespace kestovan::config
